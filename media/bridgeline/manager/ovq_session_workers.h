// The shell's polling workers behind the sessions' worker interfaces
// (media_session/io_workers.h): OvqRcvWorker polls IOReaders every 20 ms,
// OvqSndWorker IOWriters every 10 ms, and OvqTransWorkerManager is the
// SessionWorkers the media server hands to its sessions.
//
// Threads: as manager/ovq_poll_worker.h.
#pragma once

#include <memory>

#include "bridgeline_config.h"
#include "manager/ovq_poll_worker.h"
#include "media_session/io_workers.h"

namespace Brakmont {

// Adapts the generic polling workers to the interfaces that sessions use. OvqTransWorkerManager
// owns the polling workers and one adapter for each; a request for a worker picks a polling worker
// at random and returns the adapter with the same log id. Adapters only forward calls and hold
// plain pointers, so they must not be used after the manager is gone.
class OvqRcvWorker final : public ReadWorker {
public:
    explicit OvqRcvWorker(OvqPollWorker<IOReader> *w) : m_w(w) {}
    void AddReadSessionConn(const std::shared_ptr<IOReader> &reader) override { m_w->Add(reader); }
    void DelReadSessionConn(const std::shared_ptr<IOReader> &reader) override { m_w->Del(reader); }
    int LogId() const override { return m_w->LogId(); }

private:
    OvqPollWorker<IOReader> *m_w;
};

class OvqSndWorker final : public WriteWorker {
public:
    explicit OvqSndWorker(OvqPollWorker<IOWriter> *w) : m_w(w) {}
    void AddWriteSessionConn(const std::shared_ptr<IOWriter> &writer) override { m_w->Add(writer); }
    void DelWriteSessionConn(const std::shared_ptr<IOWriter> &writer) override { m_w->Del(writer); }
    int LogId() const override { return m_w->LogId(); }

private:
    OvqPollWorker<IOWriter> *m_w;
};

class OvqTransWorkerManager final : public SessionWorkers {
public:
    explicit OvqTransWorkerManager(int log_id) : m_workers(log_id) {}

    // The counts of io_service; 0 or -1.
    int Init()
    {
        ThreadNumCfg n = OvqConfig::Instance().GetThreadNumCfg();
        int ret = m_workers.Init(n.sender_num, n.receiver_num);
        // Adapters are built even when Init failed part way, one for each worker that exists by
        // then; the failure reaches the caller only through ret.
        for (size_t i = 0; i < m_workers.SenderCount(); i++)
            m_snd.push_back(std::make_unique<OvqSndWorker>(m_workers.Sender(i)));
        for (size_t i = 0; i < m_workers.ReceiverCount(); i++)
            m_rcv.push_back(std::make_unique<OvqRcvWorker>(m_workers.Receiver(i)));
        return ret;
    }
    WriteWorker *GetOvqSender() override { return Find(m_snd, m_workers.GetOvqSender()); }
    ReadWorker *GetOvqReceiver() override { return Find(m_rcv, m_workers.GetOvqReceiver()); }

private:
    // Log ids identify a worker because Init numbers them consecutively: from log id 100 with two
    // senders, the receivers begin at 102. Before Init the list is empty and the result is null.
    template <class A, class P>
    static A *Find(std::vector<std::unique_ptr<A>> &v, P *w)
    {
        for (auto &a : v)
            if (a->LogId() == (w ? w->LogId() : -1)) return a.get();
        return nullptr;
    }

    // Declared ahead of the adapters so that it is destroyed after them, and their pointers stay
    // valid for as long as they exist.
    OvqTransWorkers<IOReader, IOWriter> m_workers;
    std::vector<std::unique_ptr<OvqSndWorker>> m_snd;
    std::vector<std::unique_ptr<OvqRcvWorker>> m_rcv;
};

}  // namespace Brakmont
