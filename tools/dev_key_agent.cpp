// A key agent for a developer machine, until the site's KeldAgent runs there:
// it opens the encrypted fields of a local configuration over the agent's
// unix-socket RPC, under one root key.
//
//   dev_key_agent [-s SOCKET] [-k ROOT_KEY_FILE]
//
// SOCKET defaults to ./keld_agent.sock (the sample configuration's unix.addr).
// The root key is the first 32 bytes of ROOT_KEY_FILE, else of the variable
// QORV_DEV_ROOT_KEY, else the demo key the sample configuration was made with.
// Stops on SIGINT or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/fake_key_agent.h"

namespace {

const char *const kDemoRootKey = "qorv-demo-root-key-32-bytes-long";

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

int usage()
{
    fprintf(stderr, "usage: dev_key_agent [-s SOCKET] [-k ROOT_KEY_FILE]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string socket_path = "./keld_agent.sock";
    std::string key;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-s") == 0 && i + 1 < argc) {
            socket_path = argv[++i];
        } else if (strcmp(argv[i], "-k") == 0 && i + 1 < argc) {
            std::ifstream f(argv[++i], std::ios::binary);
            if (!f) {
                fprintf(stderr, "dev_key_agent: cannot read the root key file %s\n", argv[i]);
                return 1;
            }
            key.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        } else {
            return usage();
        }
    }
    if (key.empty()) {
        const char *env = getenv("QORV_DEV_ROOT_KEY");
        key = env && *env ? env : kDemoRootKey;
    }
    if (key.size() < 32) {
        fprintf(stderr, "dev_key_agent: the root key must have at least 32 bytes\n");
        return 1;
    }
    key.resize(32);

    qorv::test::FakeKeyAgent agent(key);
    if (agent.start() != 0) {
        fprintf(stderr, "dev_key_agent: cannot start the agent\n");
        return 1;
    }
    // The agent listens in a private folder; the configured path is a link
    // to it, so the path may sit anywhere the user can write.
    unlink(socket_path.c_str());
    if (symlink(agent.socket_path().c_str(), socket_path.c_str()) != 0) {
        fprintf(stderr, "dev_key_agent: cannot create %s: %s\n", socket_path.c_str(), strerror(errno));
        return 1;
    }
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    printf("dev_key_agent: serving on %s\n", socket_path.c_str());
    fflush(stdout);
    while (!g_stop) pause();
    unlink(socket_path.c_str());
    agent.stop();
    return 0;
}
