// One token key of a control service, as the configuration centre publishes
// it and the delayed switch makes it effective.
//
// `Key` signs the tokens this service sends; `KeyCurrent` (newest) and
// `KeyOld` (previous) are the keys that tokens this service receives may be
// signed with.  `effectiveTimestamp` (Unix seconds) is when `KeyCurrent`
// becomes `Key`; 0: no switch pending.  `Expire` is the lifetime in seconds
// of tokens signed with `Key` (set for the interface key only).
//
// Threads: shared by every task.  `updateLock` guards the four key fields
// and `effectiveTimestamp`: writers (namespace handler, switch task) take it
// exclusively (Lock/Unlock or std::unique_lock), readers (token signing and
// verification) shared (RLock/RUnlock or std::shared_lock).  Use the
// Snapshot helper to read all keys at once.
#pragma once

#include <atomic>
#include <mutex>
#include <cstdint>
#include <shared_mutex>
#include <string>

namespace svc::config {

struct JWTKeyConfig {
    std::string Key;
    std::string KeyCurrent;
    std::string KeyOld;
    int64_t effectiveTimestamp = 0;
    mutable std::shared_mutex updateLock;
    // Read and written whole; atomic so that readers need no lock for it.
    std::atomic<int64_t> Expire{0};

    void Lock() { updateLock.lock(); }
    void Unlock() { updateLock.unlock(); }
    void RLock() const { updateLock.lock_shared(); }
    void RUnlock() const { updateLock.unlock_shared(); }
    // Lockable / SharedLockable, so std::unique_lock and std::shared_lock work.
    void lock() { updateLock.lock(); }
    void unlock() { updateLock.unlock(); }
    void lock_shared() const { updateLock.lock_shared(); }
    void unlock_shared() const { updateLock.unlock_shared(); }

    struct Keys {
        std::string Key, KeyCurrent, KeyOld;
        int64_t effectiveTimestamp = 0;
        int64_t Expire = 0;
    };
    // All fields, read under the shared lock.
    Keys Snapshot() const
    {
        std::shared_lock<std::shared_mutex> g(updateLock);
        return Keys{Key, KeyCurrent, KeyOld, effectiveTimestamp, Expire.load()};
    }
    // Sets Key, KeyCurrent and KeyOld under the exclusive lock.
    void SetAll(const std::string &key, const std::string &current, const std::string &old)
    {
        std::unique_lock<std::shared_mutex> g(updateLock);
        Key = key;
        KeyCurrent = current;
        KeyOld = old;
    }
};

}  // namespace svc::config
