#include "media_session/bridge_messages.h"

#include <cstdio>
#include <cstring>

namespace Brakmont {

void TolmMessageStreamTraceInfo::append_trace_info(const char *text, int size)
{
    if (text == nullptr || size <= 0) return;
    m_trace.append(text, (size_t)size);
}

bool TolmMessageStreamTraceInfo::encoder(char *&buffer, int &length)
{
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
    m_trace.assign(payload, strnlen(payload, n));
    return true;
}

std::string talk_start_param(int codec, int sampleRate, int bitwidth, int channels)
{
    char buf[128];
    snprintf(buf, sizeof buf, "{\"audio_codec\": %d, \"sample\": %d, \"bitwidth\": %d, \"channel\": %d}", codec,
             sampleRate, bitwidth, channels);
    return buf;
}

}  // namespace Brakmont
