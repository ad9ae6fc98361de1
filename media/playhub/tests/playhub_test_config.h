// The local configuration of a test that serves players in its own process
// (its own server, no playhub program): the same file text as a started
// playhub's, without player listeners, loaded into the test's own object.
#pragma once

#include "config/tolm_config.h"
#include "tests/support/local_playhub.h"
#include "tests/support/test_env.h"

namespace playhub_test {

// The configuration object of a test program whose servers all run with
// the one configuration it loads: built once, handed to those servers,
// never destroyed.
inline TolmConfig &program_config()
{
    static TolmConfig *config = new TolmConfig();
    return *config;
}

// Writes `dir`/playhub.yaml from `o` and loads it into `into` (the object
// the test hands to its server; by default the program's), its load errors going to
// `dir`/load-config-error.log; true when it loaded.  The HTTP port is 1
// unless given: the test's server opens no HTTP listener.
inline bool load_local_config(const qorv::test::TempDir &dir, qorv::test::LocalPlayhubOptions o,
                             TolmConfig &into = program_config())
{
    o.players = false;
    if (o.http_port == 0) o.http_port = 1;
    if (!qorv::test::write_file(dir.file("playhub.yaml"), qorv::test::local_playhub_yaml(o))) return false;
    into.set_load_error_log(dir.file("load-config-error.log"));
    return into.load_config(dir.file("playhub.yaml")) == 0;
}

}  // namespace playhub_test
