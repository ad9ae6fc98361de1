/*
 * Moves big-endian values in and out of memory supplied by the caller, caches the wall clock and
 * classifies FLV tag headers. VrxStream keeps a position that each successful read or write
 * advances, so calls must follow the order of the fields. The AmfSerializer functions hold no
 * position: they take a buffer and its size and return the bytes used or -1, which the caller adds
 * to its own pointer. The clock functions share two atomics, filled by the first update or query.
 * The FLV tests look at no more than the first two bytes of a tag body.
 */
#include "rtmp/rtmp_kernel_stream.h"

#include <sys/time.h>

#include <atomic>
#include <cstring>

#include "flv/flv_amf.h"
#include "securec.h"

namespace vrx {

VrxStream::VrxStream() = default;

VrxStream::~VrxStream() = default;

int VrxStream::initialize(char *bytes, int size)
{
    if (bytes == nullptr || size <= 0) {
        return -1;
    }
    // The pointer is kept without copying, so the memory must outlive its use here. A refused call
    // leaves the earlier buffer and position as they were.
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
    // Compares with the bytes left instead of adding n to the position, which could overflow for a
    // large n. Zero and negative counts are refused too, so with size 10 and position 8, n = 2
    // passes while n = 3 and n = 0 do not.
    return n > 0 && m_bytes != nullptr && n <= m_size - m_pos;
}

void VrxStream::skip(int n)
{
    // The sum is taken in 64 bits so that it cannot overflow, then clamped to the buffer. With
    // size 10 and position 5, n = 7 stops at 10 and n = -8 stops at 0.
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
    // A failed read gives 0 and leaves the position alone, just as a stored zero gives 0; a caller
    // that must tell them apart calls require first. The wider reads follow the same rule.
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
    // Read through unsigned bytes, since a negative char would spread its sign over the higher
    // byte. FF FE becomes 0xFFFE and then -2.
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
    // The top 8 bits stay clear, so the result is never negative: FF FF FF gives 16777215.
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
        // Each step moves the earlier bytes up by 8 bits, which leaves the first byte read as the
        // highest.
        v = (v << 8) | p[i];
    }
    return (int64_t)v;
}

std::string VrxStream::read_string(int len)
{
    // A length of zero also ends here, with the same empty result as a length beyond the data.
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
    // When too few bytes remain, dest is zeroed rather than partly filled, so the caller never
    // sees stale contents. The position does not move.
    if (!require(n)) {
        (void)memset_s(dest, (size_t)n, 0, (size_t)n);
        return;
    }
    (void)memcpy_s(dest, (size_t)n, m_bytes + m_pos, (size_t)n);
    m_pos += n;
}

void VrxStream::write_1bytes(int8_t value)
{
    // A write that does not fit is dropped whole and reports nothing, so callers check the room
    // with require beforehand.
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
    // Sends the highest byte first: 0x01020304 goes out as 01 02 03 04. Shifting the unsigned copy
    // keeps the sign of a negative value out of it.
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
    // Starting at 16 leaves out the top byte, so 0x01020304 goes out as 02 03 04.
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
    // Writes the characters alone, with no length in front and no terminator; the caller writes a
    // length itself if the format has one.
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

// Joins n bytes, highest first, for n up to 8; beyond that the earliest bytes would be shifted
// out. The caller checks the bounds.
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
    // Fills from the last byte backwards, taking the low 8 bits each time. Bits above n bytes are
    // lost: 0x010203 stored in 2 bytes gives 02 03.
    for (int i = n - 1; i >= 0; --i) {
        p[i] = (uint8_t)v;
        v >>= 8;
    }
}

// The need is 64 bits wide so that a header plus a text length near the int limit can be compared
// without overflow.
bool fits(const uint8_t *buf, int size, int64_t need)
{
    return buf != nullptr && size > 0 && need <= size;
}

uint64_t double_bits(double d)
{
    uint64_t v = 0;
    // Copies the bit pattern, as a cast would convert the number instead. 1.0 becomes
    // 0x3FF0000000000000, which store_be then writes as 3F F0 and six zero bytes.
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
    // Only the room is checked, not the value: store_be drops whatever lies above 24 bits.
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
    // Checks value before reading, and a short buffer leaves the caller's double unchanged.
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

// The AMF0 values are read and written by the one bounded AMF0 codec
// (flv_amf), the marker-less texts included; what is left here is this
// class's calling convention (a count of bytes or -1, the marker optional).

namespace {

// flv_amf's position after a value, as a count of bytes from buf or -1.
int used_from(const uint8_t *buf, const uint8_t *after)
{
    return after != nullptr ? (int)(after - buf) : -1;
}

// The value after an optional marker: buf + 1 when the marker is there and
// right, buf when there is none, null otherwise.
const uint8_t *after_marker(const uint8_t *buf, int size, bool with_marker, uint8_t marker)
{
    if (buf == nullptr || size <= 0) {
        return nullptr;
    }
    if (!with_marker) {
        return buf;
    }
    return buf[0] == marker ? buf + 1 : nullptr;
}

}  // namespace

int AmfSerializer::ReadNumber(const uint8_t *buf, int size, double *value, bool with_marker)
{
    const uint8_t *p = after_marker(buf, size, with_marker, flv::AMF_NUMBER);
    if (p == nullptr || value == nullptr) {
        return -1;
    }
    // The end is counted from buf, not from p, because size includes the marker. The returned
    // count includes it too: 9 bytes with the marker, 8 without.
    return used_from(buf, flv::AMFReadDouble(p, buf + size, value));
}

int AmfSerializer::WriteNumber(uint8_t *buf, int size, double value, bool with_marker)
{
    // The codec's writer puts the marker in front, so the bare form goes through WriteDouble
    // instead.
    if (!with_marker) {
        return WriteDouble(buf, size, value);
    }
    if (buf == nullptr || size <= 0) {
        return -1;
    }
    return used_from(buf, flv::AMFWriteDouble(buf, buf + size, value));
}

int AmfSerializer::ReadBool(const uint8_t *buf, int size, bool *value, bool with_marker)
{
    const uint8_t *p = after_marker(buf, size, with_marker, flv::AMF_BOOLEAN);
    uint8_t b = 0;
    if (p == nullptr || value == nullptr) {
        return -1;
    }
    // Decodes into a local byte first, so value changes only on success. Any byte other than zero
    // counts as true.
    int used = used_from(buf, flv::AMFReadBoolean(p, buf + size, &b));
    if (used > 0) {
        *value = b != 0;
    }
    return used;
}

int AmfSerializer::WriteBool(uint8_t *buf, int size, bool value, bool with_marker)
{
    if (!with_marker) {
        return WriteByte(buf, size, value ? 1 : 0);
    }
    if (buf == nullptr || size <= 0) {
        return -1;
    }
    return used_from(buf, flv::AMFWriteBoolean(buf, buf + size, value ? 1 : 0));
}

namespace {

int read_text(const uint8_t *buf, int size, const char **text, int *length, bool with_marker, bool long_text)
{
    const uint8_t *p = after_marker(buf, size, with_marker, long_text ? flv::AMF_LONG_STRING : flv::AMF_STRING);
    if (p == nullptr || text == nullptr || length == nullptr) {
        return -1;
    }
    // With no output buffer given, this call only finds where the text ends; the text itself is
    // not copied.
    const uint8_t *after = flv::AMFReadString(p, buf + size, long_text ? 1 : 0, nullptr, 0);
    if (after == nullptr) {
        return -1;
    }
    // Steps over the length field, 4 bytes in the long form and 2 in the short. For a marker, 00
    // 03 and "abc", the text starts at buf + 3 and ends at buf + 6, so length is 3 and the result
    // is 6. The text points into buf, has no terminator of its own and lasts only as long as buf;
    // an empty one points to a static instead.
    const uint8_t *bytes = p + (long_text ? 4 : 2);
    *length = (int)(after - bytes);
    *text = *length == 0 ? kEmptyText : (const char *)bytes;
    return (int)(after - buf);
}

// The length (16 or 32 bits) and the bytes, no marker.
int write_text_body(uint8_t *buf, int size, const char *text, int64_t n, int len_bytes)
{
    if (buf == nullptr || size <= 0) {
        return -1;
    }
    return used_from(buf, flv::AMFWriteText(buf, buf + size, len_bytes == 4 ? 1 : 0, text, (size_t)n));
}

int64_t text_length(const char *text, int length)
{
    // A negative length asks for strlen, so such a text must be terminated. Null text counts as 0
    // bytes unless a positive length is claimed for it, which gives -1.
    int64_t n = length;
    if (n < 0) {
        n = text != nullptr ? (int64_t)strlen(text) : 0;
    }
    return (n > 0 && text == nullptr) ? -1 : n;
}

}  // namespace

int AmfSerializer::ReadString(const uint8_t *buf, int size, const char **text, int *length, bool with_marker)
{
    return read_text(buf, size, text, length, with_marker, false);
}

int AmfSerializer::WriteString(uint8_t *buf, int size, const char *text, int length, bool with_marker)
{
    int64_t n = text_length(text, length);
    // The short form has a 16-bit length, so 65535 bytes is the longest text accepted; a longer
    // one is refused, not switched to the long form.
    if (n < 0 || n > 0xFFFF || buf == nullptr || size <= 0) {
        return -1;
    }
    if (!with_marker) {
        return write_text_body(buf, size, text, n, 2);
    }
    // Below 65536 bytes the codec writes the short form.
    return used_from(buf, flv::AMFWriteString(buf, buf + size, text, (size_t)n));
}

int AmfSerializer::ReadLongString(const uint8_t *buf, int size, const char **text, int *length, bool with_marker)
{
    return read_text(buf, size, text, length, with_marker, true);
}

int AmfSerializer::WriteLongString(uint8_t *buf, int size, const char *text, int length, bool with_marker)
{
    int64_t n = text_length(text, length);
    if (n < 0 || buf == nullptr || size <= 0) {
        return -1;
    }
    if (!with_marker) {
        return write_text_body(buf, size, text, n, 4);
    }
    // Always the long form, whatever the length: this writer's callers ask
    // for it by name.
    if (!fits(buf, size, 1 + 4 + n)) {
        return -1;
    }
    // The room for marker, length and text was checked before this store, so a text that is too
    // long leaves buf untouched. It also keeps a -1 for lack of room from turning into 0 in the
    // sum below.
    buf[0] = flv::AMF_LONG_STRING;
    return 1 + write_text_body(buf + 1, size - 1, text, n, 4);
}

int AmfSerializer::WriteNull(uint8_t *buf, int size)
{
    // A null buf is passed on with a null end, which avoids pointer arithmetic on null. The two
    // object writers below do the same.
    return size > 0 ? used_from(buf, flv::AMFWriteNull(buf, buf != nullptr ? buf + size : nullptr)) : -1;
}

int AmfSerializer::WriteObjectHeader(uint8_t *buf, int size)
{
    return size > 0 ? used_from(buf, flv::AMFWriteObject(buf, buf != nullptr ? buf + size : nullptr)) : -1;
}

int AmfSerializer::WriteObjectEnd(uint8_t *buf, int size)
{
    return size > 0 ? used_from(buf, flv::AMFWriteObjectEnd(buf, buf != nullptr ? buf + size : nullptr)) : -1;
}

int AmfSerializer::SkeepValue(const uint8_t *buf, int size)
{
    if (buf == nullptr || size <= 0) {
        return -1;
    }
    // The result covers the marker as well as the value, so a caller can add it to buf to reach
    // the next value. Null outputs make the codec calls step over the value without storing it.
    const uint8_t *p = buf + 1;
    const uint8_t *end = buf + size;
    const uint8_t *after = nullptr;
    switch (buf[0]) {
    case flv::AMF_NUMBER:
        after = flv::AMFReadDouble(p, end, nullptr);
        break;
    case flv::AMF_BOOLEAN:
        after = flv::AMFReadBoolean(p, end, nullptr);
        break;
    case flv::AMF_STRING:
    case flv::AMF_LONG_STRING:
        after = flv::AMFReadString(p, end, buf[0] == flv::AMF_LONG_STRING, nullptr, 0);
        break;
    case flv::AMF_NULL:
    case flv::AMF_UNDEFINED:
    case 0x0D:  // unsupported: the marker alone
        after = p;
        break;
    case flv::AMF_REFERENCE:  // a 16-bit index
        // Marker plus index make 3 bytes, checked here because no codec call does it for this
        // type.
        after = size >= 3 ? buf + 3 : nullptr;
        break;
    case flv::AMF_DATE:
        after = flv::AMFReadDate(p, end, nullptr, nullptr);
        break;
    // Objects and arrays have no fixed length to step over, so the caller has to walk through them
    // itself.
    default:  // containers and unknown markers
        return -1;
    }
    return used_from(buf, after);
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
    // Zero means that no time has been taken yet; the first reading sets both the current and the
    // startup time.
    if (cached <= 0) {
        g_system_time_us.store(now_us, std::memory_order_relaxed);
        g_system_startup_time_us.store(now_us, std::memory_order_relaxed);
        return;
    }
    int64_t jump = now_us - cached;
    // A forward step of more than 300 seconds counts as a clock change, and startup moves with it
    // so that the time since startup stays the same. With startup at 400 s and the cache at 1000
    // s, a reading of 1400 s moves startup to 800 s: the difference is still 600 s. Smaller steps
    // count as time passed, and backward ones replace the cached time without moving startup.
    if (jump > 300LL * 1000 * 1000) {
        g_system_startup_time_us.fetch_add(jump, std::memory_order_relaxed);
    }
    g_system_time_us.store(now_us, std::memory_order_relaxed);
}

void vrx_reset_system_time()
{
    // Back to the unset state, so the next reading sets the startup time afresh.
    g_system_time_us.store(0, std::memory_order_relaxed);
    g_system_startup_time_us.store(0, std::memory_order_relaxed);
}

}  // namespace _vrx_internal

int64_t vrx_update_system_time_ms()
{
    timeval now{};
    // If the clock cannot be read, the cached value stays and is returned.
    if (gettimeofday(&now, nullptr) == 0) {
        _vrx_internal::vrx_apply_system_time_us((int64_t)now.tv_sec * 1000000LL + now.tv_usec);
    }
    return g_system_time_us.load(std::memory_order_relaxed) / 1000;
}

int64_t vrx_get_system_time_ms()
{
    // Reads the clock only while the cache is unset. After that the value stands still until
    // vrx_update_system_time_ms is called, so callers that need fresh time must have it updated
    // regularly.
    if (g_system_time_us.load(std::memory_order_relaxed) == 0) {
        vrx_update_system_time_ms();
    }
    return g_system_time_us.load(std::memory_order_relaxed) / 1000;
}

int64_t vrx_get_system_startup_time_ms()
{
    // Startup is the moment of the first reading, not of process start, so asking for it may be
    // what sets it.
    if (g_system_time_us.load(std::memory_order_relaxed) == 0) {
        vrx_update_system_time_ms();
    }
    return g_system_startup_time_us.load(std::memory_order_relaxed) / 1000;
}

bool vrx_is_little_endian()
{
    const uint16_t probe = 0x0102;
    uint8_t first = 0;
    // Looks at the byte stored at the lowest address: 02 on a little-endian machine, 01 on a
    // big-endian one.
    memcpy(&first, &probe, 1);
    return first == 0x02;
}

}  // namespace vrx

// ---------------------------------------------------------------------------
// FLV tag-header tests

namespace {

uint8_t byte_at(const char *data, int i)
{
    // The cast keeps bytes from 0x80 up positive where char is signed. There is no bounds check,
    // so have must come first in each condition.
    return (uint8_t)data[i];
}

bool have(const char *data, int size, int n)
{
    return data != nullptr && size >= n;
}

}  // namespace

bool VrxFlvCodec::video_is_h264(const char *data, int size)
{
    // The low four bits of the first byte hold the codec and the high four the frame type. 0x17 is
    // therefore an H.264 keyframe and 0x27 an H.264 inter frame.
    return have(data, size, 1) && (byte_at(data, 0) & 0x0F) == 7;
}

bool VrxFlvCodec::video_is_h265(const char *data, int size)
{
    return have(data, size, 1) && (byte_at(data, 0) & 0x0F) == 13;
}

bool VrxFlvCodec::video_h264_is_keyframe(const char *data, int size)
{
    // Tests the frame type alone, so a first byte of 0x1D passes as well as 0x17; use
    // video_is_h264 to settle the codec.
    return have(data, size, 1) && ((byte_at(data, 0) >> 4) & 0x0F) == 1;
}

bool VrxFlvCodec::video_h264_is_sequence_header_and_key_frame(const char *data, int size)
{
    // The second byte is the AVC packet type, where 0 marks the decoder configuration: 17 00
    // passes and 17 01, ordinary picture data, does not.
    return have(data, size, 2) && video_is_h264(data, size) && video_h264_is_keyframe(data, size) &&
           byte_at(data, 1) == 0;
}

bool VrxFlvCodec::video_h264_is_spspps(const char *data, int size)
{
    // The frame type is left out here, so 27 00 passes although the test above refuses it.
    return have(data, size, 2) && video_is_h264(data, size) && byte_at(data, 1) == 0;
}

bool VrxFlvCodec::video_h265_is_keyframe(const char *data, int size)
{
    return have(data, size, 2) && byte_at(data, 1) == 12;
}

bool VrxFlvCodec::video_h265_is_sequence_header(const char *data, int size)
{
    // Both bytes must agree: 1D 0A passes, while 17 0A fails on the codec.
    return have(data, size, 2) && video_is_h265(data, size) && byte_at(data, 1) == 10;
}

bool VrxFlvCodec::audio_is_aac(const char *data, int size)
{
    // For audio the format is in the high four bits and the low four describe the sound, so 0xAF
    // is AAC.
    return have(data, size, 1) && ((byte_at(data, 0) >> 4) & 0x0F) == 10;
}

bool VrxFlvCodec::audio_is_sequence_header(const char *data, int size)
{
    // AF 00 carries the AAC decoder configuration and AF 01 raw audio, so only the first passes.
    return have(data, size, 2) && audio_is_aac(data, size) && byte_at(data, 1) == 0;
}
