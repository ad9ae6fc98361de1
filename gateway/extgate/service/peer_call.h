// The gateway's outgoing calls to the platform's services (the device
// registry, the alarm service, the local service agent): one blocking POST
// of a JSON body with a bearer JWT, made with Kirnet's blocking clients.
//
// The bearer is signed HS256 with the interface secret, with the claims
// qorvExp (now plus the lifetime), qorvIat (now), both RFC 3339 local time
// with the host's offset, and qorvIss (the issuer) -- the form the
// platform's services check.
//
// Scheme: a bearer token (and, from the registry, device passwords) never
// crosses a network in clear.  HTTPS is used for every peer that is not on
// the loopback interface, and for a loopback peer too when the gateway's
// own HTTP API has its certificate, key and pass phrase (the registry and
// the alarm service then serve TLS on this host as well); only a peer on
// this host without those settings is called over plain HTTP.  The local
// service agent is always called over plain HTTP when it is on loopback.
//
// Threads: stateless; any number of calls at once, each blocking its
// caller up to the request's time-out.
#pragma once

#include <string>

#include "kirnet/http/HttpTypes.h"

namespace extgate {

// "Bearer <JWT>", or empty when no token can be made (empty secret).
std::string MakeInterfaceBearer(const std::string &secret, const std::string &issuer, int lifetime_s);

// 127.0.0.0/8, "::1" and "localhost".
bool IsLoopbackHost(const std::string &host);
// The scheme rule above for the registry and the alarm service.
bool PeerUsesHttps(const std::string &host, bool api_tls_complete);

struct PeerPost {
    std::string host;
    int port = 0;
    std::string path;
    std::string body;
    std::string authorization;  // the whole header value, empty: none
    std::string host_header;    // empty: the host
    int timeout_s = 3;
    int retries = 1;
    bool https = false;
};

// Sends the POST (Content-Type application/json).  The blocking client's
// result: 0 when the exchange ran (the status is in `resp`; 0 when no
// answer came), negative when it could not be made.
int PostJson(const PeerPost &post, Brakmont::Kirnet::HttpResponsePtr &resp);

}  // namespace extgate
