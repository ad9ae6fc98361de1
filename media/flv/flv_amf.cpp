/*
 * Encodes and decodes AMF script values between caller-owned byte ranges and plain C values, with
 * numbers big-endian on the wire. The position returned by one call feeds the next, and a null
 * position fails the bounds check in whatever reads or writes bytes after it, so one failure
 * carries through a chain. Generic reading is a mutual recursion: read_value picks a reader by
 * marker, and for containers it starts a walker whose callback picks the matching expected item
 * and calls read_value again. A per-thread depth counter, shared by both walkers, bounds that
 * recursion. The AMF3 readers stand apart from the recursion and handle single values.
 */
#include "flv/flv_amf.h"

#include <cstring>

namespace flv {

namespace {

// Compares the remaining distance instead of computing ptr + need, which could point past the
// buffer for a huge length taken from the wire. The ptr <= end test must come before the cast,
// since a negative distance would turn into a very large size_t.
bool room(const uint8_t *ptr, const uint8_t *end, size_t need)
{
    return ptr != nullptr && end != nullptr && ptr <= end && static_cast<size_t>(end - ptr) >= need;
}

uint8_t *be16(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
    return p + 2;
}

uint8_t *be32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
    return p + 4;
}

// Copies the bits into an integer and shifts them out from the top, so the output does not depend
// on the host's byte order: 1.0 is 0x3FF0000000000000 and is written as 3F F0 followed by six zero
// bytes.
uint8_t *be_double(uint8_t *p, double v)
{
    uint64_t u;
    memcpy(&u, &v, sizeof u);
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(u >> (56 - 8 * i));
    return p + 8;
}

uint32_t read16(const uint8_t *p) { return (static_cast<uint32_t>(p[0]) << 8) | p[1]; }

uint32_t read32(const uint8_t *p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

double read_double(const uint8_t *p)
{
    uint64_t u = 0;
    for (int i = 0; i < 8; ++i) u = (u << 8) | p[i];
    double d;
    memcpy(&d, &u, sizeof d);
    return d;
}

uint8_t *marker(uint8_t *ptr, const uint8_t *end, uint8_t m)
{
    if (!room(ptr, end, 1)) return nullptr;
    *ptr = m;
    return ptr + 1;
}

// An expected AMF_OBJECT also accepts an ECMA array, whose properties are read the same way, and a
// null, which leaves the sub-items as the caller set them. Other types need the exact marker.
bool type_match(int marker, int type)
{
    return marker == type || (type == AMF_OBJECT && (marker == AMF_ECMA_ARRAY || marker == AMF_NULL));
}

// Nesting depth of the container reads in progress on this thread: one
// bound for every reader of containers, whatever it builds.
thread_local int t_depth = 0;

// Counts one container level for the lifetime of a local variable, so each return path of a walker
// gives the level back, a refusal included. The constructor counts before too_deep() is asked: 64
// nested containers pass and the 65th is refused.
class Nesting {
public:
    Nesting() { ++t_depth; }
    ~Nesting() { --t_depth; }
    // A copy would decrement t_depth a second time without having incremented it.
    Nesting(const Nesting &) = delete;
    Nesting &operator=(const Nesting &) = delete;
    bool too_deep() const { return t_depth > AMF_MAX_DEPTH; }
};

// Declared ahead because the two callbacks below call it, while it passes them to the walkers.
const uint8_t *read_value(int marker, const uint8_t *ptr, const uint8_t *end, amf_object_item_t *item);

// The caller's list of expected items, matched by name.
struct ObjectItems {
    amf_object_item_t *items;
    size_t count;
};

const uint8_t *read_property(void *ctx, const char *key, size_t n, const uint8_t *ptr, const uint8_t *end)
{
    const ObjectItems *o = static_cast<const ObjectItems *>(ctx);
    // The walker has checked the name but not the value, so a range ending right after the name is
    // caught here before the marker is read.
    if (!room(ptr, end, 1)) return nullptr;
    const int m = *ptr;
    amf_object_item_t *target = nullptr;
    for (size_t i = 0; o->items != nullptr && i < o->count; ++i) {
        const char *want = o->items[i].name;
        // The key on the wire has no terminating zero, hence the length comparison before memcmp.
        // The first item that fits in name and type wins; if the input repeats a property, the
        // later value overwrites the earlier one.
        if (want != nullptr && strlen(want) == n && memcmp(want, key, n) == 0 && type_match(m, o->items[i].type)) {
            target = &o->items[i];
            break;
        }
    }
    // With no matching item the target is null: the value is still parsed to find where it ends,
    // but nothing is stored.
    return read_value(m, ptr + 1, end, target);
}

const uint8_t *read_element(void *ctx, uint32_t i, const uint8_t *ptr, const uint8_t *end)
{
    const ObjectItems *o = static_cast<const ObjectItems *>(ctx);
    // No bounds check is needed here, because AMFReadStrictArray calls the visitor only while ptr
    // < end.
    const int m = *ptr;
    amf_object_item_t *target = nullptr;
    if (o->items != nullptr && i < o->count && type_match(m, o->items[i].type)) target = &o->items[i];
    return read_value(m, ptr + 1, end, target);
}

// The marker alone decides what is written through item->value, so callers must have passed the
// item through type_match first. A null item makes the readers below skip the value.
const uint8_t *read_value(int marker, const uint8_t *ptr, const uint8_t *end, amf_object_item_t *item)
{
    if (ptr == nullptr) return nullptr;
    void *value = item != nullptr ? item->value : nullptr;
    // For containers, value is an array of sub-items and size their number; for strings, size is
    // the buffer's capacity in bytes.
    ObjectItems subs{static_cast<amf_object_item_t *>(value), item != nullptr ? item->size : 0};
    const size_t size = item != nullptr ? item->size : 0;
    switch (marker) {
    case AMF_NUMBER:
        return AMFReadDouble(ptr, end, static_cast<double *>(value));
    case AMF_BOOLEAN:
        return AMFReadBoolean(ptr, end, static_cast<uint8_t *>(value));
    case AMF_STRING:
    case AMF_LONG_STRING:
        return AMFReadString(ptr, end, marker == AMF_LONG_STRING, static_cast<char *>(value), size);
    case AMF_DATE:
        // The offset is added only to a non-null value, so that a skipped date does not produce a
        // bogus time zone pointer.
        return AMFReadDate(ptr, end, static_cast<double *>(value),
                           value != nullptr ? reinterpret_cast<int16_t *>(static_cast<uint8_t *>(value) + 8) : nullptr);
    case AMF_OBJECT:
        return AMFReadProperties(ptr, end, &read_property, &subs);
    case AMF_ECMA_ARRAY:
        // The four count bytes are stepped over unused, since the walk ends at the end marker or
        // the end of the range.
        if (!room(ptr, end, 4)) return nullptr;
        return AMFReadProperties(ptr + 4, end, &read_property, &subs);
    case AMF_STRICT_ARRAY:
        return AMFReadStrictArray(ptr, end, nullptr, &read_element, &subs);
    case AMF_NULL:
    case AMF_UNDEFINED:
        return ptr;
    // A value of unsupported type has no known length, so it cannot be skipped and the whole read
    // fails.
    default:
        return nullptr;
    }
}

}  // namespace

uint8_t *AMFWriteNull(uint8_t *ptr, const uint8_t *end) { return marker(ptr, end, AMF_NULL); }
uint8_t *AMFWriteUndefined(uint8_t *ptr, const uint8_t *end) { return marker(ptr, end, AMF_UNDEFINED); }
// Writes the opening marker only; the caller adds the properties and then AMFWriteObjectEnd.
uint8_t *AMFWriteObject(uint8_t *ptr, const uint8_t *end) { return marker(ptr, end, AMF_OBJECT); }
uint8_t *AMFWriteTypedObject(uint8_t *ptr, const uint8_t *end) { return marker(ptr, end, AMF_TYPED_OBJECT); }

uint8_t *AMFWriteECMAArarry(uint8_t *ptr, const uint8_t *end)
{
    if (!room(ptr, end, 5)) return nullptr;
    *ptr = AMF_ECMA_ARRAY;
    return be32(ptr + 1, 0);
}

// The end is laid out as an empty property name (00 00) followed by the end marker, which is the
// pattern AMFReadProperties looks for.
uint8_t *AMFWriteObjectEnd(uint8_t *ptr, const uint8_t *end)
{
    if (!room(ptr, end, 3)) return nullptr;
    ptr[0] = 0;
    ptr[1] = 0;
    ptr[2] = AMF_OBJECT_END;
    return ptr + 3;
}

uint8_t *AMFWriteBoolean(uint8_t *ptr, const uint8_t *end, uint8_t value)
{
    if (!room(ptr, end, 2)) return nullptr;
    ptr[0] = AMF_BOOLEAN;
    ptr[1] = value != 0 ? 1 : 0;
    return ptr + 2;
}

uint8_t *AMFWriteDouble(uint8_t *ptr, const uint8_t *end, double value)
{
    if (!room(ptr, end, 9)) return nullptr;
    ptr[0] = AMF_NUMBER;
    return be_double(ptr + 1, value);
}

uint8_t *AMFWriteDate(uint8_t *ptr, const uint8_t *end, double milliseconds, int16_t timezone)
{
    if (!room(ptr, end, 11)) return nullptr;
    ptr[0] = AMF_DATE;
    ptr = be_double(ptr + 1, milliseconds);
    // The cast keeps the two's complement bits of a negative zone: -60 becomes 0xFFC4 and is
    // written as FF C4.
    return be16(ptr, static_cast<uint16_t>(timezone));
}

uint8_t *AMFWriteText(uint8_t *ptr, const uint8_t *end, int isLongString, const char *text, size_t length)
{
    const uint64_t most = isLongString ? 0xFFFFFFFFull : 0xFFFFull;
    const size_t head = isLongString ? 4 : 2;
    // All checks come before the first byte is stored, so a refused text leaves the buffer
    // unchanged.
    if (static_cast<uint64_t>(length) > most || (text == nullptr && length > 0) || !room(ptr, end, head + length)) {
        return nullptr;
    }
    ptr = isLongString ? be32(ptr, static_cast<uint32_t>(length)) : be16(ptr, static_cast<uint32_t>(length));
    if (length > 0) memcpy(ptr, text, length);
    return ptr + length;
}

uint8_t *AMFWriteName(uint8_t *ptr, const uint8_t *end, const char *n, size_t length)
{
    return AMFWriteText(ptr, end, 0, n, length);
}

uint8_t *AMFWriteString(uint8_t *ptr, const uint8_t *end, const char *string, size_t length)
{
    if (ptr == nullptr || (string == nullptr && length > 0)) return nullptr;
    if (static_cast<uint64_t>(length) > 0xFFFFFFFFull) return nullptr;
    // 65535 is the largest length a 16-bit field holds. That string takes 3 bytes of overhead
    // (marker and length), while one of 65536 takes 5.
    const int isLong = length >= 65536 ? 1 : 0;
    // Marker and text together, or nothing.
    if (!room(ptr, end, length + (isLong ? 5 : 3))) return nullptr;
    ptr[0] = isLong ? AMF_LONG_STRING : AMF_STRING;
    return AMFWriteText(ptr + 1, end, isLong, string, length);
}

uint8_t *AMFWriteNamedBoolean(uint8_t *ptr, const uint8_t *end, const char *n, size_t length, uint8_t value)
{
    // Four extra bytes: two for the name's length, one for the marker and one for the value.
    // Checking the sum first keeps a name from being written without its value.
    if (!room(ptr, end, length + 4)) return nullptr;
    // A name too long for its length field makes AMFWriteName return null, which AMFWriteBoolean
    // passes on.
    return AMFWriteBoolean(AMFWriteName(ptr, end, n, length), end, value);
}

uint8_t *AMFWriteNamedDouble(uint8_t *ptr, const uint8_t *end, const char *n, size_t length, double value)
{
    // Eleven extra bytes: two for the name's length, one for the marker and eight for the double.
    if (!room(ptr, end, length + 11)) return nullptr;
    return AMFWriteDouble(AMFWriteName(ptr, end, n, length), end, value);
}

uint8_t *AMFWriteNamedString(uint8_t *ptr, const uint8_t *end, const char *n, size_t length, const char *string,
                             size_t length2)
{
    // Covers the name only; AMFWriteString checks the value itself. On null the name may therefore
    // already be in the buffer, and the caller should go by the returned position.
    if (!room(ptr, end, length + 2)) return nullptr;
    return AMFWriteString(AMFWriteName(ptr, end, n, length), end, string, length2);
}

const uint8_t *AMFReadNull(const uint8_t *ptr, const uint8_t *) { return ptr; }
const uint8_t *AMFReadUndefined(const uint8_t *ptr, const uint8_t *) { return ptr; }

const uint8_t *AMFReadBoolean(const uint8_t *ptr, const uint8_t *end, uint8_t *value)
{
    if (!room(ptr, end, 1)) return nullptr;
    if (value != nullptr) *value = ptr[0];
    return ptr + 1;
}

const uint8_t *AMFReadDouble(const uint8_t *ptr, const uint8_t *end, double *value)
{
    if (!room(ptr, end, 8)) return nullptr;
    if (value != nullptr) *value = read_double(ptr);
    return ptr + 8;
}

const uint8_t *AMFReadString(const uint8_t *ptr, const uint8_t *end, int isLongString, char *string, size_t length)
{
    const size_t head = isLongString ? 4 : 2;
    if (!room(ptr, end, head)) return nullptr;
    const size_t n = isLongString ? read32(ptr) : read16(ptr);
    ptr += head;
    if (!room(ptr, end, n)) return nullptr;
    // Strictly smaller, to leave room for the terminating zero: a buffer of 8 takes at most 7
    // bytes. A longer string leaves the buffer untouched and still counts as read, so callers that
    // must notice this should preset the buffer.
    if (string != nullptr && n < length) {
        memcpy(string, ptr, n);
        string[n] = '\0';
    }
    return ptr + n;
}

const uint8_t *AMFReadDate(const uint8_t *ptr, const uint8_t *end, double *milliseconds, int16_t *timezone)
{
    ptr = AMFReadDouble(ptr, end, milliseconds);
    // Also catches a failed double, whose null position does not pass room(). If only the zone is
    // cut off, *milliseconds has already been stored.
    if (!room(ptr, end, 2)) {
        if (timezone != nullptr) *timezone = 0;
        return nullptr;
    }
    if (timezone != nullptr) *timezone = static_cast<int16_t>(read16(ptr));
    return ptr + 2;
}

const uint8_t *AMFReadProperties(const uint8_t *ptr, const uint8_t *end, AMFPropertyVisitor visit, void *ctx)
{
    // Must be a named variable: a temporary would be destroyed at once and the level would not be
    // counted during the walk.
    Nesting level;
    if (level.too_deep() || ptr == nullptr || end == nullptr || ptr > end || visit == nullptr) return nullptr;
    while (ptr != nullptr && ptr < end) {
        // Tested before the name is read, because the end begins like an empty name. In 00 01 61
        // 05 00 00 09, the first pass gives the visitor the name "a" and the value at offset 3; it
        // returns offset 4, where the end is found, and the result is offset 7.
        if (room(ptr, end, 3) && ptr[0] == 0 && ptr[1] == 0 && ptr[2] == AMF_OBJECT_END) return ptr + 3;
        if (!room(ptr, end, 2)) return nullptr;
        const size_t n = read16(ptr);
        if (!room(ptr, end, 2 + n)) return nullptr;
        // The visitor has to return a position at or after the value it was given; the loop relies
        // on this to move forward. Its null ends the loop and is returned.
        ptr = visit(ctx, reinterpret_cast<const char *>(ptr + 2), n, ptr + 2 + n, end);
    }
    return ptr;
}

const uint8_t *AMFReadStrictArray(const uint8_t *ptr, const uint8_t *end, uint32_t *count, AMFElementVisitor visit,
                                  void *ctx)
{
    Nesting level;
    if (level.too_deep() || !room(ptr, end, 4) || visit == nullptr) return nullptr;
    const uint32_t n = read32(ptr);
    // This is the count as sent, stored before any element is read. It may exceed the number of
    // elements visited, so it should not be used to size memory.
    if (count != nullptr) *count = n;
    ptr += 4;
    // Every element takes at least one byte: the loop is bounded by the
    // bytes present, not by the count on the wire.
    for (uint32_t i = 0; i < n && ptr != nullptr && ptr < end; ++i) ptr = visit(ctx, i, ptr, end);
    return ptr;
}

const uint8_t *amf_read_items(const uint8_t *ptr, const uint8_t *end, amf_object_item_t *items, size_t count)
{
    // Values missing at the end of the range are not an error: the remaining items keep what the
    // caller put in them, so defaults should be set beforehand.
    for (size_t i = 0; i < count && ptr != nullptr && end != nullptr && ptr < end; ++i) {
        const int m = *ptr;
        // Values are matched by position here, so a mismatch fails the read, whereas read_property
        // merely skips an unexpected value.
        if (items == nullptr || !type_match(m, items[i].type)) return nullptr;
        ptr = read_value(m, ptr + 1, end, &items[i]);
    }
    return ptr;
}

const uint8_t *AMF3ReadNull(const uint8_t *ptr, const uint8_t *) { return ptr; }
// AMF3 has separate markers for false and true, so the value lies in the marker the caller has
// consumed and no bytes follow.
const uint8_t *AMF3ReadBoolean(const uint8_t *ptr, const uint8_t *) { return ptr; }

const uint8_t *AMF3ReadInteger(const uint8_t *ptr, const uint8_t *end, int32_t *value)
{
    if (!room(ptr, end, 1)) return nullptr;
    int32_t v = 0;
    int lead = 0;
    // Up to three bytes give 7 bits each, with the top bit saying that another follows: 81 00
    // gives (1 << 7) | 0 = 128.
    while (lead < 3 && ptr < end && (*ptr & 0x80) != 0) {
        v = (v << 7) | (*ptr & 0x7F);
        ++ptr;
        ++lead;
    }
    // The last byte read announced another one, but the range has ended.
    if (ptr >= end) return nullptr;
    if (lead < 3) {
        v = (v << 7) | (*ptr & 0x7F);
    } else {
        // A fourth byte has no continuation flag and gives all 8 bits, for 3 * 7 + 8 = 29 in
        // total. Bit 28 is the sign: FF FF FF FF gives 536870911, and subtracting 2^29 makes it
        // -1. Shorter forms hold at most 21 bits and cannot be negative.
        v = (v << 8) | *ptr;
        if (v >= (1 << 28)) v -= (1 << 29);
    }
    if (value != nullptr) *value = v;
    return ptr + 1;
}

const uint8_t *AMF3ReadDouble(const uint8_t *ptr, const uint8_t *end, double *value)
{
    return AMFReadDouble(ptr, end, value);
}

const uint8_t *AMF3ReadString(const uint8_t *ptr, const uint8_t *end, char *string, uint32_t *length)
{
    int32_t header = 0;
    ptr = AMF3ReadInteger(ptr, end, &header);
    if (ptr == nullptr) return nullptr;
    if ((header & 1) == 0) return ptr;  // a reference to an earlier string, not resolved
    // The low bit marks an inline string and the rest is its length: a header of 07 means 3 bytes
    // follow.
    const uint32_t n = static_cast<uint32_t>(header) >> 1;
    if (!room(ptr, end, n)) return nullptr;
    if (length != nullptr) *length = n;
    // With a null string just the length is reported, so a caller can read once to learn the size
    // and again from the same position to copy.
    if (string != nullptr) {
        if (n > 0) memcpy(string, ptr, n);
        string[n] = '\0';
    }
    return ptr + n;
}

}  // namespace flv
