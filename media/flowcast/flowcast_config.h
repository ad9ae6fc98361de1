// flowcast's configuration: the framework's TolmConfig read from flowcast's
// own file layout (sections `flowcast`, `modules.fcast|fcasts|wss`,
// `server.live`, `http`, `jwt_stream`, `jwt_interface`, `redis_address`,
// `vodserve`, `bandwidth`, `apollo`, ...).  The values are mapped onto the
// framework's snapshot, so the shared classes (server, token manager,
// control API, registration, usage reports) read flowcast's keys through
// their own getters; flowcast's own values (the `fcasts` files as the file
// names them, the CORS origins) live in a snapshot of their own.  The
// players' certificate in use is the framework's (the file's, or the
// configuration centre's "https" namespace once it sent one).
//
// Secrets stay encrypted in the file and are opened through the key agent:
// the stream and interface keys once per loaded file (the framework's
// getters), the TLS pass phrases at load.  A control-API pass phrase that
// cannot be opened fails the load (the API never falls back to plain HTTP);
// one of the players' certificate turns HTTPS-FLV off.
//
// Threads: one object for the process, made before main; read by every
// thread, written at load by the main thread and, for the configuration
// centre's namespaces, by the centre client's thread (under the framework's
// locks).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/tolm_thread.h"
#include "config/tolm_config.h"
#include "config/apollo_client.h"

// How long the JWTs flowcast signs live, unless the file says otherwise.
constexpr int FLOWCAST_JWT_TIMEOUT_DEFAULT_S = 120;
// Accepted connections that have not yet named their stream, in total.
constexpr int FLOWCAST_UNIDENTIFIED_MAX = 1025;

class FlowcastConfig : public TolmConfig {
public:
    struct FlowValues {
        // The `fcasts` module's files, as the file names them (the
        // "https" namespace replaces them: get_https_*).
        std::string https_cert_path;
        std::string https_key_path;
        std::string https_key_passwd_enc;
        bool https_enabled = false;
        std::vector<std::string> cors_origins;
        std::string config_file;
        int log_level = 1;
    };

    FlowcastConfig() { set_centre_profile(centre_profile_of_flowcast()); }

    // 0, or -1 with the reason in load_error() (the file cannot be read, is
    // not YAML, or a value does not convert).
    int load_config(const std::string &path) override;
    int log_level_changed() override;
    // Centre mode: the media servers' centre client with flowcast's
    // namespaces, unless one was installed.
    int load_config_from_apollo() override;
    // flowcast's namespaces: "global.register.center" (the token Redis),
    // the two JWT namespaces, "global.elb.inside", "global.rabbitmq.device"
    // and "https" (the players' certificate), all taken in by the
    // framework's handlers; any other is passed over.
    static CentreProfile centre_profile_of_flowcast();
    std::string load_error() const;

    // Opens the players' TLS pass phrase and decides whether HTTPS-FLV can
    // be served: 0 when it can (a certificate and a key, from the file or
    // the "https" namespace; a key without pass phrase is fine); otherwise
    // -1 and the `fcasts` port is 0.
    int init_ssl_prerequisites();

    std::string get_https_cert_path() const { return get_player_tls_cert_path(); }
    std::string get_https_key_path() const { return get_player_tls_key_path(); }
    std::string get_https_key_passwd() const { return get_player_tls_key_passwd(); }
    // Websocket players speak TLS when the players' certificate is usable.
    bool wss_uses_tls() const { return flow()->https_enabled; }
    std::vector<std::string> get_cors_origins() const { return flow()->cors_origins; }

    std::shared_ptr<const FlowValues> flow() const;

private:
    void publish_flow(std::shared_ptr<const FlowValues> v);

    mutable TolmMutex m_flow_lock;
    std::shared_ptr<const FlowValues> m_flow = std::make_shared<FlowValues>();
    std::string m_load_error;
};

