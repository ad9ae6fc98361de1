// The media servers' program shell: the order of its steps and the exit
// status of each way a start can end (version asked, file refused, daemon,
// configuration centre refused, the server's own result), with a
// configuration whose load and overlay answer as each case asks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/media_program.h"
#include "config/tolm_config.h"
#include "tests/support/test_env.h"

using qorv::test::TempDir;

namespace {

// Answers the load and the overlay as told; the centre is "local" so no
// client is built.
class ScriptedConfig : public TolmConfig {
public:
    int load_result = 0;
    int centre_result = 0;
    std::vector<std::string> *steps = nullptr;
    int load_config(const std::string &path) override
    {
        steps->push_back("load " + path);
        if (load_result == 0) {
            auto v = std::make_shared<Values>(*values());
            v->m_playhub_configuration_center = "local";
            v->m_is_local = true;
            publish_values(v);
        }
        return load_result;
    }
    int load_config_from_apollo() override
    {
        steps->push_back("centre");
        return centre_result;
    }
};

struct Outcome {
    int status;
    std::string steps;
};

Outcome run(ScriptedConfig &cfg, MediaProgram p, std::vector<const char *> args)
{
    std::vector<std::string> steps;
    cfg.steps = &steps;
    p.config = &cfg;
    p.user_signals = MediaProgram::UserSignals::NotCaught;
    p.log_config_line = false;
    TempDir dir;
    std::string logs = dir.path();
    p.log_param = [logs](std::string &path, int &level, int &mode, int &size) {
        path = logs;
        level = 1;
        mode = 2;  // console: no files
        size = 1048576;
    };
    p.before_start = [&] { steps.push_back("start"); };
    p.before_log = [&] { steps.push_back("signals"); };
    p.before_centre = [&] { steps.push_back("logger"); };
    p.after_centre = [&] { steps.push_back("after centre"); };
    p.on_centre_failed = [&] { steps.push_back("centre failed"); };
    args.insert(args.begin(), "media_program_test");
    std::vector<char *> argv;
    for (const char *a : args) argv.push_back(const_cast<char *>(a));
    argv.push_back(nullptr);
    Outcome r;
    r.status = tolm_run_media_program((int)args.size(), argv.data(), p);
    for (const std::string &s : steps) r.steps += s + ";";
    return r;
}

TEST(MediaProgram, StepsAndExitStatuses)
{
    struct Case {
        const char *what;
        std::vector<const char *> args;
        int load_result;
        bool load_hook;
        int centre_result;
        int expect_status;
        const char *expect_steps;
    } cases[] = {
        {"version asked", {"-v"}, 0, false, 0, 0, "start;"},
        {"no arguments: usage", {}, 0, false, 0, 0, "start;"},
        {"file refused, the program's status", {"-c", "a.yaml"}, -1, false, 0, 251, "start;load a.yaml;"},
        {"file refused, the hook decides", {"-c", "a.yaml"}, -2, true, 0, 7, "start;load a.yaml;hook -2;"},
        {"centre refused", {"-c", "a.yaml"}, 0, false, -1, 252,
         "start;load a.yaml;signals;logger;centre;centre failed;"},
        {"the server's result", {"-c", "a.yaml"}, 0, false, 0, 42,
         "start;load a.yaml;signals;logger;centre;after centre;serve;"},
    };
    for (const Case &k : cases) {
        ScriptedConfig cfg;
        cfg.load_result = k.load_result;
        cfg.centre_result = k.centre_result;
        MediaProgram p;
        p.version = "TEST v1";
        p.load_failed_status = 251;
        p.centre_failed_status = 252;
        if (k.load_hook)
            p.on_load_failed = [&cfg](int result, const std::string &) {
                cfg.steps->push_back("hook " + std::to_string(result));
                return 7;
            };
        p.serve = [&cfg](MediaShell &shell) {
            cfg.steps->push_back("serve");
            EXPECT_EQ(shell.config(), &cfg);
            return 42;
        };
        Outcome r = run(cfg, p, k.args);
        EXPECT_EQ(r.status, k.expect_status) << k.what;
        EXPECT_EQ(r.steps, k.expect_steps) << k.what;
    }
}

}  // namespace
