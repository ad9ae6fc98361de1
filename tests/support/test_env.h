// Small helpers every test uses: private temporary folders, free ports and
// the paths of the source and build trees.
#pragma once

#include <functional>
#include <string>

namespace qorv::test {

// The repository and the build tree, as the build saw them.
std::string source_dir();
std::string binary_dir();

// A fresh private directory (mkdtemp under `base`, else $TMPDIR or /tmp);
// removed with everything in it when the TempDir is destroyed.
class TempDir {
public:
    explicit TempDir(const std::string &prefix = "qorv", const std::string &base = "");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return m_path; }
    std::string file(const std::string &name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// A port on 127.0.0.1, free for TCP and UDP, that no other test program
// on this machine is handed while this process lives.  Ports come from
// below the kernel's ephemeral range, so an outgoing connection of some
// other test cannot take it between our pick and the server's bind; each
// pick is claimed by a lock on a file per port, released when the process
// ends.
int free_tcp_port();

// `count` consecutive ports claimed the same way, the first a multiple of
// `step` above the low end (step 2 gives the even base an RTP/RTCP range
// needs); -1 when none is free.
int free_port_range(int count, int step = 2);

// Claims the given ports [base, base + count) the same way, for a program
// whose ports follow from another one; false when any is held or bound.
bool claim_port_range_at(int base, int count);

// Runs a shell command, returns its exit status (-1 when it could not run).
int run_command(const std::string &cmd);

// run_command on a helper thread while this thread calls `meanwhile` every
// `every_ms` until the command ends (at once when it does): for tests whose
// programs write to pipes that must be read while they wait (a full pipe
// blocks a program's logging, and with it the program).
int run_command_while(const std::string &cmd, const std::function<void()> &meanwhile, int every_ms = 50);

// A text in single quotes for /bin/sh.
std::string shell_quote(const std::string &s);

// `n` characters drawn from `alphabet` (letters and digits by default),
// from /dev/urandom.
std::string random_text(size_t n, const std::string &alphabet =
                                      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");

// How often `what` stands in `text` (occurrences that do not overlap).
size_t count_in(const std::string &text, const std::string &what);

// Whole file as a string ("" when missing).
std::string read_file(const std::string &path);
bool write_file(const std::string &path, const std::string &data);

}  // namespace qorv::test
