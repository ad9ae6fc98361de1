// The control services' two loggers.
//
// The levelled logger writes to files under the configured directory, named
// by the local date and a three-digit number ("%04d-%02d-%02d-%03d.log", one
// past the highest number of that day that exists).  A new file is
// opened when the day changes (daily rolling) and when the current file has
// reached the size limit; of the files left behind, the newest `keep_files`
// stay and older ones are deleted (at each new file and at Init).  A
// symbolic link named after the program plus
// ".log" in the same directory always points at the current file.  Levels:
// 0 DEBUG, 1 INFO, 2 WARN, 3 ERROR, 4 FATAL; lines below the level in force
// are dropped.  A fatal line is written (to standard error too), the files
// are flushed and the process ends (status 1 unless set otherwise).  Before
// Init, and when Init was given no directory, lines go to standard error.
//
// The plain logger writes to standard error only, each line prefixed by the
// local date and time ("2006/01/02 15:04:05 "); its fatal form ends the
// process with status 1.  Start-up lines and start-up failures use it.
//
// Control characters inside a message (CR, LF, tab, escape and the rest)
// are written escaped as "\r", "\n", "\t", "\x1b": one message is always one
// line, whatever text a caller's values carry.
//
// The printf forms (Infof) take a format; the print forms (Info) join their
// arguments with single blanks.  Logging never fails towards the caller.
//
// DEBUG and INFO lines are gathered in memory and written to the file
// together, at most 50 ms after the first of them (or when 64 KiB have
// gathered); a WARN or higher line is written at once with everything before
// it.  Waiting lines are also written by Flush, Close, Init, a file change,
// the process's exit and before a fatal signal's default action (for the
// signals nothing else handles).  Standard error is written line by line.
//
// The file is the process's one log file (logcore/log_sink.h): Init with a
// path gives it these rules, and the lines of any other logger family of the
// process go into it as well.
//
// Threads: every function may be called from any thread at any time; lines
// are written whole, in the order they were logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>

#include "loglimit/log_field.h"
#include "loglimit/log_limiter.h"
#include "utils/error.h"

namespace svc::log {

enum Level : int { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3, kFatal = 4 };

constexpr int64_t kDefaultMaxFileSize = 104857600;
// Rolled files kept beside the current one ("log.keep_files").
constexpr int kDefaultKeepFiles = 30;

// Opens the first file in `path` (created when missing).  A level outside
// 0..4 is taken as 4.  `program` names the ".log" link; empty: the running
// program's name.  `keep_files`: rolled files kept (0 or less: the
// default).  An empty path keeps writing to standard error.  Calling
// it again closes the previous file first.
Error Init(int level, const std::string &path, bool daily_rolling = true, int64_t max_file_size = kDefaultMaxFileSize,
           const std::string &program = "", int keep_files = kDefaultKeepFiles);
// Back to standard error (closes the file).
void Close();
void Flush();

// 0..4 only; other values are ignored.
void SetLevel(int level);
int GetLevel();
// The status a fatal line ends the process with (1 by default).
void SetFatalExitStatus(int status);

// The file lines go to now ("" when standard error).
std::string CurrentFile();
// The name of the ".log" link ("<program>.log").
std::string LinkName();

void Write(int level, const std::string &text);

// A text from outside (an id, a method name, a body) as it may stand in a
// line: the rule every logger of the platform shares (control bytes
// escaped, at most `limit` bytes shown, a longer text ending in
// "...(N bytes)").
inline constexpr size_t kLogFieldLimit = qorv::kLogFieldLimit;
inline std::string LogField(const std::string &text, size_t limit = kLogFieldLimit)
{
    return qorv::log_field(text, limit);
}
void Debugf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void Infof(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void Warnf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void Errorf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void Fatalf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void FatalText(const std::string &text);

// Lines a peer can repeat at will (a frame refused, a call to a service
// that is down), counted through `limit` (loglimit/log_limiter.h): written
// when the limiter lets them through, with " (N like it not logged)" behind
// the text when others were left out since the last one; otherwise only
// counted.  Below the level in force nothing is counted.  Limitedf reads the
// limiter's own clock; LimitedAtf takes the caller's reading (milliseconds
// of a clock the caller keeps, such as an injected one).
void Limitedf(int level, qorv::LogLimiter &limit, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void LimitedAtf(int level, qorv::LogLimiter &limit, int64_t now_ms, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

// The plain logger (standard error, date and time prefix).
void PlainText(const std::string &text);
void Plainf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void PlainFatalf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void PlainFatalText(const std::string &text);

// Joins the arguments with single blanks (an Error prints its text).
template <class... A> std::string Join(const A &...args);

template <class... A> void Debug(const A &...args)
{
    if (GetLevel() <= kDebug) Write(kDebug, Join(args...));
}
template <class... A> void Info(const A &...args)
{
    if (GetLevel() <= kInfo) Write(kInfo, Join(args...));
}
template <class... A> void Warn(const A &...args)
{
    if (GetLevel() <= kWarn) Write(kWarn, Join(args...));
}
template <class... A> void Error(const A &...args)
{
    if (GetLevel() <= kError) Write(kError, Join(args...));
}
template <class... A> [[noreturn]] void Fatal(const A &...args) { FatalText(Join(args...)); }
template <class... A> void Plain(const A &...args) { PlainText(Join(args...)); }
template <class... A> [[noreturn]] void PlainFatal(const A &...args) { PlainFatalText(Join(args...)); }

// Watchers of every line written (level, then the message without the
// time prefix; the plain logger reports level -1).  For tests that must see
// what was logged, such as checks that no secret reaches a log line.
using LineObserver = std::function<void(int level, const std::string &message)>;
int AddObserver(LineObserver observer);
// Once it returns the observer is not running on another thread and will
// not be called again, so what it refers to may go.
void RemoveObserver(int id);

// Tests only: the clock the logger reads (dates of files and lines).
void SetClockForTest(std::function<std::chrono::system_clock::time_point()> clock);
// Tests only: the writes made to log files so far.
uint64_t FileWritesForTest();

// ---- implementation of the templates ----
namespace detail {
inline void put(std::ostringstream &os, const svc::Error &e) { os << e.text(); }
inline void put(std::ostringstream &os, bool b) { os << (b ? "true" : "false"); }
template <class T> void put(std::ostringstream &os, const T &v) { os << v; }
}  // namespace detail

template <class... A> std::string Join(const A &...args)
{
    std::ostringstream os;
    bool first = true;
    ((os << (first ? "" : " "), detail::put(os, args), first = false), ...);
    return os.str();
}

}  // namespace svc::log
