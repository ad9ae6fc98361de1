// The clip both DASH benchmarks (dash_load, dash_package) play, made once
// with ffmpeg into a folder: 20 s of 720p25 H.264 at a constant 2 Mbit/s
// (a key frame every 2 s, no B frames) and a 440 Hz tone in 44.1 kHz mono
// AAC (ADTS).
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/test_env.h"

namespace dash_bench {

constexpr int kClipSeconds = 20;

inline std::vector<uint8_t> read_all(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The clip's two elementary streams in `dir`, made when missing; false
// after saying on stderr why ffmpeg failed.
inline bool make_clip_files(const std::string &dir, std::string &video, std::string &audio)
{
    namespace fs = std::filesystem;
    fs::create_directories(dir);
    video = dir + "/dash_package_2m_720p25.h264";
    audio = dir + "/dash_package_aac_44k1_mono.aac";
    const std::string secs = std::to_string(kClipSeconds);
    int status = 0;
    if (!fs::exists(video)) {
        std::string err = qorv::test::run_capture(
            {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
             "testsrc2=size=1280x720:rate=25", "-t", secs, "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt",
             "yuv420p", "-b:v", "2M", "-minrate", "2M", "-maxrate", "2M", "-bufsize", "1M", "-g", "50", "-bf", "0",
             "-x264-params", "aud=1:nal-hrd=cbr:scenecut=0:keyint=50:min-keyint=50", "-f", "h264", video + ".tmp"},
            &status, "", true);
        if (status != 0) {
            fprintf(stderr, "ffmpeg (video) failed: %s\n", err.c_str());
            return false;
        }
        fs::rename(video + ".tmp", video);
    }
    if (!fs::exists(audio)) {
        std::string err = qorv::test::run_capture(
            {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
             "sine=frequency=440:sample_rate=44100", "-t", secs, "-c:a", "aac", "-b:a", "64k", "-ac", "1", "-f",
             "adts", audio + ".tmp"},
            &status, "", true);
        if (status != 0) {
            fprintf(stderr, "ffmpeg (audio) failed: %s\n", err.c_str());
            return false;
        }
        fs::rename(audio + ".tmp", audio);
    }
    return true;
}

}  // namespace dash_bench
