// The Tolm client session a first-level transport's server accepts (extgate,
// bridgeline): the connection, the framer that runs its handshake and cuts
// its messages (wired as TransportFramedSession), and the client rules of
// the transport's policy (TransportClientSession).  A transport's session
// derives from it and keeps its own handshake check, the key of the worker
// it goes to, its messages and its hub.
//
// Thread: the server thread until the hand-over, then the stream's worker.
#pragma once

#include <string>

#include "net/tolm_connection.h"
#include "transport/tolm_session_framer.h"
#include "transport/transport_client_session.h"

struct TokenParam;

class TransportTolmSession : public TolmConnection, protected TransportFramedSession {
public:
    TransportTolmSession(int fd, int log_handle, TolmServer *server, const TolmFramingPolicy &framing,
                         const TransportClientPolicy &policy);
    ~TransportTolmSession() override = default;

    // A client session never dials out.
    int start_client(TolmWorker *, const std::string &, const std::string &, const std::string &) override
    {
        return -1;
    }
    int parse_message(char *data, int len) override { return m_framer.feed(*this, data, len); }
    // A short token whose description arrived later (the server's late-token
    // path): what the handshake would have done with it.
    void TokenParamSync(const TokenParam &param) override { accept_token(param); }
    // Takes a verified token's claims and answers the handshake (server
    // thread): false when they do not admit the session.
    virtual bool accept_token(const TokenParam &param) = 0;

protected:
    using TransportFramedSession::hand_over_to;

    TolmSessionFramer m_framer;
    TransportClientSession m_client;
};
