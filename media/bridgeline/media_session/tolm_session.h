// The server side of one Tolm client connection of bridgeline: it reads the
// client's handshake, has the play token verified (current stream secret,
// then the old one), answers, and binds itself to the stream its token
// names; from then on it turns the client's playback commands, talk
// commands, talk frames and heartbeats into calls on its stream and answers,
// and queues the stream's frames, events and trace message for the client.
//
// The play mode is the one the verified token grants: a token that names a
// mode admits that mode only, one that names none admits live only.  A
// client's own frames go to the stream only in talk mode; in any other mode
// they are dropped, never sent back.
//
// Time limits: identification 30 s from the connection, heartbeat 30 s,
// data 30 s while data is expected; a playback paused (by the client or by
// its own slow reading) longer than 30 s is closed too.
//
// Threads: see MediaSession.  Everything of the handshake and the messages
// runs on the session's receiver worker, including a token that arrived
// while it waited (PostToken's mailbox is read there); PlaybackCtrl runs on
// the sender worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "media_session/media_session.h"
#include "media_session/stream_reader_writer.h"
#include "platform/media_url_token.h"

namespace Brakmont {

class MediaSessionManager;

// What a session needs of the session server that made it.
struct TolmSessionContext {
    MediaSessionManager *manager = nullptr;
    SessionWorkers *workers = nullptr;
    // The current and the old stream secret.
    std::function<std::pair<std::string, std::string>()> stream_secrets;
    // Called once a session is identified (it binds the session to its
    // stream) and when an identified session closes.
    std::function<int(const std::string &, const SessionInfo &, const MediaSessionPtr &)> add_handler;
    std::function<void(const std::string &, const SessionInfo &, const MediaSessionPtr &)> remove_handler;
};

// Whether a token granting `granted` ("" when it names no mode) admits a
// client asking for `asked`.
bool token_grants_play_mode(const std::string &granted, const std::string &asked);

class TolmSession : public MediaSession {
public:
    static constexpr int kBufferCap = 1048576;
    static constexpr uint32_t kMaxHandshakePayload = 1048576;
    static constexpr uint64_t kAuthLimitMs = 30000;
    static constexpr int kTimeoutS = 30;
    static constexpr uint64_t kPausedLimitMs = 30000;

    TolmSession(int logId, SockPtr sock, const TolmSessionContext *ctx);
    ~TolmSession() override;

    int Start() override;
    void Close() override;
    bool IsClosed() const override { return m_status.load() == SESSION_CLOSED; }
    bool CheckAuthTimeout() override;
    bool CheckConnTimeout() override;
    bool CheckStatus() override;
    bool CheckDataTimeout() override;
    void CheckStatusClose() override;
    int PushEvent(int event, int value, const StreamFramePtr &frame) override;
    int PushFrame(const StreamFramePtr &frame) override;
    int PushCmd(const StreamFramePtr &frame) override;
    int SendTraceInfo(const std::string &text) override;
    void WriterErrorProc(int ec) override;
    int HandshakeResponse() override;
    void HandshakeComplete() override;
    bool ShouldBeDestroyed(uint64_t nowUnixMs) override;
    int processData(unsigned char *data, int len) override;
    void PostToken(const TokenParam &info) override;

    int PlaybackCtrl(int ctrl);
    int SendSpeed(const std::string &speed);
    int Status() const { return m_status.load(); }

private:
    int processRecvData(unsigned char *data, int len);
    int HandleHandshake(unsigned char *data, int len);
    int VerifyToken(const std::string &token);
    int ParseTolmMessage(unsigned char *data, int len);
    // Takes over a verified token; false when it does not admit the mode.
    bool TakeToken(const TokenParam &param);
    // The reader's poll: a token posted while the session waited.
    void TakePostedToken();
    void Queue(const StreamFramePtr &frame);
    std::string Prefix() const;

    std::unique_ptr<unsigned char[]> m_priData;
    int m_priDataLen = 0;
    int m_priDataCap = kBufferCap;
    std::atomic<bool> m_firstKeyFrame{true};
    std::atomic<bool> m_paused{false};
    std::atomic<uint64_t> m_pausedSince{0};
    std::atomic<bool> m_traceSent{false};
    std::mutex m_speedMutex;
    std::string m_requestedSpeed = "1";
    std::string m_appliedSpeed;
    std::string m_askedMode;
    bool m_answerNow = false;
    const TolmSessionContext *m_ctx;
    ReadWorker *m_receiver = nullptr;
    WriteWorker *m_sender = nullptr;
    std::mutex m_closeMutex;
    SockPtr m_sock;
    std::mutex m_postMutex;
    bool m_hasPosted = false;
    TokenParam m_posted;
};

}  // namespace Brakmont
