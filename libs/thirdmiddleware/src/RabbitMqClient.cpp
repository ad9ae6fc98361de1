#include "thirdmiddleware/RabbitMqClient.h"

#include <pthread.h>
#include <amqp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "amqp/publisher.h"
#include "infra/Logging/Logger.h"

namespace Brakmont {
namespace ThirdMiddleware {

using qorv::amqp::BytesOf;

class CRabbitMqClientImpl {
public:
    std::string m_host;
    int m_port = 0;
    std::string m_user;
    std::string m_password;
    int m_channel = 1;
    // The connection; its state is null while not connected.
    qorv::amqp::Publisher m_link;
    amqp_connection_state_t m_pConn = nullptr;  // m_link's state while it lives
    std::mutex m_mutex;

    int heartbeat = 5;
    int confirmTimeoutMs = 5000;
    bool serviceOn = true;
    std::atomic<unsigned long> passes{0};
    std::thread service;
    std::mutex serviceLock;
    std::condition_variable serviceWake;
    bool serviceStop = false;

    // The broker closed the channel (answered with close-ok by
    // closeChannel); a connection it closed is usable only after a reconnect.
    bool channelClosedByBroker = false;

    int errorMsg(const amqp_rpc_reply_t &reply, const char *context);
    bool usable() const { return m_link.Usable(); }
    void closeChannel(amqp_channel_t ch)
    {
        if (!usable()) return;
        if (channelClosedByBroker) {
            m_link.AnswerChannelClose(ch);
            channelClosedByBroker = false;
            return;
        }
        amqp_channel_close(m_pConn, ch, AMQP_REPLY_SUCCESS);
    }
    void release()
    {
        m_link.Release();
        m_pConn = nullptr;
        channelClosedByBroker = false;
    }
    int disconnectLocked();
    void startService();
    void stopService();
    void serviceLoop();
    void servicePass();
    // Waits for the confirmation of delivery `tag` on the channel: 0 ack,
    // -4 nack, time-out or a closed channel.
    int waitConfirm(uint64_t tag);
};

int CRabbitMqClientImpl::errorMsg(const amqp_rpc_reply_t &reply, const char *context)
{
    switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
        return 0;
    case AMQP_RESPONSE_NONE:
        INFRA_LOG_ERROR << context << ": missing RPC reply type!";
        return -1;
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
        INFRA_LOG_ERROR << context << ": " << amqp_error_string2(reply.library_error);
        return -1;
    case AMQP_RESPONSE_SERVER_EXCEPTION:
        if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
            m_link.AnswerConnectionClose();
            auto *m = static_cast<amqp_connection_close_t *>(reply.reply.decoded);
            INFRA_LOG_ERROR << context << ": server connection error :" << m->reply_code << "message: "
                            << std::string(static_cast<char *>(m->reply_text.bytes), m->reply_text.len);
        } else if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
            channelClosedByBroker = true;
            auto *m = static_cast<amqp_channel_close_t *>(reply.reply.decoded);
            INFRA_LOG_ERROR << context << ": server channel error :" << m->reply_code << "message: "
                            << std::string(static_cast<char *>(m->reply_text.bytes), m->reply_text.len);
        } else {
            INFRA_LOG_ERROR << context << ":unknown server error, method id :" << reply.reply.id;
        }
        return -1;
    }
    INFRA_LOG_ERROR << "Unknown reply type:" << static_cast<int>(reply.reply_type);
    return -1;
}

int CRabbitMqClientImpl::disconnectLocked()
{
    if (!m_pConn) return 0;
    int result = 0;
    // Every operation closed its channel already; the handshake is skipped
    // on a connection the broker closed.
    if (errorMsg(m_link.CloseHandshake(), "Closing connection") != 0) result = -1;
    if (m_link.Release() < 0 && result == 0) result = -2;
    m_pConn = nullptr;
    channelClosedByBroker = false;
    return result;
}

void CRabbitMqClientImpl::serviceLoop()
{
    pthread_setname_np(pthread_self(), "amqpHeartbeat");
    int periodMs = heartbeat * 500;
    if (periodMs < 100) periodMs = 100;
    for (;;) {
        {
            std::unique_lock<std::mutex> s(serviceLock);
            serviceWake.wait_for(s, std::chrono::milliseconds(periodMs), [&] { return serviceStop; });
            if (serviceStop) break;
        }
        // The client's lock is never taken while holding the service's own.
        servicePass();
    }
}

void CRabbitMqClientImpl::servicePass()
{
    std::lock_guard<std::mutex> g(m_mutex);
    if (!usable()) return;
    // A short wait for a frame lets the library send the heartbeat that is
    // due and take the broker's.
    int status = 0;
    qorv::amqp::Connection::Idle r = m_link.KeepAlive(timeval{0, 1000}, nullptr, &status);
    ++passes;
    if (r == qorv::amqp::Connection::Idle::kConnectionClosed) {
        INFRA_LOG_ERROR << "amqp connection closed by the broker";
    } else if (r == qorv::amqp::Connection::Idle::kFailed) {
        INFRA_LOG_ERROR << "amqp heartbeat failed: " << amqp_error_string2(status);
    }
    amqp_maybe_release_buffers(m_pConn);
}

void CRabbitMqClientImpl::startService()
{
    if (!serviceOn || heartbeat <= 0 || service.joinable()) return;
    {
        std::lock_guard<std::mutex> s(serviceLock);
        serviceStop = false;
    }
    service = std::thread([this] { serviceLoop(); });
}

void CRabbitMqClientImpl::stopService()
{
    {
        std::lock_guard<std::mutex> s(serviceLock);
        serviceStop = true;
    }
    serviceWake.notify_all();
    if (service.joinable()) service.join();
}

int CRabbitMqClientImpl::waitConfirm(uint64_t tag)
{
    using Confirm = qorv::amqp::Connection::Confirm;
    qorv::amqp::Publisher::ConfirmWait wait;
    wait.limit = std::chrono::milliseconds(confirmTimeoutMs);
    wait.slice = wait.limit;
    qorv::amqp::CloseReason why;
    int status = 0;
    switch (m_link.AwaitConfirm(static_cast<amqp_channel_t>(m_channel), tag, wait, &why, &status)) {
    case Confirm::kAck:
        return 0;
    case Confirm::kPending:
    case Confirm::kTimedOut:
    case Confirm::kStopped:
        INFRA_LOG_ERROR << "publish not confirmed in time";
        return -4;
    case Confirm::kNack:
        INFRA_LOG_ERROR << "publish refused by the broker (nack)";
        return -4;
    case Confirm::kLost:
    case Confirm::kReturnLost:
        INFRA_LOG_ERROR << "publish confirmation lost: " << amqp_error_string2(status);
        return -4;
    case Confirm::kChannelClosed:
        INFRA_LOG_ERROR << "amqp_basic_publish: server channel error :" << why.code << "message: " << why.text;
        channelClosedByBroker = true;
        return -4;
    case Confirm::kConnectionClosed:
        INFRA_LOG_ERROR << "amqp_basic_publish: connection closed by the broker";
        return -4;
    }
    return -4;
}

CRabbitMqClient *CRabbitMqClient::instance()
{
    static CRabbitMqClient client;
    return &client;
}

CRabbitMqClient::CRabbitMqClient() : m_impl(new CRabbitMqClientImpl) {}

CRabbitMqClient::~CRabbitMqClient()
{
    disconnect();
    delete m_impl;
}

void CRabbitMqClient::setHeartbeat(int seconds) { m_impl->heartbeat = seconds < 0 ? 0 : seconds; }
void CRabbitMqClient::setConfirmTimeout(int ms) { m_impl->confirmTimeoutMs = ms > 0 ? ms : 5000; }
void CRabbitMqClient::setHeartbeatService(bool on) { m_impl->serviceOn = on; }
unsigned long CRabbitMqClient::heartbeatPasses() { return m_impl->passes.load(); }

bool CRabbitMqClient::connected()
{
    std::lock_guard<std::mutex> g(m_impl->m_mutex);
    return m_impl->usable();
}

int CRabbitMqClient::connect(const std::string &host, int port, const std::string &user, const std::string &password)
{
    CRabbitMqClientImpl &c = *m_impl;
    std::lock_guard<std::mutex> g(c.m_mutex);
    if (c.m_pConn) c.disconnectLocked();
    c.m_host = host;
    c.m_port = port;
    c.m_user = user;
    c.m_password = password;
    qorv::amqp::Endpoint broker;
    broker.host = host;
    broker.port = port;
    broker.user = user;
    broker.password = password;
    qorv::amqp::Limits limits;
    limits.openTimeoutMs = 5000;
    limits.heartbeatSeconds = c.heartbeat;
    using Stage = qorv::amqp::Connection::Stage;
    Stage stage = c.m_link.Open(broker, limits);
    c.m_pConn = c.m_link.State();
    switch (stage) {
    case Stage::kConnected:
        break;
    case Stage::kNoState:
        INFRA_LOG_ERROR << "amqp new connection failed";
        c.release();
        return -1;
    case Stage::kNoSocket:
        INFRA_LOG_ERROR << "amqp tcp new socket failed";
        c.release();
        return -2;
    case Stage::kOpenFailed:
        c.release();
        INFRA_LOG_ERROR << "amqp socket open failed, " << host << ":" << port;
        return -3;
    case Stage::kLoginFailed:
        c.errorMsg(c.m_link.LoginReply(), "Logging in");
        c.release();
        return -4;
    }
    c.startService();
    return 0;
}

int CRabbitMqClient::disconnect()
{
    m_impl->stopService();
    std::lock_guard<std::mutex> g(m_impl->m_mutex);
    return m_impl->disconnectLocked();
}

namespace {
// Opens the channel, runs `method` and checks its reply; closes the channel.
template <typename F>
int simpleOp(CRabbitMqClientImpl &c, const char *notConnected, const char *context, F method)
{
    std::lock_guard<std::mutex> g(c.m_mutex);
    if (!c.usable()) {
        INFRA_LOG_ERROR << notConnected;
        return -1;
    }
    amqp_channel_t ch = static_cast<amqp_channel_t>(c.m_channel);
    amqp_channel_open(c.m_pConn, ch);
    if (c.errorMsg(amqp_get_rpc_reply(c.m_pConn), "open channel") != 0) return -1;
    method(ch);
    int r = c.errorMsg(amqp_get_rpc_reply(c.m_pConn), context);
    c.closeChannel(ch);
    return r == 0 ? 0 : -1;
}
}  // namespace

int CRabbitMqClient::exchangeDeclare(const std::string &exchange, const std::string &type, const int &passive)
{
    CRabbitMqClientImpl &c = *m_impl;
    return simpleOp(c, "exchangeDeclare m_pConn is null", "exchange_declare", [&](amqp_channel_t ch) {
        amqp_exchange_declare(c.m_pConn, ch, BytesOf(exchange), BytesOf(type), passive ? 1 : 0, 1, 0, 0,
                              amqp_empty_table);
    });
}

int CRabbitMqClient::queueDeclare(const std::string &queue)
{
    CRabbitMqClientImpl &c = *m_impl;
    return simpleOp(c, "queueDeclare m_pConn is null", "queue_declare", [&](amqp_channel_t ch) {
        amqp_queue_declare(c.m_pConn, ch, BytesOf(queue), 0, 0, 0, 1, amqp_empty_table);
    });
}

int CRabbitMqClient::queueBind(const std::string &queue, const std::string &exchange, const std::string &bindingKey)
{
    CRabbitMqClientImpl &c = *m_impl;
    int r = simpleOp(c, "queueBind m_pConn is null", "queue_bind", [&](amqp_channel_t ch) {
        amqp_queue_bind(c.m_pConn, ch, BytesOf(queue), BytesOf(exchange), BytesOf(bindingKey), amqp_empty_table);
    });
    if (r != 0) INFRA_LOG_ERROR << "queueBind amqp_get_rpc_reply failed!";
    return r;
}

int CRabbitMqClient::queueUnbind(const std::string &queue, const std::string &exchange, const std::string &bindingKey)
{
    CRabbitMqClientImpl &c = *m_impl;
    return simpleOp(c, "queueUnbind m_pConn is null", "queue_unbind", [&](amqp_channel_t ch) {
        amqp_queue_unbind(c.m_pConn, ch, BytesOf(queue), BytesOf(exchange), BytesOf(bindingKey), amqp_empty_table);
    });
}

int CRabbitMqClient::queueDelete(const std::string &queue, int ifUnused)
{
    CRabbitMqClientImpl &c = *m_impl;
    std::lock_guard<std::mutex> g(c.m_mutex);
    if (!c.usable()) {
        INFRA_LOG_ERROR << "queueDelete m_pConn is null";
        return -1;
    }
    amqp_channel_t ch = static_cast<amqp_channel_t>(c.m_channel);
    amqp_channel_open(c.m_pConn, ch);
    if (c.errorMsg(amqp_get_rpc_reply(c.m_pConn), "open channel") != 0) return -2;
    amqp_queue_delete(c.m_pConn, ch, BytesOf(queue), ifUnused ? 1 : 0, 0);
    int r = c.errorMsg(amqp_get_rpc_reply(c.m_pConn), "delete queue");
    c.closeChannel(ch);
    return r == 0 ? 0 : -3;
}

int CRabbitMqClient::publish(const std::string &message, const std::string &exchange, const std::string &routingKey)
{
    CRabbitMqClientImpl &c = *m_impl;
    std::lock_guard<std::mutex> g(c.m_mutex);
    if (!c.usable()) {
        INFRA_LOG_ERROR << "publish m_pConn is null, publish failed, message length:" << message.size();
        return -1;
    }
    amqp_channel_t ch = static_cast<amqp_channel_t>(c.m_channel);
    amqp_rpc_reply_t reply{};
    using Step = qorv::amqp::Publisher::ChannelStep;
    Step step = c.m_link.OpenConfirmChannel(ch, &reply);
    if (step != Step::kOpen) {
        c.errorMsg(reply, step == Step::kOpenFailed ? "open channel" : "confirm_select");
        c.closeChannel(ch);
        return -2;
    }
    uint64_t tag = 0;
    if (c.m_link.Publish(ch, exchange, routingKey, message, nullptr, false, &tag) != AMQP_STATUS_OK) {
        INFRA_LOG_ERROR << "publish amqp_basic_publish failed, message length:" << message.size();
        c.errorMsg(amqp_get_rpc_reply(c.m_pConn), "amqp_basic_publish");
        c.closeChannel(ch);
        return -3;
    }
    int r = c.waitConfirm(tag);
    c.closeChannel(ch);
    amqp_maybe_release_buffers(c.m_pConn);
    return r;
}

int CRabbitMqClient::consumer(const std::string &queue, std::vector<std::string> &messages, int count,
                              struct timeval *timeout)
{
    CRabbitMqClientImpl &c = *m_impl;
    std::lock_guard<std::mutex> g(c.m_mutex);
    if (!c.usable()) {
        INFRA_LOG_ERROR << "Consumer m_pConn is null, Consumer failed";
        return -1;
    }
    amqp_channel_t ch = static_cast<amqp_channel_t>(c.m_channel);
    amqp_channel_open(c.m_pConn, ch);
    if (c.errorMsg(amqp_get_rpc_reply(c.m_pConn), "open channel") != 0) {
        c.closeChannel(ch);
        return -2;
    }
    amqp_basic_qos(c.m_pConn, ch, 0, static_cast<uint16_t>(count > 0 ? count : 0), 0);
    amqp_basic_consume(c.m_pConn, ch, BytesOf(queue), amqp_empty_bytes, 0, 0, 0, amqp_empty_table);
    if (c.errorMsg(amqp_get_rpc_reply(c.m_pConn), "Consuming") != 0) {
        c.closeChannel(ch);
        return -3;
    }
    int got = 0;
    while (got < count) {
        amqp_maybe_release_buffers(c.m_pConn);
        amqp_envelope_t envelope;
        amqp_rpc_reply_t r = amqp_consume_message(c.m_pConn, &envelope, timeout, 0);
        if (r.reply_type != AMQP_RESPONSE_NORMAL) {
            INFRA_LOG_ERROR << "Consumer amqp_channel_close failed";
            c.closeChannel(ch);
            return got > 0 ? 0 : -static_cast<int>(r.reply_type);
        }
        messages.emplace_back(static_cast<char *>(envelope.message.body.bytes), envelope.message.body.len);
        int ack = amqp_basic_ack(c.m_pConn, ch, envelope.delivery_tag, 1);
        amqp_destroy_envelope(&envelope);
        if (ack != 0) {
            c.closeChannel(ch);
            return -4;
        }
        ++got;
    }
    c.closeChannel(ch);
    return 0;
}

}  // namespace ThirdMiddleware
}  // namespace Brakmont
