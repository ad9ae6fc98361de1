// The TLS client side that the HTTPS clients share: a context that checks
// the server's chain against the system's trust store (SSL_CERT_FILE and
// SSL_CERT_DIR name others), and a session that also checks that the
// certificate is issued for the host dialled (a name, or an IP address
// among the certificate's addresses) and sends the name as SNI.
#pragma once

#include <string>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace Brakmont {
namespace Kirnet {

// A new verifying context (TLS 1.2 or later), or null (logged).
SSL_CTX *newVerifyingClientContext();
// A new session on the context bound to `host`, or null (logged).
SSL *newVerifiedSession(SSL_CTX *ctx, const std::string &host);

}  // namespace Kirnet
}  // namespace Brakmont
