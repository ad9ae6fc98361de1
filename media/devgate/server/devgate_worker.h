// devgate's worker thread: the framework's TolmWorker (its epoll, hand-over
// queue, Source hubs, HTTP client and send pass) with devgate's own parts:
// the disconnect orders of the HTTP API, the per-pass event report offered to
// every connection, the received-bytes counter read by the registration and
// a send pass whenever more than 15 ms have passed.  Hubs nobody uses are
// removed about 5 s after their last connection left.
//
// Threads: everything is the worker thread's except the two locked queues
// (hand-over from the server thread, disconnect orders from the server
// thread) and the atomic received-bytes counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/play_mode.h"
#include "base/tolm_thread.h"
#include "net/tolm_worker.h"

// A disconnect order of the HTTP API.
struct DisconnectDeviceInfo {
    enum { DEVICE = 1, CHANNEL = 2 };
    int disconnect_type = 0;   // 1 device, 2 channel
    std::string device_id;
    std::string user_id;       // empty: any user
    int channel_id = 0;
    bool disconnect_live = false;
    bool disconnect_vod = false;
    bool disconnect_talk = false;
};

constexpr uint64_t DEVGATE_SEND_PASS_MS = 15;
constexpr uint64_t DEVGATE_SOURCE_SWEEP_MS = 5000;

// Whether an order closes a connection with these facts (role 1 client,
// 0 device side).  Kept apart from the worker so that the rule is tested
// on its own.
bool devgate_order_matches(const DisconnectDeviceInfo &order, const std::string &device_id,
                           const std::string &user_id, int channel_id, PlayMode play_mode, int role);

class DevgateWorker : public TolmWorker {
public:
    // `source_creator` makes devgate's hub (devgate::new_devgate_source).
    explicit DevgateWorker(int log_handle, SourceCreator source_creator = nullptr);
    ~DevgateWorker() override;

    // Any thread: a copy goes to the queue, applied on the next send pass
    // to the connections the worker holds then, and dropped afterwards.
    void AddDisconnectEvent(const DisconnectDeviceInfo &order);

    // Bytes read by the worker's connections (called after each read).
    void calc_recv_data_bytes(uint64_t len) { m_recv_bytes.fetch_add(len, std::memory_order_relaxed); }
    uint64_t get_recv_data_bytes() const { return m_recv_bytes.load(std::memory_order_relaxed); }
    int get_connection_num() const { return get_conn_count(); }
    uint64_t get_cur_ms() const { return get_current_ms(); }

    // Applies the orders to one connection: 1 when it was closed, else 0.
    int ProcessDisconnectEvent(TolmConnection *conn, const std::vector<DisconnectDeviceInfo> &orders);

protected:
    void on_send_pass_begin() override;
    void on_send_pass_conn(SocketConnection *conn) override;
    void on_send_pass_end() override;

private:
    TolmMutex m_order_lock;
    std::vector<DisconnectDeviceInfo> m_orders;
    std::vector<DisconnectDeviceInfo> m_pass_orders;  // taken for the running pass
    std::atomic<uint64_t> m_recv_bytes{0};
};
