// A disk made slower than it is, for the benchmarks that must measure a
// writer where the disk is the limit on a machine whose disk takes more
// than one core can write (a virtual disk backed by the host's memory and
// fast storage): the block layer's write throttle of the root control
// group (cgroup v1's blkio), which holds every write to the disk, the
// kernel's write-back of the page cache included, to the same bytes a
// second for every program alike.  It needs root and a blkio hierarchy
// mounted at /sys/fs/cgroup/blkio; the throttle in place before is put back
// when the object goes, and on SIGINT, SIGTERM or SIGABRT (a failed check
// or an uncaught exception), so that a stopped run does not leave the
// machine's disk slowed.  If the program is killed
// otherwise, write "<major>:<minor> 0" to the file named on standard error.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "proc_stats.h"

namespace bench {

class DiskWriteLimit {
public:
    static constexpr const char *kThrottleFile = "/sys/fs/cgroup/blkio/blkio.throttle.write_bps_device";

    // Holds writes to the disk holding `path` to `bytes_per_s`; error()
    // says why not when it could not.
    DiskWriteLimit(const std::string &path, long long bytes_per_s)
    {
        device_ = whole_disk(path);
        if (device_.empty()) {
            error_ = path + ": not on a block device";
            return;
        }
        std::ifstream in(kThrottleFile);
        if (!in) {
            error_ = std::string(kThrottleFile) + ": not readable (no blkio control group, or not root)";
            return;
        }
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(device_ + " ", 0) == 0) before_ = strtoll(line.c_str() + device_.size() + 1, nullptr, 10);
        snprintf(restore_, sizeof(restore_), "%s %lld\n", device_.c_str(), before_);
        if (int err = write_rule(device_ + " " + std::to_string(bytes_per_s) + "\n")) {
            error_ = std::string(kThrottleFile) + ": " + strerror(err);
            return;
        }
        active_ = this;
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, &old_int_);
        sigaction(SIGTERM, &sa, &old_term_);
        sigaction(SIGABRT, &sa, &old_abrt_);
        fprintf(stderr, "disk %s held to %lld bytes/s in %s\n", device_.c_str(), bytes_per_s, kThrottleFile);
    }
    ~DiskWriteLimit()
    {
        if (active_ != this) return;
        restore();
        sigaction(SIGINT, &old_int_, nullptr);
        sigaction(SIGTERM, &old_term_, nullptr);
        sigaction(SIGABRT, &old_abrt_, nullptr);
        active_ = nullptr;
    }
    DiskWriteLimit(const DiskWriteLimit &) = delete;
    DiskWriteLimit &operator=(const DiskWriteLimit &) = delete;

    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }

    // "<major>:<minor>" of the whole disk holding `path` (the throttle takes
    // disks, not partitions); empty when there is none.
    static std::string whole_disk(const std::string &path)
    {
        const std::string dev = block_device_of(path);
        if (dev.empty()) return "";
        const std::string sys = "/sys/dev/block/" + dev;
        if (::access(sys.c_str(), F_OK) != 0) return "";
        if (::access((sys + "/partition").c_str(), F_OK) != 0) return dev;
        std::ifstream parent(sys + "/../dev");
        std::string whole;
        return parent >> whole ? whole : "";
    }

private:
    // 0, or the errno of the failed open or write.
    static int write_rule(const std::string &rule)
    {
        int fd = ::open(kThrottleFile, O_WRONLY | O_CLOEXEC);
        if (fd < 0) return errno;
        errno = 0;
        const int err = ::write(fd, rule.data(), rule.size()) == (ssize_t)rule.size() ? 0 : errno ? errno : EIO;
        ::close(fd);
        return err;
    }
    // Only what a signal handler may call.
    void restore() const
    {
        int fd = ::open(kThrottleFile, O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        (void)!::write(fd, restore_, strlen(restore_));
        ::close(fd);
    }
    static void on_signal(int sig)
    {
        if (active_) active_->restore();
        signal(sig, SIG_DFL);
        raise(sig);
    }

    std::string device_, error_;
    long long before_ = 0;
    char restore_[64] = {};
    struct sigaction old_int_ {}, old_term_ {}, old_abrt_ {};
    static inline DiskWriteLimit *active_ = nullptr;
};

}  // namespace bench
