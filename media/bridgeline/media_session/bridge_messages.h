// The Tolm message bridgeline adds to the shared set: the stream trace
// (0x0003), one text (the JSON set-up trace a source composes) followed by a
// zero byte.  The talk-start answer is the shared TolmMessageTalkStartResp,
// whose "param" text talk_start_param() writes.
//
// Thread: short-lived values of the thread that builds them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tolm/tolm_message.h"

namespace Brakmont {

constexpr uint16_t TOLM_MESSAGE_TYPE_STREAM_TRACE = 0x0003;

class TolmMessageStreamTraceInfo : public TolmMessage {
public:
    TolmMessageStreamTraceInfo() : TolmMessage(TOLM_MESSAGE_TYPE_STREAM_TRACE) {}
    // Appends `size` bytes (ignored when null or not positive).
    void append_trace_info(const char *text, int size);
    const std::string &get_trace_info() const { return m_trace; }
    bool encoder(char *&buffer, int &length) override;
    // Takes the payload up to its zero byte (all of it when there is none).
    bool decoder(const char *data, int length, const TolmMessageHeader *header = nullptr) override;

private:
    std::string m_trace;
};

// The talk parameters of a talk-start answer:
// {"audio_codec": c, "sample": r, "bitwidth": b, "channel": n}.
std::string talk_start_param(int codec, int sampleRate, int bitwidth, int channels);

// The messages a source's answers and events become for the stream's
// sessions (null when memory runs out).  The talk-start answer takes the
// source's codec, 1 or 2 (anything else is logged and taken as 1), and
// writes back the one it used.
std::unique_ptr<TolmMessage> source_device_ready_message();
std::unique_ptr<TolmMessage> source_talk_stop_answer();
std::unique_ptr<TolmMessage> source_progress_message(int duration, int curTime, uint64_t curDateTime);
std::unique_ptr<TolmMessage> source_play_over_message(int duration);
std::unique_ptr<TolmMessage> source_talk_start_answer(int logId, int sampleRate, int channels, int &codec);
std::unique_ptr<TolmMessage> source_event_message(int msgType, int event);

}  // namespace Brakmont
