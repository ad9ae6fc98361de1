// The optional run-time profiling server of a control service.
//
// It serves, under "/debug/pprof/", what a native process can tell about
// itself without a sampling profiler:
//   "/debug/pprof/"          index of the pages below
//   "/debug/pprof/cmdline"   the command line, arguments separated by NUL
//   "/debug/pprof/profile"   CPU time of the process and of every thread;
//                            with "?seconds=N" (1..60) the CPU used during
//                            the next N seconds
//   "/debug/pprof/symbol"    GET: "num_symbols: 1"; POST "0x..+0x..": the
//                            symbol of each address
//   "/debug/pprof/trace"     every thread with its name, state and CPU time
//   "/debug/pprof/heap"      the allocator's statistics (mallinfo2)
// Pages are plain text.  There is no authentication, so the server listens
// on a loopback address only: any other address given is replaced by
// 127.0.0.1.  Requests have read and write time-outs.  When the port cannot
// be bound the server's task ends silently.
//
// Threads: StartGoTrace returns at once; the server runs on its own thread
// (and a small pool for requests) for the life of the process, or until
// StopGoTrace.
#pragma once

#include <string>

namespace svc::utils {

void StartGoTrace(const std::string &address, int port);
// Stops every profiling server started in this process (tests).
void StopGoTrace();

// The address the server binds for `address` (loopback only).
std::string ProfilingBindAddress(const std::string &address);

}  // namespace svc::utils
