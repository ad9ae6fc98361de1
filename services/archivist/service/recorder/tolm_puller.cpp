#include "service/recorder/tolm_puller.h"

#include <cstdlib>

#include "http_client/http_client.h"
#include "jsonint/json_int.h"
#include "log/log.h"
#include "tolm/tolm_packager.h"
#include "utils/play_mode.h"

namespace archivist::recorder {

namespace tolm = svc::tolm;

Error parseTOLMPlayURL(const std::string &url, const std::string &mode, TolmPlayURL &out)
{
    out = TolmPlayURL();
    if (url.size() < 7) return Error::New("invalid url");
    size_t colon = url.find(':', 7);
    if (colon == std::string::npos) return Error::New("url no ip");
    out.host = url.substr(7, colon - 7);
    size_t slash = url.find('/', colon + 1);
    if (slash == std::string::npos) return Error::New("url no port");
    std::string port = url.substr(colon + 1, slash - colon - 1);
    char *end = nullptr;
    long long p = port.empty() ? -1 : strtoll(port.c_str(), &end, 10);
    if (port.empty() || *end != '\0' || p < 0 || p > 65535) return svc::Errorf("url has invalid port %s", port.c_str());
    out.port = p;
    size_t skip;
    switch (svc::ParsePlayMode(mode)) {
    case svc::PlayMode::live: skip = 6; break;
    case svc::PlayMode::vod: skip = 5; break;
    default: return svc::Errorf("not support %s", mode.c_str());
    }
    size_t nameAt = slash + skip;
    if (nameAt > url.size()) return Error::New("url no stream name");
    size_t q = url.find('?', nameAt);
    if (q == std::string::npos) return Error::New("url no stream name");
    out.streamName = url.substr(nameAt, q - nameAt);
    if (q + 7 > url.size()) return Error::New("url no stream name");
    out.token = url.substr(q + 7);
    return Error();
}

tolmPullerBase::tolmPullerBase(std::string tag, std::string name, std::shared_ptr<const RecorderContext> ctx,
                               storage::PackagerConfig packagerConfig)
    : m_tag(std::move(tag)), m_name(std::move(name)), m_ctx(std::move(ctx)),
      m_packagerConfig(std::move(packagerConfig))
{
}

tolmPullerBase::~tolmPullerBase()
{
    std::unique_ptr<svc::utils::TCPClient> c;
    {
        std::lock_guard<std::mutex> g(m_clientLock);
        c = std::move(m_client);
    }
    if (c) c->Close();
}

Error tolmPullerBase::askUnitdesk(const std::string &route, const nlohmann::ordered_json &body, int64_t &code,
                                  std::string &msg, std::string &url)
{
    svc::http_client::HTTPClient client;
    client.useHTTPS = !m_ctx->settings.certPath.empty();
    std::string target = "http://" + m_ctx->settings.unitdeskAddr + route;
    svc::log::Debug(m_tag, m_name, target, body.dump());
    nlohmann::json reply;
    svc::http_client::RequestResult r = client.DoRequest("POST", target, nullptr, body, &reply);
    if (r.err.failed()) {
        svc::log::Warnf("%s %s failed, %s, Error: %s", m_tag.c_str(), m_name.c_str(), target.c_str(), r.err.c_str());
        return r.err;
    }
    code = 0;
    msg.clear();
    url.clear();
    try {
        if (reply.contains("code") && !qorv::JsonToInt(reply["code"], code)) code = 0;
        if (reply.contains("msg") && reply["msg"].is_string()) msg = reply["msg"].get<std::string>();
        if (reply.contains("data") && reply["data"].is_object() && reply["data"].contains("tolm_url") &&
            reply["data"]["tolm_url"].is_string())
            url = reply["data"]["tolm_url"].get<std::string>();
    } catch (const std::exception &e) {
        return svc::Errorf("json: %s", e.what());
    }
    return Error();
}

Error tolmPullerBase::doConnectTOLMServer(const TolmPlayURL &url, const std::string &mode)
{
    if (m_connections.load() > 0) return Error::New("previous recording is still being finished");
    auto reader = std::make_unique<tolm::TolmMessageReader>();
    reader->SetReceiveBuf(std::vector<uint8_t>(kPullerBufferSize));
    std::weak_ptr<tolmPullerBase> weak = weak_from_this();
    reader->SetCallbackOnHandleMessage([this](uint32_t type, std::span<const uint8_t> piece) {
        return parseMessageBody(type, piece);
    });
    tolm::TolmMessagePackager *codec = reader->GetTolmMessagePackager();
    codec->HandleHandshakeResp = [this](tolm::TolmMessageHandshakeResp *m) -> Error {
        svc::log::Debug(m_tag, m_name, "handshake result", m->Result);
        if (m->Result != 0) {
            svc::log::Warnf("%s %s failed, handshake refused, result %lld", m_tag.c_str(), m_name.c_str(),
                            (long long)m->Result);
            return svc::Errorf("handshake refused, result %lld", (long long)m->Result);
        }
        return Error();
    };
    codec->HandleHeartbeatPong = [this](tolm::TolmMessageHeartbeatPong *) -> Error {
        svc::log::Debug(m_tag, m_name, "heartbeat pong");
        return Error();
    };
    codec->HandleFrameData = [this](tolm::TolmMessageFrameData *m) -> Error {
        Error err = onFrameBlock(m->MessageType, m->Frame);
        if (err.failed()) svc::log::Warnf("%s %s failed, %s", m_tag.c_str(), m_name.c_str(), err.c_str());
        return err;
    };
    codec->HandleMediaPassword = [this](tolm::TolmMessageMediaPassword *m) -> Error {
        handleMediaPassword(m->Password);
        return Error();  // a password that cannot be taken leaves the stream as it was
    };

    auto packager = std::make_unique<storage::RecordingPackager>(m_packagerConfig);
    m_dropFrame = m_dropGroup = false;
    m_refusedConn = 0;
    m_refusalLog.Reset();
    m_lastRefusal.clear();
    uint64_t gen = m_generation.fetch_add(1) + 1;

    auto client = std::make_unique<svc::utils::TCPClient>();
    client->SetName(m_name);
    client->SetConnectTimeout(std::chrono::milliseconds(5000));
    client->SetReadTimeout(m_ctx->timing.tolmReadTimeout);
    client->SetWriteTimeout(std::chrono::milliseconds(10000));
    client->SetHeartbeatInterval(m_ctx->timing.tolmHeartbeat);
    client->SetCallbackOnSendHeartbeat([](std::vector<uint8_t> *out) -> Error {
        std::vector<uint8_t> body;
        tolm::TolmMessagePackager p;
        Error err = p.PackageHeartbeatPing(0, &body);
        if (err.failed()) return err;
        *out = tolm::TolmMessagePackager::PackageMessage(tolm::kMessageTypeHeartbeatPing, body);
        return Error();
    });
    client->SetCallbackOnReceive([weak](const uint8_t *data, size_t len) -> Error {
        auto self = weak.lock();
        if (!self) return Error::New("puller gone");
        return self->handleRead(std::span<const uint8_t>(data, len));
    });
    client->SetCallbackOnDisconnected([weak, gen] {
        auto self = weak.lock();
        if (self) self->handleDisconnected(gen);
    });

    m_reader = std::move(reader);
    m_packager = std::move(packager);

    std::string address = url.host + ":" + std::to_string(url.port);
    svc::log::Info(m_tag, m_name, "try to connect", address);
    m_connections.fetch_add(1);
    Error err = client->Connect(address);
    if (err.failed()) {
        m_connections.fetch_sub(1);
        svc::log::Warnf("%s failed, %s, %s", m_tag.c_str(), m_name.c_str(), err.c_str());
        return err;
    }
    svc::utils::TCPClient *raw = client.get();
    {
        std::lock_guard<std::mutex> g(m_clientLock);
        m_client = std::move(client);
    }
    svc::log::Info(m_tag, m_name, "succeed to connect", address);

    std::vector<uint8_t> body;
    tolm::TolmMessagePackager p;
    err = p.PackageHandshakeReq(mode, url.streamName, url.token, 1, m_ctx->rsa ? m_ctx->rsa->GetPublicKey() : "",
                                &body);
    if (err.ok()) err = raw->Send(tolm::TolmMessagePackager::PackageMessage(tolm::kMessageTypeHandshakeReq, body));
    if (err.failed()) {
        svc::log::Warnf("%s %s failed, %s", m_tag.c_str(), m_name.c_str(), err.c_str());
        raw->Close();  // the end of the connection runs as for any other end
        return err;
    }
    svc::log::Info(m_tag, m_name, "succeed to send handshake request to", address);
    return Error();
}

void tolmPullerBase::closeConnection()
{
    std::lock_guard<std::mutex> g(m_clientLock);
    if (m_client) {
        svc::log::Debug(m_tag, m_name, "close client");
        m_client->Close();
    }
}

Error tolmPullerBase::handleRead(std::span<const uint8_t> data)
{
    Error err = m_reader->Read(data);
    if (err.failed()) svc::log::Warnf("%s %s failed, %s", m_tag.c_str(), m_name.c_str(), err.c_str());
    return err;
}

Error tolmPullerBase::parseMessageBody(uint32_t type, std::span<const uint8_t> piece)
{
    uint32_t low = type & 0xFFFF;
    if (low >= 0x0301 && low <= 0x0311) {
        Error err = svc::Errorf("received tolm event 0x%X", low);
        svc::log::Warnf("%s %s failed, %s", m_tag.c_str(), m_name.c_str(), err.c_str());
        return err;
    }
    std::span<const uint8_t> body = piece;
    if (type & tolm::kMessageBlockFirst) {
        if (body.size() < tolm::kMessageHeaderSize) return Error::New("short message block");
        body = body.subspan(tolm::kMessageHeaderSize);
    }
    Error err = m_reader->GetTolmMessagePackager()->ParseMessageBody(type, body);
    if (err.failed())
        svc::log::Warnf("%s %s failed, received tolm event 0x%X, %s", m_tag.c_str(), m_name.c_str(), low,
                        err.c_str());
    return err;
}

Error tolmPullerBase::handleMediaPassword(std::span<const uint8_t> body)
{
    svc::log::Info(m_tag, m_name, "pwd encrypted size", body.size());
    std::string plain;
    if (!body.empty()) {
        if (!m_ctx->rsa) return Error::New("no rsa key");
        Error err = m_ctx->rsa->Decrypt(std::string(body.begin(), body.end()), plain);
        if (err.failed()) {
            svc::log::Warnf("%s %s mediaPasswordPackager.RSADecrypt failed, %s", m_tag.c_str(), m_name.c_str(),
                            err.c_str());
            return err;
        }
    }
    svc::log::Info(m_tag, m_name, "pwd size", plain.size());
    std::string cipher;
    if (!plain.empty()) {
        storage::MasterKeys keys =
            m_packagerConfig.masterKeys ? m_packagerConfig.masterKeys() : storage::MasterKeys();
        int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(m_ctx->Now().time_since_epoch()).count();
        Error err = storage::EncryptMediaPasswordText(plain, keys, ns, cipher);
        if (err.failed()) {
            svc::log::Warnf("%s %s mediaPasswordPackager.aesEncrypt failed, %s", m_tag.c_str(), m_name.c_str(),
                            err.c_str());
            return err;
        }
    } else {
        // A stream without a password of its own: the packager makes one at
        // its first plain key frame and encrypts the frames itself.
        svc::log::Info(m_tag, m_name, "no password, enable encyrypt");
    }
    Error err = m_packager->UpdateMediapassword(cipher);
    if (err.failed()) {
        svc::log::Warnf("%s %s zuqPackager.UpdateMediapassword failed, %s", m_tag.c_str(), m_name.c_str(),
                        err.c_str());
        return err;
    }
    return Error();
}

Error tolmPullerBase::checkZuqHeader(std::span<const uint8_t> block)
{
    if (block.size() < 3 || block[0] != 'z' || block[1] != 'u' || block[2] != 'q') {
        uint8_t b[3] = {0, 0, 0};
        for (size_t i = 0; i < 3 && i < block.size(); i++) b[i] = block[i];
        return svc::Errorf("not zuq, but %02X%02X%02X", b[0], b[1], b[2]);
    }
    if (block.size() < 16) return Error::New("zuq header too short");
    return Error();
}

void tolmPullerBase::packageBlock(uint32_t flaggedType, std::span<const uint8_t> block,
                                  std::optional<int64_t> timestampMs)
{
    if (flaggedType & storage::kFlagFirstBlock) {
        uint8_t type = block.size() > 3 ? block[3] : 0;
        bool video = type == 250 || type == 251 || type == 252;
        m_dropFrame = false;
        if (type == 250) m_dropGroup = false;
        if (video && m_dropGroup) {
            // The frames of a refused key frame's group would not decode.
            m_dropFrame = true;
            m_refused.fetch_add(1);
            m_refusedConn++;
            m_refusalLog.Count();
            return;
        }
        Error err = packager()->PackageFrame(flaggedType, block.data(), block.size(), timestampMs);
        if (err.failed()) {
            m_dropFrame = true;
            if (type == 250) m_dropGroup = true;
            noteRefused(err);
        }
        return;
    }
    if (m_dropFrame) return;
    Error err = packager()->PackageFrame(flaggedType, block.data(), block.size(), timestampMs);
    if (err.failed()) {
        // The packager ends the recording at a failed write; the rest of the
        // frame goes with it.
        m_dropFrame = true;
        noteRefused(err);
    }
}

void tolmPullerBase::noteRefused(const Error &err)
{
    m_refused.fetch_add(1);
    m_refusedConn++;
    m_lastRefusal = err.text();
    logRefusals(false);
}

void tolmPullerBase::logRefusals(bool atEnd)
{
    // The refusals since the last line: at the end those the limit left
    // out; otherwise this one and those left out, when the limit lets it
    // through.
    uint64_t since;
    if (atEnd) {
        since = m_refusalLog.TakeLeftOut();
        if (since == 0) return;
    } else {
        int64_t leftOut = m_refusalLog.Admit();
        if (leftOut < 0) return;
        since = (uint64_t)leftOut + 1;
    }
    if (m_refusedConn == 1) {
        svc::log::Warnf("%s %s frame refused and dropped, the pull goes on, %s", m_tag.c_str(), m_name.c_str(),
                        m_lastRefusal.c_str());
    } else {
        svc::log::Warnf("%s %s %llu frames refused and dropped since the last line (%llu on this connection), last: %s",
                        m_tag.c_str(), m_name.c_str(), (unsigned long long)since, (unsigned long long)m_refusedConn,
                        m_lastRefusal.c_str());
    }
}

void tolmPullerBase::handleDisconnected(uint64_t gen)
{
    svc::log::Debug(m_tag, m_name, "disconnected");
    logRefusals(true);
    Error err;
    if (m_packager) err = m_packager->Done();
    if (err.failed()) svc::log::Warnf("%s %s failed, %s", m_tag.c_str(), m_name.c_str(), err.c_str());
    m_disconnects.fetch_add(1);
    onDisconnected(gen, err);
    m_connections.fetch_sub(1);
}

}  // namespace archivist::recorder
