// The replay road's rig, shared by the replay tests: the whole road
// (gb28181_road_stack.h) with one GB28181 camera of two channels added
// through the registry and played by sipp (registration, then
// camera_play.xml for every request of the gateway, which starts the camera
// simulator on the INVITE and acts on the replay's MANSRTSP controls), with
// every message the camera took and sent traced to files.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gb28181_road_stack.h"
#include "tests/support/sipp_process.h"

namespace gbroad {

// Every message a sipp peer run in `dir` with -trace_msg took and sent
// (its *_messages.log files).
inline std::string sipp_messages(const std::string &dir)
{
    std::string all;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().find("_messages.log") != std::string::npos) all += read_file(e.path());
    return all;
}

// The MANSRTSP bodies of the INFO requests in a sipp message log, in order.
inline std::vector<std::string> mansrtsp_info_bodies(const std::string &t)
{
    std::vector<std::string> out;
    for (size_t p = t.find("INFO sip:"); p != std::string::npos; p = t.find("INFO sip:", p + 1)) {
        size_t rtsp = t.find(" RTSP/1.0", p);
        if (rtsp == std::string::npos) break;
        size_t start = t.rfind('\n', rtsp);
        start = start == std::string::npos ? rtsp : start + 1;
        size_t next = t.find("INFO sip:", p + 1);
        size_t end = t.find("\n\n", start);
        size_t end2 = t.find("\r\n\r\n", start);
        if (end2 != std::string::npos && (end == std::string::npos || end2 < end)) end = end2;
        if (next != std::string::npos && (end == std::string::npos || next < end)) end = next;
        out.push_back(t.substr(start, end == std::string::npos ? std::string::npos : end - start));
    }
    return out;
}

struct VodRig {
    Stack *stack = nullptr;
    std::unique_ptr<SippProcess> camera;

    // Starts the road and the camera; gtest failures say which step failed.
    void start(const std::string &scenarios, const char *cam, const std::string &password, const char *chan1,
               const char *chan2)
    {
        ASSERT_EQ(run_command("command -v sipp >/dev/null"), 0);
        // The replay's times are the camera's local times.
        setenv("TZ", "Asia/Shanghai", 1);
        stack = new Stack();
        ASSERT_TRUE(stack->start()) << stack->failure;
        Stack &s = *stack;
        ASSERT_TRUE(s.fleetLog->wait("[ServiceMonitor]Start AccessServer Total:1", 90000)) << s.said();
        json add = s.add_camera(cam, password, chan1, chan2);
        ASSERT_EQ(add.value("code", 0), 1000) << add.dump() << s.said();

        SippOptions o = road_camera(s, scenarios, "camera_play.xml", cam, password, chan1, chan2);
        o.extra = {"-trace_msg"};
        camera = std::make_unique<SippProcess>(o);
        ASSERT_TRUE(camera->started());
        ASSERT_TRUE(s.gbLog->wait(std::string("dev:") + cam + " send login ok", 90000)) << camera->output() << s.said();
    }

    void stop()
    {
        camera.reset();
        delete stack;
        stack = nullptr;
    }

    // Every message the camera took and sent.
    std::string camera_messages() const { return sipp_messages(stack->dir.path()); }

    // The MANSRTSP bodies of the INFO requests the camera took, in order.
    std::vector<std::string> info_bodies() const { return mansrtsp_info_bodies(camera_messages()); }

    // The control methods the camera's scenario acted on (one per line).
    std::string camera_controls() const { return read_file(stack->dir.file("camera.pid.ctl")); }
};

// The lines of a MANSRTSP body, without their line ends.
inline std::vector<std::string> body_lines(const std::string &body)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos <= body.size()) {
        size_t nl = body.find('\n', pos);
        std::string line = body.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) out.push_back(line);
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return out;
}

}  // namespace gbroad
