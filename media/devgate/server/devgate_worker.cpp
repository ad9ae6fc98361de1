/*
 * Carries out disconnect orders and offers event reports inside the framework's send pass. Orders
 * from other threads collect in m_orders under the lock; the start of a pass moves them to
 * m_pass_orders, each connection is then checked against them, and the end of the pass drops them.
 * Only m_orders is shared between threads, so the matching itself runs without the lock.
 */
#include "devgate_worker.h"

#include <cstdlib>
#include <utility>

#include "base/tolm_log.h"
#include "devgate_connection.h"

namespace {

// The channel of a connection: devgate's sessions keep it as a number; any
// other connection as the framework's decimal text.
int channel_of(TolmConnection *conn)
{
    if (auto *dc = dynamic_cast<devgate::DevgateConnection *>(conn)) return dc->GetChannelId();
    const std::string &text = conn->identity().channel_id;
    if (text.empty()) return -1;
    char *end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    // The whole text must be a number: "12" gives 12, while "12a" gives -1.
    return (end && *end == '\0') ? (int)v : -1;
}

TolmWorkerPolicy devgate_worker_policy()
{
    TolmWorkerPolicy p;
    p.send_pass_ms = DEVGATE_SEND_PASS_MS;
    // A hub with neither device nor client goes at the next sweep after it
    // was found idle.
    p.source_idle_ms = 0;
    p.check_pass_ms = DEVGATE_SOURCE_SWEEP_MS;
    return p;
}

}  // namespace

bool devgate_order_matches(const DisconnectDeviceInfo &order, const std::string &device_id,
                           const std::string &user_id, int channel_id, PlayMode play_mode, int role)
{
    // A device order closes the device's connections whatever their mode, role or channel. An
    // empty device id matches nothing; otherwise it would hit every connection that has no device
    // id.
    if (order.disconnect_type == DisconnectDeviceInfo::DEVICE) return !order.device_id.empty() && order.device_id == device_id;
    if (order.disconnect_type != DisconnectDeviceInfo::CHANNEL) return false;
    if (!order.user_id.empty() && order.user_id != user_id) return false;
    if (order.device_id != device_id || order.channel_id != channel_id) return false;
    // Live closes clients only (role 1), so the device side keeps its connection; vod and talk
    // close both roles. With only disconnect_live set for channel 2, a viewer of channel 2 is
    // closed and the device feeding it stays.
    if (order.disconnect_live && play_mode == PlayMode::live && role == 1) return true;
    if (order.disconnect_vod && play_mode == PlayMode::vod) return true;
    if (order.disconnect_talk && play_mode == PlayMode::talk) return true;
    return false;
}

DevgateWorker::DevgateWorker(int log_handle, SourceCreator source_creator)
    : TolmWorker(log_handle, false, std::move(source_creator), devgate_worker_policy())
{
}

DevgateWorker::~DevgateWorker()
{
    // The thread must be gone before the order queues are.
    stop();
}

void DevgateWorker::AddDisconnectEvent(const DisconnectDeviceInfo &order)
{
    TolmAutoLock lock(m_order_lock);
    m_orders.push_back(order);
}

void DevgateWorker::on_send_pass_begin()
{
    TolmAutoLock lock(m_order_lock);
    // The swap keeps the lock short, so AddDisconnectEvent never waits for a whole pass. An order
    // added after it waits for the next pass.
    m_pass_orders.swap(m_orders);
    m_orders.clear();
}

void DevgateWorker::on_send_pass_conn(SocketConnection *conn)
{
    if (!conn) return;
    if (auto *dc = dynamic_cast<devgate::DevgateConnection *>(conn)) dc->ReportEvent("stream_pushing", "设备正在推流");
    // A connection that is not a TolmConnection becomes null in the cast, and
    // ProcessDisconnectEvent ignores it.
    if (!m_pass_orders.empty()) ProcessDisconnectEvent(dynamic_cast<TolmConnection *>(conn), m_pass_orders);
}

void DevgateWorker::on_send_pass_end()
{
    // An order acts only on the connections held during one pass.
    m_pass_orders.clear();
}

int DevgateWorker::ProcessDisconnectEvent(TolmConnection *conn, const std::vector<DisconnectDeviceInfo> &orders)
{
    // A negative descriptor means there is no open socket left to close.
    if (!conn || conn->get_fd() < 0) return 0;
    int channel = channel_of(conn);
    for (const auto &o : orders) {
        TOLM_LOG_INFO(get_log_handle(),
                      "process disconnect event disconnect type:%d, device_id:%s, user_id:%s, channel_id:%d",
                      o.disconnect_type, o.device_id.c_str(), o.user_id.c_str(), o.channel_id);
        if (devgate_order_matches(o, conn->identity().device_id, conn->identity().user_id, channel,
                                  conn->identity().mode, conn->get_role())) {
            // The first matching order settles it; the remaining ones are neither checked nor
            // logged for this connection.
            conn->conn_close();
            return 1;
        }
    }
    return 0;
}
