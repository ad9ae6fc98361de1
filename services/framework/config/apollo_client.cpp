#include "config/apollo_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config/namespace_handlers.h"
#include "config/service_config.h"
#include "log/log.h"

namespace svc::config {

namespace {

const char *kInitTag = "[ApolloClient] Init";
const char *kLoadTag = "[ApolloClient] loadNamespaceProperties";
const char *kEventTag = "[ApolloClient] handleEvent";

// One line on standard output, parts joined by blanks.
template <class... A> void print_line(const A &...parts)
{
    std::string line = log::Join(parts...);
    line.push_back('\n');
    fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);
}

}  // namespace

std::string NamesText(const std::vector<std::string> &names)
{
    std::string out = "[";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i)
            out += " ";
        out += names[i];
    }
    return out + "]";
}

ApolloClient::~ApolloClient()
{
    Stop();
}

ApolloClient &GetApolloClient()
{
    static ApolloClient *client = new ApolloClient();  // lives until the process ends
    return *client;
}

Error ApolloClient::Init(const std::string &appId, const std::string &cluster,
                         const std::vector<std::string> &namespaces, const std::string &cacheDir,
                         const std::string &metaAddr)
{
    if (m_watch.joinable())
        return Error::New("apollo: client already started");
    // The cache directory must be usable before the centre is contacted.
    const std::string cache = ApolloCenter::CacheFile(cacheDir, appId, cluster);
    int fd = open(cache.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        Error err = Errorf("open %s: %s", cache.c_str(), strerror(errno));
        print_line(kInitTag, err);
        log::Warnf("%s failed, %s", kInitTag, err.c_str());
        return err;
    }
    close(fd);

    Error err = m_center->StartWithConf(appId, cluster, namespaces, cacheDir, metaAddr);
    if (err.failed()) {
        print_line(kInitTag, "StartWithConf", err);
        log::Warnf("%s failed, %s", kInitTag, err.c_str());
        return err;
    }
    m_center->SubscribeToNamespaces(namespaces);  // the outcome does not matter here

    err = loadNamespaceProperties(namespaces);
    if (err.failed()) {
        print_line(kInitTag, "loadNamespaceProperties", err);
        log::Warnf("%s failed, %s", kInitTag, err.c_str());
        return err;
    }
    m_watch = std::thread([this] { watchUpdate(); });
    return Error();
}

Error ApolloClient::loadNamespaceProperties(const std::vector<std::string> &names)
{
    const std::string list = NamesText(names);
    print_line(kLoadTag, "namespaces", list);
    log::Debug(kLoadTag, "namespaces", list);
    std::vector<ApolloNamespace> loaded;
    loaded.reserve(names.size());
    for (const auto &name : names) {
        std::vector<std::string> keys = m_center->GetAllKeys(name);
        log::Debug(kLoadTag, name, NamesText(keys));
        ApolloNamespace ns;
        ns.NamespaceName = name;
        for (const auto &key : keys)
            ns.Properties.push_back(ApolloProperty{key, m_center->GetString(name, key)});
        loaded.push_back(std::move(ns));
    }
    if (callbackOnLoadNamespaces) {
        Error err;
        try {
            err = callbackOnLoadNamespaces(loaded);
        } catch (const std::exception &e) {
            err = Errorf("namespace handler: %s", e.what());
        }
        if (err.failed()) {
            print_line(kLoadTag, "callbackOnLoadNamespaces", list, err);
            log::Warnf("%s failed, %s, %s", kLoadTag, list.c_str(), err.c_str());
            return err;
        }
    }
    return Error();
}

void ApolloClient::handleEvent(const ApolloChangeEvent &event)
{
    log::Debugf("%s: %s", kEventTag, event.Describe().c_str());
    Error err = loadNamespaceProperties({event.Namespace});
    if (err.failed())
        log::Warnf("%s failed, %s", kEventTag, err.c_str());
}

void ApolloClient::watchUpdate()
{
    ApolloChangeEvent event;
    while (m_center->WaitEvent(event))
        handleEvent(event);
}

void ApolloClient::Stop()
{
    m_center->Stop();
    if (m_watch.joinable())
        m_watch.join();
    m_center = std::make_unique<ApolloCenter>();
}

Error LoadConfigFromApollo(const std::string &masterKeyNamespace)
{
    ServiceConfig &cfg = GetConfig();
    apolloConfig apollo;
    std::string sock;
    cfg.ReadLocked([&](const ServiceConfig &c) {
        apollo = c.Apollo;
        sock = c.KeldAgent.Sock;
        return 0;
    });
    GetKeldAgentClient().SetSocketFileName(sock);
    Error err = loadMasterKeyListFromAgent(masterKeyNamespace);
    if (err.failed()) {
        log::Plain("LoadConfigFromApollo loadMasterKeyListFromAgent", err);
        return err;
    }
    ApolloClient &client = GetApolloClient();
    client.SetCallback(handleLoadNamespaces);
    err = client.Init(apollo.AppID, apollo.Cluster, apollo.Namespaces, apollo.CacheDir, apollo.MetaAddr);
    if (err.failed()) {
        log::Plain("LoadConfigFromApollo apolloClient.Init", err);
        return err;
    }
    return Error();
}

}  // namespace svc::config
