// Reading SOAP replies and writing request values: elements are found by
// local name (whatever prefix the device used), texts read as numbers,
// booleans, durations and ONVIF enumerations, copied into the context's
// arena, and the records several operations share filled from them.
// Readers are lenient: a missing element gives 0, null or a count of 0.
//
// Before any text reaches TinyXML it passes hxml_check_xml: no document
// type declaration (so no entity of the document's own, no external
// entity, nothing fetched), at most kXmlMaxDepth nested elements (TinyXML
// parses recursively), at most kXmlMaxAttributes attributes on an element
// (TinyXML checks each against the others), at most kSoapMaxReply bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "soap/soap_core.h"

class TiXmlDocument;
class TiXmlElement;

constexpr int kXmlMaxDepth = 48;
// An envelope declares a few dozen namespaces; no reply needs more than this
// on one element.
constexpr int kXmlMaxAttributes = 512;
// Most entries any array reader takes from one reply.
constexpr int kXmlMaxArray = 256;

// 0 when the text may be parsed; otherwise the reason.
const char *hxml_check_xml(const char *text, size_t len);
// The text with every byte that is not part of a well-formed UTF-8
// character replaced by '?' (what the parser is given).
std::string hxml_utf8_sanitize(const char *text, size_t len);

// The text made into `doc` (an empty document) without TinyXML's parser,
// when every part of it is plain: white space and a plain XML declaration
// before the root; elements with ASCII names and attributes (quoted ASCII
// values without entities, no name twice), each holding either elements
// (white space between them dropped) or one text of printable ASCII
// without entities that neither starts nor ends with a space and has no
// two in a row; closing tags written `</name>` with the opening tag's
// name; nothing but white space after the root.  The document is the one
// TinyXML's parse of the same text gives (TinyXML reads such text one
// character at a time; replies are mostly this).  False, with `doc` left
// empty, for anything else (comments, CDATA, entities, mixed content,
// non-ASCII, truncation...), which TinyXML then reads, refusing what it
// refuses.  Any text may be given: what it takes, hxml_check_xml takes
// too (it declines deeper nesting and more attributes than the check
// allows, and every declaration).
bool hxml_scan_document(const char *text, size_t len, TiXmlDocument *doc);
// Parses `text` into the view (any previous document is released).
// 0, or -1 with the view holding what was found.  The document is
// TinyXML's parse of the text, but for one thing: when the envelope's
// attributes are all namespace declarations and the scan read the reply,
// they are kept beside the document, not as attributes (hxml_namespace_of
// finds them; nothing else reads them).  `scan` false: TinyXML reads
// every text (the tests compare the two readers).
int hxml_build_xml_doc(const char *text, xmlDoc_t *view, bool scan = true);
// Makes the declarations a read reply keeps beside its document attributes
// of its envelope again: the whole document of TinyXML's parse, for
// printing or comparing it.  Any other document is left as it is.
void hxml_whole_document(TiXmlDocument *doc);
void hxml_free_doc(xmlDoc_t *view);

const char *hxml_local_name(const char *name);
// The namespace URI an element's prefix stands for, searching its own and
// its ancestors' declarations ("" when undeclared).
const char *hxml_namespace_of(TiXmlElement *e);

TiXmlElement *hxml_first_child_ignore_ns(TiXmlElement *e, const char *name);
TiXmlElement *hxml_get_element(TiXmlElement *e, const char *name);
TiXmlElement *hxml_get_element__va(TiXmlElement *e, ...);  // names, then nullptr
TiXmlElement *hxml_next_sibling_ignore_ns(TiXmlElement *e, const char *name);
int hxml_get_array_count_ignore_ns(TiXmlElement *e, const char *name);
TiXmlElement *hxml_get_array_item_ignore_ns(TiXmlElement *e, int n, const char *name);
const char *hxml_get_attr(TiXmlElement *e, const char *name);
char *hxml_get_dup_attr(soap *s, TiXmlElement *e, const char *name);
const char *hxml_text(TiXmlElement *e);

const char *hxml_get_value(TiXmlElement *e, const char *name);
const char *hxml_get_value__va(TiXmlElement *e, ...);
char *hxml_get_dup_str(soap *s, TiXmlElement *e, const char *name);
char *hxml_get_dup_str__va(soap *s, TiXmlElement *e, ...);
int hxml_get_bool(TiXmlElement *e, const char *name);
int hxml_get_int(TiXmlElement *e, const char *name);
float hxml_get_float(TiXmlElement *e, const char *name);
int64_t hxml_get_duration(TiXmlElement *e, const char *name);
// Copies at most size-1 characters of a child's text; 0 when present.
int hxml_copy_value(TiXmlElement *e, const char *name, char *out, size_t size);

int hxml_get_enum__tt__VideoEncoding(TiXmlElement *e, const char *name);
int hxml_get_enum__tt__H264Profile(TiXmlElement *e, const char *name);
int hxml_get_enum__tt__AudioEncoding(TiXmlElement *e, const char *name);
int hxml_get_enum__tt__PTZPresetTourState(TiXmlElement *e, const char *name);
int hxml_get_enum__tt__IPType(TiXmlElement *e, const char *name);
int hxml_get_enum__tt__OSDType(TiXmlElement *e, const char *name);
int hxml_get_enum_tt__Duplex(TiXmlElement *e, const char *name);

// Shared records.
struct tt__IPAddress {
    int Type;  // 0 IPv4, 1 IPv6
    char *IPv4Address;
    char *IPv6Address;
};
struct tt__MulticastConfiguration {
    tt__IPAddress *Address;
    int Port;
    int TTL;
    int AutoStart;
};
struct tt__IntRange {
    int Min, Max;
};
struct tt__FloatRange {
    float Min, Max;
};
struct tt__VideoResolution {
    int Width, Height;
};
struct tt__H264Configuration {
    int GovLength;
    int H264Profile;
};
struct tt__VideoRateControl {
    int FrameRateLimit;
    int EncodingInterval;
    int BitrateLimit;
};
struct tt__VideoEncoderConfiguration {
    char *Name;
    int UseCount;
    char *token;
    int Encoding;
    tt__VideoResolution *Resolution;
    float Quality;
    tt__VideoRateControl *RateControl;
    void *MPEG4;
    tt__H264Configuration *H264;
    tt__MulticastConfiguration *Multicast;
    int64_t SessionTimeout;
};
struct tt__VideoRateControl2 {
    float FrameRateLimit;
    int BitrateLimit;
    int *ConstantBitRate;
};
struct tt__VideoEncoder2Configuration {
    char *Name;
    int UseCount;
    char *token;
    char *Encoding;
    tt__VideoResolution *Resolution;
    tt__VideoRateControl2 *RateControl;
    tt__MulticastConfiguration *Multicast;
    float Quality;
    int *GovLength;
    char *Profile;
    int *GuaranteedFrameRate;
};
struct tt__VideoEncoder2ConfigurationOptions {
    char *Encoding;
    tt__FloatRange *QualityRange;
    int __sizeResolutionsAvailable;
    tt__VideoResolution *ResolutionsAvailable;
    tt__IntRange *BitrateRange;
    char *GovLengthRange;
    char *FrameRatesSupported;
    char *ProfilesSupported;
    int *ConstantBitRateSupported;
    int *GuaranteedFrameRateSupported;
};
struct tt__SourceConfiguration {  // video or audio source configuration
    char *Name;
    int UseCount;
    char *token;
    char *SourceToken;
};
struct tt__AudioEncoderConfiguration {
    char *Name;
    int UseCount;
    char *token;
    int Encoding;
    int Bitrate;
    int SampleRate;
    tt__MulticastConfiguration *Multicast;
    int64_t SessionTimeout;
};
struct tt__ConfigurationRef {  // analytics configuration: Name, UseCount, token
    char *Name;
    int UseCount;
    char *token;
};
struct tt__Profile {
    char *Name;
    tt__SourceConfiguration *VideoSourceConfiguration;
    tt__SourceConfiguration *AudioSourceConfiguration;
    tt__VideoEncoderConfiguration *VideoEncoderConfiguration;
    tt__AudioEncoderConfiguration *AudioEncoderConfiguration;
    tt__ConfigurationRef *VideoAnalyticsConfiguration;
    char *token;
};
struct tt__AudioEncoder2Configuration {
    char *Name;
    int UseCount;
    char *token;
    char *Encoding;
    tt__MulticastConfiguration *Multicast;
    int Bitrate;
    int SampleRate;
};
struct ns1__ConfigurationSet {
    tt__SourceConfiguration *VideoSource;
    tt__SourceConfiguration *AudioSource;
    tt__VideoEncoder2Configuration *VideoEncoder;
    tt__AudioEncoder2Configuration *AudioEncoder;
    tt__ConfigurationRef *Analytics;
};
struct ns1__MediaProfile {
    char *Name;
    ns1__ConfigurationSet *Configurations;
    char *token;
};
struct tt__VideoSource {
    char *token;
    float Framerate;
    tt__VideoResolution *Resolution;
};
struct tt__SimpleItem {
    char *Name;
    char *Value;
};
struct tt__ElementItem {
    char *content;
    char *Name;
};
struct tt__ItemList {
    int __sizeSimpleItem;
    tt__SimpleItem *SimpleItem;
    int __sizeElementItem;
    tt__ElementItem *ElementItem;
};
struct tt__Config {
    tt__ItemList *Parameters;
    char *Name;
    char *Type;
};
struct tt__Space2DDescription {
    char *URI;
    tt__FloatRange *XRange;
    tt__FloatRange *YRange;
};
struct tt__Space1DDescription {
    char *URI;
    tt__FloatRange *XRange;
};
struct tt__Time {
    int Hour, Minute, Second;
};
struct tt__Date {
    int Year, Month, Day;
};
struct tt__DateTime {
    tt__Time *Time;
    tt__Date *Date;
};

int hxml_get_IPAddress(soap *s, TiXmlElement *e, tt__IPAddress *out);
tt__IPAddress *hxml_get_dup_IPAddress(soap *s, TiXmlElement *e);
tt__MulticastConfiguration *hxml_get_dup_MulticastConfiguration(soap *s, TiXmlElement *e);
tt__IntRange *hxml_get_dup_IntRange(soap *s, TiXmlElement *e);
tt__FloatRange *hxml_get_dup_FloatRange(soap *s, TiXmlElement *e);
tt__VideoResolution *hxml_get_dup_VideoResolution(soap *s, TiXmlElement *e);
tt__H264Configuration *hxml_get_dup_H264Configuration(soap *s, TiXmlElement *e);
int *hxml_get_dup_Int(soap *s, TiXmlElement *e, const char *name);
int *hxml_get_dup_Bool(soap *s, TiXmlElement *e, const char *name);
tt__DateTime *hxml_get_dup_DateTime(soap *s, TiXmlElement *e);
tt__VideoResolution *hxml_get_dup_VideoResolution2Array(soap *s, TiXmlElement *first, const char *name, int *count);
tt__Space2DDescription *hxml_get_dup_Space2DDescription_array(soap *s, TiXmlElement *first, const char *name,
                                                              int *count);
tt__Space1DDescription *hxml_get_dup_Space1DDescription_array(soap *s, TiXmlElement *first, const char *name,
                                                              int *count);
tt__VideoEncoderConfiguration *hxml_get_dup_VideoEncoderConfiguration(soap *s, TiXmlElement *e);
tt__VideoEncoder2Configuration *hxml_get_dup_VideoEncoder2Configurations(soap *s, TiXmlElement *e,
                                                                         tt__VideoEncoder2Configuration *rec);
tt__VideoEncoder2ConfigurationOptions *hxml_get_dup_VideoEncoder2ConfigurationsOptions(
    soap *s, TiXmlElement *e, tt__VideoEncoder2ConfigurationOptions *rec);
int hxml_get_Profile(soap *s, TiXmlElement *e, tt__Profile *rec);
int hxml_get_media2_Profile(soap *s, TiXmlElement *e, ns1__MediaProfile *rec);
int hxml_get_VideoSource(soap *s, TiXmlElement *e, tt__VideoSource *rec);
int hxml_get_Analytics_Config(soap *s, TiXmlElement *e, tt__Config *rec);

// Value writers.
char *hxml_itoa(int v, char *buf, size_t size);
char *hxml_float_to_str(float v, char *buf, size_t size);
char *hxml_duration_to_str(int64_t seconds, char *buf, size_t size);
const char *hxml_bool_to_str(int v);
const char *hxml_Duplex_to_str(int v);
const char *hxml_VideoEncoding_to_str(int v);
const char *hxml_H264Profile_to_str(int v);
const char *hxml_IPType_to_str(int v);
const char *hxml_OSDType_to_str(int v);
const char *hxml_TransportProtocol_to_str(int v);

// The reply elements named `name` from `first` on, at most `max`
// (kXmlMaxArray unless the list has a larger bound of its own), as an
// arena array of T each filled by `fill`; count stored.
template <class T, class F>
T *hxml_read_array(soap *s, TiXmlElement *first, const char *name, int *count, F fill, int max = kXmlMaxArray)
{
    int n = hxml_get_array_count_ignore_ns(first, name);
    if (n > max) n = max;
    *count = 0;
    if (n <= 0) return nullptr;
    T *arr = soap_new_rec<T>(s, n);
    if (!arr) return nullptr;
    for (int i = 0; i < n; ++i) {
        TiXmlElement *it = hxml_get_array_item_ignore_ns(first, i, name);
        if (it) fill(it, &arr[i]);
    }
    *count = n;
    return arr;
}
