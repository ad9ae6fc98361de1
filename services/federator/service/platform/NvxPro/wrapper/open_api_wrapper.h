// The REST client of one NvxPro platform: the session it holds (login,
// session cookie, keepalive, re-login when the platform says the session
// has expired) and the platform's result codes.
//
// Every request carries Content-Type "application/json;charset=UTF-8",
// Cache-Control "no-cache", Host "<address>:<port>" and, once a login has
// begun, the held session cookie (name "=" value, its attributes cut off).
// An answer's `resultCode` 0 is success; 2130000046 means the cookie is no
// longer valid: the operations that may re-login then log in once more with
// the stored credentials and still fail, so the caller's next attempt uses
// the new cookie.  Nothing is retried inside the client.
//
// The password and the session cookie reach no log line.
//
// Threads: the keepalive timer, resource listing, events and API commands
// use one client at once; the cookie and the stored login values are
// guarded by locks, each request runs on its own connection.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "federator/utils/utils.h"
#include "platform_fields.h"
#include "util/http_client.h"

namespace federator::nvxpro {

inline constexpr const char *kSoftwareV810 = "NvxProV810";
inline constexpr const char *kSoftwareV900 = "NvxProV900";

inline constexpr int64_t kCodeSessionTimeout = 2130000046;
inline constexpr int64_t kCodeInvalidPassword = 109100000;

// The platform's text for a result code; "" for a code it does not list.
const std::string &ResultCodeText(int64_t code);

// Settings every client of the process shares.
struct WrapperOptions {
    // PEM file of the authorities trusted for the platforms' certificates
    // (empty: the system's trusted roots).
    std::string caCertFile;
};

class OpenAPIWrapper {
public:
    virtual ~OpenAPIWrapper() = default;
    // Stores the five values first: later operations and re-logins use them.
    virtual Error Login(int64_t task, const std::string &ip, const std::string &user, const std::string &password,
                        int64_t port, const std::string &platformID) = 0;
    virtual Error Logout(int64_t task) = 0;
    virtual Error GetUserID(int64_t &userID) = 0;
    virtual Error KeepAlive(int64_t task) = 0;
    // One operation of the API (V810Wrapper::Call says how).
    virtual Error Call(int64_t task, const std::string &method, const std::string &path, const nlohmann::json *req,
                       nlohmann::json &resp, bool mayRelogin, int64_t *code = nullptr) = 0;
    // The same, its whole answer due within `seconds` (at most the
    // transport's own deadline): a page of a listing that must not hold
    // the listing longer than that.  A client without such a bound calls
    // Call.
    virtual Error CallWithin(int seconds, int64_t task, const std::string &method, const std::string &path,
                             const nlohmann::json *req, nlohmann::json &resp, bool mayRelogin)
    {
        (void)seconds;
        return Call(task, method, path, req, resp, mayRelogin);
    }
};

class V810Wrapper : public OpenAPIWrapper {
public:
    explicit V810Wrapper(WrapperOptions opts = {});

    Error Login(int64_t task, const std::string &ip, const std::string &user, const std::string &password,
                int64_t port, const std::string &platformID) override;
    Error Logout(int64_t task) override;
    Error GetUserID(int64_t &userID) override;
    Error KeepAlive(int64_t task) override;

    // One operation of the API: `path` under https://<host>, the common
    // headers, the answer decoded into `resp` and its result code checked
    // (`relogin` on 2130000046 when `mayRelogin`).  A failure of the code is
    // "resultcode:%d"; `code` receives the code when given.
    Error Call(int64_t task, const std::string &method, const std::string &path, const nlohmann::json *req,
               nlohmann::json &resp, bool mayRelogin, int64_t *code = nullptr) override;
    Error CallWithin(int seconds, int64_t task, const std::string &method, const std::string &path,
                     const nlohmann::json *req, nlohmann::json &resp, bool mayRelogin) override;

    // Logs in once more with the stored credentials; reports nothing.
    void relogin(int64_t task);

    // For tests and diagnostics: the cookie held (nullopt before a login).
    std::optional<std::string> HeldCookie() const;

private:
    struct Stored {
        std::string platformID, platformIP, username, passwd, host;
        int64_t platformPort = 0;
    };
    Stored stored() const;
    void setHost(Stored &s);
    std::map<std::string, std::string> createRequestHeaders() const;
    std::string url(const std::string &host, const std::string &path) const { return "https://" + host + path; }
    // The cookie is replaced only by a value that carries attributes (";").
    void takeCookieWithAttributes(const std::string &received);
    Error callThrough(const HttpClient &http, int64_t task, const std::string &method, const std::string &path,
                      const nlohmann::json *req, nlohmann::json &resp, bool mayRelogin, int64_t *code);

    HttpClient m_http;
    mutable std::mutex m_storedLock;
    Stored m_stored;
    mutable std::shared_mutex m_sessionLock;
    std::optional<std::string> m_jsessionID;
};

// The client for the platform's software version: "NvxProV810" and
// "NvxProV900" (driven with the V810 client, the API it answers being the
// same); anything else fails with "invalid software:%s".
Error NewWrapper(const PlatformFields &info, const WrapperOptions &opts, std::unique_ptr<OpenAPIWrapper> &out);

// A code in a route's path or query as the platform decodes it: letters,
// digits and "-_.~" stay, a blank is "+", every other byte is %XX.
std::string EscapeQueryComponent(const std::string &text);

// The id of one piece of work in the log lines: the gateway's own.
using utils::GetTaskid;

}  // namespace federator::nvxpro
