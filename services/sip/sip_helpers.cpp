// Helpers of the SIP service shared by its handlers: the module logger,
// body conversion to UTF-8, addresses and ids read from messages, the
// read-batch table and the date texts.
#include <iconv.h>
#include <osipparser2/osip_port.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <mutex>

#include "sip_service.h"

namespace sip {

// ---------------------------------------------------------------- logger

namespace {

// Default logger, handing lines to the framework's log. Write and Enabled map fatal to error in
// the same way, so a line that Enabled lets through is also the one that gets written.
class FrameworkLogger : public LoggerInterface {
public:
    void Write(int level, const std::string &line) override
    {
        if (level >= svc::log::kFatal) level = svc::log::kError;  // the module never ends the process
        if (Enabled(level)) svc::log::Write(level, line);
    }
    bool Enabled(int level) const override
    {
        return svc::log::GetLevel() <= (level >= svc::log::kFatal ? svc::log::kError : level);
    }
};

// Read on every log call of every worker: an atomic slot, not a mutex.
std::atomic<std::shared_ptr<LoggerInterface>> &logger_slot()
{
    static std::atomic<std::shared_ptr<LoggerInterface>> l{std::make_shared<FrameworkLogger>()};
    return l;
}

}  // namespace

// A null pointer puts the framework logger back, so the slot never holds null and Log()-> needs no
// check. A thread that already took the old logger keeps it alive through its own shared pointer
// until its call ends.
void SetModuleLogger(std::shared_ptr<LoggerInterface> logger)
{
    logger_slot().store(logger ? std::move(logger) : std::make_shared<FrameworkLogger>());
}

std::shared_ptr<LoggerInterface> Log() { return logger_slot().load(); }

// Usable only as the whole body of a void variadic member whose parameter is called fmt: it
// returns early and declares locals. The level is tested before formatting, so a suppressed line
// costs no string building.
#define SIP_LOGF(LEVEL)                                \
    if (!Enabled(LEVEL)) return;                       \
    va_list ap;                                        \
    va_start(ap, fmt);                                 \
    std::string text = svc::Vsprintf(fmt, ap);         \
    va_end(ap);                                        \
    Write(LEVEL, text);

void LoggerInterface::Debugf(const char *fmt, ...) { SIP_LOGF(svc::log::kDebug) }
void LoggerInterface::Infof(const char *fmt, ...) { SIP_LOGF(svc::log::kInfo) }
void LoggerInterface::Warnf(const char *fmt, ...) { SIP_LOGF(svc::log::kWarn) }
void LoggerInterface::Errorf(const char *fmt, ...) { SIP_LOGF(svc::log::kError) }
#undef SIP_LOGF

// ------------------------------------------------------------ UTF-8 bodies

namespace {

// Strict check: besides the byte pattern it refuses overlong forms, surrogates and values above
// U+10FFFF. TransformGB28181ToUTF8 relies on it to tell a body that is already UTF-8 from one to
// be read as GBK.
bool valid_utf8(const std::string &s)
{
    size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char c = (unsigned char)s[i];
        size_t len;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            len = 2;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            len = 3;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is invalid; this also keeps s[i + k] below
        // within bounds.
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            unsigned char cc = (unsigned char)s[i + k];
            if ((cc & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        // Each length has a smallest value it may carry. The bytes C0 80, for example, decode to
        // cp 0 with len 2, and 0 < 0x80 refuses them.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
            (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += len;
    }
    return true;
}

}  // namespace

// Rewrites only the declaration, not the bytes after it. The spellings are tried in table order
// and the first one found is replaced once; a body with none of them comes back unchanged. The
// match is exact, so single quotes or mixed case are left alone.
std::string ReplaceDeclaredEncodingToUtf8(const std::string &body, bool withGB18030)
{
    static const std::string utf8 = "encoding=\"UTF-8\"";
    static const char *const kDeclared[] = {"encoding=\"GB2312\"", "encoding=\"gb2312\"", "encoding=\"GB18030\"",
                                            "encoding=\"gb18030\""};
    const size_t n = withGB18030 ? 4 : 2;
    std::string out = body;
    for (size_t i = 0; i < n; ++i) {
        const std::string d = kDeclared[i];
        size_t p = out.find(d);
        if (p != std::string::npos) return out.replace(p, d.size(), utf8);
    }
    return out;
}

std::string ReplaceStrGb2312ToUtf8(const std::string &body) { return ReplaceDeclaredEncodingToUtf8(body, false); }

// Text that is valid UTF-8 is copied as it stands, whatever it declares; anything else is decoded
// as GBK. On failure *out is not written, so the caller must supply its own fallback, as
// body_request does.
svc::Error TransformGB28181ToUTF8(const std::string &body, std::string *out)
{
    if (valid_utf8(body)) {
        *out = body;
        return {};
    }
    // Each call has its own converter state, so workers convert in parallel.
    iconv_t cd = iconv_open("UTF-8", "GBK");
    if (cd == (iconv_t)-1) return svc::Errorf("iconv_open: %s", strerror(errno));
    // A two-byte GBK character takes at most three bytes in UTF-8, so twice the input is enough:
    // 100 bytes of such text need at most 150, and the buffer has 216. The unused tail is cut off
    // after the conversion.
    std::string result(body.size() * 2 + 16, '\0');
    char *in = const_cast<char *>(body.data());
    size_t inleft = body.size();
    char *o = result.data();
    size_t oleft = result.size();
    size_t rc = iconv(cd, &in, &inleft, &o, &oleft);
    // Saved before iconv_close, which may overwrite errno.
    int e = errno;
    iconv_close(cd);
    if (rc == (size_t)-1) return svc::Errorf("gbk decode: %s", strerror(e));
    result.resize(result.size() - oleft);
    *out = std::move(result);
    return {};
}

// ------------------------------------------------------------- addresses

namespace {
// Takes digits only, from 0 to 65535, and leaves *out alone on failure. Testing the limit after
// each digit also keeps a very long number from overflowing: "70000" fails on its last digit.
bool parse_port(const char *p, int64_t *out)
{
    if (!p || !*p) return false;
    int64_t v = 0;
    for (const char *c = p; *c; ++c) {
        if (*c < '0' || *c > '9') return false;
        v = v * 10 + (*c - '0');
        if (v > 65535) return false;
    }
    *out = v;
    return true;
}
}  // namespace

// Reads the first Contact. When only the port is missing or unreadable, the host has already been
// stored, the port is 0 and an error is still returned.
svc::Error getMessageTrueAddr(const osip_message_t *msg, std::string *host, int64_t *port)
{
    osip_contact_t *ct = nullptr;
    if (msg) osip_message_get_contact(msg, 0, &ct);
    if (!ct || !ct->url) return svc::Error::New("contact field nil");
    *host = ct->url->host ? ct->url->host : "";
    if (!parse_port(ct->url->port, port)) {
        *port = 0;
        return svc::Errorf("strconv.Atoi: parsing \"%s\": invalid syntax", ct->url->port ? ct->url->port : "");
    }
    return {};
}

// Uses the address the stack recorded for the event, not anything written in the message. Both
// outputs stay untouched on failure.
svc::Error getEventSourceAddr(const stack::Event &e, std::string *host, int64_t *port)
{
    if (e.source.host.empty() || e.source.port <= 0 || e.source.port > 65535)
        return svc::Error::New("source address unknown");
    *host = e.source.host;
    *port = e.source.port;
    return {};
}

svc::Error getMessageBranch(const osip_message_t *msg, std::string *id)
{
    if (!msg) return svc::Error::New("param is nil");
    if (!SipGetBranch(msg, id) || id->empty()) return svc::Error::New("br or br.gvalue is nil");
    return {};
}

// Reads the Contact at index pos. A missing port counts as 5060, while one that is present but
// unreadable gives 0 and still succeeds, so callers must be ready for port 0.
svc::Error getAddrFromContact(const osip_message_t *msg, int pos, const std::string &device, std::string *host,
                              int64_t *port)
{
    osip_contact_t *ct = nullptr;
    if (msg) osip_message_get_contact(msg, pos, &ct);
    if (!ct) return svc::Error::New("Get contact fail");
    if (!ct->url) return svc::Error::New("contact.url == nil");
    if (!ct->url->host) return svc::Error::New("contact.url.host == nil");
    *host = ct->url->host;
    if (!ct->url->port) {
        Log()->Warnf("dev:%s,contact.url.port == nil, so the default port 5060", device.c_str());
        *port = 5060;
        return {};
    }
    if (!parse_port(ct->url->port, port)) *port = 0;
    return {};
}

// Matches without regard to case and returns the table's spelling, so "md5-sess" becomes
// "MD5-sess". An absent name means MD5, the default of HTTP digest. The length test refuses a name
// with a NUL inside, which strcasecmp would read only up to the NUL.
bool DigestAlgorithmName(const std::string &named, std::string *out)
{
    static const char *const known[] = {"MD5", "SHA-256", "MD5-sess", "SHA-256-sess"};
    if (named.empty()) {
        *out = "MD5";
        return true;
    }
    for (const char *k : known) {
        if (strcasecmp(named.c_str(), k) == 0 && strlen(k) == named.size()) {
            *out = k;
            return true;
        }
    }
    return false;
}

// Tested from the top down, so the first match wins: 99 gives 1, 100 gives 2, 800 gives 20 and 801
// gives 40.
int ReadBatchForLoad(int64_t n)
{
    if (n >= 801) return 40;
    if (n >= 601) return 20;
    if (n >= 401) return 10;
    if (n >= 201) return 5;
    if (n >= 100) return 2;
    return 1;
}

std::string InviteDateText(std::chrono::system_clock::time_point t)
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    time_t secs = (time_t)(ms / 1000);
    int frac = (int)(ms % 1000);
    // Division truncates toward zero, so a time before 1970 leaves a negative rest: -250 ms gives
    // secs 0 and frac -250, corrected here to secs -1 and frac 750.
    if (frac < 0) {
        frac += 1000;
        --secs;
    }
    struct tm tmv;
    localtime_r(&secs, &tmv);
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tmv);
    std::string out = buf;
    // The fraction loses its trailing zeros: 250 ms is written ".25", 5 ms ".005", and a whole
    // second has no fraction at all.
    if (frac) {
        char f[8];
        snprintf(f, sizeof f, "%03d", frac);
        std::string fs = f;
        while (!fs.empty() && fs.back() == '0') fs.pop_back();
        out += "." + fs;
    }
    return out;
}

std::string RegisterDateText(std::chrono::system_clock::time_point t)
{
    time_t secs = std::chrono::system_clock::to_time_t(t);
    // Every answered REGISTER carries one: within a second the text is the
    // same, and the local-time conversion is the dearer part of building it.
    thread_local time_t cachedSecs = -1;
    // One copy for each thread, so the cache needs no lock. The text is rebuilt as soon as the
    // second differs, whichever way the clock moved.
    thread_local std::string cachedText;
    if (secs == cachedSecs) return cachedText;
    cachedText = RegisterDateTextUncached(secs);
    cachedSecs = secs;
    return cachedText;
}

// Local time followed by its offset from UTC: 19800 seconds gives "+05:30", -12600 gives "-03:30"
// and 0 gives "Z". The sign is written separately because the hours and minutes are taken from the
// absolute value.
std::string RegisterDateTextUncached(time_t secs)
{
    struct tm tmv;
    localtime_r(&secs, &tmv);
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tmv);
    long off = tmv.tm_gmtoff;
    std::string out = buf;
    if (off == 0) return out + "Z";
    char z[40];
    snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', labs(off) / 3600, (labs(off) % 3600) / 60);
    return out + z;
}

std::string LocalUri(const LocalSip &l)
{
    return svc::Sprintf("sip:%s@%s:%lld", l.Username.c_str(), l.IP.c_str(), (long long)l.Port);
}

// Without keep_port a port below 1 is left out, giving "sip:user@ip"; with it the port is written
// whatever its value.
std::string EndpointUri(const EndpointSip &e, bool keep_port)
{
    if (!keep_port && e.Port < 1) return svc::Sprintf("sip:%s@%s", e.Username.c_str(), e.IP.c_str());
    return svc::Sprintf("sip:%s@%s:%lld", e.Username.c_str(), e.IP.c_str(), (long long)e.Port);
}

}  // namespace sip
