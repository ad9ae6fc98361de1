// What bridgeline's start-up asks of its media side: the stream manager's
// unitdesk task threads, the RTMP client library's set-up, the talk
// transport and the media server with its Tolm listeners.  The start-up
// (main.cpp) sees the media side only through this interface; media_side.cpp
// provides it.
//
// The media side's InitSessionServer starts, besides its Tolm listeners, the
// shell services that the Tolm server carries (ShellServices: Redis pool
// and inner HTTP API), over the server's own play-token store.
//
// Thread: every call is made by the main thread during start-up, Stop when
// the process ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TolmServer;

namespace Brakmont {

class OvqConfig;

class MediaSide {
public:
    virtual ~MediaSide() = default;

    // The stream manager's asynchronous HTTP task threads
    // (io_service.asyntask_num of them): 0, or negative.
    virtual int MediaStreamMangerInit() = 0;
    // The RTMP client library's log settings and its two process-wide
    // callbacks: 0, or negative.
    virtual int InitRTMP() = 0;
    // The talk sources' transport (the shell's UDP port pool and the first
    // Tolm listener's addresses): 0, or -1.
    virtual int InitTransWorkers(int logId) = 0;
    // Server type 0 starts the Tolm server on each (address, port) pair and
    // the shell services; 0, or -1 (start-up then ends with status 255).
    virtual int InitSessionServer(int logId, int serverType, const std::vector<std::string> &addrs,
                                  const std::vector<uint16_t> &ports) = 0;
    // The media server once InitSessionServer started it (its loop runs on
    // a thread of the media side's own), else null.
    virtual TolmServer *Server() = 0;
    // Stops the listeners, the sessions and the shell services (before exit).
    virtual void Stop() = 0;
};

// Made once by the start-up (media_side.cpp), over the program's
// configuration, which outlives it.
std::unique_ptr<MediaSide> CreateMediaSide(OvqConfig &config);

}  // namespace Brakmont
