// One-time device tokens.  When a client asks for a stream whose device is
// not connected, the client's session makes a token, sends it to the device
// inside the URLs of a unitdesk command and records here what it stands for;
// the device presents it in its handshake and the token is looked up,
// removed and, when still fresh, tells the device session which stream it
// feeds.  A token is good for exactly one admission.
//
// Threads: workers add entries (their client sessions send the device
// requests), the server thread consumes them in handshakes and sweeps the
// expired ones; every operation holds the store's mutex for its whole run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "base/tolm_thread.h"
#include "session_host.h"

namespace devgate {

// Above this many entries new ones are refused: nothing else bounds the
// store between sweeps, and a flood of client requests must not grow it
// without limit.
constexpr size_t DEVICE_TOKEN_LIMIT = 100000;

// 32 upper-case hexadecimal digits of a fresh random UUID (no "." and no
// "_", which is how a handshake tells it from JWT and short tokens).
std::string GenerateGuid();
// Unix time in ms, the clock of StreamInfo::expire_ms (fill it as
// device_token_now_ms() + jwt_timeout * 1000).
uint64_t device_token_now_ms();

class TokenManager {
public:
    explicit TokenManager(int log_tag);
    virtual ~TokenManager();
    TokenManager(const TokenManager &) = delete;
    TokenManager &operator=(const TokenManager &) = delete;

    // 0; an existing token keeps its first entry.  -1 when the store is full.
    int AddUuid(const std::string &token, const StreamInfo &info);
    // False when unknown (info untouched).  Otherwise the entry is copied
    // out and erased, and the result tells whether now is still before its
    // expiry: an expired token is consumed and refused in one step.
    bool FindUuidAndDelete(const std::string &token, StreamInfo &info);
    // Erases every entry whose expiry is at or before now.
    void CheckUuidTimeout();

    size_t size() const;

protected:
    // Unix time in ms: the clock of the expiry.
    virtual uint64_t now_ms() const;

private:
    int m_log_tag;
    mutable TolmMutex m_lock;
    std::map<std::string, StreamInfo> m_streamInfos;
};

}  // namespace devgate
