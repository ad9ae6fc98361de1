// What a connection asks of the media server it belongs to, apart from its
// socket and its send queue: the media JWT of the pull URL to its stream's
// device side, the playback service's request for a recording's URL
// (signed with an interface bearer token), and the data-usage records of
// what it sent.  The server provides the host (TolmServer::connection_host);
// a server with other rules passes its own, and a connection built without
// a server uses default_connection_host(), over the default settings.  A
// host names its server by two words: the issuer of the bearer tokens of
// its requests to the playback service and the protocol word of its
// data-usage records ("playhub" and "playhub" unless given).
//
// Thread: called on the connection's owning thread; a host keeps no
// per-connection state, so one host serves every connection of a server.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

class TolmConnection;
class HttpClientMsg;

// One period of a connection's data usage.
struct UsagePeriod {
    unsigned long long payload = 0;   // bytes sent in the period
    unsigned long long interval = 0;  // its length in seconds
    uint64_t start_ms = 0;            // wall clock
    uint64_t end_ms = 0;
};

class ConnectionHost {
public:
    explicit ConnectionHost(std::string service_issuer = "playhub", std::string usage_protocol = "playhub")
        : m_service_issuer(std::move(service_issuer)), m_usage_protocol(std::move(usage_protocol))
    {
    }
    virtual ~ConnectionHost() = default;

    const std::string &service_issuer() const { return m_service_issuer; }
    const std::string &usage_protocol() const { return m_usage_protocol; }

    // An HS256 JWT of the claims (a JSON object text) under the key; a new
    // text the caller frees with free(), or null with the failure logged
    // under the log handle.
    virtual char *sign_token(int log_handle, const char *claims_json, const char *key, int key_len);
    // The pull URL of the connection's device side: "tolm://" inner address
    // "/" mode "/" device "?token=" a media JWT of its own under the current
    // stream secret.  0, or -1 (logged) when it cannot be made.
    virtual int make_pull_url(const TolmConnection &conn, std::string &url);
    // The playback service's request for the URL of the connection's
    // recording, by file or by time, with its bearer token; null (logged)
    // when it cannot be made.  The caller queues it on its worker.
    virtual HttpClientMsg *make_vod_url_request(const TolmConnection &conn, bool by_file);
    // Reports one usage period of the connection (logged, then queued for
    // the reporting thread).
    virtual void report_usage(const TolmConnection &conn, const UsagePeriod &period);

private:
    std::string m_service_issuer;
    std::string m_usage_protocol;
};

// The host of connections built without a server.
ConnectionHost &default_connection_host();

// Wall-clock milliseconds and their RFC 3339 text: the clock of token
// claims and usage periods.
uint64_t connection_wall_ms();
std::string connection_rfc3339_of_ms(uint64_t ms);
