/*
 * Stores bytes in a growing FIFO and packs or reads length-prefixed records in a flat buffer. The
 * FIFO keeps its data at the start of one block, so GetData can expose it directly and PopData
 * shifts the rest down. The reader walks memory it does not own, which must outlive it.
 */
#include "base/tolm_buffer.h"

#include <cstring>
#include <new>

#include "base/tolm_log.h"
#include "securec.h"

TolmBuffer::TolmBuffer(int log_handle) : m_logHandle(log_handle) {}

TolmBuffer::~TolmBuffer() { delete[] m_data; }

int TolmBuffer::SaveData(const char *data, int len)
{
    if (len < 0 || (len > 0 && !data)) return -1;
    if (len == 0) return 0;
    if ((int64_t)m_dataLen + len > (int64_t)m_maxSize) {
        TOLM_LOG_ERROR(m_logHandle, "left data too long, m_dataLen:%d, data len:%d , m_maxSize:%d", m_dataLen, len,
                       m_maxSize);
        return -1;
    }
    int need = m_dataLen + len;
    if (need > m_capacity) {
        int64_t cap = m_capacity > 0 ? (int64_t)m_capacity * 2 : 1;
        while (cap < need) cap *= 2;
        // The limit check above guarantees need <= m_maxSize, so the clamped capacity still holds
        // the data. From an empty buffer, 5 bytes grow it 1, 2, 4, 8.
        if (cap > m_maxSize) cap = m_maxSize;
        char *grown = new (std::nothrow) char[(size_t)cap];
        if (!grown) return -1;
        if (m_dataLen > 0) memcpy_s(grown, (size_t)cap, m_data, (size_t)m_dataLen);
        // The old block is freed only after the copy, so a failed allocation loses nothing.
        // Pointers from an earlier GetData end here.
        delete[] m_data;
        m_data = grown;
        m_capacity = (int)cap;
    }
    memcpy_s(m_data + m_dataLen, (size_t)(m_capacity - m_dataLen), data, (size_t)len);
    m_dataLen = need;
    return 0;
}

void TolmBuffer::GetData(char **data, int *len)
{
    if (data) *data = m_dataLen > 0 ? m_data : nullptr;
    if (len) *len = m_dataLen;
}

int TolmBuffer::PopData(const char *data, int count)
{
    if (!data || data != m_data || count < 0) return -1;
    if (count >= m_dataLen) {
        m_dataLen = 0;
        return 0;
    }
    // The ranges can overlap: popping 3 of 10 bytes moves 7 down by 3.
    memmove(m_data, m_data + count, (size_t)(m_dataLen - count));
    m_dataLen -= count;
    return 0;
}

int TolmBuffer::MoveTo(char *dest, int size)
{
    if (!dest || size < 1) return -1;
    if (m_dataLen > size) {
        TOLM_LOG_ERROR(m_logHandle, "move to data(m_dataLen:%d) to new buffer(%p:%d) failed", m_dataLen, (void *)dest,
                       size);
        return -2;
    }
    int n = m_dataLen;
    if (n > 0) memcpy_s(dest, (size_t)size, m_data, (size_t)n);
    m_dataLen = 0;
    return n;
}

BuffPackMgr::BuffPackMgr(int capacity)
{
    if (capacity > 0) {
        m_buf = new (std::nothrow) char[(size_t)capacity];
        if (m_buf) {
            m_capacity = capacity;
            memset_s(m_buf, (size_t)capacity, 0, (size_t)capacity);
        }
    }
}

BuffPackMgr::~BuffPackMgr() { delete[] m_buf; }

int BuffPackMgr::pack(const char *data, int len)
{
    if (!data || len < 0 || !m_buf) return -1;
    if (len == 0) return 0;
    if ((int64_t)len + 4 > (int64_t)m_capacity) return -1;
    // A record that would end exactly at the capacity also drops those held: with capacity 100 and
    // 60 used, a 36-byte record needs 40 and is written at offset 0.
    if ((int64_t)m_used + len + 4 >= (int64_t)m_capacity) {
        memset_s(m_buf, (size_t)m_capacity, 0, (size_t)m_capacity);
        m_used = 0;
    }
    int32_t n = len;
    memcpy_s(m_buf + m_used, (size_t)(m_capacity - m_used), &n, sizeof(n));
    memcpy_s(m_buf + m_used + 4, (size_t)(m_capacity - m_used - 4), data, (size_t)len);
    m_used += len + 4;
    return len + 4;
}

int BuffUnPackMgr::unpack(const char **data, int *len)
{
    if (m_error || !m_buf || m_len <= 0) return -1;
    if (m_len - m_pos <= 4) return 0;
    int32_t n = 0;
    // Copied bytewise because a length may be unaligned: after a 3-byte record the next one starts
    // at offset 7.
    memcpy_s(&n, sizeof(n), m_buf + m_pos, sizeof(n));
    if (n < 0 || (int64_t)m_pos + 4 + n > (int64_t)m_len) {
        m_error = 1;
        return -1;
    }
    if (data) *data = m_buf + m_pos + 4;
    if (len) *len = n;
    m_pos += 4 + n;
    return n;
}
