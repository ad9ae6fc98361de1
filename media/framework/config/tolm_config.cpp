/*
 * Loads one YAML file into a Values snapshot, publishes it whole and answers the getters from it.
 * load_config fills a fresh snapshot and publishes it only when everything succeeded, so a failed
 * load leaves the previous one in use; readers hold it by shared pointer and do not wait for a
 * load. Unless the configuration is local, load_config_from_apollo then starts the centre client
 * with settings from that snapshot, so a load has to come first. Namespaces handed to
 * callbackOnLoadNamespaces are stored in members with locks of their own, which their getters
 * prefer to the file's values. Encrypted fields are opened through KeyManagerment, some at load
 * and others on first use.
 */
#include "config/tolm_config.h"

#include <openssl/crypto.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#include <openssl/crypto.h>
#include <yaml-cpp/yaml.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <type_traits>

#include "base/tolm_log.h"
#include "base/tolm_secret.h"
#include "base/tolm_time.h"
#include "base/tolm_utils.h"
#include "config/log_level_reread.h"
#include "config/apollo_client.h"
#include "config/key_agent_client.h"
#include "securec.h"

namespace {

// Largest failure message written to the error log.
constexpr size_t kMaxFailureMessage = 1023;

std::string time_text()
{
    TolmTime now = TolmTime::now();
    return now.to_string();
}

// Encrypted fields are echoed by a short prefix only.
std::string masked(const std::string &value)
{
    // Empty text stays empty, so dots in the echo show that the key was set. "abcdefghijkl" is
    // shown as "abcdefgh...".
    if (value.empty()) return value;
    return value.substr(0, 8) + "...";
}

std::string quoted(const std::string &text) { return "\"" + text + "\""; }

// How strictly a key is read.
enum class Strictness { Optional, Required, RequiredWhenOps };

// One pass over the YAML file: reads keys by the rule shared by every key,
// keeping the trace of the key being read and echoing each value.
//
// The reading calls yaml-cpp, which reports errors by exceptions; they are
// caught by the caller of the pass (see run_yaml) and never leave this file.
// A reader lives on the stack of one load, on the loading thread.
class KeyReader {
public:
    // Only the pointer is kept, so the phase text must outlive the reader; load_config passes a
    // literal.
    explicit KeyReader(const char *phase) : m_phase(phase) {}

    const std::string &trace() const { return m_trace; }
    const std::string &error() const { return m_error; }
    // load_config sets this from ops.enable before it reads the RequiredWhenOps keys. Read
    // earlier, those keys would count as optional.
    bool ops_on = false;

    // A failure outside the YAML reader (conversion of a read value).
    bool fail(const std::string &message)
    {
        // Returning false lets the body of the pass end with `return r.fail(...)`; run_yaml then
        // fetches the text through error().
        m_error = message;
        return false;
    }

    // Reads one key and stores it in `out`. The trace is written before the node is touched, so
    // when yaml-cpp throws, trace() still names the failing key and report_load_failure can print
    // it. A null `section` means that the key sits directly in `parent`.
    template <typename T>
    void read(int line, const YAML::Node &parent, const char *section, const char *key, const char *trace_name,
              Strictness strictness, const std::string &default_text, const T &def, T &out, bool secret = false)
    {
        const char *strict = strictness == Strictness::Optional   ? "false"
                             : strictness == Strictness::Required ? "true"
                                                                  : "m_enable_ops_report";
        m_trace = std::string(m_phase) + ":" + std::to_string(line) + ": YAML loading <" + trace_name +
                  ">: IsStrick: " + strict + " nodename: " + quoted(key) + " default: " + default_text;

        bool required = strictness == Strictness::Required || (strictness == Strictness::RequiredWhenOps && ops_on);
        T value = def;
        if (required) {
            // A missing section or key raises the reader's own error.
            const YAML::Node node = section ? parent[section][key] : parent[key];
            value = convert<T>(node);
        } else {
            // Optional covers absence only: a missing section or key gives `def`, but a value that
            // is present and does not convert still throws and fails the load.
            const YAML::Node sec = section ? parent[section] : parent;
            if (sec.IsDefined()) {
                const YAML::Node node = sec[key];
                if (node.IsDefined()) value = convert<T>(node);
            }
        }
        // Reached only after a successful conversion, so a key that throws leaves `out` untouched.
        out = value;

        // The trace can end up in the error log and the echo goes to stdout, so both are built
        // from the same masked text.
        std::string shown = secret ? masked(text_of(value)) : text_of(value);
        m_trace += "...finish! val: " + shown + "\n";
        std::string echo = std::string(m_phase) + ":" + std::to_string(line) + ": YAML loading <" + trace_name +
                           ">: " + shown + "\n";
        fputs(echo.c_str(), stdout);
    }

    template <typename T>
    static T convert(const YAML::Node &node)
    {
        if constexpr (std::is_same_v<T, std::string>) {
            // An empty value (`key:`) is the empty text, not "null".
            if (node.IsDefined() && node.IsNull()) return std::string();
        }
        // Throws when the text does not fit the type, as with 70000 for a uint16_t.
        return node.as<T>();
    }

private:
    // read() picks the overload by the type of the value, so a key of a new type needs an overload
    // here.
    static std::string text_of(const std::string &v) { return v; }
    static std::string text_of(bool v) { return v ? "1" : "0"; }
    static std::string text_of(int v) { return std::to_string(v); }
    static std::string text_of(uint16_t v) { return std::to_string(v); }
    static std::string text_of(uint64_t v) { return std::to_string(v); }

    const char *m_phase;
    std::string m_trace;
    std::string m_error;
};

// Runs `body` (which reads the YAML file and returns false on a failure of
// its own), turning every exception of the YAML reader into a message.
// Returns 0, or -1 with `message` set.
template <typename Body>
int run_yaml(KeyReader &reader, Body body, std::string &message)
{
    // YAML::Exception derives from std::exception and so has to be caught first. Its `msg` is the
    // bare reason, without the position that what() adds.
    try {
        if (body()) return 0;
        message = reader.error();
    } catch (const YAML::Exception &e) {
        message = e.msg;
    } catch (const std::exception &e) {
        message = e.what();
    } catch (...) {
        message = "unknown error";
    }
    return -1;
}

// `value` times `factor` into an int; false when it does not fit.
bool scale_int(int64_t value, int64_t factor, int &out)
{
    // Callers pass an int and a factor of at most 1048576, so the 64-bit product cannot overflow.
    // 60 * 1000 gives 60000; 3000000 * 1000 is above INT_MAX and is refused with `out` unchanged.
    int64_t r = value * factor;
    if (r > INT_MAX || r < INT_MIN) return false;
    out = (int)r;
    return true;
}

}  // namespace

int tolm_split_host_port(const std::string &text, std::string &host, uint16_t &port)
{
    // Splits at the first colon: "media:8080" gives "media" and 8080. Text without a colon is all
    // host with port 0, so empty text succeeds too, which lets optional addresses stay unset.
    size_t colon = text.find(':');
    if (colon == std::string::npos) {
        host = text;
        port = 0;
        return 0;
    }
    std::string rest = text.substr(colon + 1);
    const char *p = rest.c_str();
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
    // strtoll alone returns 0 for text without digits, so a digit is demanded here, after an
    // optional sign. "media:" therefore fails.
    const char *digits = p;
    if (*digits == '+' || *digits == '-') ++digits;
    if (*digits < '0' || *digits > '9') return -1;
    errno = 0;
    char *end = nullptr;
    long long n = strtoll(p, &end, 10);
    // errno was cleared above because strtoll sets it only on overflow. The outputs are assigned
    // after this test, so a failure leaves both as they were.
    if (errno == ERANGE || n > INT_MAX || n < INT_MIN) return -1;
    host = text.substr(0, colon);
    // Keeps the low 16 bits of the number: 8080 stays 8080, and 65616 becomes 80.
    port = (uint16_t)((uint32_t)(int32_t)n & 0xffffu);
    return 0;
}

// Starting with a default snapshot means that getters have something to read before the first
// load.
TolmConfig::TolmConfig() : m_values(std::make_shared<const Values>()) {}

TolmConfig::~TolmConfig() = default;

// Matches the exact spelling, the rule load_config uses for log.level; the variant below ignores
// case.
int TolmConfig::log_level_number(const std::string &name) { return sections::log_level_exact(name); }

int TolmConfig::log_level_number_nocase(const std::string &name) { return sections::log_level_of(name); }

uint64_t TolmConfig::now_seconds() const { return (uint64_t)time(nullptr); }

std::shared_ptr<const TolmConfig::Values> TolmConfig::values() const
{
    // The lock covers just the copy of the pointer. The caller's copy keeps that snapshot alive
    // even if a newer one is published meanwhile.
    TolmAutoLock lock(m_values_lock);
    return m_values;
}

// Takes the snapshot and its number under one lock. Two separate reads could pair an old snapshot
// with a new number, and a secret would then be cached for the wrong one.
std::shared_ptr<const TolmConfig::Values> TolmConfig::values_and_generation(uint64_t &generation) const
{
    TolmAutoLock lock(m_values_lock);
    generation = m_generation;
    return m_values;
}

// The count moves together with the pointer. Its change is what tells open_for_snapshot that a
// cached secret belongs to an older snapshot.
void TolmConfig::publish(std::shared_ptr<const Values> values)
{
    TolmAutoLock lock(m_values_lock);
    m_values = std::move(values);
    m_generation++;
}

// Returns the clear text of an encrypted field and asks the agent again only after a publish or a
// failed attempt. The caller must hold the lock that guards `slot`, as the four JWT getters do.
std::string TolmConfig::open_for_snapshot(OpenedSecret &slot, const char *name, std::string Values::*field)
{
    uint64_t generation = 0;
    std::shared_ptr<const Values> v = values_and_generation(generation);
    if (slot.generation == generation) return slot.clear;
    std::string clear = decrypt_field(name, (*v).*field);
    // OPENSSL_cleanse overwrites the old secret in a way the compiler does not drop. The slot is
    // then marked unfilled with generation 0 until the new result has been judged.
    if (!slot.clear.empty()) OPENSSL_cleanse(&slot.clear[0], slot.clear.size());
    slot.clear.clear();
    slot.generation = 0;
    // An empty field stays empty for this snapshot; a field the agent could
    // not open is asked for again next time.
    if (!clear.empty() || ((*v).*field).empty()) {
        slot.clear = clear;
        slot.generation = generation;
    }
    return clear;
}

void TolmConfig::set_load_error_log(const std::string &path)
{
    TolmAutoLock lock(m_load_lock);
    m_load_error_log = path;
}

std::string TolmConfig::get_load_error_log() const
{
    TolmAutoLock lock(m_load_lock);
    return m_load_error_log;
}

std::string TolmConfig::get_config_file() const
{
    TolmAutoLock lock(m_load_lock);
    return m_config_file;
}

// Writes one line to the error log and to stdout. It reads m_load_error_log without locking, so
// the caller must hold m_load_lock, as load_config does.
void TolmConfig::report_load_failure(const std::string &trace, const std::string &message)
{
    // The trace of a key that was read completely ends its line; the message
    // is one line.
    std::string shown = trace;
    while (!shown.empty() && shown.back() == '\n') shown.pop_back();
    char text[kMaxFailureMessage + 1];
    int n = snprintf_s(text, sizeof(text), kMaxFailureMessage, "[%s] load config file failed, %s, yaml exception: %s\n",
                       time_text().c_str(), shown.c_str(), message.c_str());
    // snprintf_s returns a negative number when it cuts the text, so the length is measured from
    // the buffer instead of taken from `n`.
    size_t len = strnlen(text, sizeof(text));
    // A message cut at the limit still ends its line.
    if (n < 0 && len > 0) text[len - 1] = '\n';
    // Appending keeps earlier failures. If the file cannot be opened, the message still reaches
    // stdout below.
    int fd = open(m_load_error_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t w = write(fd, text, len);
        (void)w;
        close(fd);
    }
    fputs(text, stdout);
    fflush(stdout);
}

// Works in three steps: read and check the file into a new snapshot, open the TLS pass phrase with
// the agent address just read, then publish. A return of -1 from either of the first two leaves
// the published snapshot alone.
int TolmConfig::load_config(const std::string &path)
{
    // Held for the whole load, the agent exchange included, so loads and log_level_changed run one
    // at a time. Getters that read the snapshot use m_values_lock and do not wait here.
    TolmAutoLock lock(m_load_lock);
    // Stored before the file is read, so a later reload_config retries this path even when the
    // present load fails.
    m_config_file = path;

    const std::shared_ptr<const Values> old = values();
    auto v = std::make_shared<Values>();
    // Kept from the previous load: the daemon flag when `system` is missing,
    // the decrypted pass phrase when `key_passwd` is empty, and every play
    // mode and module already configured (a reload adds new ones only).
    v->m_system_deamon = old->m_system_deamon;
    v->m_http_server_key_passwd_decrypted = old->m_http_server_key_passwd_decrypted;
    v->m_server_cfg = old->m_server_cfg;
    v->m_modules_cfg = old->m_modules_cfg;
    // The common sections are read into their records (each key still
    // traced and echoed on its own) and mapped onto the snapshot by the one
    // mapping of the sections, apply_sections.
    sections::MediaSections sec;

    KeyReader r("load_config");
    const auto O = Strictness::Optional;
    const auto R = Strictness::Required;
    const auto W = Strictness::RequiredWhenOps;
    const std::string E = "\"\"";
    std::string message;

    // Captures everything by reference and fills `v` and `sec`, so it has to run before `v` is
    // moved into publish. A checked failure returns false through r.fail; a missing required key
    // or a bad value leaves by exception.
    auto body = [&]() -> bool {
        if (path.empty()) return r.fail("bad file: no configuration file given");
        YAML::Node root = YAML::LoadFile(path);

        const YAML::Node system = root["system"];
        if (system.IsDefined()) {
            const YAML::Node d = system["deamon"];
            // Only the exact text "on" sets the flag. A `system` section without `deamon` clears
            // it, whereas a missing section keeps the previous value.
            v->m_system_deamon = d.IsDefined() && KeyReader::convert<std::string>(d) == "on";
        }

        r.read(__LINE__, root, nullptr, "configuration_center", "m_playhub_configuration_center", O, E,
               std::string(), sec.centre.configuration_center);
        r.read(__LINE__, root, nullptr, "enable_url_short_token", "m_enableUrlShortToken", R, "true", false,
               v->m_enableUrlShortToken);

        // Taken from the machine, not from the file, and so it has no trace or echo line.
        v->m_playhub_service_id = getFirstETHMac();

        r.read(__LINE__, root, "playhub", "region", "m_playhub_region", R, E, std::string(), v->m_playhub_region);
        r.read(__LINE__, root, "playhub", "node_type", "m_playhub_nodetype", O, "0", 0, v->m_playhub_nodetype);
        r.read(__LINE__, root, "playhub", "addr_type", "m_playhub_addr_type", O, "0", 0, v->m_playhub_addr_type);
        r.read(__LINE__, root, "playhub", "jwt_timeout", "m_playhub_jwt_timeout", O, "0", 0, v->m_playhub_jwt_timeout);
        r.read(__LINE__, root, "playhub", "thread_pool_size", "m_playhub_threadpoolsize", O, "-1", -1,
               v->m_playhub_threadpoolsize);
        r.read(__LINE__, root, "unidentified_limits", "total", "m_unidentified_total", O, "-1", -1,
               v->m_unidentified_total);
        r.read(__LINE__, root, "unidentified_limits", "per_addr", "m_unidentified_per_addr", O, "-1", -1,
               v->m_unidentified_per_addr);
        // -1 stands for a missing key and is the lowest value accepted; 0 passes and -2 fails the
        // load.
        if (v->m_unidentified_total < -1 || v->m_unidentified_per_addr < -1)
            return r.fail("unidentified_limits: a limit is negative");
        r.read(__LINE__, root, "playhub", "service_name", "m_playhub_service_name", O, E, std::string(),
               v->m_playhub_service_name);
        r.read(__LINE__, root, "playhub", "idc_id", "m_playhub_idc_id", O, E, std::string(), v->m_playhub_idc_id);
        r.read(__LINE__, root, "playhub", "operator", "m_playhub_operator", O, E, std::string(),
               v->m_playhub_operator);

        r.read(__LINE__, root, "agent_api_service", "agent_service_ip", "m_agent_api_service_ipaddr.first", O, E,
               std::string(), sec.cluster_agent.ip);
        r.read(__LINE__, root, "agent_api_service", "agent_service_port", "m_agent_api_service_ipaddr.second", O, "0",
               (uint16_t)0, sec.cluster_agent.port);

        // These hold the values in the file's own units; the snapshot gets them converted after
        // the range checks below.
        int report_interval = 60, collect_interval = 5;
        uint64_t stat_file_mib = 4;
        std::string bandwidth_enable;
        r.read(__LINE__, root, "bandwidth", "report_interval", "m_bandwidth_reportinterval", O, "60", 60,
               report_interval);
        r.read(__LINE__, root, "bandwidth", "queue_maxsize", "m_bandwidth_queue_maxsize", O, "1000", 1000,
               v->m_bandwidth_queue_maxsize);
        r.read(__LINE__, root, "bandwidth", "stat_file_maxsize", "m_bandwidth_statfilemaxsize", O, "4", (uint64_t)4,
               stat_file_mib);
        r.read(__LINE__, root, "bandwidth", "retry_maxcount", "m_bandwidth_retrytimes", O, "3", 3,
               v->m_bandwidth_retrytimes);
        r.read(__LINE__, root, "bandwidth", "collection_interval", "m_bandwidth_collectinterval", O, "5", 5,
               collect_interval);
        r.read(__LINE__, root, "bandwidth", "enable", "bandwidth_enable", O, quoted("disable"), std::string("disable"),
               bandwidth_enable);
        // Only "on" turns the statistics on. The default "disable" works because it is some other
        // text.
        v->m_enable_flow_stat = bandwidth_enable == "on";
        // Tested before the shift, which would silently drop high bits. 4 MiB becomes 4194304
        // bytes.
        if (stat_file_mib > (UINT64_MAX >> 20)) return r.fail("bandwidth.stat_file_maxsize is too large");
        v->m_bandwidth_statfilemaxsize = stat_file_mib << 20;
        // The file gives seconds and the snapshot holds milliseconds: 60 becomes 60000.
        if (!scale_int(report_interval, 1000, v->m_bandwidth_reportinterval))
            return r.fail("bandwidth.report_interval is out of range");
        if (!scale_int(collect_interval, 1000, v->m_bandwidth_collectinterval))
            return r.fail("bandwidth.collection_interval is out of range");

        int log_size_mib = 100;
        std::string log_level, log_mode;
        r.read(__LINE__, root, "log", "path", "m_log_path", O, quoted("."), std::string("."), sec.log.path);
        r.read(__LINE__, root, "log", "level", "m_log_level", O, quoted("error"), std::string("error"), log_level);
        r.read(__LINE__, root, "log", "mode", "m_log_mode", O, quoted("file"), std::string("file"), log_mode);
        r.read(__LINE__, root, "log", "size", "m_log_size", O, "100", 100, log_size_mib);
        // 100 becomes 104857600 bytes. 2047 is the largest size that fits; 2048 is one byte past
        // INT_MAX and fails the load.
        if (!scale_int(log_size_mib, 1048576, sec.log.size)) return r.fail("log.size is out of range");
        // Level names in lower case only; any other text is "error".
        const int level_number = log_level_number(log_level);
        sec.log.level = level_number < 0 ? TOLM_LOG_LEVEL_ERROR : level_number;
        // Text other than "console" means the file mode, a misspelt one included.
        sec.log.mode = log_mode == "console" ? TOLM_LOG_MODE_CONSOLE : TOLM_LOG_MODE_FILE;

        const YAML::Node server = root["server"];
        // An empty `server:` is null and counts as no modes, but any other value that is not a
        // mapping fails the load.
        if (server.IsDefined() && !server.IsNull()) {
            if (!server.IsMap()) return r.fail("server is not a mapping");
            for (YAML::const_iterator it = server.begin(); it != server.end(); ++it) {
                const std::string mode = it->first.as<std::string>();
                const YAML::Node entry = it->second;
                int device = 30, client = 30, data = 30;
                // The entry itself is the parent, so no section is given. A mode that is already
                // configured is read and checked as well, and a bad time-out in it fails a reload
                // although its values would not be used.
                r.read(__LINE__, entry, nullptr, "device_timeout", "cfg.device_timeout", O, "30", 30, device);
                r.read(__LINE__, entry, nullptr, "client_timeout", "cfg.client_timeout", O, "30", 30, client);
                r.read(__LINE__, entry, nullptr, "data_timeout", "cfg.data_timeout", O, "30", 30, data);
                sections::PlayModeTimeouts t;
                if (!scale_int(device, 1000, t.device_timeout) || !scale_int(client, 1000, t.client_timeout) ||
                    !scale_int(data, 1000, t.data_timeout))
                    return r.fail("a time-out of server." + mode + " is out of range");
                // The first entry of a name counts, and a mode already
                // configured keeps its values.
                if (!old->m_server_cfg.count(mode)) sec.modes.emplace(mode, t);
            }
        }

        const YAML::Node modules = root["modules"];
        if (modules.IsDefined() && !modules.IsNull()) {
            if (!modules.IsMap()) return r.fail("modules is not a mapping");
            for (YAML::const_iterator it = modules.begin(); it != modules.end(); ++it) {
                const std::string name = it->first.as<std::string>();
                const YAML::Node entry = it->second;
                sections::ModuleSection m;
                std::string ip_list;
                // All four keys are required, so one incomplete module fails the whole load, even
                // when a module of that name is already configured.
                r.read(__LINE__, entry, nullptr, "listen", "cfg.listen_port", R, "0", (uint16_t)0, m.listen);
                r.read(__LINE__, entry, nullptr, "wan_ip", "cfg.wan_ip", R, E, std::string(), m.wan_ip);
                r.read(__LINE__, entry, nullptr, "lan_ip", "cfg.lan_ip", R, E, std::string(), m.lan_ip);
                r.read(__LINE__, entry, nullptr, "listening_ip", "ip_list", R, E, std::string(), ip_list);
                // The file keeps the listening addresses as one text; it is split here, so users
                // of the snapshot get a list.
                m.listening = tolm_split_listening_list(ip_list);
                if (!old->m_modules_cfg.count(name)) sec.modules.emplace(name, m);
            }
        }

        std::string ops_enable, ops_addr;
        int ops_interval = 60;
        r.read(__LINE__, root, "ops", "enable", "ops_enable", O, quoted("off"), std::string("off"), ops_enable);
        v->m_enable_ops_report = ops_enable == "on";
        // Must be set before the next three reads: they become required when reporting is on and
        // stay optional otherwise.
        r.ops_on = v->m_enable_ops_report;
        r.read(__LINE__, root, "ops", "addr", "ops_addr", W, E, std::string(), ops_addr);
        r.read(__LINE__, root, "ops", "monitor_addr", "m_ops_monitoraddr", W, E, std::string(), v->m_ops_monitoraddr);
        r.read(__LINE__, root, "ops", "tags", "m_ops_tags", W, E, std::string(), v->m_ops_tags);
        r.read(__LINE__, root, "ops", "upload_interval", "m_ops_uploadinterval", O, "60", 60, ops_interval);
        // With reporting off the address may be empty, which splits into an empty host and port 0
        // without an error.
        if (tolm_split_host_port(ops_addr, v->m_ops_platform_addr.first, v->m_ops_platform_addr.second) != 0)
            return r.fail("the port of ops.addr \"" + ops_addr + "\" is not a number");
        if (!scale_int(ops_interval, 1000, v->m_ops_uploadinterval))
            return r.fail("ops.upload_interval is out of range");

        // Required because the pass phrase below and the later secrets are opened through the
        // agent at this path.
        r.read(__LINE__, root, "unix", "addr", "m_unix_host", R, E, std::string(), sec.key_agent.unix_addr);

        r.read(__LINE__, root, "http", "addr", "m_http_ipaddr.first", R, E, std::string(), sec.http.addr);
        r.read(__LINE__, root, "http", "listen", "m_http_ipaddr.second", R, "0", (uint16_t)0, sec.http.port);
        r.read(__LINE__, root, "http", "token_timeout", "m_http_token_timeout", O, "120", 120, sec.http.token_timeout);
        r.read(__LINE__, root, "http", "cert_path", "m_http_server_cert_path", O, E, std::string(),
               sec.http.cert_path);
        r.read(__LINE__, root, "http", "key_path", "m_http_server_key_path", O, E, std::string(), sec.http.key_path);
        // The last argument marks the value as secret, so the echo and the trace show a prefix
        // only.
        r.read(__LINE__, root, "http", "key_passwd", "m_http_server_key_passwd", O, E, std::string(),
               sec.http.key_passwd_enc, true);

        r.read(__LINE__, root, "apollo", "appid", "m_apollo_appid", O, quoted("service.paas.playhub"),
               std::string("service.paas.playhub"), sec.centre.appid);
        r.read(__LINE__, root, "apollo", "cluster", "m_apollo_cluster", O, quoted("default"), std::string("default"),
               sec.centre.cluster);
        r.read(__LINE__, root, "apollo", "cache_dir", "m_apollo_cachedir", O, quoted("./"), std::string("./"),
               sec.centre.cache_dir);
        r.read(__LINE__, root, "apollo", "meta_addr", "m_apollo_meta_addr", O, E, std::string(),
               sec.centre.meta_addr);
        const YAML::Node apollo = root["apollo"];
        if (apollo.IsDefined()) {
            // A list does not go through read(), so it has no trace or echo of its own; a bad
            // element is reported under the trace of meta_addr, the key read before. Anything but
            // a sequence leaves the list empty.
            const YAML::Node names = apollo["namespace"];
            if (names.IsDefined() && names.IsSequence()) {
                for (YAML::const_iterator it = names.begin(); it != names.end(); ++it)
                    sec.centre.namespaces.push_back(KeyReader::convert<std::string>(*it));
            }
        }

        r.read(__LINE__, root, "jwt_stream", "cur_passwd", "m_jwt_stream_passwd_current_encrypted", O, E,
               std::string(), v->m_jwt_stream_passwd_current_encrypted, true);
        r.read(__LINE__, root, "jwt_stream", "old_passwd", "m_jwt_stream_passwd_old_encrypted", O, E, std::string(),
               v->m_jwt_stream_passwd_old_encrypted, true);
        r.read(__LINE__, root, "jwt_interface", "cur_passwd", "m_jwt_interface_passwd_current_encrypted", O, E,
               std::string(), v->m_jwt_interface_passwd_current_encrypted, true);
        r.read(__LINE__, root, "jwt_interface", "old_passwd", "m_jwt_interface_passwd_old_encrypted", O, E,
               std::string(), v->m_jwt_interface_passwd_old_encrypted, true);

        std::string elb;
        r.read(__LINE__, root, nullptr, "paas_elb_addr", "paas_elb_ipaddr", O, E, std::string(), elb);
        // As with ops.addr, a missing address gives an empty host and port 0, while a colon
        // without a number after it fails the load.
        if (tolm_split_host_port(elb, v->m_paas_elb_addr.first, v->m_paas_elb_addr.second) != 0)
            return r.fail("the port of paas_elb_addr \"" + elb + "\" is not a number");

        r.read(__LINE__, root, "vodserve", "ip", "m_vodserve_ipaddr.first", O, E, std::string(),
               v->m_vodserve_ipaddr.first);
        r.read(__LINE__, root, "vodserve", "port", "m_vodserve_ipaddr.second", O, "0", (uint16_t)0,
               v->m_vodserve_ipaddr.second);

        r.read(__LINE__, root, "redis_address", "ip", "m_paas_redis_addr.first", O, E, std::string(),
               sec.token_redis.ip);
        const YAML::Node redis = root["redis_address"];
        const YAML::Node redis_port = redis.IsDefined() ? redis["port"] : redis;
        // An empty `port:` is null and would not convert to a number, which would fail the load.
        // It is taken as 0 here, and this case is not echoed.
        if (redis_port.IsDefined() && redis_port.IsNull()) {
            sec.token_redis.port = 0;
        } else {
            r.read(__LINE__, root, "redis_address", "port", "m_paas_redis_addr.second", O, "0", (uint16_t)0,
                   sec.token_redis.port);
        }
        r.read(__LINE__, root, "redis_address", "passwd", "m_paas_redis_auth_encrypted", O, E, std::string(),
               sec.token_redis.passwd_enc, true);
        // Mapped last, once every check has passed. The snapshot is still private to this call, so
        // no reader can see it half filled.
        apply_sections(sec, *v);
        return true;
    };

    int ret = run_yaml(r, body, message);
    fflush(stdout);
    // The reader's trace still holds the last key started, so the report names the place where the
    // load stopped.
    if (ret != 0) {
        report_load_failure(r.trace(), message);
        return -1;
    }

    // The TLS key pass phrase is opened at each load.  A pass phrase that is
    // set but cannot be opened fails the load: going on would quietly serve
    // the control API without TLS.
    if (!v->m_http_server_key_passwd.empty()) {
        // Uses the address from the new snapshot. decrypt_field would take it from the published
        // one, which is still the previous configuration at this point.
        KeyManagerment km(TOLM_CONFIG_LOG_TAG, v->m_unix_host);
        std::vector<ApolloProperty> fields{{"key_passwd", v->m_http_server_key_passwd}};
        if (km.get_decrypt(fields) != 0) {
            printf("[%s] %s get_decrypt passwd error, exit!\n", time_text().c_str(), "key_passwd");
            report_load_failure(r.trace(), "http.key_passwd could not be opened by the key agent");
            return -1;
        }
        // On success get_decrypt keeps the entries and their order, so index 0 is the field sent.
        v->m_http_server_key_passwd_decrypted = fields[0].value;
        TOLM_LOG_INFO(TOLM_CONFIG_LOG_TAG, "http.key_passwd opened through the key agent");
    }

    // Copied out because publish takes `v` away.
    const HostPort vodserve = v->m_vodserve_ipaddr;
    publish(std::move(v));
    {
        // The vodserve address lives outside the snapshot under its own lock, because
        // process_redis_elb_inside can replace it between loads.
        TolmAutoLock vl(m_vodserve_lock);
        m_vodserve_ipaddr = vodserve;
    }
    return 0;
}

int TolmConfig::reload_config()
{
    // get_config_file releases m_load_lock before load_config takes it again, so the path is
    // copied and not used by reference.
    std::string path = get_config_file();
    if (path.empty()) {
        TOLM_LOG_ERROR(TOLM_CONFIG_LOG_TAG, "reload config: no configuration file was loaded");
        return -1;
    }
    if (load_config(path) != 0) {
        TOLM_LOG_ERROR(TOLM_CONFIG_LOG_TAG, "reload config file %s failed, the previous configuration stays in use",
                       path.c_str());
        return -1;
    }
    TOLM_LOG_INFO(TOLM_CONFIG_LOG_TAG, "reload config file %s success", path.c_str());
    return 0;
}

int TolmConfig::log_level_changed()
{
    // Held until after the publish. Otherwise a load could publish in between and be overwritten
    // by a copy of the older snapshot.
    TolmAutoLock lock(m_load_lock);
    if (m_config_file.empty()) return -1;

    // The playhub file names its levels in lower case and a missing key is
    // the default "error"; each read is echoed like the keys of a load.
    LogLevelReread how;
    how.ignore_case = false;
    how.absent_name = "error";
    how.echo_phase = "log_level_changed";
    std::shared_ptr<const Values> old = values();
    // A local copy: the check updates this number, while the level in use changes only through the
    // publish below.
    int in_effect = log_level_number(old->m_log_level);
    int number = tolm_log_level_changed(m_config_file, in_effect, how);
    if (number < 0) return -1;
    // Published snapshots are not modified, so the new level goes into a full copy. Publishing it
    // also moves the generation, and JWT secrets cached by open_for_snapshot are opened again at
    // their next use.
    auto v = std::make_shared<Values>(*old);
    if (number <= TOLM_LOG_LEVEL_DEBUG) v->m_log_level = sections::log_level_name(number);
    publish(std::move(v));
    return number;
}

// Copies the section records onto a snapshot that is not yet published. Plain fields are
// overwritten, but the mode and module maps are merged by name, so entries carried over from the
// previous load remain. A name in both would be replaced; load_config avoids that by leaving
// configured names out of `s`.
void TolmConfig::apply_sections(const sections::MediaSections &s, Values &v)
{
    v.m_log_path = s.log.path;
    // The number is turned back into its name, so the snapshot holds a known level name even when
    // the file had another text.
    v.m_log_level = sections::log_level_name(s.log.level);
    v.m_log_mode = s.log.mode == TOLM_LOG_MODE_CONSOLE ? "console" : "file";
    v.m_log_size = s.log.size;
    v.m_http_ipaddr = {s.http.addr, s.http.port};
    v.m_http_token_timeout = s.http.token_timeout;
    v.m_http_server_cert_path = s.http.cert_path;
    v.m_http_server_key_path = s.http.key_path;
    v.m_http_server_key_passwd = s.http.key_passwd_enc;
    for (const auto &m : s.modules) {
        ModuleNetCfg c;
        c.listening_list = m.second.listening;
        c.wan_ip = m.second.wan_ip;
        c.lan_ip = m.second.lan_ip;
        c.listen_port = m.second.listen;
        v.m_modules_cfg[m.first] = c;
    }
    for (const auto &m : s.modes) {
        ConnectionCfg c;
        c.device_timeout = m.second.device_timeout;
        c.client_timeout = m.second.client_timeout;
        c.data_timeout = m.second.data_timeout;
        v.m_server_cfg[m.first] = c;
    }
    v.m_unix_host = s.key_agent.unix_addr;
    v.m_paas_redis_addr = {s.token_redis.ip, s.token_redis.port};
    v.m_paas_redis_auth_encrypted = s.token_redis.passwd_enc;
    v.m_agent_api_service_ipaddr = {s.cluster_agent.ip, s.cluster_agent.port};
    v.m_playhub_configuration_center = s.centre.configuration_center;
    v.m_is_local = s.centre.is_local();
    v.m_apollo_appid = s.centre.appid;
    v.m_apollo_cluster = s.centre.cluster;
    v.m_apollo_cachedir = s.centre.cache_dir;
    v.m_apollo_meta_addr = s.centre.meta_addr;
    v.m_apollo_namespaces = s.centre.namespaces;
}

void TolmConfig::set_config_center_client(std::unique_ptr<ConfigCenterClient> client)
{
    // Takes ownership. With a client in place ensure_centre_client does nothing, so a caller can
    // supply its own.
    m_apollo_client = std::move(client);
}

// Opens a single field on its own agent connection, at the address of the published snapshot.
// Empty text comes back for an empty field and for a failure alike; a caller that must tell them
// apart looks at the encrypted text, as open_for_snapshot does.
std::string TolmConfig::decrypt_field(const std::string &name, const std::string &encrypted)
{
    if (encrypted.empty()) return std::string();
    std::vector<ApolloProperty> fields{{name, encrypted}};
    KeyManagerment km(TOLM_CONFIG_LOG_TAG, values()->m_unix_host);
    if (km.get_decrypt(fields) < 0) {
        printf("[%s] %s get_decrypt passwd error, exit!\n", time_text().c_str(), name.c_str());
        fflush(stdout);
        TOLM_LOG_ERROR(TOLM_CONFIG_LOG_TAG, "field %s could not be opened by the key agent", name.c_str());
        return std::string();
    }
    for (const auto &f : fields) {
        if (f.key == name) return f.value;
    }
    return std::string();
}

void TolmConfig::set_centre_profile(CentreProfile profile)
{
    // The profile has a lock of its own and is handed out by copy, so callers work on theirs
    // without holding it.
    TolmAutoLock lock(m_profile_lock);
    m_centre_profile = std::move(profile);
}

CentreProfile TolmConfig::centre_profile() const
{
    TolmAutoLock lock(m_profile_lock);
    return m_centre_profile;
}

// Gives "https" only when certificate path, key path and opened pass phrase are all present; one
// missing piece means "http".
std::string TolmConfig::centre_scheme() const
{
    if (!get_http_server_cert_path().empty() && !get_http_server_key_path().empty() &&
        !get_http_server_key_passwd_decrypted().empty())
        return "https";
    return "http";
}

void TolmConfig::ensure_centre_client()
{
    // Repeated calls keep the first client. The scheme is passed as a function, so it can be
    // worked out when asked for and follow a later reload; it uses this object, which holds the
    // client.
    if (m_apollo_client) return;
    m_apollo_client = std::make_unique<ApolloClient>(APOLLO_LOG_TAG, this, centre_profile(),
                                                     [this] { return centre_scheme(); });
}

// Makes the stream secret available, from the file in local mode and from the centre otherwise.
// Returns 0 or -1. It does not create the client, so ensure_centre_client or
// set_config_center_client has to run first when the mode is not local.
int TolmConfig::load_config_from_apollo()
{
    std::shared_ptr<const Values> v = values();
    if (v->m_is_local) {
        // Asking for the secret is the test: the getter opens it through the agent and caches it,
        // so later calls need no new exchange.
        if (get_jwt_stream_current_passwd().empty()) {
            TOLM_LOG_ERROR(TOLM_CONFIG_LOG_TAG, "the stream secret jwt_stream.cur_passwd is empty or cannot be opened");
            return -1;
        }
        TOLM_LOG_INFO(TOLM_CONFIG_LOG_TAG, "stream secret jwt_stream.cur_passwd opened through the key agent");
        return 0;
    }
    if (!m_apollo_client) {
        TOLM_LOG_ERROR(TOLM_CONFIG_LOG_TAG,
                       "configuration_center \"%s\" needs a configuration-centre client, but none is available",
                       v->m_playhub_configuration_center.c_str());
        return -1;
    }
    // The settings come from the one snapshot taken at the top, so a reload in the meantime cannot
    // mix two configurations.
    int ret = m_apollo_client->init_apollo(v->m_apollo_appid, v->m_apollo_cluster, v->m_apollo_namespaces,
                                           v->m_apollo_cachedir, v->m_apollo_meta_addr);
    if (ret != 0) {
        TOLM_LOG_ERROR(TOLM_CONFIG_LOG_TAG, "configuration centre %s could not be loaded, ret:%d",
                       v->m_apollo_meta_addr.c_str(), ret);
        return -1;
    }
    return 0;
}

// Builds the table of known handlers, keeps those that the centre profile marks as handled and
// passes the namespaces on to dispatch_namespaces, whose result is returned.
int TolmConfig::callbackOnLoadNamespaces(std::vector<ApolloNamespace> namespaces)
{
    // The shared handlers, one per namespace name; the profile says which
    // of them this server takes in.
    const std::vector<NamespaceHandler> shared = {
        {"paas.jwt.stream",
         [this](const ApolloNamespace &ns) {
             TOLM_LOG_INFO(TOLM_CONFIG_STREAM_LOG_TAG, "process_redis_jwt_stream get_decrypt start");
             int ret = process_redis_jwt_stream(ns);
             if (ret != 0) printf("process_redis_jwt_stream get_decrypt passwd error, exit!!!\n");
             return ret;
         }},
        {"global.jwt.interface",
         [this](const ApolloNamespace &ns) {
             TOLM_LOG_INFO(TOLM_CONFIG_INTERFACE_LOG_TAG, "process_redis_jwt_interface get_decrypt start");
             int ret = process_redis_jwt_interface(ns);
             if (ret != 0) printf("process_redis_jwt_interface get_decrypt passwd error, exit!!!\n");
             return ret;
         }},
        {"global.elb.inside", [this](const ApolloNamespace &ns) { return process_redis_elb_inside(ns); }},
        {"global.register.center", [this](const ApolloNamespace &ns) { return process_register_center(ns); }},
        {"global.rabbitmq.device", [this](const ApolloNamespace &ns) { return process_rabbitmq_device(ns); }},
        {"https", [this](const ApolloNamespace &ns) { return process_https_info(ns); }},
    };
    const CentreProfile profile = centre_profile();
    std::vector<NamespaceHandler> handlers;
    for (const NamespaceHandler &h : shared) {
        // A name that the profile lacks, or lists without marking it handled, gets no handler on
        // this server.
        const CentreNamespace *n = profile.find(h.name);
        if (n && n->handled) handlers.push_back(h);
    }
    NamespaceDispatchReport report;
    // Reports the namespace by name and passes the handler's result on unchanged.
    report.failed = [](size_t, const ApolloNamespace &ns, int ret) {
        printf("[%s][apollo callback] namespacen_name:%s, process error\n", time_text().c_str(),
               ns.namespace_name.c_str());
        fflush(stdout);
        return ret;
    };
    return dispatch_namespaces(namespaces, handlers, report);
}

int TolmConfig::process_redis_jwt_stream(const ApolloNamespace &ns)
{
    // A copy, because get_decrypt writes the clear values into the list while `ns` is const. All
    // properties go in one request, so if one cannot be opened, neither secret changes.
    std::vector<ApolloProperty> fields = ns.properties;
    KeyManagerment km(TOLM_CONFIG_STREAM_LOG_TAG, values()->m_unix_host);
    TOLM_LOG_INFO(TOLM_CONFIG_STREAM_LOG_TAG, "[process cb] paas.jwt.stream start");
    if (km.get_decrypt(fields) < 0) {
        TOLM_LOG_ERROR(TOLM_CONFIG_STREAM_LOG_TAG, "[process cb] paas.jwt.stream error!");
        return -1;
    }
    // Taken only after the agent has answered, so getters are not held up by the exchange. Both
    // secrets change under one lock.
    TolmAutoLock lock(m_jwt_stream_lock);
    for (const auto &f : fields) {
        if (f.key == "paas.jwt.stream.secret.current") {
            m_jwt_stream_passwd_current = f.value;
            TOLM_LOG_INFO(TOLM_CONFIG_STREAM_LOG_TAG, "[process cb] paas.jwt.secret.current descrypt success!");
        } else if (f.key == "paas.jwt.stream.secret.old") {
            m_jwt_stream_passwd_old = f.value;
            TOLM_LOG_INFO(TOLM_CONFIG_STREAM_LOG_TAG, "[process cb] paas.jwt.secret.old descrypt success!");
        }
    }
    return 0;
}

// Like the stream handler, opens the whole namespace in one request before taking the lock. A new
// current secret may be parked for a while instead of being used at once.
int TolmConfig::process_redis_jwt_interface(const ApolloNamespace &ns)
{
    std::vector<ApolloProperty> fields = ns.properties;
    KeyManagerment km(TOLM_CONFIG_INTERFACE_LOG_TAG, values()->m_unix_host);
    TOLM_LOG_INFO(TOLM_CONFIG_INTERFACE_LOG_TAG, "[process cb] paas.jwt.interface start");
    if (km.get_decrypt(fields) < 0) {
        TOLM_LOG_ERROR(TOLM_CONFIG_INTERFACE_LOG_TAG, "[process cb] paas.jwt.interface error!");
        return -1;
    }
    TolmAutoLock lock(m_jwt_interface_lock);
    for (const auto &f : fields) {
        if (f.key == "global.jwt.interface.secret.current") {
            // With no current secret the new one counts immediately. Otherwise it waits as
            // pending, and get_jwt_interface_current_encrypt_passwd moves it in once the delay is
            // over. Another delivery during the wait replaces the pending secret and restarts the
            // delay.
            if (m_jwt_interface_passwd_current.empty()) {
                m_jwt_interface_passwd_current = f.value;
            } else {
                m_jwt_interface_passwd_pending = f.value;
                m_jwt_interface_pending_time = now_seconds();
            }
        } else if (f.key == "global.jwt.interface.secret.old") {
            m_jwt_interface_passwd_old = f.value;
        }
    }
    return 0;
}

int TolmConfig::process_redis_elb_inside(const ApolloNamespace &ns)
{
    for (const auto &p : ns.properties) {
        if (p.key != "global.elb.inside.vodserve") continue;
        // In local mode the file's address stands and the centre's value is passed over.
        if (values()->m_is_local) continue;
        HostPort addr;
        // Parsed into a local pair first, so bad text leaves the present address in use and host
        // and port are replaced together. A value without a port stores port 0.
        if (tolm_split_host_port(p.value, addr.first, addr.second) != 0) {
            TOLM_LOG_ERROR(TOLM_CONFIG_LOG_TAG, "global.elb.inside.vodserve \"%s\": the port is not a number, ignored",
                           p.value.c_str());
            continue;
        }
        TolmAutoLock lock(m_vodserve_lock);
        m_vodserve_ipaddr = addr;
    }
    return 0;
}

namespace {

// A port the centre sends as decimal text: 1..65535, digits only.
bool centre_port(const std::string &text, uint16_t &port)
{
    // Five digits at most, so the sum cannot exceed 99999 and needs no overflow check. "08080"
    // gives 8080; "0", "70000" and "+80" are refused with `port` unchanged.
    if (text.empty() || text.size() > 5) return false;
    unsigned long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (unsigned long)(c - '0');
    }
    if (v == 0 || v > 65535) return false;
    port = (uint16_t)v;
    return true;
}

// Opens the one secret property of a namespace; false when the key agent
// fails or hands the value back unopened.
bool open_centre_secret(const std::string &unix_addr, ApolloProperty &secret)
{
    std::vector<ApolloProperty> fields{secret};
    KeyManagerment km(TOLM_CONFIG_LOG_TAG, unix_addr);
    // Text equal to what was sent counts as not opened. On failure `secret` keeps its encrypted
    // value, so callers must not store it unless the result is true.
    if (km.get_decrypt(fields) < 0 || fields.empty() || fields[0].value.empty() || fields[0].value == secret.value)
        return false;
    tolm_wipe(secret.value);
    secret.value = fields[0].value;
    tolm_wipe(fields[0].value);
    return true;
}

}  // namespace

// Stores address and port as they are met, and opens the password after the loop. A password that
// cannot be opened gives -1, but the address and port already stored remain.
int TolmConfig::process_register_center(const ApolloNamespace &ns)
{
    // Points into `ns.properties`, which is const here and outlives the call. If the key occurs
    // twice, the last one counts.
    const ApolloProperty *auth = nullptr;
    for (const auto &p : ns.properties) {
        if (p.key == "global.register.center.addr") {
            TolmAutoLock lock(m_centre_lock);
            m_centre_redis_addr.first = p.value;
        } else if (p.key == "global.register.center.port") {
            uint16_t port = 0;
            if (!centre_port(p.value, port)) {
                TOLM_LOG_ERROR(TOLM_CONFIG_LOG_TAG, "global.register.center.port \"%s\" is not a port, ignored",
                               p.value.c_str());
                continue;
            }
            TolmAutoLock lock(m_centre_lock);
            m_centre_redis_addr.second = port;
            // Recorded apart from the address, so get_paas_redis_port can use the centre's port
            // even when the centre sent no address.
            m_centre_redis_port_set = true;
        } else if (p.key == "global.register.center.auth") {
            auth = &p;
        }
    }
    if (auth == nullptr) return 0;
    TOLM_LOG_INFO(TOLM_CONFIG_LOG_TAG, "process_redis_propertys get_decrypt start");
    ApolloProperty secret = *auth;
    if (!open_centre_secret(values()->m_unix_host, secret)) {
        printf("process_redis_propertys get_decrypt passwd error, exit!!!\n");
        fflush(stdout);
        return -1;
    }
    // The setter keeps its own copy under the redis lock; the local clear text is wiped right
    // after.
    set_paas_redis_passwd(secret.value);
    tolm_wipe(secret.value);
    return 0;
}

// Updates the account in two steps, first address, port and user, then the password. The agent is
// asked between them with no lock held.
int TolmConfig::process_rabbitmq_device(const ApolloNamespace &ns)
{
    const ApolloProperty *password = nullptr;
    // Starting from the present account means that a property the namespace leaves out keeps its
    // value.
    BrokerAccount b = get_rabbitmq_device();
    for (const auto &p : ns.properties) {
        if (p.key == "global.rabbitmq.device.addr") {
            b.addr = p.value;
        } else if (p.key == "global.rabbitmq.device.user") {
            b.user = p.value;
        } else if (p.key == "global.rabbitmq.device.port") {
            // centre_port does not touch b.port on failure, so a bad port leaves the previous one
            // in force.
            if (!centre_port(p.value, b.port))
                TOLM_LOG_ERROR(TOLM_CONFIG_LOG_TAG, "global.rabbitmq.device.port \"%s\" is not a port, ignored",
                               p.value.c_str());
        } else if (p.key == "global.rabbitmq.device.password") {
            password = &p;
        }
    }
    {
        // The password is left out on purpose: the old one stays until a new one has been opened.
        TolmAutoLock lock(m_centre_lock);
        m_rabbitmq_device.addr = b.addr;
        m_rabbitmq_device.port = b.port;
        m_rabbitmq_device.user = b.user;
    }
    // The copy taken at the top also carried the current password, so it is wiped before the
    // function can return.
    tolm_wipe(b.password);
    if (password == nullptr) return 0;
    TOLM_LOG_INFO(TOLM_CONFIG_LOG_TAG, "process_rabbitmq_info get_decrypt start");
    ApolloProperty secret = *password;
    if (!open_centre_secret(values()->m_unix_host, secret)) {
        printf("process_rabbitmq_info get_decrypt passwd error, exit!!!\n");
        fflush(stdout);
        return -1;
    }
    // Reached only with an opened password. The old one is wiped before the assignment, which
    // might otherwise leave its bytes in freed memory.
    TolmAutoLock lock(m_centre_lock);
    tolm_wipe(m_rabbitmq_device.password);
    m_rabbitmq_device.password = secret.value;
    tolm_wipe(secret.value);
    return 0;
}

// Takes the player certificate's files and pass phrase from the centre. Each stored value sets
// m_player_tls_from_centre, after which set_player_tls_files has no effect. The paths are kept
// even if the pass phrase then fails to open.
int TolmConfig::process_https_info(const ApolloNamespace &ns)
{
    const ApolloProperty *pass = nullptr;
    for (const auto &p : ns.properties) {
        if (p.key == "keyPath") {
            TolmAutoLock lock(m_centre_lock);
            m_player_tls_key_path = p.value;
            m_player_tls_from_centre = true;
        } else if (p.key == "pemPath") {
            TolmAutoLock lock(m_centre_lock);
            m_player_tls_cert_path = p.value;
            m_player_tls_from_centre = true;
        } else if (p.key == "keyPasswd") {
            pass = &p;
        }
    }
    if (pass == nullptr) return 0;
    TOLM_LOG_INFO(TOLM_CONFIG_LOG_TAG, "process_https_info get_decrypt start");
    ApolloProperty secret = *pass;
    if (!open_centre_secret(values()->m_unix_host, secret)) {
        printf("process_https_info get_decrypt passwd error, exit!!!\n");
        fflush(stdout);
        return -1;
    }
    TolmAutoLock lock(m_centre_lock);
    tolm_wipe(m_player_tls_key_passwd);
    m_player_tls_key_passwd = secret.value;
    m_player_tls_from_centre = true;
    tolm_wipe(secret.value);
    return 0;
}

TolmConfig::BrokerAccount TolmConfig::get_rabbitmq_device() const
{
    // Returns a copy that includes the clear password, so a caller that needs only the other parts
    // should wipe it, as process_rabbitmq_device does.
    TolmAutoLock lock(m_centre_lock);
    return m_rabbitmq_device;
}

void TolmConfig::set_player_tls_files(const std::string &cert_path, const std::string &key_path,
                                      const std::string &key_passwd)
{
    TolmAutoLock lock(m_centre_lock);
    // The centre's certificate stands until it changes again.
    if (m_player_tls_from_centre) return;
    m_player_tls_cert_path = cert_path;
    m_player_tls_key_path = key_path;
    tolm_wipe(m_player_tls_key_passwd);
    m_player_tls_key_passwd = key_passwd;
}

void TolmConfig::set_player_tls_passwd(const std::string &key_passwd)
{
    TolmAutoLock lock(m_centre_lock);
    // Replaces the pass phrase whatever the source of the certificate; unlike set_player_tls_files
    // it does not look at m_player_tls_from_centre.
    tolm_wipe(m_player_tls_key_passwd);
    m_player_tls_key_passwd = key_passwd;
}

std::string TolmConfig::get_player_tls_cert_path() const
{
    TolmAutoLock lock(m_centre_lock);
    return m_player_tls_cert_path;
}

std::string TolmConfig::get_player_tls_key_path() const
{
    TolmAutoLock lock(m_centre_lock);
    return m_player_tls_key_path;
}

std::string TolmConfig::get_player_tls_key_passwd() const
{
    TolmAutoLock lock(m_centre_lock);
    return m_player_tls_key_passwd;
}

// A secret set by the centre or by set_stream_secrets wins over the file's encrypted field. The
// lock is held through a possible agent exchange, so callers arriving together wait for one result
// instead of each asking the agent.
std::string TolmConfig::get_jwt_stream_current_passwd()
{
    TolmAutoLock lock(m_jwt_stream_lock);
    if (!m_jwt_stream_passwd_current.empty()) return m_jwt_stream_passwd_current;
    return open_for_snapshot(m_opened_stream_current, "jwt_stream.cur_passwd",
                             &Values::m_jwt_stream_passwd_current_encrypted);
}

std::string TolmConfig::get_jwt_stream_old_passwd()
{
    // Follows the rule of the current secret but has a slot of its own, so opening one does not
    // discard the other.
    TolmAutoLock lock(m_jwt_stream_lock);
    if (!m_jwt_stream_passwd_old.empty()) return m_jwt_stream_passwd_old;
    return open_for_snapshot(m_opened_stream_old, "jwt_stream.old_passwd", &Values::m_jwt_stream_passwd_old_encrypted);
}

std::string TolmConfig::get_jwt_interface_current_encrypt_passwd()
{
    TolmAutoLock lock(m_jwt_interface_lock);
    // The swap happens on reading; there is no timer. With a secret delivered at second 1000,
    // calls return the old one until second 1000 plus the delay, and the first call from then on
    // moves the new one in.
    if (!m_jwt_interface_passwd_pending.empty() &&
        now_seconds() >= m_jwt_interface_pending_time + TOLM_INTERFACE_SECRET_DELAY_S) {
        m_jwt_interface_passwd_current = m_jwt_interface_passwd_pending;
        m_jwt_interface_passwd_pending.clear();
    }
    if (!m_jwt_interface_passwd_current.empty()) return m_jwt_interface_passwd_current;
    // Reached only while neither the centre nor set_interface_secrets has supplied a current
    // secret.
    return open_for_snapshot(m_opened_interface_current, "jwt_interface.cur_passwd",
                             &Values::m_jwt_interface_passwd_current_encrypted);
}

std::string TolmConfig::get_jwt_interface_old_passwd()
{
    TolmAutoLock lock(m_jwt_interface_lock);
    if (!m_jwt_interface_passwd_old.empty()) return m_jwt_interface_passwd_old;
    return open_for_snapshot(m_opened_interface_old, "jwt_interface.old_passwd",
                             &Values::m_jwt_interface_passwd_old_encrypted);
}

void TolmConfig::set_stream_secrets(const std::string &current, const std::string &old)
{
    // Both secrets change under one lock. Passing empty text makes the matching getter fall back
    // to the file's field.
    TolmAutoLock lock(m_jwt_stream_lock);
    m_jwt_stream_passwd_current = current;
    m_jwt_stream_passwd_old = old;
}

void TolmConfig::set_interface_secrets(const std::string &current, const std::string &old)
{
    TolmAutoLock lock(m_jwt_interface_lock);
    m_jwt_interface_passwd_current = current;
    m_jwt_interface_passwd_old = old;
    // Without this a secret still waiting from the centre would later replace the one just set.
    m_jwt_interface_passwd_pending.clear();
}

void TolmConfig::set_paas_redis_passwd(const std::string &passwd)
{
    TolmAutoLock lock(m_redis_auth_lock);
    m_paas_redis_auth_decrypted = passwd;
}

std::string TolmConfig::get_paas_redis_passwd_decrypt()
{
    TolmAutoLock lock(m_redis_auth_lock);
    // An empty value means not opened yet or failed, and is tried again on each call. Once filled
    // it is returned without the agent until set_paas_redis_passwd changes it.
    if (m_paas_redis_auth_decrypted.empty())
        m_paas_redis_auth_decrypted = decrypt_field("paas_redis.passwd", values()->m_paas_redis_auth_encrypted);
    return m_paas_redis_auth_decrypted;
}

// Fills all four outputs from one snapshot, so they belong to the same load. An unknown level name
// gives the error level, and the result is 0 in every case.
int TolmConfig::get_log_param(std::string &path, int &level, int &mode, int &size) const
{
    std::shared_ptr<const Values> v = values();
    path = v->m_log_path;
    int n = log_level_number(v->m_log_level);
    level = n < 0 ? TOLM_LOG_LEVEL_ERROR : n;
    mode = v->m_log_mode == "console" ? TOLM_LOG_MODE_CONSOLE : TOLM_LOG_MODE_FILE;
    size = v->m_log_size;
    return 0;
}

namespace {

template <typename Map>
const typename Map::mapped_type *find_entry(const Map &map, const std::string &name)
{
    // The pointer leads into the map, so the caller must keep the snapshot holding that map for as
    // long as it uses the entry.
    auto it = map.find(name);
    return it == map.end() ? nullptr : &it->second;
}

}  // namespace

int TolmConfig::get_server_device_timeout(const std::string &mode) const
{
    // Keeping the snapshot in `v` is necessary: the entry found below lives inside it. A mode that
    // is not configured gets the default of ConnectionCfg.
    auto v = values();
    const ConnectionCfg *c = find_entry(v->m_server_cfg, mode);
    return c ? c->device_timeout : ConnectionCfg().device_timeout;
}

int TolmConfig::get_server_client_timeout(const std::string &mode) const
{
    auto v = values();
    const ConnectionCfg *c = find_entry(v->m_server_cfg, mode);
    return c ? c->client_timeout : ConnectionCfg().client_timeout;
}

int TolmConfig::get_server_data_timeout(const std::string &mode) const
{
    auto v = values();
    const ConnectionCfg *c = find_entry(v->m_server_cfg, mode);
    return c ? c->data_timeout : ConnectionCfg().data_timeout;
}

std::vector<std::string> TolmConfig::get_listening_list(const std::string &name) const
{
    auto v = values();
    const ModuleNetCfg *m = find_entry(v->m_modules_cfg, name);
    // An unknown module gives an empty list, the same as a module without listening addresses.
    return m ? m->listening_list : std::vector<std::string>();
}

std::string TolmConfig::get_module_wan_ip(const std::string &name) const
{
    auto v = values();
    const ModuleNetCfg *m = find_entry(v->m_modules_cfg, name);
    return m ? m->wan_ip : std::string();
}

std::string TolmConfig::get_module_lan_ip(const std::string &name) const
{
    auto v = values();
    const ModuleNetCfg *m = find_entry(v->m_modules_cfg, name);
    return m ? m->lan_ip : std::string();
}

uint16_t TolmConfig::get_module_listen_port(const std::string &name) const
{
    auto v = values();
    const ModuleNetCfg *m = find_entry(v->m_modules_cfg, name);
    // 0 means that the module is unknown or has port 0 in the file; the two look alike to the
    // caller.
    return m ? m->listen_port : 0;
}

// In these one-line getters the temporary pointer from values() lives until the result has been
// copied out. Each call takes its own snapshot, so an address and a port fetched by two calls may
// come from different loads.
bool TolmConfig::get_system_deamom() const { return values()->m_system_deamon; }
std::string TolmConfig::get_config_center() const { return values()->m_playhub_configuration_center; }
bool TolmConfig::is_local() const { return values()->m_is_local; }
bool TolmConfig::IsEnableUrlShortToken() const { return values()->m_enableUrlShortToken; }
std::string TolmConfig::get_region() const { return values()->m_playhub_region; }
std::string TolmConfig::get_service_name() const { return values()->m_playhub_service_name; }
std::string TolmConfig::get_service_id() const { return values()->m_playhub_service_id; }
std::string TolmConfig::get_idc_id() const { return values()->m_playhub_idc_id; }
std::string TolmConfig::get_operator() const { return values()->m_playhub_operator; }
int TolmConfig::get_node_type() const { return values()->m_playhub_nodetype; }
int TolmConfig::get_net_type() const { return values()->m_playhub_addr_type; }
int TolmConfig::get_jwt_timeout() const { return values()->m_playhub_jwt_timeout; }
int TolmConfig::get_thread_pool_size() const { return values()->m_playhub_threadpoolsize; }
int TolmConfig::get_unidentified_total() const { return values()->m_unidentified_total; }
int TolmConfig::get_unidentified_per_addr() const { return values()->m_unidentified_per_addr; }
std::string TolmConfig::get_agent_api_service_addr() const { return values()->m_agent_api_service_ipaddr.first; }
uint16_t TolmConfig::get_agent_api_service_port() const { return values()->m_agent_api_service_ipaddr.second; }
bool TolmConfig::enable_flow_stat() const { return values()->m_enable_flow_stat; }
int TolmConfig::get_bandwidth_collection_interval() const { return values()->m_bandwidth_collectinterval; }
int TolmConfig::get_bandwidth_report_interval() const { return values()->m_bandwidth_reportinterval; }
int TolmConfig::get_bandwidth_report_queue_maxsize() const { return values()->m_bandwidth_queue_maxsize; }
int TolmConfig::get_bandwidth_report_retry_maxcount() const { return values()->m_bandwidth_retrytimes; }
uint64_t TolmConfig::get_bandwidth_report_stat_file_maxsize() const { return values()->m_bandwidth_statfilemaxsize; }
bool TolmConfig::enable_ops_report() const { return values()->m_enable_ops_report; }
std::string TolmConfig::get_ops_platform_addr() const { return values()->m_ops_platform_addr.first; }
uint16_t TolmConfig::get_ops_platform_port() const { return values()->m_ops_platform_addr.second; }
std::string TolmConfig::get_ops_monitoraddr() const { return values()->m_ops_monitoraddr; }
std::string TolmConfig::get_ops_tags() const { return values()->m_ops_tags; }
int TolmConfig::get_ops_uploadinterval() const { return values()->m_ops_uploadinterval; }
std::string TolmConfig::get_unix_addr() const { return values()->m_unix_host; }
std::string TolmConfig::get_apollo_appid() const { return values()->m_apollo_appid; }
std::string TolmConfig::get_apollo_cluster() const { return values()->m_apollo_cluster; }
std::string TolmConfig::get_apollo_cache_dir() const { return values()->m_apollo_cachedir; }
std::string TolmConfig::get_apollo_metadata() const { return values()->m_apollo_meta_addr; }
std::vector<std::string> TolmConfig::get_apollo_namespaces() const { return values()->m_apollo_namespaces; }
std::string TolmConfig::get_http_server_addr() const { return values()->m_http_ipaddr.first; }
// Reads the same pair as get_http_server_addr; the two port getters below share its second half in
// the same way.
std::string TolmConfig::get_http_listen_addr() const { return values()->m_http_ipaddr.first; }
uint16_t TolmConfig::get_http_server_port() const { return values()->m_http_ipaddr.second; }
uint16_t TolmConfig::get_http_listen_port() const { return values()->m_http_ipaddr.second; }
int TolmConfig::get_http_token_timeout() const { return values()->m_http_token_timeout; }
std::string TolmConfig::get_http_server_cert_path() const { return values()->m_http_server_cert_path; }
std::string TolmConfig::get_http_server_key_path() const { return values()->m_http_server_key_path; }
std::string TolmConfig::get_http_server_key_passwd_decrypted() const
{
    // Filled when the pass phrase was opened at load. If key_passwd is empty at a reload, the text
    // opened earlier is carried over.
    return values()->m_http_server_key_passwd_decrypted;
}
std::string TolmConfig::get_paas_redis_ip() const
{
    {
        // The centre's address wins once it is set. The inner block releases the lock before the
        // snapshot is read.
        TolmAutoLock lock(m_centre_lock);
        if (!m_centre_redis_addr.first.empty()) return m_centre_redis_addr.first;
    }
    return values()->m_paas_redis_addr.first;
}

uint16_t TolmConfig::get_paas_redis_port() const
{
    {
        TolmAutoLock lock(m_centre_lock);
        // Tests its own flag and not the address, so a port sent without an address is combined
        // with the file's address.
        if (m_centre_redis_port_set) return m_centre_redis_addr.second;
    }
    return values()->m_paas_redis_addr.second;
}

std::string TolmConfig::get_vodserve_server_addr() const
{
    {
        TolmAutoLock lock(m_vodserve_lock);
        // The first address set is used: the vodserve address from the centre or the file, then
        // the general paas_elb_addr.
        if (!m_vodserve_ipaddr.first.empty()) return m_vodserve_ipaddr.first;
    }
    return values()->m_paas_elb_addr.first;
}

uint16_t TolmConfig::get_vodserve_server_port() const
{
    {
        TolmAutoLock lock(m_vodserve_lock);
        // Tests the host as the address getter does, not the port. Both halves then come from the
        // same source, and a vodserve host with port 0 is not paired with the other address's
        // port.
        if (!m_vodserve_ipaddr.first.empty()) return m_vodserve_ipaddr.second;
    }
    return values()->m_paas_elb_addr.second;
}

namespace {
// The defaults, kept as they are: a load (or reload) of it fails.
class UnconfiguredConfig : public TolmConfig {
public:
    // Since no path is ever stored, reload_config fails as well, and the getters keep answering
    // with the defaults.
    int load_config(const std::string &) override { return -1; }
};
}  // namespace

TolmConfig &tolm_unconfigured()
{
    // Created on the first call and not deleted, so the reference stays valid even while other
    // static objects are destroyed at exit.
    static TolmConfig *config = new UnconfiguredConfig();
    return *config;
}
