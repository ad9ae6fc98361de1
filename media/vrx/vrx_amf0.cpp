/*
 * Gives C callers AMF0 values as opaque handles by forwarding to the shared codec's value classes.
 * A handle is cast back to its value, narrowed to a container type where one is needed, and passed
 * to small templates that answer for null, so the exported functions hold little logic of their
 * own. Parsing and serializing run over a VrxStream that lives for one call, so no state is kept
 * here between calls; what lasts sits in the value tree, which is released through its root
 * handle.
 */
#include "vrx_amf0.h"

#include "rtmp/rtmp_protocol_amf0.h"
#include "rtmp/rtmp_kernel_stream.h"

namespace vrx {

namespace {

constexpr int kEncodeFailed = 2009;
constexpr int kStreamRefused = 3038;

// The cast checks nothing: any object pointer converts to vrx_amf0_t, so a handle of another kind
// compiles and goes wrong only at run time.
VrxAmf0Any *any(vrx_amf0_t v) { return static_cast<VrxAmf0Any *>(v); }
VrxAmf0Object *object_of(vrx_amf0_t v) { return v ? any(v)->to_object() : nullptr; }
VrxAmf0EcmaArray *ecma_of(vrx_amf0_t v) { return v ? any(v)->to_ecma_array() : nullptr; }
VrxAmf0StrictArray *strict_of(vrx_amf0_t v) { return v ? any(v)->to_strict_array() : nullptr; }

// Objects and ECMA arrays share their property functions; a null
// container (a value of another type) answers as an empty one.
template <class C>
int count_of(C *c)
{
    return c ? c->count() : 0;
}
template <class C>
const char *name_at(C *c, int index)
{
    return c ? c->key_raw_at(index) : nullptr;
}
template <class C>
vrx_amf0_t value_at(C *c, int index)
{
    return c ? c->value_at(index) : nullptr;
}
template <class C>
vrx_amf0_t property(C *c, const char *name)
{
    return c && name ? c->get_property(name) : nullptr;
}
template <class C>
void set_property(C *c, const char *name, vrx_amf0_t value)
{
    if (c && name) c->set(name, any(value));
}

// The shared codec also reads the long string, which this library's
// peers never send and its callers do not take: a tree holding one is
// refused as an unknown type would be.
bool holds_long_string(VrxAmf0Any *v, int depth = 0)
{
    if (v == nullptr || depth > VRX_AMF0_MAX_NESTING_DEPTH) return false;
    if (v->is_long_string()) return true;
    // Containers are searched depth first and the first hit ends the walk: a long string in a
    // strict array inside an object is found at depth 2. Property names are not looked at.
    if (VrxAmf0Object *o = v->to_object()) {
        for (int i = 0; i < o->count(); ++i)
            if (holds_long_string(o->value_at(i), depth + 1)) return true;
    } else if (VrxAmf0EcmaArray *a = v->to_ecma_array()) {
        for (int i = 0; i < a->count(); ++i)
            if (holds_long_string(a->value_at(i), depth + 1)) return true;
    } else if (VrxAmf0StrictArray *s = v->to_strict_array()) {
        for (int i = 0; i < s->count(); ++i)
            if (holds_long_string(s->at(i), depth + 1)) return true;
    }
    return false;
}

}  // namespace

extern "C" {

vrx_amf0_t vrx_amf0_parse(char *data, int size, int *nparsed)
{
    VrxStream stream;
    if (stream.initialize(data, size) != 0) return nullptr;
    VrxAmf0Any *value = nullptr;
    if (vrx_amf0_read_any(&stream, &value) != 0) return nullptr;
    // The whole tree goes at once, since the caller gets no handle to it; *nparsed is left
    // unwritten on this and the other failures.
    if (holds_long_string(value)) {
        delete value;
        return nullptr;
    }
    // With a number (9 bytes) followed by a boolean (2 bytes) in 11 bytes, this gives 9; the
    // caller goes on at data + 9 with size 2.
    if (nparsed != nullptr) *nparsed = stream.pos();
    return value;
}

vrx_amf0_t vrx_amf0_create_number(double value) { return VrxAmf0Any::number(value); }
vrx_amf0_t vrx_amf0_create_ecma_array() { return VrxAmf0Any::ecma_array(); }
vrx_amf0_t vrx_amf0_create_strict_array() { return VrxAmf0Any::strict_array(); }
vrx_amf0_t vrx_amf0_create_object() { return VrxAmf0Any::object(); }

// For roots only: a value borrowed from a container, or already set or appended into one, would be
// deleted a second time with it.
void vrx_amf0_free(vrx_amf0_t amf0) { delete any(amf0); }
void vrx_amf0_free_bytes(char *data) { delete[] data; }

int vrx_amf0_size(vrx_amf0_t amf0) { return VrxAmf0Size::any(any(amf0)); }

int vrx_amf0_serialize(vrx_amf0_t amf0, char *data, int size)
{
    VrxStream stream;
    if (stream.initialize(data, size) != 0) return kStreamRefused;
    // Measured before writing, so a value that is too large leaves data untouched: a number needs
    // 9 bytes, and a size of 8 gives 2009. A null value gives 2009 as well.
    if (amf0 == nullptr || any(amf0)->total_size() > size) return kEncodeFailed;
    return any(amf0)->write(&stream) == 0 ? 0 : kEncodeFailed;
}

bool vrx_amf0_is_string(vrx_amf0_t amf0) { return amf0 && any(amf0)->is_string(); }
bool vrx_amf0_is_boolean(vrx_amf0_t amf0) { return amf0 && any(amf0)->is_boolean(); }
bool vrx_amf0_is_number(vrx_amf0_t amf0) { return amf0 && any(amf0)->is_number(); }
// A null handle is not an AMF0 null: it answers false here as in the other type tests.
bool vrx_amf0_is_null(vrx_amf0_t amf0) { return amf0 && any(amf0)->is_null(); }
bool vrx_amf0_is_object(vrx_amf0_t amf0) { return amf0 && any(amf0)->is_object(); }
bool vrx_amf0_is_ecma_array(vrx_amf0_t amf0) { return amf0 && any(amf0)->is_ecma_array(); }
bool vrx_amf0_is_strict_array(vrx_amf0_t amf0) { return amf0 && any(amf0)->is_strict_array(); }

const char *vrx_amf0_to_string(vrx_amf0_t amf0) { return amf0 ? any(amf0)->to_str_raw() : ""; }
bool vrx_amf0_to_boolean(vrx_amf0_t amf0) { return amf0 && any(amf0)->to_boolean(); }
double vrx_amf0_to_number(vrx_amf0_t amf0) { return amf0 ? any(amf0)->to_number() : 0.0; }
void vrx_amf0_set_number(vrx_amf0_t amf0, double value)
{
    if (amf0) any(amf0)->set_number(value);
}

int vrx_amf0_object_property_count(vrx_amf0_t amf0) { return count_of(object_of(amf0)); }
const char *vrx_amf0_object_property_name_at(vrx_amf0_t amf0, int index) { return name_at(object_of(amf0), index); }
vrx_amf0_t vrx_amf0_object_property_value_at(vrx_amf0_t amf0, int index) { return value_at(object_of(amf0), index); }
vrx_amf0_t vrx_amf0_object_property(vrx_amf0_t amf0, const char *name) { return property(object_of(amf0), name); }
void vrx_amf0_object_property_set(vrx_amf0_t amf0, const char *name, vrx_amf0_t value)
{
    set_property(object_of(amf0), name, value);
}

void vrx_amf0_object_clear(vrx_amf0_t amf0)
{
    if (VrxAmf0Object *o = object_of(amf0)) o->clear();
}

// An object handle counts 0 here, as an ECMA array does in the object functions, so code that
// accepts both must test the type first.
int vrx_amf0_ecma_array_property_count(vrx_amf0_t amf0) { return count_of(ecma_of(amf0)); }
const char *vrx_amf0_ecma_array_property_name_at(vrx_amf0_t amf0, int index) { return name_at(ecma_of(amf0), index); }
vrx_amf0_t vrx_amf0_ecma_array_property_value_at(vrx_amf0_t amf0, int index) { return value_at(ecma_of(amf0), index); }
vrx_amf0_t vrx_amf0_ecma_array_property(vrx_amf0_t amf0, const char *name) { return property(ecma_of(amf0), name); }
void vrx_amf0_ecma_array_property_set(vrx_amf0_t amf0, const char *name, vrx_amf0_t value)
{
    set_property(ecma_of(amf0), name, value);
}

int vrx_amf0_strict_array_property_count(vrx_amf0_t amf0)
{
    VrxAmf0StrictArray *s = strict_of(amf0);
    return s ? s->count() : 0;
}

vrx_amf0_t vrx_amf0_strict_array_property_at(vrx_amf0_t amf0, int index)
{
    VrxAmf0StrictArray *s = strict_of(amf0);
    return s ? s->at(index) : nullptr;
}

void vrx_amf0_strict_array_append(vrx_amf0_t amf0, vrx_amf0_t value)
{
    if (VrxAmf0StrictArray *s = strict_of(amf0)) s->append(any(value));
}

// For a null value *pdata and *psize are not written.
char *vrx_amf0_human_print(vrx_amf0_t amf0, char **pdata, int *psize)
{
    // This library's dump prints numbers with one decimal.
    return amf0 ? vrx_amf0_dump_text(vrx_amf0_dump(any(amf0), 1), pdata, psize) : nullptr;
}

}  // extern "C"

}  // namespace vrx
