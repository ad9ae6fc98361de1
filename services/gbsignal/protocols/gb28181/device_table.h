// The gateway's devices by id, in shards that each have a lock of their
// own.  Every registration of a new device writes to the table, and the
// periodic online check walks all of it: under one lock the walk over
// hundreds of thousands of devices held up every registration for as long
// as it ran (most of a second), and the registrations piled up behind it
// on every SIP worker.  Now a walk holds one shard at a time, so a
// registration waits at most for one shard's part of a walk, and only when
// its id falls in that shard.
//
// Threads: any; every call takes the locks it needs.  A walk's function
// runs with its shard's lock held: it must not call back into the table.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "utils/staggered_shards.h"

namespace gb28181 {

template <class V>
class DeviceTable {
public:
    using Ptr = std::shared_ptr<V>;

    explicit DeviceTable(size_t shards = 64) : m_shards(shards > 0 ? shards : 1)
    {
        for (size_t i = 0; i < m_shards.size(); ++i)
            m_shards[i].map.reserve(svc::utils::StaggeredFirstSize(i, m_shards.size(), 256));
    }
    DeviceTable(const DeviceTable &) = delete;
    DeviceTable &operator=(const DeviceTable &) = delete;

    // Which shard holds `id` (shown for tests).
    size_t ShardOf(const std::string &id) const { return std::hash<std::string>{}(id) % m_shards.size(); }
    size_t ShardCount() const { return m_shards.size(); }

    Ptr Find(const std::string &id) const
    {
        const Shard &s = shard(id);
        std::shared_lock lk(s.mtx);
        auto it = s.map.find(id);
        return it == s.map.end() ? nullptr : it->second;
    }
    // Removes `id` and returns what it held (null when none).
    Ptr Take(const std::string &id)
    {
        Shard &s = shard(id);
        std::unique_lock lk(s.mtx);
        auto it = s.map.find(id);
        if (it == s.map.end()) return nullptr;
        Ptr d = std::move(it->second);
        s.map.erase(it);
        return d;
    }
    // Puts `dev` in place of what `id` held, which it returns.
    Ptr Put(const std::string &id, Ptr dev)
    {
        Shard &s = shard(id);
        std::unique_lock lk(s.mtx);
        Ptr &slot = s.map[id];
        Ptr replaced = std::move(slot);
        slot = std::move(dev);
        return replaced;
    }
    // Removes `id` only while it still holds `dev`.
    bool EraseIf(const std::string &id, const Ptr &dev)
    {
        Shard &s = shard(id);
        std::unique_lock lk(s.mtx);
        auto it = s.map.find(id);
        if (it == s.map.end() || it->second != dev) return false;
        s.map.erase(it);
        return true;
    }
    size_t Size() const
    {
        size_t n = 0;
        for (const Shard &s : m_shards) {
            std::shared_lock lk(s.mtx);
            n += s.map.size();
        }
        return n;
    }
    // Every device, gathered shard by shard (one shard's lock at a time).
    std::vector<Ptr> Snapshot() const
    {
        std::vector<Ptr> all;
        for (const Shard &s : m_shards) {
            std::shared_lock lk(s.mtx);
            all.reserve(all.size() + s.map.size());
            for (const auto &kv : s.map) all.push_back(kv.second);
        }
        return all;
    }
    // Calls `f(dev)` for the devices, shard by shard under the shard's
    // shared lock, until it returns true; whether one did.
    bool Any(const std::function<bool(const Ptr &)> &f) const
    {
        for (const Shard &s : m_shards) {
            std::shared_lock lk(s.mtx);
            for (const auto &kv : s.map)
                if (f(kv.second)) return true;
        }
        return false;
    }
    // Calls `keep(dev)` for every device, shard by shard under the shard's
    // exclusive lock (one call at a time), and removes those it says not to
    // keep; they are returned.
    std::vector<Ptr> Sweep(const std::function<bool(const Ptr &)> &keep)
    {
        std::vector<Ptr> dropped;
        for (Shard &s : m_shards) {
            std::unique_lock lk(s.mtx);
            for (auto it = s.map.begin(); it != s.map.end();) {
                if (keep(it->second)) {
                    ++it;
                } else {
                    dropped.push_back(std::move(it->second));
                    it = s.map.erase(it);
                }
            }
        }
        return dropped;
    }

private:
    struct Shard {
        mutable std::shared_mutex mtx;
        std::unordered_map<std::string, Ptr> map;
    };
    Shard &shard(const std::string &id) { return m_shards[ShardOf(id)]; }
    const Shard &shard(const std::string &id) const { return m_shards[ShardOf(id)]; }

    std::vector<Shard> m_shards;
};

}  // namespace gb28181
