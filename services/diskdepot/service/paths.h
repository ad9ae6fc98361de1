// Where diskdepot keeps files and how callers name them.
//
// A stored file has a visit path, which callers see and send back (the
// resource type, for "restricted" the day directory, then the caller's
// resource path), and a save path on the local disk under the root
// configured for its type.
//
// Threads: the functions are pure except CreatePathIfNotExist, which takes
// the process-wide directory lock.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "utils/error.h"

namespace diskdepot::paths {

// The roots of the three resource types.
struct Roots {
    std::string PublicFilePath;      // "public"
    std::string RestrictedFilePath;  // "restricted" (day directories)
    std::string DirPath;             // "face_template": DirPath / FaceTemplateDirPath
    std::string FaceTemplateDirPath;
};

// Joins the elements with slashes, skipping empty ones, and cleans the
// result: repeated slashes collapse, "." elements go, an element followed by
// ".." goes with it ("" for nothing at all).
std::string Join(const std::vector<std::string> &elements);
// The cleaned form of one path (see Join; "" becomes ".").
std::string Clean(const std::string &path);
// The last element: trailing slashes ignored; "/" for a path of slashes
// only, "." for an empty one.
std::string Base(const std::string &path);
// True when a slash-separated element of `path` is "..".
bool HasDotDot(const std::string &path);
// A text as a URL query component: letters, digits, "-", "_", ".", "~"
// stay, a blank becomes "+", every other byte %XX (upper-case digits).
std::string QueryEscape(const std::string &text);

bool ValidResourceType(const std::string &type);
// At most 200 bytes, at most 10 slashes, no ".." element, no NUL (the file
// system would end the name there and store another file).
bool ValidResourcePath(const std::string &path);
// At most 200 bytes, no NUL.
bool ValidFileName(const std::string &name);

// The day directory of "restricted" files: "99991231" for 0 days, else the
// local date `days` x 24 h after `now`; an error when the span does not fit
// a signed 64-bit count of nanoseconds (beyond 106751 days either way).
svc::Error ExpireDayDirName(int64_t days, time_t now, std::string &out);

// The visit path and save path of a new upload.
void UploadPaths(const Roots &roots, const std::string &type, const std::string &day, const std::string &resourcePath,
                 std::string &visit, std::string &save);

// The save path a visit path names, or "" when it names none (no known
// type prefix, a ".." element, or a NUL).
std::string VisitToSave(const Roots &roots, const std::string &visit);
// True when `save` is the root directory of a resource type (which no
// request removes: uploads of that type, and the upload spool in the public
// root, need it).
bool IsTypeRoot(const Roots &roots, const std::string &save);

// True when anything exists at `path` (every lookup error counts as absent).
bool PathExists(const std::string &path);
// Makes sure a directory (and its parents, mode 0755) exists at `path`,
// under the process-wide directory lock.  On failure `*mkdirErrno`, when
// given, is the errno of the folder that could not be made (0 otherwise).
svc::Error CreatePathIfNotExist(const std::string &path, int *mkdirErrno = nullptr);

}  // namespace diskdepot::paths
