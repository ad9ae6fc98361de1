/*
 * Turns AMF0 bytes into a tree of heap-allocated values and back, measures and prints such trees,
 * and checks bytes against limits without building anything. Reading goes from vrx_amf0_read_any
 * to discovery, which picks a class by the marker, then to that object's read(); containers come
 * back to vrx_amf0_read_any for their children through callbacks run by the flv codec. Writing
 * walks the tree through the virtual write(). The state shared by these steps is the stream's
 * position, which the codec does not move, so helpers here convert between codec pointers and that
 * position. Containers own their children and delete them.
 */
#include "rtmp/rtmp_protocol_amf0.h"

#include <cstdio>
#include <cstring>

#include "base/tolm_log.h"
#include "flv/flv_amf.h"
#include "securec.h"

namespace vrx {

using namespace _vrx_internal;

namespace {

void print_indent(std::string &out, int level)
{
    out.append((size_t)level * 4, ' ');
}

// Declared ahead because print_value and print_child call each other for nested containers.
void print_value(VrxAmf0Any *any, std::string &out, int level, int decimals);

void print_child(VrxAmf0Any *value, std::string &out, int level, int decimals)
{
    if (value == nullptr) {
        out.append("Unknown\n");
        return;
    }
    // Only containers indent lines of their own, so only they need the deeper level. Under a
    // top-level object (level 0) a property line starts with 4 spaces; a nested object is printed
    // at level 1, and its properties start with 8.
    if (value->is_complex_object()) {
        print_value(value, out, level + 1, decimals);
    } else {
        print_value(value, out, 0, decimals);
    }
}

void print_value(VrxAmf0Any *any, std::string &out, int level, int decimals)
{
    // Fixed notation can be far longer than this: 1e300 has 301 digits before the point. The print
    // is limited to 63 characters and the terminator, so such a number is cut.
    char num[64];
    if (any->is_boolean()) {
        out.append("Boolean ").append(any->to_boolean() ? "true" : "false").append("\n");
    } else if (any->is_number()) {
        (void)snprintf_s(num, sizeof(num), sizeof(num) - 1, "%.*f", decimals, any->to_number());
        out.append("Number ").append(num).append("\n");
    } else if (any->is_string()) {
        out.append("String ").append(any->to_str()).append("\n");
    } else if (any->is_null()) {
        out.append("Null\n");
    } else if (any->is_ecma_array()) {
        VrxAmf0EcmaArray *arr = any->to_ecma_array();
        out.append("EcmaArray (").append(std::to_string(arr->count())).append(" items)\n");
        for (int i = 0; i < arr->count(); ++i) {
            print_indent(out, level + 1);
            out.append("Elem '").append(arr->key_at(i)).append("' ");
            print_child(arr->value_at(i), out, level, decimals);
        }
    } else if (any->is_strict_array()) {
        VrxAmf0StrictArray *arr = any->to_strict_array();
        out.append("StrictArray (").append(std::to_string(arr->count())).append(" items)\n");
        for (int i = 0; i < arr->count(); ++i) {
            print_indent(out, level + 1);
            out.append("Elem ");
            print_child(arr->at(i), out, level, decimals);
        }
    } else if (any->is_object()) {
        VrxAmf0Object *obj = any->to_object();
        out.append("Object (").append(std::to_string(obj->count())).append(" items)\n");
        for (int i = 0; i < obj->count(); ++i) {
            print_indent(out, level + 1);
            out.append("Property '").append(obj->key_at(i)).append("' ");
            print_child(obj->value_at(i), out, level, decimals);
        }
    } else {
        // Long strings, undefined values and object ends have no branch above and print as this
        // too.
        out.append("Unknown\n");
    }
}

int write_properties(VrxStream *stream, VrxUnSortedHashtable *properties, VrxAmf0ObjectEOF *eof)
{
    // count() leaves out replaced pairs, and key_at() closes the gaps they left before it indexes,
    // so i runs over the live pairs in the order they will appear on the wire.
    for (int i = 0; i < properties->count(); ++i) {
        int ret = vrx_amf0_write_utf8(stream, properties->key_at(i));
        if (ret != 0) {
            return ret;
        }
        VrxAmf0Any *value = properties->value_at(i);
        if (value == nullptr) {
            return -1;
        }
        // A failure part way leaves the bytes already written in the stream and its position
        // behind them; nothing here rolls back, so the caller has to discard the output.
        ret = value->write(stream);
        if (ret != 0) {
            return ret;
        }
    }
    return vrx_amf0_write_object_eof(stream, eof);
}

// Mirrors write_properties pair by pair, without the object end, which the callers add. A pair
// "width" with a number takes 2 + 5 bytes for the name and 9 for the value, 16 in all.
int properties_size(VrxUnSortedHashtable *properties)
{
    int size = 0;
    for (int i = 0; i < properties->count(); ++i) {
        size += VrxAmf0Size::utf8(properties->key_at(i));
        size += VrxAmf0Size::any(properties->value_at(i));
    }
    return size;
}

int read_marker(VrxStream *stream, char expected)
{
    if (!stream->require(1)) {
        return -1;
    }
    // The marker is consumed even when it turns out to be the wrong one; a caller that wants to
    // try another type must step back by one itself.
    char marker = stream->read_1bytes();
    return marker == expected ? 0 : -1;
}

int write_marker(VrxStream *stream, char marker)
{
    if (!stream->require(1)) {
        return -1;
    }
    stream->write_1bytes(marker);
    return 0;
}

// The scalar values' bytes are read and written by the one bounded AMF0
// codec (flv_amf) over the stream's unused bytes; the stream only moves.
uint8_t *here(VrxStream *stream)
{
    // An unbound stream gives null here instead of an offset added to a null pointer.
    return stream->data() != nullptr ? (uint8_t *)stream->data() + stream->pos() : nullptr;
}

// The codec's upper bound is the end of the whole bound array, wherever the position stands.
uint8_t *end_of(VrxStream *stream)
{
    return stream->data() != nullptr ? (uint8_t *)stream->data() + stream->size() : nullptr;
}

// Moves the stream past what the codec wrote or read (0); on failure (-1)
// a writer's marker is still written when it fits, as it always was.
int moved(VrxStream *stream, const uint8_t *after, char marker_on_failure = 0)
{
    // The codec reports failure as a null pointer, and the stream is then still where the codec
    // call left it.
    if (after == nullptr) {
        if (marker_on_failure != 0) {
            (void)write_marker(stream, marker_on_failure);
        }
        return -1;
    }
    // The distance is measured from the position as it is now, not from where the codec started.
    // When callbacks have already moved the stream during a container read, only the rest is
    // skipped, so nothing is counted twice.
    stream->skip((int)(after - here(stream)));
    return 0;
}

// The stack's own value classes, read by flv_amf's container walkers (which
// bound the nesting): each property or element is read into a value at the
// position the walker hands over, and the walker goes on from where the
// stream ended up.
struct Properties {
    // Both pointers are borrowed for the length of one codec call, which passes this struct to
    // read_property as its untyped context.
    VrxStream *stream;
    VrxUnSortedHashtable *properties;
};

const uint8_t *read_at(VrxStream *stream, const uint8_t *value, VrxAmf0Any **out)
{
    // The walker has stepped over the property name on its own, so the stream has to catch up
    // first. For a property "width" the value lies 2 + 5 = 7 bytes on; after a 9-byte number the
    // pointer handed back is 16 bytes past the start of the name.
    stream->skip((int)(value - here(stream)));
    return vrx_amf0_read_any(stream, out) == 0 ? here(stream) : nullptr;
}

const uint8_t *read_property(void *ctx, const char *name, size_t length, const uint8_t *value, const uint8_t *)
{
    Properties *p = static_cast<Properties *>(ctx);
    VrxAmf0Any *any = nullptr;
    const uint8_t *after = read_at(p->stream, value, &any);
    if (after != nullptr) {
        // The table takes ownership of the value. A name that occurs twice in the input keeps its
        // later value. The name is built with its length because it comes as a pointer into the
        // stream's bytes.
        p->properties->set(std::string(name, length), any);
    }
    // Null stops the walker; pairs stored before that stay in the table.
    return after;
}

// Reads the properties of an object or ECMA array after its header: until
// the object end, or until the stream ends (a cut-off object keeps what was
// read).
int read_properties(VrxStream *stream, VrxUnSortedHashtable *properties)
{
    Properties p{stream, properties};
    // By the time moved() runs, the callbacks have brought the stream to the end of the last
    // value, so for a properly ended object the remaining distance is the 3 bytes of the object
    // end.
    return moved(stream, flv::AMFReadProperties(here(stream), end_of(stream), &read_property, &p));
}

// A text's 16- or 32-bit length and bytes (marker consumed).  A length that
// fits but whose bytes do not is still consumed before the failure.
int read_text(VrxStream *stream, std::string &value, bool long_text)
{
    const int head = long_text ? 4 : 2;
    const uint8_t *p = here(stream);
    // Null and 0 ask for no copy of the text: the call only checks the bounds and finds the end,
    // and the text is taken from the stream's own bytes below.
    const uint8_t *after = flv::AMFReadString(p, end_of(stream), long_text ? 1 : 0, nullptr, 0);
    if (after == nullptr) {
        if (stream->require(head)) {
            stream->skip(head);
        }
        return -1;
    }
    // The text is what lies between the length field and the end. For the bytes 00 03 61 62 63 the
    // end is 5 past p, and 5 - 2 gives 3 characters. An empty text leaves value as it was passed
    // in.
    const size_t n = (size_t)(after - p) - (size_t)head;
    if (n > 0) {
        value.assign((const char *)p + head, n);
    }
    stream->skip((int)(after - p));
    return 0;
}

// A text's 16- or 32-bit length and bytes (no marker).  When the whole
// does not fit, the length is still written if it fits, as it always was.
int write_text(VrxStream *stream, const std::string &value, bool long_text)
{
    // The codec is given the full size and either writes length and text together or reports null;
    // the stream has not moved in either case.
    const uint8_t *after = flv::AMFWriteText(here(stream), end_of(stream), long_text ? 1 : 0, value.data(), value.size());
    if (after == nullptr) {
        if (!long_text && stream->require(2)) {
            stream->write_2bytes((int16_t)(uint16_t)value.size());
        } else if (long_text && stream->require(4)) {
            stream->write_4bytes((int32_t)value.size());
        }
        return -1;
    }
    return moved(stream, after);
}

}  // namespace

// ---------------------------------------------------------------------------
// The shape walk

namespace {

// The walk over a peer's values: counts, and stops (null) at the first bound
// passed; the container walkers of the codec bound the nesting on their own
// too and keep every read within the bytes.
struct ShapeWalk {
    // A negative max_values or max_depth switches that bound off. With a max_depth of 0 the first
    // container already passes it.
    int64_t max_values;
    int max_depth;
    VrxAmf0Shape *shape;
    int depth = 0;
    // Tells a passed bound from malformed bytes, since both end the walk with the same null
    // pointer.
    bool exceeded = false;
};

const uint8_t *walk_value(ShapeWalk *w, const uint8_t *p, const uint8_t *end);

const uint8_t *walk_property(void *ctx, const char *, size_t, const uint8_t *value, const uint8_t *end)
{
    // The name is not counted; only the value behind it adds to the total.
    return walk_value(static_cast<ShapeWalk *>(ctx), value, end);
}

const uint8_t *walk_element(void *ctx, uint32_t, const uint8_t *value, const uint8_t *end)
{
    return walk_value(static_cast<ShapeWalk *>(ctx), value, end);
}

// One container level around the walk of its content.
template <typename F>
const uint8_t *walk_container(ShapeWalk *w, F &&content)
{
    // The level is raised before the check, so the recorded depth includes the container that was
    // refused: with a max_depth of 2, a third nested level records 3 and sets exceeded.
    ++w->depth;
    if (w->depth > w->shape->depth) {
        w->shape->depth = w->depth;
    }
    if (w->max_depth >= 0 && w->depth > w->max_depth) {
        w->exceeded = true;
        // Each way out lowers the level again. Without that, containers that stand side by side
        // would add up as if they were nested.
        --w->depth;
        return nullptr;
    }
    const uint8_t *after = content();
    --w->depth;
    return after;
}

const uint8_t *walk_value(ShapeWalk *w, const uint8_t *p, const uint8_t *end)
{
    // No byte is left for a marker. The walk ends, but no bound has been passed.
    if (p == nullptr || p >= end) {
        return nullptr;
    }
    ++w->shape->values;
    // Containers count as values themselves, so an object with two numbers counts 3. With a
    // max_values of 2 its second number raises the count to 3 and stops the walk before that
    // number's bytes are looked at.
    if (w->max_values >= 0 && w->shape->values > w->max_values) {
        w->exceeded = true;
        return nullptr;
    }
    const char marker = (char)*p++;
    switch (marker) {
    case RTMP_AMF0_Number: {
        double d = 0;
        return flv::AMFReadDouble(p, end, &d);
    }
    case RTMP_AMF0_Boolean: {
        uint8_t b = 0;
        return flv::AMFReadBoolean(p, end, &b);
    }
    case RTMP_AMF0_String:
        // The text is stepped over and not copied, so the walk allocates nothing for it however
        // long it is.
        return flv::AMFReadString(p, end, 0, nullptr, 0);
    case RTMP_AMF0_LongString:
        return flv::AMFReadString(p, end, 1, nullptr, 0);
    case RTMP_AMF0_Null:
    case RTMP_AMF0_Undefined:
        return p;
    case RTMP_AMF0_Object:
        return walk_container(w, [&] { return flv::AMFReadProperties(p, end, &walk_property, w); });
    case RTMP_AMF0_EcmaArray:
        // The 4-byte count must be present but its value is not used: the pairs run to the object
        // end, as in an object.
        if (end - p < 4) {
            return nullptr;
        }
        return walk_container(w, [&] { return flv::AMFReadProperties(p + 4, end, &walk_property, w); });
    case RTMP_AMF0_StrictArray:
        return walk_container(w, [&] { return flv::AMFReadStrictArray(p, end, nullptr, &walk_element, w); });
    default:
        // No reader takes it: nothing behind it is built.
        return nullptr;
    }
}

}  // namespace

// Meant to run ahead of the readers, since it takes raw bytes and builds no values. The result is
// false only when a bound was passed. Malformed or cut-off bytes end the walk and still give true,
// so true does not promise that the readers will accept the bytes. The shape, when asked for,
// holds the counts up to the point where the walk stopped.
bool vrx_amf0_within(const char *bytes, int size, int64_t max_values, int max_depth, VrxAmf0Shape *shape)
{
    // Stands in when the caller wants no counts, because the walk writes through the pointer
    // without checking it.
    VrxAmf0Shape own;
    if (shape == nullptr) {
        shape = &own;
    }
    *shape = VrxAmf0Shape();
    // No bytes means no values, which is within any bound; the shape has already been reset to its
    // defaults.
    if (bytes == nullptr || size <= 0) {
        return true;
    }
    ShapeWalk w{max_values, max_depth, shape};
    const uint8_t *p = (const uint8_t *)bytes;
    const uint8_t *end = p + size;
    // The bytes may hold several top-level values one after another. Their values add up under one
    // limit, while the depth starts from 0 for each.
    while (p != nullptr && p < end) {
        p = walk_value(&w, p, end);
    }
    return !w.exceeded;
}

// ---------------------------------------------------------------------------
// VrxAmf0Any

VrxAmf0Any::VrxAmf0Any() = default;

VrxAmf0Any::~VrxAmf0Any() = default;

bool VrxAmf0Any::is_string()
{
    return marker == RTMP_AMF0_String;
}

bool VrxAmf0Any::is_long_string()
{
    return marker == RTMP_AMF0_LongString;
}

bool VrxAmf0Any::is_boolean()
{
    return marker == RTMP_AMF0_Boolean;
}

bool VrxAmf0Any::is_number()
{
    return marker == RTMP_AMF0_Number;
}

bool VrxAmf0Any::is_null()
{
    return marker == RTMP_AMF0_Null;
}

bool VrxAmf0Any::is_undefined()
{
    return marker == RTMP_AMF0_Undefined;
}

bool VrxAmf0Any::is_object()
{
    return marker == RTMP_AMF0_Object;
}

bool VrxAmf0Any::is_object_eof()
{
    return marker == RTMP_AMF0_ObjectEnd;
}

bool VrxAmf0Any::is_ecma_array()
{
    return marker == RTMP_AMF0_EcmaArray;
}

bool VrxAmf0Any::is_strict_array()
{
    return marker == RTMP_AMF0_StrictArray;
}

// Includes the object end, although that holds no children.
bool VrxAmf0Any::is_complex_object()
{
    return is_object() || is_object_eof() || is_ecma_array() || is_strict_array();
}

std::string VrxAmf0Any::to_str()
{
    // The marker set by each concrete constructor is what tells the classes apart, so it must
    // match the real type: the casts in these accessors rely on it and on no other check.
    VrxAmf0String *p = is_string() ? static_cast<VrxAmf0String *>(this) : nullptr;
    return p != nullptr ? p->value : std::string();
}

std::string VrxAmf0Any::to_long_str()
{
    VrxAmf0LongString *p = is_long_string() ? static_cast<VrxAmf0LongString *>(this) : nullptr;
    return p != nullptr ? p->value : std::string();
}

const char *VrxAmf0Any::to_str_raw()
{
    // The pointer goes into the value's own string and lasts only until that string changes or the
    // value is deleted. A value of another type, a long string included, gives a static empty
    // text.
    VrxAmf0String *p = is_string() ? static_cast<VrxAmf0String *>(this) : nullptr;
    return p != nullptr ? p->value.data() : "";
}

bool VrxAmf0Any::to_boolean()
{
    VrxAmf0Boolean *p = is_boolean() ? static_cast<VrxAmf0Boolean *>(this) : nullptr;
    return p != nullptr && p->value;
}

// A value of another type gives 0, which a caller cannot tell from a real 0 without asking
// is_number().
double VrxAmf0Any::to_number()
{
    VrxAmf0Number *p = is_number() ? static_cast<VrxAmf0Number *>(this) : nullptr;
    return p != nullptr ? p->value : 0.0;
}

// The same object under its concrete type, not a copy; ownership stays where it was.
VrxAmf0Object *VrxAmf0Any::to_object()
{
    return is_object() ? static_cast<VrxAmf0Object *>(this) : nullptr;
}

VrxAmf0EcmaArray *VrxAmf0Any::to_ecma_array()
{
    return is_ecma_array() ? static_cast<VrxAmf0EcmaArray *>(this) : nullptr;
}

VrxAmf0StrictArray *VrxAmf0Any::to_strict_array()
{
    return is_strict_array() ? static_cast<VrxAmf0StrictArray *>(this) : nullptr;
}

void VrxAmf0Any::set_number(double value)
{
    // A value of another type is left alone rather than turned into a number.
    if (is_number()) {
        static_cast<VrxAmf0Number *>(this)->value = value;
    }
}

std::string vrx_amf0_dump(VrxAmf0Any *value, int decimals)
{
    std::string out;
    if (value != nullptr) {
        print_value(value, out, 0, decimals);
    }
    return out;
}

char *vrx_amf0_dump_text(const std::string &out, char **pdata, int *psize)
{
    // For an empty text the two outputs are not touched, so the caller should set them beforehand
    // or look at the result first.
    if (out.empty()) {
        return nullptr;
    }
    // The caller owns this array and releases it with delete[]. The result and *pdata are the same
    // pointer, so it must be released once only.
    char *text = new char[out.size() + 1];
    (void)memcpy_s(text, out.size() + 1, out.data(), out.size());
    // The terminator lies outside the reported size: a text of 5 characters takes 6 bytes and
    // reports 5.
    text[out.size()] = '\0';
    if (pdata != nullptr) {
        *pdata = text;
    }
    if (psize != nullptr) {
        *psize = (int)out.size();
    }
    return text;
}

char *VrxAmf0Any::human_print(char **pdata, int *psize)
{
    // Six decimals: 25 prints as "Number 25.000000".
    return vrx_amf0_dump_text(vrx_amf0_dump(this, 6), pdata, psize);
}

// This and the factories below hand out a new heap object that belongs to the caller until a
// container takes it over through set() or append().
VrxAmf0Any *VrxAmf0Any::str(const char *value)
{
    return new VrxAmf0String(value);
}

VrxAmf0Any *VrxAmf0Any::long_str(const char *value)
{
    return new VrxAmf0LongString(value);
}

VrxAmf0Any *VrxAmf0Any::boolean(bool value)
{
    return new VrxAmf0Boolean(value);
}

VrxAmf0Any *VrxAmf0Any::number(double value)
{
    return new VrxAmf0Number(value);
}

VrxAmf0Any *VrxAmf0Any::null()
{
    return new VrxAmf0Null();
}

VrxAmf0Any *VrxAmf0Any::undefined()
{
    return new VrxAmf0Undefined();
}

VrxAmf0Object *VrxAmf0Any::object()
{
    return new VrxAmf0Object();
}

VrxAmf0Any *VrxAmf0Any::object_eof()
{
    return new VrxAmf0ObjectEOF();
}

VrxAmf0EcmaArray *VrxAmf0Any::ecma_array()
{
    return new VrxAmf0EcmaArray();
}

VrxAmf0StrictArray *VrxAmf0Any::strict_array()
{
    return new VrxAmf0StrictArray();
}

// Creates a value of the type found but does not fill it: the stream stays in front of the marker
// and the caller runs read() next. On failure *ppvalue is not written. On success the new object
// belongs to the caller.
int VrxAmf0Any::discovery(VrxStream *stream, VrxAmf0Any **ppvalue)
{
    if (stream == nullptr || ppvalue == nullptr) {
        return -1;
    }
    // Has to come before the switch, because an object end begins with a zero byte, which is also
    // the AMF0 marker of a number.
    if (vrx_amf0_is_object_eof(stream)) {
        *ppvalue = new VrxAmf0ObjectEOF();
        TOLM_LOG_ERROR(0, "VrxAmf0Any vrx_amf0_is_object_eof.");
        return 0;
    }
    if (stream->empty()) {
        TOLM_LOG_ERROR(0, "VrxAmf0Any discovery stream empty.");
        return -1;
    }
    char marker = stream->read_1bytes();
    // The marker is only peeked at: the read() of each class checks it again for itself.
    stream->skip(-1);
    switch (marker) {
    case RTMP_AMF0_Number:
        *ppvalue = VrxAmf0Any::number();
        return 0;
    case RTMP_AMF0_Boolean:
        *ppvalue = VrxAmf0Any::boolean();
        return 0;
    case RTMP_AMF0_String:
        *ppvalue = VrxAmf0Any::str();
        return 0;
    case RTMP_AMF0_Object:
        *ppvalue = VrxAmf0Any::object();
        return 0;
    case RTMP_AMF0_Null:
        *ppvalue = VrxAmf0Any::null();
        return 0;
    case RTMP_AMF0_Undefined:
        *ppvalue = VrxAmf0Any::undefined();
        return 0;
    case RTMP_AMF0_EcmaArray:
        *ppvalue = VrxAmf0Any::ecma_array();
        return 0;
    case RTMP_AMF0_StrictArray:
        *ppvalue = VrxAmf0Any::strict_array();
        return 0;
    case RTMP_AMF0_LongString:
        *ppvalue = VrxAmf0Any::long_str();
        return 0;
    default:
        TOLM_LOG_ERROR(0, "VrxAmf0Any discover type invalid. marker:%d", (int)marker);
        return -1;
    }
}

// ---------------------------------------------------------------------------
// VrxAmf0Object

VrxAmf0Object::VrxAmf0Object() : m_properties(new VrxUnSortedHashtable()), m_eof(new VrxAmf0ObjectEOF())
{
    marker = RTMP_AMF0_Object;
}

VrxAmf0Object::~VrxAmf0Object()
{
    // Deleting the table deletes the values in it, so a pointer obtained from value_at() or
    // get_property() does not outlive the object.
    delete m_properties;
    delete m_eof;
}

int VrxAmf0Object::total_size()
{
    // Marker, pairs and object end. An object holding only a number "width" takes 1 + 16 + 3 = 20
    // bytes.
    return 1 + properties_size(m_properties) + VrxAmf0Size::object_eof();
}

int VrxAmf0Object::read(VrxStream *stream)
{
    if (read_marker(stream, RTMP_AMF0_Object) != 0) {
        return -1;
    }
    // The table is not cleared first: reading into an object that already has properties adds to
    // them and replaces those with the same name. A failed read leaves the pairs stored so far.
    return read_properties(stream, m_properties);
}

int VrxAmf0Object::write(VrxStream *stream)
{
    if (write_marker(stream, RTMP_AMF0_Object) != 0) {
        return -1;
    }
    return write_properties(stream, m_properties, m_eof);
}

VrxAmf0Any *VrxAmf0Object::copy()
{
    VrxAmf0Object *copy = new VrxAmf0Object();
    // Copies the values as well, so the two objects can be changed and deleted independently.
    copy->m_properties->copy(m_properties);
    return copy;
}

void VrxAmf0Object::clear()
{
    m_properties->clear();
}

int VrxAmf0Object::count()
{
    return m_properties->count();
}

std::string VrxAmf0Object::key_at(int index)
{
    return m_properties->key_at(index);
}

const char *VrxAmf0Object::key_raw_at(int index)
{
    return m_properties->key_raw_at(index);
}

VrxAmf0Any *VrxAmf0Object::value_at(int index)
{
    return m_properties->value_at(index);
}

void VrxAmf0Object::set(const std::string &key, VrxAmf0Any *value)
{
    m_properties->set(key, value);
}

VrxAmf0Any *VrxAmf0Object::get_property(const std::string &name)
{
    return m_properties->get_property(name);
}

VrxAmf0Any *VrxAmf0Object::ensure_property_string(const std::string &name)
{
    return m_properties->ensure_property_string(name);
}

VrxAmf0Any *VrxAmf0Object::ensure_property_number(const std::string &name)
{
    return m_properties->ensure_property_number(name);
}

// ---------------------------------------------------------------------------
// VrxAmf0EcmaArray

VrxAmf0EcmaArray::VrxAmf0EcmaArray() : m_properties(new VrxUnSortedHashtable()), m_eof(new VrxAmf0ObjectEOF())
{
    marker = RTMP_AMF0_EcmaArray;
}

VrxAmf0EcmaArray::~VrxAmf0EcmaArray()
{
    delete m_properties;
    delete m_eof;
}

int VrxAmf0EcmaArray::total_size()
{
    // The object's layout with a 4-byte count behind the marker: an array with the one number
    // "width" takes 1 + 4 + 16 + 3 = 24 bytes.
    return 1 + 4 + properties_size(m_properties) + VrxAmf0Size::object_eof();
}

int VrxAmf0EcmaArray::read(VrxStream *stream)
{
    if (read_marker(stream, RTMP_AMF0_EcmaArray) != 0) {
        return -1;
    }
    if (!stream->require(4)) {
        return -1;
    }
    // Kept as sent and not used to limit the reading; count() reports the pairs really held.
    m_count = stream->read_4bytes();
    return read_properties(stream, m_properties);
}

int VrxAmf0EcmaArray::write(VrxStream *stream)
{
    // Marker and count are checked as one block of 5 bytes, so a stream too short for both gets
    // neither.
    if (!stream->require(5)) {
        return -1;
    }
    stream->write_1bytes(RTMP_AMF0_EcmaArray);
    stream->write_4bytes(m_count);
    return write_properties(stream, m_properties, m_eof);
}

VrxAmf0Any *VrxAmf0EcmaArray::copy()
{
    VrxAmf0EcmaArray *copy = new VrxAmf0EcmaArray();
    copy->m_properties->copy(m_properties);
    // The table's copy does not carry this field, which lives beside the table, so it is copied
    // separately.
    copy->m_count = m_count;
    return copy;
}

void VrxAmf0EcmaArray::clear()
{
    m_properties->clear();
}

int VrxAmf0EcmaArray::count()
{
    return m_properties->count();
}

std::string VrxAmf0EcmaArray::key_at(int index)
{
    return m_properties->key_at(index);
}

const char *VrxAmf0EcmaArray::key_raw_at(int index)
{
    return m_properties->key_raw_at(index);
}

VrxAmf0Any *VrxAmf0EcmaArray::value_at(int index)
{
    return m_properties->value_at(index);
}

void VrxAmf0EcmaArray::set(const std::string &key, VrxAmf0Any *value)
{
    m_properties->set(key, value);
}

VrxAmf0Any *VrxAmf0EcmaArray::get_property(const std::string &name)
{
    return m_properties->get_property(name);
}

VrxAmf0Any *VrxAmf0EcmaArray::ensure_property_string(const std::string &name)
{
    return m_properties->ensure_property_string(name);
}

VrxAmf0Any *VrxAmf0EcmaArray::ensure_property_number(const std::string &name)
{
    return m_properties->ensure_property_number(name);
}

// ---------------------------------------------------------------------------
// VrxAmf0StrictArray

VrxAmf0StrictArray::VrxAmf0StrictArray()
{
    marker = RTMP_AMF0_StrictArray;
}

VrxAmf0StrictArray::~VrxAmf0StrictArray()
{
    clear();
}

int VrxAmf0StrictArray::total_size()
{
    // The marker and the 4-byte count. There is no object end, because the count says where the
    // elements stop: two numbers take 5 + 9 + 9 = 23 bytes.
    int size = 1 + 4;
    for (VrxAmf0Any *any : m_properties) {
        size += VrxAmf0Size::any(any);
    }
    return size;
}

namespace {

// Context for read_element, borrowed for one codec call in the way Properties is for pairs.
struct Elements {
    VrxStream *stream;
    std::vector<VrxAmf0Any *> *elements;
};

const uint8_t *read_element(void *ctx, uint32_t, const uint8_t *value, const uint8_t *)
{
    Elements *e = static_cast<Elements *>(ctx);
    VrxAmf0Any *any = nullptr;
    const uint8_t *after = read_at(e->stream, value, &any);
    if (after != nullptr) {
        // The array owns the element from here on. Elements stored before a later one fails stay
        // in the array.
        e->elements->push_back(any);
    }
    return after;
}

}  // namespace

int VrxAmf0StrictArray::read(VrxStream *stream)
{
    if (read_marker(stream, RTMP_AMF0_StrictArray) != 0) {
        return -1;
    }
    Elements e{stream, &m_properties};
    uint32_t count = 0;
    const uint8_t *after = flv::AMFReadStrictArray(here(stream), end_of(stream), &count, &read_element, &e);
    // Stored even when the read failed, so it may be larger than the number of elements held;
    // count() goes by the elements.
    m_count = (int32_t)count;
    // After at least one element the callbacks have already brought the stream to the end. For an
    // array without elements the stream still has the 4 bytes of the count to skip.
    return moved(stream, after);
}

int VrxAmf0StrictArray::write(VrxStream *stream)
{
    if (!stream->require(5)) {
        return -1;
    }
    // The count on the wire says how many values follow, so it is the number
    // held: a count kept from a cut-off read or left by clear() would make
    // the reader take the bytes behind the array as elements.
    stream->write_1bytes(RTMP_AMF0_StrictArray);
    stream->write_4bytes((int32_t)m_properties.size());
    for (VrxAmf0Any *any : m_properties) {
        int ret = vrx_amf0_write_any(stream, any);
        // The header and the elements before the failing one are already in the stream at this
        // point.
        if (ret != 0) {
            return ret;
        }
    }
    return 0;
}

VrxAmf0Any *VrxAmf0StrictArray::copy()
{
    VrxAmf0StrictArray *copy = new VrxAmf0StrictArray();
    for (VrxAmf0Any *any : m_properties) {
        copy->append(any->copy());
    }
    // Has to follow the loop, because each append() sets the copy's count to the number of
    // elements it holds.
    copy->m_count = m_count;
    return copy;
}

void VrxAmf0StrictArray::clear()
{
    for (VrxAmf0Any *any : m_properties) {
        delete any;
    }
    m_properties.clear();
}

int VrxAmf0StrictArray::count()
{
    return (int)m_properties.size();
}

VrxAmf0Any *VrxAmf0StrictArray::at(int index)
{
    // The sign is tested first: cast to size_t, a negative index would turn into a huge number.
    if (index < 0 || (size_t)index >= m_properties.size()) {
        return nullptr;
    }
    return m_properties[(size_t)index];
}

void VrxAmf0StrictArray::append(VrxAmf0Any *any)
{
    // A null is dropped, so the list holds no null elements and copy() can call into each one
    // without a test.
    if (any == nullptr) {
        return;
    }
    // The array now owns the element and will delete it, so the same pointer must not be appended
    // twice or deleted by the caller.
    m_properties.push_back(any);
    m_count = (int32_t)m_properties.size();
}

// ---------------------------------------------------------------------------
// Sizes

int VrxAmf0Size::utf8(const std::string &value)
{
    // A 16-bit length and the bytes, without a marker, as property names are stored: "duration"
    // takes 2 + 8 = 10. As a string value it takes one more for the marker.
    return 2 + (int)value.size();
}

int VrxAmf0Size::str(const std::string &value)
{
    return 1 + utf8(value);
}

int VrxAmf0Size::long_str(const std::string &value)
{
    // One byte of marker and a 32-bit length come before the text.
    return 5 + (int)value.size();
}

int VrxAmf0Size::number()
{
    // The marker and the 8 bytes of a double.
    return 9;
}

int VrxAmf0Size::null()
{
    return 1;
}

int VrxAmf0Size::undefined()
{
    return 1;
}

int VrxAmf0Size::boolean()
{
    return 2;
}

int VrxAmf0Size::object_eof()
{
    // An empty name, which is a 16-bit length of 0, followed by the end marker.
    return 3;
}

int VrxAmf0Size::object(VrxAmf0Object *obj)
{
    return obj != nullptr ? obj->total_size() : 0;
}

int VrxAmf0Size::ecma_array(VrxAmf0EcmaArray *arr)
{
    return arr != nullptr ? arr->total_size() : 0;
}

int VrxAmf0Size::strict_array(VrxAmf0StrictArray *arr)
{
    return arr != nullptr ? arr->total_size() : 0;
}

int VrxAmf0Size::any(VrxAmf0Any *o)
{
    // A null adds nothing to a size, whereas writing one fails.
    return o != nullptr ? o->total_size() : 0;
}

// ---------------------------------------------------------------------------
// Free readers and writers

int vrx_amf0_read_any(VrxStream *stream, VrxAmf0Any **ppvalue)
{
    // Without a place for the result the new value would have no owner, so this is refused before
    // anything is read.
    if (ppvalue == nullptr) {
        return -1;
    }
    *ppvalue = nullptr;
    VrxAmf0Any *value = nullptr;
    int ret = VrxAmf0Any::discovery(stream, &value);
    if (ret != 0) {
        return ret;
    }
    // For a container this comes back to this function for each child, so one call builds the
    // whole tree.
    ret = value->read(stream);
    if (ret != 0) {
        // Deleting the half-read value also frees the children it had taken. The caller gets null,
        // while the stream stays wherever the failed read left it.
        delete value;
        return ret;
    }
    *ppvalue = value;
    return 0;
}

int vrx_amf0_read_string(VrxStream *stream, std::string &value)
{
    // Takes the short form only; a long string fails here with its marker already consumed.
    if (read_marker(stream, RTMP_AMF0_String) != 0) {
        return -1;
    }
    return vrx_amf0_read_utf8(stream, value);
}

int vrx_amf0_write_string(VrxStream *stream, const std::string &value)
{
    // Only the short form: the codec would write a longer text as a long
    // string, which a caller of this writer did not ask for.
    if (value.size() > 0xFFFF) {
        (void)write_marker(stream, RTMP_AMF0_String);
        return -1;
    }
    // The codec writes marker, length and text in one go, so no marker is written beforehand.
    const uint8_t *after = flv::AMFWriteString(here(stream), end_of(stream), value.data(), value.size());
    if (after == nullptr) {
        // As before: the marker, and the length when it fits.
        if (write_marker(stream, RTMP_AMF0_String) == 0 && stream->require(2)) {
            stream->write_2bytes((int16_t)(uint16_t)value.size());
        }
        return -1;
    }
    return moved(stream, after);
}

int vrx_amf0_read_long_string(VrxStream *stream, std::string &value)
{
    if (read_marker(stream, RTMP_AMF0_LongString) != 0) {
        return -1;
    }
    return vrx_amf0_read_long_utf8(stream, value);
}

int vrx_amf0_write_long_string(VrxStream *stream, const std::string &value)
{
    // Here the marker goes out first and on its own, so it stays in the stream when the text
    // behind it does not fit.
    if (write_marker(stream, RTMP_AMF0_LongString) != 0) {
        return -1;
    }
    return vrx_amf0_write_long_utf8(stream, value);
}

int vrx_amf0_read_boolean(VrxStream *stream, bool &value)
{
    if (read_marker(stream, RTMP_AMF0_Boolean) != 0) {
        return -1;
    }
    uint8_t b = 0;
    // On failure the caller's value is untouched, because the byte goes into a local first.
    if (moved(stream, flv::AMFReadBoolean(here(stream), end_of(stream), &b)) != 0) {
        return -1;
    }
    // Any byte other than 0 counts as true, so a 2 on the wire reads as true and is written back
    // as 1.
    value = b != 0;
    return 0;
}

int vrx_amf0_write_boolean(VrxStream *stream, bool value)
{
    // The marker is passed along for the failure case: with a single byte left the marker is
    // written, the value is not, and the result is -1.
    return moved(stream, flv::AMFWriteBoolean(here(stream), end_of(stream), value ? 1 : 0), RTMP_AMF0_Boolean);
}

int vrx_amf0_read_number(VrxStream *stream, double &value)
{
    if (read_marker(stream, RTMP_AMF0_Number) != 0) {
        return -1;
    }
    return moved(stream, flv::AMFReadDouble(here(stream), end_of(stream), &value));
}

int vrx_amf0_write_number(VrxStream *stream, double value)
{
    // Takes 9 bytes. With fewer left only the marker is written, when it fits, and the result is
    // -1.
    return moved(stream, flv::AMFWriteDouble(here(stream), end_of(stream), value), RTMP_AMF0_Number);
}

int vrx_amf0_read_null(VrxStream *stream)
{
    return read_marker(stream, RTMP_AMF0_Null);
}

int vrx_amf0_write_null(VrxStream *stream)
{
    // No failure marker is passed: the marker is the whole value, so when it does not fit there is
    // no smaller part to write.
    return moved(stream, flv::AMFWriteNull(here(stream), end_of(stream)));
}

int vrx_amf0_read_undefined(VrxStream *stream)
{
    return read_marker(stream, RTMP_AMF0_Undefined);
}

int vrx_amf0_write_undefined(VrxStream *stream)
{
    return moved(stream, flv::AMFWriteUndefined(here(stream), end_of(stream)));
}

namespace _vrx_internal {

int vrx_amf0_read_utf8(VrxStream *stream, std::string &value)
{
    return read_text(stream, value, false);
}

int vrx_amf0_write_utf8(VrxStream *stream, const std::string &value)
{
    // The 16-bit length cannot describe a longer text; writing its low bits
    // would corrupt everything behind it.
    if (value.size() > 0xFFFF) {
        return -1;
    }
    return write_text(stream, value, false);
}

int vrx_amf0_read_long_utf8(VrxStream *stream, std::string &value)
{
    return read_text(stream, value, true);
}

int vrx_amf0_write_long_utf8(VrxStream *stream, const std::string &value)
{
    // The stream's lengths are signed 32-bit.
    if (value.size() > 0x7FFFFFFFu) {
        return -1;
    }
    return write_text(stream, value, true);
}

bool vrx_amf0_is_object_eof(VrxStream *stream)
{
    // Fewer than 3 bytes is a plain no rather than an error, so discovery can go on to look at a
    // lone marker.
    if (stream == nullptr || !stream->require(3)) {
        return false;
    }
    // Looks at the bytes in place and leaves the position alone, which lets discovery try this
    // before anything else.
    const uint8_t *p = (const uint8_t *)stream->data() + stream->pos();
    return p[0] == 0x00 && p[1] == 0x00 && p[2] == 0x09;
}

int vrx_amf0_write_object_eof(VrxStream *stream, VrxAmf0ObjectEOF *value)
{
    if (value == nullptr) {
        return -1;
    }
    return value->write(stream);
}

int vrx_amf0_write_any(VrxStream *stream, VrxAmf0Any *value)
{
    // This makes a null element fail the container that holds it, so the output does not silently
    // lack a value.
    if (value == nullptr) {
        return -1;
    }
    return value->write(stream);
}

// ---------------------------------------------------------------------------
// Simple values

VrxAmf0String::VrxAmf0String(const char *v) : value(v != nullptr ? v : "")
{
    marker = RTMP_AMF0_String;
}

VrxAmf0String::~VrxAmf0String() = default;

int VrxAmf0String::total_size()
{
    return VrxAmf0Size::str(value);
}

int VrxAmf0String::read(VrxStream *stream)
{
    // Replaces the constructor's empty text with what the stream holds. The read checks the marker
    // that discovery left in place.
    return vrx_amf0_read_string(stream, value);
}

int VrxAmf0String::write(VrxStream *stream)
{
    return vrx_amf0_write_string(stream, value);
}

VrxAmf0Any *VrxAmf0String::copy()
{
    VrxAmf0String *copy = new VrxAmf0String();
    // Assigned as a string and not passed to the constructor, which takes a C string and would cut
    // a text at its first zero byte.
    copy->value = value;
    return copy;
}

VrxAmf0LongString::VrxAmf0LongString(const char *v) : value(v != nullptr ? v : "")
{
    marker = RTMP_AMF0_LongString;
}

VrxAmf0LongString::~VrxAmf0LongString() = default;

int VrxAmf0LongString::total_size()
{
    return VrxAmf0Size::long_str(value);
}

int VrxAmf0LongString::read(VrxStream *stream)
{
    return vrx_amf0_read_long_string(stream, value);
}

int VrxAmf0LongString::write(VrxStream *stream)
{
    return vrx_amf0_write_long_string(stream, value);
}

VrxAmf0Any *VrxAmf0LongString::copy()
{
    VrxAmf0LongString *copy = new VrxAmf0LongString();
    // As with the short string, assigning keeps zero bytes inside the text.
    copy->value = value;
    return copy;
}

VrxAmf0Boolean::VrxAmf0Boolean(bool v) : value(v)
{
    marker = RTMP_AMF0_Boolean;
}

VrxAmf0Boolean::~VrxAmf0Boolean() = default;

int VrxAmf0Boolean::total_size()
{
    return VrxAmf0Size::boolean();
}

int VrxAmf0Boolean::read(VrxStream *stream)
{
    return vrx_amf0_read_boolean(stream, value);
}

int VrxAmf0Boolean::write(VrxStream *stream)
{
    return vrx_amf0_write_boolean(stream, value);
}

VrxAmf0Any *VrxAmf0Boolean::copy()
{
    return new VrxAmf0Boolean(value);
}

VrxAmf0Number::VrxAmf0Number(double v) : value(v)
{
    marker = RTMP_AMF0_Number;
}

VrxAmf0Number::~VrxAmf0Number() = default;

int VrxAmf0Number::total_size()
{
    return VrxAmf0Size::number();
}

int VrxAmf0Number::read(VrxStream *stream)
{
    return vrx_amf0_read_number(stream, value);
}

int VrxAmf0Number::write(VrxStream *stream)
{
    return vrx_amf0_write_number(stream, value);
}

VrxAmf0Any *VrxAmf0Number::copy()
{
    return new VrxAmf0Number(value);
}

VrxAmf0Null::VrxAmf0Null()
{
    marker = RTMP_AMF0_Null;
}

VrxAmf0Null::~VrxAmf0Null() = default;

int VrxAmf0Null::total_size()
{
    return VrxAmf0Size::null();
}

int VrxAmf0Null::read(VrxStream *stream)
{
    return vrx_amf0_read_null(stream);
}

int VrxAmf0Null::write(VrxStream *stream)
{
    return vrx_amf0_write_null(stream);
}

VrxAmf0Any *VrxAmf0Null::copy()
{
    return new VrxAmf0Null();
}

VrxAmf0Undefined::VrxAmf0Undefined()
{
    marker = RTMP_AMF0_Undefined;
}

VrxAmf0Undefined::~VrxAmf0Undefined() = default;

int VrxAmf0Undefined::total_size()
{
    return VrxAmf0Size::undefined();
}

int VrxAmf0Undefined::read(VrxStream *stream)
{
    return vrx_amf0_read_undefined(stream);
}

int VrxAmf0Undefined::write(VrxStream *stream)
{
    return vrx_amf0_write_undefined(stream);
}

VrxAmf0Any *VrxAmf0Undefined::copy()
{
    return new VrxAmf0Undefined();
}

VrxAmf0ObjectEOF::VrxAmf0ObjectEOF()
{
    marker = RTMP_AMF0_ObjectEnd;
}

VrxAmf0ObjectEOF::~VrxAmf0ObjectEOF() = default;

int VrxAmf0ObjectEOF::total_size()
{
    return VrxAmf0Size::object_eof();
}

int VrxAmf0ObjectEOF::read(VrxStream *stream)
{
    // Reads the object end as the empty name that it begins with, then its marker. Each check
    // consumes what it has read, so a mismatch leaves the stream part way in.
    if (!stream->require(2)) {
        return -1;
    }
    if (stream->read_2bytes() != 0) {
        return -1;
    }
    return read_marker(stream, RTMP_AMF0_ObjectEnd);
}

int VrxAmf0ObjectEOF::write(VrxStream *stream)
{
    return moved(stream, flv::AMFWriteObjectEnd(here(stream), end_of(stream)));
}

VrxAmf0Any *VrxAmf0ObjectEOF::copy()
{
    return new VrxAmf0ObjectEOF();
}

// ---------------------------------------------------------------------------
// VrxUnSortedHashtable

VrxUnSortedHashtable::VrxUnSortedHashtable() = default;

VrxUnSortedHashtable::~VrxUnSortedHashtable()
{
    clear();
}

int VrxUnSortedHashtable::count()
{
    // Replaced pairs stay in the list as holes until compact() runs, so they are taken off: 5
    // entries with 2 holes give 3.
    return (int)(m_properties.size() - m_holes);
}

void VrxUnSortedHashtable::clear()
{
    for (auto &p : m_properties) {
        // The table owns its values. The pointer in a hole is null, and deleting null does
        // nothing.
        delete p.second;
    }
    m_properties.clear();
    // List, index and hole count describe the same pairs and must be reset together: an index left
    // behind would lead get_property() to positions that no longer exist.
    m_index.clear();
    m_holes = 0;
}

// Closes the gaps in one pass and keeps the order of the live pairs. The accessors by index call
// it first, so a hole is not visible from outside.
void VrxUnSortedHashtable::compact()
{
    if (m_holes == 0) {
        return;
    }
    size_t to = 0;
    for (size_t from = 0; from < m_properties.size(); ++from) {
        if (m_properties[from].second == nullptr) {
            continue;
        }
        if (to != from) {
            m_properties[to] = std::move(m_properties[from]);
            // The index stores positions, so a pair that moves needs its entry renewed. The key is
            // read from the new place because the move has emptied the old one.
            m_index[m_properties[to].first] = to;
        }
        ++to;
    }
    // The slots cut off here are holes or pairs already moved forward. Their raw pointers may
    // still be set, but dropping a pair does not delete its value, so each value keeps one owner.
    m_properties.resize(to);
    m_holes = 0;
}

std::string VrxUnSortedHashtable::key_at(int index)
{
    compact();
    if (index < 0 || (size_t)index >= m_properties.size()) {
        return std::string();
    }
    return m_properties[(size_t)index].first;
}

const char *VrxUnSortedHashtable::key_raw_at(int index)
{
    // The pointer goes into the stored key and lasts only until the table is changed, since
    // compacting moves keys. A bad index gives null here, but an empty string from key_at().
    compact();
    if (index < 0 || (size_t)index >= m_properties.size()) {
        return nullptr;
    }
    return m_properties[(size_t)index].first.data();
}

VrxAmf0Any *VrxUnSortedHashtable::value_at(int index)
{
    compact();
    if (index < 0 || (size_t)index >= m_properties.size()) {
        return nullptr;
    }
    return m_properties[(size_t)index].second;
}

// Takes ownership of value. Replacing a name deletes the earlier value, so pointers to it obtained
// before become invalid, and the name's index changes because the pair goes to the end. With a and
// b stored, setting a again gives the order b, a.
void VrxUnSortedHashtable::set(const std::string &key, VrxAmf0Any *value)
{
    // A null pointer marks a hole, so it cannot be stored as a value; the call leaves an existing
    // pair of that name as it is.
    if (value == nullptr) {
        return;
    }
    // One lookup both finds the name and, when it is new, enters it with the position that
    // emplace_back fills below. The two must stay in step.
    auto found = m_index.try_emplace(key, m_properties.size());
    if (!found.second) {
        // The earlier pair becomes a hole; the name moves to the end.
        auto &old = m_properties[found.first->second];
        delete old.second;
        old.second = nullptr;
        old.first.clear();
        ++m_holes;
        // The size before the append is the index of the new pair. The reference to the old pair
        // must not be used past this block, because appending can reallocate the list.
        found.first->second = m_properties.size();
    }
    m_properties.emplace_back(key, value);
    // Holes never outnumber the properties: the list stays within twice
    // what it holds.
    if (m_holes > m_properties.size() / 2) {
        compact();
    }
}

VrxAmf0Any *VrxUnSortedHashtable::get_property(const std::string &name)
{
    auto it = m_index.find(name);
    // set() moves the index on to the new pair when it makes a hole, so an entry found here leads
    // to a live value. The table still owns what is returned.
    return it != m_index.end() ? m_properties[it->second].second : nullptr;
}

VrxAmf0Any *VrxUnSortedHashtable::ensure_property_string(const std::string &name)
{
    VrxAmf0Any *prop = get_property(name);
    // Nothing is created or converted: a missing name and a value of another type both give null.
    // A long string does not count as a string.
    return prop != nullptr && prop->is_string() ? prop : nullptr;
}

VrxAmf0Any *VrxUnSortedHashtable::ensure_property_number(const std::string &name)
{
    VrxAmf0Any *prop = get_property(name);
    return prop != nullptr && prop->is_number() ? prop : nullptr;
}

void VrxUnSortedHashtable::copy(VrxUnSortedHashtable *src)
{
    // Copying from itself is refused because set() would change the list while the loop runs over
    // it.
    if (src == nullptr || src == this) {
        return;
    }
    // Adds to what the table already holds, and a name present in both gets the source's value.
    // Holes are skipped without compacting the source, and the source's order is kept.
    for (auto &p : src->m_properties) {
        if (p.second != nullptr) {
            set(p.first, p.second->copy());
        }
    }
}

}  // namespace _vrx_internal

}  // namespace vrx
