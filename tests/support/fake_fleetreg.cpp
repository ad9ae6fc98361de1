/*
 * Serves two registry routes from memory and records each request. Both routes lead into answer(),
 * which works in a fixed order: record, wait while held, status override, bearer token, body, then
 * the checks on the device itself. One mutex guards the state the test sets, and one condition
 * variable serves two kinds of waiter: answers kept back by hold() and tests sleeping in
 * wait_requests(). Registry errors travel as a code inside a 200 answer; only a bad token or the
 * override changes the HTTP status.
 */
#include "tests/support/fake_fleetreg.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>

#include "net/tolm_conn_httpd.h"

namespace qorv::test {

namespace {

std::string hex_digest(const EVP_MD *md, const std::string &in)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(in.data(), in.size(), out, &n, md, nullptr);
    static const char *d = "0123456789abcdef";
    std::string s;
    for (unsigned int i = 0; i < n; ++i) {
        s.push_back(d[out[i] >> 4]);
        s.push_back(d[out[i] & 15]);
    }
    return s;
}

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string envelope(int code, const char *msg, const nlohmann::json &data = nullptr)
{
    nlohmann::json j;
    j["code"] = code;
    j["msg"] = msg;
    j["data"] = data;
    return j.dump();
}

std::string text_of(const nlohmann::json &j, const char *key)
{
    // A null document has no members, so a missing key, a non-string value and an absent body all
    // give an empty string.
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string sip_digest_response(const std::string &algorithm, const std::string &user, const std::string &realm,
                                const std::string &password, const std::string &method, const std::string &uri,
                                const std::string &nonce)
{
    const EVP_MD *md = lower(algorithm) == "sha-256" ? EVP_sha256() : EVP_md5();
    std::string ha1 = hex_digest(md, user + ":" + realm + ":" + password);
    std::string ha2 = hex_digest(md, method + ":" + uri);
    return hex_digest(md, ha1 + ":" + nonce + ":" + ha2);
}

FakeFleetreg::FakeFleetreg() = default;

FakeFleetreg::~FakeFleetreg() { stop(); }

int FakeFleetreg::start()
{
    if (m_server) return 0;
    m_server = std::make_unique<httplib::Server>();
    // The route is a string literal, so the pointer kept in the handler stays valid. The same
    // short name is what answer() compares and what a FleetregRequest shows as its path.
    auto handler = [this](const char *route) {
        return [this, route](const httplib::Request &req, httplib::Response &res) {
            std::string id = req.matches.size() > 1 ? std::string(req.matches[1]) : std::string();
            int status = 200;
            std::string body;
            answer(route, id, req.get_header_value("Authorization"), req.body, status, body);
            res.status = status;
            res.set_content(body, "application/json");
        };
    };
    // The pattern also matches an empty id, which answer() then turns into code 1005.
    m_server->Post(R"(/v1/paas/fleetreg/auth/([^/]*))", handler("auth"));
    m_server->Post(R"(/v1/paas/fleetreg/device/get_device_info/([^/]*))", handler("get_device_info"));
    m_port = m_server->bind_to_any_port("127.0.0.1");
    if (m_port <= 0) {
        m_server.reset();
        return -1;
    }
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    for (int i = 0; i < 500 && !m_server->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return 0;
}

void FakeFleetreg::stop()
{
    {
        std::lock_guard<std::mutex> g(m_mu);
        // Held answers are let go before the server stops; its pool threads would otherwise sleep
        // on in answer() and the join would not return.
        m_stopping = true;
        m_hold = false;
    }
    m_cv.notify_all();
    if (!m_server) return;
    m_server->stop();
    if (m_thread.joinable()) m_thread.join();
    m_server.reset();
}

std::string FakeFleetreg::address() const { return "127.0.0.1:" + std::to_string(m_port); }

void FakeFleetreg::set_bearer_secret(const std::string &secret)
{
    std::lock_guard<std::mutex> g(m_mu);
    m_secret = secret;
}

void FakeFleetreg::add_device(const std::string &id, const FleetregDevice &device)
{
    std::lock_guard<std::mutex> g(m_mu);
    m_devices[id] = device;
}

void FakeFleetreg::set_status_override(int status)
{
    std::lock_guard<std::mutex> g(m_mu);
    m_status = status;
}

void FakeFleetreg::hold()
{
    std::lock_guard<std::mutex> g(m_mu);
    m_hold = true;
}

void FakeFleetreg::release()
{
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_hold = false;
    }
    m_cv.notify_all();
}

std::vector<FleetregRequest> FakeFleetreg::requests() const
{
    std::lock_guard<std::mutex> g(m_mu);
    return m_requests;
}

bool FakeFleetreg::wait_requests(size_t n, int ms) const
{
    std::unique_lock<std::mutex> g(m_mu);
    // Counts all requests since construction, refused and held ones included; false when fewer
    // than n came in time.
    return m_cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return m_requests.size() >= n; });
}

void FakeFleetreg::answer(const std::string &route, const std::string &id, const std::string &auth,
                          const std::string &body, int &status, std::string &out)
{
    FleetregRequest rec;
    rec.path = route;
    rec.device_id = id;
    rec.authorization = auth;
    rec.body = body;
    // Parsing without exceptions marks bad text as discarded; it is stored as null, so a test
    // reads the same value for an empty and a broken body.
    rec.json = nlohmann::json::parse(body, nullptr, false);
    if (rec.json.is_discarded()) rec.json = nullptr;
    std::unique_lock<std::mutex> g(m_mu);
    m_requests.push_back(rec);
    // Announced before the hold, so a test can wait for a request to arrive while its answer is
    // kept back. The settings are read after the wait: a device added during the hold counts for
    // the held request.
    m_cv.notify_all();
    m_cv.wait(g, [&] { return !m_hold || m_stopping; });
    if (m_status != 0) {
        status = m_status;
        out = "stand-in status";
        return;
    }
    if (!m_secret.empty()) {
        static const std::string kBearer = "Bearer ";
        // The length must exceed the 7 characters of the prefix, so a header without a token fails
        // before verification.
        bool ok = auth.size() > kBearer.size() && auth.compare(0, kBearer.size(), kBearer) == 0 &&
                  tolm_verify_bearer_token(0, m_secret, auth.substr(kBearer.size()), (uint64_t)time(nullptr));
        if (!ok) {
            status = 401;
            out = "unauthorized";
            return;
        }
    }
    // auth needs a JSON object, while get_device_info also takes a null body; an array or a number
    // gets 1005 on both.
    if (id.empty() || (!rec.json.is_object() && !(route == "get_device_info" && rec.json.is_null()))) {
        out = envelope(1005, "Request parameters formatting error");
        return;
    }
    auto dev = m_devices.find(id);
    if (route == "auth") {
        const std::string protocol = dev == m_devices.end() ? "T28181" : dev->second.access_protocol;
        // Protocol comes before existence: an unknown device asking with "T28181" gets 1002, with
        // anything else 1010.
        if (text_of(rec.json, "access_protocol") != protocol) {
            out = envelope(1010, "Unknown access protocol");
            return;
        }
        if (dev == m_devices.end()) {
            out = envelope(1002, "Device not exist");
            return;
        }
        if (dev->second.enable_auth) {
            // The password is the registered one and the method is fixed; the other inputs come
            // from the request. The result is already lower case, so only the received response
            // needs folding.
            std::string want = sip_digest_response(text_of(rec.json, "algorithm"), text_of(rec.json, "user_name"),
                                                   text_of(rec.json, "realm"), dev->second.password, "REGISTER",
                                                   text_of(rec.json, "uri"), text_of(rec.json, "nonce"));
            if (lower(text_of(rec.json, "response")) != want) {
                out = envelope(1009, "Device password error");
                return;
            }
        }
        out = envelope(1000, "success");
        return;
    }
    if (dev == m_devices.end()) {
        out = envelope(1002, "Device not exist");
        return;
    }
    nlohmann::json data;
    data["sip_server_id"] = "34020000002000000001";
    data["sip_server_domain"] = "3402000000";
    data["sip_server_ip"] = "127.0.0.1";
    data["sip_server_port"] = 5060;
    data["stream_transport_mode"] = dev->second.stream_transport_mode;
    data["enable_auth"] = dev->second.enable_auth;
    // Starts as an array so that a device without channels reports [] and not null.
    data["channels"] = nlohmann::json::array();
    for (const auto &[index, cid] : dev->second.channels)
        data["channels"].push_back({{"channel_index", index}, {"channel_id", cid}});
    out = envelope(1000, "success", data);
}

}  // namespace qorv::test
