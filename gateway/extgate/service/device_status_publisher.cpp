#include "service/device_status_publisher.h"

#include <sys/time.h>

#include <ctime>

#include "infra/Logging/Logger.h"
#include "infra/Timestamp.h"
#include "service/gateway_utils.h"

namespace extgate {

namespace {

uint64_t steadyMs() { return Brakmont::Infra::CTimestamp::steadyMilli(); }

}  // namespace

MQClient::MQClient(const std::string &exchange, const std::string &type, size_t max_queue)
    : m_exchange(exchange), m_type(type), m_max(max_queue ? max_queue : 1), m_thread(new Brakmont::Infra::CSingleThread)
{
}

MQClient::~MQClient()
{
    m_thread->stop();
    m_thread.reset();
    if (m_connected) m_client.disconnect();
    std::lock_guard<std::mutex> g(m_mutex);
    if (!m_queue.empty()) INFRA_LOG_WARN << "device status publisher ends, unsent messages:" << m_queue.size();
}

int MQClient::init(const std::string &host, int port, const std::string &user, const std::string &password)
{
    m_host = host;
    m_port = port;
    m_user = user;
    m_password = password;
    return 0;
}

int MQClient::start()
{
    if (m_started.load()) return 0;
    if (m_client.connect(m_host, m_port, m_user, m_password) != 0) {
        INFRA_LOG_ERROR << "mq " << m_host << " : " << m_port << " connect failed";
        return 1;
    }
    m_connected = true;
    if (m_client.exchangeDeclare(m_exchange, m_type, 0) != 0)
        INFRA_LOG_WARN << "mq declare exchange " << m_exchange << " failed";
    m_started = true;
    m_thread->attach([this] { return threadPoolProc(); });
    return 0;
}

std::string MQClient::Envelope(const std::string &message_type, const Json::Value &body)
{
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    Json::Value env(Json::objectValue);
    env["message_id"] = static_cast<Json::Int64>(tv.tv_sec) * 1000000 + tv.tv_usec;
    env["message_type"] = message_type;
    env["message_source"] = "extgate";
    env["push_time"] = getUtcTime(tv.tv_sec);
    env["data"] = body;
    return writer_json_to_string(env);
}

int MQClient::sendMessage(const std::string &message_type, const Json::Value &body)
{
    auto m = std::make_shared<Message>();
    m->type = message_type;
    m->text = Envelope(message_type, body);
    size_t drops = 0;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        while (m_queue.size() >= m_max) {
            m_queue.pop_front();
            ++drops;
        }
        m_queue.push_back(std::move(m));
    }
    if (drops) {
        uint64_t total = m_dropped.fetch_add(drops) + drops;
        // One line per hundred drops once the queue overflows for long.
        if (total == drops || total % 100 == 0)
            INFRA_LOG_WARN << "device status queue full (" << m_max << "), oldest dropped, total dropped:" << total;
    }
    return 0;
}

size_t MQClient::queued()
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_queue.size();
}

int MQClient::threadPoolProc()
{
    if (!m_connected) {
        uint64_t now = steadyMs();
        if (now < m_nextConnectMs) return 0;
        {
            std::lock_guard<std::mutex> g(m_mutex);
            if (m_queue.empty()) return 0;
        }
        m_client.disconnect();
        if (m_client.connect(m_host, m_port, m_user, m_password) != 0) {
            INFRA_LOG_ERROR << "reconnect MQ fail";
            m_nextConnectMs = steadyMs() + static_cast<uint64_t>(m_reconnectPauseMs);
            return 0;
        }
        INFRA_LOG_INFO << "reconnect MQ success.";
        m_connected = true;
    }
    for (int n = 0; n < kDeviceStatusBatch; ++n) {
        std::shared_ptr<const Message> m;
        {
            std::lock_guard<std::mutex> g(m_mutex);
            if (m_queue.empty()) return 0;
            m = m_queue.front();
            m_queue.pop_front();
        }
        INFRA_LOG_DEBUG << "public msg:" << m->text;
        int rc = m_client.publish(m->text, m_exchange, m->type);
        if (rc == 0) {
            m_published.fetch_add(1);
            continue;
        }
        INFRA_LOG_ERROR << "send MQ msg fail, ret:" << rc << ", msg:" << m->text << " reconnect MQ";
        {
            std::lock_guard<std::mutex> g(m_mutex);
            // Back at the head, so that it is the next one taken -- unless the
            // queue filled up meanwhile: then it is the oldest, and dropped.
            if (m_queue.size() >= m_max)
                m_dropped.fetch_add(1);
            else
                m_queue.push_front(std::move(m));
        }
        m_client.disconnect();
        m_connected = false;
        m_nextConnectMs = 0;  // one reconnect right away, then the pause
        return 0;
    }
    return 0;
}

}  // namespace extgate
