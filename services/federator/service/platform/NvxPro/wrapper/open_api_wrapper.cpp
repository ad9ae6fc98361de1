/*
 * Holds one platform's login session over HTTPS. Login stores the credentials and opens the
 * session, and the other operations build their headers from the stored host and the held cookie,
 * send through DoHttpRequest and then judge the answer's `resultCode`. When that code says the
 * session has expired, relogin uses the stored credentials to fetch a new cookie, while the
 * operation that noticed it still fails. Credentials and cookie sit behind two separate locks,
 * which are held just long enough to copy or replace a value and not across a request. NewWrapper
 * picks the client, and EscapeQueryComponent prepares text for a path or query.
 */
#include "open_api_wrapper.h"

#include <cctype>
#include <chrono>
#include <unordered_map>

#include "log/log.h"

namespace federator::nvxpro {

namespace log = svc::log;

namespace {

const std::unordered_map<int64_t, std::string> &codeTable()
{
    // Built on first use and not changed afterwards, so threads may look codes up without a lock.
    static const std::unordered_map<int64_t, std::string> table = {
        {2130000000, "inner error"},
        {2130000030, "param error"},
        {2130000039, "param not enough"},
        {2130000040, "param expand"},
        {kCodeSessionTimeout, "session timeout"},
        {129108001, "device offline"},
        {129117004, "preset not exist"},
        {129118005, "patrol not exist"},
        {129117003, "preset in patrol, can not delete"},
        {129117101, "home position not exist"},
        {189108033, "device not support"},
        {119101304, "user locked"},
        {kCodeInvalidPassword, "invalid password"},
    };
    return table;
}

// Two codes besides 0 also count as a successful login. Login and relogin share this test so that
// both judge an answer alike.
bool loginAccepted(int64_t code) { return code == 0 || code == 119101305 || code == 119101308; }

// The part of a Set-Cookie value before its attributes.
std::string cutAttributes(const std::string &cookie)
{
    // "SID=ab12; Path=/; Secure" becomes "SID=ab12". A value without ";" is returned whole, and an
    // empty one stays empty.
    size_t semi = cookie.find(';');
    return semi == std::string::npos ? cookie : cookie.substr(0, semi);
}

const char *kLoginPath = "/loginInfo/login/v1.0";

}  // namespace

const std::string &ResultCodeText(int64_t code)
{
    // The function returns a reference, so the text for an unknown code must outlive the call, as
    // the table's own texts do.
    static const std::string none;
    auto it = codeTable().find(code);
    return it == codeTable().end() ? none : it->second;
}

// Only the CA file is configurable here; the time-outs and the size limit keep HttpClient's
// defaults. m_http is not modified after this, which lets concurrent requests read it without a
// lock.
V810Wrapper::V810Wrapper(WrapperOptions opts) { m_http.caCertFile = std::move(opts.caCertFile); }

// Hands out a copy, so a caller gets values that belong together and can go on to a slow request
// without holding the lock.
V810Wrapper::Stored V810Wrapper::stored() const
{
    std::lock_guard<std::mutex> g(m_storedLock);
    return m_stored;
}

// Takes no lock itself: a caller passing m_stored must hold m_storedLock. Address "gw" and port
// 8443 give "gw:8443", which serves both the Host header and the URL.
void V810Wrapper::setHost(Stored &s) { s.host = s.platformIP + ":" + std::to_string(s.platformPort); }

std::optional<std::string> V810Wrapper::HeldCookie() const
{
    // The result has three states: nullopt before any login, an empty string while Login is under
    // way or after its request failed, and otherwise the cookie.
    std::shared_lock<std::shared_mutex> g(m_sessionLock);
    return m_jsessionID;
}

std::map<std::string, std::string> V810Wrapper::createRequestHeaders() const
{
    std::map<std::string, std::string> h = {
        {"Content-Type", "application/json;charset=UTF-8"},
        {"Cache-Control", "no-cache"},
        {"Host", stored().host},
    };
    // stored() has already released its lock here, so the two locks are never nested and cannot
    // deadlock. An empty but present cookie still yields a Cookie header; an absent one yields
    // none.
    std::shared_lock<std::shared_mutex> g(m_sessionLock);
    if (m_jsessionID) h["Cookie"] = *m_jsessionID;
    return h;
}

void V810Wrapper::takeCookieWithAttributes(const std::string &received)
{
    // A reply without Set-Cookie arrives here as an empty string. Without this check it would wipe
    // the valid cookie.
    if (received.find(';') == std::string::npos) return;
    std::unique_lock<std::shared_mutex> g(m_sessionLock);
    m_jsessionID = cutAttributes(received);
}

// Opens a session from scratch. The new credentials replace the old ones before anything is sent,
// so they remain in place for later re-logins even when this login fails.
Error V810Wrapper::Login(int64_t task, const std::string &ip, const std::string &user, const std::string &password,
                         int64_t port, const std::string &platformID)
{
    Stored s;
    {
        std::lock_guard<std::mutex> g(m_storedLock);
        m_stored.platformIP = ip;
        m_stored.platformPort = port;
        m_stored.username = user;
        m_stored.passwd = password;
        m_stored.platformID = platformID;
        setHost(m_stored);
        // Copied under the same lock as the update, so the request goes to the host just stored
        // even if another Login changes it meanwhile.
        s = m_stored;
    }
    {
        // The login request carries an empty Cookie header.
        std::unique_lock<std::shared_mutex> g(m_sessionLock);
        m_jsessionID = std::string();
    }
    nlohmann::json req = {{"userName", user}, {"password", password}};
    nlohmann::json resp;
    std::string cookie;
    auto headers = createRequestHeaders();
    Error err = DoHttpRequest(m_http, "POST", url(s.host, kLoginPath), &req, &resp, &cookie, &headers);
    if (!err.ok()) {
        log::Errorf("[%lld] login req:%s resp:%s failed: %s", (long long)task, user.c_str(),
                    resp.is_null() ? "null" : resp.dump().c_str(), err.c_str());
        return err;
    }
    {
        std::unique_lock<std::shared_mutex> g(m_sessionLock);
        // Unlike relogin, this takes whatever cookie came, with or without attributes, and does so
        // before the result code is looked at.
        m_jsessionID = cutAttributes(cookie);
    }
    log::Infof("[%lld] platform:%s session established", (long long)task, platformID.c_str());
    int64_t code = 0;
    // A missing or null resultCode reads as 0 and so counts as accepted; a value that is not an
    // integer is an error.
    err = LenientInt(resp, "resultCode", code);
    if (!err.ok()) {
        log::Errorf("[%lld] login req: %s resp: %s failed: %s", (long long)task, user.c_str(), resp.dump().c_str(),
                    err.c_str());
        return err;
    }
    if (loginAccepted(code)) return Error();
    err = Error::New(ResultCodeText(code));
    log::Errorf("[%lld] login req: %s resp: %s failed: %s", (long long)task, user.c_str(), resp.dump().c_str(),
                err.c_str());
    return err;
}

// Differs from Login in keeping the old cookie until the answer brings a new one with attributes.
// Failures are only logged, so a caller cannot tell whether the session was renewed. No lock is
// held during the request, so threads that meet an expired session together may each log in.
void V810Wrapper::relogin(int64_t task)
{
    Stored s;
    {
        std::lock_guard<std::mutex> g(m_storedLock);
        setHost(m_stored);
        s = m_stored;
    }
    log::Infof("task:%lld platform:%s relogin", (long long)task, s.platformID.c_str());
    nlohmann::json req = {{"userName", s.username}, {"password", s.passwd}};
    nlohmann::json resp;
    std::string cookie;
    auto headers = createRequestHeaders();  // the stale cookie goes along
    Error err = DoHttpRequest(m_http, "POST", url(s.host, kLoginPath), &req, &resp, &cookie, &headers);
    if (!err.ok()) {
        log::Errorf("[%lld] login req:%s resp:%s failed: %s", (long long)task, s.username.c_str(),
                    resp.is_null() ? "null" : resp.dump().c_str(), err.c_str());
        return;
    }
    // Happens before the result code is checked, so the cookie of a refused re-login is taken too
    // if it carries attributes.
    takeCookieWithAttributes(cookie);
    log::Infof("[%lld] platform:%s session re-established", (long long)task, s.platformID.c_str());
    int64_t code = 0;
    err = LenientInt(resp, "resultCode", code);
    if (err.ok() && loginAccepted(code)) return;
    log::Errorf("[%lld] login req: %s resp: %s failed: %s", (long long)task, s.username.c_str(), resp.dump().c_str(),
                err.ok() ? ResultCodeText(code).c_str() : err.c_str());
}

// Asks the platform to keep the session open and picks up a renewed cookie from a successful
// answer.
Error V810Wrapper::KeepAlive(int64_t task)
{
    static const char *tag = "[v810Wrapper]keepalive";
    nlohmann::json resp;
    std::string cookie;
    auto headers = createRequestHeaders();
    Error err = DoHttpRequest(m_http, "GET", url(stored().host, "/common/keepAlive"), nullptr, &resp, &cookie, &headers);
    if (!err.ok()) {
        log::Errorf("[%lld] %s fail, err:%s", (long long)task, tag, err.c_str());
        return err;
    }
    int64_t code = 0;
    err = LenientInt(resp, "resultCode", code);
    if (!err.ok()) {
        log::Errorf("[%lld] %s fail, err:%s", (long long)task, tag, err.c_str());
        return err;
    }
    if (code == kCodeSessionTimeout) {
        relogin(task);
        // Reported even when the re-login worked, because this keepalive was not accepted; the
        // next one sends the new cookie.
        return Error::New("session timeout");
    }
    if (code != 0) {
        log::Errorf("[%lld] %s fail, resultCode:%lld %s", (long long)task, tag, (long long)code,
                    ResultCodeText(code).c_str());
        return Error::New("resultCode is not 0");
    }
    takeCookieWithAttributes(cookie);
    log::Debugf("[%lld] %s platform:%s success", (long long)task, tag, stored().platformID.c_str());
    return Error();
}

Error V810Wrapper::Call(int64_t task, const std::string &method, const std::string &path, const nlohmann::json *req,
                        nlohmann::json &resp, bool mayRelogin, int64_t *codeOut)
{
    return callThrough(m_http, task, method, path, req, resp, mayRelogin, codeOut);
}

Error V810Wrapper::CallWithin(int seconds, int64_t task, const std::string &method, const std::string &path,
                              const nlohmann::json *req, nlohmann::json &resp, bool mayRelogin)
{
    // The shorter deadline goes into a private copy, since other threads are using m_http. With
    // the default of 60, `seconds` 10 gives 10, while 90, 0 or a negative value leaves 60.
    HttpClient http = m_http;
    if (seconds > 0 && (http.replyDeadline <= 0 || seconds < http.replyDeadline)) http.replyDeadline = seconds;
    return callThrough(http, task, method, path, req, resp, mayRelogin, nullptr);
}

Error V810Wrapper::callThrough(const HttpClient &http, int64_t task, const std::string &method,
                               const std::string &path, const nlohmann::json *req, nlohmann::json &resp,
                               bool mayRelogin, int64_t *codeOut)
{
    auto headers = createRequestHeaders();
    // No cookie is asked for, so ordinary operations never change the session; Login, relogin and
    // KeepAlive do.
    Error err = DoHttpRequest(http, method, url(stored().host, path), req, &resp, nullptr, &headers);
    if (!err.ok()) return err;
    int64_t code = 0;
    err = LenientInt(resp, "resultCode", code);
    if (!err.ok()) return err;
    // Set for success and failure codes alike, but left untouched when the request or the decoding
    // failed. A caller should therefore preset it.
    if (codeOut != nullptr) *codeOut = code;
    if (code == 0) return Error();
    // The error below is returned even after a re-login, and `resp` keeps the decoded answer.
    if (code == kCodeSessionTimeout && mayRelogin) relogin(task);
    return svc::Errorf("resultcode:%lld", (long long)code);
}

Error V810Wrapper::GetUserID(int64_t &userID)
{
    // The id is 0 after a failure, and also when a successful answer has no "userid", which is not
    // an error.
    userID = 0;
    nlohmann::json resp;
    Error err = Call(GetTaskid(), "GET", "/users/userid", nullptr, resp, true);
    if (!err.ok()) return err;
    return LenientInt(resp, "userid", userID);
}

Error V810Wrapper::Logout(int64_t task)
{
    std::string host;
    {
        std::lock_guard<std::mutex> g(m_storedLock);
        setHost(m_stored);
        host = m_stored.host;
    }
    nlohmann::json resp;
    // Re-login is off: an expired session need not be reopened just to be closed. `host` is used
    // for the failure log alone, as Call reads the stored host itself.
    Error err = Call(task, "GET", "/users/logout", nullptr, resp, false);
    if (!err.ok()) {
        log::Errorf("[%lld] logout url: %s resp: %s failed: %s", (long long)task, url(host, "/users/logout").c_str(),
                    resp.is_null() ? "null" : resp.dump().c_str(), err.c_str());
        return err;
    }
    log::Infof("[%lld] platform:%s logout success", (long long)task, stored().platformID.c_str());
    return Error();
}

std::string EscapeQueryComponent(const std::string &text)
{
    static const char *hex = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: a negative char would break isalnum and the index into `hex`. "a
    // b/c" becomes "a+b%2Fc", "/" being 0x2F, with high half 2 and low half 15.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out.push_back((char)c);
        else if (c == ' ') out.push_back('+');
        else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

Error NewWrapper(const PlatformFields &info, const WrapperOptions &opts, std::unique_ptr<OpenAPIWrapper> &out)
{
    // Both versions get the same client. For any other version `out` is left as it was.
    if (info.SoftwareVersion == kSoftwareV810 || info.SoftwareVersion == kSoftwareV900) {
        out = std::make_unique<V810Wrapper>(opts);
        return Error();
    }
    return svc::Errorf("invalid software:%s", info.SoftwareVersion.c_str());
}

}  // namespace federator::nvxpro
