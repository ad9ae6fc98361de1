// dash's control API connection: the framework's TolmConnHttpd with dash's
// routes ("/v1/paas/dash/disconnect", "/v1/paas/{media,dash}/device/
// get_{live,vod,download,talk}_url") and its HLS play URLs
// ("http://" + wan_ip + ":" + listen + "/" + mode + "/" + device +
// ".m3u8?token=" + token for protocol "HLS", "https://" and listen_tls for
// "HTTPS_HLS").  The JSON answers are labelled as JSON.
//
// Threads: the server thread.
#pragma once

#include <string>

#include "net/tolm_conn_httpd.h"

class DashServer;

class DashHttpd : public TolmConnHttpd {
public:
    // `server` accepted the request (never null); its configuration gives
    // the play URLs' addresses and ports.
    DashHttpd(int fd, int log_handle, DashServer *server);

    int GeneratorStreamUrl(TokenParam *param) override;

protected:
    int match_route(const std::string &uri) const override;

private:
    DashServer *m_dash_server;
};
