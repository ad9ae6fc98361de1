/*
 * Asks the host's key agent for keys and clear values over a unix socket, and keeps the
 * process-wide master-key table filled. A formed request goes through requestForm to sendToAgent,
 * which connects, writes, and reads until the agent closes; parse_reply and reply_error then
 * reject bad JSON and reported errors before entries are read. Sockets are non-blocking, and waits
 * go through wait_fd with a deadline. loadMasterKeyListFromAgent empties the table, loads it once
 * and starts the Reloader thread, which repeats the load. Mutexes guard shared state but are not
 * held during an exchange.
 */
#include "config/keld_agent_client.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "config/service_config.h"
#include "jsonint/json_int.h"
#include "log/log.h"

namespace svc::config {

namespace {

using Clock = std::chrono::steady_clock;

// Time left in the form poll takes. A passed deadline gives 0, because a negative time-out would
// make poll wait without limit; with 0, poll still reports a descriptor that is ready now.
// Fractions are dropped: 2.9 ms left gives 2.
int remaining_ms(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : (int)left;
}

// Waits for `events` on fd until the deadline: 1 ready, 0 timed out, -1 error.
int wait_fd(int fd, short events, Clock::time_point deadline)
{
    // The deadline is fixed outside the loop, so a signal does not restart the time-out: with 300
    // ms given and a signal after 100 ms, the next poll waits about 200 ms.
    for (;;) {
        struct pollfd p = {fd, events, 0};
        int n = poll(&p, 1, remaining_ms(deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) return 0;
        // Also reached on POLLERR and POLLHUP, which poll reports unasked. Ready means that the
        // next socket call has something to tell, and that call or SO_ERROR brings out the error
        // itself.
        return 1;
    }
}

// Owns one descriptor and closes it on each way out of sendToAgent; -1 means none is held. Hand it
// on by reference: a copy would close the same descriptor a second time.
struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0) close(fd);
    }
};

Error connect_unix(const std::string &path, int timeout_ms, Fd &out)
{
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    if (path.empty()) return Error::New("dial unix: missing key agent socket path");
    // The path must leave room for the terminating zero that the memset above provides: with a
    // sun_path of 108 bytes, as on Linux, 107 characters fit and 108 are refused.
    if (path.size() >= sizeof(addr.sun_path)) return Errorf("dial unix %s: socket path too long", path.c_str());
    memcpy(addr.sun_path, path.data(), path.size());
    out.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (out.fd < 0) return Errorf("dial unix %s: %s", path.c_str(), strerror(errno));
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int rc;
    do {
        rc = connect(out.fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr));
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return Error();
    if (errno != EINPROGRESS && errno != EAGAIN) return Errorf("dial unix %s: connect: %s", path.c_str(), strerror(errno));
    int w = wait_fd(out.fd, POLLOUT, deadline);
    if (w == 0) return Errorf("dial unix %s: connect: timed out after %d ms", path.c_str(), timeout_ms);
    // Writability tells that the attempt has ended, not that it succeeded; the outcome is in
    // SO_ERROR. errno counts if poll or getsockopt failed, soerr if the connection did.
    int soerr = 0;
    socklen_t len = sizeof(soerr);
    if (w < 0 || getsockopt(out.fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0)
        return Errorf("dial unix %s: connect: %s", path.c_str(), strerror(errno));
    if (soerr != 0) return Errorf("dial unix %s: connect: %s", path.c_str(), strerror(soerr));
    return Error();
}

const char *kRequestTag = "[KeldAgentClient] doRequestToAgent";

// A reply's error member as an error, or the decoding error.  `tag` names the
// caller in the warning.  Texts never carry the reply's content.
bool reply_error(const nlohmann::json &reply, const char *tag, Error &err)
{
    // A missing or null member means no error and leaves `err` alone. A member that is not an
    // object still counts as one: "error": "x" gives the text "0: ", since code and message keep
    // their defaults.
    auto it = reply.find("error");
    if (it == reply.end() || it->is_null()) return false;
    int64_t code = 0;
    std::string message;
    if (it->is_object()) {
        auto c = it->find("code");
        if (c != it->end() && !qorv::JsonToInt(*c, code)) code = 0;
        auto m = it->find("message");
        if (m != it->end() && m->is_string()) message = m->get<std::string>();
    }
    log::Warnf("%s failed, %lld: %s", tag, (long long)code, message.c_str());
    err = Errorf("%lld: %s", (long long)code, message.c_str());
    return true;
}

// A connection closed without data reaches this point as an empty text, which the parser refuses.
// An array or a bare number is valid JSON but is refused too, so callers may look up members
// without checking the type again.
Error parse_reply(const std::string &bytes, nlohmann::json &out)
{
    try {
        out = nlohmann::json::parse(bytes);
    } catch (const std::exception &) {
        // The parser's message quotes the input, which may hold clear values.
        return Errorf("invalid reply from key agent: not a JSON object (%zu bytes)", bytes.size());
    }
    if (!out.is_object()) return Errorf("invalid reply from key agent: not a JSON object (%zu bytes)", bytes.size());
    return Error();
}

}  // namespace

void KeldAgentClient::SetSocketFileName(const std::string &path)
{
    std::lock_guard<std::mutex> g(m_mu);
    m_socket = path;
}

std::string KeldAgentClient::socketFileName() const
{
    std::lock_guard<std::mutex> g(m_mu);
    return m_socket;
}

// A limit of 0 or less becomes 1 ms, so no setting means waiting for ever. A call in progress
// keeps the limits it copied at its start.
void KeldAgentClient::SetTimeouts(int connect_ms, int write_ms, int read_ms)
{
    std::lock_guard<std::mutex> g(m_mu);
    m_connect_ms = connect_ms > 0 ? connect_ms : 1;
    m_write_ms = write_ms > 0 ? write_ms : 1;
    m_read_ms = read_ms > 0 ? read_ms : 1;
}

Error KeldAgentClient::doRequestToAgent(const nlohmann::ordered_json &request, std::string &reply) const
{
    reply.clear();
    std::string text;
    // The strict handler makes dump throw on text that is not UTF-8, and the exception becomes an
    // error before a connection is opened. Indent -1 keeps the JSON on one line, so the newline
    // added below is the only one.
    try {
        text = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const std::exception &e) {
        Error err = Errorf("encode request: %s", e.what());
        log::Warnf("%s failed, %s", kRequestTag, err.c_str());
        return err;
    }
    text += '\n';
    return sendToAgent(text, reply);
}

Error KeldAgentClient::requestForm(bool formed, const std::string &request, std::string &reply) const
{
    if (!formed) {
        Error err = Error::New("encode request: a text is not UTF-8");
        log::Warnf("%s failed, %s", kRequestTag, err.c_str());
        return err;
    }
    return sendToAgent(request, reply);
}

Error KeldAgentClient::sendToAgent(const std::string &text, std::string &reply) const
{
    reply.clear();
    std::string path;
    int connect_ms, write_ms, read_ms;
    {
        // Path and limits are copied together and the lock is released before connecting, so
        // parallel calls do not wait for each other's exchange.
        std::lock_guard<std::mutex> g(m_mu);
        path = m_socket;
        connect_ms = m_connect_ms;
        write_ms = m_write_ms;
        read_ms = m_read_ms;
    }
    Fd sock;
    Error err = connect_unix(path, connect_ms, sock);
    if (!err.ok()) {
        log::Warnf("%s failed, %s", kRequestTag, err.c_str());
        return err;
    }

    // Each phase has a limit of its own, counted from its start and shared by all its partial
    // transfers. With the defaults the waits can add up to 3 + 3 + 10 = 16 s.
    auto deadline = Clock::now() + std::chrono::milliseconds(write_ms);
    size_t sent = 0;
    while (sent < text.size()) {
        // MSG_NOSIGNAL turns a connection closed by the agent into EPIPE; otherwise SIGPIPE would
        // by default end the process. send may take only part, say 4000 of 6000 bytes, and the
        // loop goes on at offset 4000.
        ssize_t n = send(sock.fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int w = wait_fd(sock.fd, POLLOUT, deadline);
            if (w > 0) continue;
            err = w == 0 ? Errorf("write unix %s: timed out after %d ms", path.c_str(), write_ms)
                         : Errorf("write unix %s: %s", path.c_str(), strerror(errno));
        } else {
            err = Errorf("write unix %s: %s", path.c_str(), strerror(errno));
        }
        log::Warnf("%s failed, %s", kRequestTag, err.c_str());
        return err;
    }

    // The agent marks the end of its reply only by closing the connection.
    deadline = Clock::now() + std::chrono::milliseconds(read_ms);
    char buf[4096];
    for (;;) {
        ssize_t n = recv(sock.fd, buf, sizeof(buf), 0);
        if (n > 0) {
            // Checked before appending, so `reply` never outgrows kMaxReply: 1 << 20 = 1048576
            // bytes are accepted, one more is refused. This and the other read errors clear
            // `reply`, so a cut-off text cannot pass for a whole one.
            if (reply.size() + (size_t)n > kMaxReply) {
                reply.clear();
                err = Errorf("read unix %s: reply longer than %zu bytes", path.c_str(), kMaxReply);
                break;
            }
            reply.append(buf, (size_t)n);
            continue;
        }
        if (n == 0) return Error();
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            int w = wait_fd(sock.fd, POLLIN, deadline);
            if (w > 0) continue;
            err = w == 0 ? Errorf("read unix %s: timed out after %d ms", path.c_str(), read_ms)
                         : Errorf("read unix %s: %s", path.c_str(), strerror(errno));
        } else {
            err = Errorf("read unix %s: %s", path.c_str(), strerror(errno));
        }
        break;
    }
    reply.clear();
    log::Warnf("%s failed, %s", kRequestTag, err.c_str());
    return err;
}

Error KeldAgentClient::GetMasterKeyList(const std::string &ns, std::vector<MasterKey> &out) const
{
    static const char *tag = "[KeldAgentClient] GetMasterKeyList";
    out.clear();
    std::string request, bytes;
    const bool formed = tolmwire::key_agent_master_key_request(NewRequestId(), ns, request);
    Error err = requestForm(formed, request, bytes);
    if (!err.ok()) {
        log::Warnf("%s failed, %s", tag, err.c_str());
        return err;
    }
    nlohmann::json reply;
    err = parse_reply(bytes, reply);
    // reply_error has already logged under this tag, hence the direct return; parse and format
    // errors go on to the shared warning below.
    if (err.ok() && reply_error(reply, tag, err)) return err;
    std::vector<MasterKey> keys;
    if (err.ok()) {
        auto result = reply.find("result");
        if (result != reply.end() && !result->is_null()) {
            auto list = result->is_object() ? result->find("master_key_llst") : result->end();
            if (!result->is_object() || (list != result->end() && !list->is_null() && !list->is_array())) {
                err = Error::New("invalid reply from key agent: bad result");
            } else if (list != result->end() && list->is_array()) {
                for (const auto &item : *list) {
                    // Missing or null members keep the defaults of MasterKey, while a wrong type
                    // spoils the entry. The comma expression assigns and yields true, so the
                    // assignment runs only after the type test has passed. One bad entry fails the
                    // whole reply and `out` stays empty, so no partial list reaches the table.
                    MasterKey k;
                    bool ok = item.is_object();
                    if (ok) {
                        auto id = item.find("mk_id");
                        auto data = item.find("mk_data");
                        auto latest = item.find("latest");
                        auto eff = item.find("effective_time");
                        if (id != item.end() && !id->is_null()) ok = ok && id->is_string() && (k.Id = id->get<std::string>(), true);
                        if (data != item.end() && !data->is_null())
                            ok = ok && data->is_string() && (k.PlainData = data->get<std::string>(), true);
                        if (latest != item.end() && !latest->is_null())
                            ok = ok && latest->is_boolean() && (k.Latest = latest->get<bool>(), true);
                        if (eff != item.end() && !eff->is_null())
                            ok = ok && qorv::JsonToInt(*eff, k.EffectiveTime);
                    }
                    if (!ok) {
                        err = Error::New("invalid reply from key agent: bad master key entry");
                        break;
                    }
                    keys.push_back(std::move(k));
                }
            }
        }
    }
    if (!err.ok()) {
        log::Warnf("%s failed, %s", tag, err.c_str());
        return err;
    }
    out = std::move(keys);
    return Error();
}

// The reply is not compared with the request, so callers match by Key, not by position. `out` and
// `properties` must be different vectors: `out` is cleared before `properties` is read.
Error KeldAgentClient::DecryptApolloProperties(const std::vector<ApolloProperty> &properties,
                                               std::vector<ApolloProperty> &out) const
{
    static const char *tag = "[KeldAgentClient] DecryptApolloProperties";
    out.clear();
    std::vector<tolmwire::KeyAgentField> fields;
    fields.reserve(properties.size());
    for (const auto &p : properties) fields.push_back({p.Key, p.Value});
    std::string request, bytes;
    const bool formed = tolmwire::key_agent_decrypt_request(NewRequestId(), fields, request);
    Error err = requestForm(formed, request, bytes);
    if (!err.ok()) {
        log::Warnf("%s failed, %s", tag, err.c_str());
        return err;
    }
    nlohmann::json reply;
    err = parse_reply(bytes, reply);
    if (err.ok() && reply_error(reply, tag, err)) return err;
    std::vector<ApolloProperty> opened;
    if (err.ok()) {
        auto result = reply.find("result");
        if (result != reply.end() && !result->is_null()) {
            auto list = result->is_object() ? result->find("fields") : result->end();
            if (!result->is_object() || (list != result->end() && !list->is_null() && !list->is_array())) {
                err = Error::New("invalid reply from key agent: bad result");
            } else if (list != result->end() && list->is_array()) {
                for (const auto &item : *list) {
                    ApolloProperty p;
                    bool ok = item.is_object();
                    if (ok) {
                        auto k = item.find("key");
                        auto v = item.find("value");
                        if (k != item.end() && !k->is_null()) ok = ok && k->is_string() && (p.Key = k->get<std::string>(), true);
                        if (v != item.end() && !v->is_null())
                            ok = ok && v->is_string() && (p.Value = v->get<std::string>(), true);
                    }
                    if (!ok) {
                        err = Error::New("invalid reply from key agent: bad field entry");
                        break;
                    }
                    opened.push_back(std::move(p));
                }
            }
        }
    }
    if (!err.ok()) {
        log::Warnf("%s failed, %s", tag, err.c_str());
        return err;
    }
    out = std::move(opened);
    return Error();
}

// An answer under an unknown key is ignored, and fields that share a key all receive its value.
// `field` must point to a text even where `clear` is set, because the request is read from it.
Error DecryptFields(const KeldAgentClient &agent, const std::vector<SecretField> &fields)
{
    std::vector<ApolloProperty> request;
    for (const SecretField &f : fields) request.push_back({f.key, *f.field});
    std::vector<ApolloProperty> clear;
    Error err = agent.DecryptApolloProperties(request, clear);
    if (err.failed()) return err;
    for (const ApolloProperty &p : clear)
        for (const SecretField &f : fields)
            if (f.key == p.Key) *(f.clear ? f.clear : f.field) = p.Value;
    return Error();
}

KeldAgentClient &GetKeldAgentClient()
{
    static KeldAgentClient *client = new KeldAgentClient();
    return *client;
}

std::string NewRequestId()
{
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    return std::to_string((long long)ns.count());
}

// ---- master-key table ----

Error loadMasterKeyListFromAgentOnce(const std::string &ns, bool first)
{
    std::vector<MasterKey> keys;
    // The exchange ends and the new map is complete before the table's lock is taken, so readers
    // wait only for the swap. On an error the table and the latest id stay as they were.
    Error err = GetKeldAgentClient().GetMasterKeyList(ns, keys);
    if (!err.ok()) {
        log::Errorf("%s failed, %s", "[config] loadMasterKeyListFromAgentOnce", err.c_str());
        return err;
    }
    auto table = std::make_shared<MasterKeyMap>();
    std::string latest;
    int64_t now = (int64_t)time(nullptr);
    for (const auto &k : keys) {
        (*table)[k.Id] = k.PlainData;
        // If several keys qualify, the last in the list wins. The comparison is strict: on a later
        // load with now = 1000, an effective time of 999 qualifies and 1000 does not yet. A
        // flagged key that is not due is in the map all the same and can be looked up by id.
        if (k.Latest && (first || k.EffectiveTime < now)) latest = k.Id;
    }
    masterKeyTable &t = GetConfig().MasterKeyLookupTable;
    std::unique_lock<std::shared_mutex> g(t.lock);
    t.keyTable = std::move(table);
    // Without a qualifying key the previous id stays. If the new map lacks that id, the load warns
    // but succeeds, so users of the id must expect a lookup to find nothing.
    if (!latest.empty()) t.lastestKeyId = latest;
    if (!t.lastestKeyId.empty() && t.keyTable->find(t.lastestKeyId) == t.keyTable->end()) {
        g.unlock();
        log::Warnf("%s failed, %s", "[config] loadMasterKeyListFromAgentOnce",
                   "the latest master key id is no longer in the table");
    }
    return Error();
}

namespace {

// The one reload task of the process.  Never destroyed, so that a task still
// running at exit does not end the process abnormally.
struct Reloader {
    std::mutex mu;
    std::condition_variable cv;
    std::thread thread;
    bool stop = false;
    int interval_ms = 3000;
    uint64_t generation = 0;

    // Called with `mu` held, and returns with it held. The lock is released for the join because
    // run needs `mu` to see `stop` and return; joining under it would deadlock. `stop` is reset
    // afterwards, or the next thread would end at once.
    void stop_locked(std::unique_lock<std::mutex> &g)
    {
        if (!thread.joinable()) return;
        stop = true;
        cv.notify_all();
        std::thread t = std::move(thread);
        g.unlock();
        t.join();
        g.lock();
        stop = false;
    }

    void start(const std::string &ns)
    {
        std::unique_lock<std::mutex> g(mu);
        stop_locked(g);
        thread = std::thread([this, ns] { run(ns); });
    }

    void run(std::string ns)
    {
        std::unique_lock<std::mutex> g(mu);
        for (;;) {
            // Waits before the first load, because loadMasterKeyListFromAgent has just done one.
            // The period is read anew for each wait. The lock is dropped for the load, so changing
            // the period does not wait for the agent.
            cv.wait_for(g, std::chrono::milliseconds(interval_ms), [this] { return stop; });
            if (stop) return;
            g.unlock();
            Error err = loadMasterKeyListFromAgentOnce(ns, false);
            if (!err.ok()) log::Errorf("%s failed, %s", "[config] loadMasterKeyListFromAgent", err.c_str());
            g.lock();
            if (stop) return;
        }
    }
};

Reloader &R()
{
    static Reloader *r = new Reloader();
    return *r;
}

}  // namespace

Error loadMasterKeyListFromAgent(const std::string &ns)
{
    {
        // Emptied before the load, so that after a failure no key of an earlier load is found. A
        // failed load also returns before start, so it begins no reload task.
        masterKeyTable &t = GetConfig().MasterKeyLookupTable;
        std::unique_lock<std::shared_mutex> g(t.lock);
        t.keyTable = std::make_shared<const MasterKeyMap>();
    }
    Error err = loadMasterKeyListFromAgentOnce(ns, true);
    if (!err.ok()) {
        log::Plain("[config] loadMasterKeyListFromAgent", err);
        return err;
    }
    R().start(ns);
    return Error();
}

std::pair<std::shared_ptr<const MasterKeyMap>, std::string> GetMasterKeyList()
{
    const masterKeyTable &t = GetConfig().MasterKeyLookupTable;
    std::shared_lock<std::shared_mutex> g(t.lock);
    return {t.keyTable, t.lastestKeyId};
}

// Blocks until the task has ended. An exchange in progress is not interrupted, so this can take as
// long as the client's time-outs allow. The loaded table stays usable.
void StopMasterKeyReload()
{
    Reloader &r = R();
    std::unique_lock<std::mutex> g(r.mu);
    r.stop_locked(g);
}

void SetMasterKeyReloadInterval(std::chrono::milliseconds period)
{
    Reloader &r = R();
    std::lock_guard<std::mutex> g(r.mu);
    r.interval_ms = period.count() > 0 ? static_cast<int>(period.count()) : 1;
}

std::chrono::milliseconds MasterKeyReloadInterval()
{
    Reloader &r = R();
    std::lock_guard<std::mutex> g(r.mu);
    return std::chrono::milliseconds(r.interval_ms);
}

void SetMasterKeyReloadIntervalForTest(int ms) { SetMasterKeyReloadInterval(std::chrono::milliseconds(ms)); }

}  // namespace svc::config
