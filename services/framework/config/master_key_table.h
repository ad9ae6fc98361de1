// The process-wide table of master keys that the key agent hands out.
//
// `keyTable` maps a master-key id to the key's data; `lastestKeyId` is the
// id of the latest key.  A loaded map is published whole and never changed
// afterwards, so a reader may keep using the map it got without the lock.
//
// Threads: written by the start-up and by the master-key reload task, read
// by any task; `lock` guards the pointer and the id.
#pragma once

#include <map>
#include <mutex>
#include <memory>
#include <shared_mutex>
#include <string>

namespace svc::config {

using MasterKeyMap = std::map<std::string, std::string>;

struct masterKeyTable {
    std::shared_ptr<const MasterKeyMap> keyTable = std::make_shared<const MasterKeyMap>();
    std::string lastestKeyId;
    mutable std::shared_mutex lock;
};

}  // namespace svc::config
