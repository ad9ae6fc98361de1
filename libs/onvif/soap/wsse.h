// WS-Security UsernameToken in its password-digest form, and the hashes
// and Base64 the library uses beside it (SHA-1 for the token, MD5 for the
// HTTP digest answer of snapshot downloads).  The nonce comes from the
// system's cryptographic source (OpenSSL's generator, drawn in blocks per
// thread: qorv::random_bytes), never from rand().
#pragma once

#include <cstdint>
#include <string>

#include "soap/soap_core.h"

extern const char *wsse_PasswordDigestURI;
extern const char *wsse_PasswordTextURI;
extern const char *wsse_NonceTypeURI;

// Adds SOAP-ENV:Header / wsse:Security / wsse:UsernameToken to the request
// document (made when absent).  0, or -1 when no cryptographic nonce could
// be drawn or the header cannot be made.
int soap_wsse_add_UsernameTokenDigestEx(soap *s, const char *id, const char *username, const char *password,
                                        int64_t offset_s);

// Base64(SHA-1(nonce ‖ created ‖ password)).
std::string wsse_password_digest(const std::string &nonce, const std::string &created, const std::string &password);
// "%Y-%m-%dT%H:%M:%SZ" of a Unix time.
std::string wsse_created_text(int64_t unix_s);

// Named apart from the media framework's base64_encode, which programs
// that carry both libraries link too.
std::string wsse_base64_encode(const std::string &bytes);
// The bytes, or false for a text that is not canonical Base64.
bool wsse_base64_decode(const std::string &text, std::string &out);
std::string our_MD5Data(const std::string &data);  // 32 lowercase hex digits

// The Authorization header value answering an HTTP Digest challenge (the
// value of WWW-Authenticate) for GET `uri`; empty when the challenge is no
// MD5 digest this client can answer.  The client nonce is cryptographic.
std::string http_digest_answer(const std::string &challenge, const std::string &user, const std::string &password,
                               const std::string &method, const std::string &uri);
