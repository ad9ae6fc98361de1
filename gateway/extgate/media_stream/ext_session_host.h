// What extgate's Tolm sessions and stream hubs need of the program around
// their server: the stream secrets their tokens are checked with, the table
// of device sessions (which stream a device session feeds, and the feed the
// device layer gets for it), and the device layer that takes their commands
// and talk audio.  The media session
// manager implements it and is its server's transport host
// (transport/transport_host.h); tests hand a server a host of their own.
//
// Threads: every operation may be called from any thread (the server thread
// for the secrets, the workers for the rest); implementations lock.
#pragma once

#include <memory>
#include <string>

#include "extgate_seams.h"
#include "transport/transport_host.h"

namespace extmedia {

class ExtFeed;

class ExtSessionHost : public TransportHost {
public:
    // The stream secret tokens are signed with: the current one, or the one
    // before it (tokens issued before a rotation).
    virtual std::string stream_secret(bool current) = 0;

    // ---- the device-session table ----
    // Enters `session_id` as feeding `stream_key` through `feed` (the feed
    // the device layer is handed for the session): 0; -1 when the id already
    // feeds another stream (the entry stays).
    virtual int add_media_session(const std::string &session_id, const std::string &stream_key,
                                  std::shared_ptr<ExtFeed> feed) = 0;
    // Forgets the id and closes its feed: 0, or -1 for an unknown id.
    virtual int del_media_session(const std::string &session_id) = 0;
    // Whether some device session feeds `stream_key`.
    virtual bool has_stream(const std::string &stream_key) = 0;

    // The device layer (never null once the server serves).
    virtual extgate::DeviceCommandPort *device_port() = 0;
};

}  // namespace extmedia
