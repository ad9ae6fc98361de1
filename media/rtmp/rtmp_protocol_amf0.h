// AMF0 values and their codec: the classes that hold decoded AMF0 data, the
// ordered property table of objects and ECMA arrays, the readers and writers
// of each type over a VrxStream, the discovery of the next value's type, the
// encoded sizes and a debugging printer.  The bytes are laid out and
// bounded by media/flv's AMF0 codec (flv_amf): its scalar readers and
// writers, and its container walkers, which these classes read with.
//
// All multi-byte numbers are big-endian.  Every reader checks the bytes it
// needs before touching them, and containers nest at most
// VRX_AMF0_MAX_NESTING_DEPTH deep, so hostile bytes cannot exhaust the stack.
//
// Ownership: a container owns its values and deletes them with itself; a
// value handed to set() or append() belongs to the container from then on.
//
// Thread ownership: a value belongs to the thread that decodes or builds it.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "flv/flv_amf.h"
#include "rtmp/rtmp_kernel_stream.h"

namespace vrx {

// AMF0 markers.
constexpr char RTMP_AMF0_Number = 0x00;
constexpr char RTMP_AMF0_Boolean = 0x01;
constexpr char RTMP_AMF0_String = 0x02;
constexpr char RTMP_AMF0_Object = 0x03;
constexpr char RTMP_AMF0_MovieClip = 0x04;
constexpr char RTMP_AMF0_Null = 0x05;
constexpr char RTMP_AMF0_Undefined = 0x06;
constexpr char RTMP_AMF0_Reference = 0x07;
constexpr char RTMP_AMF0_EcmaArray = 0x08;
constexpr char RTMP_AMF0_ObjectEnd = 0x09;
constexpr char RTMP_AMF0_StrictArray = 0x0A;
constexpr char RTMP_AMF0_Date = 0x0B;
constexpr char RTMP_AMF0_LongString = 0x0C;
constexpr char RTMP_AMF0_Invalid = 0x3F;

// Containers (objects, ECMA arrays, strict arrays) inside containers deeper
// than this fail to read.  RTMP commands nest two or three levels; 64 leaves
// room for any honest peer while bounding the recursion.  The one bound of
// the AMF0 codec's container walkers.
constexpr int VRX_AMF0_MAX_NESTING_DEPTH = flv::AMF_MAX_DEPTH;

class VrxAmf0Object;
class VrxAmf0EcmaArray;
class VrxAmf0StrictArray;

namespace _vrx_internal {
class VrxUnSortedHashtable;
class VrxAmf0ObjectEOF;
}  // namespace _vrx_internal

// Abstract base of every AMF0 value.
//
// The typed accessors (to_str ... set_number) are meant for a value of their
// own type; on another type they return an empty text, false, 0 or null and
// set nothing.
class VrxAmf0Any {
public:
    VrxAmf0Any();
    virtual ~VrxAmf0Any();

    virtual bool is_string();
    virtual bool is_long_string();
    virtual bool is_boolean();
    virtual bool is_number();
    virtual bool is_null();
    virtual bool is_undefined();
    virtual bool is_object();
    virtual bool is_object_eof();
    virtual bool is_ecma_array();
    virtual bool is_strict_array();
    // Object, object end, ECMA array or strict array.
    virtual bool is_complex_object();

    virtual std::string to_str();
    virtual std::string to_long_str();
    virtual const char *to_str_raw();
    virtual bool to_boolean();
    virtual double to_number();
    virtual VrxAmf0Object *to_object();
    virtual VrxAmf0EcmaArray *to_ecma_array();
    virtual VrxAmf0StrictArray *to_strict_array();
    virtual void set_number(double value);

    // Encoded size in bytes, marker included.
    virtual int total_size() = 0;
    virtual int read(VrxStream *stream) = 0;
    virtual int write(VrxStream *stream) = 0;
    // A deep copy of the same class and content.
    virtual VrxAmf0Any *copy() = 0;

    // Prints the value into a new NUL-terminated text (free it with
    // delete[]); stores the pointer and the length without the NUL when the
    // places are non-null and returns the pointer.  An empty print returns
    // null and leaves both places untouched.
    virtual char *human_print(char **pdata, int *psize);

    // Factories.  A null text gives the empty string.
    static VrxAmf0Any *str(const char *value = nullptr);
    static VrxAmf0Any *long_str(const char *value = nullptr);
    static VrxAmf0Any *boolean(bool value = false);
    static VrxAmf0Any *number(double value = 0.0);
    static VrxAmf0Any *null();
    static VrxAmf0Any *undefined();
    static VrxAmf0Object *object();
    static VrxAmf0Any *object_eof();
    static VrxAmf0EcmaArray *ecma_array();
    static VrxAmf0StrictArray *strict_array();
    // Creates an empty value of the type that comes next, consuming nothing;
    // -1 (and *ppvalue untouched) when the stream is empty or the marker has
    // no class.
    static int discovery(VrxStream *stream, VrxAmf0Any **ppvalue);

    // The marker byte of this value.
    char marker = RTMP_AMF0_Invalid;
};

// An AMF0 object: an ordered property table and the object end written after
// the properties.
class VrxAmf0Object : public VrxAmf0Any {
public:
    VrxAmf0Object();
    ~VrxAmf0Object() override;

    int total_size() override;
    int read(VrxStream *stream) override;
    int write(VrxStream *stream) override;
    VrxAmf0Any *copy() override;

    // Deletes every property value.
    virtual void clear();
    virtual int count();
    // The index must be below count(); out of range gives "" or null.
    virtual std::string key_at(int index);
    virtual const char *key_raw_at(int index);
    virtual VrxAmf0Any *value_at(int index);
    // A null value is ignored; an existing name is removed (its value
    // deleted) and the pair appended at the end.  Constant time (amortised).
    virtual void set(const std::string &key, VrxAmf0Any *value);
    virtual VrxAmf0Any *get_property(const std::string &name);
    virtual VrxAmf0Any *ensure_property_string(const std::string &name);
    virtual VrxAmf0Any *ensure_property_number(const std::string &name);

private:
    _vrx_internal::VrxUnSortedHashtable *m_properties;
    _vrx_internal::VrxAmf0ObjectEOF *m_eof;
};

// An ECMA array: as the object, plus the 32-bit count read from the wire (or
// copied).  set() does not change the count and write() writes the stored
// count, so an array built locally is written with count 0.
class VrxAmf0EcmaArray : public VrxAmf0Any {
public:
    VrxAmf0EcmaArray();
    ~VrxAmf0EcmaArray() override;

    int total_size() override;
    int read(VrxStream *stream) override;
    int write(VrxStream *stream) override;
    VrxAmf0Any *copy() override;

    virtual void clear();
    virtual int count();
    virtual std::string key_at(int index);
    virtual const char *key_raw_at(int index);
    virtual VrxAmf0Any *value_at(int index);
    virtual void set(const std::string &key, VrxAmf0Any *value);
    virtual VrxAmf0Any *get_property(const std::string &name);
    virtual VrxAmf0Any *ensure_property_string(const std::string &name);
    virtual VrxAmf0Any *ensure_property_number(const std::string &name);

    // The count as read from the wire or copied.
    int32_t stored_count() const { return m_count; }

private:
    _vrx_internal::VrxUnSortedHashtable *m_properties;
    _vrx_internal::VrxAmf0ObjectEOF *m_eof;
    int32_t m_count = 0;
};

// A strict array: an ordered list of owned values and a 32-bit count (set by
// read() to the wire's count and by append() to the new number of elements).
// write() writes the number of elements held, which is the stored count
// unless a read was cut off or clear() emptied the list.
class VrxAmf0StrictArray : public VrxAmf0Any {
public:
    VrxAmf0StrictArray();
    ~VrxAmf0StrictArray() override;

    int total_size() override;
    int read(VrxStream *stream) override;
    int write(VrxStream *stream) override;
    VrxAmf0Any *copy() override;

    // Deletes every element; the stored count stays.
    virtual void clear();
    // The number of elements held.
    virtual int count();
    // The index must be below count(); out of range gives null.
    virtual VrxAmf0Any *at(int index);
    // A null value is ignored.
    virtual void append(VrxAmf0Any *any);

    int32_t stored_count() const { return m_count; }

private:
    std::vector<VrxAmf0Any *> m_properties;
    int32_t m_count = 0;
};

// Encoded sizes.
class VrxAmf0Size {
public:
    static int utf8(const std::string &value);
    static int str(const std::string &value);
    static int long_str(const std::string &value);
    static int number();
    static int null();
    static int undefined();
    static int boolean();
    static int object_eof();
    // The value's total_size, or 0 for a null pointer.
    static int object(VrxAmf0Object *obj);
    static int ecma_array(VrxAmf0EcmaArray *arr);
    static int strict_array(VrxAmf0StrictArray *arr);
    static int any(VrxAmf0Any *o);
};

// The dump that human_print makes, with numbers printed in fixed notation
// with `decimals` digits after the point (human_print: 6); "" for null.
std::string vrx_amf0_dump(VrxAmf0Any *value, int decimals);
// The dump as human_print hands it out: a new NUL-terminated text (free it
// with delete[]), its address and length also stored through the non-null
// places; null (places untouched) for an empty dump.
char *vrx_amf0_dump_text(const std::string &dump, char **pdata, int *psize);

// What a sequence of AMF0 values holds, as a peer's command or data message
// would make the readers build it: `values` counts every value (each
// property and element too) and `depth` is the deepest nesting of
// containers (a scalar at the top is 0, an object of scalars 1).
struct VrxAmf0Shape {
    int64_t values = 0;
    int depth = 0;
};

// Walks the values in bytes[0, size) without building them, in time linear
// in the bytes and without allocating, until the bytes end or a value does
// not parse (what the readers would not take is not counted).  False as
// soon as more than `max_values` values or a nesting deeper than
// `max_depth` is seen (*shape then holds what was counted up to there);
// true otherwise.  A negative bound is no bound.
bool vrx_amf0_within(const char *bytes, int size, int64_t max_values, int max_depth, VrxAmf0Shape *shape);

// Readers need the marker at the cursor; each returns 0 or -1.
int vrx_amf0_read_any(VrxStream *stream, VrxAmf0Any **ppvalue);
// A zero-length string leaves value as it was.
int vrx_amf0_read_string(VrxStream *stream, std::string &value);
int vrx_amf0_write_string(VrxStream *stream, const std::string &value);
int vrx_amf0_read_long_string(VrxStream *stream, std::string &value);
int vrx_amf0_write_long_string(VrxStream *stream, const std::string &value);
int vrx_amf0_read_boolean(VrxStream *stream, bool &value);
int vrx_amf0_write_boolean(VrxStream *stream, bool value);
int vrx_amf0_read_number(VrxStream *stream, double &value);
int vrx_amf0_write_number(VrxStream *stream, double value);
int vrx_amf0_read_null(VrxStream *stream);
int vrx_amf0_write_null(VrxStream *stream);
int vrx_amf0_read_undefined(VrxStream *stream);
int vrx_amf0_write_undefined(VrxStream *stream);

namespace _vrx_internal {

// A string without marker (property names): 16-bit length and the bytes.
// Writing a text longer than 65535 bytes fails.
int vrx_amf0_read_utf8(VrxStream *stream, std::string &value);
int vrx_amf0_write_utf8(VrxStream *stream, const std::string &value);
int vrx_amf0_read_long_utf8(VrxStream *stream, std::string &value);
int vrx_amf0_write_long_utf8(VrxStream *stream, const std::string &value);
// True when the next three bytes are 0x00 0x00 0x09; consumes nothing.
bool vrx_amf0_is_object_eof(VrxStream *stream);
int vrx_amf0_write_object_eof(VrxStream *stream, VrxAmf0ObjectEOF *value);
int vrx_amf0_write_any(VrxStream *stream, VrxAmf0Any *value);

class VrxAmf0String : public VrxAmf0Any {
public:
    explicit VrxAmf0String(const char *value = nullptr);
    ~VrxAmf0String() override;
    int total_size() override;
    int read(VrxStream *stream) override;
    int write(VrxStream *stream) override;
    VrxAmf0Any *copy() override;

    std::string value;
};

class VrxAmf0LongString : public VrxAmf0Any {
public:
    explicit VrxAmf0LongString(const char *value = nullptr);
    ~VrxAmf0LongString() override;
    int total_size() override;
    int read(VrxStream *stream) override;
    int write(VrxStream *stream) override;
    VrxAmf0Any *copy() override;

    std::string value;
};

class VrxAmf0Boolean : public VrxAmf0Any {
public:
    explicit VrxAmf0Boolean(bool value = false);
    ~VrxAmf0Boolean() override;
    int total_size() override;
    int read(VrxStream *stream) override;
    int write(VrxStream *stream) override;
    VrxAmf0Any *copy() override;

    bool value;
};

class VrxAmf0Number : public VrxAmf0Any {
public:
    explicit VrxAmf0Number(double value = 0.0);
    ~VrxAmf0Number() override;
    int total_size() override;
    int read(VrxStream *stream) override;
    int write(VrxStream *stream) override;
    VrxAmf0Any *copy() override;

    double value;
};

class VrxAmf0Null : public VrxAmf0Any {
public:
    VrxAmf0Null();
    ~VrxAmf0Null() override;
    int total_size() override;
    int read(VrxStream *stream) override;
    int write(VrxStream *stream) override;
    VrxAmf0Any *copy() override;
};

class VrxAmf0Undefined : public VrxAmf0Any {
public:
    VrxAmf0Undefined();
    ~VrxAmf0Undefined() override;
    int total_size() override;
    int read(VrxStream *stream) override;
    int write(VrxStream *stream) override;
    VrxAmf0Any *copy() override;
};

// The object-end marker (0x00 0x00 0x09) as a value.
class VrxAmf0ObjectEOF : public VrxAmf0Any {
public:
    VrxAmf0ObjectEOF();
    ~VrxAmf0ObjectEOF() override;
    int total_size() override;
    int read(VrxStream *stream) override;
    int write(VrxStream *stream) override;
    VrxAmf0Any *copy() override;
};

// The property table: an ordered list of (name, owned value) pairs, in the
// order they were set, with an index by name beside it so that setting and
// finding a property costs the same however many there are (a peer's
// object of 100,000 properties is read in linear time).  A name is held
// once: setting it again deletes the old value and moves the pair to the
// end.  A replaced pair leaves a hole in the list that the next access by
// position closes up (at most once per replacement, so linear overall).
class VrxUnSortedHashtable {
public:
    VrxUnSortedHashtable();
    virtual ~VrxUnSortedHashtable();

    virtual int count();
    virtual void clear();
    virtual std::string key_at(int index);
    virtual const char *key_raw_at(int index);
    virtual VrxAmf0Any *value_at(int index);
    virtual void set(const std::string &key, VrxAmf0Any *value);
    virtual VrxAmf0Any *get_property(const std::string &name);
    virtual VrxAmf0Any *ensure_property_string(const std::string &name);
    virtual VrxAmf0Any *ensure_property_number(const std::string &name);
    // Sets a copy of each of the source's values under its name, in order.
    virtual void copy(VrxUnSortedHashtable *src);

private:
    // Closes the holes of replaced pairs, so that positions are the
    // properties' order again.
    void compact();

    // In order; a replaced pair is a hole (null value) until compact().
    std::vector<std::pair<std::string, VrxAmf0Any *>> m_properties;
    // Position in m_properties of each name's pair.
    std::unordered_map<std::string, size_t> m_index;
    size_t m_holes = 0;
};

}  // namespace _vrx_internal

}  // namespace vrx
