// The media side of a bridgeline built without its sessions library: the
// shell services (Redis pool, play-token store, inner API) and the polling
// workers run, but no Tolm listener is opened and no source is pulled.
// It lets the shell run and be tested on its own.
#include <memory>

#include "base/tolm_log.h"
#include "bridgeline_config.h"
#include "bridgeline_shell.h"
#include "manager/ovq_poll_worker.h"
#include "media_server_iface.h"

namespace Brakmont {

namespace {

// Nothing is ever polled by the stand-in's workers.
struct NoPolled {
    int OnEvent() { return 0; }
};

class StandinMediaSide : public MediaSide {
public:
    int MediaStreamMangerInit() override { return 0; }
    int InitRTMP() override { return 0; }
    int InitTransWorkers(int log_id) override
    {
        m_workers = std::make_unique<OvqTransWorkers<NoPolled, NoPolled>>(log_id);
        ThreadNumCfg n = OvqConfig::Instance().GetThreadNumCfg();
        return m_workers->Init(n.sender_num, n.receiver_num);
    }
    int InitSessionServer(int log_id, int server_type, const std::vector<std::string> &addrs,
                          const std::vector<uint16_t> &ports) override
    {
        if (server_type != 0) {
            TOLM_LOG_ERROR(log_id, "[%d] server type is not support, serverType: %d", log_id, server_type);
            return 0;
        }
        TOLM_LOG_WARN(log_id, "[%d] built without the sessions library: %zu tolm listener(s) not opened", log_id,
                      addrs.size());
        (void)ports;
        // The session manager's id is 101; its token store takes 103.
        return m_shell.Start(103, nullptr) == 0 ? 0 : -1;
    }
    void Stop() override { m_shell.Stop(); }

private:
    std::unique_ptr<OvqTransWorkers<NoPolled, NoPolled>> m_workers;
    ShellServices m_shell;
};

}  // namespace

std::unique_ptr<MediaSide> CreateMediaSide() { return std::make_unique<StandinMediaSide>(); }

}  // namespace Brakmont
