#include "storage/ql/iam_client.h"

#include <nlohmann/json.hpp>

#include "jsonint/json_int.h"
#include "log/log.h"
#include "utils/http_request.h"

namespace archivist::storage::ql {

namespace {
const char *kStartTag = "[iamClientWrapper]Start";
const char *kRenewTag = "[iamClientWrapper]checkAndUpdateToken";
const char *kTokenTag = "[iamClientWrapper]doGetNewToken";
const char *kCredTag = "[iamClientWrapper]GetTemporaryAKAndSK";
}  // namespace

bool IsSafeBucketName(const std::string &s)
{
    if (s.empty() || s.size() > 63 || s.find("..") != std::string::npos) return false;
    for (unsigned char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
    return true;
}

iamClientWrapper::~iamClientWrapper() { Stop(); }

int64_t iamClientWrapper::now() const
{
    return std::chrono::duration_cast<std::chrono::seconds>(m_s.clock().time_since_epoch()).count();
}

std::string iamClientWrapper::url(const std::string &path) const
{
    std::string ep = m_s.endpoint;
    if (ep.compare(0, 8, "https://") == 0) ep = ep.substr(8);
    return "https://" + ep + path;
}

Error iamClientWrapper::Start(IAMSettings settings)
{
    Stop();
    m_s = std::move(settings);
    if (!m_s.clock) m_s.clock = SystemNow;
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_stop = false;
    }
    // A store set up without an IAM service (no endpoint) has nothing to
    // renew: a renewal task would only fail every pass, and every
    // credential request answers "no token" all the same.
    if (m_s.endpoint.empty()) {
        svc::log::Warnf("%s no IAM endpoint, temporary credentials are off", kStartTag);
        return Error();
    }
    m_thread = std::thread([this] {
        std::unique_lock<std::mutex> lk(m_mu);
        while (!m_stop) {
            lk.unlock();
            checkAndUpdateToken();
            lk.lock();
            m_cv.wait_for(lk, m_s.checkInterval, [this] { return m_stop; });
        }
    });
    return Error();
}

void iamClientWrapper::Stop()
{
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_stop = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

std::string iamClientWrapper::getToken() const
{
    std::shared_lock<std::shared_mutex> g(m_tokenLock);
    return m_token;
}

void iamClientWrapper::checkAndUpdateToken()
{
    int64_t last;
    {
        std::shared_lock<std::shared_mutex> g(m_tokenLock);
        last = m_tokenUpdateTimestamp;
    }
    if (!(last + 43200 < now())) return;
    if (m_s.endpoint.empty()) return;
    std::string token;
    Error err = doGetNewToken(token);
    if (err.failed()) {
        svc::log::Errorf("%s %s failed, %s", kRenewTag, m_s.endpoint.c_str(), err.c_str());
        return;
    }
    std::unique_lock<std::shared_mutex> g(m_tokenLock);
    m_token = token;
    m_tokenUpdateTimestamp = now();
}

Error iamClientWrapper::doGetNewToken(std::string &token)
{
    nlohmann::ordered_json body;
    body["auth"]["identity"]["methods"] = {"password"};
    body["auth"]["identity"]["password"]["user"]["domain"]["name"] = m_s.account;
    body["auth"]["identity"]["password"]["user"]["name"] = m_s.username;
    body["auth"]["identity"]["password"]["user"]["password"] = m_s.password;
    body["scope"]["project"]["name"] = m_s.project;
    std::string text = body.dump();
    svc::utils::HTTPClient c;
    c.SetConnectTimeout(3);
    c.SetResponseTimeout(30);
    if (!m_s.caCertFile.empty()) c.SetCACertFile(m_s.caCertFile);
    svc::utils::HeaderMap h{{"Content-Type", "application/json;charset=utf8"}};
    svc::utils::HTTPHeadResult r = c.DoV2("POST", url("/v3/auth/tokens?nocatalog=true"), &h, &text);
    if (r.err.failed()) {
        svc::log::Errorf("%s %s failed, %s", kTokenTag, m_s.endpoint.c_str(), r.err.c_str());
        return r.err;
    }
    if (r.status != 201) {
        Error err = svc::Errorf("%d != 201", r.status);
        svc::log::Errorf("%s %s failed, %s", kTokenTag, m_s.endpoint.c_str(), err.c_str());
        return err;
    }
    auto it = r.header.find("X-Subject-Token");
    if (it == r.header.end() || it->second.empty() || it->second[0].empty())
        return Error::New("no X-Subject-Token in response header");
    token = it->second[0];
    svc::log::Debugf("%s OK", kTokenTag);
    return Error();
}

std::string iamClientWrapper::CredentialRequestBody(const std::string &bucketName, const std::string &filePath)
{
    nlohmann::ordered_json st;
    st["Effect"] = "Allow";
    st["Action"] = {"vosq:object:PutObject"};
    st["Resource"] = {"vosq:*:*:object:" + bucketName + "/" + filePath + "/*"};
    nlohmann::ordered_json body;
    body["auth"]["identity"]["methods"] = {"token"};
    body["auth"]["identity"]["token"]["duration-seconds"] = 43200;
    body["auth"]["identity"]["policy"]["Version"] = "1.1";
    body["auth"]["identity"]["policy"]["Statement"] = nlohmann::ordered_json::array({st});
    return body.dump();
}

Error iamClientWrapper::GetTemporaryAKAndSK(const std::string &bucketName, const std::string &deviceID,
                                            TemporaryAKSK &out)
{
    out = TemporaryAKSK();
    auto fail = [&](const Error &e) {
        svc::log::Errorf("%s %s failed, %s", kCredTag, m_s.endpoint.c_str(), e.c_str());
        return e;
    };
    if (!IsSafePathPart(deviceID)) return fail(Error::New("invalid device id"));
    if (!IsSafeBucketName(bucketName)) return fail(Error::New("invalid bucket name"));
    std::string token = getToken();
    if (token.empty()) return fail(Error::New("no token"));
    std::string filePath = "recording/" + deviceID;
    std::string text = CredentialRequestBody(bucketName, filePath);
    svc::log::Debugf("%s %s", kCredTag, text.c_str());
    svc::utils::HTTPClient c;
    c.SetConnectTimeout(3);
    c.SetResponseTimeout(30);
    if (!m_s.caCertFile.empty()) c.SetCACertFile(m_s.caCertFile);
    svc::utils::HeaderMap h{{"Content-Type", "application/json;charset=utf8"}, {"X-Auth-Token", token}};
    svc::utils::HTTPResult r = c.Do("POST", url("/v3.0/OS-CREDENTIAL/securitytokens"), &h, &text);
    if (r.err.failed()) return fail(r.err);
    if (r.status != 201) return fail(svc::Errorf("%d != 201", r.status));
    if (r.body.empty()) return fail(Error::New("no response"));
    nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return fail(Error::New("invalid json in response"));
    if (j.contains("error") && j["error"].is_object()) {
        const auto &e = j["error"];
        // The service's own words, each read only when it has the expected
        // kind: a code past int or a number for a text must not throw here.
        int code = 0;
        if (e.contains("code") && !qorv::JsonToInt(e["code"], code)) code = 0;
        const auto text = [&](const char *k) {
            auto it = e.find(k);
            return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        svc::log::Warnf("%s %s failed, Error: code %d, message %s, title: %s", kCredTag, m_s.endpoint.c_str(), code,
                        text("message").c_str(), text("title").c_str());
        return Error::New("iam refused the credential request");
    }
    if (!j.contains("credential") || !j["credential"].is_object()) return fail(Error::New("no credential in response"));
    const auto &cr = j["credential"];
    auto text_of = [&](const char *k) { return cr.contains(k) && cr[k].is_string() ? cr[k].get<std::string>() : ""; };
    TemporaryAKSK t{text_of("access"), text_of("secret"), text_of("securitytoken"), filePath};
    if (t.accessKey.empty() || t.secretKey.empty()) return fail(Error::New("incomplete credential in response"));
    out = std::move(t);
    svc::log::Debugf("%s %s success, %s", kCredTag, m_s.endpoint.c_str(), deviceID.c_str());
    return Error();
}

}  // namespace archivist::storage::ql
