/*
 * Tries a request's bearer token under two keys in turn, and gives a listener its certificate and
 * cipher list. A token that passes under the old key still leaves the first warning in the log.
 */
#include "gateway/api_server.h"

#include "api/response.h"
#include "log/log.h"
#include "utils/tls_loader.h"

namespace gb28181::gateway {

svc::Error VerifyBearer(const httplib::Request &r, const svc::config::JWTKeyConfig &keys, const char *tag)
{
    // Read once, so both tries use the same pair of keys even when they are changed meanwhile.
    svc::config::JWTKeyConfig::Keys k = keys.Snapshot();
    svc::Error err = svc::api::doVerifyAuthrization(r, k.KeyCurrent);
    if (err.ok()) return err;
    svc::log::Warnf("%s failed, verifyAuthorization by new jwt failed, %s", tag, err.c_str());
    err = svc::api::doVerifyAuthrization(r, k.KeyOld);
    if (err.ok()) return err;
    svc::log::Warnf("%s failed, verifyAuthorization by old jwt failed, %s", tag, err.c_str());
    return err;
}

svc::Error UseGatewayTLS(svc::api::HTTPServer &server, const std::string &certPath, const std::string &keyPath,
                         const std::string &keyPassword)
{
    svc::utils::TLSCertificate cert;
    svc::Error err = svc::utils::TLSCertificateLoader().LoadFromPemFile(certPath, keyPath, keyPassword, cert);
    if (err.failed()) return svc::Errorf("starHttpsServer certloader.LoadFromPemFile %s", err.c_str());
    return server.UseTLS(cert, kTLSCiphers);
}

}  // namespace gb28181::gateway
