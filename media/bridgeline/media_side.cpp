// bridgeline's media side: the media server on the framework's Tolm runtime
// (its listeners, workers, sessions and stream hubs) with the stream
// manager's task threads for the sources' unitdesk requests, over the
// shell's configuration and services.  Built into the program when the
// sessions library is part of the build (see CMakeLists.txt).
#include <strings.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <utility>

#include "base/tolm_log.h"
#include "bridgeline_config.h"
#include "bridgeline_shell.h"
#include "manager/cluster_manager.h"
#include "manager/listen_port_manager.h"
#include "bridge_server.h"
#include "config/tolm_config.h"
#include "media_server_iface.h"
#include "media_session/stream_manager.h"
#include "media_source/rtmp_source.h"
#include "media_source/rtsp_talk_source.h"

namespace Brakmont {

namespace {

constexpr int kStreamManagerLogId = 1;

class SessionsMediaSide : public MediaSide {
public:
    explicit SessionsMediaSide(OvqConfig &config) : m_config(config), m_shell(config) {}
    ~SessionsMediaSide() override { Stop(); }

    int MediaStreamMangerInit() override
    {
        auto v = m_config.Snapshot();
        StreamManagerSettings s;
        s.asyntask_num = v->threads.asyntask_num;
        s.idc_id = v->duv.idc_id;
        s.configuration_mode = v->configuration_center;
        s.idc_agent_ip = v->idc.idc_agent_ip;
        s.idc_agent_port = v->idc.idc_agent_port;
        s.paas_host = v->paas.host;
        s.paas_port = v->paas.port;
        s.jwt_timeout_s = v->duv.jwt_timeout > 0 ? v->duv.jwt_timeout : s.jwt_timeout_s;
        s.interface_secret = [cfg = &m_config] { return cfg->GetJwtInterfaceCurEncryptPasswd(); };
        // The bearer travels over TLS to every destination off this host.
        bool via_agent = strcasecmp(s.idc_id.c_str(), "CENTER") != 0 &&
                         strcasecmp(s.configuration_mode.c_str(), "local") != 0;
        s.use_tls = HttpClusterManager::AgentScheme(via_agent ? s.idc_agent_ip : s.paas_host) == "https";
        m_streams = std::make_unique<MediaStreamManger>(kStreamManagerLogId, std::move(s));
        return m_streams->MediaStreamMangerInit();
    }

    int InitRTMP() override
    {
        // The RTMP client library once for the process, before any stream:
        // its log beside the service's and the callbacks of the RTMP source.
        return Brakmont::InitRTMP(m_config.GetLogCfg().path);
    }

    int InitTransWorkers(int log_id) override
    {
        // The talk sources of the vendor platforms send from the shell's UDP
        // port pool and offer the first Tolm listener's addresses.
        TalkTransport talk;
        talk.borrowUdpPort = [] { return ListenPortManager::Instance().BorrowUdpPort(); };
        talk.returnUdpPort = [](uint16_t port) { ListenPortManager::Instance().ReturnUdpPort(port); };
        std::vector<ServerAddrCfg> servers = m_config.GetTolmServerCfg();
        if (!servers.empty()) {
            talk.wanAddr = servers.front().wan_addr;
            talk.lanAddr = servers.front().lan_addr;
        }
        set_talk_transport(talk);
        // The framework's workers carry the sessions: nothing more here.
        (void)log_id;
        return 0;
    }

    int InitSessionServer(int log_id, int server_type, const std::vector<std::string> &addrs,
                          const std::vector<uint16_t> &ports) override
    {
        (void)log_id;
        (void)server_type;
        const ThreadNumCfg threads = m_config.GetThreadNumCfg();
        BridgeServerSettings s;
        s.addrs = addrs;
        s.ports = ports;
        // As many stream workers as the receiver or sender threads of the
        // configuration were.
        s.workers = std::max({threads.receiver_num, threads.sender_num, 1});
        s.stream_secrets = [cfg = &m_config] {
            JwtCfg j = cfg->GetJwtStreamCfg();
            return std::make_pair(j.cur_passwd, j.old_passwd);
        };
        s.short_tokens = m_config.IsEnableUrlShortToken();
        s.tasks = m_streams.get();
        // The server's framework classes read bridgeline's configuration
        // through the framework's face of the same object.
        m_server = std::make_unique<BridgeMediaServer>(m_config, std::move(s));
        if (m_server->start() != 0) return -1;
        m_loop = std::thread([srv = m_server.get()] { srv->run(); });
        BridgeMediaServer *srv = m_server.get();
        return m_shell.StartApi(
            [srv](const std::string &description, const std::string &secret) { return srv->add_url_token(description, secret); });
    }

    TolmServer *Server() override { return m_server.get(); }

    void Stop() override
    {
        m_shell.Stop();
        if (m_server) {
            m_server->set_stop();
            m_server->cancel_server_calls();
        }
        if (m_loop.joinable()) m_loop.join();
        m_server.reset();
        m_streams.reset();
    }

private:
    // The program's configuration (it outlives the media side).
    OvqConfig &m_config;
    std::unique_ptr<MediaStreamManger> m_streams;
    std::unique_ptr<BridgeMediaServer> m_server;
    std::thread m_loop;
    ShellServices m_shell;
};

}  // namespace

std::unique_ptr<MediaSide> CreateMediaSide(OvqConfig &config) { return std::make_unique<SessionsMediaSide>(config); }

}  // namespace Brakmont
