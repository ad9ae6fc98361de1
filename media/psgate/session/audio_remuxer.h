// Re-cuts a talk client's G.711 audio frames into frames of exactly the
// length of the camera's own audio packets, so that the camera gets its talk
// audio in the packet size it uses itself.  Frames that are not audio are
// dropped.  Audio is counted at 8000 bytes per second (320 bytes = 40 ms).
//
// Thread: the device connection's worker thread only.
#pragma once

#include <cstdint>
#include <list>

#include "tolm/zuq_frame.h"

class OstnetSharedPtrMessage;

namespace psgate {

constexpr int REMUX_DEFAULT_OUT_LEN = 320;
constexpr int REMUX_DEFAULT_BUF_SIZE = 1024;

class TolmAudioRemuxer {
public:
    explicit TolmAudioRemuxer(int id);
    ~TolmAudioRemuxer();
    TolmAudioRemuxer(const TolmAudioRemuxer &) = delete;
    TolmAudioRemuxer &operator=(const TolmAudioRemuxer &) = delete;

    // Lengths of 0 or less are refused (false).
    bool SetOutPktLen(int len);
    // Takes ownership: 0, or -1 for no message.
    int Write(OstnetSharedPtrMessage *msg);
    // One new frame message (0x0102, owned by the caller) of exactly the
    // output length, or null when the queued input does not fill one yet.
    OstnetSharedPtrMessage *Read();

    int get_out_pkt_len() const { return m_out_len; }
    int get_buffer_capacity() const { return m_capacity; }
    int get_pending_bytes() const;  // bytes queued but not yet output (buffer included)
    uint64_t get_in_count() const { return m_in_cnt; }
    uint64_t get_out_count() const { return m_out_cnt; }

private:
    void drop_head();

    int m_id;
    std::list<OstnetSharedPtrMessage *> m_in;
    int m_offset = 0;
    int m_out_len = REMUX_DEFAULT_OUT_LEN;
    unsigned char *m_out = nullptr;
    int m_capacity = REMUX_DEFAULT_BUF_SIZE;
    int m_out_offset = 0;
    uint64_t m_out_ts = 0;
    uint64_t m_first_ts = 0;
    bool m_first = true;
    uint64_t m_in_cnt = 0;
    uint64_t m_out_cnt = 0;
    ZuqEncodeInfo m_info{};
};

}  // namespace psgate
