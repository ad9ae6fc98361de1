// The part every device record of a driver embeds: the device's information
// under a read/write lock, and the operations that publish the device's
// status notices (login, logout, names, channel states) and keep its hash
// in Redis.
//
// The notices go through the process-wide MQ sender and the Redis record
// through the process-wide Redis client (client::Start creates both); when
// either is missing the operation logs the failure and returns.  Failures
// never change the device's state.
//
// Threads: the device writes Info under Lock(); the operations copy what
// they need under RLock() and send after releasing it, so a slow broker or
// Redis never holds the device lock.  The lock is not re-entrant: a caller
// releases the write lock before calling an operation.  DeviceID and
// AccessProtocol never change after the device is made and may be read
// without the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "gbsignal/global/errors.h"
#include "gbsignal/service/framework/client/mq_sender.h"
#include "gbsignal/service/framework/client/redis_client.h"
#include "gbsignal/service/framework/device.h"

namespace gbsignal::framework {

// The login notice's body, {"method":"login","param":{...}}, of the device
// `info` (its id, name, type, firmware, protocol, address) with `channels`.
nlohmann::ordered_json LoginNotice(const DeviceInfo &info, const std::vector<client::LoginChannel> &channels);
// The same body's compact text written without the tree (every device's
// set-up sends one): LoginNotice(...).dump() byte for byte; false, with
// `out` unspecified, where a text is not UTF-8 (the tree refuses it too).
bool LoginNoticeText(const DeviceInfo &info, const std::vector<client::LoginChannel> &channels, std::string &out);

class EventNotifier {
public:
    virtual ~EventNotifier() = default;

    void Lock() { m_mu.lock(); }
    void Unlock() { m_mu.unlock(); }
    void RLock() const { m_mu.lock_shared(); }
    void RUnlock() const { m_mu.unlock_shared(); }

    DeviceInfo Info;

    // MQ notices.
    void NotifyLogin(uint64_t tag, const std::vector<client::LoginChannel> &channels);
    void NotifyLogout(uint64_t tag);
    void NotifyDeviceNameChanged(uint64_t tag);
    void NotifyChannelNameChanged(uint64_t tag, const std::vector<client::ChannelNameNoticeItem> &items);
    void NotifyChannelStatusChanged(uint64_t tag, const std::vector<client::ChannelStatelItem> &items);

    // Redis: the login write with these channels, and the offline mark.
    void WriteDeviceToRedis(uint64_t tag, const std::vector<global::ChannelIDStatusPair> &channels);
    // The login write queued behind the device's earlier records writes:
    // returns at once; its outcome is logged as the write above logs it,
    // then `then` runs (on the Redis client's thread; it must not wait for
    // the client).
    void QueueDeviceToRedis(uint64_t tag, const std::vector<global::ChannelIDStatusPair> &channels,
                            std::function<void()> then);
    void DeleteDeviceFromRedis(uint64_t tag, const DeviceInfo &info);

private:
    client::RedisDeviceInfo loginRecord(const std::vector<global::ChannelIDStatusPair> &channels) const;

    mutable std::shared_mutex m_mu;
};

}  // namespace gbsignal::framework
