/*
 * Reads the two deployment components from their file and hands them over only when everything
 * about the file and its text has passed. The file is opened once and all checks are made on that
 * descriptor, then the text is read, split into trimmed lines and validated. Buffers that held the
 * text are wiped along the way, on the failing paths too.
 */
#include "keldagent/service/rpc/root_key_components.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "keldagent/service/rpc/key_generator.h"

namespace keld::rpc {

using svc::Error;
using svc::Errorf;

namespace {

void Wipe(std::string &s)
{
    if (!s.empty()) OPENSSL_cleanse(&s[0], s.size());
    s.clear();
}

// Compares against the ASCII ranges, so the result does not depend on the locale. An empty string
// passes, which is why the caller also checks the length.
bool IsAlnum(const std::string &s)
{
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    }
    return true;
}

}  // namespace

// Both outputs are emptied first and assigned only at the end, so after an error neither holds a
// value.
Error LoadRootKeyComponents(const std::string &path, std::string &component2, std::string &component3)
{
    component2.clear();
    component3.clear();
    if (path.empty()) return Error::New("root key components file not set");
    // With O_NOFOLLOW the open fails if the last part of the path is a symbolic link. Using fstat
    // on the descriptor then checks the same file that is read, even if the path is replaced
    // meanwhile.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return Errorf("open root key components file %s: %s", path.c_str(), strerror(errno));
    struct stat st;
    if (fstat(fd, &st) != 0) {
        // close may overwrite errno, so it is saved for the message.
        const int e = errno;
        close(fd);
        return Errorf("stat root key components file %s: %s", path.c_str(), strerror(e));
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return Errorf("root key components file %s is not a regular file", path.c_str());
    }
    // Any permission bit for others is refused: 0640 passes, while 0644 leaves 4 after the mask
    // and fails.
    if ((st.st_mode & 0007) != 0) {
        close(fd);
        return Errorf("root key components file %s must not be open to others (mode %04o)", path.c_str(),
                      unsigned(st.st_mode & 07777));
    }
    if (st.st_size > 65536) {
        close(fd);
        return Errorf("root key components file %s is too large", path.c_str());
    }
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            close(fd);
            OPENSSL_cleanse(buf, sizeof(buf));
            Wipe(text);
            return Errorf("read root key components file %s: %s", path.c_str(), strerror(e));
        }
        if (n == 0) break;
        text.append(buf, size_t(n));
        // Bounds the text again while reading, since the file can grow after fstat reported its
        // size.
        if (text.size() > 65536) break;
    }
    close(fd);
    OPENSSL_cleanse(buf, sizeof(buf));

    std::vector<std::string> lines;
    size_t start = 0;
    // For "A\nB\n" the start moves 0, 2, 4. The last pass, at the end of the text, gives an empty
    // line that is dropped. Without a final newline, end + 1 passes the size and ends the loop.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        const size_t b = line.find_first_not_of(" \t\r");
        const size_t e = line.find_last_not_of(" \t\r");
        std::string trimmed = b == std::string::npos ? std::string() : line.substr(b, e - b + 1);
        Wipe(line);
        if (!trimmed.empty()) lines.push_back(std::move(trimmed));
        start = end + 1;
    }
    Wipe(text);
    Error err;
    if (lines.size() != 2) {
        err = Errorf("root key components file %s must hold two lines, found %zu", path.c_str(), lines.size());
    } else {
        for (size_t i = 0; i < 2 && err.ok(); ++i) {
            if (lines[i].size() != kRootKeyComponentSize || !IsAlnum(lines[i])) {
                // The first line is component 2, hence i + 2. The message leaves out the line
                // itself, because it is secret.
                err = Errorf("root key components file %s: component %zu must be %zu letters and digits", path.c_str(),
                             i + 2, kRootKeyComponentSize);
            }
        }
    }
    if (err.ok()) {
        component2 = lines[0];
        component3 = lines[1];
    }
    for (std::string &l : lines) Wipe(l);
    return err;
}

}  // namespace keld::rpc
