/*
 * Wraps the framework's MqSender in a worker that is built unconnected, opened by Start, fed by
 * Publish and stopped by Stop or the destructor, and hashes exchange names into identifiers for
 * log lines.
 */
#include "gbsignal/middleware/middleware.h"

#include <openssl/evp.h>

#include "log/log.h"
#include "utils/encoding.h"

namespace gbsignal::middleware {

MqWorker::MqWorker() : m_sender(std::make_unique<svc::mq::MqSender>(kMqQueueSize, kMqReconnectInterval)) {}

MqWorker::~MqWorker() { Stop(); }

svc::Error MqWorker::Start(const std::string &uri) { return m_sender->Start(uri); }

svc::Error MqWorker::Publish(const Message &m)
{
    svc::mq::Message msg;
    msg.ExchangeName = m.ExchangeName;
    msg.ExchangeType = m.ExchangeType;
    msg.RoutingKey = m.RoutingKey;
    msg.Body = m.Body;
    // msg is our own copy, so it can be moved. A failure is logged with the caller's tag and still
    // returned.
    svc::Error err = m_sender->Publish(std::move(msg));
    if (err.failed()) svc::log::Warnf("tag:%llu, publish to %s failed, %s", (unsigned long long)m.TagID,
                                      ChannelID(m.ExchangeName, m.ExchangeType).c_str(), err.c_str());
    return err;
}

void MqWorker::Stop()
{
    if (m_sender) m_sender->Stop();
}

svc::Error CreateMqWorker(const std::string &uri, std::unique_ptr<MqWorker> &out)
{
    auto w = std::make_unique<MqWorker>();
    svc::Error err = w->Start(uri);
    // On failure out keeps what it held; the new worker is destroyed here, and its destructor
    // calls Stop.
    if (err.failed()) return err;
    out = std::move(w);
    return svc::Error();
}

std::string ChannelID(const std::string &exchangeName, const std::string &exchangeType)
{
    std::string in = exchangeName + ":" + exchangeType;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(in.data(), in.size(), md, &n, EVP_md5(), nullptr);
    return svc::utils::HexEncode(std::string(reinterpret_cast<char *>(md), n));
}

}  // namespace gbsignal::middleware
