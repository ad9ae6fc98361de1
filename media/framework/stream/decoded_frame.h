// One Zuq frame as the device side received it, decoded once.
//
// The device side decodes every frame message (0x0102) it reads, decrypts
// it, tells a key frame, and hands the stream hub this object: the frame
// message in a shared message (the owner of the bytes, which send queues may
// share) together with its decoding, whose data pointer points into those
// bytes.  The hub hands it on by reference (Source::send_frame), so the
// packagers that need the frame's description (playhub's RTMP muxer, its
// RTSP players, flowcast's FLV packer, dash's segmenters) find it decoded
// instead of decoding the message again (Source::decoded_of).
//
// Thread: the stream's worker, like the shared message it holds.
#pragma once

#include "tolm/ostnet_message.h"
#include "tolm/tolm_message.h"

class DecodedFrame {
public:
    // Takes over `bytes` (from new[]), a copy of the `len` bytes at `decoded_from` that
    // `decoded` was decoded from; the decoding's data pointer is moved into
    // `bytes`.  ok() tells whether the message holds the bytes.
    DecodedFrame(char *bytes, int len, const char *decoded_from, const TolmFrameData &decoded, bool key);

    DecodedFrame(const DecodedFrame &) = delete;
    DecodedFrame &operator=(const DecodedFrame &) = delete;

    bool ok() const { return m_msg.has_payload(); }
    OstnetSharedPtrMessage &message() { return m_msg; }
    const OstnetSharedPtrMessage &message() const { return m_msg; }
    const TolmFrameData &frame() const { return m_frame; }
    bool is_key() const { return m_key; }

private:
    OstnetSharedPtrMessage m_msg;
    TolmFrameData m_frame;
    bool m_key;
};
