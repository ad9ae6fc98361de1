/*
 * Turns the YAML file, and in "apollo" mode the centre's namespaces, into immutable value
 * snapshots that any thread can read. A change copies the snapshot in effect, edits the copy and
 * hands it to Publish, which swaps it in and then maps it onto the framework's configuration.
 * LoadConfig has to run first, because LoadConfigFromApollo takes mode, app id and namespaces from
 * its result and the namespace handlers take the key agent's socket from it. After that, level
 * reloads, centre callbacks and the promotion of a waiting interface secret each do their copy and
 * publish under m_update_lock.
 */
#include "bridgeline_config.h"

#include <strings.h>

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "base/tolm_log.h"
#include "bridgeline_centre.h"
#include "centrewire/centre.h"

namespace Brakmont {

namespace {

constexpr int kLogId = 0;

// Thrown by the read helpers for a value of the wrong shape or range. It stays inside this code:
// LoadConfig and ReloadConfig catch it and answer -1.
struct BadValue : std::runtime_error {
    using std::runtime_error::runtime_error;
};

bool same_nocase(const std::string &a, const char *b) { return strcasecmp(a.c_str(), b) == 0; }

// The key `key` of the map `section`: undefined when the section or the key
// is absent.  A section that is present but no map cannot hold keys.
YAML::Node key_of(const YAML::Node &section, const char *key, const std::string &where)
{
    // IsDefined has to be asked first, since IsNull throws on the invalid node that a read-only
    // lookup of a missing key gives. A section written with nothing under it counts as absent, so
    // its keys keep their defaults.
    if (!section.IsDefined() || section.IsNull()) return YAML::Node(YAML::NodeType::Undefined);
    if (!section.IsMap()) throw BadValue(where + " is not a map");
    YAML::Node n = section[key];
    return n;
}

// Tells an absent key from a wrong one. Absent gives false and the caller keeps its old value; a
// key written without a value, such as a bare "level:", throws and so fails the load instead of
// passing for a default.
bool scalar(const YAML::Node &n, const std::string &name)
{
    if (!n.IsDefined()) return false;
    if (n.IsNull()) throw BadValue(name + " has no value");
    if (!n.IsScalar()) throw BadValue(name + " is not a single value");
    return true;
}

// `out` is written only when the key is present, so whatever the caller put there beforehand
// serves as the default. The other read helpers keep to the same rule.
void read_text(const YAML::Node &section, const char *key, const std::string &where, std::string &out)
{
    YAML::Node n = key_of(section, key, where);
    if (scalar(n, where + "." + key)) out = n.Scalar();
}

long long read_integer(const YAML::Node &n, const std::string &name)
{
    const std::string &t = n.Scalar();
    // strtoll sets errno on overflow but does not reset it on success, so a value left by an
    // earlier call would read as a failure here.
    errno = 0;
    char *end = nullptr;
    // Base 0 lets the prefix choose the base: "0x10" gives 16 and "010" gives 8, not 10. The whole
    // text must be used up, so "8080x" stops at the x and is refused.
    long long v = strtoll(t.c_str(), &end, 0);
    if (t.empty() || errno != 0 || end == t.c_str() || *end != '\0')
        throw BadValue(name + " is not an integer: " + t);
    return v;
}

void read_int(const YAML::Node &section, const char *key, const std::string &where, int &out)
{
    YAML::Node n = key_of(section, key, where);
    if (!scalar(n, where + "." + key)) return;
    long long v = read_integer(n, where + "." + key);
    // Checked on the wide value before it is narrowed: 3000000000 fits long long but not int and
    // has to fail instead of wrapping.
    if (v < INT_MIN || v > INT_MAX) throw BadValue(where + "." + key + " is out of range");
    out = (int)v;
}

// A port read as an unsigned 16-bit number: out of range fails the load.
void read_port(const YAML::Node &section, const char *key, const std::string &where, uint16_t &out)
{
    YAML::Node n = key_of(section, key, where);
    if (!scalar(n, where + "." + key)) return;
    long long v = read_integer(n, where + "." + key);
    if (v < 0 || v > 65535) throw BadValue(where + "." + key + " is not a port: " + n.Scalar());
    out = (uint16_t)v;
}

// An integer of which the low 16 bits are kept.
void read_low16(const YAML::Node &section, const char *key, const std::string &where, uint16_t &out)
{
    int v = 0;
    // Presence is asked separately because `v` starts at 0: without this test an absent key would
    // overwrite the default with 0. A present 65616 is stored as 80 and -1 as 65535, while a
    // number beyond int still throws in read_int.
    bool present = key_of(section, key, where).IsDefined();
    read_int(section, key, where, v);
    if (present) out = (uint16_t)(v & 0xffff);
}

int leading_number(const std::string &text)
{
    // Leading blanks and a sign, then digits; no digits give 0.
    return (int)strtol(text.c_str(), nullptr, 10);
}

int64_t wall_seconds() { return (int64_t)time(nullptr); }

void wipe(std::string &s)
{
    // The characters are overwritten before clear, as afterwards the string is empty and the loop
    // would have nothing to visit.
    for (char &c : s) c = '\0';
    s.clear();
}

// bridgeline's level words on the framework's scale (0 nolog .. 4 debug):
// trace and debug are debug, fatal is error; a word that names no level
// reads as error, as the framework's files do.
int framework_level_of(const std::string &word)
{
    if (word == "trace" || word == "debug") return 4;
    if (word == "info") return 3;
    if (word == "warn") return 2;
    return 1;
}

}  // namespace

// Publishes the defaults at once, so the framework's getters already answer from a mapped snapshot
// before a file is loaded.
OvqConfig::OvqConfig() : m_values(std::make_shared<Values>()) { PublishFramework(*m_values); }

// The centre client holds `this` as its handler. It is told to stop here, while the snapshot and
// the locks its callback uses still exist.
OvqConfig::~OvqConfig() { StopCentre(); }

// Builds the framework's values from scratch for each snapshot: first the sections through
// apply_sections, then the fields set directly. The direct ones must come second, otherwise
// apply_sections could replace them. A new setting that the framework should see has to be mapped
// here as well as read in LoadConfig.
void OvqConfig::PublishFramework(const Values &v)
{
    sections::MediaSections s;
    s.log.path = v.log.path;
    s.log.level = framework_level_of(v.log.level);
    // The framework's size is an int, ours a 64-bit byte count. A limit of 2047 MiB is 2146435072
    // and passes; 2048 MiB is 2147483648, one above INT_MAX, so the section keeps its own default,
    // as it does for 0.
    s.log.size = v.log.max_size > 0 && v.log.max_size <= INT_MAX ? (int)v.log.max_size : s.log.size;
    s.http.addr = v.http.addr;
    s.http.port = v.http.port;
    s.http.cert_path = v.http.cert_path;
    s.http.key_path = v.http.key_path;
    // Only the first listener reaches the framework, as module "tolm". Further entries stay
    // readable through GetTolmServerCfg, and with an empty list no such module is set.
    if (!v.tolm_servers.empty()) {
        const ServerAddrCfg &first = v.tolm_servers.front();
        sections::ModuleSection tolm;
        tolm.listening = tolm_split_listening_list(first.listen_addr);
        tolm.wan_ip = first.wan_addr;
        tolm.lan_ip = first.lan_addr;
        tolm.listen = first.port;
        s.modules["tolm"] = tolm;
    }
    s.key_agent.unix_addr = v.unix_cfg.addr;
    s.token_redis.ip = v.redis.address;
    s.token_redis.port = v.redis.port;
    s.cluster_agent.ip = v.agent.address;
    s.cluster_agent.port = v.agent.port;
    s.centre.configuration_center = v.configuration_center;
    s.centre.appid = v.apollo.appid;
    s.centre.cluster = v.apollo.cluster;
    s.centre.cache_dir = v.apollo.cache_dir;
    s.centre.meta_addr = v.apollo.meta_addr;
    s.centre.namespaces = v.apollo.namespaces;

    auto f = std::make_shared<TolmConfig::Values>();
    apply_sections(s, *f);
    // bridgeline names its mode in any case ("LOCAL").
    f->m_is_local = same_nocase(v.configuration_center, "local");
    f->m_system_deamon = v.system.daemon == "on";
    f->m_enableUrlShortToken = v.enable_url_short_token;
    f->m_playhub_nodetype = v.duv.node_type;
    f->m_playhub_addr_type = v.duv.addr_type;
    f->m_playhub_jwt_timeout = v.duv.jwt_timeout;
    f->m_playhub_region = v.duv.region;
    f->m_playhub_service_name = v.duv.service_name;
    f->m_playhub_idc_id = v.duv.idc_id;
    f->m_playhub_operator = v.duv.op;
    f->m_paas_elb_addr = {v.paas.host, (uint16_t)(v.paas.port & 0xffff)};
    f->m_http_server_key_passwd_decrypted = v.http.key_passwd;

    // Held over all four calls below, so that two threads publishing at once cannot leave the
    // values of one snapshot beside the secrets of the other.
    std::lock_guard<std::mutex> lock(m_framework_lock);
    publish_values(std::move(f));
    // The secrets are already open: the framework's getters answer them
    // as they stand here (the interface secret once promoted here).
    set_stream_secrets(v.jwt_stream.cur_passwd, v.jwt_stream.old_passwd);
    set_interface_secrets(v.jwt_interface.cur_passwd, v.jwt_interface.old_passwd);
    set_paas_redis_passwd(v.redis.password);
}

std::shared_ptr<const OvqConfig::Values> OvqConfig::Snapshot() const
{
    // Only the pointer is copied under the lock. The caller's copy keeps its snapshot alive, so
    // values read from it stay valid and consistent after a newer one is swapped in.
    std::lock_guard<std::mutex> lock(m_lock);
    return m_values;
}

// From this call on `v` is shared with readers on other threads, so the caller must not change it
// again. m_lock is let go before the mapping: readers do not wait for it, and m_lock and
// m_framework_lock are never held together here.
void OvqConfig::Publish(std::shared_ptr<const Values> v)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_values = v;
    }
    PublishFramework(*v);
}

std::string OvqConfig::GetConfigPath() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_path;
}

void OvqConfig::SetCentreClient(std::unique_ptr<CentreClient> client) { m_centre = std::move(client); }

void OvqConfig::SetClock(int64_t (*now_seconds)()) { m_now = now_seconds; }

int64_t OvqConfig::Now() const { return m_now ? m_now() : wall_seconds(); }

void OvqConfig::StopCentre()
{
    // There is no client unless one was set or LoadConfigFromApollo made one. The destructor comes
    // through here again after an explicit StopCentre, so a client's Stop has to bear a second
    // call.
    if (m_centre) m_centre->Stop();
}

void OvqConfig::ParseEntryAddress(const std::string &text, PaasAddrCfg &paas, bool set_address_with_port)
{
    std::string rest = text;
    size_t scheme = rest.find("://");
    if (scheme != std::string::npos) rest = rest.substr(scheme + 3);
    size_t colon = rest.find(':');
    if (colon == std::string::npos) {
        paas.address = rest;
        paas.host = rest;
        return;
    }
    if (set_address_with_port) paas.address = rest;
    paas.host = rest.substr(0, colon);
    paas.port = leading_number(rest.substr(colon + 1));
}

// Everything is read into a private copy of the current snapshot, and m_path and the snapshot
// change only at the end. Each return of -1 therefore leaves the settings in effect untouched.
// Keys missing from the file keep the values of that copy.
int OvqConfig::LoadConfig(const std::string &path)
{
    std::ifstream in(path);
    if (!in.is_open()) {
        printf("config file %s cannot be read\n", path.c_str());
        return -1;
    }
    std::stringstream text;
    text << in.rdbuf();
    auto v = std::make_shared<Values>(*Snapshot());
    std::vector<ApolloProperty> secrets;
    try {
        YAML::Node root = YAML::Load(text.str());
        if (!root.IsMap()) throw BadValue("the file is not a map of sections");

        read_text(root["system"], "daemon", "system", v->system.daemon);

        YAML::Node host = root["host"];
        read_int(host, "node_type", "host", v->duv.node_type);
        read_text(host, "region", "host", v->duv.region);
        read_int(host, "jwt_timeout", "host", v->duv.jwt_timeout);
        read_text(host, "service_name", "host", v->duv.service_name);
        read_text(host, "idc_id", "host", v->duv.idc_id);
        read_text(host, "operator", "host", v->duv.op);
        // Needs idc_id from the lines just above. The comparison is exact, so "center" or a
        // missing idc_id still has the agent's address read.
        if (v->duv.idc_id != "CENTER") {
            read_text(root["idc_agent"], "idc_agent_ip", "idc_agent", v->idc.idc_agent_ip);
            read_port(root["idc_agent"], "idc_agent_port", "idc_agent", v->idc.idc_agent_port);
        }

        YAML::Node log = root["log"];
        read_text(log, "path", "log", v->log.path);
        read_text(log, "level", "log", v->log.level);
        read_text(log, "filename", "log", v->log.filename);
        // -1 marks "not given". If it is still negative after the read, the key's presence
        // decides: absent keeps the old limit, a written -1 fails the load.
        int max_mib = -1;
        read_int(log, "max_size", "log", max_mib);
        // Widened before the multiplication: 4096 MiB is 4294967296 bytes, which an int product
        // could not hold.
        if (max_mib >= 0) v->log.max_size = (int64_t)max_mib * 1048576;
        else if (key_of(log, "max_size", "log").IsDefined()) throw BadValue("log.max_size is negative");
        read_int(log, "remain_num", "log", v->log.remain_num);

        read_text(root["agent_api_service"], "agent_service_ip", "agent_api_service", v->agent.address);
        read_port(root["agent_api_service"], "agent_service_port", "agent_api_service", v->agent.port);

        YAML::Node servers = root["tolm_server"];
        if (servers.IsDefined() && !servers.IsNull()) {
            if (!servers.IsSequence()) throw BadValue("tolm_server is not a list");
            for (size_t i = 0; i < servers.size(); i++) {
                // The index goes into the error text, so a bad port in the second entry is
                // reported as "tolm_server[1].port".
                std::string where = "tolm_server[" + std::to_string(i) + "]";
                ServerAddrCfg s;
                read_text(servers[i], "listen_addr", where, s.listen_addr);
                read_text(servers[i], "wan_addr", where, s.wan_addr);
                read_text(servers[i], "lan_addr", where, s.lan_addr);
                read_port(servers[i], "port", where, s.port);
                v->tolm_servers.push_back(s);
            }
        }

        // Goes through key_of because media_stream itself may be missing; `live` is then undefined
        // and the three reads below leave their fields alone.
        YAML::Node live = key_of(root["media_stream"], "live", "media_stream");
        read_int(live, "wait_device_connect_timeout", "media_stream.live", v->media_stream.wait_device_connect_timeout);
        read_int(live, "stream_reserved_timeout", "media_stream.live", v->media_stream.stream_reserved_timeout);
        read_int(live, "wait_data_timeout", "media_stream.live", v->media_stream.wait_data_timeout);

        YAML::Node http = root["http_server"];
        read_text(http, "addr", "http_server", v->http.addr);
        read_low16(http, "port", "http_server", v->http.port);

        YAML::Node io = root["io_service"];
        read_int(io, "sender_num", "io_service", v->threads.sender_num);
        read_int(io, "receiver_num", "io_service", v->threads.receiver_num);
        read_int(io, "asyntask_num", "io_service", v->threads.asyntask_num);
        read_int(io, "rtsp_worker_num", "io_service", v->threads.rtsp_worker_num);
        // At least one thread of each kind, whatever the file says.
        if (v->threads.sender_num < 1) v->threads.sender_num = 1;
        if (v->threads.receiver_num < 1) v->threads.receiver_num = 1;
        if (v->threads.asyntask_num < 1) v->threads.asyntask_num = 1;
        // Unlike the counts above, 0 is a legal value here, so -3 becomes 0 and not 1.
        if (v->threads.rtsp_worker_num < 0) v->threads.rtsp_worker_num = 0;

        // Read in every mode: the secrets collected below are opened through this socket, and so
        // are those that later arrive from the centre.
        read_text(root["unix"], "addr", "unix", v->unix_cfg.addr);
        // Has to be settled before the branch below, which picks the source of the secrets.
        // Without the key the copied value stays, "apollo" on a first load.
        if (scalar(root["configuration_center"], "configuration_center"))
            v->configuration_center = root["configuration_center"].Scalar();
        if (scalar(root["enable_url_short_token"], "enable_url_short_token"))
            v->enable_url_short_token = root["enable_url_short_token"].Scalar() == "true";

        // Secrets and their labels, each only when present and not empty.
        auto secret = [&secrets](const YAML::Node &section, const char *key, const std::string &where,
                                 const char *label) {
            // The encrypted text is only collected here. Opening waits until the whole file has
            // parsed, so a file with a bad value never reaches the key agent and the fields go
            // there in one call. The label tells the loop after OpenSecrets which field to fill.
            std::string s;
            read_text(section, key, where, s);
            if (!s.empty()) secrets.push_back({label, s});
        };
        // A mode that is neither word matches no branch, so these secrets and addresses keep the
        // values of the copied snapshot.
        if (same_nocase(v->configuration_center, "local")) {
            if (scalar(root["paas_elb_addr"], "paas_elb_addr"))
                ParseEntryAddress(root["paas_elb_addr"].Scalar(), v->paas, true);
            secret(root["jwt_stream"], "cur_passwd", "jwt_stream", "jwt_stream.cur_passwd");
            secret(root["jwt_stream"], "old_passwd", "jwt_stream", "jwt_stream.old_passwd");
            secret(root["jwt_interface"], "cur_passwd", "jwt_interface", "jwt_interface.cur_passwd");
            secret(root["jwt_interface"], "old_passwd", "jwt_interface", "jwt_interface.old_passwd");
            read_text(root["paas_redis"], "ip", "paas_redis", v->redis.address);
            read_port(root["paas_redis"], "port", "paas_redis", v->redis.port);
            secret(root["paas_redis"], "passwd", "paas_redis", "paas_redis.passwd");
            read_text(http, "cert_path", "http_server", v->http.cert_path);
            read_text(http, "key_path", "http_server", v->http.key_path);
            secret(http, "key_passwd", "http_server", "http.key_passwd");
        } else if (same_nocase(v->configuration_center, "apollo")) {
            YAML::Node ap = root["apollo"];
            read_text(ap, "appid", "apollo", v->apollo.appid);
            read_text(ap, "cluster", "apollo", v->apollo.cluster);
            read_text(ap, "cache_dir", "apollo", v->apollo.cache_dir);
            read_text(ap, "meta_addr", "apollo", v->apollo.meta_addr);
            YAML::Node names = key_of(ap, "namespace", "apollo");
            if (names.IsDefined() && !names.IsNull()) {
                if (!names.IsSequence()) throw BadValue("apollo.namespace is not a list");
                for (size_t i = 0; i < names.size(); i++) {
                    if (!scalar(names[i], "apollo.namespace[" + std::to_string(i) + "]")) break;
                    v->apollo.namespaces.push_back(names[i].Scalar());
                }
            }
        }

        // One kind per entry, the first present of the three.
        YAML::Node access = root["access_service"];
        if (access.IsDefined() && !access.IsNull()) {
            if (!access.IsSequence()) throw BadValue("access_service is not a list");
            for (size_t i = 0; i < access.size(); i++) {
                const YAML::Node e = access[i];
                std::string where = "access_service[" + std::to_string(i) + "]";
                // The kinds are tried in this order, so an entry holding both ovq_access and
                // hikehome_access gives only the first. A later entry of the same kind overwrites
                // the fields it names and leaves the others.
                if (key_of(e, "ovq_access", where).IsDefined()) {
                    YAML::Node a = e["ovq_access"];
                    read_int(a, "oem_id", where + ".ovq_access", v->ovq_param.oem_id);
                    // The access key pair is a secret like every other.
                    std::string ak, sk;
                    read_text(a, "ak", where + ".ovq_access", ak);
                    read_text(a, "sk", where + ".ovq_access", sk);
                    // Drops a pair collected from an earlier ovq_access entry, so that ak and sk
                    // always come from the same entry. If the later entry has no sk, the earlier
                    // sk is gone too and is not joined to the new ak. erase already returns the
                    // next element, hence no increment in the loop head.
                    for (auto it = secrets.begin(); it != secrets.end();)
                        it = (it->key == "ovq_access.ak" || it->key == "ovq_access.sk") ? secrets.erase(it) : it + 1;
                    if (!ak.empty()) secrets.push_back({"ovq_access.ak", ak});
                    if (!sk.empty()) secrets.push_back({"ovq_access.sk", sk});
                    read_text(a, "host", where + ".ovq_access", v->ovq_param.host);
                    read_int(a, "port", where + ".ovq_access", v->ovq_param.port);
                } else if (key_of(e, "hikehome_access", where).IsDefined()) {
                    YAML::Node a = e["hikehome_access"];
                    read_low16(a, "listen_start", where + ".hikehome_access", v->ehome.listen_start);
                    read_low16(a, "listen_end", where + ".hikehome_access", v->ehome.listen_end);
                    read_int(a, "sdk_logLevel", where + ".hikehome_access", v->ehome.sdk_logLevel);
                    read_int(a, "log_autoDel", where + ".hikehome_access", v->ehome.log_autoDel);
                } else if (key_of(e, "nvxpro_access", where).IsDefined()) {
                    YAML::Node a = e["nvxpro_access"];
                    read_low16(a, "listen_start", where + ".nvxpro_access", v->nvxpro.listen_start);
                    read_low16(a, "listen_end", where + ".nvxpro_access", v->nvxpro.listen_end);
                }
            }
        }
    } catch (const YAML::Exception &e) {
        printf("config file %s: %s\n", path.c_str(), e.what());
        return -1;
    } catch (const BadValue &e) {
        printf("config file %s: %s\n", path.c_str(), e.what());
        return -1;
    }

    if (!secrets.empty()) {
        // Opens all fields or none. One that fails makes the whole load fail, so no snapshot is
        // published with encrypted text in a field meant for clear text.
        if (OpenSecrets(BRIDGELINE_KEY_AGENT_LOG_ID, v->unix_cfg.addr, secrets) != 0) {
            printf("get_decrypt passwd error. exit!!!\n");
            for (ApolloProperty &p : secrets) wipe(p.value);
            return -1;
        }
        // The labels must match those given when the secrets were collected: a new secret needs a
        // line in both places, as a label unknown here is dropped without a message.
        for (ApolloProperty &p : secrets) {
            if (p.key == "paas_redis.passwd") v->redis.password = p.value;
            else if (p.key == "jwt_stream.cur_passwd") v->jwt_stream.cur_passwd = p.value;
            else if (p.key == "jwt_stream.old_passwd") v->jwt_stream.old_passwd = p.value;
            else if (p.key == "jwt_interface.cur_passwd") v->jwt_interface.cur_passwd = p.value;
            else if (p.key == "jwt_interface.old_passwd") v->jwt_interface.old_passwd = p.value;
            else if (p.key == "http.key_passwd") v->http.key_passwd = p.value;
            else if (p.key == "ovq_access.ak") v->ovq_param.ak = p.value;
            else if (p.key == "ovq_access.sk") v->ovq_param.sk = p.value;
            wipe(p.value);
        }
    }
    {
        // Recorded only after a complete load, so ReloadConfig goes back to the last file that was
        // accepted.
        std::lock_guard<std::mutex> lock(m_lock);
        m_path = path;
    }
    Publish(v);
    return 0;
}

// Takes over the log level and nothing else; other edits in the file have no effect until a full
// load. The file is read and parsed before the update lock is taken, so slow file access does not
// hold up a centre callback.
int OvqConfig::ReloadConfig(std::string &level)
{
    std::string path = GetConfigPath();
    std::ifstream in(path);
    if (!in.is_open()) return -1;
    std::stringstream text;
    text << in.rdbuf();
    std::string found;
    bool present = false;
    try {
        YAML::Node root = YAML::Load(text.str());
        if (!root.IsMap()) return -1;
        YAML::Node n = key_of(root["log"], "level", "log");
        if (scalar(n, "log.level")) {
            found = n.Scalar();
            present = true;
        }
    } catch (const std::exception &) {
        return -1;
    }
    if (!present) return 0;
    {
        // Copy and publish have to be one step. If a namespace callback published between them,
        // this copy of the older snapshot would replace it and undo the secrets just received.
        std::lock_guard<std::mutex> update(m_update_lock);
        auto v = std::make_shared<Values>(*Snapshot());
        v->log.level = found;
        Publish(v);
    }
    level = found;
    return 0;
}

int OvqConfig::LoadConfigFromApollo()
{
    auto v = Snapshot();
    // Having nothing to start counts as success, so the caller can call this in every mode.
    if (!same_nocase(v->configuration_center, "apollo") || v->apollo.appid.empty()) return 0;
    // A client set beforehand through SetCentreClient is kept. Start runs callbackOnLoadNamespaces
    // on this same thread for the first load, and that takes m_update_lock, so the lock must not
    // be held here: a std::mutex cannot be locked twice by one thread.
    if (!m_centre) m_centre = MakeCentreClient(BRIDGELINE_CENTRE_LOG_ID, this);
    return m_centre->Start(v->duv.service_name, v->apollo.appid, v->apollo.cluster, v->apollo.namespaces,
                           v->apollo.cache_dir, v->apollo.meta_addr);
}

int OvqConfig::callbackOnLoadNamespaces(std::vector<ApolloNamespace> namespaces)
{
    // Held from the copy to Publish, so a level reload or a secret promotion on another thread
    // waits and then builds on this batch.
    std::lock_guard<std::mutex> update(m_update_lock);
    // Namespaces are applied to a working copy; what was taken in before a
    // failing namespace is published, the rest of the list is not applied.
    auto v = std::make_shared<Values>(*Snapshot());
    using Handler = std::function<int(const ApolloNamespace &)>;
    // Chooses the handler by namespace name. The handlers refer to the local `v`, so they are good
    // only during this call.
    auto handler_of = [this, &v](const std::string &name) -> Handler {
        if (name == "paas.jwt.stream") return [this, &v](const ApolloNamespace &ns) { return ProcessJwtStream(ns, *v); };
        if (name == "global.jwt.interface")
            return [this, &v](const ApolloNamespace &ns) { return ProcessJwtInterface(ns, *v); };
        if (name == "global.elb.inside")
            return [this, &v](const ApolloNamespace &ns) { return ProcessElbInside(ns, *v); };
        if (name == "paas.redis")
            return [this, &v](const ApolloNamespace &ns) { return ProcessRedis(ns, *v, "paas.redis."); };
        // Shares ProcessRedis and its target fields with "paas.redis"; only the key prefix
        // differs. When both namespaces carry the same property, the one applied last stands.
        if (name == "global.register.center")
            return [this, &v](const ApolloNamespace &ns) { return ProcessRedis(ns, *v, "global.register.center."); };
        return nullptr;
    };
    centrewire::NamespaceRule<ApolloNamespace, int> rule;
    rule.name_of = [](const ApolloNamespace &ns) { return ns.namespace_name; };
    // The handlers answer 0 or -1, and only a negative value counts as failure.
    rule.is_failure = [](int ret) { return ret < 0; };
    rule.failed = [](size_t, const ApolloNamespace &ns, int) {
        printf("namespacen_name:%s, process error!\n", ns.namespace_name.c_str());
        TOLM_LOG_ERROR(kLogId, "[0] namespace %s could not be applied", ns.namespace_name.c_str());
        return -1;
    };
    const int result = centrewire::take_in(namespaces, handler_of, rule);
    Publish(v);
    return result;
}

namespace {

// The non-empty properties of a namespace.
std::vector<ApolloProperty> filled(const ApolloNamespace &ns)
{
    // Leaving out empty values means that a property blanked at the centre keeps the secret
    // already held instead of erasing it.
    std::vector<ApolloProperty> out;
    for (const ApolloProperty &p : ns.properties)
        if (!p.value.empty()) out.push_back(p);
    return out;
}

}  // namespace

// The secrets are opened before `v` is touched, so a failure leaves both stream secrets as they
// were. All non-empty properties go to the agent, those with other keys too, and one that cannot
// be opened fails the namespace. A new stream secret is in effect as soon as the batch is
// published, without the wait of the interface secret.
int OvqConfig::ProcessJwtStream(const ApolloNamespace &ns, Values &v)
{
    std::vector<ApolloProperty> props = filled(ns);
    if (OpenSecrets(BRIDGELINE_KEY_AGENT_LOG_ID, v.unix_cfg.addr, props) != 0) {
        printf("process_jwt_stream GetDecrypt error, exit!!!\n");
        return -1;
    }
    for (ApolloProperty &p : props) {
        if (p.key == "paas.jwt.stream.secret.current") v.jwt_stream.cur_passwd = p.value;
        else if (p.key == "paas.jwt.stream.secret.old") v.jwt_stream.old_passwd = p.value;
        wipe(p.value);
    }
    return 0;
}

int OvqConfig::ProcessJwtInterface(const ApolloNamespace &ns, Values &v)
{
    std::vector<ApolloProperty> props = filled(ns);
    if (OpenSecrets(BRIDGELINE_KEY_AGENT_LOG_ID, v.unix_cfg.addr, props) != 0) {
        printf("process_jwt_interface GetDecrypt error, exit!!!\n");
        return -1;
    }
    for (ApolloProperty &p : props) {
        if (p.key == "global.jwt.interface.secret.current") {
            // With no current secret there is nothing to go on signing with, so the first one is
            // used at once.
            if (v.jwt_interface.cur_passwd.empty()) {
                v.jwt_interface.cur_passwd = p.value;
            } else if (p.value != v.jwt_interface.cur_passwd && p.value != v.pending_interface_secret) {
                // The centre hands the whole namespace over on every change:
                // only a new value starts the wait.
                v.pending_interface_secret = p.value;
                // Suppose A is current and B arrives at second 1000. B handed over again at 1300
                // equals the pending value and does not restart the wait, so it can replace A from
                // second 1600. A different value C at 1300 would take B's place and count from
                // 1300.
                v.pending_since = Now();
            }
        } else if (p.key == "global.jwt.interface.secret.old") {
            v.jwt_interface.old_passwd = p.value;
        }
        wipe(p.value);
    }
    return 0;
}

// The value is an address in clear text, so the key agent is not involved. With the flag false,
// "gate:8080" updates host and port only. Other keys of the namespace are passed over.
int OvqConfig::ProcessElbInside(const ApolloNamespace &ns, Values &v)
{
    for (const ApolloProperty &p : ns.properties)
        if (!p.value.empty() && p.key == "global.elb.inside.unitdesk") ParseEntryAddress(p.value, v.paas, false);
    return 0;
}

int OvqConfig::ProcessRedis(const ApolloNamespace &ns, Values &v, const char *prefix)
{
    const std::string pre = prefix;
    std::vector<ApolloProperty> auth;
    for (const ApolloProperty &p : ns.properties) {
        // An empty property leaves the stored one in place, as in the secret namespaces.
        if (p.value.empty()) continue;
        // `pre` ends in a dot, so "paas.redis." gives "paas.redis.addr". The port takes leading
        // digits only: "6380/tcp" is 6380, and text without digits gives 0.
        if (p.key == pre + "addr") v.redis.address = p.value;
        else if (p.key == pre + "port") v.redis.port = (uint16_t)(leading_number(p.value) & 0xffff);
        else if (p.key == pre + "auth") auth.push_back({"paas_redis.passwd", p.value});
    }
    // Without a new password the old one stays and the key agent is not asked.
    if (auth.empty()) return 0;
    if (OpenSecrets(BRIDGELINE_KEY_AGENT_LOG_ID, v.unix_cfg.addr, auth) != 0) {
        printf("process_pass_redis GetDecrypt error, exit!!!\n");
        return -1;
    }
    v.redis.password = auth[0].value;
    wipe(auth[0].value);
    return 0;
}

// No timer promotes the pending secret; it happens on the first call here after the wait. Until
// then the snapshot, and so GetJwtInterfaceCfg, still shows the old one. The lock keeps two
// signing threads from both promoting, and keeps a centre update from being lost between the copy
// and Publish.
std::string OvqConfig::GetJwtInterfaceCurEncryptPasswd()
{
    std::lock_guard<std::mutex> update(m_update_lock);
    auto v = Snapshot();
    // The bound is inclusive: pending since 1000, it is kept back at 1599 (599 seconds) and
    // promoted at 1600.
    if (!v->pending_interface_secret.empty() && Now() - v->pending_since >= BRIDGELINE_INTERFACE_SECRET_DELAY_S) {
        auto n = std::make_shared<Values>(*v);
        n->jwt_interface.cur_passwd = n->pending_interface_secret;
        // Emptying the field also ends the pending state, since an empty string here means that no
        // secret is waiting. Only this copy is wiped; snapshots still held by readers are not
        // altered.
        wipe(n->pending_interface_secret);
        n->pending_since = 0;
        Publish(n);
        return n->jwt_interface.cur_passwd;
    }
    return v->jwt_interface.cur_passwd;
}

std::vector<std::string> OvqConfig::GetJwtInterfaceVerifySecrets() const
{
    // The loop walks pointers into this snapshot, so the local `v` must live until the strings are
    // copied out. Using one snapshot also means that a promotion in between cannot make a secret
    // drop out of the list.
    auto v = Snapshot();
    std::vector<std::string> out;
    for (const std::string *s : {&v->jwt_interface.cur_passwd, &v->pending_interface_secret, &v->jwt_interface.old_passwd})
        if (!s->empty()) out.push_back(*s);
    return out;
}

}  // namespace Brakmont
