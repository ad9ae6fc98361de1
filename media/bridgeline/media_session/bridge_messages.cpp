/*
 * Builds the messages that a stream source sends to its peer, and encodes and decodes the trace
 * text message. The source_ functions allocate without throwing and return null when the message
 * object cannot be allocated, so callers must check the result before use.
 */
#include "media_session/bridge_messages.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "base/tolm_log.h"

namespace Brakmont {

void TolmMessageStreamTraceInfo::append_trace_info(const char *text, int size)
{
    if (text == nullptr || size <= 0) return;
    m_trace.append(text, (size_t)size);
}

bool TolmMessageStreamTraceInfo::encoder(char *&buffer, int &length)
{
    // The terminating NUL is part of the payload: "abc" is sent with length 4, and an empty trace
    // as a single byte.
    std::string payload = m_trace;
    payload.push_back('\0');
    return write_message(buffer, length, payload.data(), (uint32_t)payload.size());
}

bool TolmMessageStreamTraceInfo::decoder(const char *data, int length, const TolmMessageHeader *header)
{
    const char *payload = nullptr;
    if (!decode_start(data, length, header, &payload)) return false;
    const uint32_t n = m_header.nPayloadLength;
    if (n == 0) {
        m_trace.clear();
        return true;
    }
    // Stops at the first NUL or after n bytes, so text that arrives without a terminator is not
    // read past the payload.
    m_trace.assign(payload, strnlen(payload, n));
    return true;
}

std::string talk_start_param(int codec, int sampleRate, int bitwidth, int channels)
{
    // Large enough for any values: 56 fixed characters plus four ints of at most 11 characters
    // make 100, and the NUL one more.
    char buf[128];
    snprintf(buf, sizeof buf, "{\"audio_codec\": %d, \"sample\": %d, \"bitwidth\": %d, \"channel\": %d}", codec,
             sampleRate, bitwidth, channels);
    return buf;
}

std::unique_ptr<TolmMessage> source_device_ready_message()
{
    return std::unique_ptr<TolmMessage>(new (std::nothrow) TolmMessageVodDownReady());
}

std::unique_ptr<TolmMessage> source_talk_stop_answer()
{
    std::unique_ptr<TolmMessagePayloadRes> msg(new (std::nothrow) TolmMessagePayloadRes());
    if (msg) {
        msg->set_msg_type(TOLM_MESSAGE_TYPE_CMD_TALK_STOP_RES);
        msg->set_response_result(0);
    }
    return msg;
}

std::unique_ptr<TolmMessage> source_progress_message(int duration, int curTime, uint64_t curDateTime)
{
    std::unique_ptr<TolmMessagePayloadPlaybackProgressInfo> msg(new (std::nothrow)
                                                                    TolmMessagePayloadPlaybackProgressInfo());
    if (msg) {
        msg->set_playback_file_duration(duration);
        msg->set_playback_cur_time(curTime);
        msg->set_playback_cur_date_time(curDateTime);
    }
    return msg;
}

std::unique_ptr<TolmMessage> source_play_over_message(int duration)
{
    std::unique_ptr<TolmMessagePayloadPlaybackFileOver> msg(new (std::nothrow) TolmMessagePayloadPlaybackFileOver());
    if (msg) msg->set_playback_file_duration(duration);
    return msg;
}

// codec is both input and output. An unknown value such as 7 becomes 1 in the caller's variable
// too, so that the caller continues with the codec the answer announces. The announced bit width
// is fixed at 16.
std::unique_ptr<TolmMessage> source_talk_start_answer(int logId, int sampleRate, int channels, int &codec)
{
    if (codec != 1 && codec != 2) {
        TOLM_LOG_WARN(logId, "[%d] Talk audio codec:%d undefined!", logId, codec);
        codec = 1;
    }
    std::unique_ptr<TolmMessageTalkStartResp> msg(new (std::nothrow) TolmMessageTalkStartResp());
    if (msg) {
        std::string param = talk_start_param(codec, sampleRate, 16, channels);
        msg->set_talk_param(param.c_str(), (int)param.size());
        msg->set_response_result(0);
    }
    return msg;
}

std::unique_ptr<TolmMessage> source_event_message(int msgType, int event)
{
    // The cast keeps the low 16 bits of msgType, so callers must pass a value from 0 to 65535.
    std::unique_ptr<TolmMessageEventNotify> msg(new (std::nothrow) TolmMessageEventNotify((uint16_t)msgType));
    if (msg) msg->set_notify_event(event);
    return msg;
}

}  // namespace Brakmont
