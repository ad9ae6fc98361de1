// xdq_camera_script: writes the script that the stand-in Xdq SDK
// (tests/support/fake_qlpusdk, loaded by extgate as libqlpusdk.so) plays:
// one camera at an address with its login, and the media every real play
// of it delivers (H.264 and AAC made by ffmpeg, looped).  The demo's Xdq
// camera is made with it.
//
//   xdq_camera_script -out FILE -ip IP -port N -user U -password-file F [-width W -height H]
//
// The password is read from a file, never taken from the command line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/fake_qlpusdk/fake_qlpusdk.h"
#include "tests/support/test_media.h"

namespace {

int usage()
{
    std::fprintf(stderr,
                 "usage: xdq_camera_script -out FILE -ip IP -port N -user U -password-file F [-width W -height H]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string out, ip, user, password_file;
    int port = 0;
    qorv::test::H264Params video;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        const std::string v = argv[++i];
        if (a == "-out") out = v;
        else if (a == "-ip") ip = v;
        else if (a == "-port") port = std::atoi(v.c_str());
        else if (a == "-user") user = v;
        else if (a == "-password-file") password_file = v;
        else if (a == "-width") video.width = std::atoi(v.c_str());
        else if (a == "-height") video.height = std::atoi(v.c_str());
        else return usage();
    }
    if (out.empty() || ip.empty() || port <= 0 || port > 65535 || user.empty() || password_file.empty() ||
        video.width <= 0 || video.height <= 0)
        return usage();
    std::ifstream pf(password_file);
    std::string password;
    if (!pf || !std::getline(pf, password) || password.empty()) {
        std::fprintf(stderr, "xdq_camera_script: no password in %s\n", password_file.c_str());
        return 1;
    }

    fake_qlpu::Camera cam;
    cam.ip = ip;
    cam.port = port;
    cam.user = user;
    cam.password = password;
    const std::vector<fake_qlpu::Frame> frames = fake_qlpu::frames_of(
        qorv::test::interleave(qorv::test::h264_frames(video), qorv::test::aac_frames()), video.width, video.height);
    if (frames.empty()) {
        std::fprintf(stderr, "xdq_camera_script: ffmpeg made no media\n");
        return 1;
    }
    if (fake_qlpu::write_script(out, {cam}, frames, (uint64_t)video.duration_ms) != 0) {
        std::fprintf(stderr, "xdq_camera_script: cannot write %s\n", out.c_str());
        return 1;
    }
    return 0;
}
