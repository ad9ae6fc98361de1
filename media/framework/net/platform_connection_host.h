// The framework's connection host: the platform duties of a media server's
// connections as the framework does them (net/connection_host.h).  A host
// names its server by two words: the issuer of the bearer tokens of its
// requests to the playback service and the protocol word of its
// data-usage records ("playhub" and "playhub" unless given).  A server with
// other rules derives from it and keeps the duties it does not change.
#pragma once

#include <string>
#include <utility>

#include "net/connection_host.h"

class PlatformConnectionHost : public ConnectionHost {
public:
    explicit PlatformConnectionHost(std::string service_issuer = "playhub", std::string usage_protocol = "playhub")
        : m_service_issuer(std::move(service_issuer)), m_usage_protocol(std::move(usage_protocol))
    {
    }

    const std::string &service_issuer() const { return m_service_issuer; }
    const std::string &usage_protocol() const { return m_usage_protocol; }

    void take_token(TolmConnection &conn, const TokenParam &param) override;
    char *sign_token(int log_handle, const char *claims_json, const char *key, int key_len) override;
    int make_pull_url(const TolmConnection &conn, std::string &url) override;
    HttpClientMsg *make_vod_url_request(const TolmConnection &conn, bool by_file) override;
    int take_vod_url_answer(TolmConnection &conn, const HttpClientResp &resp) override;
    int take_vod_url(TolmConnection &conn, const std::string &req_name, const cJSON *data) override;
    void report_usage(const TolmConnection &conn, const UsagePeriod &period) override;

private:
    std::string m_service_issuer;
    std::string m_usage_protocol;
};
