// The supervisor of bridgeline's client sessions: it caps the sessions that
// have not yet proved their token, moves identified sessions into a table by
// session id, runs their time-out checks (thread "sessionManager", every
// 100 ms), deletes closed sessions no sooner than 5000 ms after they were
// closed (the one deferred delete of a session), and resumes a session that
// waits for a short token when the inner HTTP API adds it.  It owns the play
// token store (the media framework's MediaUrlTokenManager), which it guards
// with a lock of its own so that sessions verify on their receiver threads
// while the inner API adds tokens.
//
// Threads: AddUnidentifySession on the listener thread, OnSessionIdentify
// and VerifyToken on the sessions' receiver threads, AddUrlToken (and with
// it OnNewToken) on the inner API's thread, the pass on its own thread.  The
// waiting-list lock and the table lock are never held together; neither is
// held while a session is closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "media_session/media_session.h"
#include "platform/media_url_token.h"

namespace Brakmont {

class MediaSessionManager : public MediaUrlTokenHandler {
public:
    static constexpr int kDefaultMaxUnidentify = 1024;

    explicit MediaSessionManager(int logId);
    ~MediaSessionManager() override;
    MediaSessionManager(const MediaSessionManager &) = delete;
    MediaSessionManager &operator=(const MediaSessionManager &) = delete;

    // The limit of waiting sessions (a positive value replaces 1024), and
    // the token store: a given one (the shell's, configured for Redis) or
    // the framework's default.  Starts the thread.  0 or -1.
    int Init(int limit, std::unique_ptr<MediaUrlTokenManager> tokens = nullptr);

    void AddUnidentifySession(const MediaSessionPtr &session);
    void OnSessionIdentify(const MediaSessionPtr &session);
    int OnNewToken(const std::string &token, const TokenParam &param) override;

    // The token store under the manager's lock.
    int VerifyToken(const std::string &streamName, const std::string &token, const std::string &secret,
                    TokenParam &out);
    // The inner API's entry: stores a description (and resumes the session
    // waiting for it).  True when stored.
    bool AddUrlToken(const std::string &description, const std::string &secret);
    void ClearExpireTokens();

    // One pass now (tests); the thread runs it every 100 ms.
    void Pass();

    size_t UnidentifiedCount();
    size_t IdentifiedCount();
    size_t DestroyPending();

private:
    void Run();

    int m_logId;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stop{false};
    int m_maxUnidentifyNum = kDefaultMaxUnidentify;
    uint64_t m_lastReleaseTime;
    std::mutex m_unidentifyMutex;
    std::vector<MediaSessionPtr> m_unidentifySessions;
    std::mutex m_tableMutex;
    std::map<std::string, std::set<MediaSessionPtr>> m_identifySessions;
    std::mutex m_passMutex;  // one pass at a time (thread or test)
    std::list<MediaSessionPtr> m_destroyList;
    std::mutex m_tokenMutex;
    std::unique_ptr<MediaUrlTokenManager> m_urlTokenManager;
    std::thread m_thread;
};

}  // namespace Brakmont
