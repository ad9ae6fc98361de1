// Helpers of the control API, configuration-centre, cluster, report and
// token tests: the sample configuration with chosen sections replaced, loaded
// into the process-wide configuration or into a configuration of its own.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "config/tolm_config.h"
#include "tests/support/test_env.h"

namespace httpapitest {

// The sample configuration with whole top-level sections replaced.
inline std::string sample_config_with(const std::map<std::string, std::string> &sections)
{
    std::string text = qorv::test::read_file(qorv::test::source_dir() + "/media/playhub/conf/playhub.yaml");
    std::string out;
    bool skipping = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos + 1);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        if (!line.empty() && line[0] != ' ' && line[0] != '#' && line[0] != '\n') {
            std::string key = line.substr(0, line.find(':'));
            auto it = sections.find(key);
            skipping = it != sections.end();
            if (skipping) out += it->second;
        }
        if (!skipping) out += line;
    }
    return out;
}

// The configuration object of a test program that runs one configured
// server: built once, handed to the program's servers, never destroyed.
inline TolmConfig &program_config()
{
    static TolmConfig *config = new TolmConfig();
    return *config;
}

// Writes the text to `path` and loads it into `into` (by default the test
// program's configuration), or, with `reload`, reloads `into` from the file it was
// loaded from (as SIGUSR1 does); the loader's printing is kept out of the
// test output unless it fails.
inline int load_config_text(const std::string &path, const std::string &text, TolmConfig &into = program_config(),
                            bool reload = false)
{
    if (!qorv::test::write_file(path, text)) return -1;
    ::testing::internal::CaptureStdout();
    int ret = reload ? into.reload_config() : into.load_config(path);
    std::string printed = ::testing::internal::GetCapturedStdout();
    if (ret != 0) fprintf(stderr, "config %s failed: %s\n", reload ? "reload" : "load", printed.c_str());
    return ret;
}

// A configuration object of its own (a server's, not the process's), loaded
// from `text` in a folder of its own; `loaded` is the load's result.  For
// tests of objects that must read the configuration they are handed.
struct OwnConfig {
    explicit OwnConfig(const std::string &text)
    {
        config.set_load_error_log(dir.file("load-config-error.log"));
        if (!dir.path().empty()) loaded = load_config_text(dir.file("own.yaml"), text, config);
    }
    // The file rewritten with `text` and reloaded; the reload's result.
    int reload(const std::string &text) { return load_config_text(dir.file("own.yaml"), text, config, true); }
    qorv::test::TempDir dir{"qorv-own-config"};
    TolmConfig config;
    int loaded = -1;
};

}  // namespace httpapitest
