#include "core/rtsp_worker.h"

#include <pthread.h>

namespace qorv::rtsplib {

RtspWorker::RtspWorker(int log_handle, const std::string &thread_name, const TolmWorkerPolicy &policy)
    : TolmWorker(log_handle, false, nullptr, policy), m_thread_name(thread_name)
{
}

RtspWorker::~RtspWorker()
{
    // The thread first, then the connections (which let go of their
    // clients), then the clients still here, while the engine stands.
    stop();
    destroy_conns();
    m_host.end();
}

void RtspWorker::on_loop_pass(uint64_t now)
{
    if (!m_named) {
        // Linux keeps at most 15 characters of a thread's name.
        pthread_setname_np(pthread_self(), m_thread_name.substr(0, 15).c_str());
        m_named = true;
    }
    m_host.run_pass(now);
}

}  // namespace qorv::rtsplib
