#include "amqp/amqp_tls.h"

#include <amqp_ssl_socket.h>
#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace qorv::amqp {

bool IsIPLiteral(const std::string &host)
{
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

void VerifyBroker(amqp_socket_t *socket, const std::string &host)
{
    amqp_ssl_socket_set_verify_peer(socket, 1);
    auto *ctx = static_cast<SSL_CTX *>(amqp_ssl_socket_get_context(socket));
    if (ctx != nullptr) SSL_CTX_set_default_verify_paths(ctx);
    if (!IsIPLiteral(host)) {
        amqp_ssl_socket_set_verify_hostname(socket, 1);
        return;
    }
    // The library's own check compares the text with DNS names only; the
    // address goes into the chain verification instead, which fails the
    // handshake unless an IP address of the certificate is this one.
    amqp_ssl_socket_set_verify_hostname(socket, 0);
    if (ctx == nullptr || X509_VERIFY_PARAM_set1_ip_asc(SSL_CTX_get0_param(ctx), host.c_str()) != 1) {
        // Without the address check nothing could be trusted: keep the
        // library's check on, which refuses the address.
        amqp_ssl_socket_set_verify_hostname(socket, 1);
    }
}

}  // namespace qorv::amqp
