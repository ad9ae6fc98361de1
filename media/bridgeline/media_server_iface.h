// What bridgeline's start-up asks of its media side: the stream manager, the
// RTMP client library's set-up, the polling I/O workers and the media server
// with its Tolm listeners.  The start-up (bridgeline_main.cpp) sees the media
// side only through this interface, so the shell builds, runs and is tested
// on its own; the sessions library provides the real one.
//
// The media side's InitSessionServer starts, besides its Tolm listeners, the
// shell services that the Tolm server carries (ShellServices: Redis pool,
// play-token store, inner HTTP API), with its session manager as the token
// store's handler.
//
// Thread: every call is made by the main thread during start-up, Stop when
// the process ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Brakmont {

class MediaSide {
public:
    virtual ~MediaSide() = default;

    // The stream manager's release thread and asynchronous HTTP task threads
    // (io_service.asyntask_num of them): 0, or negative.
    virtual int MediaStreamMangerInit() = 0;
    // The RTMP client library's log settings and its two process-wide
    // callbacks: 0, or negative.
    virtual int InitRTMP() = 0;
    // The worker manager (log id `logId`) with its sender and receiver
    // threads (io_service.sender_num / receiver_num of the configuration):
    // 0, or -1 when a worker thread cannot start.
    virtual int InitTransWorkers(int logId) = 0;
    // Server type 0 starts the Tolm server on each (address, port) pair and
    // the shell services; 0, or -1 (start-up then ends with status 255).
    virtual int InitSessionServer(int logId, int serverType, const std::vector<std::string> &addrs,
                                  const std::vector<uint16_t> &ports) = 0;
    // Stops the listeners, the sessions and the shell services (before exit).
    virtual void Stop() = 0;
};

// Made once by the start-up.  The sessions library defines it; without it
// the program is linked with media_side_standin.cpp.
std::unique_ptr<MediaSide> CreateMediaSide();

}  // namespace Brakmont
