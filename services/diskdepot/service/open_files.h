// Stored files kept open between downloads, so that a file downloaded
// again soon costs one stat of its path instead of an open, a stat and a
// close.
//
// Nothing stale is served: every use looks the path up afresh (stat), and
// the descriptor kept is used only when the path still names the very file
// it holds (the same device and inode) and that file's status has not
// changed since it was opened (the same mode, owner and change time), so a
// hit answers what opening the path now would: the same inode holds the
// same bytes, and a file written in place is read as it is now.  A
// file replaced under its name (an upload renames the new one over it) is a
// new inode and is opened anew; a removed one fails its stat as open would
// and its entry goes.  The size answered is the one the fresh stat read.
//
// A kept descriptor holds its file's blocks even once the file is removed:
// entries unused for `idle` are closed by Sweep, the delete route drops its
// file at once (Forget), and at most `maxFiles` are kept.  An answer being
// sent holds its own reference, so dropping an entry never cuts a download.
//
// Threads: downloads open files on the server's loop and, over TLS, on pool
// threads; the table is locked for its own look-ups, never around a system
// call.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "api/loop_client.h"

namespace diskdepot::files {

struct OpenFilesOptions {
    size_t maxFiles = 64;
    std::chrono::milliseconds idle{1000};
};

// One open stored file: `owner` keeps `fd` open; `size` bytes to send.
struct OpenFile {
    std::shared_ptr<const void> owner;
    int fd = -1;
    size_t size = 0;
};

class OpenFiles {
public:
    using Clock = std::chrono::steady_clock;
    explicit OpenFiles(OpenFilesOptions options = OpenFilesOptions());
    OpenFiles(const OpenFiles &) = delete;
    OpenFiles &operator=(const OpenFiles &) = delete;

    // The regular file `path` names now, open for reading: 0, or the error
    // opening it would give (EISDIR for anything but a regular file, ENOENT
    // for an empty path).
    int Open(const std::string &path, OpenFile &out, Clock::time_point now = Clock::now());
    // Drops the entry of `path` (its file removed or replaced by us).
    void Forget(const std::string &path);
    // Closes the entries unused for `idle` at `now`.
    void Sweep(Clock::time_point now);
    void Clear();
    size_t Kept() const;

private:
    struct Entry {
        std::shared_ptr<const void> owner;
        int fd = -1;
        dev_t dev = 0;
        ino_t ino = 0;
        mode_t mode = 0;
        uid_t uid = 0;
        gid_t gid = 0;
        timespec ctime{};
        Clock::time_point used;
    };
    static bool sameFile(const Entry &e, const struct stat &st);

    OpenFilesOptions m_options;
    mutable std::mutex m_mu;
    std::unordered_map<std::string, Entry> m_files;
};

// Gives OpenFiles its sweeps from the HTTP server's loop (its turns come at
// least once a second); watches no descriptor of its own.
class OpenFilesSweeper : public svc::api::LoopClient {
public:
    explicit OpenFilesSweeper(std::shared_ptr<OpenFiles> files) : m_files(std::move(files)) {}
    void OnStart(svc::api::LoopControl &) override {}
    void OnEvents(int, uint32_t) override {}
    bool OnTurn(std::chrono::steady_clock::time_point now) override;
    void OnStop() override { m_files->Clear(); }

private:
    std::shared_ptr<OpenFiles> m_files;
    std::chrono::steady_clock::time_point m_next{};
};

}  // namespace diskdepot::files
