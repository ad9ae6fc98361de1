// devgate's HTTP control API: the framework's control connection (request
// parsing, one request per connection, method and bearer checks with the
// current and previous interface secret, integer `expire_time` or `qorvExp`)
// with devgate's route table:
//   "/v1/internal/media-servers/device-disconnect"   {devices:[id...]}
//   "/v1/internal/media-servers/channel-disconnect"  {channels:[{...}]}
//   "/v1/paas/{media|devgate}/device/get_{live|vod|download|talk}_url"
// A path that contains a route text selects it.  URL routes register the
// play token with the server's token store and may build "tolm://" URLs.
//
// Threads: the server thread; the connection never reaches a worker.
#pragma once

#include <string>

#include "net/tolm_conn_httpd.h"

class DevgateServer;

enum DevgateHttpdRoute {
    DEVGATE_ROUTE_NONE = 0,
    DEVGATE_ROUTE_DEVICE_DISCONNECT,
    DEVGATE_ROUTE_CHANNEL_DISCONNECT,
    DEVGATE_ROUTE_LIVE,
    DEVGATE_ROUTE_VOD,
    DEVGATE_ROUTE_DOWN,
    DEVGATE_ROUTE_TALK,
};
// The route whose text the path (up to "?") contains, tried in table order.
int devgate_match_route(const std::string &uri);

class DevgateConnHttpd : public TolmConnHttpd {
public:
    // `server` accepted the request (never null); its configuration gives
    // the secrets and the play URLs' address and port.
    DevgateConnHttpd(int fd, int log_handle, DevgateServer *server);
    ~DevgateConnHttpd() override;

    // 0, -1 internal failure, -2 token refused, -3 protocol not "tolm".
    int HandleGetUrl(const std::string &play_mode, const std::string &body);
    using TolmConnHttpd::GeneratorStreamUrl;
    int GeneratorStreamUrl(const TokenParam &param);
    // 0 or -1.
    int HandleDeviceDisconnect(const std::string &body);
    int HandleChannelDisconnect(const std::string &body);

protected:
    int dispatch_request(const std::string &uri, const std::string &body) override;

private:
    DevgateServer *m_devgate;
};
