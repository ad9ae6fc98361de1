// RTP loss statistics of one stream, logged per window of sequence numbers.
#pragma once

#include <cstdint>
#include <memory>

// Threads: owned and fed by the one thread that demultiplexes the stream.
class CRtpLostRate {
public:
    explicit CRtpLostRate(int id);
    // Evaluates the current window once more.
    ~CRtpLostRate();
    CRtpLostRate(const CRtpLostRate &) = delete;
    CRtpLostRate &operator=(const CRtpLostRate &) = delete;

    void PushSeq(uint16_t seq);
    // Evaluates the current window: the loss in percent (logged and kept).
    int CalculateLostRate();

    int GetLastLostRate() const { return m_lostRate; }
    uint64_t GetPrintCount() const { return m_printCount; }
    uint16_t GetStartSeq() const { return m_startSeq; }
    uint16_t GetLastSeq() const { return m_lastSeq; }

private:
    void Mark(uint16_t seq) { m_bits[seq >> 3] |= static_cast<uint8_t>(1u << (seq & 7)); }
    void ClearBits();
    void StartWindow(uint16_t seq);
    uint32_t CountBits() const;

    int m_id;
    uint16_t m_seq = 0;
    uint16_t m_startSeq = 0;
    uint16_t m_lastSeq = 0;
    bool m_first = true;
    uint64_t m_printCount = 0;
    std::unique_ptr<uint8_t[]> m_bits;
    int m_lostRate = 0;
};
