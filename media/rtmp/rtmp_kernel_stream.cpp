#include "rtmp/rtmp_kernel_stream.h"

#include <sys/time.h>

#include <atomic>
#include <cstring>

#include "securec.h"

namespace vrx {

VrxStream::VrxStream() = default;

VrxStream::~VrxStream() = default;

int VrxStream::initialize(char *bytes, int size)
{
    if (bytes == nullptr || size <= 0) {
        return -1;
    }
    m_bytes = bytes;
    m_size = size;
    m_pos = 0;
    return 0;
}

char *VrxStream::data()
{
    return m_bytes;
}

int VrxStream::size()
{
    return m_size;
}

int VrxStream::pos()
{
    return m_pos;
}

bool VrxStream::empty()
{
    return m_bytes == nullptr || m_pos >= m_size;
}

bool VrxStream::require(int n)
{
    return n > 0 && m_bytes != nullptr && n <= m_size - m_pos;
}

void VrxStream::skip(int n)
{
    int64_t p = (int64_t)m_pos + n;
    if (p < 0) {
        p = 0;
    }
    if (p > m_size) {
        p = m_size;
    }
    m_pos = (int)p;
}

int8_t VrxStream::read_1bytes()
{
    if (!require(1)) {
        return 0;
    }
    return (int8_t)m_bytes[m_pos++];
}

int16_t VrxStream::read_2bytes()
{
    if (!require(2)) {
        return 0;
    }
    const uint8_t *p = (const uint8_t *)m_bytes + m_pos;
    m_pos += 2;
    return (int16_t)(uint16_t)((p[0] << 8) | p[1]);
}

int32_t VrxStream::read_3bytes()
{
    if (!require(3)) {
        return 0;
    }
    const uint8_t *p = (const uint8_t *)m_bytes + m_pos;
    m_pos += 3;
    return (int32_t)(((uint32_t)p[0] << 16) | ((uint32_t)p[1] << 8) | p[2]);
}

int32_t VrxStream::read_4bytes()
{
    if (!require(4)) {
        return 0;
    }
    const uint8_t *p = (const uint8_t *)m_bytes + m_pos;
    m_pos += 4;
    return (int32_t)(((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3]);
}

int64_t VrxStream::read_8bytes()
{
    if (!require(8)) {
        return 0;
    }
    const uint8_t *p = (const uint8_t *)m_bytes + m_pos;
    m_pos += 8;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
        v = (v << 8) | p[i];
    }
    return (int64_t)v;
}

std::string VrxStream::read_string(int len)
{
    if (!require(len)) {
        return std::string();
    }
    std::string s(m_bytes + m_pos, (size_t)len);
    m_pos += len;
    return s;
}

void VrxStream::read_bytes(char *dest, int n)
{
    if (dest == nullptr || n <= 0) {
        return;
    }
    if (!require(n)) {
        (void)memset_s(dest, (size_t)n, 0, (size_t)n);
        return;
    }
    (void)memcpy_s(dest, (size_t)n, m_bytes + m_pos, (size_t)n);
    m_pos += n;
}

void VrxStream::write_1bytes(int8_t value)
{
    if (!require(1)) {
        return;
    }
    m_bytes[m_pos++] = (char)value;
}

void VrxStream::write_2bytes(int16_t value)
{
    if (!require(2)) {
        return;
    }
    uint16_t v = (uint16_t)value;
    m_bytes[m_pos++] = (char)(v >> 8);
    m_bytes[m_pos++] = (char)v;
}

void VrxStream::write_4bytes(int32_t value)
{
    if (!require(4)) {
        return;
    }
    uint32_t v = (uint32_t)value;
    for (int shift = 24; shift >= 0; shift -= 8) {
        m_bytes[m_pos++] = (char)(v >> shift);
    }
}

void VrxStream::write_3bytes(int32_t value)
{
    if (!require(3)) {
        return;
    }
    uint32_t v = (uint32_t)value;
    for (int shift = 16; shift >= 0; shift -= 8) {
        m_bytes[m_pos++] = (char)(v >> shift);
    }
}

void VrxStream::write_8bytes(int64_t value)
{
    if (!require(8)) {
        return;
    }
    uint64_t v = (uint64_t)value;
    for (int shift = 56; shift >= 0; shift -= 8) {
        m_bytes[m_pos++] = (char)(v >> shift);
    }
}

void VrxStream::write_string(const std::string &value)
{
    write_bytes(value.data(), (int)value.size());
}

void VrxStream::write_bytes(const char *src, int n)
{
    if (src == nullptr || !require(n)) {
        return;
    }
    (void)memcpy_s(m_bytes + m_pos, (size_t)(m_size - m_pos), src, (size_t)n);
    m_pos += n;
}

// ---------------------------------------------------------------------------
// AmfSerializer

namespace {

const char kEmptyText[] = "";

uint64_t load_be(const uint8_t *p, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) {
        v = (v << 8) | p[i];
    }
    return v;
}

void store_be(uint8_t *p, int n, uint64_t v)
{
    for (int i = n - 1; i >= 0; --i) {
        p[i] = (uint8_t)v;
        v >>= 8;
    }
}

bool fits(const uint8_t *buf, int size, int64_t need)
{
    return buf != nullptr && size > 0 && need <= size;
}

uint64_t double_bits(double d)
{
    uint64_t v = 0;
    memcpy(&v, &d, sizeof(v));
    return v;
}

double bits_double(uint64_t v)
{
    double d = 0;
    memcpy(&d, &v, sizeof(d));
    return d;
}

}  // namespace

int AmfSerializer::ReadByte(const uint8_t *buf, int size, uint8_t *value)
{
    if (!fits(buf, size, 1) || value == nullptr) {
        return -1;
    }
    *value = buf[0];
    return 1;
}

int AmfSerializer::WriteByte(uint8_t *buf, int size, uint8_t value)
{
    if (!fits(buf, size, 1)) {
        return -1;
    }
    buf[0] = value;
    return 1;
}

int AmfSerializer::ReadWord(const uint8_t *buf, int size, uint16_t *value)
{
    if (!fits(buf, size, 2) || value == nullptr) {
        return -1;
    }
    *value = (uint16_t)load_be(buf, 2);
    return 2;
}

int AmfSerializer::WriteWord(uint8_t *buf, int size, uint16_t value)
{
    if (!fits(buf, size, 2)) {
        return -1;
    }
    store_be(buf, 2, value);
    return 2;
}

int AmfSerializer::Read3Byte(const uint8_t *buf, int size, uint32_t *value)
{
    if (!fits(buf, size, 3) || value == nullptr) {
        return -1;
    }
    *value = (uint32_t)load_be(buf, 3);
    return 3;
}

int AmfSerializer::Write3Byte(uint8_t *buf, int size, uint32_t value)
{
    if (!fits(buf, size, 3)) {
        return -1;
    }
    store_be(buf, 3, value);
    return 3;
}

int AmfSerializer::ReadDWord(const uint8_t *buf, int size, uint32_t *value)
{
    if (!fits(buf, size, 4) || value == nullptr) {
        return -1;
    }
    *value = (uint32_t)load_be(buf, 4);
    return 4;
}

int AmfSerializer::WriteDWord(uint8_t *buf, int size, uint32_t value)
{
    if (!fits(buf, size, 4)) {
        return -1;
    }
    store_be(buf, 4, value);
    return 4;
}

int AmfSerializer::ReadQWord(const uint8_t *buf, int size, uint64_t *value)
{
    if (!fits(buf, size, 8) || value == nullptr) {
        return -1;
    }
    *value = load_be(buf, 8);
    return 8;
}

int AmfSerializer::WriteQWord(uint8_t *buf, int size, uint64_t value)
{
    if (!fits(buf, size, 8)) {
        return -1;
    }
    store_be(buf, 8, value);
    return 8;
}

int AmfSerializer::ReadDouble(const uint8_t *buf, int size, double *value)
{
    uint64_t v = 0;
    if (value == nullptr || ReadQWord(buf, size, &v) < 0) {
        return -1;
    }
    *value = bits_double(v);
    return 8;
}

int AmfSerializer::WriteDouble(uint8_t *buf, int size, double value)
{
    return WriteQWord(buf, size, double_bits(value));
}

int AmfSerializer::ReadNumber(const uint8_t *buf, int size, double *value, bool with_marker)
{
    int m = with_marker ? 1 : 0;
    if (!fits(buf, size, 8 + m) || value == nullptr || (with_marker && buf[0] != 0x00)) {
        return -1;
    }
    *value = bits_double(load_be(buf + m, 8));
    return 8 + m;
}

int AmfSerializer::WriteNumber(uint8_t *buf, int size, double value, bool with_marker)
{
    int m = with_marker ? 1 : 0;
    if (!fits(buf, size, 8 + m)) {
        return -1;
    }
    if (with_marker) {
        buf[0] = 0x00;
    }
    store_be(buf + m, 8, double_bits(value));
    return 8 + m;
}

int AmfSerializer::ReadBool(const uint8_t *buf, int size, bool *value, bool with_marker)
{
    int m = with_marker ? 1 : 0;
    if (!fits(buf, size, 1 + m) || value == nullptr || (with_marker && buf[0] != 0x01)) {
        return -1;
    }
    *value = buf[m] != 0;
    return 1 + m;
}

int AmfSerializer::WriteBool(uint8_t *buf, int size, bool value, bool with_marker)
{
    int m = with_marker ? 1 : 0;
    if (!fits(buf, size, 1 + m)) {
        return -1;
    }
    if (with_marker) {
        buf[0] = 0x01;
    }
    buf[m] = value ? 1 : 0;
    return 1 + m;
}

namespace {

int read_text(const uint8_t *buf, int size, const char **text, int *length, bool with_marker, uint8_t marker,
              int len_bytes)
{
    int m = with_marker ? 1 : 0;
    if (!fits(buf, size, m + len_bytes) || text == nullptr || length == nullptr) {
        return -1;
    }
    if (with_marker && buf[0] != marker) {
        return -1;
    }
    uint64_t n = load_be(buf + m, len_bytes);
    int64_t used = (int64_t)m + len_bytes + (int64_t)n;
    if (used > size) {
        return -1;
    }
    *text = n == 0 ? kEmptyText : (const char *)(buf + m + len_bytes);
    *length = (int)n;
    return (int)used;
}

int write_text(uint8_t *buf, int size, const char *text, int length, bool with_marker, uint8_t marker, int len_bytes)
{
    int m = with_marker ? 1 : 0;
    int64_t n = length;
    if (n < 0) {
        n = text != nullptr ? (int64_t)strlen(text) : 0;
    }
    if (n > 0 && text == nullptr) {
        return -1;
    }
    if (len_bytes == 2 && n > 0xFFFF) {
        return -1;
    }
    int64_t used = (int64_t)m + len_bytes + n;
    if (!fits(buf, size, used)) {
        return -1;
    }
    if (with_marker) {
        buf[0] = marker;
    }
    store_be(buf + m, len_bytes, (uint64_t)n);
    if (n > 0) {
        (void)memcpy_s(buf + m + len_bytes, (size_t)(size - m - len_bytes), text, (size_t)n);
    }
    return (int)used;
}

}  // namespace

int AmfSerializer::ReadString(const uint8_t *buf, int size, const char **text, int *length, bool with_marker)
{
    return read_text(buf, size, text, length, with_marker, 0x02, 2);
}

int AmfSerializer::WriteString(uint8_t *buf, int size, const char *text, int length, bool with_marker)
{
    return write_text(buf, size, text, length, with_marker, 0x02, 2);
}

int AmfSerializer::ReadLongString(const uint8_t *buf, int size, const char **text, int *length, bool with_marker)
{
    return read_text(buf, size, text, length, with_marker, 0x0C, 4);
}

int AmfSerializer::WriteLongString(uint8_t *buf, int size, const char *text, int length, bool with_marker)
{
    return write_text(buf, size, text, length, with_marker, 0x0C, 4);
}

int AmfSerializer::WriteNull(uint8_t *buf, int size)
{
    return WriteByte(buf, size, 0x05);
}

int AmfSerializer::WriteObjectHeader(uint8_t *buf, int size)
{
    return WriteByte(buf, size, 0x03);
}

int AmfSerializer::WriteObjectEnd(uint8_t *buf, int size)
{
    if (!fits(buf, size, 3)) {
        return -1;
    }
    buf[0] = 0x00;
    buf[1] = 0x00;
    buf[2] = 0x09;
    return 3;
}

int AmfSerializer::SkeepValue(const uint8_t *buf, int size)
{
    if (buf == nullptr || size <= 0) {
        return -1;
    }
    int64_t need = -1;
    switch (buf[0]) {
    case 0x00:  // number
        need = 9;
        break;
    case 0x01:  // boolean
        need = 2;
        break;
    case 0x02:  // string
        if (size < 3) {
            return -1;
        }
        need = 3 + (int64_t)load_be(buf + 1, 2);
        break;
    case 0x0C:  // long string
        if (size < 5) {
            return -1;
        }
        need = 5 + (int64_t)load_be(buf + 1, 4);
        break;
    case 0x05:  // null
    case 0x06:  // undefined
    case 0x0D:  // unsupported
        need = 1;
        break;
    case 0x07:  // reference: marker and a 16-bit index
        need = 3;
        break;
    case 0x0B:  // date: marker, double, 16-bit time zone
        need = 11;
        break;
    default:  // containers and unknown markers
        return -1;
    }
    if (need > size) {
        return -1;
    }
    return (int)need;
}

// ---------------------------------------------------------------------------
// Clock cache

namespace {

// Plain shared values: readers and the updater may be on different threads;
// relaxed atomics keep each value whole without ordering anything else.
std::atomic<int64_t> g_system_time_us{0};
std::atomic<int64_t> g_system_startup_time_us{0};

}  // namespace

namespace _vrx_internal {

void vrx_apply_system_time_us(int64_t now_us)
{
    if (now_us <= 0) {
        return;
    }
    int64_t cached = g_system_time_us.load(std::memory_order_relaxed);
    if (cached <= 0) {
        g_system_time_us.store(now_us, std::memory_order_relaxed);
        g_system_startup_time_us.store(now_us, std::memory_order_relaxed);
        return;
    }
    int64_t jump = now_us - cached;
    if (jump > 300LL * 1000 * 1000) {
        g_system_startup_time_us.fetch_add(jump, std::memory_order_relaxed);
    }
    g_system_time_us.store(now_us, std::memory_order_relaxed);
}

void vrx_reset_system_time()
{
    g_system_time_us.store(0, std::memory_order_relaxed);
    g_system_startup_time_us.store(0, std::memory_order_relaxed);
}

}  // namespace _vrx_internal

int64_t vrx_update_system_time_ms()
{
    timeval now{};
    if (gettimeofday(&now, nullptr) == 0) {
        _vrx_internal::vrx_apply_system_time_us((int64_t)now.tv_sec * 1000000LL + now.tv_usec);
    }
    return g_system_time_us.load(std::memory_order_relaxed) / 1000;
}

int64_t vrx_get_system_time_ms()
{
    if (g_system_time_us.load(std::memory_order_relaxed) == 0) {
        vrx_update_system_time_ms();
    }
    return g_system_time_us.load(std::memory_order_relaxed) / 1000;
}

int64_t vrx_get_system_startup_time_ms()
{
    if (g_system_time_us.load(std::memory_order_relaxed) == 0) {
        vrx_update_system_time_ms();
    }
    return g_system_startup_time_us.load(std::memory_order_relaxed) / 1000;
}

bool vrx_is_little_endian()
{
    const uint16_t probe = 0x0102;
    uint8_t first = 0;
    memcpy(&first, &probe, 1);
    return first == 0x02;
}

}  // namespace vrx

// ---------------------------------------------------------------------------
// FLV tag-header tests

namespace {

uint8_t byte_at(const char *data, int i)
{
    return (uint8_t)data[i];
}

bool have(const char *data, int size, int n)
{
    return data != nullptr && size >= n;
}

}  // namespace

bool VrxFlvCodec::video_is_h264(const char *data, int size)
{
    return have(data, size, 1) && (byte_at(data, 0) & 0x0F) == 7;
}

bool VrxFlvCodec::video_is_h265(const char *data, int size)
{
    return have(data, size, 1) && (byte_at(data, 0) & 0x0F) == 13;
}

bool VrxFlvCodec::video_h264_is_keyframe(const char *data, int size)
{
    return have(data, size, 1) && ((byte_at(data, 0) >> 4) & 0x0F) == 1;
}

bool VrxFlvCodec::video_h264_is_sequence_header_and_key_frame(const char *data, int size)
{
    return have(data, size, 2) && video_is_h264(data, size) && video_h264_is_keyframe(data, size) &&
           byte_at(data, 1) == 0;
}

bool VrxFlvCodec::video_h264_is_spspps(const char *data, int size)
{
    return have(data, size, 2) && video_is_h264(data, size) && byte_at(data, 1) == 0;
}

bool VrxFlvCodec::video_h265_is_keyframe(const char *data, int size)
{
    return have(data, size, 2) && byte_at(data, 1) == 12;
}

bool VrxFlvCodec::video_h265_is_sequence_header(const char *data, int size)
{
    return have(data, size, 2) && video_is_h265(data, size) && byte_at(data, 1) == 10;
}

bool VrxFlvCodec::audio_is_aac(const char *data, int size)
{
    return have(data, size, 1) && ((byte_at(data, 0) >> 4) & 0x0F) == 10;
}

bool VrxFlvCodec::audio_is_sequence_header(const char *data, int size)
{
    return have(data, size, 2) && audio_is_aac(data, size) && byte_at(data, 1) == 0;
}
