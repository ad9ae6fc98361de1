// Whatever a configuration file holds, loading it must end in a loaded
// configuration or a clean failure, never a crash.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/tolm_log.h"
#include "config/tolm_config.h"

namespace {

// Feeds arbitrary bytes to the configuration loader through a real file on disk.
// LLVMFuzzerInitialize makes a temporary directory and quiets the output, and must run first
// because the paths kept here are empty until then. Each input overwrites the same file, is loaded
// into a new TolmConfig and read back, with abort() turning a broken promise into a crash the
// fuzzer reports. Since the paths are shared, two inputs can't run at once in one process.
std::string g_dir;
std::string g_file;

// rmdir removes only an empty directory, so both files go first; a file that was never made just
// makes its unlink fail.
void cleanup()
{
    unlink(g_file.c_str());
    unlink((g_dir + "/load-config-error.log").c_str());
    rmdir(g_dir.c_str());
}

const char kSeed[] =
    "system:\n  deamon: \"on\"\n"
    "configuration_center: local\n"
    "enable_url_short_token: true\n"
    "playhub:\n  region: east\n  node_type: 3\n  thread_pool_size: 6\n  service_name: PLAYHUB\n"
    "bandwidth:\n  enable: \"on\"\n  report_interval: 30\n  stat_file_maxsize: 16\n"
    "log:\n  path: /var/log/playhub\n  level: debug\n  mode: console\n  size: 10\n"
    "server:\n  live:\n    device_timeout: 10\n  vod:\n    client_timeout: 5\n"
    "modules:\n  rtmp:\n    listen: 1935\n    wan_ip: 203.0.113.5\n    lan_ip: 192.168.1.5\n"
    "    listening_ip: \",192.168.1.5,,0.0.0.0,\"\n"
    "ops:\n  enable: \"on\"\n  addr: ops.example:9100\n  monitor_addr: m\n  tags: t\n"
    "unix:\n  addr: /nonexistent/agent.sock\n"
    "http:\n  addr: 0.0.0.0\n  listen: 8443\n  key_passwd: \"\"\n"
    "apollo:\n  namespace:\n    - paas.jwt.stream\n"
    "paas_elb_addr: elb.example:9000\n"
    "vodserve:\n  ip: vod.example\n  port: 8000\n"
    "redis_address:\n  ip: 10.0.0.2\n  port:\n";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char tmpl[] = "/tmp/qorv-config-fuzz-XXXXXX";
    const char *base = getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/qorv-config-fuzz-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so it needs a writable,
    // zero-terminated copy.
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back('\0');
    char *dir = mkdtemp(buf.data());
    if (dir == nullptr) dir = mkdtemp(tmpl);
    if (dir == nullptr) abort();
    g_dir = dir;
    g_file = g_dir + "/fuzz.yaml";
    atexit(cleanup);
    // The load echoes every key: keep the run quiet.
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
        // Buffered text must leave before descriptor 1 changes its target, or it would end up in
        // /dev/null; stderr keeps its target.
        fflush(stdout);
        dup2(devnull, 1);
        close(devnull);
    }
    if (g_tolm_log) g_tolm_log->set_log_level(TOLM_LOG_LEVEL_NOLOG);
    return 0;
}

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    std::string s = kSeed;
    out->emplace_back(s.begin(), s.end());
    // Valid YAML with other shapes: server and modules are sequences here but mappings in kSeed,
    // and log is a plain number.
    std::string flow = "server: [1, 2]\nmodules:\n  - a\n  - b\nlog: 5\napollo:\n  namespace: {a: b}\n";
    out->emplace_back(flow.begin(), flow.end());
    return out->size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *f = fopen(g_file.c_str(), "wb");
    if (f == nullptr) return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    TolmConfig cfg;
    cfg.set_load_error_log(g_dir + "/load-config-error.log");
    int ret = cfg.load_config(g_file);
    if (ret != 0 && ret != -1) abort();
    // Whatever was loaded reads back without trouble.
    std::string path;
    int level = 0, mode = 0, log_size = 0;
    cfg.get_log_param(path, level, mode, log_size);
    // Checked after a failed load too; mode starts at 0, which aborts, so get_log_param must fill
    // it in even then.
    if (level < 0 || level > 4 || (mode != 1 && mode != 2)) abort();
    (void)cfg.get_listening_list("rtmp");
    (void)cfg.get_server_device_timeout("live");
    (void)cfg.get_vodserve_server_addr();
    cfg.log_level_changed();
    // Keep the error log small.
    truncate((g_dir + "/load-config-error.log").c_str(), 0);
    return 0;
}
