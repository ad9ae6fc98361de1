// Readers of "a=rtpmap" and "a=fmtp" values; see sdp_attr.h.
#include "rtsp/sdp_attr.h"

#include <stddef.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "base64/base64.h"
#include "securec.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// CR and LF end a value just as the terminating zero does, so a value still followed by the rest
// of its line break is read only up to that break.
bool is_end(char c) { return c == '\0' || c == '\r' || c == '\n'; }

// A decimal number of [s, e) read as far as it goes; saturates.
int read_int(const char *s, const char *e)
{
    // No digit at the front, as in an empty value or "-5", gives 0 rather than an error, so
    // callers that need a digit check for it themselves.
    long long v = 0;
    for (const char *p = s; p < e && is_digit(*p); ++p) {
        // Once v has passed the int maximum, further digits are consumed but not added, so v stays
        // within long long however long the number is. "99999999999" stops growing at 9999999999
        // and is returned as 0x7fffffff.
        if (v <= 0x7fffffff) v = v * 10 + (*p - '0');
    }
    return v > 0x7fffffff ? 0x7fffffff : (int)v;
}

// The leading payload type (0-127) and the blank behind it.
const char *read_payload(const char *value, int *payload)
{
    const char *p = value;
    while (is_blank(*p)) ++p;
    int v = 0;
    const char *s = p;
    while (is_digit(*p)) {
        v = v * 10 + (*p - '0');
        // Checking inside the loop rejects "300" at its third digit and keeps v from overflowing
        // on a long run of digits. Leading zeros are harmless: "0096" is 96.
        if (v > 127) return nullptr;
        ++p;
    }
    // At least one digit and a following blank are required, so "96" alone fails while "96 "
    // passes. The caller's payload is written only after this test, and the returned pointer still
    // stands on the blank.
    if (p == s || !is_blank(*p)) return nullptr;
    if (payload) *payload = v;
    return p;
}

// Copies [s, e) and terminates it, or returns false with dst untouched when the text and its zero
// do not fit. Nothing is ever truncated here: a 16 byte field takes at most 15 characters.
bool copy_text(char *dst, size_t size, const char *s, const char *e)
{
    size_t n = (size_t)(e - s);
    if (n + 1 > size) return false;
    if (n > 0) memcpy_s(dst, size, s, n);
    dst[n] = '\0';
    return true;
}

// Selects how store() converts the value text and what kind of field it writes at the key's
// offset.
enum KeyKind {
    KEY_INT,        // decimal into an int field
    KEY_TEXT,       // text into a char field of `size` bytes
    KEY_TEXT_SIX,   // text of exactly six characters
    KEY_MODE,       // MPEG-4 mode name
};

// One row of a parameter table. The offset lets the same parser fill different record types, so a
// row must be used only with the record its offsetof names. For KEY_INT and KEY_MODE the field
// must be int-sized, because store() writes sizeof(int) bytes there and ignores `size`.
struct Key {
    const char *name;
    uint32_t flag;
    KeyKind kind;
    size_t offset;
    size_t size;
};

#define H264_INT(name, flag, field) {name, flag, KEY_INT, offsetof(sdp_a_fmtp_h264_t, field), 0}
// The sizeof operand is never evaluated, so the null pointer is not dereferenced; it only yields
// the array size that bounds the copy in store().
#define H264_TEXT(name, flag, field) \
    {name, flag, KEY_TEXT, offsetof(sdp_a_fmtp_h264_t, field), sizeof(((sdp_a_fmtp_h264_t *)0)->field)}

// In the order in which a shortened name selects them.  RFC 6184 spells the
// buffer sizes "max-cpb" and "max-dpb"; the transposed spellings are taken too.
const Key kH264Keys[] = {
    H264_INT("deint-buf-cap", SDP_A_FMTP_H264_DEINT_BUF_CAP, deint_buf_cap),
    H264_INT("in-band-parameter-sets", SDP_A_FMTP_H264_IN_BAND_PARAMETER_SETS, in_band_parameter_sets),
    H264_INT("level-asymmetry-allowed", SDP_A_FMTP_H264_LEVEL_ASYMMETRY_ALLOWED, level_asymmetry_allowed),
    H264_INT("max-recv-level", SDP_A_FMTP_H264_MAX_RECV_LEVEL, max_recv_level),
    H264_INT("max-mbps", SDP_A_FMTP_H264_MAX_MBPS, max_mbps),
    H264_INT("max-smbps", SDP_A_FMTP_H264_MAX_SMBPS, max_smbps),
    H264_INT("max-fs", SDP_A_FMTP_H264_MAX_FS, max_fs),
    H264_INT("max-cpb", SDP_A_FMTP_H264_MAX_CPB, max_cpb),
    H264_INT("max-cbp", SDP_A_FMTP_H264_MAX_CPB, max_cpb),
    H264_INT("max-dpb", SDP_A_FMTP_H264_MAX_DPB, max_dpb),
    H264_INT("max-dbp", SDP_A_FMTP_H264_MAX_DPB, max_dpb),
    H264_INT("max-br", SDP_A_FMTP_H264_MAX_BR, max_br),
    H264_INT("max-rcmd-nalu-size", SDP_A_FMTP_H264_MAX_RCMD_NALU_SIZE, max_rcmd_nalu_size),
    {"profile-level-id", SDP_A_FMTP_H264_PROFILE_LEVEL_ID, KEY_TEXT_SIX, offsetof(sdp_a_fmtp_h264_t, profile_level_id),
     sizeof(((sdp_a_fmtp_h264_t *)0)->profile_level_id)},
    H264_INT("packetization-mode", SDP_A_FMTP_H264_PACKETIZATION_MODE, packetization_mode),
    H264_INT("redundant-pic-cap", SDP_A_FMTP_H264_REDUNDANT_PIC_CAP, redundant_pic_cap),
    H264_TEXT("sprop-parameter-sets", SDP_A_FMTP_H264_SPROP_PARAMETER_SETS, sprop_parameter_sets),
    H264_TEXT("sprop-level-parameter-sets", SDP_A_FMTP_H264_SPROP_LEVEL_PARAMETER_SETS, sprop_level_parameter_sets),
    H264_INT("sprop-deint-buf-req", SDP_A_FMTP_H264_SPROP_DEINT_BUF_REQ, sprop_deint_buf_req),
    H264_INT("sprop-interleaving-depth", SDP_A_FMTP_H264_SPROP_INTERLEAVING_DEPTH, sprop_interleaving_depth),
    H264_INT("sprop-max-don-diff", SDP_A_FMTP_H264_SPROP_MAX_DON_DIFF, sprop_max_don_diff),
    H264_TEXT("sprop-init-buf-time", SDP_A_FMTP_H264_SPROP_INIT_BUF_TIME, sprop_init_buf_time),
    H264_INT("sar-understood", SDP_A_FMTP_H264_SAR_UNDERSTOOD, sar_understood),
    H264_INT("sar-supported", SDP_A_FMTP_H264_SAR_SUPPORTED, sar_supported),
    H264_INT("use-level-src-parameter-sets", SDP_A_FMTP_H264_USE_LEVEL_SRC_PARAMETER_SETS,
             use_level_src_parameter_sets),
};

#define MPEG4_INT(name, flag, field) {name, flag, KEY_INT, offsetof(sdp_a_fmtp_mpeg4_t, field), 0}

// Row order matters here too, since names may be shortened: "constant" selects constantSize and
// "index" selects indexLength. The rows for config, mode, profile-level-id and streamType carry
// flag 0, so storing them leaves no trace in the record's flags.
const Key kMpeg4Keys[] = {
    MPEG4_INT("CTSDeltaLength", SDP_A_FMTP_MPEG4_CTS_DELTA_LENGTH, cts_delta_length),
    MPEG4_INT("DTSDeltaLength", SDP_A_FMTP_MPEG4_DTS_DELTA_LENGTH, dts_delta_length),
    MPEG4_INT("auxiliaryDataSizeLength", SDP_A_FMTP_MPEG4_AUXILIARY_DATA_SIZE_LENGTH, auxiliary_data_size_length),
    {"config", 0, KEY_TEXT, offsetof(sdp_a_fmtp_mpeg4_t, config), sizeof(((sdp_a_fmtp_mpeg4_t *)0)->config)},
    MPEG4_INT("constantSize", SDP_A_FMTP_MPEG4_CONSTANT_SIZE, constant_size),
    MPEG4_INT("constantDuration", SDP_A_FMTP_MPEG4_CONSTANT_DURATION, constant_duration),
    MPEG4_INT("deinterleaveBufferSize", SDP_A_FMTP_MPEG4_DEINTERLEAVE_BUFFER_SIZE, deinterleave_buffer_size),
    MPEG4_INT("indexLength", SDP_A_FMTP_MPEG4_INDEX_LENGTH, index_length),
    MPEG4_INT("indexDeltaLength", SDP_A_FMTP_MPEG4_INDEX_DELTA_LENGTH, index_delta_length),
    {"mode", 0, KEY_MODE, offsetof(sdp_a_fmtp_mpeg4_t, mode), 0},
    MPEG4_INT("maxDisplacement", SDP_A_FMTP_MPEG4_MAX_DISPLACEMENT, max_displacement),
    MPEG4_INT("objectType", SDP_A_FMTP_MPEG4_OBJECT_TYPE, object_type),
    {"profile-level-id", 0, KEY_TEXT, offsetof(sdp_a_fmtp_mpeg4_t, profile_level_id),
     sizeof(((sdp_a_fmtp_mpeg4_t *)0)->profile_level_id)},
    MPEG4_INT("randomAccessIndication", SDP_A_FMTP_MPEG4_RANDOM_ACCESS_INDICATION, random_access_indication),
    MPEG4_INT("streamType", 0, stream_type),
    MPEG4_INT("sizeLength", SDP_A_FMTP_MPEG4_SIZE_LENGTH, size_length),
    MPEG4_INT("streamStateIndication", SDP_A_FMTP_MPEG4_STREAM_STATE_INDICATION, stream_state_indication),
};

#define H265_TEXT(name, flag, field) \
    {name, flag, KEY_TEXT, offsetof(sdp_a_fmtp_h265_t, field), sizeof(((sdp_a_fmtp_h265_t *)0)->field)}

const Key kH265Keys[] = {
    H265_TEXT("sprop-vps", SDP_A_FMTP_H265_SPROP_VPS, sprop_vps),
    H265_TEXT("sprop-sps", SDP_A_FMTP_H265_SPROP_SPS, sprop_sps),
    H265_TEXT("sprop-pps", SDP_A_FMTP_H265_SPROP_PPS, sprop_pps),
    H265_TEXT("sprop-sei", SDP_A_FMTP_H265_SPROP_SEI, sprop_sei),
};

// The key a name selects: first among the keys whose first character is the
// name's as written, then among all without regard to case.  With
// `whole_names` a name must equal the key.
const Key *find_key(const Key *keys, size_t count, const char *name, size_t len, bool whole_names)
{
    // An empty name, as in "=5", would otherwise match the first row as a zero-length prefix.
    if (len == 0) return nullptr;
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t i = 0; i < count; ++i) {
            const Key &k = keys[i];
            size_t klen = strlen(k.name);
            // The first pass lets the case of the first letter choose between keys: in the MPEG-4
            // table "c" selects config and "C" selects CTSDeltaLength. A name such as "Mode" finds
            // no key with a capital M and is matched in the second pass.
            if (pass == 0 && k.name[0] != name[0]) continue;
            // A name longer than the key can never match. This test also keeps the comparison
            // below a pure prefix test over `len` characters, which matters because `name` is not
            // zero-terminated at its end.
            if (len > klen || (whole_names && len != klen)) continue;
            if (strncasecmp(name, k.name, len) == 0) return &k;
        }
    }
    return nullptr;
}

// Maps a mode name, or a case-insensitive beginning of one, to its position in the list plus one.
// The first match wins, so "AAC" gives 4 as AAC-lbr does, while "AAC-hbr" gives 5. The list order
// therefore has to agree with the SDP_A_FMTP_MPEG4_MODE_ values.
int mode_of(const char *s, const char *e)
{
    static const char *const modes[] = {"generic", "CELP-cbr", "CELP-vbr", "AAC-lbr", "AAC-hbr"};
    size_t len = (size_t)(e - s);
    if (len == 0) return SDP_A_FMTP_MPEG4_MODE_UNKNOWN;
    for (int i = 0; i < 5; ++i) {
        if (len <= strlen(modes[i]) && strncasecmp(s, modes[i], len) == 0) return i + 1;
    }
    return SDP_A_FMTP_MPEG4_MODE_UNKNOWN;
}

// Converts [vs, ve) as the key's kind demands and writes it into the record. The flag is added
// only after a successful write; a text that does not fit returns -1, which makes parse_fmtp give
// up on the whole value. A repeated parameter overwrites the earlier one.
int store(const Key &k, void *record, uint32_t *flags, const char *vs, const char *ve)
{
    char *base = static_cast<char *>(record);
    switch (k.kind) {
    case KEY_INT: {
        int v = read_int(vs, ve);
        memcpy_s(base + k.offset, sizeof(int), &v, sizeof(int));
        break;
    }
    case KEY_TEXT:
        if (!copy_text(base + k.offset, k.size, vs, ve)) return -1;
        break;
    case KEY_TEXT_SIX:
        if (ve - vs != 6 || !copy_text(base + k.offset, k.size, vs, ve)) return -1;
        break;
    case KEY_MODE: {
        int v = mode_of(vs, ve);
        memcpy_s(base + k.offset, sizeof(int), &v, sizeof(int));
        break;
    }
    }
    *flags |= k.flag;
    return 0;
}

// Walks "PT name=value;name=value..." and stores the known parameters.
int parse_fmtp(const char *value, int *payload, const Key *keys, size_t count, bool whole_names, void *record,
               uint32_t *flags)
{
    if (value == nullptr) return -1;
    const char *p = read_payload(value, payload);
    // The payload is already stored when a later parameter fails, so a -1 from here on can leave
    // the payload, some fields and their flags set.
    if (p == nullptr) return -1;
    for (;;) {
        while (is_blank(*p)) ++p;
        // A payload type followed only by blanks, or a trailing ";", ends here as success.
        if (is_end(*p)) return 0;
        const char *s = p;
        const char *e = s;
        while (!is_end(*e) && *e != ';') ++e;
        const char *te = e;
        while (te > s && is_blank(te[-1])) --te;
        // Empty pieces, as between the semicolons of "a=1;;b=2", are skipped, but a piece that has
        // text and no "=" fails the whole value.
        if (te > s) {
            // The first "=" separates name from value, so "=" characters inside the value survive:
            // "config=ab==" gives the name "config" and the value "ab==". Searching only up to te
            // keeps the "=" of a later parameter out of reach.
            const char *eq = static_cast<const char *>(memchr(s, '=', (size_t)(te - s)));
            if (eq == nullptr) return -1;
            const char *ne = eq;
            while (ne > s && is_blank(ne[-1])) --ne;
            const char *vs = eq + 1;
            while (vs < te && is_blank(*vs)) ++vs;
            // Unknown names are passed over without an error, and their values are not examined.
            const Key *k = keys ? find_key(keys, count, s, (size_t)(ne - s), whole_names) : nullptr;
            if (k && store(*k, record, flags, vs, te) != 0) return -1;
        }
        if (*e != ';') return 0;
        p = e + 1;
    }
}

// Base64 of [s, e), padded or not, appended at out[*pos].
bool decode_base64(const char *s, const char *e, uint8_t *out, size_t capacity, size_t *pos)
{
    const size_t n = (size_t)(e - s);
    size_t pad = 0;
    while (pad < n && s[n - 1 - pad] == '=') ++pad;
    // Padding is optional, but when present it has to complete a group of four: "TQ==" and "TQ"
    // are accepted, "TQ=" is refused.
    if (pad > 2 || (pad > 0 && n % 4 != 0)) return false;
    // Encoders differ in the bits they leave after the last byte: not checked.
    qorv::base64::DecodeRules rules;
    // The padding was checked and cut off above, so the decoder is handed the bare characters.
    rules.padded = false;
    rules.canonical = false;
    std::string bytes;
    if (!qorv::base64::decode(s, n - pad, bytes, rules)) return false;
    // Relies on *pos never exceeding capacity; written as a subtraction, the test cannot overflow
    // as *pos + size could.
    if (bytes.size() > capacity - *pos) return false;
    if (!bytes.empty()) memcpy(out + *pos, bytes.data(), bytes.size());
    *pos += bytes.size();
    return true;
}

}  // namespace

extern "C" {

// Reads "PT encoding/rate" with an optional "/parameters": "97 MPEG4-GENERIC/48000/2" gives 97,
// the encoding, 48000 and "2". All text is checked before any output is written, so a failure
// leaves the caller's variables as they were. Each output may be null.
int sdp_a_rtpmap(const char *value, int *payload, char *encoding, int *rate, char *parameters, int parameters_size)
{
    if (value == nullptr) return -1;
    int pt = 0;
    const char *p = read_payload(value, &pt);
    if (p == nullptr) return -1;
    while (is_blank(*p)) ++p;
    const char *es = p;
    while (!is_end(*p) && *p != '/' && !is_blank(*p)) ++p;
    // The slash must follow the name directly: "H264 /90000" stops at the blank and fails, as does
    // an empty name.
    if (*p != '/' || p == es) return -1;
    const char *ee = p;
    // Checked here so that copy_text below cannot fail; a caller's encoding buffer must hold
    // SDP_A_RTPMAP_ENCODING_SIZE bytes.
    if (ee - es > SDP_A_RTPMAP_ENCODING_SIZE - 1) return -1;
    ++p;
    const char *rs = p;
    while (is_digit(*p)) ++p;
    if (p == rs) return -1;
    int r = read_int(rs, p);
    const char *ps = nullptr;
    const char *pe = nullptr;
    if (*p == '/') {
        ps = p + 1;
        pe = ps;
        while (!is_end(*pe)) ++pe;
        while (pe > ps && is_blank(pe[-1])) --pe;
    } else {
        while (is_blank(*p)) ++p;
        // Without a second slash, only blanks may follow the rate.
        if (!is_end(*p)) return -1;
    }
    if (payload) *payload = pt;
    if (rate) *rate = r;
    if (encoding) copy_text(encoding, SDP_A_RTPMAP_ENCODING_SIZE, es, ee);
    if (parameters && parameters_size > 0) {
        size_t n = ps ? (size_t)(pe - ps) : 0;
        // Unlike the encoding, parameters are shortened to fit: "stereo" into 4 bytes becomes
        // "ste". Absent parameters give an empty string.
        if (n + 1 > (size_t)parameters_size) n = (size_t)parameters_size - 1;
        if (n > 0) memcpy_s(parameters, (size_t)parameters_size, ps, n);
        parameters[n] = '\0';
    }
    return 0;
}

int sdp_a_fmtp_h264(const char *value, int *payload, sdp_a_fmtp_h264_t *fmtp)
{
    if (fmtp == nullptr) return -1;
    // Only the flags are reset. A field whose parameter does not appear keeps what the caller had
    // in it, so a field is meaningful only when its flag is set.
    fmtp->flags = 0;
    return parse_fmtp(value, payload, kH264Keys, sizeof(kH264Keys) / sizeof(kH264Keys[0]), false, fmtp, &fmtp->flags);
}

int sdp_a_fmtp_h265(const char *value, int *payload, sdp_a_fmtp_h265_t *fmtp)
{
    if (fmtp == nullptr) return -1;
    fmtp->flags = 0;
    // Whole names are required for H.265, so "sprop-s" selects nothing instead of falling to
    // sprop-sps.
    return parse_fmtp(value, payload, kH265Keys, sizeof(kH265Keys) / sizeof(kH265Keys[0]), true, fmtp, &fmtp->flags);
}

int sdp_a_fmtp_mpeg4(const char *value, int *payload, sdp_a_fmtp_mpeg4_t *fmtp)
{
    if (fmtp == nullptr) return -1;
    // As the four rows with flag 0 cannot be detected through flags, a caller that must notice
    // their absence has to initialise those fields before the call.
    fmtp->flags = 0;
    return parse_fmtp(value, payload, kMpeg4Keys, sizeof(kMpeg4Keys) / sizeof(kMpeg4Keys[0]), false, fmtp,
                      &fmtp->flags);
}

// Turns a comma-separated list of Base64 items into one byte stream, each item preceded by a four
// byte start code, and returns the total length. Items of 10 and 4 bytes give 4 + 10 + 4 + 4 = 22.
// On -1 the buffer may already hold earlier items.
int sdp_sprop_decode(const char *text, uint8_t *out, size_t capacity)
{
    if (text == nullptr || out == nullptr) return -1;
    size_t pos = 0;
    const char *p = text;
    for (;;) {
        while (is_blank(*p)) ++p;
        const char *s = p;
        while (!is_end(*p) && *p != ',') ++p;
        const char *e = p;
        while (e > s && is_blank(e[-1])) --e;
        // An empty item is an error, which covers an empty text, two commas in a row and a
        // trailing comma.
        if (e == s) return -1;
        if (capacity - pos < 4) return -1;
        static const uint8_t start_code[4] = {0, 0, 0, 1};
        memcpy_s(out + pos, capacity - pos, start_code, 4);
        pos += 4;
        size_t before = pos;
        // An item that decodes to no bytes is refused too, so a start code is never left without
        // data behind it in a successful result.
        if (!decode_base64(s, e, out, capacity, &pos) || pos == before) return -1;
        if (*p != ',') break;
        ++p;
    }
    // The length is returned as int, so a larger total is reported as failure instead of wrapping
    // to a wrong number.
    return pos > 0x7fffffff ? -1 : (int)pos;
}

}  // extern "C"
