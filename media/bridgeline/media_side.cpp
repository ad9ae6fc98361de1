// bridgeline's media side: the sessions library (stream manager, media
// server with its Tolm listeners and session manager) over the shell's
// workers, configuration and services.  Built into the program when the
// sessions library is part of the build (see CMakeLists.txt).
#include <strings.h>

#include <memory>
#include <utility>

#include "base/tolm_log.h"
#include "bridgeline_config.h"
#include "bridgeline_shell.h"
#include "manager/cluster_manager.h"
#include "manager/listen_port_manager.h"
#include "manager/ovq_session_workers.h"
#include "media_server_iface.h"
#include "media_session/media_server.h"
#include "media_session/session_manager.h"
#include "media_session/stream_manager.h"
#include "media_source/rtmp_source.h"
#include "media_source/rtsp_talk_source.h"

namespace Brakmont {

namespace {

constexpr int kStreamManagerLogId = 1;
// The session manager is 101; its token store takes 103.
constexpr int kTokenStoreLogId = 103;

class SessionsMediaSide : public MediaSide {
public:
    ~SessionsMediaSide() override { Stop(); }

    int MediaStreamMangerInit() override
    {
        OvqConfig &cfg = OvqConfig::Instance();
        auto v = cfg.Snapshot();
        StreamManagerSettings s;
        s.asyntask_num = v->threads.asyntask_num;
        s.idc_id = v->duv.idc_id;
        s.configuration_mode = v->configuration_center;
        s.idc_agent_ip = v->idc.idc_agent_ip;
        s.idc_agent_port = v->idc.idc_agent_port;
        s.paas_host = v->paas.host;
        s.paas_port = v->paas.port;
        s.jwt_timeout_s = v->duv.jwt_timeout > 0 ? v->duv.jwt_timeout : s.jwt_timeout_s;
        s.interface_secret = [] { return OvqConfig::Instance().GetJwtInterfaceCurEncryptPasswd(); };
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
        return Brakmont::InitRTMP(OvqConfig::Instance().GetLogCfg().path);
    }

    int InitTransWorkers(int log_id) override
    {
        // The talk sources of the vendor platforms send from the shell's UDP
        // port pool and offer the first Tolm listener's addresses.
        TalkTransport talk;
        talk.borrowUdpPort = [] { return ListenPortManager::Instance().BorrowUdpPort(); };
        talk.returnUdpPort = [](uint16_t port) { ListenPortManager::Instance().ReturnUdpPort(port); };
        std::vector<ServerAddrCfg> servers = OvqConfig::Instance().GetTolmServerCfg();
        if (!servers.empty()) {
            talk.wanAddr = servers.front().wan_addr;
            talk.lanAddr = servers.front().lan_addr;
        }
        set_talk_transport(talk);
        m_workers = std::make_unique<OvqTransWorkerManager>(log_id);
        return m_workers->Init();
    }

    int InitSessionServer(int log_id, int server_type, const std::vector<std::string> &addrs,
                          const std::vector<uint16_t> &ports) override
    {
        m_server = std::make_unique<MediaServer>(log_id, m_workers.get(), m_streams.get());
        TolmServerSettings settings;
        settings.stream_secrets = [] {
            JwtCfg j = OvqConfig::Instance().GetJwtStreamCfg();
            return std::make_pair(j.cur_passwd, j.old_passwd);
        };
        settings.make_token_store = [](MediaSessionManager &manager) {
            return MakeUrlTokenManager(kTokenStoreLogId, &manager, OvqConfig::Instance().IsEnableUrlShortToken());
        };
        settings.start_services = [this](MediaSessionManager &manager) {
            MediaSessionManager *m = &manager;
            return m_shell.StartApi(
                [m](const std::string &description, const std::string &secret) { return m->AddUrlToken(description, secret); });
        };
        settings.stop_services = [this] { m_shell.Stop(); };
        std::vector<unsigned short> p(ports.begin(), ports.end());
        return m_server->InitSessionServer(server_type, addrs, p, std::move(settings));
    }

    void Stop() override
    {
        m_server.reset();
        m_shell.Stop();
        m_streams.reset();
        m_workers.reset();
    }

private:
    std::unique_ptr<OvqTransWorkerManager> m_workers;
    std::unique_ptr<MediaStreamManger> m_streams;
    std::unique_ptr<MediaServer> m_server;
    ShellServices m_shell;
};

}  // namespace

std::unique_ptr<MediaSide> CreateMediaSide() { return std::make_unique<SessionsMediaSide>(); }

}  // namespace Brakmont
