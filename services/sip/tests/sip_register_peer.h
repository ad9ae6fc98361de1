// A registering device or lower platform of our own over UDP, for the
// registrars' tests: REGISTERs (and MESSAGEs) written byte by byte, so that
// a test can put into them what no well-behaved client would (a forged
// algorithm, a response made without the password, another's nonce, a
// captured Authorization sent again from elsewhere), and a digest answer
// made from the challenge it got.
#pragma once

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "tests/sip_peer.h"
#include "tests/sip_test_util.h"

namespace sip::testutil {

// Lower-case hex of MD5 (or SHA-256 for "SHA-256") of the text.
inline std::string DigestHex(const std::string &algorithm, const std::string &text)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(text.data(), text.size(), md, &n, algorithm == "SHA-256" ? EVP_sha256() : EVP_md5(), nullptr);
    std::string out;
    char two[3];
    for (unsigned i = 0; i < n; ++i) {
        snprintf(two, sizeof two, "%02x", md[i]);
        out += two;
    }
    return out;
}

class RegisterPeer {
public:
    // Bound to `host` (127.0.0.2 is another source address to the
    // registrar), sending to the registrar on 127.0.0.1:`gatewayPort`,
    // whose SIP id is `serverId`.
    RegisterPeer(int gatewayPort, std::string serverId, const char *host = "127.0.0.1",
                 std::string domain = "3402000000")
        : m_server(std::move(serverId)), m_domain(std::move(domain)), m_host(host), m_udp(host),
          m_gatewayPort(gatewayPort), m_port(m_udp.port)
    {
    }
    RegisterPeer(const RegisterPeer &) = delete;
    RegisterPeer &operator=(const RegisterPeer &) = delete;

    int port() const { return m_port; }
    // The Contact host:port its requests declare (its own address unless
    // set: a guesser copies the device's to pass a registrar's check).
    void setContact(const std::string &hostPort) { m_contact = hostPort; }
    // A second Contact naming `hostPort` after the first one ("": none), as a
    // sender may write to pass another address for its own.
    void setSecondContact(const std::string &hostPort) { m_second = hostPort; }
    const std::string &host() const { return m_host; }
    std::string uri() const { return "sip:" + m_server + "@" + m_domain; }

    struct Answer {
        int status = 0;  // 0: none within the wait
        std::string text;
    };
    // One REGISTER; `authorization` empty for none.  Waits for the final
    // answer (the registrar's own event), skipping provisional ones.
    Answer registerOnce(const std::string &id, const std::string &authorization, int expires)
    {
        return request("REGISTER", id, (authorization.empty() ? "" : "Authorization: " + authorization + "\r\n") +
                                           "Expires: " + std::to_string(expires) + "\r\n",
                       "");
    }
    // A MESSAGE with a MANSCDP body.
    Answer message(const std::string &id, const std::string &body)
    {
        return request("MESSAGE", id, "Content-Type: Application/MANSCDP+xml\r\n", body);
    }
    Answer request(const std::string &method, const std::string &id, const std::string &headers,
                   const std::string &body)
    {
        const std::string branch = "z9hG4bK-u" + std::to_string(m_port) + "-" + std::to_string(++m_cseq);
        std::string m = method + " " + uri() + " SIP/2.0\r\n"
                        "Via: SIP/2.0/UDP " + m_host + ":" + std::to_string(m_port) + ";rport;branch=" + branch + "\r\n"
                        "From: <sip:" + id + "@" + m_domain + ">;tag=u" + std::to_string(m_port) + "\r\n"
                        "To: <sip:" + id + "@" + m_domain + ">\r\n"
                        "Call-ID: udp-" + std::to_string(m_port) + "@" + m_host + "\r\n"
                        "CSeq: " + std::to_string(m_cseq) + " " + method + "\r\n"
                        "Contact: <sip:" + id + "@" +
                        (m_contact.empty() ? m_host + ":" + std::to_string(m_port) : m_contact) + ">\r\n" +
                        (m_second.empty() ? "" : "Contact: <sip:" + id + "@" + m_second + ">\r\n") + headers +
                        "Max-Forwards: 70\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return send(m, branch);
    }
    // Sends `text` as it stands (a captured request) and waits for the final
    // answer naming `branch`.
    Answer send(const std::string &text, const std::string &branch)
    {
        m_udp.SendTo(m_gatewayPort, text);
        for (;;) {
            std::string t = m_udp.Recv(20000);
            if (t.empty()) return {};
            if (t.compare(0, 8, "SIP/2.0 ") != 0 || t.find(branch) == std::string::npos) continue;
            Answer a{std::atoi(t.c_str() + 8), t};
            if (a.status >= 200) return a;
        }
    }
    // The next request of `method` (holding `containing`) the registrar
    // sends to this peer (what else comes meanwhile is passed over), or ""
    // when none came within the limit (0: only what is already here).
    std::string nextRequest(const std::string &method, const std::string &containing = "", int timeout_ms = 20000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            std::string t = m_udp.Recv(static_cast<int>(std::max<int64_t>(0, left.count())));
            if (t.empty()) return "";
            if (t.compare(0, method.size() + 1, method + " ") == 0 && t.find(containing) != std::string::npos)
                return t;
        }
    }
    // Answers a request the registrar sent (as received) with `status`.
    void reply(const std::string &request, int status)
    {
        m_udp.SendTo(m_gatewayPort, ::sip::testutil::Answer(request, status, "p" + std::to_string(m_port)));
    }
    static std::string param(const std::string &text, const std::string &name)
    {
        size_t at = text.find(name + "=\"");
        if (at == std::string::npos) return "";
        at += name.size() + 2;
        return text.substr(at, text.find('"', at) - at);
    }
    // The value of a header of an answer ("" when absent).
    static std::string header(const std::string &text, const std::string &name)
    {
        size_t at = text.find("\r\n" + name + ":");
        if (at == std::string::npos) return "";
        at += name.size() + 3;
        while (at < text.size() && text[at] == ' ') ++at;
        return text.substr(at, text.find("\r\n", at) - at);
    }
    using Respond = std::function<std::string(const std::string &realm, const std::string &nonce,
                                              const std::string &uri)>;
    // An Authorization header answering `challenge` for `id` with
    // `respond`'s response (and `extra` parameters, ",qop=auth,..." say).
    std::string authorization(const std::string &id, const std::string &challenge, const std::string &algorithm,
                              const Respond &respond, const std::string &extra = "") const
    {
        const std::string realm = param(challenge, "realm"), nonce = param(challenge, "nonce");
        std::string auth = "Digest username=\"" + id + "\",realm=\"" + realm + "\",nonce=\"" + nonce + "\",uri=\"" +
                           uri() + "\",response=\"" + respond(realm, nonce, uri()) + "\"";
        if (!algorithm.empty()) auth += ",algorithm=" + algorithm;
        return auth + extra;
    }
    // A challenge, then the answer `respond` makes from (realm, nonce, uri).
    Answer registerWith(const std::string &id, const std::string &algorithm, int expires, const Respond &respond)
    {
        Answer c = registerOnce(id, "", expires);
        if (c.status != 401) return c;
        return registerOnce(id, authorization(id, c.text, algorithm, respond), expires);
    }
    // The MD5 response of RFC 2617 without qop, with `password`.
    static Respond Md5(const std::string &id, const std::string &password)
    {
        return [id, password](const std::string &realm, const std::string &nonce, const std::string &uri) {
            return DigestHex("MD5", DigestHex("MD5", id + ":" + realm + ":" + password) + ":" + nonce + ":" +
                                        DigestHex("MD5", "REGISTER:" + uri));
        };
    }

private:
    std::string m_server, m_domain, m_host, m_contact, m_second;
    UdpPeer m_udp;
    int m_gatewayPort = 0;
    int m_port = 0;
    int m_cseq = 0;
};

}  // namespace sip::testutil
