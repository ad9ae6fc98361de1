#include "tests/support/fake_unitdesk.h"

#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <ctime>

#include "net/tolm_conn_httpd.h"

namespace qorv::test {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

constexpr const char *kRoute = "/v1/paas/unitdesk/device/send_cmd";
constexpr const char *kSourceRoute = "/v1/paas/unitdesk/video_source/query_one";

// cpp-httplib listens with a queue of 5: a burst of media transports asking
// at once (a soak, a test opening many streams) would overflow it, and the
// kernel then drops the extra connection requests, which the clients only
// retry after a second or more.
constexpr int kListenBacklog = 1024;

bool is_addr_method(const std::string &m)
{
    return m == "set_realtime_addr" || m == "set_playback_addr" || m == "set_download_addr";
}

}  // namespace

FakeUnitdesk::FakeUnitdesk() = default;

FakeUnitdesk::~FakeUnitdesk()
{
    stop();
}

int FakeUnitdesk::start(int port)
{
    if (m_server)
        return 0;
    m_server = std::make_unique<httplib::Server>();
    install_routes();
    // The listening socket, seen as it is made (before it is bound), so that
    // its queue can be deepened once it listens.
    int listen_fd = -1;
    m_server->set_socket_options([&listen_fd](int fd) {
        httplib::default_socket_options(fd);
        listen_fd = fd;
    });
    if (port > 0)
        m_port = m_server->bind_to_port("127.0.0.1", port) ? port : -1;
    else
        m_port = m_server->bind_to_any_port("127.0.0.1");
    // listen() again on a listening socket only sets its queue length.
    if (m_port > 0 && (listen_fd < 0 || ::listen(listen_fd, kListenBacklog) != 0))
        m_port = -1;
    if (m_port <= 0) {
        m_server.reset();
        return -1;
    }
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    for (int i = 0; i < 500 && !m_server->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return 0;
}

void FakeUnitdesk::stop()
{
    if (!m_server)
        return;
    m_server->stop();
    if (m_thread.joinable())
        m_thread.join();
    m_server.reset();
}

void FakeUnitdesk::set_media(const std::string &trans_proto, uint32_t ssrc)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_trans_proto = trans_proto;
    m_ssrc = ssrc;
}

void FakeUnitdesk::set_talk(const UnitdeskTalkAnswer &talk)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_talk = talk;
}

void FakeUnitdesk::script(const std::string &method, Script answer)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_scripts[method] = std::move(answer);
}

void FakeUnitdesk::fail(const std::string &method, int errorcode, const std::string &message)
{
    script(method, [errorcode, message](const UnitdeskRequest &) {
        UnitdeskAnswer a;
        a.errorcode = errorcode;
        a.message = message;
        return a;
    });
}

void FakeUnitdesk::fail_status(const std::string &method, int status)
{
    script(method, [status](const UnitdeskRequest &) {
        UnitdeskAnswer a;
        a.status = status;
        a.raw_body.assign(1, ' ');  // (count, char): GCC 12's -Wrestrict misreads the literal's copy
        return a;
    });
}

void FakeUnitdesk::clear_script(const std::string &method)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_scripts.erase(method);
}

void FakeUnitdesk::on(const std::string &method, Callback cb)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_callbacks[method] = std::move(cb);
}

void FakeUnitdesk::set_bearer_secret(const std::string &secret)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_bearer_secret = secret;
}

std::vector<UnitdeskRequest> FakeUnitdesk::requests() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_requests;
}

std::vector<UnitdeskRequest> FakeUnitdesk::requests(const std::string &method) const
{
    std::lock_guard<std::mutex> g(m_lock);
    std::vector<UnitdeskRequest> out;
    for (const auto &r : m_requests) {
        if (r.method == method)
            out.push_back(r);
    }
    return out;
}

int FakeUnitdesk::count(const std::string &method) const
{
    return (int)requests(method).size();
}

std::vector<std::string> FakeUnitdesk::methods() const
{
    std::lock_guard<std::mutex> g(m_lock);
    std::vector<std::string> out;
    for (const auto &r : m_requests)
        out.push_back(r.method);
    return out;
}

UnitdeskRequest FakeUnitdesk::last(const std::string &method) const
{
    std::lock_guard<std::mutex> g(m_lock);
    for (auto it = m_requests.rbegin(); it != m_requests.rend(); ++it) {
        if (it->method == method)
            return *it;
    }
    return UnitdeskRequest();
}

bool FakeUnitdesk::wait_for(const std::string &method, int n, int timeout_ms) const
{
    std::unique_lock<std::mutex> g(m_lock);
    auto have = [&] {
        int c = 0;
        for (const auto &r : m_requests)
            c += r.method == method ? 1 : 0;
        return c >= n;
    };
    return m_arrived.wait_for(g, std::chrono::milliseconds(timeout_ms), have);
}

int FakeUnitdesk::rejected_auth() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_rejected_auth;
}

void FakeUnitdesk::clear_requests()
{
    std::lock_guard<std::mutex> g(m_lock);
    m_requests.clear();
}

UnitdeskAnswer FakeUnitdesk::standard_answer(const UnitdeskRequest &req) const
{
    std::lock_guard<std::mutex> g(m_lock);
    return default_answer(req);
}

UnitdeskAnswer FakeUnitdesk::default_answer(const UnitdeskRequest &req) const
{
    UnitdeskAnswer a;
    if (is_addr_method(req.method)) {
        a.result["trans_proto"] = m_trans_proto;
        a.result["ssrc"] = std::to_string(m_ssrc);
        if (req.param.contains("start_time") && req.param["start_time"].is_string())
            a.result["start_time"] = req.param["start_time"];
    } else if (req.method == "get_rtsp_addr") {
        a.result["rtsp_url"] = m_source.rtsp_url;
        a.result["device_username"] = m_source.username;
        a.result["device_password"] = m_source.password;
        a.result["das_ip"] = m_source.das_ip;
        a.result["das_port"] = m_source.das_port;
        a.result["das_idc_id"] = m_source.das_idc_id;
        a.result["rtsp_transport"] = m_source.rtsp_transport;
        a.result["start_time"] = req.param.value("start_time", std::string());
        a.result["end_time"] = req.param.value("end_time", std::string());
    } else if (req.method == "get_url") {
        a.top = {{"code", 1000},
                 {"message", "ok"},
                 {"data", {{"source_url", m_source.source_url}, {"rtsp_transport", m_source.rtsp_transport}}}};
    } else if (req.method == "set_talk_addr") {
        a.result["client_addr"] = m_talk.client_addr;
        a.result["client_port"] = m_talk.client_port;
        a.result["trans_proto"] = m_talk.trans_proto;
        a.result["ssrc"] = m_talk.ssrc;
        a.result["audio_codec"] = m_talk.audio_codec;
        a.result["rtp_payload"] = m_talk.rtp_payload;
        a.result["setup_type"] = m_talk.setup_type;
        a.result["flow_direction"] = m_talk.flow_direction;
    }
    return a;
}

void FakeUnitdesk::install_routes()
{
    httplib::Server &srv = *m_server;
    auto handler = [this](const httplib::Request &hreq, httplib::Response &res) {
        UnitdeskRequest req;
        req.path = hreq.path;
        req.device_id = hreq.get_param_value("device_id");
        req.access_protocol = hreq.get_param_value("access_protocol");
        req.authorization = hreq.get_header_value("Authorization");
        req.content_type = hreq.get_header_value("Content-Type");
        req.body = hreq.body;
        json body = json::parse(hreq.body, nullptr, false);
        if (!body.is_discarded() && body.is_object()) {
            req.json_ok = true;
            if (body.contains("method") && body["method"].is_string())
                req.method = body["method"].get<std::string>();
            if (body.contains("request_id") && body["request_id"].is_string())
                req.request_id = body["request_id"].get<std::string>();
            if (body.contains("param") && body["param"].is_object())
                req.param = body["param"];
            // The video-source route has one method; its body names the
            // device only.
            if (req.method.empty() && hreq.path == kSourceRoute) {
                req.method = "get_url";
                if (body.contains("device_id") && body["device_id"].is_string()) {
                    req.param["device_id"] = body["device_id"];
                    // The RTMP source names the device in the body only,
                    // with no query: the device's own answer must still
                    // be found.
                    if (req.device_id.empty()) req.device_id = body["device_id"].get<std::string>();
                }
            }
        }

        UnitdeskAnswer answer;
        Script script;
        Callback cb;
        bool auth_ok = true;
        {
            std::lock_guard<std::mutex> g(m_lock);
            if (!m_bearer_secret.empty()) {
                static const std::string kBearer = "Bearer ";
                const std::string &h = req.authorization;
                auth_ok = h.size() > kBearer.size() && h.compare(0, kBearer.size(), kBearer) == 0 &&
                          tolm_verify_bearer_token(0, m_bearer_secret, h.substr(kBearer.size()),
                                                   (uint64_t)time(nullptr));
                if (!auth_ok)
                    m_rejected_auth++;
            }
            auto it = m_scripts.find(req.method);
            if (it != m_scripts.end())
                script = it->second;
            else
                answer = default_answer(req);
            auto c = m_callbacks.find(req.method);
            if (c != m_callbacks.end())
                cb = c->second;
            m_requests.push_back(req);
        }
        m_arrived.notify_all();

        if (!req.json_ok) {
            res.status = 400;
            return;
        }
        if (!auth_ok) {
            res.status = 401;
            return;
        }
        // Scripts may call back into this object, so they run unlocked; a
        // refused request never reaches one (a script may act on a peer).
        if (script)
            answer = script(req);
        if (cb)
            cb(req);
        if (answer.delay_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(answer.delay_ms));
        res.status = answer.status;
        if (!answer.raw_body.empty()) {
            res.set_content(answer.raw_body, "application/json");
            return;
        }
        if (!answer.top.is_null()) {
            res.set_content(answer.top.dump(), "application/json");
            return;
        }
        ordered_json out;
        out["method"] = req.method;
        out["request_id"] = req.request_id;
        out["error"] = {{"errorcode", answer.errorcode}, {"message", answer.message}};
        out["result"] = answer.result;
        res.set_content(out.dump(), "application/json");
    };
    srv.Post(kRoute, handler);
    srv.Post(kSourceRoute, handler);
}

void FakeUnitdesk::set_source(const UnitdeskSourceAnswer &source)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_source = source;
}

}  // namespace qorv::test
