/*
 * Feeds the agent's configuration record from the configuration centre: Init loads the namespaces
 * in two rounds, then a watch thread sends each change event through the same loader. That loader
 * applies the global namespaces through their handlers and gives the others to the load callback.
 * The decrypter must be set before Init, since the JWT handler fails without it. m_mu guards the
 * stop flag, the test clock and the start of the switch thread, while the token keys have a lock
 * of their own.
 */
#include "keldagent/service/rpc/apollo_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "centrewire/centre.h"
#include "config/namespace_handlers.h"
#include "log/log.h"

namespace keld::rpc {

using svc::Error;
using svc::Errorf;
namespace log = svc::log;

namespace {

const char *kInitTag = "[ApolloClient] Init";
const char *kLoadTag = "[ApolloClient] loadNamespaceProperties";
const char *kEventTag = "[ApolloClient] handleEvent";
const char *kJWTTag = "handleNamespaceGlobalJWTInterface";
const char *kNacosTag = "handleNamespaceGlobalNacos";
const char *kELBTag = "[config] handleNamespaceGlobalELBInside";
const char *kSwitchTag = "updateJWTKeyInterfaceByEffectiveTimestamp";

const char *kKeyJWTCurrent = "global.jwt.interface.secret.current";
const char *kKeyJWTOld = "global.jwt.interface.secret.old";
const char *kKeyTallydesk = "global.elb.inside.tallydesk";

// One line on standard output, parts joined by blanks.
template <class... A> void printLine(const A &...parts)
{
    std::string line = log::Join(parts...);
    line.push_back('\n');
    fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);
}

// Lets a directory change pass over a global name listed there, since Init has already loaded
// those.
bool isGlobal(const std::string &name)
{
    return name == kNamespaceGlobalJWTInterface || name == kNamespaceGlobalNacos || name == kNamespaceGlobalELBInside;
}

}  // namespace

ApolloClient::ApolloClient(config::ServiceConfig &cfg)
    : m_cfg(cfg), m_center(std::make_unique<svc::config::ApolloCenter>())
{
}

ApolloClient::~ApolloClient() { Stop(); }

void ApolloClient::SetClockForTest(std::function<int64_t()> now)
{
    std::lock_guard<std::mutex> g(m_mu);
    m_clock = std::move(now);
}

// Takes m_mu, which is not recursive, so a caller must not hold it. The clock is copied under the
// lock and called after its release.
int64_t ApolloClient::now() const
{
    std::function<int64_t()> clock;
    {
        std::lock_guard<std::mutex> g(m_mu);
        clock = m_clock;
    }
    if (clock) return clock();
    return static_cast<int64_t>(time(nullptr));
}

Error ApolloClient::Init(const std::string &appId, const std::string &cluster,
                         const std::vector<std::string> &namespaces, const std::string &cacheDir,
                         const std::string &metaAddr)
{
    // The cache directory must be usable before the centre is contacted.
    const std::string cache = svc::config::ApolloCenter::CacheFile(cacheDir, appId, cluster);
    // Only a probe: the descriptor is closed again at once. Without O_TRUNC an existing cache file
    // keeps its content, and a new one is readable and writable by its owner alone.
    const int fd = open(cache.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        Error err = Errorf("open %s: %s", cache.c_str(), strerror(errno));
        printLine(kInitTag, err);
        log::Warnf("%s failed, %s", kInitTag, err.c_str());
        return err;
    }
    close(fd);

    Error err = m_center->StartWithConf(appId, cluster, namespaces, cacheDir, metaAddr);
    if (err.failed()) {
        printLine(kInitTag, "StartWithConf", err);
        log::Warnf("%s failed, %s", kInitTag, err.c_str());
        return err;
    }

    // The directory's namespaces come first: they hold the key namespace
    // whose root key opens the encrypted values of the global ones.
    std::vector<std::string> names = m_center->GetAllKeys(kNamespaceDirectory);
    m_center->SubscribeToNamespaces(names);  // a name that fails to load fails below
    err = loadNamespaceProperties(names);
    if (err.failed()) {
        printLine(kInitTag, "loadNamespaceProperties", svc::config::NamesText(names), err);
        log::Warnf("%s failed, %s", kInitTag, err.c_str());
        return err;
    }
    // Recorded only after a successful load. No lock is needed here, because the watch thread, the
    // other user of this set, has not been started yet.
    m_followed.insert(names.begin(), names.end());

    // The globals need a call of their own. Within one call the loader runs the global handlers
    // before the load callback, so in a joint list they would ask for decryption before the key
    // manager had received its namespaces.
    const std::vector<std::string> globals = {kNamespaceGlobalJWTInterface, kNamespaceGlobalNacos,
                                              kNamespaceGlobalELBInside};
    m_center->SubscribeToNamespaces(globals);
    err = loadNamespaceProperties(globals);
    if (err.failed()) {
        printLine(kInitTag, "loadNamespaceProperties", svc::config::NamesText(globals), err);
        log::Warnf("%s failed, %s", kInitTag, err.c_str());
        return err;
    }
    // Started last, so no change event is handled while Init is still loading, and a failed Init
    // leaves no watch thread behind.
    m_watch = std::thread([this] { watchUpdate(); });
    return Error();
}

// Used by Init and by the watch thread. For the names "config", "global.nacos" the first is
// collected, the second is applied at once, and only then does the callback get "config". If the
// global handler fails, the callback is not called at all.
Error ApolloClient::loadNamespaceProperties(const std::vector<std::string> &names)
{
    const std::string list = svc::config::NamesText(names);
    log::Info(kLoadTag, list);
    // Each name in turn is read from the cache (its keys logged and
    // printed) just before it is dispatched: the three global namespaces go
    // to their handlers at once, the first that fails ends the walk (later
    // names are not even read); every other namespace is collected for the
    // load callback.
    ApolloNamespace current;
    std::vector<ApolloNamespace> collected;
    centrewire::NamespaceRule<std::string, Error> rule;
    rule.name_of = [](const std::string &name) { return name; };
    rule.is_failure = [](const Error &err) { return err.failed(); };
    // The namespace being worked on lives in "current", which this step fills and the handler or
    // the skipped step then uses. It is reset for each name, because the skipped step moves its
    // content away.
    rule.begin = [this, &current](size_t, const std::string &name) {
        std::vector<std::string> keys = m_center->GetAllKeys(name);
        const std::string keyList = svc::config::NamesText(keys);
        log::Info(kLoadTag, name, keyList);
        printLine("keys:", keyList);
        current = ApolloNamespace();
        current.NamespaceName = name;
        for (const std::string &key : keys)
            current.Properties.push_back(ApolloProperty{key, m_center->GetString(name, key)});
    };
    rule.skipped = [&current, &collected](size_t, const std::string &) { collected.push_back(std::move(current)); };
    rule.failed = [&list](size_t, const std::string &, Error err) {
        log::Warnf("%s failed, %s, %s", kLoadTag, list.c_str(), err.c_str());
        return err;
    };
    auto handler_of = [this, &current](const std::string &name) -> std::function<Error(const std::string &)> {
        Error (ApolloClient::*handle)(const ApolloNamespace &) = nullptr;
        if (name == kNamespaceGlobalJWTInterface)
            handle = &ApolloClient::handleNamespaceGlobalJWTInterface;
        else if (name == kNamespaceGlobalNacos)
            handle = &ApolloClient::handleNamespaceGlobalNacos;
        else if (name == kNamespaceGlobalELBInside)
            handle = &ApolloClient::handleNamespaceGlobalELBInside;
        // An empty function marks a name without a handler, which sends it to the skipped step and
        // so into the collected list.
        if (!handle) return nullptr;
        return [this, &current, handle](const std::string &) { return (this->*handle)(current); };
    };
    Error walked = centrewire::take_in(names, handler_of, rule);
    if (walked.failed()) return walked;
    if (!collected.empty() && callbackOnLoadNamespaces) {
        Error err;
        // On the watch thread an exception that escaped would end the whole process, so one
        // derived from std::exception is turned into an ordinary error.
        try {
            err = callbackOnLoadNamespaces(collected);
        } catch (const std::exception &e) {
            err = Errorf("load namespaces: %s", e.what());
        }
        if (err.failed()) {
            log::Warnf("%s failed, %s, %s", kLoadTag, list.c_str(), err.c_str());
            return err;
        }
    }
    return Error();
}

// An event only says which namespace changed; its properties are read again in full. Errors end
// here in a log line, so one bad namespace does not stop the watch.
void ApolloClient::handleEvent(const svc::config::ApolloChangeEvent &event)
{
    log::Debugf("%s: %s", kEventTag, event.Describe().c_str());
    if (event.Namespace == kNamespaceDirectory) {
        handleNamepacesEvent(event);
        return;
    }
    Error err = loadNamespaceProperties({event.Namespace});
    if (err.failed()) log::Warnf("%s failed, %s", kEventTag, err.c_str());
}

// Works out which names are new by comparing the directory with m_followed. If a and b are
// followed and the directory now lists b and c, only c is loaded, and a stays in the set.
void ApolloClient::handleNamepacesEvent(const svc::config::ApolloChangeEvent &event)
{
    std::vector<std::string> names = m_center->GetAllKeys(kNamespaceDirectory);
    std::vector<std::string> added;
    for (const std::string &name : names) {
        if (!m_followed.count(name) && !isGlobal(name)) added.push_back(name);
    }
    // Must precede the load, which reads from the centre client's cache. A failure is only logged,
    // and the new names are still tried.
    Error err = m_center->SubscribeToNamespaces(names);
    if (err.failed()) log::Warnf("%s failed, %s", kEventTag, err.c_str());
    if (added.empty()) return;
    // A namespace new to the centre client is read by the subscription; it
    // is loaded here, since no change event of its own follows.
    err = loadNamespaceProperties(added);
    // Leaving before the insert keeps these names out of m_followed, so the next directory event
    // tries them again.
    if (err.failed()) {
        log::Warnf("%s failed, %s", kEventTag, err.c_str());
        return;
    }
    m_followed.insert(added.begin(), added.end());
}

// Events are handled one after another on this thread, so a slow handler or callback delays the
// ones behind it.
void ApolloClient::watchUpdate()
{
    svc::config::ApolloChangeEvent event;
    while (m_center->WaitEvent(event)) handleEvent(event);
}

// Decrypts before taking updateLock, so users of the token keys do not wait for it. Under that
// lock now() takes m_mu; code that holds m_mu must therefore not go for updateLock, or the two
// orders could deadlock.
Error ApolloClient::handleNamespaceGlobalJWTInterface(const ApolloNamespace &ns)
{
    std::vector<ConfigurationField> fields;
    for (const ApolloProperty &p : ns.Properties) {
        if (p.Key == kKeyJWTCurrent || p.Key == kKeyJWTOld) fields.push_back(ConfigurationField{p.Key, p.Value});
    }
    std::vector<ConfigurationField> opened;
    Error err = decrypter ? decrypter(fields, opened) : Error::New("no decrypter");
    if (err.failed()) {
        log::Warnf("%s failed, %s, %s", kJWTTag, ns.NamespaceName.c_str(), err.c_str());
        return err;
    }
    bool first = false;
    {
        svc::config::JWTKeyConfig &keys = m_cfg.JWTKeyInterface;
        std::unique_lock<std::shared_mutex> g(keys.updateLock);
        // Must be read before the loop below overwrites KeyCurrent. A load that brings no current
        // key leaves it empty, so the next load still counts as the first.
        first = keys.KeyCurrent.empty();
        for (const ConfigurationField &f : opened) {
            if (f.Key == kKeyJWTCurrent)
                keys.KeyCurrent = f.Value;
            else if (f.Key == kKeyJWTOld)
                keys.KeyOld = f.Value;
        }
        // KeyCurrent is already the new value here, while Key, the signing key, follows later. The
        // delay counts from the latest load: with 600 s, a load at 1000 sets 1600, and another at
        // 1300 moves it to 1900.
        if (first)
            keys.Key = keys.KeyCurrent;
        else
            keys.effectiveTimestamp = now() + svc::config::kTokenKeySwitchDelaySeconds;
    }
    for (ConfigurationField &f : opened) std::fill(f.Value.begin(), f.Value.end(), '\0');
    // Called once updateLock is released. Later loads need no start, as the running task picks up
    // the new timestamp.
    if (first) updateJWTKeyInterfaceByEffectiveTimestamp();
    log::Info(kJWTTag, "ok");
    return Error();
}

// Works on a copy of the current settings and stores it back as a whole, so a property missing
// from the namespace keeps its former value.
Error ApolloClient::handleNamespaceGlobalNacos(const ApolloNamespace &ns)
{
    config::nacosConfig nacos = m_cfg.NacosRegister();
    std::vector<ConfigurationField> password;
    Error err;
    for (const ApolloProperty &p : ns.Properties) {
        if (p.Key == "global.nacos.addr") {
            nacos.IP = p.Value;
        } else if (p.Key == "global.nacos.port") {
            int64_t port = 0;
            err = svc::config::ParseInt64(p.Value, port);
            if (err.failed()) {
                nacos.Port = 0;
                // Ends the walk: properties after the port are not applied, and a password already
                // collected is not decrypted.
                break;
            }
            nacos.Port = port;
        } else if (p.Key == "global.nacos.user") {
            nacos.Username = p.Value;
        } else if (p.Key == "global.nacos.password") {
            password.push_back(ConfigurationField{p.Key, p.Value});
        } else if (p.Key == "global.nacos.namespace_id") {
            nacos.NamesapceID = p.Value;
        } else if (p.Key == "global.nacos.group") {
            nacos.Group = p.Value;
        }
    }
    if (err.failed()) {
        // What the walk applied before the bad port stays applied.
        m_cfg.SetNacosRegister(nacos);
        log::Warnf("%s failed, %s, %s", kNacosTag, ns.NamespaceName.c_str(), err.c_str());
        return err;
    }
    // The password is opened after the walk. If that fails, the other settings are stored all the
    // same, along with the former password.
    if (!password.empty()) {
        std::vector<ConfigurationField> opened;
        err = decrypter ? decrypter(password, opened) : Error::New("no decrypter");
        if (err.failed()) {
            m_cfg.SetNacosRegister(nacos);
            log::Warnf("%s failed, %s, %s", kNacosTag, ns.NamespaceName.c_str(), err.c_str());
            return err;
        }
        for (const ConfigurationField &f : opened) {
            if (f.Key == "global.nacos.password") nacos.Password = f.Value;
        }
    }
    m_cfg.SetNacosRegister(nacos);
    log::Info(kNacosTag, "ok");
    return Error();
}

// Cannot fail; without the key in the namespace the address stays as it was.
Error ApolloClient::handleNamespaceGlobalELBInside(const ApolloNamespace &ns)
{
    for (const ApolloProperty &p : ns.Properties) {
        if (p.Key == kKeyTallydesk) m_cfg.SetTallydeskFullAddr(p.Value);
    }
    log::Debug(kELBTag, "ok");
    return Error();
}

void ApolloClient::updateJWTKeyInterfaceByEffectiveTimestamp()
{
    std::lock_guard<std::mutex> g(m_mu);
    // Checked under m_mu, the lock under which Stop sets m_stop. Either the thread exists before
    // Stop comes to join it, or it is never started.
    if (m_switchStarted.load() || m_stop) return;
    m_switchStarted.store(true);
    m_switch = std::thread([this] { switchLoop(); });
}

void ApolloClient::switchLoop()
{
    std::unique_lock<std::mutex> g(m_mu);
    while (!m_stop) {
        // Released for the check because now() locks m_mu itself; holding it here would deadlock.
        g.unlock();
        if (svc::config::SwitchTokenKeyIfDue(m_cfg.JWTKeyInterface, now()))
            log::Debug(kSwitchTag, "lastest key takes effect");
        g.lock();
        // Waits up to a second, but a stop ends the wait at once. The predicate also catches a
        // stop that was set while the lock was released.
        m_cv.wait_for(g, std::chrono::seconds(1), [this] { return m_stop; });
    }
}

// The order matters: stopping the centre ends the watch loop, and joining that thread first means
// no handler can still be starting the switch task. The joinable tests skip threads that never
// started or were already joined.
void ApolloClient::Stop()
{
    m_center->Stop();
    if (m_watch.joinable()) m_watch.join();
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_stop = true;
        m_cv.notify_all();
    }
    // Joined without m_mu, which the switch loop needs in order to see the flag and leave.
    if (m_switch.joinable()) m_switch.join();
}

}  // namespace keld::rpc
