// extgate's stream hub: the transports' shared hub (TransportSource: the
// Tolm client sessions in join order) for one stream key on its worker, fed
// by the device drivers through the stream's feed (ext_feed.h), which packs
// each frame on the driver's thread and posts it to the worker's inbox.  The
// hub opens the feed when it enters its device session, hands each packed
// frame to every client, turns the drivers' stream events into the clients'
// notices, carries the clients' device commands and talk audio to the device
// layer, and stops the device stream (and closes the feed) when its last
// client leaves.
//
// Live streams are shared (device_channel_streamtype); a talk stream is the
// talk session's own (device_channel_session), on the worker of the
// channel's live stream, whose device session carries the talk back channel.
//
// Thread: a hub belongs to its worker and is used by that worker's thread
// only; it takes no lock.  It owns no session: each leaves when it closes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "extgate_seams.h"
#include "transport/transport_source.h"

class OstnetSharedPtrMessage;

namespace extmedia {

class ExtFeed;
class ExtSessionHost;
class ExtTolmSession;
class ExtWorker;
struct ExtEntry;

// Client notices of the hub (Tolm event message types).
constexpr uint16_t EXT_NOTICE_STREAM_INVALID = 0x0309;
constexpr uint16_t EXT_NOTICE_DEVICE_ABORT = 0x030F;
constexpr uint16_t EXT_NOTICE_DEVICE_OTHER = 0x0305;

// RTP payload type and encoding of a device's RTP/PS stream.
constexpr int EXT_RTP_PS_PAYLOAD = 99;

class ExtSource : public ::TransportSource {
public:
    ExtSource(const std::string &play_mode, const std::string &stream_key, ::TolmWorker *worker);
    ~ExtSource() override;

    // ---- clients ----
    bool join(ExtTolmSession *session);
    // A session leaves; when it was the last one the stream is stopped on
    // the device (the leaving session's stop command), its device session
    // forgotten and the hub cleared.
    void leave(ExtTolmSession *session);

    // ---- the device stream ----
    // Enters the device session `session_id` (talk: the talk session's own)
    // as feeding this stream, with a new feed for it (the one before is
    // closed): 0; -1 when the host refuses it (the hub has no device session
    // then).
    int open_device_session(ExtSessionHost *host, const std::string &session_id, bool talk);
    const std::string &session_id() const { return m_session_id; }
    // The present feed (null without a device session).
    const std::shared_ptr<ExtFeed> &feed() const { return m_feed; }
    // Runs one device command; the device layer's result (0 success), or -1
    // without one.
    int cmd_to_device(const std::string &device_id, const std::string &method, const std::string &body,
                      std::string &reply);
    int talk_audio_to_device(const std::string &device_id, const std::string &session_id, const uint8_t *data,
                             uint32_t len, uint64_t timestamp);

    // ---- what the feed posted (from the worker's inbox) ----
    void on_feed(ExtEntry &entry);
    void set_metadata(const extgate::TOLMMediaMetaData &md);
    // The talk parameters of a talk session: to the client of that session;
    // -1 when no client has it.
    int send_talk_metadata(const extgate::TOLMMediaMetaData &md, const std::string &session_id, int32_t result);
    void send_stream_event(int32_t event, const std::string &session_id);

    // Fan-out of one shared message to every client (the hub keeps no
    // reference): 0.
    int send_to_all_client(OstnetSharedPtrMessage *msg, bool is_key_frame) override;
    // Every client is told `type` with `event`.
    void notice_all(uint16_t type, int32_t event);

    // The device side is the driver's stream, which the table of device
    // sessions knows: a hub whose stream is requested counts as online.
    bool is_device_online() const override { return !m_session_id.empty(); }
    bool is_idle() const override { return client_count() == 0; }
    // The device reported its stream lost and tries it again: its clients
    // wait without a data time-out until frames come again or the device
    // gives the stream up.
    bool device_stream_lost() const { return m_stream_lost; }
    uint64_t frames_sent() const { return m_frames; }

    static ::Source *create(const std::string &play_mode, const std::string &stream_key, ::TolmWorker *worker);

protected:
    int client_passwd_msg(::TolmConnection *client, OstnetSharedPtrMessage **out) override;

private:
    void clear();
    void close_feed();
    ExtWorker *ext_worker() const;

    std::string m_session_id;
    bool m_talk = false;
    std::shared_ptr<ExtFeed> m_feed;
    bool m_stream_lost = false;
    uint64_t m_frames = 0;
};

}  // namespace extmedia
