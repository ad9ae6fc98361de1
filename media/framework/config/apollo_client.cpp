#include "config/apollo_client.h"

#include <cstdio>
#include <cstring>

#include "base/tolm_log.h"
#include "base/tolm_utils.h"
#include "httpc/https_client.h"

namespace {

// The media servers' forms: blanks as "+", the cluster as it stands, the
// release key encoded.
const centrewire::RequestStyle kStyle{centrewire::Blank::Plus, false, true};

// The longest element of the long poll's list and the longest URLs.
constexpr size_t kMaxNotificationText = 512;
constexpr size_t kMaxPollUrl = 1024;
constexpr size_t kMaxConfigsUrl = 639;

// Appends the listed keys of a "configurations" object that are present,
// in the order listed; a value that is not text is kept as its JSON.
void append_keys(const void *configurations, ApolloNamespace &ns, const std::vector<std::string> &keys)
{
    const auto *conf = static_cast<const std::vector<centrewire::Property> *>(configurations);
    for (const std::string &key : keys) {
        for (const centrewire::Property &p : *conf) {
            if (p.key != key) continue;
            ns.properties.push_back(ApolloProperty{p.key, p.value});
            break;
        }
    }
}

}  // namespace

ApolloClient::ApolloClient(int log_tag, OnLoadNamesapce *callback)
    : ApolloClient(log_tag, callback, framework_parsers())
{
}

ApolloClient::ApolloClient(int log_tag, OnLoadNamesapce *callback, std::vector<NamespaceParser> parsers,
                           std::string request_scheme)
    : m_log_tag(log_tag), m_callback(callback), m_parsers(std::move(parsers)), m_scheme(std::move(request_scheme))
{
}

ApolloClient::ApolloClient(int log_tag, OnLoadNamesapce *callback, const CentreProfile &profile,
                           std::function<std::string()> scheme_source)
    : ApolloClient(log_tag, callback, centre_parsers(profile), profile.scheme)
{
    m_scheme_source = std::move(scheme_source);
}

namespace {

// One namespace of a list as a parser: its keys, or the namespace's line
// for a reply without "configurations".
int parse_listed(const CentreNamespace &n, const void *configurations, ApolloNamespace &ns)
{
    if (!configurations) {
        TOLM_LOG_ERROR(APOLLO_LOG_TAG, "%s", n.missing_line.c_str());
        return -1;
    }
    append_keys(configurations, ns, n.keys);
    return 0;
}

}  // namespace

std::vector<NamespaceParser> centre_parsers(const CentreProfile &profile)
{
    std::vector<NamespaceParser> out;
    for (const CentreNamespace &n : profile.namespaces)
        out.push_back({n.name, [n](const void *conf, ApolloNamespace &ns) { return parse_listed(n, conf, ns); }});
    return out;
}

const std::vector<NamespaceParser> &ApolloClient::framework_parsers()
{
    static const std::vector<NamespaceParser> parsers = centre_parsers(framework_centre_profile());
    return parsers;
}

ApolloClient::~ApolloClient() { stop(); }

void ApolloClient::stop()
{
    m_stop = true;
    if (m_thread_started) {
        m_thread.release();
        m_thread_started = false;
    }
}

std::string ApolloClient::scheme() const
{
    if (!m_scheme.empty()) return m_scheme;
    if (m_scheme_source) return m_scheme_source();
    return m_callback ? m_callback->centre_scheme() : "http";
}

int ApolloClient::init_apollo(const std::string &app_id, const std::string &cluster,
                              const std::vector<std::string> &namespaces, const std::string &cache_dir,
                              const std::string &meta_addr)
{
    m_app_id = app_id;
    m_cluster = cluster;
    m_cache_dir = cache_dir;
    m_meta_addr = meta_addr;
    for (const std::string &n : namespaces) m_follow.follow(n);
    int ret = process_apollo_req();
    if (ret != 0) {
        TOLM_LOG_ERROR(m_log_tag, "process_apollo_req error, ret:%d", ret);
        return ret;
    }
    m_stop = false;
    if (!m_thread.create(&ApolloClient::apollo_thread_func, this)) {
        TOLM_LOG_ERROR(m_log_tag, "thread crreate error");
        return -1;
    }
    m_thread_started = true;
    return 0;
}

void *ApolloClient::apollo_thread_func(void *arg)
{
    static_cast<ApolloClient *>(arg)->run();
    return nullptr;
}

void ApolloClient::run()
{
    while (!m_stop) {
        if (process_apollo_req() != 0) {
            TOLM_LOG_ERROR(m_log_tag,
                           "process_apollo_req failed, something error happend, wait for awhile,and go on.");
            for (int i = 0; i < APOLLO_RETRY_WAIT_MS / 100 && !m_stop; i++) TolmThread::thread_sleep(100);
        }
    }
}

int ApolloClient::process_apollo_req()
{
    const std::vector<centrewire::Notification> followed = m_follow.notifications();
    for (const centrewire::Notification &n : followed) {
        if (centrewire::notifications_text({n}).size() > kMaxNotificationText) {
            TOLM_LOG_ERROR(m_log_tag, "namespace name too long: %s", n.namespace_name.c_str());
            return -1;
        }
    }
    const std::string notes = centrewire::notifications_text(followed);
    const std::string url = request_scheme() + "://" + m_meta_addr +
                            centrewire::notifications_path(kStyle, m_app_id, m_cluster, notes);
    if (url.size() > kMaxPollUrl) {
        TOLM_LOG_ERROR(m_log_tag, "notifications url too long");
        return -1;
    }
    TOLM_LOG_INFO(m_log_tag, "\nApollo GET notifications(v2), req: %s\n", notes.c_str());
    HttpRequest req(m_log_tag, "GET", url.c_str());
    HttpsClient client(m_log_tag);
    client.set_timeout(APOLLO_POLL_CONNECT_MS, APOLLO_POLL_RECV_MS, APOLLO_POLL_SEND_MS);
    int ret = client.http_do_request(&req, nullptr, 0);
    if (ret != 0) {
        TOLM_LOG_ERROR(m_log_tag, "http client do request failed!, req: %s", notes.c_str());
        return ret;
    }
    int status = req.get_resp_status();
    switch (centrewire::poll_status(status)) {
    case centrewire::PollStatus::Unchanged:
        return 0;
    case centrewire::PollStatus::Failed:
        TOLM_LOG_ERROR(m_log_tag, "http client do request error code! status:%d", status);
        return -1;
    case centrewire::PollStatus::Changed:
        break;
    }
    int blen = 0;
    const char *b = req.get_resp_body(&blen);
    std::string body = b && blen > 0 ? std::string(b, (size_t)blen) : std::string();
    TOLM_LOG_INFO(m_log_tag, "\nApollo GET notifications(v2) resp_body:%s\n", body.c_str());
    if (body.empty()) return 0;
    // Notification ids move forward only once their namespaces were taken
    // in: a namespace whose load or hand-over failed is asked for again in
    // the next cycle instead of waiting for the centre's next release.
    std::vector<centrewire::Notification> changed;
    if (!announced(body, changed)) {
        TOLM_LOG_ERROR(m_log_tag, "parse_notifications error");
        return -1;
    }
    std::vector<std::string> names;
    for (const centrewire::Notification &n : changed) names.push_back(n.namespace_name);
    if (load_namespace_from_apoll(names) != 0) {
        TOLM_LOG_ERROR(m_log_tag, "load_namespace_from_apoll error");
        return -1;
    }
    for (const centrewire::Notification &n : changed) m_follow.commit(n);
    return 0;
}

bool ApolloClient::announced(const std::string &body, std::vector<centrewire::Notification> &out)
{
    const centrewire::NotificationsReply reply = centrewire::parse_notifications(body);
    if (!reply.parsed) return false;
    // A namespace the centre names that is not followed yet is followed
    // from now on.
    out = m_follow.to_fetch(reply, true);
    for (const centrewire::Notification &n : out) TOLM_LOG_INFO(m_log_tag, "namespace_name:%s", n.namespace_name.c_str());
    return true;
}

int ApolloClient::parse_notifications(const std::string &body, std::vector<std::string> &names)
{
    std::vector<centrewire::Notification> changed;
    if (!announced(body, changed)) return -1;
    for (const centrewire::Notification &n : changed) {
        m_follow.commit(n);
        names.push_back(n.namespace_name);
    }
    return 0;
}

int ApolloClient::load_namespace_from_apoll(const std::vector<std::string> &names)
{
    int result = 0;
    for (const std::string &name : names) {
        const std::string url = request_scheme() + "://" + m_meta_addr +
                                centrewire::configs_path(kStyle, m_app_id, m_cluster, name, get_release_key(name));
        if (url.size() > kMaxConfigsUrl) {
            TOLM_LOG_ERROR(m_log_tag, "configs url too long: %s", name.c_str());
            return -1;
        }
        TOLM_LOG_INFO(m_log_tag, "\nApollo request <%s> config from cluster <%s>\n", name.c_str(), m_cluster.c_str());
        HttpRequest req(m_log_tag, "GET", url.c_str());
        HttpsClient client(m_log_tag);
        client.set_timeout(APOLLO_POLL_CONNECT_MS, APOLLO_CONFIG_RECV_MS, APOLLO_POLL_SEND_MS);
        int ret = client.http_do_request(&req, nullptr, 0);
        if (ret != 0) {
            TOLM_LOG_ERROR(m_log_tag, "Apollo do http request failed! <%s> ", name.c_str());
            return ret;
        }
        int status = req.get_resp_status();
        const centrewire::ConfigStatus kind = centrewire::config_status(status);
        if (kind == centrewire::ConfigStatus::Unchanged) continue;
        if (kind != centrewire::ConfigStatus::Changed) {
            TOLM_LOG_ERROR(m_log_tag, "Apollo do http request failed! <%s>, error http status resp %d", name.c_str(),
                           status);
            return -1;
        }
        int blen = 0;
        const char *b = req.get_resp_body(&blen);
        if (!b || blen <= 0) continue;
        // The body is JSON as it stands: it is not URL-decoded, which
        // would turn every "+" of a value into a blank and "%xx" into bytes.
        std::string body(b, (size_t)blen);
        std::vector<ApolloNamespace> records;
        ret = parse_configs(body, records);
        if (ret != 0) {
            TOLM_LOG_ERROR(m_log_tag, "Apollo parse_configs error");
            return ret;
        }
        if (m_callback) {
            ret = m_callback->callbackOnLoadNamespaces(records);
            if (ret < 0) {
                TOLM_LOG_ERROR(m_log_tag, "callbackOnLoadNamespaces err, ret:%d", ret);
                // Forget the release key so that the namespace is loaded
                // again (the values were not taken in).
                m_follow.forget_release_key(name);
                return ret;
            }
            if (ret > 0) result = ret;
        }
        {
            TolmAutoLock l(m_values_lock);
            for (const ApolloNamespace &ns : records) {
                auto &vals = m_values[ns.namespace_name];
                for (const ApolloProperty &p : ns.properties) vals[p.key] = p.value;
            }
        }
    }
    return result;
}

void ApolloClient::add_properties(const void *configurations, ApolloNamespace &ns, const char *const *keys,
                                  size_t count)
{
    append_keys(configurations, ns, std::vector<std::string>(keys, keys + count));
}

void ApolloClient::add_properties(const void *configurations, ApolloNamespace &ns, const std::vector<std::string> &keys)
{
    append_keys(configurations, ns, keys);
}

int ApolloClient::parse_apollo_config_redis(const void *configurations, ApolloNamespace &ns)
{
    return parse_listed(centre::saas_redis(), configurations, ns);
}

int ApolloClient::parse_apollo_config_register_center(const void *configurations, ApolloNamespace &ns)
{
    return parse_listed(centre::register_center(), configurations, ns);
}

int ApolloClient::parse_apollo_config_jwt_stream(const void *configurations, ApolloNamespace &ns)
{
    return parse_listed(centre::jwt_stream(), configurations, ns);
}

int ApolloClient::parse_apollo_config_jwt_interface(const void *configurations, ApolloNamespace &ns)
{
    return parse_listed(centre::jwt_interface(), configurations, ns);
}

int ApolloClient::parse_apollo_config_elb_inside(const void *configurations, ApolloNamespace &ns)
{
    return parse_listed(centre::elb_inside(), configurations, ns);
}

int ApolloClient::parse_apollo_config_billing_rabbitmq(const void *configurations, ApolloNamespace &ns)
{
    return parse_listed(centre::rabbitmq_device(), configurations, ns);
}

int ApolloClient::parse_apollo_config_https(const void *configurations, ApolloNamespace &ns)
{
    return parse_listed(centre::https(), configurations, ns);
}

int ApolloClient::parse_configs(const std::string &body, std::vector<ApolloNamespace> &out)
{
    const centrewire::ConfigReply reply = centrewire::parse_config(body);
    if (!reply.parsed) {
        TOLM_LOG_ERROR(m_log_tag, "parse_configs cJSON_Parse error");
        return -1;
    }
    if (!reply.app_id.text || reply.app_id.value != m_app_id) {
        TOLM_LOG_ERROR(m_log_tag, "get  appid:%s error", reply.app_id.value.c_str());
        return -1;
    }
    if (!reply.cluster.text || reply.cluster.value != m_cluster) {
        TOLM_LOG_ERROR(m_log_tag, "get cluster:%s error", reply.cluster.value.c_str());
        return -1;
    }
    const std::string &ns_name = reply.namespace_name.value;
    m_follow.set_release_key(ns_name, reply.release_key.value);
    ApolloNamespace rec;
    rec.app_id = m_app_id;
    rec.namespace_name = ns_name;
    const void *conf = reply.has_configurations ? &reply.configurations : nullptr;
    if (parse_namespace(ns_name, conf, rec) == 0) out.push_back(rec);
    return 0;
}

int ApolloClient::parse_namespace(const std::string &ns_name, const void *conf, ApolloNamespace &rec)
{
    for (const NamespaceParser &p : m_parsers)
        if (ns_name == p.name) return p.parse(conf, rec);
    return 0;
}

std::string ApolloClient::get_release_key(const std::string &name) const { return m_follow.release_key(name); }

int ApolloClient::get_namespace_name_index(const std::string &name) const
{
    const std::vector<std::string> &taken = m_follow.taken();
    for (size_t i = 0; i < taken.size(); i++)
        if (taken[i] == name) return (int)i;
    return -1;
}

int ApolloClient::notification_id(const std::string &name) const
{
    return static_cast<int>(m_follow.notification_id(name));
}

int ApolloClient::get_property(const std::string &namespace_name, const std::string &key, std::string &value)
{
    TolmAutoLock l(m_values_lock);
    auto ns = m_values.find(namespace_name);
    if (ns == m_values.end()) return -1;
    auto it = ns->second.find(key);
    if (it == ns->second.end()) return -1;
    value = it->second;
    return 0;
}
