// What every per-kind operation of the registry works with: the store, the
// living-instance table, the Redis pool of the gateways' records, the
// gateway client and the notice queue, and the registry's options.
//
// Threads: built on the main thread before the API starts; afterwards only
// read.  Each member is safe for concurrent use on its own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fleetreg/core/error_code.h"
#include "fleetreg/core/fleetreg_config.h"
#include "fleetreg/core/gateway_client.h"
#include "fleetreg/core/service_monitor.h"
#include "fleetreg/core/store.h"

namespace fleetreg {

struct Registry {
    std::shared_ptr<store::Store> store;
    std::shared_ptr<ServiceMonitor> monitor;
    std::shared_ptr<svc::database::RedisPool> redis;
    gateway::GbsignalClient gateway;
    std::shared_ptr<gateway::NoticeQueue> notices;
    config::FleetregConfig options;
    // Told of every id a delete removes from a migratable table (the
    // migration worker, when migration is on), before the rows go.
    std::function<void(const std::vector<std::string> &)> onDeleted;

    store::ExistenceScope existenceScope() const
    {
        return store::ExistenceScope{options.Ability.ThirdDevice, options.Ability.ThirdPlatform,
                                     options.Ability.GbCascadedPlatform};
    }

    // For an add, inside its WithIdLock transaction: an error when the
    // look-up failed, or when `id` is stored already under a kind the scope
    // names (then `taken` points at ErrDeviceAlreadyExist).  `own` names the
    // kind being added, looked in whatever the scope says.
    svc::Error refuseTakenId(svc::database::MysqlTx &tx, const std::string &id, const ErrorCode *&taken,
                             bool store::ExistenceScope::*own = nullptr) const
    {
        store::ExistenceScope scope = existenceScope();
        if (own) scope.*own = true;
        bool exists = false;
        if (svc::Error e = store->CheckDeviceIsExistInAllTable(id, scope, exists, &tx); e.failed()) return e;
        if (!exists) return svc::Error();
        taken = &ErrDeviceAlreadyExist;
        return svc::Error::New("exists");
    }
};

}  // namespace fleetreg
