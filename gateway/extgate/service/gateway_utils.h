// Small helpers used across extgate: GB2312 <-> UTF-8 text, the time class
// CTime and the service's time texts, JSON text reading and writing, HS256
// JSON Web Tokens, the MAC address that names the instance, and a small
// XML reader.
//
// Time texts carry the host's real UTC offset, and every token expiry is
// read on the wall clock in Unix seconds, whatever the host's zone.
//
// Threads: every function may be called from any thread (times are broken
// down with the reentrant conversions).
#pragma once

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

class TiXmlDocument;
class TiXmlElement;

namespace extgate {

// ---- text conversion (iconv) ----

// Converts `in_len` bytes of `in` from one character set to another into
// `out` (zeroed over `out_size` first).  0, or -1 when the converter cannot
// be opened, the input holds an invalid or incomplete sequence, or the
// result does not fit.
int code_convert(const char *from, const char *to, const char *in, size_t in_len, char *out, size_t out_size);
int g2u(const char *in, size_t in_len, char *out, size_t out_size);
int u2g(const char *in, size_t in_len, char *out, size_t out_size);
// The same on texts, of any length; `out` unchanged on failure.
int u2g_string(const std::string &in, std::string &out);
int g2u_string(const std::string &in, std::string &out);

// ---- time ----

enum StrTimeType {
    STR_TIME_DIGITS = 0,     // "%04d%02d%02d%02d%02d%02d"
    STR_TIME_ISO_T = 1,      // "%04d-%02d-%02dT%02d:%02d:%02d"
    STR_TIME_ISO_BLANK = 2,  // "%04d-%02d-%02d %02d:%02d:%02d"
};

class CTime {
public:
    // Now, held as local time (true) or UTC (false).
    explicit CTime(bool local);
    // The given Unix time, held as local time or UTC.
    CTime(time_t seconds, bool local);
    // Parses `text` in the layout; the fields are held as UTC.
    CTime(const std::string &text, StrTimeType type);
    // Parses `text` as local time (true) or UTC (false) and holds the same
    // instant in the other zone (UTC when local, local time otherwise);
    // `local` keeps the given value.
    CTime(const std::string &text, StrTimeType type, bool local);
    // A copy of a broken-down time, held as UTC.
    explicit CTime(const struct tm &tm);

    // Unix seconds: the fields read as local time when `local`, else UTC.
    time_t ToSince1970() const;
    bool operator<(const CTime &other) const { return ToSince1970() < other.ToSince1970(); }
    int operator-(const CTime &other) const { return (int)(ToSince1970() - other.ToSince1970()); }
    struct tm ToStm() const { return m_tm; }
    // The fields in the layout (full year, month from 1); "" for another type.
    std::string ToStringTime(int type) const;
    bool local() const { return m_local; }

    // Now as local "%Y%m%d%H%M%S" and the milliseconds as "%03d" (17
    // digits); "19700101000000000" when the text cannot be built.
    static std::string GetLocalTimeWithMs();

private:
    bool m_local = false;
    struct tm m_tm {};
};

// Unix seconds now (the clock of every token expiry).
uint64_t GetCurrentUtcSec();
// Now as local time with the host's real offset:
// "YYYY-MM-DDTHH:MM:SS+hh:mm" (RFC 3339).
std::string getCurrentUtcTime();
// The given Unix time in the same form.
std::string getUtcTime(time_t seconds);

// ---- JSON (jsoncpp) ----

// The parsed document, or a null value when the text is not valid JSON.
Json::Value reader_string_to_json(const std::string &text);
// Compact JSON: no indentation, no line breaks.
std::string writer_json_to_string(const Json::Value &value);

// ---- tokens (HS256) ----

// Signs every member of the claims object text as an HS256 token with the
// first key_len bytes of `key`.  A new text (free with jwt_token_free), or
// null when the claims are not a JSON object or signing fails.
char *generate_jwt_token(const char *claims_json, const char *key, int key_len);
void jwt_token_free(char *token);
// 1 when `token` verifies under `key` and its integer claim "expire_time"
// (Unix seconds) has not passed; 0 otherwise (also for an empty key or
// token, or key_len not above 0).
int verify_token_by_passwd(const char *key, const char *token, int key_len);
// As verify_token_by_passwd, and the text claim "stream_name" must equal
// `stream_name`.
int verify_jwt_stream_token_by_passwd(const char *key, const char *token, int key_len, const char *stream_name);

// ---- network identity ----

// The hardware address of `interface_name` written into `buffer` (at least
// 18 bytes) as "xx:xx:xx:xx:xx:xx" in lower case; `buffer` unchanged when
// it cannot be read.  Returns `buffer`.
char *getMac(char *buffer, const char *interface_name);
// The MAC text of the first interface with an IPv4 address that is not
// "lo"; "" when there is none or it cannot be read.
std::string getFirstETHMac();

// ---- XML (TinyXML) ----

class CXmlParser {
public:
    // 0; -1 for no text, a length not above 0 or a parse error; -2 for a
    // document without a root element.
    static int load(const char *text, int length, TiXmlDocument &document);
    // The text of the first child element `name` of `parent` into `out`.
    // 0; -1 only when `required` and the child or its text is missing.
    static int parseEleStr(const TiXmlElement *parent, const char *name, std::string &out, bool required,
                           bool unused = false);
};

}  // namespace extgate
