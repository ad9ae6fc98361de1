// What the benchmarks read of the machine from /proc: a process's resident
// memory and one core's busy time.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace bench {

// VmRSS of /proc/<which>/status in KiB (0 when unknown).
inline long rss_kib_of(const std::string &which)
{
    std::ifstream f("/proc/" + which + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}
inline long rss_kib() { return rss_kib_of("self"); }
inline long rss_kib(pid_t pid) { return rss_kib_of(std::to_string(pid)); }

// Busy and total jiffies of one CPU from /proc/stat (0, 0 when unknown).
inline std::pair<long long, long long> core_jiffies(int core)
{
    std::ifstream f("/proc/stat");
    std::string line;
    const std::string want = "cpu" + std::to_string(core) + " ";
    while (std::getline(f, line)) {
        if (line.rfind(want, 0) != 0) continue;
        std::istringstream in(line.substr(want.size()));
        long long v, total = 0, idle = 0;
        for (int i = 0; in >> v; ++i) {
            total += v;
            if (i == 3 || i == 4) idle += v;  // idle, iowait
        }
        return {total - idle, total};
    }
    return {0, 0};
}

}  // namespace bench
