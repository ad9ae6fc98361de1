// The inner HTTP(S) API on which platform services hand over the
// description of a play token for one of bridgeline's streams and get back
// the "tolm://" URLs under which it is pulled from this instance.
//
// Eight POST routes, "/v1/paas/media/device/get_{live,vod,talk,download}_url"
// (every media server answers them) and the same four under
// "/v1/paas/bridgeline/device/".  A caller proves itself with a bearer JWT
// signed with an interface secret (current, pending or old) that carries an
// RFC 3339 "qorvExp" still in the future and a "qorvIss".  The description
// goes to the play-token store with the route's play mode; the answer is
// {"code":1000,"msg":"Success","data":{"url":..,"inner_url":..}} with HTTP
// 200, or an error code with the HTTP status that fits it (401 for a
// refused caller, 400 for a refused description, 500 when the service
// cannot mint).
//
// Threads: the handlers run on the HTTP server's loop thread; Start and Stop
// on the owner's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridgeline_config.h"
#include "bridgeline_token_store.h"
#include "kirnet/http/HttpTypes.h"

namespace Brakmont {
namespace Kirnet {
class CHttpServer;
}

// Answer codes of the inner API.
enum : int {
    INNER_API_SUCCESS = 1000,
    INNER_API_SERVER_ERROR = 1006,
    INNER_API_NO_AUTHORIZATION = 4000,
    INNER_API_TOKEN_REFUSED = 21016,
};

// Hands a description (its play mode set) to the play-token store under
// `secret`: true when it was stored.  Called on the API's thread.
using UrlTokenAdder = std::function<bool(const std::string &description, const std::string &secret)>;

class InnerHttpServer {
public:
    // `add`: the store's entry (null: every description is answered 500).
    // `config` gives the secrets and the play URLs' addresses; it outlives
    // the API.
    InnerHttpServer(int log_id, OvqConfig &config, std::string listen_addr, uint16_t port, UrlTokenAdder add);
    ~InnerHttpServer();
    InnerHttpServer(const InnerHttpServer &) = delete;
    InnerHttpServer &operator=(const InnerHttpServer &) = delete;

    void SetTlsConfig(const std::string &cert_path, const std::string &key_path, const std::string &key_passwd);
    // 0 when serving, -1 (logged) otherwise.
    int Start();
    void Stop();

    // One request of a route: fills the answer's status and body.
    void HandleGetUrl(const std::string &play_mode, const Kirnet::HttpRequestPtr &req,
                      Kirnet::HttpResponsePtr &resp);

    // 0 when the "Authorization" value carries a bearer JWT that verifies
    // under one of `secrets` with a future "qorvExp" and a "qorvIss" at
    // `now_unix`; otherwise -1 with the answer's code and message.
    static int VerifyBearer(int log_id, const std::string &authorization, const std::vector<std::string> &secrets,
                            uint64_t now_unix, int &code, std::string &msg);
    // "tolm://<addr>:<port>/<mode>/<device id>?token=<token>" for the WAN and
    // the LAN address of `server`; device id and token percent-encoded.
    static void GeneratorStreamUrl(const ServerAddrCfg &server, const MediaSessionInfo &info, std::string &url,
                                   std::string &inner_url);
    // {"code":..,"msg":..[,"data":{"url":..,"inner_url":..}]}: "data" only
    // when a URL is given.
    static std::string GenerateCommonResp(int code, const std::string &msg, const std::string &url,
                                          const std::string &inner_url);
    // Every byte but letters, digits and "-._~" as "%XX".
    static std::string EscapeUrlPart(const std::string &text);

private:
    int m_log_id;
    OvqConfig &m_config;
    std::string m_addr;
    uint16_t m_port;
    std::string m_cert_path;
    std::string m_key_path;
    std::string m_key_passwd;
    UrlTokenAdder m_add;
    std::unique_ptr<Kirnet::CHttpServer> m_server;
};

}  // namespace Brakmont
