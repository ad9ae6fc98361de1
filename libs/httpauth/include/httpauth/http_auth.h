// Client authentication of RTSP and HTTP: the WWW-Authenticate challenges
// of a 401 reply and the Authorization value answering them, HTTP Basic
// (RFC 7617) and Digest (RFC 7616, RFC 2617) with MD5, SHA-256 and their
// "-sess" forms, with or without qop.  The RTSP client and the ONVIF SOAP
// client both answer their peers' challenges with it.
//
// Socket-free: plain functions over caller-owned strings; nothing is logged
// (the values carry passwords and their digests).  The caller keeps one
// AuthState per session and hands in every WWW-Authenticate value of each
// 401 reply.
//
// What a client sends, and why:
// - Every challenge of the reply is read, also several in one header value.
//   A Digest challenge with an algorithm this module computes is preferred
//   to Basic whatever the order (the first such Digest challenge wins, as
//   the server lists them by preference); Basic is answered only when the
//   server offers nothing better, and never sent unasked.
// - A Digest challenge without "algorithm" means MD5.  Algorithms this
//   module does not compute (SHA-512-256, ...) are passed over.
// - qop: "auth" when offered, else "auth-int" (over the request's body);
//   without qop the RFC 2069 form.  nc counts the requests made under one
//   nonce; a new challenge (a fresh nonce) starts a new cnonce at nc 1.
// - Each request's digest is taken over that request's own URI.
// - The cnonce comes from OpenSSL's random source.
//
// Thread ownership: none; an AuthState belongs to its session.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace httpauth {

enum class AuthScheme { Unknown = 0, Basic = 1, Digest = 2 };
enum class DigestHash { Md5 = 0, Sha256 = 1 };

// One challenge as the server sent it (values unquoted and unescaped).
struct AuthChallenge {
    AuthScheme scheme = AuthScheme::Unknown;
    std::string scheme_name;  // as sent
    std::string realm;
    std::string domain;
    std::string nonce;
    std::string opaque;
    std::string algorithm;    // as sent, empty when absent
    std::string qop;          // the offered list, as sent
    std::string charset;
    int stale = 0;            // 1 "true", 0 "false" or absent, -1 any other value
};

// Bounds on hostile input: a longer header value is not read, and a value
// holds at most this many challenges.
constexpr size_t kMaxChallengeText = 8192;
constexpr size_t kMaxChallengesPerValue = 16;

// Appends to `out` every challenge of one WWW-Authenticate header value
// ("Digest realm=..., nonce=..., Basic realm=..." holds two).  Unknown
// schemes are kept with scheme Unknown.  Returns the number appended; a
// value that breaks off keeps the challenges read before the break.
size_t parse_www_authenticate(std::string_view value, std::vector<AuthChallenge> *out);

// The Digest algorithm a challenge asks for: false when it is one this
// module does not compute.  `sess` is set for the "-sess" forms.
bool digest_algorithm(const AuthChallenge &challenge, DigestHash *hash, bool *sess);

// The challenge to answer among all the challenges of a reply: the first
// Digest challenge with a known algorithm and a nonce, else the first Basic
// challenge; -1 when there is none to answer.
int choose_challenge(const std::vector<AuthChallenge> &challenges);

// The lowercase hexadecimal digest of `text`.
std::string digest_hex(DigestHash hash, std::string_view text);

// 32 lowercase hexadecimal digits from the cryptographic random source;
// empty when it fails (the caller then does not answer).
std::string make_cnonce();

// The inputs of one Digest answer.
struct DigestRequest {
    std::string_view username;
    std::string_view password;
    std::string_view method;
    std::string_view uri;
    std::string_view body;    // for qop=auth-int
    std::string_view cnonce;  // used when the answer has a qop
    uint32_t nc = 1;
};

// The response parameter and the qop answered ("" without qop); false when
// the challenge is no Digest one this module computes.
bool digest_response(const AuthChallenge &challenge, const DigestRequest &request, std::string *response,
                     std::string *qop);

// The whole Authorization value for a Basic or Digest challenge; empty when
// the challenge cannot be answered (unknown scheme or algorithm, a user name
// with a ":" for Basic, a Digest challenge without nonce).
std::string authorization_value(const AuthChallenge &challenge, const DigestRequest &request);

// The authentication state of one RTSP client session.
class AuthState {
public:
    // Reads every WWW-Authenticate value of a 401 reply and picks the
    // challenge to answer; false when none can be answered (the state is
    // then unchanged).  A challenge with a new nonce starts a new cnonce.
    bool on_challenges(const std::vector<std::string_view> &www_authenticate_values);

    // True after a challenge was taken: every request then carries an
    // Authorization value.
    bool active() const { return m_active; }
    const AuthChallenge &challenge() const { return m_challenge; }

    // The Authorization value of the next request (its method, its own URI
    // and body); counts nc up.  Empty when not active or when it cannot be
    // built.
    std::string authorization(std::string_view username, std::string_view password, std::string_view method,
                              std::string_view uri, std::string_view body = {});

private:
    AuthChallenge m_challenge;
    std::string m_cnonce;
    uint32_t m_nc = 0;
    bool m_active = false;
};

}  // namespace httpauth
