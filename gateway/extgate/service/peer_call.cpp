/*
 * Builds the bearer text, decides which hosts need TLS and runs one POST through a blocking
 * client. PostJson takes the scheme and the Authorization value from the PeerPost as given, so its
 * caller settles both beforehand.
 */
#include "service/peer_call.h"

#include <arpa/inet.h>

#include "kirnet/http/HttpClient.h"
#include "platform/http_cluster_manager.h"

namespace extgate {

std::string MakeInterfaceBearer(const std::string &secret, const std::string &issuer, int lifetime_s)
{
    std::string token = tolm_make_interface_token_with(0, secret, lifetime_s, issuer);
    if (token.empty()) return std::string();
    return "Bearer " + token;
}

bool IsLoopbackHost(const std::string &host)
{
    if (host == "localhost" || host == "::1") return true;
    struct in_addr a {};
    // Nothing is resolved here: text that is not a dotted IPv4 address counts as remote, which
    // makes PeerUsesHttps choose HTTPS.
    if (inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
    return (ntohl(a.s_addr) >> 24) == 127;
}

bool PeerUsesHttps(const std::string &host, bool api_tls_complete)
{
    return api_tls_complete || !IsLoopbackHost(host);
}

int PostJson(const PeerPost &post, Brakmont::Kirnet::HttpResponsePtr &resp)
{
    auto req = std::make_shared<Brakmont::Kirnet::httpRequestT>();
    req->method = "POST";
    req->host = post.host;
    req->port = post.port;
    req->uri = post.path;
    req->timeout = post.timeout_s;
    req->retries = post.retries;
    req->body = post.body;
    req->header->add("Host", post.host_header.empty() ? post.host : post.host_header);
    req->header->add("Content-Type", "application/json");
    if (!post.authorization.empty()) req->header->add("Authorization", post.authorization);
    resp = std::make_shared<Brakmont::Kirnet::httpResponseT>();
    // Each call builds its own client, so concurrent calls share no connection state here.
    if (post.https) {
        Brakmont::Kirnet::CHttpsClient client;
        return client.doRequest(req, resp);
    }
    Brakmont::Kirnet::CHttpClient client;
    return client.doRequest(req, resp);
}

}  // namespace extgate
