// The configuration-centre namespace handlers and the delayed switch of
// token keys.
//
// Every namespace the centre client reads goes to the handler registered
// under its name.  A handler copies its keys into the process-wide
// ServiceConfig in the order the centre lists them: plain keys at once,
// number keys parsed as decimal 64-bit integers (a text that does not parse
// stores the parse result, 0 or the nearest limit, and fails the handler at
// once), secret keys collected and sent to the key agent in one
// decryption call (made even when the namespace lacks them, which the agent
// refuses), whose clear values are then stored.  Keys a handler does not
// know are ignored.  What a failing handler set before it failed stays set.
//
// Token keys (namespaces "global.jwt.interface", "paas.jwt.stream",
// "paas.jwt.cloudstorage"): receivers accept a newly published key at once
// (`KeyCurrent`, with the previous one as `KeyOld`); this service signs with
// it (`Key`) only 600 s after loading it, so that every service knows the key
// before the first token signed with it arrives.  The first load makes the
// key effective at once and starts the record's switch task, which checks
// once a second and, when the switch time has passed (strictly earlier than
// the current Unix second), makes `KeyCurrent` the `Key` and parks the switch
// 10000 days ahead.  A later publication before the switch restarts the
// 600 s.  No part of a key is ever logged.
//
// Each control service has its own table; the framework's default
// (ArchivistNamespaceHandlers) is the recording service's 14 handlers, and a
// service builds its own from these handlers and its own with
// SetNamespaceHandlerTable before the centre is contacted.
//
// Threads: handlers run one at a time (the main thread at start, then the
// centre client's watch thread).  They write the configuration under its
// lock and the token keys under each record's `updateLock`; the switch tasks
// are threads of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "config/apollo_client.h"
#include "config/jwt_key_config.h"
#include "config/service_config.h"
#include "utils/error.h"

namespace svc::config {

using NamespaceHandler = std::function<Error(const ApolloNamespace &)>;
using NamespaceHandlerTable = std::map<std::string, NamespaceHandler>;

// The delay before a newly loaded key signs, and the parking time after a
// switch.
inline constexpr int64_t kTokenKeySwitchDelaySeconds = 600;
inline constexpr int64_t kTokenKeyParkSeconds = 864000000;

// The recording service's table (14 namespaces).
NamespaceHandlerTable ArchivistNamespaceHandlers();
// The table handleLoadNamespaces uses (the recording service's unless a
// service set its own).
NamespaceHandlerTable GetNamespaceHandlerTable();
void SetNamespaceHandlerTable(NamespaceHandlerTable table);

// The centre client's callback: each namespace to its handler, in order; a
// namespace without a handler is skipped; the first handler error is
// returned and the rest of the list is left unhandled.
Error handleLoadNamespaces(const std::vector<ApolloNamespace> &namespaces);

Error handleNamespaceAPIService(const ApolloNamespace &ns);
Error handleNamespaceCommon(const ApolloNamespace &ns);
Error handleNamespaceMysql(const ApolloNamespace &ns);
Error handleNamespacePaasMysql(const ApolloNamespace &ns);
Error handleNamespaceGlobalRabbitmqDevice(const ApolloNamespace &ns);
Error handleNamespaceGlobalRegisterCenter(const ApolloNamespace &ns);
Error handleNamespacePaasRedis(const ApolloNamespace &ns);
Error handleNamespaceBillingRabbitmq(const ApolloNamespace &ns);
Error handleNamespaceDeviceStreamGateway(const ApolloNamespace &ns);
Error handleNamespaceGlobalELBInside(const ApolloNamespace &ns);
Error handleNamespaceVosq(const ApolloNamespace &ns);
Error handleNamespacePaasJWTStream(const ApolloNamespace &ns);
Error handleNamespacePaasJWTCloudstorage(const ApolloNamespace &ns);
Error handleNamespaceGlobalJWTInterface(const ApolloNamespace &ns);

// ---- building blocks for a service's own handlers ----

// How a handler treats one key.
struct NamespaceKey {
    enum Kind { kText, kNumber, kSecret };
    std::string key;
    Kind kind = kText;
    // kText and kSecret: stores the (clear) text; kNumber: stores the number.
    std::function<void(ServiceConfig &, const std::string &)> setText;
    std::function<void(ServiceConfig &, int64_t)> setNumber;

    static NamespaceKey Text(std::string key, std::function<void(ServiceConfig &, const std::string &)> set);
    static NamespaceKey Number(std::string key, std::function<void(ServiceConfig &, int64_t)> set);
    static NamespaceKey Secret(std::string key, std::function<void(ServiceConfig &, const std::string &)> set);
};

// The general handler steps over `keys` for the namespace, logging under
// `tag` (for example "[config] handleNamespacePaasMysql").  The decryption
// call is made when `keys` holds a secret key.
Error ApplyNamespace(const char *tag, const ApolloNamespace &ns, const std::vector<NamespaceKey> &keys);

// Whether the namespace carries `key` (a handler that asks the key agent
// only when a secret is there).
bool NamespaceHasKey(const ApolloNamespace &ns, const std::string &key);

// The keys of an endpoint namespace named `prefix`: with a user (a database
// or broker, "paas.mysql") "<prefix>.user", "<prefix>.password" (secret),
// "<prefix>.addr" and "<prefix>.port" into UserName, Password, Host and
// Port; without one (Redis, "paas.redis") "<prefix>.auth" (secret),
// "<prefix>.addr" and "<prefix>.port".  `in` turns a setter of the section
// (S &, value) into a NamespaceKey setter.  With `secret_when_given` (the
// namespace being handled) the secret key is left out unless the namespace
// carries it, so that the key agent is not asked to open nothing.
template <bool WithUser, class S, class In>
std::vector<NamespaceKey> EndpointKeys(const std::string &prefix, In in, const ApolloNamespace *secret_when_given = nullptr)
{
    std::vector<NamespaceKey> keys;
    if constexpr (WithUser)
        keys.push_back(NamespaceKey::Text(prefix + ".user", in([](S &s, const std::string &v) { s.UserName = v; })));
    const std::string secret = prefix + (WithUser ? ".password" : ".auth");
    if (!secret_when_given || NamespaceHasKey(*secret_when_given, secret))
        keys.push_back(NamespaceKey::Secret(secret, in([](S &s, const std::string &v) { s.Password = v; })));
    keys.push_back(NamespaceKey::Text(prefix + ".addr", in([](S &s, const std::string &v) { s.Host = v; })));
    keys.push_back(NamespaceKey::Number(prefix + ".port", in([](S &s, int64_t v) { s.Port = v; })));
    return keys;
}

// Setters for NamespaceKey into a service's own configuration record
// (reached through `get`, guarded by its `lock`, a std::shared_mutex) rather
// than the framework's record that the building blocks hand in:
//
//     const RecordSetters<MyConfig> set{&GetConfig};
//     NamespaceKey::Text("global.x.addr", set.text([](MyConfig &c, const std::string &v) { c.Addr = v; }));
template <class Record> struct RecordSetters {
    Record &(*get)();

    template <class F> auto text(F f) const
    {
        Record &(*g)() = get;
        return [g, f](ServiceConfig &, const std::string &v) {
            Record &r = g();
            std::unique_lock<std::shared_mutex> hold(r.lock);
            f(r, v);
        };
    }
    template <class F> auto number(F f) const
    {
        Record &(*g)() = get;
        return [g, f](ServiceConfig &, int64_t v) {
            Record &r = g();
            std::unique_lock<std::shared_mutex> hold(r.lock);
            f(r, v);
        };
    }

    // EndpointKeys into the record's `section`: login_keys with a user
    // ("paas.mysql"), auth_keys without one ("paas.redis").
    template <class S>
    std::vector<NamespaceKey> login_keys(const std::string &prefix, S Record::*section,
                                         const ApolloNamespace *secret_when_given = nullptr) const
    {
        return EndpointKeys<true, S>(prefix, in_section(section), secret_when_given);
    }
    template <class S> std::vector<NamespaceKey> auth_keys(const std::string &prefix, S Record::*section) const
    {
        return EndpointKeys<false, S>(prefix, in_section(section));
    }

private:
    // A setter of the section as a text or number setter of the record.
    template <class S> auto in_section(S Record::*section) const
    {
        return [self = this, section](auto set) {
            using Set = decltype(set);
            if constexpr (std::is_invocable_v<Set, S &, int64_t> && !std::is_invocable_v<Set, S &, const std::string &>)
                return self->number([section, set](Record &r, int64_t v) { set(r.*section, v); });
            else
                return self->text([section, set](Record &r, const std::string &v) { set(r.*section, v); });
        };
    }
};

// A service's start in centre mode once its handler table is set: the key
// agent's socket, then the centre client with handleLoadNamespaces as its
// callback, initialised from `apollo` (the first load happens inside).
Error StartConfigCentre(const std::string &agentSocket, const std::string &appId, const std::string &cluster,
                        const std::vector<std::string> &namespaces, const std::string &cacheDir,
                        const std::string &metaAddr);
// The same from a service's "apollo" section (any record with those fields).
template <class Apollo> Error StartConfigCentre(const std::string &agentSocket, const Apollo &apollo)
{
    return StartConfigCentre(agentSocket, apollo.AppID, apollo.Cluster, apollo.Namespaces, apollo.CacheDir,
                             apollo.MetaAddr);
}

// A decimal 64-bit integer as the handlers read it: the value, or the parse
// result (0, or the nearest limit when out of range) with an error.
Error ParseInt64(const std::string &text, int64_t &out);

// The token-key handler steps for `record`, whose keys are `prefix` +
// ".secret.current" and ".secret.old"; `task_name` names its switch task in
// the log ("[config] updateJWTKeyInterfaceByEffectiveTimestamp").
Error HandleTokenKeyNamespace(const char *tag, const ApolloNamespace &ns, const std::string &prefix,
                              JWTKeyConfig &record, const char *task_name);

// The three token-key namespaces into a record of the caller's (a
// service's own configuration): the handler steps above under the
// framework's tags, prefixes and switch-task names.
Error HandleGlobalJWTInterfaceNamespace(const ApolloNamespace &ns, JWTKeyConfig &record);
Error HandlePaasJWTStreamNamespace(const ApolloNamespace &ns, JWTKeyConfig &record);
Error HandlePaasJWTCloudstorageNamespace(const ApolloNamespace &ns, JWTKeyConfig &record);

// The three switch tasks (each runs for the life of the process once
// started by its record's first load; calling one starts it if needed and
// returns at once).
void updateJWTKeyInterfaceByEffectiveTimestamp();
void updateJWTKeyPaasStreamByEffectiveTimestamp();
void updateJWTKeyPaasCloudstorageByEffectiveTimestamp();

// One check of a record's switch (what the task does every second): true
// when `KeyCurrent` became `Key` now.
bool SwitchTokenKeyIfDue(JWTKeyConfig &record, int64_t now_unix);

// The current Unix second as the token-key rules read it.
int64_t TokenKeyNow();
// Tests only: the clock of the token-key rules (nullptr: the system clock).
void SetTokenKeyClockForTest(std::function<int64_t()> now_unix);
// Tests only: stops every switch task and forgets that it ran, so that the
// next first load starts it again.
void StopTokenKeySwitchTasksForTest();
bool TokenKeySwitchTaskRunning(const JWTKeyConfig &record);

}  // namespace svc::config
