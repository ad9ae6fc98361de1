#include "fleetreg/core/gateway_client.h"

#include <cctype>

#include "http_client/http_client.h"
#include "jsonint/json_int.h"
#include "log/log.h"

namespace fleetreg::gateway {

namespace log = svc::log;
using svc::Error;

namespace {
// An id is one path segment: everything but the unreserved characters is
// percent-encoded, so an id cannot add segments or a query to the URL.
std::string pathSegment(const std::string &id)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : id) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back((char)c);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}
}  // namespace

std::string CommonResp::Describe() const
{
    return svc::Sprintf("{Method:%s Error:{Errorcode:%lld Message:%s}}", method.c_str(), (long long)errorcode,
                        message.c_str());
}

std::string GbsignalClient::URL(const std::string &ip, int64_t port, const std::string &id)
{
    return svc::Sprintf("http://%s:%lld/v1/paas/inner/access_service/send_cmd/%s", ip.c_str(), (long long)port,
                        pathSegment(id).c_str());
}

Error GbsignalClient::Send(const std::string &ip, int64_t port, const std::string &id, const std::string &method,
                           const nlohmann::ordered_json *param, CommonResp &reply) const
{
    reply = CommonResp();
    nlohmann::ordered_json body;
    body["method"] = method;
    if (param != nullptr) body["param"] = *param;
    svc::http_client::HTTPClient c;
    c.useHTTPS = useHTTPS;
    c.caCertFile = caFile;
    svc::http_client::RawResult r = c.DoRequestV2("POST", URL(ip, port, id), nullptr, body);
    if (r.err.failed()) {
        // DoRequestV2 reports a non-200 status as an error too; it leaves the
        // preset reply (a refusal), as a gateway that answered but refused.
        if (r.err.text().rfind("Error: status code", 0) == 0) return Error();
        return r.err;
    }
    if (r.body.empty()) return Error();
    nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        log::Warnf("%s json unmarshal resp failed, err:%s", "[DoHttpRequest]", "not a JSON object");
        return Error::New("json unmarshal resp failed");
    }
    if (auto m = j.find("method"); m != j.end() && m->is_string()) reply.method = m->get<std::string>();
    if (auto e = j.find("error"); e != j.end() && e->is_object()) {
        if (auto c2 = e->find("errorcode"); c2 != e->end()) qorv::JsonToInt(*c2, reply.errorcode);
        if (auto m = e->find("message"); m != e->end() && m->is_string()) reply.message = m->get<std::string>();
    }
    if (auto res = j.find("result"); res != j.end()) reply.result = *res;
    return Error();
}

Error GetRedisDeviceInfo(svc::database::RedisPool &pool, const std::string &id, RedisDeviceInfo &out)
{
    out = RedisDeviceInfo();
    svc::database::RedisConn conn = pool.Get();
    if (conn.Err().failed()) return conn.Err();
    Error err = conn.Do({"SELECT", "0"});
    if (err.failed()) return err;
    svc::database::RedisReply r;
    err = conn.Do({"HMGET", "QORV:" + id, "device_status", "access_protocol", "update_time", "das_ip", "das_port"}, r);
    if (err.failed()) return err;
    if (r.type != svc::database::RedisReply::kArray || r.elements.size() != 5)
        return Error::New("unexpected HMGET reply");
    for (size_t i = 0; i < 5; ++i) {
        const auto &e = r.elements[i];
        if (e.IsNil()) continue;
        if (e.type != svc::database::RedisReply::kString) return svc::Errorf("values[%zu] isn't []byte type", i);
        out.Exists = true;
        long long n = 0;
        if (i == 1) out.AccessProtocol = e.str;
        else if (i == 3) out.DasIP = e.str;
        else {
            err = e.Int(n);
            if (err.failed()) return err;
            if (i == 0) out.DeviceStatus = n;
            else if (i == 2) out.UpdateTime = n;
            else out.DasPort = n;
        }
    }
    return Error();
}

NoticeQueue::NoticeQueue(size_t capacity, size_t workers) : m_capacity(capacity)
{
    for (size_t i = 0; i < workers; ++i) m_threads.emplace_back([this] { work(); });
}

NoticeQueue::~NoticeQueue() { Stop(); }

bool NoticeQueue::Post(std::function<void()> task)
{
    {
        std::lock_guard<std::mutex> g(m_mu);
        if (m_stop || m_tasks.size() >= m_capacity) {
            ++m_dropped;
            log::Warnf("%s notice queue full (%zu), notice dropped", "[NoticeQueue]", m_capacity);
            return false;
        }
        m_tasks.push_back(std::move(task));
    }
    m_cv.notify_one();
    return true;
}

void NoticeQueue::Drain()
{
    std::unique_lock<std::mutex> g(m_mu);
    m_idle.wait(g, [this] { return m_tasks.empty() && m_running == 0; });
}

void NoticeQueue::Stop()
{
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_stop = true;
    }
    m_cv.notify_all();
    for (auto &t : m_threads)
        if (t.joinable()) t.join();
    m_threads.clear();
}

uint64_t NoticeQueue::Dropped() const
{
    std::lock_guard<std::mutex> g(m_mu);
    return m_dropped;
}

void NoticeQueue::work()
{
    while (true) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> g(m_mu);
            m_cv.wait(g, [this] { return m_stop || !m_tasks.empty(); });
            if (m_tasks.empty()) return;
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
            ++m_running;
        }
        try {
            task();
        } catch (const std::exception &e) {
            log::Warnf("%s notice task failed, %s", "[NoticeQueue]", e.what());
        }
        std::lock_guard<std::mutex> g(m_mu);
        --m_running;
        if (m_tasks.empty() && m_running == 0) m_idle.notify_all();
    }
}

}  // namespace fleetreg::gateway
