// AMF0 values through a handle, for stream code that parses and inspects
// command payloads outside the protocol engine: parsing one value from
// bytes, the typed reads, the properties of objects and ECMA arrays, the
// elements of strict arrays, writing a value back and a printed dump.
//
// A handle is a vrx::VrxAmf0Any of the RTMP stack's AMF0 codec
// (rtmp/rtmp_protocol_amf0.h); these functions only forward to it.  A value
// returned by parse or create belongs to the caller (vrx_amf0_free); one
// returned by a property or element read is borrowed from its container;
// the set and append functions take the value they are handed.  A container
// function given a value of another type answers as for an empty container
// (0, null) and changes nothing; a typed read of another type gives "",
// false or 0.
//
// A value tree is used by one thread at a time.
#pragma once

namespace vrx {

extern "C" {
typedef void *vrx_amf0_t;

// The first value of data[0, size) and the bytes it took (*nparsed); null
// when the bytes hold no whole value of a supported type.  Bytes after the
// value are left alone: a sequence is parsed by calling again behind it.
vrx_amf0_t vrx_amf0_parse(char *data, int size, int *nparsed);
vrx_amf0_t vrx_amf0_create_number(double value);
vrx_amf0_t vrx_amf0_create_ecma_array();
vrx_amf0_t vrx_amf0_create_strict_array();
vrx_amf0_t vrx_amf0_create_object();
// Null is ignored.
void vrx_amf0_free(vrx_amf0_t amf0);
// Releases a text of vrx_amf0_human_print; null is ignored.
void vrx_amf0_free_bytes(char *data);

// The encoded size, and the encoding into data[0, size): 0, 3038 for a
// null buffer or a size not positive, 2009 when the value does not fit.
int vrx_amf0_size(vrx_amf0_t amf0);
int vrx_amf0_serialize(vrx_amf0_t amf0, char *data, int size);

bool vrx_amf0_is_string(vrx_amf0_t amf0);
bool vrx_amf0_is_boolean(vrx_amf0_t amf0);
bool vrx_amf0_is_number(vrx_amf0_t amf0);
bool vrx_amf0_is_null(vrx_amf0_t amf0);
bool vrx_amf0_is_object(vrx_amf0_t amf0);
bool vrx_amf0_is_ecma_array(vrx_amf0_t amf0);
bool vrx_amf0_is_strict_array(vrx_amf0_t amf0);

// The string's own text, valid while the value lives unchanged.
const char *vrx_amf0_to_string(vrx_amf0_t amf0);
bool vrx_amf0_to_boolean(vrx_amf0_t amf0);
double vrx_amf0_to_number(vrx_amf0_t amf0);
void vrx_amf0_set_number(vrx_amf0_t amf0, double value);

int vrx_amf0_object_property_count(vrx_amf0_t amf0);
const char *vrx_amf0_object_property_name_at(vrx_amf0_t amf0, int index);
vrx_amf0_t vrx_amf0_object_property_value_at(vrx_amf0_t amf0, int index);
// The first property of that name, or null.
vrx_amf0_t vrx_amf0_object_property(vrx_amf0_t amf0, const char *name);
// Replaces a property of the same name (moving it last) or appends it.
void vrx_amf0_object_property_set(vrx_amf0_t amf0, const char *name, vrx_amf0_t value);
void vrx_amf0_object_clear(vrx_amf0_t amf0);

int vrx_amf0_ecma_array_property_count(vrx_amf0_t amf0);
const char *vrx_amf0_ecma_array_property_name_at(vrx_amf0_t amf0, int index);
vrx_amf0_t vrx_amf0_ecma_array_property_value_at(vrx_amf0_t amf0, int index);
vrx_amf0_t vrx_amf0_ecma_array_property(vrx_amf0_t amf0, const char *name);
void vrx_amf0_ecma_array_property_set(vrx_amf0_t amf0, const char *name, vrx_amf0_t value);

int vrx_amf0_strict_array_property_count(vrx_amf0_t amf0);
vrx_amf0_t vrx_amf0_strict_array_property_at(vrx_amf0_t amf0, int index);
void vrx_amf0_strict_array_append(vrx_amf0_t amf0, vrx_amf0_t value);

// The value's dump (one line per value, members indented four spaces a
// level, numbers with one decimal: "Number 2.0") as a new text;
// its address and length (without the NUL) also go to *pdata and *psize
// when those are not null.  Null for a null value or an empty dump.
char *vrx_amf0_human_print(vrx_amf0_t amf0, char **pdata, int *psize);
}

}  // namespace vrx
