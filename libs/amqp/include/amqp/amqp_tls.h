// TLS to the broker: its certificate is verified against the system's trust
// and against the address dialled.  A host name is matched with
// the certificate's DNS names (by the AMQP library); an IP address, which
// a certificate names among its IP addresses and never as a DNS name, is
// matched with those (by OpenSSL's chain verification), so that a broker
// dialled as "127.0.0.1" or "[::1]" whose certificate names that address is
// accepted, and one whose certificate does not is refused.
//
// Threads: call on the thread that owns the socket, before it is opened.
#pragma once

#include <amqp.h>

#include <string>

namespace qorv::amqp {

// True when `host` is an IPv4 or IPv6 address literal (without brackets).
bool IsIPLiteral(const std::string &host);

// Switches verification on for a TLS socket not yet opened to `host`.
void VerifyBroker(amqp_socket_t *socket, const std::string &host);

}  // namespace qorv::amqp
