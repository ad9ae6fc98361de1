/*
 * Moves a decoded frame onto its own copy of the bytes, so that its data pointer lives as long as
 * the message.
 */
#include "stream/decoded_frame.h"

#include <cstdint>

DecodedFrame::DecodedFrame(char *bytes, int len, const char *decoded_from, const TolmFrameData &decoded, bool key)
    : m_frame(decoded), m_key(key)
{
    if (m_msg.create(bytes, len) != 0) {
        delete[] bytes;
        return;
    }
    m_msg.set_data_type(TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME);
    ZuqFrameInfo &info = m_frame.get_frame_info();
    const unsigned char *from = reinterpret_cast<const unsigned char *>(decoded_from);
    if (info.pData != nullptr && info.pData >= from && info.pData <= from + len) {
        // Keeps the offset: 40 bytes into the old buffer becomes bytes + 40.
        info.pData = reinterpret_cast<unsigned char *>(bytes) + (info.pData - from);
    } else {
        info.pData = nullptr;
    }
}
