// What the packager tests share: a temporary folder for segments and
// playlists, the checks of real players and parsers (ffprobe, ffmpeg, npm
// hls-parser in strict mode, mux.js) and the RFC 8216 rules a live media
// playlist must follow.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"

namespace dash_test {

// A fresh folder, removed with everything in it when the test program ends.
inline std::string make_temp_dir(const char *tag)
{
    static std::vector<std::string> made;
    static bool registered = false;
    if (!registered) {
        registered = true;
        std::atexit([] {
            std::error_code ec;
            for (const std::string &d : made) std::filesystem::remove_all(d, ec);
        });
    }
    std::string tmpl = std::string(testing::TempDir()) + "/" + tag + "XXXXXX";
    char *p = mkdtemp(&tmpl[0]);
    if (p == nullptr) return std::string();
    made.push_back(p);
    return made.back();
}

inline void write_file(const std::string &path, const void *data, size_t n)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write((const char *)data, (std::streamsize)n);
}

inline void append_file(const std::string &path, const void *data, size_t n)
{
    std::ofstream f(path, std::ios::binary | std::ios::app);
    f.write((const char *)data, (std::streamsize)n);
}

// ffprobe's complaints about a file (empty when it reads cleanly), with its
// exit status.
inline std::string ffprobe_errors(const std::string &path, int *status)
{
    return qorv::test::run_capture({"ffprobe", "-v", "error", "-hide_banner", path}, status, "", true);
}

// What ffprobe reports about the streams of a file.
inline std::string ffprobe_streams(const std::string &path)
{
    int status = 0;
    return qorv::test::run_capture({"ffprobe", "-v", "quiet", "-show_entries",
                                    "stream=codec_name,sample_rate,channels,width,height", "-of", "compact", path},
                                   &status);
}

// Everything ffmpeg complains about while decoding a whole playlist.
inline std::string ffmpeg_play_errors(const std::string &playlist, int *status)
{
    return qorv::test::run_capture({"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-allowed_extensions",
                                    "ALL", "-i", playlist, "-f", "null", "-"},
                                   status, "", true);
}

inline std::string node_modules()
{
    const char *dir = getenv("QORV_NODE_DIR");
    return std::string(dir && *dir ? dir : "/opt/qorv/node") + "/node_modules";
}

inline bool have_node_module(const std::string &name)
{
    struct stat st {};
    return stat((node_modules() + "/" + name).c_str(), &st) == 0;
}

// hls-parser in strict mode: "ok" or its complaint.
inline std::string hls_parser_strict(const std::string &playlist)
{
    const std::string script = "const HLS=require('" + node_modules() +
                               "/hls-parser');HLS.setOptions({strictMode:true});"
                               "let t=require('fs').readFileSync(0,'utf8');"
                               "try{const p=HLS.parse(t);console.log(p.isMasterPlaylist?'master':'ok')}"
                               "catch(e){console.log('error: '+e.message)}";
    int status = 0;
    std::string out = qorv::test::run_capture({"node", "-e", script}, &status, playlist, true);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// mux.js's box listing of an MP4 file (JSON of type names, nested).
inline std::string muxjs_boxes(const std::string &path)
{
    const std::string script = "const m=require('" + node_modules() +
                               "/mux.js');const b=require('fs').readFileSync(process.argv[1]);"
                               "const walk=(bs)=>bs.map(x=>x.type+(x.boxes?'('+walk(x.boxes)+')':'')).join(',');"
                               "console.log(walk(m.mp4.tools.inspect(new Uint8Array(b))))";
    int status = 0;
    std::string out = qorv::test::run_capture({"node", "-e", script, path}, &status, "", true);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

struct ParsedPlaylist {
    int version = -1;
    long target_duration = -1;
    long media_sequence = -1;
    long discontinuity_sequence = -1;
    bool allow_cache = false;
    bool end_list = false;
    struct Entry {
        double duration = 0;
        std::string uri;
        bool discontinuity = false;
        std::string map;  // the EXT-X-MAP in force
    };
    std::vector<Entry> entries;
    std::vector<std::string> maps;  // every EXT-X-MAP URI in order
};

inline ParsedPlaylist parse_playlist(const std::string &text)
{
    ParsedPlaylist p;
    std::istringstream in(text);
    std::string line;
    bool disc = false;
    double dur = -1;
    std::string map;
    while (std::getline(in, line)) {
        auto value = [&line](const char *tag) { return line.substr(strlen(tag)); };
        if (line.rfind("#EXT-X-VERSION:", 0) == 0) p.version = std::stoi(value("#EXT-X-VERSION:"));
        else if (line.rfind("#EXT-X-TARGETDURATION:", 0) == 0)
            p.target_duration = std::stol(value("#EXT-X-TARGETDURATION:"));
        else if (line.rfind("#EXT-X-MEDIA-SEQUENCE:", 0) == 0)
            p.media_sequence = std::stol(value("#EXT-X-MEDIA-SEQUENCE:"));
        else if (line.rfind("#EXT-X-DISCONTINUITY-SEQUENCE:", 0) == 0)
            p.discontinuity_sequence = std::stol(value("#EXT-X-DISCONTINUITY-SEQUENCE:"));
        else if (line.rfind("#EXT-X-ALLOW-CACHE", 0) == 0) p.allow_cache = true;
        else if (line == "#EXT-X-ENDLIST") p.end_list = true;
        else if (line == "#EXT-X-DISCONTINUITY") disc = true;
        else if (line.rfind("#EXT-X-MAP:URI=\"", 0) == 0) {
            map = line.substr(16, line.size() - 17);
            p.maps.push_back(map);
        } else if (line.rfind("#EXTINF:", 0) == 0) dur = std::stod(value("#EXTINF:"));
        else if (!line.empty() && line[0] != '#') {
            p.entries.push_back({dur, line, disc, map});
            disc = false;
            dur = -1;
        }
    }
    return p;
}

// The rules of RFC 8216 that a live media playlist of ours must meet.
inline void expect_rfc8216_media_playlist(const ParsedPlaylist &p, int version, const char *what)
{
    EXPECT_EQ(p.version, version) << what;
    EXPECT_GE(p.target_duration, 0) << what;
    EXPECT_GE(p.media_sequence, 0) << what;
    EXPECT_GE(p.discontinuity_sequence, 0) << what;
    if (version >= 7) {
        EXPECT_FALSE(p.allow_cache) << what << ": EXT-X-ALLOW-CACHE was removed in version 7";
    }
    for (const auto &e : p.entries) {
        EXPECT_GE(e.duration, 0) << what;
        // 4.3.3.1: each EXTINF rounded to the nearest integer <= target duration.
        EXPECT_LE(std::lround(e.duration), p.target_duration) << what << " " << e.uri;
        if (version >= 7) {
            EXPECT_FALSE(e.map.empty()) << what << ": fMP4 segment without EXT-X-MAP";
        }
    }
}

}  // namespace dash_test
