#include "service/gateway_utils.h"

#include <ifaddrs.h>
#include <iconv.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <tinyxml.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "infra/Logging/Logger.h"
#include "platform/jwt_helper.h"
#include "thirdmiddleware/JsonUtils.h"

namespace extgate {

namespace {

// The log tag of the media framework's token helpers.
constexpr int kJwtLogTag = 0;

const char *layout_of(int type)
{
    switch (type) {
    case STR_TIME_DIGITS: return "%04d%02d%02d%02d%02d%02d";
    case STR_TIME_ISO_T: return "%04d-%02d-%02dT%02d:%02d:%02d";
    case STR_TIME_ISO_BLANK: return "%04d-%02d-%02d %02d:%02d:%02d";
    default: return nullptr;
    }
}

// Reads the six decimal fields in layout order; fields the text does not
// supply keep their values.
void parse_fields(const std::string &text, StrTimeType type, struct tm &tm)
{
    const char *layout = layout_of(type);
    if (!layout) return;
    int v[6] = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
    int n = sscanf(text.c_str(), layout, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
    if (n >= 1) tm.tm_year = v[0] - 1900;
    if (n >= 2) tm.tm_mon = v[1] - 1;
    if (n >= 3) tm.tm_mday = v[2];
    if (n >= 4) tm.tm_hour = v[3];
    if (n >= 5) tm.tm_min = v[4];
    if (n >= 6) tm.tm_sec = v[5];
    tm.tm_wday = 0;
    tm.tm_yday = 0;
    tm.tm_isdst = 0;
}

time_t fields_to_seconds(struct tm tm, bool local)
{
    if (local) {
        tm.tm_isdst = -1;
        return mktime(&tm);
    }
    return timegm(&tm);
}

struct tm break_down(time_t seconds, bool local)
{
    struct tm tm {};
    if (local) localtime_r(&seconds, &tm);
    else gmtime_r(&seconds, &tm);
    return tm;
}

std::string rfc3339_local(time_t seconds)
{
    struct tm tm {};
    if (!localtime_r(&seconds, &tm)) return std::string();
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    char buf[64];
    snprintf(buf, sizeof(buf), "%.4d-%.2d-%.2dT%.2d:%.2d:%.2d%c%.2ld:%.2ld", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 3600, (off % 3600) / 60);
    return buf;
}

int string_convert(const char *from, const char *to, const std::string &in, std::string &out)
{
    // A GB2312 character takes at most two bytes and a UTF-8 one at most
    // three for the characters GB2312 holds: four times the input always
    // fits.
    std::vector<char> buf(in.size() * 4 + 4);
    if (code_convert(from, to, in.data(), in.size(), buf.data(), buf.size()) != 0) return -1;
    out.assign(buf.data(), strnlen(buf.data(), buf.size()));
    return 0;
}

}  // namespace

// ---- text conversion ----

int code_convert(const char *from, const char *to, const char *in, size_t in_len, char *out, size_t out_size)
{
    if (!from || !to || !out || out_size == 0 || (!in && in_len > 0)) return -1;
    iconv_t cd = iconv_open(to, from);
    if (cd == (iconv_t)-1) return -1;
    memset(out, 0, out_size);
    char *src = const_cast<char *>(in);
    size_t left = in_len;
    char *dst = out;
    // One byte is kept for the ending zero.
    size_t room = out_size - 1;
    int ret = 0;
    if (in_len > 0 && iconv(cd, &src, &left, &dst, &room) == (size_t)-1) ret = -1;
    if (ret == 0 && left != 0) ret = -1;
    iconv_close(cd);
    return ret;
}

int g2u(const char *in, size_t in_len, char *out, size_t out_size)
{
    return code_convert("gb2312", "utf-8", in, in_len, out, out_size);
}

int u2g(const char *in, size_t in_len, char *out, size_t out_size)
{
    return code_convert("utf-8", "gb2312", in, in_len, out, out_size);
}

int u2g_string(const std::string &in, std::string &out) { return string_convert("utf-8", "gb2312", in, out); }

int g2u_string(const std::string &in, std::string &out) { return string_convert("gb2312", "utf-8", in, out); }

// ---- time ----

CTime::CTime(bool local) : m_local(local), m_tm(break_down(time(nullptr), local)) {}

CTime::CTime(time_t seconds, bool local) : m_local(local), m_tm(break_down(seconds, local)) {}

CTime::CTime(const std::string &text, StrTimeType type) : m_local(false)
{
    parse_fields(text, type, m_tm);
}

CTime::CTime(const std::string &text, StrTimeType type, bool local) : m_local(local)
{
    struct tm read {};
    parse_fields(text, type, read);
    time_t seconds = fields_to_seconds(read, local);
    m_tm = break_down(seconds, !local);
}

CTime::CTime(const struct tm &tm) : m_local(false), m_tm(tm) {}

time_t CTime::ToSince1970() const { return fields_to_seconds(m_tm, m_local); }

std::string CTime::ToStringTime(int type) const
{
    const char *layout = layout_of(type);
    if (!layout) return std::string();
    char buf[64];
    snprintf(buf, sizeof(buf), layout, m_tm.tm_year + 1900, m_tm.tm_mon + 1, m_tm.tm_mday, m_tm.tm_hour, m_tm.tm_min,
             m_tm.tm_sec);
    return buf;
}

std::string CTime::GetLocalTimeWithMs()
{
    struct timeval tv {};
    struct tm tm {};
    char buf[32];
    if (gettimeofday(&tv, nullptr) != 0 || !localtime_r(&tv.tv_sec, &tm) ||
        strftime(buf, sizeof(buf), "%Y%m%d%H%M%S", &tm) != 14)
        return "19700101000000000";
    char ms[8];
    snprintf(ms, sizeof(ms), "%03d", (int)(tv.tv_usec / 1000));
    return std::string(buf) + ms;
}

uint64_t GetCurrentUtcSec() { return (uint64_t)time(nullptr); }

std::string getCurrentUtcTime() { return rfc3339_local(time(nullptr)); }

std::string getUtcTime(time_t seconds) { return rfc3339_local(seconds); }

// ---- JSON ----

Json::Value reader_string_to_json(const std::string &text) { return Brakmont::ThirdMiddleware::readerStringToJson(text); }

std::string writer_json_to_string(const Json::Value &value) { return Brakmont::ThirdMiddleware::writerJsonToString(value); }

// ---- tokens ----

char *generate_jwt_token(const char *claims_json, const char *key, int key_len)
{
    if (!claims_json || !key || key_len <= 0) return nullptr;
    // Only an object's members can become claims.
    Json::Value claims = reader_string_to_json(claims_json);
    if (!claims.isObject()) {
        INFRA_LOG_ERROR << "jwt claims are not a JSON object";
        return nullptr;
    }
    return ::generate_jwt_token(kJwtLogTag, claims_json, key, key_len);
}

void jwt_token_free(char *token) { ::jwt_token_free(token); }

int verify_token_by_passwd(const char *key, const char *token, int key_len)
{
    if (!key || !*key || !token || !*token || key_len <= 0) return 0;
    return ::verify_token_by_passwd(kJwtLogTag, key, token, (int)strlen(token)) ? 1 : 0;
}

int verify_jwt_stream_token_by_passwd(const char *key, const char *token, int key_len, const char *stream_name)
{
    if (!key || !*key || !token || !*token || key_len <= 0) return 0;
    JwtClaims jwt;
    if (jwt_decode_verified(token, key, jwt) != 0) {
        INFRA_LOG_ERROR << "jwt_decode error cur_utc_time:" << (unsigned long long)GetCurrentUtcSec();
        return 0;
    }
    const char *name = jwt_grant_text(jwt, "stream_name");
    std::string token_name = name ? name : "";
    const std::string wanted = stream_name ? stream_name : "";
    long long expire = jwt_grant_int_or_zero(jwt, "expire_time");
    if (token_name.empty() || token_name != wanted) {
        INFRA_LOG_ERROR << "jwt_decode error, stream_name mismatch, stream_name:" << wanted
                        << ", device_id:" << token_name;
        return 0;
    }
    uint64_t now = GetCurrentUtcSec();
    if (expire < 0 || (uint64_t)expire < now) {
        INFRA_LOG_ERROR << "cur_utc_time:" << (unsigned long long)now << ", expire_time:" << expire;
        return 0;
    }
    return 1;
}

// ---- network identity ----

char *getMac(char *buffer, const char *interface_name)
{
    if (!buffer || !interface_name) return buffer;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return buffer;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strncpy(ifr.ifr_name, interface_name, IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFHWADDR, &ifr) == 0) {
        const unsigned char *m = reinterpret_cast<const unsigned char *>(ifr.ifr_hwaddr.sa_data);
        snprintf(buffer, 18, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    }
    close(fd);
    return buffer;
}

std::string getFirstETHMac()
{
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return std::string();
    std::string mac;
    for (struct ifaddrs *i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name) continue;
        if (strcmp(i->ifa_name, "lo") == 0) continue;
        char buf[18] = {0};
        getMac(buf, i->ifa_name);
        mac = buf;
        break;
    }
    freeifaddrs(list);
    return mac;
}

// ---- XML ----

int CXmlParser::load(const char *text, int length, TiXmlDocument &document)
{
    if (!text || length <= 0) return -1;
    std::string copy(text, (size_t)length);
    document.Parse(copy.c_str(), nullptr, TIXML_ENCODING_UNKNOWN);
    if (document.Error()) {
        INFRA_LOG_ERROR << "Load xml failed, error: " << document.ErrorId();
        return -1;
    }
    if (!document.RootElement()) {
        INFRA_LOG_ERROR << "Load xml failed, error: root element does not exist.";
        return -2;
    }
    return 0;
}

int CXmlParser::parseEleStr(const TiXmlElement *parent, const char *name, std::string &out, bool required,
                            bool unused)
{
    (void)unused;
    const TiXmlElement *e = parent && name ? parent->FirstChildElement(name) : nullptr;
    if (!e) {
        if (!required) return 0;
        INFRA_LOG_INFO << "ParseEleStr: " << (name ? name : "") << " does not exist.";
        return -1;
    }
    const char *t = e->GetText();
    if (t) {
        out = t;
        return 0;
    }
    if (!required) return 0;
    INFRA_LOG_INFO << "ParseEleStr: " << name << "does not have value.";
    return -1;
}

}  // namespace extgate
