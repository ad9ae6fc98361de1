// Randomized configuration files for extgate's loader: any file loads (0)
// or is refused (1), never crashes, and a refused load keeps nothing.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "infra/Logging/Logger.h"
#include "service/config_manager.h"

using namespace extgate;

namespace {

// Both paths are set once, in LLVMFuzzerInitialize, and then stay fixed: the inputs take turns in
// one file, and cleanup reads the same names at exit.
std::string g_dir;
std::string g_file;

void cleanup()
{
    // rmdir removes only an empty directory, so the file has to go first.
    unlink(g_file.c_str());
    rmdir(g_dir.c_str());
}

// Mixes spellings the scalar readers must handle: 0x10 is 16, 017 is octal 15, booleans come as
// yes, no and Y, and 'h:1x' has a letter after the port's digit.
const char kSeed[] = "configuration_center: local\nlog:\n  level: 2\n  streamenable: yes\n"
                     "api_service:\n  listening_ip: 127.0.0.1\n  listening_port: 0x10\n"
                     "rabbitmq:\n  ip: a\n  port: 1\n  password: x\nredis:\n  port: 017\n  password: y\n"
                     "jwt:\n  secret: s\nalertdesk:\n  addr: 'h:1x'\nfleetreg:\n  addr: f:2\n"
                     "tolm:\n  tolm_port: 65535\naccess_protocol:\n  enable_quanlo_xdq: no\n  enable_onvif: Y\n";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *base = getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/extgate-config-fuzz-XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable buffer with its own terminator.
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) abort();
    g_dir = buf.data();
    g_file = g_dir + "/fuzz.yaml";
    // Registered after g_dir and g_file were constructed, so at exit it runs before they are
    // destroyed.
    atexit(cleanup);
    Brakmont::Infra::setLogLevel(Brakmont::Infra::LOG_FATAL + 1);
    // Refused loads say why on standard output: keep the run quiet.
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
        // Flushing first sends text already buffered to the old output, not to /dev/null.
        fflush(stdout);
        dup2(devnull, 1);
        close(devnull);
    }
    return 0;
}

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    std::string s = kSeed;
    out->emplace_back(s.begin(), s.end());
    // A centre without a value selects the apollo mode, so this seed reaches the apollo section
    // while the first stays local.
    std::string apollo = "configuration_center:\napollo:\n  port: 1\n  namespaces: [a, b]\n";
    out->emplace_back(apollo.begin(), apollo.end());
    return out->size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *f = fopen(g_file.c_str(), "wb");
    if (!f) return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    CConfigManager cfg;
    // This opener never fails and needs no key agent, so it is never the cause of a refusal.
    cfg.setSecretOpener([](const std::string &, std::vector<ApolloProperty> &fields) {
        for (ApolloProperty &p : fields) p.value = "open";
        return 0;
    });
    int r = cfg.loadLocalConfig(g_file);
    if (r != 0 && r != 1) abort();
    if (r == 1 && !cfg.getCfgCenter().empty()) abort();
    (void)CConfigManager::loadLogConfig(g_file);
    return 0;
}
