// What the benchmarks read of the machine from /proc and /sys: a process's
// resident memory and CPU time, one core's busy time, the calling thread's time on and
// waiting for a CPU, a process's threads' waiting time and allowed cores, a
// set of cores' busy time, and a disk's written bytes and busy time.
#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <dirent.h>
#include <sched.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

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

// User and system time of a process, all its threads, in seconds, from
// /proc/<pid>/stat (-1 when unknown: the process is gone).
inline double cpu_seconds_of(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The command name may hold spaces: the fields count from its ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream in(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // State is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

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

// The calling thread's time on a CPU and time runnable but waiting for one
// (its core given to others), from /proc/thread-self/schedstat.
struct ThreadSched {
    bool ok = false;
    long long run_ns = 0, queued_ns = 0;
};
inline ThreadSched thread_sched()
{
    std::ifstream f("/proc/thread-self/schedstat");
    ThreadSched t;
    t.ok = static_cast<bool>(f >> t.run_ns >> t.queued_ns);
    return t;
}

// A process's time runnable but waiting for a CPU, summed over its threads
// (ns, the second field of /proc/<pid>/task/*/schedstat; -1 when the
// process is gone).  Threads that ended take their share with them.
inline long long queued_ns_of(pid_t pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(tasks.c_str());
    if (!d) return -1;
    long long sum = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(tasks + "/" + e->d_name + "/schedstat");
        long long run = 0, queued = 0;
        if (f >> run >> queued) sum += queued;
    }
    closedir(d);
    return sum;
}

// The cores a process may run on (its affinity; empty when unknown).
inline std::vector<int> allowed_cores_of(pid_t pid)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cores;
    if (sched_getaffinity(pid, sizeof(set), &set) != 0) return cores;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) cores.push_back(c);
    return cores;
}

// Busy and total jiffies of a set of CPUs, summed (see core_jiffies).
inline std::pair<long long, long long> cores_jiffies(const std::vector<int> &cores)
{
    std::pair<long long, long long> sum{0, 0};
    for (int c : cores) {
        const auto j = core_jiffies(c);
        sum.first += j.first;
        sum.second += j.second;
    }
    return sum;
}

// The counters of the block device holding `path` (a partition's own), from
// /sys/dev/block/<major>:<minor>/stat: reads and bytes read, bytes written,
// and milliseconds in which it had requests in flight.  ok false where there is no such device
// (a memory file system).
struct DiskCounters {
    bool ok = false;
    long long reads = 0, read_bytes = 0, written_bytes = 0, busy_ms = 0;
};
// "<major>:<minor>" of the device holding `path` (a partition's own),
// empty when stat fails.
inline std::string block_device_of(const std::string &path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "";
    return std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
}

inline DiskCounters disk_counters(const std::string &path)
{
    const std::string dev = block_device_of(path);
    if (dev.empty()) return {};
    std::ifstream f("/sys/dev/block/" + dev + "/stat");
    long long v[10] = {};
    for (long long &x : v)
        if (!(f >> x)) return {};
    DiskCounters d;
    d.ok = true;
    d.reads = v[0];
    d.read_bytes = v[2] * 512;  // sectors read
    d.written_bytes = v[6] * 512;  // sectors written
    d.busy_ms = v[9];              // io_ticks
    return d;
}

}  // namespace bench
