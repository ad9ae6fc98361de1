// The records bridgeline's client sessions, media streams and sources pass
// between them: what a session learnt from its handshake and token
// (SessionInfo), the command a session hands to its stream (sessionCmd), and
// one encoded Tolm message shared by every session writer that sends it
// (StreamFrame).
//
// Thread: plain values; a StreamFrame is immutable once made and shared by
// reference among threads (Share may be called on any of them).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/play_mode.h"
#include "tolm/ostnet_message.h"
#include "tolm/zuq_frame.h"

class TolmMessage;

namespace Brakmont {

// Numeric access types, from the token's access mode.
enum : int {
    ACCESS_TYPE_UNKNOWN = 3,
    ACCESS_TYPE_RTSP = 4,
    ACCESS_TYPE_RTMP = 5,
    ACCESS_TYPE_HIK_EHOME = 10,
    ACCESS_TYPE_ONVIF = 11,
    ACCESS_TYPE_NVX_LITE = 12,
    ACCESS_TYPE_NVX_PRO = 13,
};

// The access type of an access-mode text (3 for any text not known).
int access_type_of(const std::string &access_mode);
// Whether a session of this access type is served (answered) at all.
bool access_type_served(int access_type);

// Log forms of the ids of a play.  A session id and a link key are the
// caller's link key, which is the play token itself when the caller gave
// none, so a log line carries only their first characters; a stream key
// keeps its device, channel and stream part and cuts what follows it.
std::string session_id_log_form(const std::string &id);
std::string stream_key_log_form(const std::string &key);

struct SessionInfo {
    std::string streamKey;
    std::string accessMode;
    std::string sessionId;
    // The mode the verified token grants: its text ("live", "vod", "down"
    // or "talk"; logged and sent on as is) and the mode it names.  Set both
    // with SetPlayMode.
    std::string playMode;
    PlayMode mode = PlayMode::other;
    std::string linkKey;
    std::string deviceId;
    std::string startTime;
    std::string endTime;
    std::string pushNetType;
    // Filled by the RTSP sources in their own copy.
    std::string dasIp;
    std::string dasIdcId;
    int dasPort = 0;
    int channelId = 0;
    int streamType = 0;
    int accessType = 0;

    void SetPlayMode(const std::string &text)
    {
        playMode = text;
        mode = play_mode_of(text);
    }
};

// Command codes a session hands to its stream.
enum : int {
    SESSION_CMD_SEEK = 0,
    SESSION_CMD_TALK_START = 1,
    SESSION_CMD_TALK_STOP = 2,
    SESSION_CMD_SPEED = 3,
    SESSION_CMD_SKIP = 4,
    SESSION_CMD_KEY_FRAME = 5,
};

struct sessionCmd {
    int type = 0;
    // Code 3: the speed text, valid for the duration of the call.
    const char *speed = nullptr;
    std::string deviceId;
    // Code 0: the client's start_time / 1000 and start_date / 1000.
    uint64_t startTime = 0;
    uint64_t startDateTime = 0;
    int skipPos = 0;
    int extra = 1;
};

// A stream frame's type is the Zuq frame type it carries (FRAME_TYPE_A,
// FRAME_TYPE_I, FRAME_TYPE_P, FRAME_TYPE_OTHER of tolm/zuq_frame.h).
// m_index of media frames (from the sources) and of control messages.
enum : int { STREAM_FRAME_INDEX_CONTROL = 0, STREAM_FRAME_INDEX_MEDIA = 1 };

class StreamFrame {
public:
    // Takes ownership of `data` (allocated with new[]).
    StreamFrame(char *data, int len, uint32_t msgType, int frameType, int index, uint64_t timestamp)
        : m_frameType(frameType), m_index(index), m_msgType(msgType), m_timestamp(timestamp)
    {
        if (m_msg.create(data, len) != 0) delete[] data;
        m_msg.set_data_type((int)msgType);
    }
    StreamFrame(const StreamFrame &) = delete;
    StreamFrame &operator=(const StreamFrame &) = delete;

    // Encodes `msg` (its own message type) into a new shared frame; null when
    // the message cannot be encoded or memory runs out.
    static std::shared_ptr<StreamFrame> FromMessage(TolmMessage &msg, int index = STREAM_FRAME_INDEX_CONTROL,
                                                    int frameType = 0, uint64_t timestamp = 0);

    const char *data() const { return m_msg.data(); }
    int data_len() const { return m_msg.data_len(); }
    int frameType() const { return m_frameType; }
    int index() const { return m_index; }
    uint32_t msgType() const { return m_msgType; }
    uint64_t timestamp() const { return m_timestamp; }
    bool isKeyFrame() const { return m_frameType == FRAME_TYPE_I; }
    bool isMedia() const { return m_index == STREAM_FRAME_INDEX_MEDIA; }
    // The encoded bytes in the framework's shared form, for the sessions'
    // queues to copy (a copy shares the bytes); valid while the frame is.
    OstnetSharedPtrMessage *Shared() const { return &m_msg; }

private:
    // The bytes are held in the form the framework's send queues share, so
    // that every session's queue refers to the one encoding.  Mutable: its
    // accessors are not const, but only read it (its consumed count stays 0
    // and its payload's count is atomic), so any thread may use them.
    mutable OstnetSharedPtrMessage m_msg;
    int m_frameType;
    int m_index;
    uint32_t m_msgType;
    uint64_t m_timestamp;
};

using StreamFramePtr = std::shared_ptr<StreamFrame>;

// Clocks every part of the sessions uses: steady milliseconds for intervals,
// Unix milliseconds for the deferred deletes.
uint64_t steady_ms();
uint64_t unix_ms();
// The local time now as the 17 digits YYYYMMDDhhmmssxxx.
std::string local_time_17();

}  // namespace Brakmont
