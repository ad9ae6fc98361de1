/*
 * Takes the namespaces that the configuration centre delivers and writes their values into the
 * process-wide record. StartConfigCentre registers handleLoadNamespaces, which finds a handler by
 * namespace name. Simple handlers give ApplyNamespace a key list: walk stores texts and numbers at
 * once and collects secrets, which decrypt_into has the key agent open in one call. Token keys go
 * another way: they are written to a JWTKeyConfig under its own lock, and one background thread
 * per record later makes a newly published key the signing key. The handler table, the clock and
 * the thread registry each have their own mutex.
 */
#include "config/namespace_handlers.h"

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "centrewire/centre.h"
#include "config/keld_agent_client.h"
#include "log/log.h"

namespace svc::config {

namespace {

const char *kLoadTag = "[config] handleLoadNamespaces";

// ---- the handler table ----

std::mutex &table_mu()
{
    static std::mutex *mu = new std::mutex();
    return *mu;
}

// Callers hold table_mu while they use the reference. The first use fills the table with the
// recording service's handlers, which apply until SetNamespaceHandlerTable replaces them.
NamespaceHandlerTable &table()
{
    static NamespaceHandlerTable *t = new NamespaceHandlerTable(ArchivistNamespaceHandlers());
    return *t;
}

// ---- the token-key clock and switch tasks ----

std::mutex &clock_mu()
{
    static std::mutex *mu = new std::mutex();
    return *mu;
}

std::function<int64_t()> &clock_fn()
{
    static std::function<int64_t()> *fn = new std::function<int64_t()>();
    return *fn;
}

// One thread that looks once a second whether a record's pending key is due. `record` is not owned
// and must outlive the task. `mu` guards `stop` only; the record is guarded by its own updateLock.
struct SwitchTask {
    JWTKeyConfig *record = nullptr;
    std::string name;
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    std::thread thread;

    void run()
    {
        std::unique_lock<std::mutex> g(mu);
        while (!stop) {
            // Released during the switch, which may have to wait for readers of the record; a stop
            // request can be set meanwhile and is seen at the next wait, which then returns at
            // once.
            g.unlock();
            if (SwitchTokenKeyIfDue(*record, TokenKeyNow()))
                log::Debug(name, "lastest key takes effect");
            g.lock();
            cv.wait_for(g, std::chrono::seconds(1), [this] { return stop; });
        }
    }
};

struct SwitchRegistry {
    std::mutex mu;
    std::map<const JWTKeyConfig *, std::unique_ptr<SwitchTask>> tasks;
};

// Lives until the process ends: the tasks run for its whole life.
SwitchRegistry &registry()
{
    static SwitchRegistry *r = new SwitchRegistry();
    return *r;
}

void ensure_switch_task(JWTKeyConfig &record, const char *name)
{
    SwitchRegistry &r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    // One task per record, known by its address; a later call under another name changes nothing.
    // The registry stays locked until the task is entered, so two callers cannot both start one.
    // The thread gets the raw pointer, which stays valid because moving the unique_ptr into the
    // map does not move the task.
    if (r.tasks.count(&record))
        return;
    auto task = std::make_unique<SwitchTask>();
    task->record = &record;
    task->name = name;
    SwitchTask *t = task.get();
    task->thread = std::thread([t] { t->run(); });
    r.tasks[&record] = std::move(task);
}

const char *kInterfaceTask = "[config] updateJWTKeyInterfaceByEffectiveTimestamp";
const char *kStreamTask = "[config] updateJWTKeyPaasStreamByEffectiveTimestamp";
const char *kCloudstorageTask = "[config] updateJWTKeyPaasCloudstorageByEffectiveTimestamp";

// ---- helpers of the handlers ----

using Cfg = ServiceConfig;

// Builds a key whose setter writes one field of one section, both given as member pointers. The
// setter takes no lock itself: walk and decrypt_into call it inside WriteLocked.
template <class S> NamespaceKey text_in(const char *key, S Cfg::*section, std::string S::*field)
{
    return NamespaceKey::Text(key, [section, field](Cfg &c, const std::string &v) { (c.*section).*field = v; });
}

template <class S> NamespaceKey secret_in(const char *key, S Cfg::*section, std::string S::*field)
{
    return NamespaceKey::Secret(key, [section, field](Cfg &c, const std::string &v) { (c.*section).*field = v; });
}

template <class S> NamespaceKey number_in(const char *key, S Cfg::*section, int64_t S::*field)
{
    return NamespaceKey::Number(key, [section, field](Cfg &c, int64_t v) { (c.*section).*field = v; });
}

// EndpointKeys into one section of the framework's record.
template <bool WithUser, class S> std::vector<NamespaceKey> credentials(const std::string &prefix, S Cfg::*section)
{
    // EndpointKeys works on a section, while a NamespaceKey setter gets the whole record; this
    // adapter adds the step from one to the other. The constexpr test picks the text or the number
    // form by what `set` accepts, so the branch that does not fit is never instantiated.
    return EndpointKeys<WithUser, S>(prefix, [section](auto set) {
        using Set = decltype(set);
        if constexpr (std::is_invocable_v<Set, S &, const std::string &>)
            return [section, set](Cfg &c, const std::string &v) { set(c.*section, v); };
        else
            return [section, set](Cfg &c, int64_t v) { set(c.*section, v); };
    });
}

// Sends the decryption list (even an empty one) and stores the clear values.
Error decrypt_into(const char *tag, const ApolloNamespace &ns, const std::vector<ApolloProperty> &secrets,
                   const std::vector<NamespaceKey> &keys, bool error_level)
{
    // The agent is asked before the record is locked, so its readers do not wait for the exchange.
    // On an error no secret field changes. `error_level` chooses only the log level; the error
    // returned is the same.
    std::vector<ApolloProperty> clear;
    Error err = GetKeldAgentClient().DecryptApolloProperties(secrets, clear);
    if (err.failed()) {
        if (error_level)
            log::Errorf("%s failed, %s, %s", tag, ns.NamespaceName.c_str(), err.c_str());
        else
            log::Warnf("%s failed, %s, %s", tag, ns.NamespaceName.c_str(), err.c_str());
        return err;
    }
    ServiceConfig &cfg = GetConfig();
    for (const auto &p : clear) {
        for (const auto &k : keys) {
            if (k.kind == NamespaceKey::kSecret && k.key == p.Key && k.setText)
                cfg.WriteLocked([&](ServiceConfig &c) {
                    k.setText(c, p.Value);
                    return 0;
                });
        }
    }
    return Error();
}

// Walks the properties: plain and number keys stored, secret keys listed.
Error walk(const char *tag, const ApolloNamespace &ns, const std::vector<NamespaceKey> &keys,
           std::vector<ApolloProperty> &secrets, bool error_level)
{
    ServiceConfig &cfg = GetConfig();
    // Properties are applied in their order, so a repeated key ends with its last value, and keys
    // that are not listed are ignored. A bad number ends the walk: with port "80", name "x" and
    // port "8o" in turn, 80 and "x" stay stored and an error is returned.
    for (const auto &p : ns.Properties) {
        for (const auto &k : keys) {
            if (k.key != p.Key)
                continue;
            if (k.kind == NamespaceKey::kSecret) {
                secrets.push_back(p);
            } else if (k.kind == NamespaceKey::kText) {
                cfg.WriteLocked([&](ServiceConfig &c) {
                    k.setText(c, p.Value);
                    return 0;
                });
            } else {
                // A text that is not a number leaves the field as it was:
                // neither 0 nor a limit is what the centre meant.
                int64_t v = 0;
                Error err = ParseInt64(p.Value, v);
                if (err.ok())
                    cfg.WriteLocked([&](ServiceConfig &c) {
                        k.setNumber(c, v);
                        return 0;
                    });
                if (err.failed()) {
                    if (error_level)
                        log::Errorf("%s failed, %s, %s", tag, ns.NamespaceName.c_str(), err.c_str());
                    else
                        log::Warnf("%s failed, %s, %s", tag, ns.NamespaceName.c_str(), err.c_str());
                    return err;
                }
            }
        }
    }
    return Error();
}

}  // namespace

// ---- building blocks ----

NamespaceKey NamespaceKey::Text(std::string key, std::function<void(ServiceConfig &, const std::string &)> set)
{
    NamespaceKey k;
    k.key = std::move(key);
    k.kind = kText;
    k.setText = std::move(set);
    return k;
}

NamespaceKey NamespaceKey::Number(std::string key, std::function<void(ServiceConfig &, int64_t)> set)
{
    NamespaceKey k;
    k.key = std::move(key);
    k.kind = kNumber;
    k.setNumber = std::move(set);
    return k;
}

NamespaceKey NamespaceKey::Secret(std::string key, std::function<void(ServiceConfig &, const std::string &)> set)
{
    NamespaceKey k;
    k.key = std::move(key);
    k.kind = kSecret;
    k.setText = std::move(set);
    return k;
}

// Strict decimal reading: an optional sign, then digits to the end, with no spaces. A syntax error
// leaves `out` at 0; a number out of range leaves the nearest limit there and still returns an
// error.
Error ParseInt64(const std::string &text, int64_t &out)
{
    out = 0;
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i >= text.size())
        return Errorf("strconv.ParseInt: parsing \"%s\": invalid syntax", text.c_str());
    // Accumulated as a negative number, which reaches INT64_MIN.
    int64_t v = 0;
    bool overflow = false;
    // The loop goes on after an overflow, so that a later bad character is still reported as a
    // syntax error. For "42", v runs 0, -4, -42 and the sign is turned at the end.
    for (; i < text.size(); ++i) {
        char ch = text[i];
        if (ch < '0' || ch > '9')
            return Errorf("strconv.ParseInt: parsing \"%s\": invalid syntax", text.c_str());
        int d = ch - '0';
        if (!overflow) {
            // Tests before multiplying, since signed overflow is undefined. INT64_MIN ends in
            // ...5808: with v = -922337203685477580, digit 8 gives the bound -922337203685477580
            // and is accepted, reaching INT64_MIN exactly, while digit 9 gives -922337203685477579
            // and is an overflow.
            if (v < (INT64_MIN + d) / 10)
                overflow = true;
            else
                v = v * 10 - d;
        }
    }
    // The positive range is one shorter: 9223372036854775808 fits as a negative number only, and
    // negating INT64_MIN below would overflow.
    if (!overflow && !negative && v == INT64_MIN)
        overflow = true;
    if (overflow) {
        out = negative ? INT64_MIN : INT64_MAX;
        return Errorf("strconv.ParseInt: parsing \"%s\": value out of range", text.c_str());
    }
    out = negative ? v : -v;
    return Error();
}

bool NamespaceHasKey(const ApolloNamespace &ns, const std::string &key)
{
    for (const auto &p : ns.Properties)
        if (p.Key == key) return true;
    return false;
}

Error StartConfigCentre(const std::string &agentSocket, const std::string &appId, const std::string &cluster,
                        const std::vector<std::string> &namespaces, const std::string &cacheDir,
                        const std::string &metaAddr)
{
    // Socket path and callback are set before Init, so that whatever it loads finds its handlers
    // and can have its secrets opened.
    GetKeldAgentClient().SetSocketFileName(agentSocket);
    ApolloClient &client = GetApolloClient();
    client.SetCallback(handleLoadNamespaces);
    return client.Init(appId, cluster, namespaces, cacheDir, metaAddr);
}

Error ApplyNamespace(const char *tag, const ApolloNamespace &ns, const std::vector<NamespaceKey> &keys)
{
    std::vector<ApolloProperty> secrets;
    Error err = walk(tag, ns, keys, secrets, false);
    if (err.failed())
        return err;
    // Depends on the key list, not on the properties: a handler with secret keys asks the agent
    // even when the namespace holds none of them, and then fails if the agent cannot be reached.
    // Values that walk has stored stay in that case.
    bool has_secret_keys = false;
    for (const auto &k : keys)
        has_secret_keys = has_secret_keys || k.kind == NamespaceKey::kSecret;
    if (has_secret_keys) {
        err = decrypt_into(tag, ns, secrets, keys, false);
        if (err.failed())
            return err;
    }
    log::Debug(tag, "ok");
    return Error();
}

// ---- the table ----

NamespaceHandlerTable ArchivistNamespaceHandlers()
{
    return NamespaceHandlerTable{
        {"api_service", handleNamespaceAPIService},
        {"common", handleNamespaceCommon},
        {"mysql", handleNamespaceMysql},
        {"paas.mysql", handleNamespacePaasMysql},
        {"global.rabbitmq.device", handleNamespaceGlobalRabbitmqDevice},
        {"global.register.center", handleNamespaceGlobalRegisterCenter},
        {"paas.redis", handleNamespacePaasRedis},
        {"billing.rabbitmq", handleNamespaceBillingRabbitmq},
        {"device_stream_gateway", handleNamespaceDeviceStreamGateway},
        {"global.elb.inside", handleNamespaceGlobalELBInside},
        {"vosq", handleNamespaceVosq},
        {"paas.jwt.stream", handleNamespacePaasJWTStream},
        {"paas.jwt.cloudstorage", handleNamespacePaasJWTCloudstorage},
        {"global.jwt.interface", handleNamespaceGlobalJWTInterface},
    };
}

// Gives a copy, so handlers run without table_mu and may themselves replace the table. A load
// under way keeps the table it started with.
NamespaceHandlerTable GetNamespaceHandlerTable()
{
    std::lock_guard<std::mutex> g(table_mu());
    return table();
}

void SetNamespaceHandlerTable(NamespaceHandlerTable t)
{
    std::lock_guard<std::mutex> g(table_mu());
    table() = std::move(t);
}

Error handleLoadNamespaces(const std::vector<ApolloNamespace> &namespaces)
{
    NamespaceHandlerTable handlers = GetNamespaceHandlerTable();
    centrewire::NamespaceRule<ApolloNamespace, Error> rule;
    rule.name_of = [](const ApolloNamespace &ns) { return ns.NamespaceName; };
    rule.is_failure = [](const Error &err) { return err.failed(); };
    rule.skipped = [](size_t, const ApolloNamespace &ns) {
        log::Debug(kLoadTag, ns.NamespaceName, "handler does not exists");
    };
    rule.failed = [](size_t, const ApolloNamespace &ns, Error err) {
        log::Warnf("%s failed, %s, %s", kLoadTag, ns.NamespaceName.c_str(), err.c_str());
        return err;
    };
    // An unknown name and an empty function are treated alike, as no handler. The returned
    // function refers to an entry of the local `handlers` copy and must not be kept beyond this
    // call. A std::exception from a handler becomes an ordinary error here and does not reach the
    // caller as an exception.
    auto handler_of = [&handlers](const std::string &name) -> std::function<Error(const ApolloNamespace &)> {
        auto it = handlers.find(name);
        if (it == handlers.end() || !it->second)
            return nullptr;
        return [&handler = it->second](const ApolloNamespace &ns) {
            try {
                return handler(ns);
            } catch (const std::exception &e) {
                return Errorf("namespace handler: %s", e.what());
            }
        };
    };
    return centrewire::take_in(namespaces, handler_of, rule);
}

// ---- the recording service's handlers ----

Error handleNamespaceAPIService(const ApolloNamespace &ns)
{
    return ApplyNamespace("[config] handleNamespaceAPIService", ns,
                          {number_in("listening_port", &Cfg::APIService, &apiServiceConfig::ListeningPort)});
}

Error handleNamespaceCommon(const ApolloNamespace &ns)
{
    // Expire is atomic, so this store needs no updateLock. It shares the record with
    // handleNamespaceGlobalJWTInterface, which sets the keys but not the lifetime.
    return ApplyNamespace("[config] handleNamespaceCommon", ns,
                          {NamespaceKey::Number("jwt_interface_expire",
                                                [](Cfg &c, int64_t v) { c.JWTKeyInterface.Expire = v; })});
}

Error handleNamespaceMysql(const ApolloNamespace &ns)
{
    return ApplyNamespace("[config] handleNamespaceMysql", ns,
                          {text_in("dbname", &Cfg::Database, &databaseConfig::Name)});
}

Error handleNamespacePaasMysql(const ApolloNamespace &ns)
{
    // Fills the same Database section as handleNamespaceMysql, which supplies only the name, so
    // the section is complete once both namespaces have been applied.
    return ApplyNamespace("[config] handleNamespacePaasMysql", ns,
                          credentials<true>("paas.mysql", &Cfg::Database));
}

Error handleNamespaceGlobalRabbitmqDevice(const ApolloNamespace &ns)
{
    return ApplyNamespace("[config] handleNamespaceGlobalRabbitmqDevice", ns,
                          credentials<true>("global.rabbitmq.device", &Cfg::Rabbitmq));
}

Error handleNamespaceGlobalRegisterCenter(const ApolloNamespace &ns)
{
    return ApplyNamespace("[config] handleNamespaceGlobalRegisterCenter", ns,
                          credentials<false>("global.register.center", &Cfg::GlobalRegisterCenter));
}

Error handleNamespacePaasRedis(const ApolloNamespace &ns)
{
    return ApplyNamespace("[config] handleNamespacePaasRedis", ns,
                          credentials<false>("paas.redis", &Cfg::RedisDevice));
}

Error handleNamespaceBillingRabbitmq(const ApolloNamespace &ns)
{
    return ApplyNamespace("[config] handleNamespaceBillingRabbitmq", ns,
                          credentials<true>("billing.rabbitmq", &Cfg::RabbitmqBilling));
}

Error handleNamespaceDeviceStreamGateway(const ApolloNamespace &ns)
{
    return ApplyNamespace(
        "[config] handleNamespaceDeviceStreamGateway", ns,
        {number_in("listening_port", &Cfg::DeviceStreamGateway, &deviceStreamGatewayConfig::ListeningPort)});
}

Error handleNamespaceGlobalELBInside(const ApolloNamespace &ns)
{
    return ApplyNamespace("[config] handleNamespaceGlobalELBInside", ns,
                          {text_in("global.elb.inside.urlsmith", &Cfg::Urlsmith, &urlsmithConfig::FullAddr),
                           text_in("global.elb.inside.unitdesk", &Cfg::Unitdesk, &urlsmithConfig::FullAddr)});
}

Error handleNamespaceVosq(const ApolloNamespace &ns)
{
    const char *tag = "[config] handleNamespaceVosq";
    std::vector<NamespaceKey> keys = {
        text_in("endpoint", &Cfg::Vosq, &VosqConfig::Endpoint),
        text_in("bucketName", &Cfg::Vosq, &VosqConfig::BucketName),
        secret_in("ak", &Cfg::Vosq, &VosqConfig::Ak),
        secret_in("sk", &Cfg::Vosq, &VosqConfig::Sk),
        text_in("iam_account", &Cfg::Vosq, &VosqConfig::IAMAccount),
        text_in("iam_username", &Cfg::Vosq, &VosqConfig::IAMUserName),
        secret_in("iam_password", &Cfg::Vosq, &VosqConfig::IAMPassword),
        text_in("iam_endpint", &Cfg::Vosq, &VosqConfig::IAMEndpoint),
        text_in("vosq_provider", &Cfg::Vosq, &VosqConfig::VosqProvider),
        text_in("vosq_region", &Cfg::Vosq, &VosqConfig::VosqRegion),
    };
    ServiceConfig &cfg = GetConfig();
    // Collected over all properties and opened in one call at the end. Each property goes through
    // walk as a namespace of its own, so that "buckets" can be handled apart; what was stored
    // before a failing property stays.
    std::vector<ApolloProperty> secrets;
    for (const auto &p : ns.Properties) {
        if (p.Key == "buckets") {
            // A JSON object of text to text, merged: entries are added or
            // replaced, never removed before a restart.
            std::map<std::string, std::string> incoming;
            Error err;
            // Everything is parsed before the record is touched, so a bad text changes no entry.
            // {"a": 1} parses as an object, but the conversion throws because 1 is not a text.
            try {
                auto j = nlohmann::json::parse(p.Value);
                if (!j.is_object())
                    err = Error::New("buckets is not a JSON object");
                else
                    incoming = j.get<std::map<std::string, std::string>>();
            } catch (const std::exception &) {
                err = Error::New("buckets is not a JSON object of text to text");
            }
            if (err.failed()) {
                log::Errorf("%s failed, %s, %s", tag, ns.NamespaceName.c_str(), err.c_str());
                return err;
            }
            // With {a: x, b: y} stored and {b: z} coming in, the result is {a: x, b: z}. The
            // lambda returns a copy made under the lock, so the logging below does not hold it.
            std::map<std::string, std::string> merged = cfg.WriteLocked([&](ServiceConfig &c) {
                for (const auto &kv : incoming)
                    c.Vosq.Buckets[kv.first] = kv.second;
                return c.Vosq.Buckets;
            });
            for (const auto &kv : merged)
                log::Info(tag, "buckets", kv.first, kv.second);
            continue;
        }
        ApolloNamespace one;
        one.NamespaceName = ns.NamespaceName;
        one.Properties = {p};
        Error err = walk(tag, one, keys, secrets, true);
        if (err.failed())
            return err;
    }
    // A local store has no credentials to open.
    std::string provider = cfg.ReadLocked([](const ServiceConfig &c) { return c.Vosq.VosqProvider; });
    if (provider != "local") {
        Error err = decrypt_into(tag, ns, secrets, keys, true);
        if (err.failed())
            return err;
    }
    log::Debug(tag, "ok");
    return Error();
}

// ---- token keys ----

int64_t TokenKeyNow()
{
    // The function is copied and called after the lock is released, so a slow clock does not hold
    // up SetTokenKeyClockForTest.
    std::function<int64_t()> fn;
    {
        std::lock_guard<std::mutex> g(clock_mu());
        fn = clock_fn();
    }
    return fn ? fn() : (int64_t)time(nullptr);
}

void SetTokenKeyClockForTest(std::function<int64_t()> now_unix)
{
    std::lock_guard<std::mutex> g(clock_mu());
    clock_fn() = std::move(now_unix);
}

bool SwitchTokenKeyIfDue(JWTKeyConfig &record, int64_t now)
{
    std::unique_lock<std::shared_mutex> g(record.updateLock);
    // The comparison is strict: a timestamp of 100 is not due at 100 but at 101. It is then moved
    // ahead instead of being set to 0, so the next check a second later does not switch again;
    // should the parked time pass too, Key is merely copied from KeyCurrent once more.
    if (record.effectiveTimestamp != 0 && record.effectiveTimestamp < now) {
        record.effectiveTimestamp = now + kTokenKeyParkSeconds;
        record.Key = record.KeyCurrent;
        return true;
    }
    return false;
}

Error HandleTokenKeyNamespace(const char *tag, const ApolloNamespace &ns, const std::string &prefix,
                              JWTKeyConfig &record, const char *task_name)
{
    const std::string current_key = prefix + ".secret.current";
    const std::string old_key = prefix + ".secret.old";
    std::vector<ApolloProperty> secrets;
    for (const auto &p : ns.Properties) {
        if (p.Key == current_key || p.Key == old_key)
            secrets.push_back(p);
    }
    std::vector<ApolloProperty> clear;
    // Done before updateLock is taken, so signing and verifying go on during the exchange. On an
    // error the record is unchanged.
    Error err = GetKeldAgentClient().DecryptApolloProperties(secrets, clear);
    if (err.failed()) {
        log::Warnf("%s failed, %s, %s", tag, ns.NamespaceName.c_str(), err.c_str());
        return err;
    }
    bool first = false;
    {
        std::unique_lock<std::shared_mutex> g(record.updateLock);
        // Must be read before the loop fills KeyCurrent. With no earlier key the new one signs at
        // once. Otherwise Key goes on signing until the delay is over, while KeyCurrent already
        // holds the new key for verification. Each later publication sets the time anew.
        // TokenKeyNow runs under updateLock here, so a test clock must not touch this record.
        first = record.KeyCurrent.empty();
        for (const auto &p : clear) {
            if (p.Key == current_key)
                record.KeyCurrent = p.Value;
            else if (p.Key == old_key)
                record.KeyOld = p.Value;
        }
        if (first)
            record.Key = record.KeyCurrent;
        else
            record.effectiveTimestamp = TokenKeyNow() + kTokenKeySwitchDelaySeconds;
    }
    // A pending switch always has a task to carry it out.
    ensure_switch_task(record, task_name);
    log::Debug(tag, "ok");
    return Error();
}

Error HandlePaasJWTStreamNamespace(const ApolloNamespace &ns, JWTKeyConfig &record)
{
    return HandleTokenKeyNamespace("[config] handleNamespacePaasJWTStream", ns, "paas.jwt.stream", record, kStreamTask);
}

Error HandlePaasJWTCloudstorageNamespace(const ApolloNamespace &ns, JWTKeyConfig &record)
{
    return HandleTokenKeyNamespace("[config] handleNamespacePaasJWTCloudstorage", ns, "paas.jwt.cloudstorage", record,
                                   kCloudstorageTask);
}

Error HandleGlobalJWTInterfaceNamespace(const ApolloNamespace &ns, JWTKeyConfig &record)
{
    return HandleTokenKeyNamespace("[config] handleNamespaceGlobalJWTInterface", ns, "global.jwt.interface", record,
                                   kInterfaceTask);
}

Error handleNamespacePaasJWTStream(const ApolloNamespace &ns)
{
    return HandlePaasJWTStreamNamespace(ns, GetConfig().JWTKeyPaasStream);
}

Error handleNamespacePaasJWTCloudstorage(const ApolloNamespace &ns)
{
    return HandlePaasJWTCloudstorageNamespace(ns, GetConfig().JWTKeyPaasCloudstorage);
}

Error handleNamespaceGlobalJWTInterface(const ApolloNamespace &ns)
{
    return HandleGlobalJWTInterfaceNamespace(ns, GetConfig().JWTKeyInterface);
}

// Does not switch a key itself: it makes sure that the record's task exists and returns. Repeated
// calls do nothing more, also when the namespace handler has started the task before.
void updateJWTKeyInterfaceByEffectiveTimestamp()
{
    ensure_switch_task(GetConfig().JWTKeyInterface, kInterfaceTask);
}

void updateJWTKeyPaasStreamByEffectiveTimestamp()
{
    ensure_switch_task(GetConfig().JWTKeyPaasStream, kStreamTask);
}

void updateJWTKeyPaasCloudstorageByEffectiveTimestamp()
{
    ensure_switch_task(GetConfig().JWTKeyPaasCloudstorage, kCloudstorageTask);
}

bool TokenKeySwitchTaskRunning(const JWTKeyConfig &record)
{
    // An entry stands for a running task, because a task ends only when it is stopped, and the
    // stop takes its entry out first.
    SwitchRegistry &r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    return r.tasks.count(&record) != 0;
}

void StopTokenKeySwitchTasksForTest()
{
    // The tasks are moved out of the registry first, so its lock is not held during the joins.
    // `stop` is set under the task's mutex, or the notification could fall between its check and
    // its wait and be missed for a second. Each thread is joined before `tasks` is destroyed,
    // since destroying a joinable std::thread ends the process. Records may be destroyed only
    // after this returns.
    std::map<const JWTKeyConfig *, std::unique_ptr<SwitchTask>> tasks;
    {
        SwitchRegistry &r = registry();
        std::lock_guard<std::mutex> g(r.mu);
        tasks.swap(r.tasks);
    }
    for (auto &kv : tasks) {
        {
            std::lock_guard<std::mutex> g(kv.second->mu);
            kv.second->stop = true;
        }
        kv.second->cv.notify_all();
        if (kv.second->thread.joinable())
            kv.second->thread.join();
    }
}

}  // namespace svc::config
