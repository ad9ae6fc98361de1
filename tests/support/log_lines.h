// The lines of a log text that hold a statement's text, and the occurrences
// they stand for: a limited statement's line carries the count of those left
// out before it (" (N like it not logged)"), so the lines plus their counts
// are every occurrence the program saw.  For the flood tests, which count
// what a hostile sender left in a server's files.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/test_env.h"

namespace qorv::test {

// The lines of `text` holding `needle`.
inline std::vector<std::string> lines_with(const std::string &text, const std::string &needle)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        if (line.find(needle) != std::string::npos) out.push_back(line);
        start = end + 1;
    }
    return out;
}

// The number a line says was left out before it (0 when none).
inline uint64_t left_out_of(const std::string &line)
{
    const std::string tail = " like it not logged)";
    const size_t at = line.rfind(tail);
    if (at == std::string::npos) return 0;
    const size_t open = line.rfind(" (", at);
    if (open == std::string::npos) return 0;
    return std::strtoull(line.c_str() + open + 2, nullptr, 10);
}

// The occurrences the lines stand for: each line plus what it says was left
// out.
inline uint64_t occurrences(const std::vector<std::string> &lines)
{
    uint64_t n = 0;
    for (const std::string &l : lines) n += 1 + left_out_of(l);
    return n;
}

// True when one of the lines from `from` on carries a left-out count.
inline bool any_left_out(const std::vector<std::string> &lines, size_t from = 0)
{
    for (size_t i = from; i < lines.size(); ++i)
        if (left_out_of(lines[i]) > 0) return true;
    return false;
}

// The most lines a limited statement may write while `elapsed` passes: the
// first, then at most one per interval of `interval_ms` (a busy machine
// makes a flood last longer, and so allows a line more per interval).
inline size_t limited_lines_bound(std::chrono::steady_clock::duration elapsed, int64_t interval_ms = 10000)
{
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    return 2 + static_cast<size_t>(ms / interval_ms);
}

// The line of `text` that repeats most once its numbers are taken out (times,
// thread ids, descriptors, counts: a statement's lines look alike then),
// with how often it does.  A flood test finds with it a statement of the
// path that is written once per request, whatever its text.
inline std::pair<size_t, std::string> most_repeated(const std::string &text)
{
    std::map<std::string, size_t> seen;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string shape;
        bool digits = false;
        for (size_t i = start; i < end; ++i) {
            const char c = text[i];
            const bool digit = (c >= '0' && c <= '9') || (digits && ((c >= 'a' && c <= 'f') || c == 'x'));
            if (!digit) shape += c;
            else if (!digits) shape += '#';
            digits = digit;
        }
        if (!shape.empty()) ++seen[shape];
        start = end + 1;
    }
    std::pair<size_t, std::string> top{0, ""};
    for (const auto &[shape, n] : seen)
        if (n > top.first) top = {n, shape};
    return top;
}

// Every regular file under `dir` (and its folders), joined: a server's log
// files, however it named and rolled them (links to them are not followed:
// a ".log" link to the current file would count its lines twice).
inline std::string files_under(const std::string &dir)
{
    std::string all;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->symlink_status(ec).type() == std::filesystem::file_type::regular) all += read_file(it->path().string());
    return all;
}

}  // namespace qorv::test
