// AMF0 and AMF3 script data over plain byte ranges: bounded AMF0 writers,
// AMF0 readers that fill a caller's list of expected items, and the AMF3
// scalar readers.
//
// Every function takes the current position and the end of the range (one
// past the last usable byte) and returns the position after what it wrote or
// read, or null when the position is null or the bytes do not fit before the
// end.  A chain of calls can therefore pass each result on and test only the
// last one.  Nothing is allocated or logged.
//
// Thread ownership: none; plain functions over caller-owned memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace flv {

// AMF0 type markers.
enum {
    AMF_NUMBER = 0,
    AMF_BOOLEAN = 1,
    AMF_STRING = 2,
    AMF_OBJECT = 3,
    AMF_MOVIECLIP = 4,
    AMF_NULL = 5,
    AMF_UNDEFINED = 6,
    AMF_REFERENCE = 7,
    AMF_ECMA_ARRAY = 8,
    AMF_OBJECT_END = 9,
    AMF_STRICT_ARRAY = 10,
    AMF_DATE = 11,
    AMF_LONG_STRING = 12,
    AMF_TYPED_OBJECT = 16,
};

// One expected value for amf_read_items.  `value` points to: a double
// (number), one byte (boolean, stored unchanged), a char buffer of `size`
// bytes (strings), a double followed 8 bytes later by an int16_t time zone
// (date), or an array of `size` sub-item records (object, ECMA array, strict
// array).  `name` (zero-terminated) is matched inside objects.
struct amf_object_item_t {
    int type;
    const char *name;
    void *value;
    size_t size;
};

// Nesting deeper than this is refused (null): hostile input must not be able
// to exhaust the stack.
constexpr int AMF_MAX_DEPTH = 64;

// AMF0 writers.
uint8_t *AMFWriteNull(uint8_t *ptr, const uint8_t *end);
uint8_t *AMFWriteUndefined(uint8_t *ptr, const uint8_t *end);
uint8_t *AMFWriteObject(uint8_t *ptr, const uint8_t *end);
uint8_t *AMFWriteTypedObject(uint8_t *ptr, const uint8_t *end);
// The marker and a count of 0; readers go by the end marker.
uint8_t *AMFWriteECMAArarry(uint8_t *ptr, const uint8_t *end);
uint8_t *AMFWriteObjectEnd(uint8_t *ptr, const uint8_t *end);
uint8_t *AMFWriteBoolean(uint8_t *ptr, const uint8_t *end, uint8_t value);
uint8_t *AMFWriteDouble(uint8_t *ptr, const uint8_t *end, double value);
uint8_t *AMFWriteDate(uint8_t *ptr, const uint8_t *end, double milliseconds, int16_t timezone);
// A string of 65536 bytes or more is written as a long string; one longer
// than 2^32 - 1 bytes gives null.
uint8_t *AMFWriteString(uint8_t *ptr, const uint8_t *end, const char *string, size_t length);
// Marker-less texts, as property names and the bodies of (long) strings are
// laid out: a 16-bit length (32-bit with `isLongString`) and the bytes.  A
// text too long for its length field gives null, and so does one that does
// not fit whole (nothing is written then).
uint8_t *AMFWriteText(uint8_t *ptr, const uint8_t *end, int isLongString, const char *text, size_t length);
// A property name: AMFWriteText with the 16-bit length.
uint8_t *AMFWriteName(uint8_t *ptr, const uint8_t *end, const char *name, size_t length);
// Property writers (inside objects and ECMA arrays): the name as a 16-bit
// length and its bytes, then the marked value.  A name of 65536 bytes or
// more gives null.
uint8_t *AMFWriteNamedBoolean(uint8_t *ptr, const uint8_t *end, const char *name, size_t length, uint8_t value);
uint8_t *AMFWriteNamedDouble(uint8_t *ptr, const uint8_t *end, const char *name, size_t length, double value);
uint8_t *AMFWriteNamedString(uint8_t *ptr, const uint8_t *end, const char *name, size_t length, const char *string,
                             size_t length2);

// AMF0 readers (the marker already consumed).
const uint8_t *AMFReadNull(const uint8_t *ptr, const uint8_t *end);
const uint8_t *AMFReadUndefined(const uint8_t *ptr, const uint8_t *end);
const uint8_t *AMFReadBoolean(const uint8_t *ptr, const uint8_t *end, uint8_t *value);
const uint8_t *AMFReadDouble(const uint8_t *ptr, const uint8_t *end, double *value);
// A 16-bit length (32-bit with `isLongString`) and the bytes.  They are
// copied with a terminating zero only when `string` is given and the length
// is smaller than `length`; otherwise the string is skipped.
const uint8_t *AMFReadString(const uint8_t *ptr, const uint8_t *end, int isLongString, char *string, size_t length);
// When the zone does not fit, *timezone is set to 0 and null returned.
const uint8_t *AMFReadDate(const uint8_t *ptr, const uint8_t *end, double *milliseconds, int16_t *timezone);
// Reads `count` marked values in order into `items`.  Null on the first
// type mismatch or malformed value; when the range ends first, the position
// reached.
const uint8_t *amf_read_items(const uint8_t *ptr, const uint8_t *end, amf_object_item_t *items, size_t count);

// The walkers of containers (the marker already consumed), for readers that
// build values of their own; the expected-items reader above runs on them
// too.  Each counts one nesting level on the calling thread while it runs,
// and refuses (null) beyond AMF_MAX_DEPTH.
//
// The properties of an object, or of an ECMA array after its count: until
// the object end (the position after it is returned) or until the range
// ends between two properties (a cut-off object keeps what was read: the
// end is returned).  For each property `visit` is given its name and the
// position of its value (marker first) and returns the position after the
// value, or null to fail the walk.  A property cut inside its name gives
// null.
using AMFPropertyVisitor = const uint8_t *(*)(void *ctx, const char *name, size_t length, const uint8_t *value,
                                             const uint8_t *end);
const uint8_t *AMFReadProperties(const uint8_t *ptr, const uint8_t *end, AMFPropertyVisitor visit, void *ctx);
// A strict array: its 32-bit count (stored in *count when given), then as
// many elements as the count says and the range holds; `visit` reads
// element `index` at `value` (marker first) as above.
using AMFElementVisitor = const uint8_t *(*)(void *ctx, uint32_t index, const uint8_t *value, const uint8_t *end);
const uint8_t *AMFReadStrictArray(const uint8_t *ptr, const uint8_t *end, uint32_t *count, AMFElementVisitor visit,
                                  void *ctx);

// AMF3 readers (the marker already consumed).
const uint8_t *AMF3ReadNull(const uint8_t *ptr, const uint8_t *end);
const uint8_t *AMF3ReadBoolean(const uint8_t *ptr, const uint8_t *end);
// The variable-length signed 29-bit integer (1 to 4 bytes).
const uint8_t *AMF3ReadInteger(const uint8_t *ptr, const uint8_t *end, int32_t *value);
const uint8_t *AMF3ReadDouble(const uint8_t *ptr, const uint8_t *end, double *value);
// An inline string is copied to `string` (room for *length + 1 bytes is the
// caller's) with a terminating zero and its length stored; an inline string
// running past the end gives null with nothing copied.  A reference to an
// earlier string is not resolved: nothing is copied, *length is left alone,
// and the position after the header is returned.
const uint8_t *AMF3ReadString(const uint8_t *ptr, const uint8_t *end, char *string, uint32_t *length);

}  // namespace flv
