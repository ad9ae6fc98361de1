// The Tolm message bridgeline adds to the shared set: the stream trace
// (0x0003), one text (the JSON set-up trace a source composes) followed by a
// zero byte.  The talk-start answer is the shared TolmMessageTalkStartResp,
// whose "param" text talk_start_param() writes.
//
// Thread: short-lived values of the thread that builds them.
#pragma once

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

}  // namespace Brakmont
