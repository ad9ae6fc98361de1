// The real playhub in front of a bridgeline session server of the test: its
// stream secret opened by the real key agent, its RTMP and RTSP player
// listeners on free ports, and Debian's ffprobe reading a play URL from it
// while the test's thread keeps playhub's output drained.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/local_playhub.h"
#include "tests/support/test_env.h"

namespace bltest {

struct Playhub {
    qorv::test::KeldAgentProcess agent;
    qorv::test::TempDir dir{"bl-playhub"};
    int rtmp_port = qorv::test::free_tcp_port();
    int rtsp_port = qorv::test::free_tcp_port();
    std::unique_ptr<qorv::test::ChildProcess> proc;

    // Starts playhub with `stream_secret`; true once it serves and its
    // player listeners accept (what went wrong is a failure of the case).
    bool start(const std::string &stream_secret)
    {
        if (agent.start() != 0) return false;
        qorv::test::LocalPlayhubOptions o;
        o.rtmp_port = rtmp_port;
        o.rtsp_port = rtsp_port;
        o.agent_socket = agent.socket_path();
        o.stream_field = agent.encrypt_field(stream_secret);
        o.log_level = "error";
        const std::string error = qorv::test::start_local_playhub_error(proc, dir, o);
        if (!error.empty()) ADD_FAILURE() << error;
        return error.empty();
    }

    // ffprobe's JSON of `url` (with `options`, each ending in a blank);
    // its exit status goes to `rc` ("0\n" on success), its complaints to
    // `errors`.
    std::string probe(const std::string &name, const std::string &url, const std::string &options, std::string *rc,
                      std::string *errors)
    {
        const std::string base = dir.file("probe-" + name);
        const std::string cmd = "timeout 60 ffprobe -v error " + options + "-show_streams -of json \"" + url + "\" > " +
                                base + ".json 2>" + base + ".err; echo $? > " + base + ".rc";
        // Ends with ffprobe (at most its 60 s time-out).
        qorv::test::run_command_while(cmd, [this] { proc->pump(0); }, 100);
        *rc = qorv::test::read_file(base + ".rc");
        *errors = qorv::test::read_file(base + ".err");
        return qorv::test::read_file(base + ".json");
    }
};

}  // namespace bltest
