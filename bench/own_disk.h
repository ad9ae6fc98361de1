// A disk of the benchmark's own, for the benchmarks that must measure a
// writer where the disk is the limit on a machine whose disk takes more
// than one core can write: a loop device over a file of its own (direct
// I/O to the file, so that the machine's page cache does not hold its
// blocks twice), an ext4 on it mounted where the run writes, its writes
// held to a rate by the block layer's throttle rule for that device alone,
// and its dirty pages in the page cache capped (the device's own
// `strict_limit` and `max_bytes`), so that a run cannot end in the page
// cache and measure a final sync instead of the disk.  Nothing else on the
// machine is slowed: the rules name only this loop device.
//
// Everything is undone by a watchdog process that waits on a pipe from this
// one: when the object goes, or the program ends in any way (a signal, a
// crash, kill -9), the pipe closes and the watchdog puts the device's rules
// back, unmounts the file system (lazily: a leftover child may still have
// files open), detaches the loop device and removes the mount point.  The
// backing file is unlinked as soon as the loop device holds it, so its
// space comes back with the device whatever happens.  Two runs at once
// each have a device of their own.
//
// Needs root, losetup, mkfs.ext4 and a blkio hierarchy at
// /sys/fs/cgroup/blkio (for a rate).  Make it before any thread starts (it
// forks).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

class OwnDisk {
public:
    static constexpr const char *kThrottleFile = "/sys/fs/cgroup/blkio/blkio.throttle.write_bps_device";

    struct Options {
        std::string backing_dir;         // where the backing file lives (its space is taken from there)
        std::string mount;               // where the file system is mounted (made if missing)
        int64_t bytes = 0;               // the device's size
        long long write_bytes_per_s = 0; // 0: writes not held
        int64_t dirty_max_bytes = 32ll << 20;
    };

    explicit OwnDisk(const Options &o) : o_(o)
    {
        char path[4096];
        snprintf(path, sizeof path, "%s/own-disk-XXXXXX", o.backing_dir.c_str());
        int fd = ::mkstemp(path);
        if (fd < 0) {
            error_ = o.backing_dir + ": " + strerror(errno);
            return;
        }
        // Whole MiB (the loop device takes whole sectors).
        const int64_t bytes = (o.bytes + (1 << 20) - 1) / (1 << 20) * (1 << 20);
        const int fa = ::posix_fallocate(fd, 0, bytes);
        ::close(fd);
        if (fa != 0) {
            ::unlink(path);
            error_ = std::string(path) + ": cannot take " + std::to_string(bytes) + " bytes: " + strerror(fa);
            return;
        }
        std::string out;
        int status = run({"losetup", "--find", "--show", "--direct-io=on", path}, &out, false);
        ::unlink(path);  // the device holds it; its space comes back with the device
        const size_t at = out.find("/dev/loop");
        if (at != std::string::npos) device_ = out.substr(at, out.find_first_of("\r\n", at) - at);
        if (status != 0 || device_.empty()) {
            error_ = "losetup failed: " + out;
            if (!device_.empty()) run({"losetup", "-d", device_}, nullptr);
            device_.clear();
            return;
        }
        std::ifstream dev("/sys/block/" + device_.substr(5) + "/dev");
        if (!(dev >> majmin_)) {
            error_ = device_ + ": no device number";
            run({"losetup", "-d", device_}, nullptr);
            return;
        }
        bdi_ = "/sys/class/bdi/" + majmin_ + "/";
        strict_before_ = read_text(bdi_ + "strict_limit");
        // max_bytes is shown as the bytes max_ratio allows; the setting kept
        // (and put back) is the ratio, in millionths.
        max_ratio_before_ = read_text(bdi_ + "max_ratio_fine");
        if (!start_watchdog()) {
            undo();
            return;
        }
        ::mkdir(o.mount.c_str(), 0755);
        if (run({"mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", device_}, &out) != 0) {
            error_ = "mkfs.ext4 " + device_ + ": " + out;
            return;
        }
        if (::mount(device_.c_str(), o.mount.c_str(), "ext4", 0, nullptr) != 0) {
            error_ = "mount " + device_ + " on " + o.mount + ": " + strerror(errno);
            return;
        }
        mounted_ = true;
        if (!write_text(bdi_ + "strict_limit", "1") || !write_text(bdi_ + "max_bytes", std::to_string(o.dirty_max_bytes))) {
            error_ = bdi_ + ": cannot cap the device's dirty pages";
            return;
        }
        if (o.write_bytes_per_s > 0 &&
            !write_text(kThrottleFile, majmin_ + " " + std::to_string(o.write_bytes_per_s))) {
            error_ = std::string(kThrottleFile) + ": " + strerror(errno) + " (no blkio control group, or not root)";
            return;
        }
        fprintf(stderr, "own disk %s (%s, %lld MB) on %s, writes held to %lld bytes/s, at most %lld dirty bytes\n",
                device_.c_str(), majmin_.c_str(), (long long)(o.bytes / 1000000), o.mount.c_str(),
                o.write_bytes_per_s, (long long)o.dirty_max_bytes);
    }

    ~OwnDisk()
    {
        if (watchdog_ > 0) {
            // The watchdog undoes everything once the pipe closes.
            ::close(pipe_);
            while (::waitpid(watchdog_, nullptr, 0) < 0 && errno == EINTR) {
            }
        } else if (!device_.empty()) {
            undo();
        }
    }
    OwnDisk(const OwnDisk &) = delete;
    OwnDisk &operator=(const OwnDisk &) = delete;

    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }
    const std::string &device() const { return device_; }

private:
    // Runs a program (from PATH) and waits for it; its output (standard
    // error too unless `merge` is false) into *out when given.
    static int run(const std::vector<std::string> &args, std::string *out, bool merge = true)
    {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return -1;
        pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(p[1], 1);
            if (merge) ::dup2(p[1], 2);
            std::vector<char *> argv;
            for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            _exit(127);
        }
        ::close(p[1]);
        std::string text;
        char buf[512];
        for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
            if (n > 0) text.append(buf, (size_t)n);
        ::close(p[0]);
        int status = -1;
        if (pid < 0) return -1;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (out) *out = text;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    static std::string read_text(const std::string &path)
    {
        std::ifstream f(path);
        std::string s;
        f >> s;
        return s;
    }
    static bool write_text(const std::string &path, const std::string &text)
    {
        int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool ok = ::write(fd, text.data(), text.size()) == (ssize_t)text.size();
        const int err = errno;
        ::close(fd);
        errno = err;
        return ok;
    }

    // A process of its own session that waits for this one to end or to
    // close the pipe, then undoes the device.
    bool start_watchdog()
    {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) {
            error_ = std::string("pipe: ") + strerror(errno);
            return false;
        }
        fflush(nullptr);
        pid_t pid = ::fork();
        if (pid < 0) {
            error_ = std::string("fork: ") + strerror(errno);
            ::close(p[0]);
            ::close(p[1]);
            return false;
        }
        if (pid == 0) {
            ::setsid();  // a Ctrl-C to the run's process group leaves it to clean up
            signal(SIGINT, SIG_IGN);
            signal(SIGTERM, SIG_IGN);
            signal(SIGHUP, SIG_IGN);
            signal(SIGQUIT, SIG_IGN);
            ::close(p[1]);
            char c;
            while (::read(p[0], &c, 1) != 0 && errno == EINTR) {
            }
            mounted_ = true;  // whatever the parent got to
            undo();
            _exit(0);
        }
        ::close(p[0]);
        pipe_ = p[1];
        watchdog_ = pid;
        return true;
    }

    void undo()
    {
        if (o_.write_bytes_per_s > 0) write_text(kThrottleFile, majmin_ + " 0");
        if (mounted_) ::umount2(o_.mount.c_str(), MNT_DETACH);
        write_text(bdi_ + "strict_limit", strict_before_.empty() ? "0" : strict_before_);
        write_text(bdi_ + "max_ratio_fine", max_ratio_before_.empty() ? "1000000" : max_ratio_before_);
        run({"losetup", "-d", device_}, nullptr);
        ::rmdir(o_.mount.c_str());
    }

    Options o_;
    std::string error_, device_, majmin_, bdi_, strict_before_, max_ratio_before_;
    bool mounted_ = false;
    pid_t watchdog_ = -1;
    int pipe_ = -1;
};

}  // namespace bench
