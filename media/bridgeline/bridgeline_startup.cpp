#include "bridgeline_main.h"

#include <cstdio>
#include <cstring>
#include <set>

#include "base/tolm_log.h"
#include "infra/Logging/Logger.h"

namespace Brakmont {

const char *const BRIDGELINE_VERSION = "BRIDGELINE v1.0.0.20261227";
const char *const UNITDESK_SEND_CMD_ROUTE = "/v1/paas/unitdesk/device/send_cmd";
const char *const UNITDESK_QUERY_SOURCE_ROUTE = "/v1/paas/unitdesk/video_source/query_one";

namespace {

constexpr int kLogId = 0;

}  // namespace

CommandLine ParseCommandLine(int argc, const char *const *argv)
{
    CommandLine c;
    if (argc <= 1) {
        c.usage = true;
        return c;
    }
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-c") == 0) {
            if (i + 1 >= argc) {
                c.usage = true;
                break;
            }
            c.config = argv[i + 1];
        } else if (strcmp(argv[i], "-v") == 0) {
            c.version = true;
        }
    }
    return c;
}

std::string VersionLine()
{
    return std::string("version: ") + BRIDGELINE_VERSION + " build at:" + __DATE__ + " " + __TIME__;
}

int ParseLogLevel(const std::string &text)
{
    static const char *const names[] = {"trace", "debug", "info", "warn", "error", "fatal"};
    for (int i = 0; i < 6; i++)
        if (text == names[i]) return i;
    printf("log level invaild :%s\n", text.c_str());
    fflush(stdout);
    return -1;
}

int FrameworkLogLevel(int level)
{
    if (level <= 1) return TOLM_LOG_LEVEL_DEBUG;
    if (level == 2) return TOLM_LOG_LEVEL_INFO;
    if (level == 3) return TOLM_LOG_LEVEL_WARN;
    return TOLM_LOG_LEVEL_ERROR;
}

void BuildListenerLists(const std::vector<ServerAddrCfg> &servers, std::vector<std::string> &addrs,
                        std::vector<uint16_t> &ports)
{
    for (const ServerAddrCfg &s : servers) {
        std::set<std::string> seen;
        size_t start = 0;
        while (start <= s.listen_addr.size()) {
            size_t comma = s.listen_addr.find(',', start);
            if (comma == std::string::npos) comma = s.listen_addr.size();
            std::string piece = s.listen_addr.substr(start, comma - start);
            if (!piece.empty() && seen.insert(piece).second) {
                addrs.push_back(piece);
                ports.push_back(s.port);
            }
            start = comma + 1;
        }
    }
}

void ApplyLogLevel(int level)
{
    g_tolm_log->set_log_level(FrameworkLogLevel(level));
    Infra::setLogLevel(level);
}

int ReloadLogLevel(OvqConfig &cfg, int &level)
{
    std::string text = cfg.GetLogCfg().level;
    if (cfg.ReloadConfig(text) != 0) {
        TOLM_LOG_ERROR(kLogId, "[0] config file :%s, load failed, maybe not exist now. Later reload again.",
                       cfg.GetConfigPath().c_str());
        return -1;
    }
    int parsed = ParseLogLevel(text);
    if (parsed < 0 || parsed == level) return 0;
    ApplyLogLevel(parsed);
    level = parsed;
    TOLM_LOG_WARN(kLogId, "LogLevel changed:%s", text.c_str());
    return 0;
}

}  // namespace Brakmont
