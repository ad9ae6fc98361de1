/*
 * Asks a local agent over a unix stream socket to open encrypted configuration fields.
 * KeyManagerment::get_decrypt drives the whole exchange: it connects, builds the request, sends
 * it, reads the reply, applies it and closes. One deadline, set when UnixSocket connects, covers
 * all the waiting, so a slow connect leaves less time for the reply. The caller's list is replaced
 * only after the reply has been checked in full.
 */
#include "config/key_agent_client.h"

#include <cjson/cJSON.h>
#include <errno.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "base/tolm_log.h"
#include "securec.h"

namespace {

int64_t monotonic_ms()
{
    // The monotonic clock does not jump when the wall clock is set, so a deadline built on it
    // keeps its length. 5 s and 250000000 ns give 5250.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Sets both socket time-outs to `ms` (at least 1 ms, so that 0 never means
// "wait for ever").
void set_socket_timeouts(int fd, int ms)
{
    if (ms < 1) ms = 1;
    struct timeval tv;
    // The rest goes into microseconds: 1500 ms becomes 1 s and 500000 us.
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// True when `text` holds one complete JSON value (trailing bytes aside).
bool is_complete_json(const std::string &text)
{
    cJSON *root = cJSON_ParseWithLength(text.data(), text.size());
    if (root == nullptr) return false;
    cJSON_Delete(root);
    return true;
}

}  // namespace

UnixSocket::UnixSocket(int log_tag) : m_log_tag(log_tag) {}

UnixSocket::~UnixSocket() { unix_socket_close(); }

int UnixSocket::remaining_ms() const
{
    // Returns 0 once the deadline has passed and also before the first unix_socket_init, when the
    // deadline is still 0. The upper clamp keeps a long wait from turning negative in the cast.
    int64_t left = m_deadline_ms - monotonic_ms();
    if (left <= 0) return 0;
    return left > 0x7fffffff ? 0x7fffffff : (int)left;
}

int UnixSocket::unix_socket_init(const std::string &path)
{
    // Drops a connection left from an earlier call, whose descriptor would otherwise be lost when
    // m_fd is overwritten. A time limit of zero or less falls back to the default.
    unix_socket_close();
    m_deadline_ms = monotonic_ms() + (m_timeout_ms > 0 ? m_timeout_ms : KEY_AGENT_TIMEOUT_MS);

    m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) {
        TOLM_LOG_ERROR(m_log_tag, "create unix socket failed.");
        return -1;
    }
    // The path and its terminating zero must fit the address field.
    if (path.size() >= KEY_AGENT_UNIX_PATH_MAX || path.find('\0') != std::string::npos) {
        TOLM_LOG_ERROR(m_log_tag, "unix addr is too long > %d , %s ", (int)KEY_AGENT_UNIX_PATH_MAX, path.c_str());
        unix_socket_close();
        return -1;
    }
    struct sockaddr_un addr;
    // Zeroing the structure first supplies the terminator that the copy of the path below leaves
    // out.
    memset_s(&addr, sizeof(addr), 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    if (!path.empty()) memcpy_s(addr.sun_path, sizeof(addr.sun_path), path.data(), path.size());

    // Connecting a unix socket waits (for a full backlog) at most the send
    // time-out.
    set_socket_timeouts(m_fd, remaining_ms());
    // An empty path is not handed to connect; it takes the failure branch and is logged as ENOENT.
    // errno is saved before the log call, which could change it.
    if (path.empty() || connect(m_fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
        int err = path.empty() ? ENOENT : errno;
        TOLM_LOG_ERROR(m_log_tag, "unix connect error, please check unix addr whether is listening by server, errno:%d ",
                       err);
        unix_socket_close();
        return -1;
    }
    return 0;
}

int UnixSocket::unix_socket_send_and_recv(const std::string &request, std::string &reply)
{
    reply.clear();
    if (m_fd < 0) {
        TOLM_LOG_ERROR(m_log_tag, "unix socket send error,ret:%d", -1);
        return -1;
    }

    size_t sent = 0;
    // send may take only part of the request, so the loop goes on from `sent`, giving each round
    // just the time still left.
    while (sent < request.size()) {
        int left = remaining_ms();
        if (left <= 0) {
            TOLM_LOG_ERROR(m_log_tag, "unix socket send timed out after %d ms", m_timeout_ms);
            return -1;
        }
        set_socket_timeouts(m_fd, left);
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE
        // would by default end the process.
        ssize_t n = send(m_fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            // A signal is no failure: the loop starts again and tests the deadline first, so
            // repeated signals cannot extend the wait.
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                TOLM_LOG_ERROR(m_log_tag, "unix socket send timed out after %d ms", m_timeout_ms);
                return -1;
            }
            TOLM_LOG_ERROR(m_log_tag, "unix socket send error,ret:%d", (int)n);
            return (int)n;
        }
        if (n == 0) {
            TOLM_LOG_ERROR(m_log_tag, "unix socket send error,ret:%d", 0);
            return -1;
        }
        sent += (size_t)n;
    }

    // The agent writes one JSON object and closes; read until it does, or
    // until what has arrived is a complete JSON value.
    char buf[4096];
    for (;;) {
        int left = remaining_ms();
        if (left <= 0) {
            TOLM_LOG_ERROR(m_log_tag, "unix socket recv timed out after %d ms, %zu bytes received", m_timeout_ms,
                           reply.size());
            reply.clear();
            return -1;
        }
        set_socket_timeouts(m_fd, left);
        ssize_t n = recv(m_fd, buf, sizeof(buf), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) continue;  // the deadline check above ends it
            TOLM_LOG_ERROR(m_log_tag, "unix socket recv error,ret:%d", (int)n);
            reply.clear();
            return (int)n;
        }
        if (n == 0) {
            // A close before any byte is an error. A close after some bytes ends the loop even if
            // the JSON is cut short; apply_reply then rejects it.
            if (reply.empty()) {
                TOLM_LOG_ERROR(m_log_tag, "unix socket recv 0,ret:%d", 0);
                return -1;
            }
            break;
        }
        // Tested before appending, so the reply does not grow past the limit: 65000 bytes held
        // plus 600 new ones is refused, while exactly 65536 passes.
        if (reply.size() + (size_t)n > KEY_AGENT_MAX_REPLY) {
            TOLM_LOG_ERROR(m_log_tag, "unix socket reply longer than %zu bytes", KEY_AGENT_MAX_REPLY);
            reply.clear();
            return -1;
        }
        reply.append(buf, (size_t)n);
        if (is_complete_json(reply)) break;
    }
    // The loop is left only with at least one byte held, so reply[0] exists, and the size limit
    // makes the cast to int exact. The count is taken before a reply starting with a zero byte is
    // emptied.
    int count = (int)reply.size();
    if (reply[0] == '\0') reply.clear();
    return count;
}

void UnixSocket::unix_socket_close()
{
    // Resetting m_fd makes repeated calls harmless. get_decrypt and both destructors close, and a
    // second close on a reused number would hit another descriptor.
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
}

KeyManagerment::KeyManagerment(int log_tag, const sections::KeyAgentSection &key_agent)
    : m_log_tag(log_tag), m_socket_path(key_agent.unix_addr), m_socket(log_tag)
{
}

KeyManagerment::KeyManagerment(int log_tag, const std::string &socket_path)
    : m_log_tag(log_tag), m_socket_path(socket_path), m_socket(log_tag)
{
}

KeyManagerment::~KeyManagerment() { m_socket.unix_socket_close(); }

int KeyManagerment::build_request(const std::vector<ApolloProperty> &fields, int64_t id, std::string &request)
{
    request.clear();
    std::vector<tolmwire::KeyAgentField> list;
    list.reserve(fields.size());
    for (const ApolloProperty &f : fields) list.push_back({f.key, f.value});
    // Fails when the encoder refuses the list as well as when the finished line is over the limit;
    // in the second case the request is emptied too.
    if (!tolmwire::key_agent_decrypt_request(std::to_string((long long)id), list, request)) return -1;
    if (request.size() > KEY_AGENT_MAX_REQUEST) {
        request.clear();
        return -1;
    }
    return 0;
}

int KeyManagerment::apply_reply(int log_tag, const std::string &reply, std::vector<ApolloProperty> &fields)
{
    cJSON *root = cJSON_ParseWithLength(reply.data(), reply.size());
    // Valid JSON that is not an object is refused as well. cJSON_Delete accepts the null root of a
    // failed parse.
    if (root == nullptr || !cJSON_IsObject(root)) {
        TOLM_LOG_ERROR(log_tag, "cJSON_Parse error");
        cJSON_Delete(root);
        return -1;
    }

    const cJSON *error = cJSON_GetObjectItemCaseSensitive(root, "error");
    // Both `"error": null` and an error whose code is 0 count as success and go on to the result.
    if (error != nullptr && !cJSON_IsNull(error)) {
        const cJSON *code = cJSON_GetObjectItemCaseSensitive(error, "code");
        const cJSON *message = cJSON_GetObjectItemCaseSensitive(error, "message");
        // An error member without a numeric code is an error all the same.
        int code_value = cJSON_IsNumber(code) ? code->valueint : -1;
        if (code_value != 0) {
            const char *text = cJSON_IsString(message) && message->valuestring ? message->valuestring : "";
            TOLM_LOG_ERROR(log_tag, "unix server return error,code:%d, msg:%.256s", code_value, text);
            cJSON_Delete(root);
            return -1;
        }
    }

    // A success must carry the clear value of every key sent; anything less
    // would leave an encrypted text where the caller expects the secret.
    const cJSON *result = cJSON_GetObjectItemCaseSensitive(root, "result");
    const cJSON *list = result ? cJSON_GetObjectItemCaseSensitive(result, "fields") : nullptr;
    if (!cJSON_IsArray(list)) {
        TOLM_LOG_ERROR(log_tag, "unix server reply has no result fields");
        cJSON_Delete(root);
        return -1;
    }

    // Values are filled into a copy, so each early return below leaves the caller's list as it
    // was.
    std::vector<ApolloProperty> opened = fields;
    std::vector<bool> set(opened.size(), false);
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, list)
    {
        const cJSON *key = cJSON_GetObjectItemCaseSensitive(item, "key");
        const cJSON *value = cJSON_GetObjectItemCaseSensitive(item, "value");
        if (!cJSON_IsString(key) || !cJSON_IsString(value) || key->valuestring == nullptr ||
            value->valuestring == nullptr) {
            TOLM_LOG_ERROR(log_tag, "unix server reply holds a malformed field");
            cJSON_Delete(root);
            return -1;
        }
        // The first property of that key not yet filled by this reply; when
        // all are filled, the last of them takes the later value.
        size_t target = opened.size();
        // With two properties of key k and replies k=1, k=2, k=3, the first takes 1, the second
        // takes 2 and then 3.
        for (size_t i = 0; i < opened.size(); ++i) {
            if (opened[i].key != key->valuestring) continue;
            target = i;
            if (!set[i]) break;
        }
        if (target == opened.size()) continue;  // a key that was not asked for
        opened[target].value = value->valuestring;
        set[target] = true;
    }
    // The values were copied into strings above, so the tree can go before the coverage check.
    cJSON_Delete(root);

    for (size_t i = 0; i < opened.size(); ++i) {
        if (!set[i]) {
            TOLM_LOG_ERROR(log_tag, "unix server reply misses field %s", opened[i].key.c_str());
            return -1;
        }
    }
    fields.swap(opened);
    TOLM_LOG_DEBUG(log_tag, "key agent opened %zu field(s)", fields.size());
    return 0;
}

int KeyManagerment::get_decrypt(std::vector<ApolloProperty> &fields)
{
    // Connecting comes first because it starts the deadline that sending and receiving are
    // measured against.
    if (m_socket.unix_socket_init(m_socket_path) != 0) {
        TOLM_LOG_ERROR(m_log_tag, "unix_socket_init error");
        return -1;
    }
    std::string request;
    if (build_request(fields, (int64_t)time(nullptr), request) != 0) {
        TOLM_LOG_ERROR(m_log_tag, "key agent request for %zu field(s) exceeds %zu bytes", fields.size(),
                       KEY_AGENT_MAX_REQUEST);
        m_socket.unix_socket_close();
        return -1;
    }
    std::string reply;
    if (m_socket.unix_socket_send_and_recv(request, reply) <= 0) {
        TOLM_LOG_ERROR(m_log_tag, "unix_socket_send_and_recv error");
        m_socket.unix_socket_close();
        return -1;
    }
    int ret = apply_reply(m_log_tag, reply, fields);
    m_socket.unix_socket_close();
    return ret;
}
