/*
 * Collects audio payload from queued messages in one output buffer and emits a message whenever
 * the buffer holds a full packet. Write only queues; decoding, filtering and copying happen in
 * Read, which the caller repeats until it returns null. Two offsets carry the state between calls:
 * m_offset is how much of the head message is used up, m_out_offset how much of the next packet is
 * filled.
 */
#include "audio_remuxer.h"

#include <cstring>
#include <new>

#include "base/tolm_log.h"
#include "ps_messages.h"
#include "tolm/ostnet_message.h"
#include "tolm/tolm_shared_message.h"
#include "tolm/tolm_message.h"

namespace psgate {

TolmAudioRemuxer::TolmAudioRemuxer(int id) : m_id(id)
{
    m_out = new unsigned char[m_capacity];
    memset(m_out, 0, (size_t)m_capacity);
}

TolmAudioRemuxer::~TolmAudioRemuxer()
{
    for (auto *m : m_in) delete m;
    m_in.clear();
    delete[] m_out;
}

bool TolmAudioRemuxer::SetOutPktLen(int len)
{
    // The upper bound also keeps len * 2 within an int.
    if (len <= 0 || len > (1 << 20)) return false;
    // The buffer keeps room for two packets of the output length.
    if (len * 2 > m_capacity) {
        unsigned char *n = new (std::nothrow) unsigned char[(size_t)len * 2];
        // A failed allocation changes nothing: the old buffer, capacity and length stay in use.
        if (!n) return false;
        memset(n, 0, (size_t)len * 2);
        // Bytes already collected move along, so a packet in progress goes on in the new buffer.
        // With the default capacity of 1024, a length of 600 needs 1200 and comes through here;
        // 512 does not.
        if (m_out_offset > 0) memcpy(n, m_out, (size_t)m_out_offset);
        delete[] m_out;
        m_out = n;
        m_capacity = len * 2;
    }
    m_out_len = len;
    // A shorter length than what is already collected: start the frame over
    // rather than emit one of the wrong size.
    if (m_out_offset > m_out_len) {
        memset(m_out, 0, (size_t)m_capacity);
        m_out_offset = 0;
    }
    TOLM_LOG_INFO(m_id, "SetOutPktLen notify_talkinfo :outPktLen:%d,m_outPktData:%p,", m_out_len, (void *)m_out);
    return true;
}

int TolmAudioRemuxer::Write(OstnetSharedPtrMessage *msg)
{
    if (!msg) return -1;
    m_in.push_back(msg);
    return 0;
}

// The queue must not be empty. m_offset belongs to the head message, so it has to return to 0
// together with the removal, or the next message would lose its first bytes.
void TolmAudioRemuxer::drop_head()
{
    delete m_in.front();
    m_in.pop_front();
    m_offset = 0;
}

// Only the head can be partly consumed, so m_offset is subtracted once. After 320 bytes of a
// 500-byte frame went out, the result is 180.
int TolmAudioRemuxer::get_pending_bytes() const
{
    int total = m_out_offset;
    bool head = true;
    for (auto *m : m_in) {
        TolmFrameData fd;
        if (fd.decoder(m->data(), m->data_len()) && fd.get_frame_type() == FRAME_TYPE_A)
            total += (int)fd.get_frame_info().frameLen - (head ? m_offset : 0);
        head = false;
    }
    return total;
}

// With a packet length of 320 and two queued frames of 200 bytes, the first is copied whole and
// dropped, the second gives 120 bytes and stays at the head with m_offset 120. One packet goes out
// and 80 bytes wait for the next call.
OstnetSharedPtrMessage *TolmAudioRemuxer::Read()
{
    while (!m_in.empty() && m_out_offset < m_out_len) {
        OstnetSharedPtrMessage *m = m_in.front();
        TolmFrameData fd;
        if (!fd.decoder(m->data(), m->data_len()) || fd.get_frame_type() != FRAME_TYPE_A) {
            drop_head();
            continue;
        }
        const ZuqFrameInfo &fi = fd.get_frame_info();
        m_info = fd.get_encoder_info();
        if (m_first) {
            m_first = false;
            m_first_ts = fi.timestamp;
            m_out_ts = fi.timestamp;
        }
        int space = m_out_len - m_out_offset;
        int rest = (int)fi.frameLen - m_offset;
        if (rest < 0) rest = 0;
        // A frame that exactly fills the space takes the other branch, so it is dropped at once
        // and not left at the head with nothing to give.
        if (space < rest) {
            memcpy(m_out + m_out_offset, fi.pData + m_offset, (size_t)space);
            m_offset += space;
            m_out_offset += space;
        } else {
            if (rest > 0) memcpy(m_out + m_out_offset, fi.pData + m_offset, (size_t)rest);
            m_out_offset += rest;
            drop_head();
            m_in_cnt++;
        }
        if (m_out_cnt <= 4)
            TOLM_LOG_DEBUG(m_id,
                           "TolmAudioRemuxer iframe,m_inPktCnt:%5d, m_outPktCnt:%5d, timeStamp:%llu, frametm:%llu, "
                           "framelen:%u, m_offset:%d, m_outPktOffset:%d, m_outPktTimeStamp:%llu, nextTimeStamp:%llu",
                           (int)m_in_cnt, (int)m_out_cnt, (unsigned long long)m_out_ts,
                           (unsigned long long)fi.timestamp, fi.frameLen, m_offset, m_out_offset,
                           (unsigned long long)m_out_ts,
                           (unsigned long long)((uint64_t)m_out_len * (m_out_cnt + 1) * 1000 / 8000));
    }
    // The partial packet stays in m_out, and the next call continues filling it.
    if (m_out_offset < m_out_len) return nullptr;

    TolmFrameData out;
    out.set_encoder_info(m_info);
    out.set_frame_info(FRAME_TYPE_A, m_out, (uint32_t)m_out_len, 0, m_out_ts);
    OstnetSharedPtrMessage *msg = tolm_make_shared_message(out);
    if (!msg) {
        memset(m_out, 0, (size_t)m_capacity);
        m_out_offset = 0;
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_id, TOLM_FRAME_LOG_MS,
                         "TolmAudioRemuxer TolmFrameData encoder error.");
        return nullptr;
    }
    if (m_out_cnt <= 4)
        TOLM_LOG_DEBUG(m_id,
                       "TolmAudioRemuxer oframe,m_inPktCnt:%5d, m_outPktCnt:%5d, timeStamp:%llu, frametm:%llu, "
                       "framelen:%u, m_offset:%d, m_outPktOffset:%d, m_outPktTimeStamp:%llu, nextTimeStamp:%llu",
                       (int)m_in_cnt, (int)m_out_cnt, (unsigned long long)m_out_ts, (unsigned long long)m_out_ts,
                       (unsigned)m_out_len, m_offset, m_out_offset, (unsigned long long)m_out_ts,
                       (unsigned long long)((uint64_t)m_out_len * (m_out_cnt + 1) * 1000 / 8000));
    // Later frames advance by their own length from the first client
    // timestamp (8000 bytes a second).
    m_out_cnt++;
    // Computed from the count instead of adding a step each time, so rounding does not build up:
    // 100-byte packets give offsets of 12, 25 and 37 ms. With 320 bytes and a first timestamp of
    // 1000, the second packet gets 1040. Gaps in the input timestamps are not carried over.
    m_out_ts = m_first_ts + (uint64_t)m_out_len * m_out_cnt * 1000 / 8000;
    memset(m_out, 0, (size_t)m_capacity);
    m_out_offset = 0;
    return msg;
}

}  // namespace psgate
