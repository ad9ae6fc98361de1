/*
 * Callers' names become disk paths here: the Valid checks judge the raw text, UploadPaths builds
 * the visit and save paths of a new file, and VisitToSave maps a visit path back to its save path.
 * Both builders go through Join, whose cleaning folds ".." elements away, so a ".." has to be
 * looked for before the text is joined. CreatePathIfNotExist is the one function here that changes
 * the disk, and dirLock lets one thread at a time do so.
 */
#include "diskdepot/service/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>

namespace diskdepot::paths {

using svc::Error;

namespace {

// Empty elements are kept, so there is one element more than there are slashes: "/a//b" gives "",
// "a", "", "b", and an empty path gives one empty element.
std::vector<std::string> splitSlash(const std::string &path)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t slash = path.find('/', start);
        out.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return out;
}

std::mutex &dirLock()
{
    static std::mutex m;
    return m;
}

}  // namespace

std::string Clean(const std::string &path)
{
    if (path.empty()) return ".";
    const bool rooted = path[0] == '/';
    std::vector<std::string> kept;
    for (const std::string &e : splitSlash(path)) {
        if (e.empty() || e == ".") continue;
        if (e == "..") {
            // A ".." cancels a real element before it but not another "..": "a/../../b" becomes
            // "../b". In a rooted path nothing lies above the root, so "/../a" becomes "/a".
            if (!kept.empty() && kept.back() != "..") {
                kept.pop_back();
            } else if (!rooted) {
                kept.push_back("..");
            }
            continue;
        }
        kept.push_back(e);
    }
    std::string out = rooted ? "/" : "";
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) out += '/';
        out += kept[i];
    }
    return out.empty() ? "." : out;
}

std::string Join(const std::vector<std::string> &elements)
{
    std::string joined;
    for (const std::string &e : elements) {
        if (e.empty()) continue;
        if (!joined.empty()) joined += '/';
        joined += e;
    }
    return joined.empty() ? "" : Clean(joined);
}

std::string Base(const std::string &path)
{
    if (path.empty()) return ".";
    size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return "/";
    size_t slash = path.rfind('/', end);
    // For "a/b//", end is 2 and slash is 1, so one byte from position 2 is taken: "b".
    return path.substr(slash == std::string::npos ? 0 : slash + 1, end - (slash == std::string::npos ? 0 : slash + 1) + 1);
}

bool HasDotDot(const std::string &path)
{
    for (const std::string &e : splitSlash(path))
        if (e == "..") return true;
    return false;
}

std::string QueryEscape(const std::string &text)
{
    static const char *hex = "0123456789ABCDEF";
    std::string out;
    // Bytes are read as unsigned so that one of 0x80 or more indexes the digit table from 8 to 15;
    // a negative signed char would index before its start. A slash, 0x2F, becomes "%2F".
    for (unsigned char ch : text) {
        if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
            ch == '_' || ch == '.' || ch == '~') {
            out += static_cast<char>(ch);
        } else if (ch == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[ch >> 4];
            out += hex[ch & 15];
        }
    }
    return out;
}

bool ValidResourceType(const std::string &type)
{
    return type == "public" || type == "restricted" || type == "face_template";
}

bool ValidResourcePath(const std::string &path)
{
    if (path.size() > 200) return false;
    size_t slashes = 0;
    for (char ch : path)
        if (ch == '/') ++slashes;
    return slashes <= 10 && !HasDotDot(path) && path.find('\0') == std::string::npos;
}

bool ValidFileName(const std::string &name) { return name.size() <= 200 && name.find('\0') == std::string::npos; }

Error ExpireDayDirName(int64_t days, time_t now, std::string &out)
{
    out.clear();
    if (days == 0) {
        out = "99991231";
        return Error();
    }
    // The span as nanoseconds must fit a signed 64-bit count.
    constexpr int64_t kNanosPerDay = int64_t(86400) * 1000000000;
    // Dividing the limit keeps the test itself from overflowing: the quotient is 106751, so 106751
    // days pass and 106752 are refused.
    if (days > std::numeric_limits<int64_t>::max() / kNanosPerDay ||
        days < std::numeric_limits<int64_t>::min() / kNanosPerDay)
        return Error::New("expire days out of range");
    const time_t t = now + static_cast<time_t>(days) * 86400;
    struct tm lt {};
    if (localtime_r(&t, &lt) == nullptr) return Error::New("local time not available");
    char buf[40];
    snprintf(buf, sizeof buf, "%04d%02d%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday);
    out = buf;
    return Error();
}

// The day is used for "restricted" only. A type other than the first two is placed as a face
// template, so the type must have passed ValidResourceType before.
void UploadPaths(const Roots &roots, const std::string &type, const std::string &day, const std::string &resourcePath,
                 std::string &visit, std::string &save)
{
    if (type == "public") {
        save = Join({roots.PublicFilePath, resourcePath});
        visit = Join({"public", resourcePath});
    } else if (type == "restricted") {
        save = Join({roots.RestrictedFilePath, day, resourcePath});
        visit = Join({"restricted", day, resourcePath});
    } else {
        save = Join({roots.DirPath, roots.FaceTemplateDirPath, resourcePath});
        visit = Join({"face_template", resourcePath});
    }
}

std::string VisitToSave(const Roots &roots, const std::string &visit)
{
    auto rest = [&](const char *prefix, std::string &out) {
        const size_t n = strlen(prefix);
        if (visit.compare(0, n, prefix) != 0) return false;
        out = visit.substr(n);
        return true;
    };
    std::string r;
    std::string save;
    if (rest("public/", r)) {
        save = Join({roots.PublicFilePath, r});
    } else if (rest("restricted/", r)) {
        save = Join({roots.RestrictedFilePath, r});
    } else if (rest("face_template/", r)) {
        save = Join({roots.DirPath, roots.FaceTemplateDirPath, r});
    } else {
        return "";
    }
    // The check reads the raw remainder, since the joined path has already lost its ".." elements:
    // "public/a/../b" is refused although it would clean to a path inside the root.
    return HasDotDot(r) || r.find('\0') != std::string::npos ? "" : save;
}

bool IsTypeRoot(const Roots &roots, const std::string &save)
{
    if (save.empty()) return false;
    // Cleaning both sides makes "/data/pub/" equal to "/data/pub". A root configured as empty
    // joins to "", which a non-empty save path never gives.
    const std::string clean = Join({save});
    return clean == Join({roots.PublicFilePath}) || clean == Join({roots.RestrictedFilePath}) ||
           clean == Join({roots.DirPath, roots.FaceTemplateDirPath});
}

bool PathExists(const std::string &path)
{
    struct stat st {};
    return !path.empty() && lstat(path.c_str(), &st) == 0;
}

Error CreatePathIfNotExist(const std::string &path, int *mkdirErrno)
{
    if (mkdirErrno) *mkdirErrno = 0;
    std::lock_guard<std::mutex> g(dirLock());
    if (PathExists(path)) return Error();
    if (path.empty()) return Error::New("mkdir : no such file or directory");
    // Every missing parent, then the directory itself.
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // The search starts at pos + 1 and so steps over a leading slash: "/a/b" yields "/a" and
        // then, with pos at npos, the whole path.
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty() || PathExists(partial)) continue;
        // Another process does not share this lock and may make the folder between the look and
        // the mkdir, so EEXIST is no failure.
        if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
            const int e = errno;
            if (mkdirErrno) *mkdirErrno = e;
            return Error::New("mkdir " + partial + ": " + strerror(e));
        }
    }
    // EEXIST and PathExists also accept things that are not directories, so the result is looked
    // at once more; *mkdirErrno stays 0 when this check fails.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Error::New("mkdir " + path + ": not a directory");
    return Error();
}

}  // namespace diskdepot::paths
