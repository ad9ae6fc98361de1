/*
 * Builds and serves the key generators of all namespaces. Properties, from the configuration
 * centre or made up from the agent's own settings, flow through addApolloNamespaces, which parses
 * them, derives the keys and then swaps the finished generators into keyGenerators under the write
 * lock. Requests fetch a generator through getKeyGenerator and work on it with no lock held.
 * SetDeploymentComponents has to run before start on each manager, because every root key is
 * derived from the two components it stores. Operations on lists of fields are all or nothing: one
 * bad field fails the call and leaves the output empty.
 */
#include "keldagent/service/rpc/key_manager.h"

#include <openssl/crypto.h>

#include <cstring>
#include <ctime>
#include <mutex>

#include "keldagent/utils/keld_cipher.h"
#include "log/log.h"

namespace keld::rpc {

using svc::Error;
namespace log = svc::log;

namespace {

const char *kStartTag = "[keyManager] start";
const char *kStartOfflineTag = "[keyManager] startOffline";
const char *kAddTag = "[keyManager] addApolloNamespaces";
const char *kDecryptFieldsTag = "[keyManager] decprytConfigurationFields";

const char *kPropComponent1 = "root_key.component1";
const char *kPropSalt = "root_key.salt";
// The spelling is part of the property name as namespaces carry it. A property with any other name
// matches no branch in addApolloNamespaces and is passed over without an error, so changing it
// here would just leave namespaces without a latest key.
const char *kPropLatest = "lastest_master_key_id";
const char *kPropMasterKeyPrefix = "master_key.";

// OPENSSL_cleanse is used because the optimiser may drop a plain overwrite of a buffer that is not
// read again.
void wipe(std::string &s)
{
    if (!s.empty()) OPENSSL_cleanse(&s[0], s.size());
    s.clear();
}

// Keeps empty parts and returns at least one: "" gives one empty part, "a." gives "a" and "", and
// "a..b" gives three. Callers can therefore read parts[0] without a check but must test the size
// before parts[1].
std::vector<std::string> splitDots(const std::string &s)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = s.find('.', start);
        if (dot == std::string::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

// One master key as read from its property, held until the root key that opens it exists. The iv
// and cipher are decoded bytes, while check stays in its base64url text form.
struct pendingMasterKey {
    std::string id;
    std::string iv;
    std::string cipher;
    std::string check;
};

}  // namespace

keyManager::keyManager(bool offline, config::ServiceConfig &cfg) : m_isOffline(offline), m_cfg(cfg), apolloC(cfg) {}

// The client is stopped before the components are wiped, since the callbacks that start installs
// capture this and read both components through addApolloNamespaces.
keyManager::~keyManager()
{
    apolloC.Stop();
    wipe(m_component2);
    wipe(m_component3);
}

// Takes no lock and does not touch generators already built, so it belongs before start. Left
// unset, both components are empty and fail the length check in init.
void keyManager::SetDeploymentComponents(const std::string &component2, const std::string &component3)
{
    m_component2 = component2;
    m_component3 = component3;
}

void keyManager::Stop() { apolloC.Stop(); }

Error keyManager::start()
{
    if (m_isOffline) return startOffline();
    if (m_cfg.Online()) {
        // Upper-casing makes the test ignore case, so "nacos" and "Nacos" are both refused. Every
        // other value goes on to the Apollo client.
        const std::string center = config::ToUpper(m_cfg.ConfigurationCenter);
        if (center == "NACOS") {
            log::Warnf("%s failed, configuration center not support NACOS", kStartTag);
            return Error::New("configuration center not support NACOS");
        }
        // The callbacks are set before Init so that they are in place for whatever it loads. They
        // capture this, which holds because a manager can be neither copied nor assigned.
        apolloC.callbackOnLoadNamespaces = [this](const std::vector<ApolloNamespace> &ns) {
            return addApolloNamespaces(ns);
        };
        apolloC.callbackOnDeleteNamespaces = [this](const std::vector<std::string> &names) {
            return deleteApolloNamespaces(names);
        };
        // Fields are opened with the generator of kConfigNamespace, so this fails with "invalid
        // namespace" until that namespace has been installed.
        apolloC.decrypter = [this](const std::vector<ConfigurationField> &in, std::vector<ConfigurationField> &out) {
            return decprytConfigurationFields(in, out);
        };
        const config::apolloConfig &a = m_cfg.Apollo;
        Error err = apolloC.Init(a.AppID, a.Cluster, {a.DefaultNamespace}, a.CacheDir, a.MetaAddr);
        if (err.failed()) return err;
        log::Info(kStartTag, center, "startup mode", "ONLINE");
        return Error();
    }

    // Without a configuration centre, the file's settings are dressed up as a namespace, so they
    // pass through the same parsing and checks as a loaded one.
    ApolloNamespace ns;
    ns.NamespaceName = kConfigNamespace;
    ns.Properties.push_back(ApolloProperty{kPropComponent1, m_cfg.RootKey.Component1});
    ns.Properties.push_back(ApolloProperty{kPropSalt, m_cfg.RootKey.Salt});
    const config::masterKeyConfig &mk = m_cfg.MasterKey;
    // The master key is optional and needs both its id and its value. For the id "k1" this adds
    // the latest-id property with the value "k1" and a property named "master_key.k1". Without
    // them the generator has only its root key, which is enough to open configuration fields.
    if (!mk.MasterKeyID.empty() && !mk.MasterKeyValue.empty()) {
        ns.Properties.push_back(ApolloProperty{kPropLatest, mk.MasterKeyID});
        ns.Properties.push_back(ApolloProperty{kPropMasterKeyPrefix + mk.MasterKeyID, mk.MasterKeyValue});
    }
    Error err = addApolloNamespaces({ns});
    for (ApolloProperty &p : ns.Properties) wipe(p.Value);
    if (err.failed()) return err;
    log::Info(kStartTag, "startup mode", "OFFLINE");
    return Error();
}

Error keyManager::startOffline()
{
    const config::RootKeyComponets &rk = m_cfg.RootKey;
    // Missing or wrongly sized settings count as "no offline keys", not as a failure: start
    // succeeds, no generator is stored, and later lookups report "invalid namespace".
    if (rk.Component1.size() != kRootKeyComponentSize || rk.Salt.size() != kRootKeyComponentSize) {
        log::Info(kStartOfflineTag, "startOffline failed", "invalid component1 or salt");
        return Error();
    }
    ApolloNamespace ns;
    ns.NamespaceName = kConfigNamespace;
    ns.Properties.push_back(ApolloProperty{kPropComponent1, rk.Component1});
    ns.Properties.push_back(ApolloProperty{kPropSalt, rk.Salt});
    Error err = addApolloNamespaces({ns});
    for (ApolloProperty &p : ns.Properties) wipe(p.Value);
    if (err.failed()) return err;
    log::Info(kStartOfflineTag, "startOffline", "success");
    return Error();
}

Error keyManager::addApolloNamespaces(const std::vector<ApolloNamespace> &namespaces)
{
    // Finished generators collect here, and every error return comes before the lock is taken, so
    // a failing call leaves keyGenerators as it was. If a name occurs twice in one call, the later
    // entry wins.
    std::map<std::string, std::shared_ptr<keyGenertor>> batch;
    for (const ApolloNamespace &ns : namespaces) {
        const std::string &name = ns.NamespaceName;
        std::string component1;
        std::string salt;
        std::string latest;
        // Master keys are set aside rather than added at once because properties may come in any
        // order: component1 or the salt can follow a key that needs them, and the latest id can
        // precede the key it names.
        std::vector<pendingMasterKey> keys;
        Error err;
        for (const ApolloProperty &p : ns.Properties) {
            if (p.Key == kPropComponent1) {
                component1 = p.Value;
            } else if (p.Key == kPropSalt) {
                salt = p.Value;
            } else if (p.Key == kPropLatest) {
                latest = p.Value;
                log::Debug(kAddTag, name, "lastest master key", latest);
            } else if (p.Key.compare(0, strlen(kPropMasterKeyPrefix), kPropMasterKeyPrefix) == 0) {
                pendingMasterKey k;
                // "master_key.k1" gives the id "k1": the prefix is 11 characters long and the rest
                // is the id.
                k.id = p.Key.substr(strlen(kPropMasterKeyPrefix));
                std::vector<std::string> parts = splitDots(p.Value);
                // "iv.cipher" and "iv.cipher.check" are accepted and a lone "iv" is refused. Parts
                // after the third are ignored.
                if (parts.size() < 2) {
                    log::Warnf("%s failed, namespace: %s, %s, invalid value", kAddTag, name.c_str(), p.Key.c_str());
                    err = Error::New("invalid value");
                    break;
                }
                err = utils::Base64URLDecode(parts[0], k.iv);
                if (err.ok()) err = utils::Base64URLDecode(parts[1], k.cipher);
                if (err.failed()) {
                    log::Warnf("%s failed, namespace: %s, %s, %s", kAddTag, name.c_str(), p.Key.c_str(), err.c_str());
                    break;
                }
                // With only two parts the check text stays empty, which addMasterKey takes as no
                // check wanted.
                if (parts.size() > 2) k.check = parts[2];
                log::Debug(kAddTag, name, "master key", k.id, "added");
                keys.push_back(std::move(k));
            }
        }
        // The breaks above leave only the property loop, so their error is returned from here,
        // before any key derivation is spent on the namespace.
        if (err.failed()) {
            wipe(component1);
            wipe(salt);
            return err;
        }
        // The order is fixed: init derives the root key, addMasterKey decrypts under it, and
        // setLatestMasterKeyId accepts only an id already added. The first error stops the rest.
        auto gen = std::make_shared<keyGenertor>();
        err = gen->init(component1, m_component2, m_component3, salt);
        wipe(component1);
        wipe(salt);
        for (size_t i = 0; err.ok() && i < keys.size(); ++i)
            err = gen->addMasterKey(keys[i].id, keys[i].cipher, keys[i].iv, keys[i].check);
        // A namespace without a latest id is accepted and simply gets no latest key.
        if (err.ok() && !latest.empty()) err = gen->setLatestMasterKeyId(latest);
        for (pendingMasterKey &k : keys) wipe(k.cipher);
        if (err.failed()) {
            log::Warnf("%s failed, %s, %s", kAddTag, name.c_str(), err.c_str());
            return err;
        }
        log::Info(kAddTag, name, "added");
        batch[name] = std::move(gen);
    }

    std::unique_lock<std::shared_mutex> g(keyGeneratorsLock);
    // When a stored namespace is replaced, its latest key takes effect 600 seconds from now: a
    // reload at 1700000000 gives 1700000600. A name seen for the first time skips this and keeps
    // the time set when the generator was built. It must happen before the generator is stored, as
    // stored ones are const.
    const int64_t effective = static_cast<int64_t>(time(nullptr)) + kMasterKeyEffectiveDelaySeconds;
    for (auto &entry : batch) {
        if (keyGenerators.count(entry.first)) {
            for (masterKey &k : entry.second->masterKeyList()) {
                if (k.Latest) k.EffectiveTime = effective;
            }
        }
        // Requests still holding the replaced generator keep it alive, and it is destroyed, with
        // its secrets wiped, when the last holder lets go.
        keyGenerators[entry.first] = std::move(entry.second);
    }
    return Error();
}

Error keyManager::deleteApolloNamespaces(const std::vector<std::string> &) { return Error(); }

// The shared_ptr is copied while the lock is held, so the generator stays valid after the lock is
// released even if a reload replaces it. An unknown name gives null, which callers must test.
std::shared_ptr<const keyGenertor> keyManager::getKeyGenerator(const std::string &name) const
{
    std::shared_lock<std::shared_mutex> g(keyGeneratorsLock);
    auto it = keyGenerators.find(name);
    if (it == keyGenerators.end()) return nullptr;
    return it->second;
}

// The output is cleared before the input is read, so fields and out must be different vectors.
Error keyManager::decprytConfigurationFields(const std::vector<ConfigurationField> &fields,
                                             std::vector<ConfigurationField> &out) const
{
    out.clear();
    std::shared_ptr<const keyGenertor> gen = getKeyGenerator(kConfigNamespace);
    if (!gen) {
        log::Warnf("%s failed, namespace %s does not exists", kDecryptFieldsTag, kConfigNamespace);
        return Error::New("invalid namespace");
    }
    std::vector<ConfigurationField> opened;
    opened.reserve(fields.size());
    for (const ConfigurationField &f : fields) {
        std::string plain;
        RootKeyFieldResult r = gen->openRootKeyField(f.Value, plain);
        if (!r.ok()) {
            // Destroying a string does not clear its memory, so the values opened so far are wiped
            // before the call gives up.
            for (ConfigurationField &o : opened) wipe(o.Value);
            if (r.step == RootKeyFieldStep::VerificationFailed) {
                log::Warnf("%s failed, key: %s, %s", kDecryptFieldsTag, f.Key.c_str(), "verification failed");
                return Error::New("verification failed");
            }
            // The precise cause goes to the log only. The caller sees "invalid value" for every
            // failure other than a failed verification.
            const std::string cause = r.step == RootKeyFieldStep::TooFewParts ? "invalid value" : r.cause.text();
            log::Warnf("%s failed, key: %s, %s", kDecryptFieldsTag, f.Key.c_str(), cause.c_str());
            return Error::New("invalid value");
        }
        opened.push_back(ConfigurationField{f.Key, std::move(plain)});
    }
    out = std::move(opened);
    return Error();
}

Error keyManager::getMasterKeyList(const std::string &name, std::vector<masterKey> &out) const
{
    out.clear();
    std::shared_ptr<const keyGenertor> gen = getKeyGenerator(name);
    if (!gen) {
        log::Warnf("%s failed, namespace %s does not exists", "[keyManager] getMasterKeyList", name.c_str());
        return Error::New("invalid namespace");
    }
    // The entries are copied, PlainData included, so the caller's list does not change when the
    // namespace is reloaded.
    out = gen->masterKeyList();
    return Error();
}

namespace {

// Shared loop of encrypt and decrypt. One generator serves the whole call, so all fields of an
// encrypt request use the same latest key even if a reload happens midway. Unlike
// decprytConfigurationFields, it returns the error of op unchanged. Since out is cleared first, it
// must not be the same vector as fields.
template <class Op>
Error eachField(const char *tag, const keyManager &mgr, const std::string &name,
                const std::vector<ConfigurationField> &fields, std::vector<ConfigurationField> &out, Op op)
{
    out.clear();
    std::shared_ptr<const keyGenertor> gen = mgr.getKeyGenerator(name);
    if (!gen) {
        log::Warnf("%s failed, namespace %s does not exists", tag, name.c_str());
        return Error::New("invalid namespace");
    }
    std::vector<ConfigurationField> done;
    done.reserve(fields.size());
    for (const ConfigurationField &f : fields) {
        std::string value;
        Error err = op(*gen, f.Value, value);
        if (err.failed()) {
            log::Warnf("%s failed, key: %s, %s", tag, f.Key.c_str(), err.c_str());
            for (ConfigurationField &d : done) wipe(d.Value);
            return err;
        }
        done.push_back(ConfigurationField{f.Key, std::move(value)});
    }
    out = std::move(done);
    return Error();
}

}  // namespace

Error keyManager::encrypt(const std::string &name, const std::vector<ConfigurationField> &fields,
                          std::vector<ConfigurationField> &out) const
{
    return eachField("[keyManager] encrypt", *this, name, fields, out,
                     [](const keyGenertor &g, const std::string &in, std::string &o) {
                         return g.encryptDataByMasterKey(in, o);
                     });
}

Error keyManager::decrypt(const std::string &name, const std::vector<ConfigurationField> &fields,
                          std::vector<ConfigurationField> &out) const
{
    return eachField("[keyManager] decrypt", *this, name, fields, out,
                     [](const keyGenertor &g, const std::string &in, std::string &o) {
                         return g.decryptDataByMasterKey(in, o);
                     });
}

keyManager &GetOnlineKeyManager()
{
    // Initialisation of a local static is thread-safe. As the object is never deleted, its
    // destructor does not run at exit, and ending the client takes an explicit Stop.
    static keyManager *m = new keyManager(false, config::GetConfig());  // lives until the process ends
    return *m;
}

keyManager &GetOfflineKeyManager()
{
    static keyManager *m = new keyManager(true, config::GetConfig());
    return *m;
}

}  // namespace keld::rpc
