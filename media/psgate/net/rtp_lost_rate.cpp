/*
 * Estimates packet loss by setting one bit per sequence number and comparing the bits set with the
 * span from the window's first number to its highest. Each pushed number extends the window,
 * restarts it or is ignored; a window that is long enough is evaluated and a new one begins.
 */
#include "rtp_lost_rate.h"

#include "base/tolm_log.h"
#include "securec.h"

namespace {
constexpr size_t kBitmapBytes = 65536 / 8;
constexpr uint16_t kWindowSpan = 6999;
}  // namespace

CRtpLostRate::CRtpLostRate(int id) : m_id(id), m_bits(new uint8_t[kBitmapBytes])
{
    // The array comes uninitialised from new, and the destructor counts its bits even if no packet
    // ever arrived.
    ClearBits();
}

CRtpLostRate::~CRtpLostRate()
{
    CalculateLostRate();
}

void CRtpLostRate::ClearBits()
{
    memset_s(m_bits.get(), kBitmapBytes, 0, kBitmapBytes);
}

void CRtpLostRate::StartWindow(uint16_t seq)
{
    m_startSeq = m_lastSeq = seq;
    Mark(seq);
}

uint32_t CRtpLostRate::CountBits() const
{
    uint32_t n = 0;
    for (size_t i = 0; i < kBitmapBytes; ++i)
        n += static_cast<uint32_t>(__builtin_popcount(m_bits[i]));
    return n;
}

void CRtpLostRate::PushSeq(uint16_t seq)
{
    m_seq = seq;
    if (m_first) {
        TOLM_LOG_INFO(m_id, "first_rtp_seq:%u", (unsigned)seq);
        ClearBits();
        m_first = false;
        StartWindow(seq);
        return;
    }
    // With a start of 10, number 65000 lies 64990 ahead and is ignored.
    if (seq > m_startSeq) {
        // A late packet from before a wrap of the sequence numbers.
        if (seq - m_startSeq > 32767 && m_startSeq < 5000)
            return;
        if (seq > m_lastSeq)
            m_lastSeq = seq;
        Mark(seq);
        // A window started at 1000 closes at 8000. Number 65535 closes it early, because no later
        // number can exceed it.
        if (m_lastSeq - m_startSeq > kWindowSpan || seq == 65535) {
            CalculateLostRate();
            ClearBits();
            m_startSeq = m_lastSeq = seq;
        }
        return;
    }
    // A repeat, an old packet or a wrap to small numbers.
    ClearBits();
    StartWindow(seq);
}

int CRtpLostRate::CalculateLostRate()
{
    ++m_printCount;
    uint32_t received = CountBits();
    int expected = static_cast<int>(m_lastSeq) - static_cast<int>(m_startSeq) + 1;
    int rate = 0;
    // For 100 to 199 with 95 received, the rate is 5; division truncates, so one loss in 7000
    // gives 0.
    if (expected > 0 && received <= static_cast<uint32_t>(expected))
        rate = (expected - static_cast<int>(received)) * 100 / expected;
    TOLM_LOG_INFO(m_id,
                  "deal_lost_rate2,rtp_lost_rate:%d,m_printCount:%llu, m_seq:%hu, m_startSeq:%hu, m_lastSeq:%hu, "
                  "seqs_size:%u,",
                  rate, (unsigned long long)m_printCount, m_seq, m_startSeq, m_lastSeq, received);
    m_lostRate = rate;
    return rate;
}
