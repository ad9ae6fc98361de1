// What a connection asks of the media server it belongs to, apart from its
// socket and its send queue: reading its token's record into its stream
// identity, the media JWT of the pull URL to its stream's device side, the
// playback service's request for a recording's URL (signed with an
// interface bearer token) and the reading of its answer, and the
// data-usage records of what it sent.  The server provides the host
// (TolmServer::connection_host); a server with other rules passes its own,
// and a connection built without a server uses default_connection_host().
// The framework's host is PlatformConnectionHost
// (net/platform_connection_host.h).
//
// Thread: called on the connection's owning thread; a host keeps no
// per-connection state, so one host serves every connection of a server.
#pragma once

#include <cstdint>
#include <string>

#include "net/stream_identity.h"
#include "net/usage_meter.h"

class TolmConnection;
class HttpClientMsg;
class HttpClientResp;
struct TokenParam;
struct cJSON;

class ConnectionHost {
public:
    virtual ~ConnectionHost() = default;

    // Reads the token's record into a copy of the connection's stream
    // identity and hands it back (TolmConnection::adopt_identity).
    virtual void take_token(TolmConnection &conn, const TokenParam &param) = 0;
    // An HS256 JWT of the claims (a JSON object text) under the key; a new
    // text the caller frees with free(), or null with the failure logged
    // under the log handle.
    virtual char *sign_token(int log_handle, const char *claims_json, const char *key, int key_len) = 0;
    // The pull URL of the connection's device side: "tolm://" inner address
    // "/" mode "/" device "?token=" a media JWT of its own under the current
    // stream secret.  0, or -1 (logged) when it cannot be made.
    virtual int make_pull_url(const TolmConnection &conn, std::string &url) = 0;
    // The playback service's request for the URL of the connection's
    // recording, by file or by time, with its bearer token; null (logged)
    // when it cannot be made.  The caller queues it on its worker.
    virtual HttpClientMsg *make_vod_url_request(const TolmConnection &conn, bool by_file) = 0;
    // The playback service's answer to that request: 0 when the connection
    // took the URL it names (TolmConnection::handle_https_resp), -1 when the
    // answer is refused (logged; the connection is closed).
    virtual int take_vod_url_answer(TolmConnection &conn, const HttpClientResp &resp) = 0;
    // What the connection does with the data of a good answer to the
    // request named `req_name`: the URL becomes its pull URL and it goes on
    // to its device side (0); -1 for anything else.
    virtual int take_vod_url(TolmConnection &conn, const std::string &req_name, const cJSON *data) = 0;
    // Reports one usage period of the connection (logged, then queued for
    // the reporting thread).
    virtual void report_usage(const TolmConnection &conn, const UsagePeriod &period) = 0;
};

// The host of connections built without a server: the framework's own,
// over the default settings (defined with PlatformConnectionHost).
ConnectionHost &default_connection_host();

// The RFC 3339 text of wall-clock milliseconds (connection_wall_ms, in
// usage_meter.h): the clock of token claims and usage periods.
std::string connection_rfc3339_of_ms(uint64_t ms);
