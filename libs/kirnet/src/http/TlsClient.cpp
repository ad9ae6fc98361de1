/*
 * Prepares OpenSSL client objects in two steps: a context that demands a peer certificate trusted
 * by the default store, then a session from it bound to one host. Both log and return nullptr on
 * failure, and the caller owns the result.
 */
#include "kirnet/http/TlsClient.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "infra/Logging/Logger.h"

namespace Brakmont {
namespace Kirnet {

namespace {
// Logs the reason for a refusal and hands the verdict back unchanged; returning 1 instead would
// accept the bad certificate.
int verifyCallback(int preverifyOk, X509_STORE_CTX *ctx)
{
    INFRA_LOG_DEBUG << "[certVerifyCallback.]";
    if (!preverifyOk) {
        int err = X509_STORE_CTX_get_error(ctx);
        INFRA_LOG_ERROR << "server certificate refused: " << X509_verify_cert_error_string(err);
    }
    return preverifyOk;
}
}  // namespace

SSL_CTX *newVerifyingClientContext()
{
    if (RAND_poll() != 1) {
        INFRA_LOG_ERROR << "RAND_poll failed.";
        return nullptr;
    }
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        INFRA_LOG_ERROR << "SSL_CTX_new failed.";
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (X509_STORE_set_default_paths(SSL_CTX_get_cert_store(ctx)) != 1) {
        INFRA_LOG_ERROR << "X509_STORE_set_default_paths failed.";
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verifyCallback);
    return ctx;
}

SSL *newVerifiedSession(SSL_CTX *ctx, const std::string &host)
{
    SSL *ssl = ctx ? SSL_new(ctx) : nullptr;
    if (!ssl) {
        INFRA_LOG_ERROR << "SSL_new failed.";
        return nullptr;
    }
    X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
    unsigned char ip[16];
    bool isIp = inet_pton(AF_INET, host.c_str(), ip) == 1 || inet_pton(AF_INET6, host.c_str(), ip) == 1;
    if (isIp) {
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
        // SNI carries host names, not address literals, so only this branch sets it.
        SSL_set_tlsext_host_name(ssl, host.c_str());
    }
    // SSL_get_error consults this thread's error queue, so stale entries could distort later
    // results.
    ERR_clear_error();
    return ssl;
}

}  // namespace Kirnet
}  // namespace Brakmont
