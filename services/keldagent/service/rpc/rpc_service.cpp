/*
 * Serves key requests on a unix stream socket: a fixed pool of threads accepts connections, checks
 * the peer's credentials, reads one line, and dispatches it by method name to the online or
 * offline key manager. StartListening starts both managers, resolves the allowed uids and gids and
 * binds the socket before it creates a thread, so the threads read that state without a lock. Each
 * connection then passes through serveLoop, handleUnixConn, handleMessage and the shared handle
 * template, which turns the outcome into reply bytes. An Error returned by handleMessage means
 * that nothing is sent back; a failed key operation still yields a reply. Stop ends the pool and
 * closes the listener.
 */
#include "keldagent/service/rpc/rpc_service.h"

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "keldagent/utils/log_safe.h"
#include "log/log.h"

namespace keld::rpc {

using svc::Error;
using svc::Errorf;
namespace log = svc::log;

namespace {

const char *kListenTag = "[socketRPCService] startListening";
const char *kConnTag = "[socketRPCService] handleUnixConn";
const char *kMessageTag = "[socketRPCService] handleMessage";

// Read from the steady clock, so that setting the system time neither shortens nor stretches a
// read deadline.
int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Accepts one to ten decimal digits and nothing else: "1000" builds 1, 10, 100, 1000, while "",
// "-1" and "12a" return false. `out` is written only on success.
bool parseId(const std::string &s, unsigned long &out)
{
    if (s.empty() || s.size() > 10) return false;
    unsigned long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    out = v;
    return true;
}

// An all-digit entry is taken as the uid itself, without asking the user database whether it
// exists; other entries must name a known user, or the whole start fails.
Error lookupUser(const std::string &name, uid_t &uid)
{
    unsigned long id = 0;
    if (parseId(name, id)) {
        uid = static_cast<uid_t>(id);
        return Error();
    }
    std::vector<char> buf(16384);
    struct passwd pw;
    struct passwd *res = nullptr;
    // An unknown name gives rc 0 with a null res, so both must be tested. The strings of pw point
    // into buf, but only the number is taken out, so buf may go when the function returns.
    const int rc = getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res);
    if (rc != 0 || res == nullptr) return Errorf("unknown user %s in rpc_service.allowed_users", name.c_str());
    uid = res->pw_uid;
    return Error();
}

// Follows the same rule as lookupUser: digits are the gid itself, other text must be found in the
// group database. The larger buffer leaves room for the member list, which getgrnam_r stores there
// too.
Error lookupGroup(const std::string &name, gid_t &gid)
{
    unsigned long id = 0;
    if (parseId(name, id)) {
        gid = static_cast<gid_t>(id);
        return Error();
    }
    std::vector<char> buf(65536);
    struct group gr;
    struct group *res = nullptr;
    const int rc = getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &res);
    if (rc != 0 || res == nullptr) return Errorf("unknown group %s in rpc_service.allowed_groups", name.c_str());
    gid = res->gr_gid;
    return Error();
}

// Reads up to the first newline within the deadline.  False (with the
// reason) on a read error, the end of the stream, the time-out or a line
// that is too long.
bool readLine(int fd, int timeoutMs, std::string &line, std::string &why)
{
    line.clear();
    // One deadline covers the whole line, not each read: a client sending a byte now and then
    // gains no extra time.
    const int64_t deadline = nowMs() + timeoutMs;
    char buf[4096];
    // Counts the bytes already searched for a newline. If the first read brings 4096 bytes without
    // one, the next search starts at offset 4096 instead of going over the old bytes again.
    size_t scanned = 0;
    for (;;) {
        const int64_t left = deadline - nowMs();
        if (left <= 0) {
            why = "read timeout";
            return false;
        }
        pollfd pfd{fd, POLLIN, 0};
        const int pr = poll(&pfd, 1, static_cast<int>(left));
        if (pr < 0) {
            // After a signal the loop starts over and recomputes the remaining time, so
            // interruptions do not extend the wait.
            if (errno == EINTR) continue;
            why = Errorf("poll: %s", strerror(errno)).text();
            return false;
        }
        if (pr == 0) continue;  // the deadline check above ends the wait
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            why = Errorf("read: %s", strerror(errno)).text();
            return false;
        }
        if (n == 0) {
            why = "EOF";
            return false;
        }
        line.append(buf, static_cast<size_t>(n));
        const size_t nl = line.find('\n', scanned);
        if (nl != std::string::npos) {
            // Cuts off the newline and whatever arrived behind it in the same read; a connection
            // carries a single request.
            line.resize(nl);
            return true;
        }
        scanned = line.size();
        if (line.size() > kMaxRequestLine) {
            why = "request line too long";
            return false;
        }
    }
}

// send may take only part of the data, so the loop goes on from `off`. MSG_NOSIGNAL turns a closed
// peer into an error return; without it SIGPIPE could end the agent. A send that runs into the
// time-out set in handleUnixConn also ends here.
void writeAll(int fd, const std::string &data)
{
    size_t off = 0;
    while (off < data.size()) {
        const ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a failed write is not the agent's concern: the client retries
        }
        off += static_cast<size_t>(n);
    }
}

template <class Req>
using Decoder = Error (*)(const std::string &, Req &);

}  // namespace

// Starts from the defaults and takes over only usable numbers. A read time-out above one hour
// falls back to 5000 ms, whereas too many connections are capped: 5000 becomes 1024, and 0 keeps
// 32. The ranges are checked before the casts, so the values fit an int.
RPCServiceOptions OptionsFromConfig(const config::ServiceConfig &cfg)
{
    RPCServiceOptions o;
    o.allowedUsers = cfg.RPCService.AllowedUsers;
    o.allowedGroups = cfg.RPCService.AllowedGroups;
    if (cfg.RPCService.ReadTimeoutMs > 0 && cfg.RPCService.ReadTimeoutMs <= 3600000)
        o.readTimeoutMs = static_cast<int>(cfg.RPCService.ReadTimeoutMs);
    if (cfg.RPCService.MaxConnections > 0) o.maxConnections = static_cast<int>(std::min<int64_t>(cfg.RPCService.MaxConnections, 1024));
    return o;
}

// Keeps references only: both key managers must outlive the service.
socketRPCService::socketRPCService(keyManager &online, keyManager &offline)
    : keyMgr(online), offlineKeyManager(offline)
{
}

// The threads must be joined before m_threads is destroyed, since destroying a joinable
// std::thread terminates the process.
socketRPCService::~socketRPCService() { Stop(); }

// Rebuilds both sets from the options. It must run before the serving threads exist, because
// peerAllowed reads the sets without a lock. The first entry that cannot be resolved stops the
// start.
Error socketRPCService::resolvePeers()
{
    m_uids.clear();
    m_gids.clear();
    m_uids.insert(0);
    m_uids.insert(geteuid());
    for (const std::string &u : m_options.allowedUsers) {
        uid_t uid = 0;
        Error err = lookupUser(u, uid);
        if (err.failed()) return err;
        m_uids.insert(uid);
    }
    for (const std::string &g : m_options.allowedGroups) {
        gid_t gid = 0;
        Error err = lookupGroup(g, gid);
        if (err.failed()) return err;
        m_gids.insert(gid);
    }
    // The agent's own group is a fallback for when both lists are empty. Configuring a single user
    // already turns it off, and members of that group are then admitted only by uid.
    if (m_options.allowedUsers.empty() && m_options.allowedGroups.empty()) m_gids.insert(getegid());
    return Error();
}

// Either match is enough. The gid is the single one reported by SO_PEERCRED, so supplementary
// groups of the peer do not count.
bool socketRPCService::peerAllowed(uid_t uid, gid_t gid) const { return m_uids.count(uid) || m_gids.count(gid); }

Error socketRPCService::StartListening(const std::string &socketPath)
{
    Error err = keyMgr.start();
    if (err.ok()) err = offlineKeyManager.start();
    if (err.failed()) {
        log::Warnf("%s failed, %s", kListenTag, err.c_str());
        return err;
    }
    err = resolvePeers();
    if (err.failed()) {
        log::Warnf("%s failed, %s", kListenTag, err.c_str());
        return err;
    }

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for the terminating zero, which comes from the zero-initialised
    // addr: with the 108 bytes of sun_path on Linux, 107 is the longest accepted length.
    if (socketPath.empty() || socketPath.size() >= sizeof(addr.sun_path)) {
        err = Errorf("ListenUnix failed, invalid socket path \"%s\"", socketPath.c_str());
        log::Plain(kListenTag, err);
        log::Warnf("%s failed, %s", kListenTag, err.c_str());
        return err;
    }
    memcpy(addr.sun_path, socketPath.data(), socketPath.size());

    // A socket left by an earlier run is replaced; anything else at the path
    // is not the agent's to remove.
    struct stat st;
    // lstat does not follow symbolic links, so a link at this path counts as "not a socket" and is
    // left alone, even if it points to one.
    if (lstat(socketPath.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            err = Errorf("Remove failed, %s exists and is not a socket", socketPath.c_str());
            log::Plain(kListenTag, err);
            log::Warnf("%s failed, %s", kListenTag, err.c_str());
            return err;
        }
        // A failed removal is only logged here; if the old file is still there, the bind below
        // fails and ends the start.
        if (unlink(socketPath.c_str()) != 0) {
            const Error rm = Errorf("Remove failed, %s", strerror(errno));
            log::Plain(kListenTag, rm);
            log::Warnf("%s failed, %s", kListenTag, rm.c_str());
        }
    }

    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = Errorf("ListenUnix failed, socket: %s", strerror(errno));
        log::Plain(kListenTag, err);
        log::Warnf("%s failed, %s", kListenTag, err.c_str());
        return err;
    }
    // Created with owner and group access only, from the first moment on.
    const mode_t old = umask(0117);
    // bind creates the file with 0777 less the umask: 0777 & ~0117 = 0660. The umask belongs to
    // the whole process, so it is restored right after the call.
    const int brc = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    // Saved at once, because the calls that follow may change errno.
    const int berr = errno;
    umask(old);
    if (brc != 0 || chmod(socketPath.c_str(), 0660) != 0 || listen(fd, 128) != 0) {
        // The message is built before close, while errno still belongs to the chmod or listen that
        // failed.
        err = Errorf("ListenUnix failed, listen unix %s: %s", socketPath.c_str(), strerror(brc != 0 ? berr : errno));
        close(fd);
        log::Plain(kListenTag, err);
        log::Warnf("%s failed, %s", kListenTag, err.c_str());
        return err;
    }
    // The descriptor and the flag are set before the first thread starts, since serveLoop reads
    // both immediately.
    m_listenFd = fd;
    m_stopping = false;
    log::Info(kListenTag, socketPath, "successfully");
    for (int i = 0; i < m_options.maxConnections; ++i) m_threads.emplace_back([this] { serveLoop(); });
    return Error();
}

// Does nothing when the service is not listening, so calling it twice is harmless. The socket file
// stays on disk, and the next StartListening replaces it.
void socketRPCService::Stop()
{
    if (m_listenFd < 0) return;
    // Set before the shutdown, so that a thread woken from accept finds the flag and leaves
    // instead of trying again.
    m_stopping = true;
    shutdown(m_listenFd, SHUT_RDWR);  // wakes every thread blocked in accept
    for (std::thread &t : m_threads) {
        if (t.joinable()) t.join();
    }
    m_threads.clear();
    // Closed only after the joins: an earlier close would let the descriptor number be reused
    // while a thread may still call accept on it.
    close(m_listenFd);
    m_listenFd = -1;
}

// Run by every pool thread on the same listening socket. The flag is looked at between
// connections, so Stop waits for an exchange in progress to finish.
void socketRPCService::serveLoop()
{
    while (!m_stopping) {
        const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (m_stopping) return;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                usleep(10000);  // out of descriptors: let the others finish first
            continue;
        }
        handleUnixConn(fd);
        close(fd);
    }
}

// Handles one exchange and leaves closing the descriptor to serveLoop; each early return therefore
// shows the client a close without a reply. Credentials are checked first, so a refused peer's
// bytes are not read.
void socketRPCService::handleUnixConn(int fd)
{
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        log::Warnf("%s failed, %s, %s", kConnTag, "unknown peer", strerror(errno));
        return;
    }
    const std::string peer = svc::Sprintf("pid %d uid %u", static_cast<int>(cred.pid), static_cast<unsigned>(cred.uid));
    if (!peerAllowed(cred.uid, cred.gid)) {
        log::Warnf("%s failed, %s, %s", kConnTag, peer.c_str(),
                   svc::Sprintf("peer gid %u not allowed", static_cast<unsigned>(cred.gid)).c_str());
        return;
    }
    timeval tv{};
    // Splits milliseconds into seconds and microseconds: 2500 gives 2 s and 500000 us. The limit
    // keeps a client that does not read its reply from holding a pool thread.
    tv.tv_sec = m_options.readTimeoutMs / 1000;
    tv.tv_usec = (m_options.readTimeoutMs % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));

    std::string line;
    std::string why;
    if (!readLine(fd, m_options.readTimeoutMs, line, why)) {
        log::Warnf("%s failed, %s, %s", kConnTag, peer.c_str(), why.c_str());
        return;
    }
    rpcRequestHeader head;
    Error err = DecodeRequestHeader(line, head);
    if (err.failed()) {
        log::Warnf("%s failed, %s, %s", kConnTag, peer.c_str(), utils::SafeErrorText(err.text()).c_str());
        return;
    }
    std::string reply;
    err = handleMessage(peer, line, reply);
    // Wiped before the error check, so the request text is cleared whether or not handleMessage
    // succeeded.
    OPENSSL_cleanse(line.data(), line.size());
    if (err.failed()) {
        log::Warnf("%s failed, %s, %s", kConnTag, peer.c_str(), utils::SafeErrorText(err.text()).c_str());
        return;
    }
    if (!reply.empty()) writeAll(fd, reply);
    OPENSSL_cleanse(reply.data(), reply.size());
}

namespace {

// Lets handle compile for parameter types without a Fields member, such as
// getMasterKeyListReqParams, for which the answer is false.
template <class P> bool fieldsEmpty(const P &params)
{
    if constexpr (requires { params.Fields; })
        return params.Fields.empty();
    else
        return false;
}

// The scheme every handler shares: parse, check the parameters, run the key
// manager operation, answer the result or the error reply.
template <class Req, class Run>
Error handle(const char *tag, const std::string &peer, const std::string &request, Decoder<Req> decode,
             const rpcRequestHeader &head, bool needFields, Run run, std::string &reply)
{
    // The returned error covers only the encoding of the reply. A failed decode, bad parameters or
    // a failed operation end in an encoded error reply and a successful return, so the caller
    // still sends it.
    Req req;
    rpcResponse resp;
    Error err = decode(request, req);
    if (err.failed()) {
        log::Warnf("%s failed, %s, %s", tag, peer.c_str(), utils::SafeErrorText(err.text()).c_str());
        // Method and id come from the header decoded earlier, because req cannot be relied on
        // after its own decoding failed.
        resp = ErrorResponse(head.Method, head.Id);
    } else if (!req.Params || (needFields && fieldsEmpty(*req.Params))) {
        log::Warnf("%s failed, %s, %s", tag, peer.c_str(), "invalid params");
        resp = ErrorResponse(req.Method, req.Id);
    } else {
        nlohmann::ordered_json result;
        err = run(req, result);
        if (err.failed()) {
            log::Warnf("%s failed, %s, %s", tag, peer.c_str(), err.c_str());
            resp = ErrorResponse(req.Method, req.Id);
        } else {
            resp = SuccessResponse(req.Method, req.Id, std::move(result));
        }
    }
    err = EncodeResponse(resp, reply);
    if (err.failed()) log::Warnf("%s failed, %s, %s", tag, peer.c_str(), err.c_str());
    return err;
}

// Overwrites the values in place and leaves the keys and the string lengths as they are.
void wipeFields(std::vector<ConfigurationField> &fields)
{
    for (ConfigurationField &f : fields) OPENSSL_cleanse(f.Value.data(), f.Value.size());
}

}  // namespace

// Decodes the header itself, because it is public and can be called without handleUnixConn. The
// method name then selects the request type, decoder and key manager operation passed to handle.
Error socketRPCService::handleMessage(const std::string &peer, const std::string &request, std::string &reply) const
{
    reply.clear();
    rpcRequestHeader head;
    Error err = DecodeRequestHeader(request, head);
    if (err.failed()) {
        err = Error::New(utils::SafeErrorText(err.text()));
        log::Warnf("%s failed, %s, %s", kMessageTag, peer.c_str(), err.c_str());
        return err;
    }
    const std::string &m = head.Method;
    if (m == kMethodDecprytConfigurationFields || m == kMethodDecprytConfigurationFieldsByOffline) {
        const bool offline = m == kMethodDecprytConfigurationFieldsByOffline;
        // The two configuration-field methods differ only in this choice of manager and in the log
        // tag. The lambda may capture the reference, since handle runs it before returning.
        const keyManager &mgr = offline ? offlineKeyManager : keyMgr;
        const char *tag = offline ? "[socketRPCService] decprytConfigurationFieldsByOffline"
                                  : "[socketRPCService] decprytConfigurationFields";
        return handle<decprytConfigurationFieldsReq>(
            tag, peer, request, DecodeDecprytConfigurationFieldsReq, head, true,
            [&mgr](const decprytConfigurationFieldsReq &req, nlohmann::ordered_json &result) {
                std::vector<ConfigurationField> out;
                Error e = mgr.decprytConfigurationFields(req.Params->Fields, out);
                if (e.ok()) result = FieldsResult(out);
                // The result holds its own copies of the strings, so the clear values in `out` can
                // be wiped once it is built; this also happens on failure, when `out` may be
                // partly filled.
                wipeFields(out);
                return e;
            },
            reply);
    }
    if (m == kMethodGetMasterKeyList) {
        // The false means that no field list is required: `params` must be present, but a missing
        // namespace reaches the key manager as an empty string.
        return handle<getMasterKeyListReq>(
            "[socketRPCService] getMasterKeyList", peer, request, DecodeGetMasterKeyListReq, head, false,
            [this](const getMasterKeyListReq &req, nlohmann::ordered_json &result) {
                std::vector<masterKey> keys;
                Error e = keyMgr.getMasterKeyList(req.Params->Namespace, keys);
                if (e.ok()) result = MasterKeyListResult(keys);
                // The keys' plain data is wiped after the result has been built from it, and on
                // failure too.
                for (masterKey &k : keys) OPENSSL_cleanse(k.PlainData.data(), k.PlainData.size());
                return e;
            },
            reply);
    }
    if (m == kMethodEncrypt) {
        return handle<encryptReq>(
            "[socketRPCService] encrypt", peer, request, DecodeEncryptReq, head, true,
            [this](const encryptReq &req, nlohmann::ordered_json &result) {
                std::vector<ConfigurationField> out;
                // A request without a namespace, or with an empty one, runs under
                // kDefaultNamespace, "nacos". Decrypt applies the same default, so a text
                // encrypted without a namespace can be decrypted without one.
                Error e = keyMgr.encrypt(req.Namespace.empty() ? kDefaultNamespace : req.Namespace,
                                         req.Params->Fields, out);
                if (e.ok()) result = FieldsResult(out);
                return e;
            },
            reply);
    }
    if (m == kMethodDecrypt) {
        return handle<decprytReq>(
            "[socketRPCService] decrypt", peer, request, DecodeDecprytReq, head, true,
            [this](const decprytReq &req, nlohmann::ordered_json &result) {
                std::vector<ConfigurationField> out;
                Error e = keyMgr.decrypt(req.Namespace.empty() ? kDefaultNamespace : req.Namespace,
                                         req.Params->Fields, out);
                if (e.ok()) result = FieldsResult(out);
                // Decryption yields clear values, so they are wiped here as for the configuration
                // fields.
                wipeFields(out);
                return e;
            },
            reply);
    }
    // An unknown method returns an error with `reply` still empty, and handleUnixConn then closes
    // without answering.
    err = Error::New("invalid method");
    log::Warnf("%s failed, %s, %s", kMessageTag, peer.c_str(), err.c_str());
    return err;
}

// Created on the first call and never deleted, so no destructor runs at process exit; threads are
// joined only if Stop is called explicitly.
socketRPCService &GetRPCService()
{
    static socketRPCService *s = new socketRPCService(GetOnlineKeyManager(), GetOfflineKeyManager());
    return *s;
}

}  // namespace keld::rpc
