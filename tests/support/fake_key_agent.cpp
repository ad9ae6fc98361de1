/*
 * Answers key requests on a Unix socket with a root key held in memory, one newline-ended JSON
 * request per connection. run() takes connections one after another on a single thread; serve()
 * reads the request, notes it and either follows the behaviour the test chose or passes the line
 * to answer(), whose reply ends when the connection closes. The encrypt functions make the fields
 * that open_field() later opens, so both must keep the same format. A byte in the stop pipe ends
 * the polls of that thread, and m_lock guards what tests set while it runs.
 */
#include "tests/support/fake_key_agent.h"

#include <cjson/cJSON.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace qorv::test {

namespace {

// Checked only while no newline has come, so it bounds what a client that sends none can make the
// agent store.
constexpr size_t kMaxLine = 65536;
constexpr int kReadTimeoutMs = 2000;

const char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Three bytes become four characters and a shorter tail is padded with "=": a 16-byte iv gives
// five groups and one byte over, 24 characters ending in "==".
std::string b64url_encode(const std::string &bytes)
{
    std::string out;
    size_t i = 0;
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
        out += kB64Url[(v >> 18) & 63];
        out += kB64Url[(v >> 12) & 63];
        out += kB64Url[(v >> 6) & 63];
        out += kB64Url[v & 63];
    }
    size_t rest = bytes.size() - i;
    if (rest == 1) {
        unsigned v = p[i] << 16;
        out += kB64Url[(v >> 18) & 63];
        out += kB64Url[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        unsigned v = (p[i] << 16) | (p[i + 1] << 8);
        out += kB64Url[(v >> 18) & 63];
        out += kB64Url[(v >> 12) & 63];
        out += kB64Url[(v >> 6) & 63];
        out += "=";
    }
    return out;
}

// Strict decoding: URL-safe alphabet, "=" padding optional; false on any
// other character or a dangling 1-character group.
bool b64url_decode(const std::string &text, std::string &out)
{
    out.clear();
    std::string t = text;
    while (!t.empty() && t.back() == '=') t.pop_back();
    // One character over carries 6 bits, too few for a byte; the tails that can occur are 2
    // characters for one byte and 3 for two.
    if (t.size() % 4 == 1) return false;
    unsigned acc = 0;
    int bits = 0;
    for (char c : t) {
        // strchr also finds the terminating zero of the alphabet, so a zero byte in the text has
        // to be refused on its own.
        const char *pos = c ? strchr(kB64Url, c) : nullptr;
        if (pos == nullptr) return false;
        // Older bits may run off the top of acc, since only the lowest bits not yet written are
        // used. For 22 characters, 132 bits give 16 bytes and the last 4 bits are dropped.
        acc = (acc << 6) | (unsigned)(pos - kB64Url);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back((char)((acc >> bits) & 0xff));
        }
    }
    return true;
}

std::string sha256_check(const std::string &clear)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(clear.data()), clear.size(), digest);
    return b64url_encode(std::string(reinterpret_cast<char *>(digest), sizeof(digest)));
}

// Works both ways with PKCS padding, the OpenSSL default: 5 clear bytes give 16 and 16 give 32, so
// out gets room beyond the input and is cut to the real length at the end. Decryption returns
// false when the final padding is wrong, which a wrong key nearly always causes. After a failed
// cipher call out holds no usable text.
bool aes_cbc(bool encrypt, const std::string &key, const std::string &iv, const std::string &in, std::string &out)
{
    if (key.size() != 32 || iv.size() != 16) return false;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return false;
    out.assign(in.size() + 32, '\0');
    int n1 = 0, n2 = 0;
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char *>(key.data()),
                                reinterpret_cast<const unsigned char *>(iv.data()), encrypt ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char *>(&out[0]), &n1,
                               reinterpret_cast<const unsigned char *>(in.data()), (int)in.size()) == 1 &&
              EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char *>(&out[0]) + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return false;
    out.resize((size_t)(n1 + n2));
    return true;
}

bool write_all(int fd, const std::string &data)
{
    size_t sent = 0;
    while (sent < data.size()) {
        // A send may take only part of the data, and MSG_NOSIGNAL turns a client that has gone
        // away into an error instead of a SIGPIPE, which by default would end the test.
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += (size_t)n;
    }
    return true;
}

std::string print_and_free(cJSON *root)
{
    char *text = cJSON_PrintUnformatted(root);
    std::string out = text ? text : "";
    cJSON_free(text);
    cJSON_Delete(root);
    return out;
}

}  // namespace

FakeKeyAgent::FakeKeyAgent()
{
    unsigned char key[32];
    RAND_bytes(key, sizeof(key));
    m_root_key.assign(reinterpret_cast<char *>(key), sizeof(key));
}

// The key must be 32 bytes, or aes_cbc() refuses it: encrypt_field() then gives an empty string
// and decryption requests get an error.
FakeKeyAgent::FakeKeyAgent(const std::string &root_key) : m_root_key(root_key) {}

FakeKeyAgent::~FakeKeyAgent() { stop(); }

int FakeKeyAgent::start()
{
    if (m_running) return 0;
    m_dir = std::make_unique<TempDir>("qorv-keyagent");
    if (m_dir->path().empty()) return -1;
    m_socket_path = m_dir->file("agent.sock");

    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    // sun_path is a small fixed array; the >= leaves room for the ending zero that the memset put
    // there.
    if (m_socket_path.size() >= sizeof(addr.sun_path)) return -1;
    memcpy(addr.sun_path, m_socket_path.data(), m_socket_path.size());

    m_listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen_fd < 0) return -1;
    unlink(m_socket_path.c_str());
    if (bind(m_listen_fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0 ||
        listen(m_listen_fd, 64) != 0 || pipe2(m_stop_pipe, O_CLOEXEC) != 0) {
        close(m_listen_fd);
        m_listen_fd = -1;
        return -1;
    }
    if (!m_thread.create(&FakeKeyAgent::thread_main, this)) {
        close(m_listen_fd);
        m_listen_fd = -1;
        return -1;
    }
    m_running = true;
    return 0;
}

void FakeKeyAgent::stop()
{
    if (!m_running) return;
    char c = 'x';
    // The byte is never read back, so the pipe stays readable: it ends the poll in serve() and
    // then the one in run() as well.
    ssize_t w = write(m_stop_pipe[1], &c, 1);
    (void)w;
    m_thread.release();
    m_running = false;
    close(m_listen_fd);
    m_listen_fd = -1;
    close(m_stop_pipe[0]);
    close(m_stop_pipe[1]);
    m_stop_pipe[0] = m_stop_pipe[1] = -1;
    unlink(m_socket_path.c_str());
}

void *FakeKeyAgent::thread_main(void *arg)
{
    static_cast<FakeKeyAgent *>(arg)->run();
    return nullptr;
}

void FakeKeyAgent::run()
{
    for (;;) {
        struct pollfd fds[2] = {{m_listen_fd, POLLIN, 0}, {m_stop_pipe[0], POLLIN, 0}};
        int n = poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (fds[1].revents & POLLIN)) return;
        if (fds[0].revents & POLLIN) {
            int fd = accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                // Served on this same thread, so a client held by Behaviour::Hang keeps later
                // clients waiting in the listen queue.
                serve(fd);
                close(fd);
            }
        }
    }
}

void FakeKeyAgent::serve(int fd)
{
    std::string line;
    char buf[4096];
    for (;;) {
        struct pollfd fds[2] = {{fd, POLLIN, 0}, {m_stop_pipe[0], POLLIN, 0}};
        int n = poll(fds, 2, kReadTimeoutMs);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || (fds[1].revents & POLLIN)) return;
        ssize_t r = recv(fd, buf, sizeof(buf), 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return;
        line.append(buf, (size_t)r);
        size_t nl = line.find('\n');
        if (nl != std::string::npos) {
            line.resize(nl);
            break;
        }
        if (line.size() > kMaxLine) return;
    }
    m_requests.fetch_add(1);

    Behaviour behaviour;
    std::string raw;
    bool split;
    {
        // The settings are copied so that the lock is not held while the agent sleeps, hangs or
        // writes; a setter called meanwhile applies to the next request.
        TolmAutoLock lock(m_lock);
        m_last_request = line;
        behaviour = m_behaviour;
        raw = m_raw_reply;
        split = m_split_reply;
    }

    switch (behaviour) {
    case Behaviour::Hang:
        // Keep the connection open until the client gives up or the agent
        // stops.
        for (;;) {
            struct pollfd fds[2] = {{fd, POLLIN, 0}, {m_stop_pipe[0], POLLIN, 0}};
            int n = poll(fds, 2, -1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 || (fds[1].revents & POLLIN)) return;
            if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t r = recv(fd, buf, sizeof(buf), 0);
                if (r <= 0) return;
            }
        }
    case Behaviour::CloseWithoutReply:
        return;
    case Behaviour::RawReply:
        if (split && raw.size() > 1) {
            // The pause makes it likely that the client reads two pieces: 5 bytes go out as 2,
            // then 3 after 50 ms.
            size_t half = raw.size() / 2;
            if (!write_all(fd, raw.substr(0, half))) return;
            usleep(50 * 1000);
            write_all(fd, raw.substr(half));
        } else {
            write_all(fd, raw);
        }
        return;
    case Behaviour::Normal:
        break;
    }

    bool reply = false;
    std::string text = answer(line, reply);
    if (reply) write_all(fd, text);
}

// reply stays false for text that is not a JSON object and for an unknown method; serve() then
// closes without a word. Later refusals are sent as an error object.
std::string FakeKeyAgent::answer(const std::string &line, bool &reply)
{
    reply = false;
    cJSON *req = cJSON_ParseWithLength(line.data(), line.size());
    if (req == nullptr) return "";
    if (!cJSON_IsObject(req)) {
        cJSON_Delete(req);
        return "";
    }
    const cJSON *method = cJSON_GetObjectItemCaseSensitive(req, "method");
    if (cJSON_IsString(method) && strcmp(method->valuestring, "/v1/keld_agent/get_master_key_list") == 0) {
        reply = true;
        std::string text = answer_master_keys(method->valuestring, req);
        cJSON_Delete(req);
        return text;
    }
    if (!cJSON_IsString(method) || strcmp(method->valuestring, "/v1/keld_agent/decpryt_configuration_fields") != 0) {
        cJSON_Delete(req);
        return "";
    }
    reply = true;

    cJSON *out = cJSON_CreateObject();
    // Copies, because req is deleted before out is printed; an id of whatever JSON type comes back
    // unchanged, a missing one as an empty string.
    cJSON_AddItemToObject(out, "method", cJSON_Duplicate(method, 1));
    const cJSON *id = cJSON_GetObjectItemCaseSensitive(req, "id");
    cJSON_AddItemToObject(out, "id", id ? cJSON_Duplicate(id, 1) : cJSON_CreateString(""));

    bool known;
    {
        TolmAutoLock lock(m_lock);
        known = m_namespace_known;
    }
    const cJSON *params = cJSON_GetObjectItemCaseSensitive(req, "params");
    const cJSON *fields = params ? cJSON_GetObjectItemCaseSensitive(params, "fields") : nullptr;
    bool ok = known && cJSON_IsArray(fields) && cJSON_GetArraySize(fields) > 0;
    cJSON *opened = cJSON_CreateArray();
    const cJSON *item = nullptr;
    if (ok) {
        cJSON_ArrayForEach(item, fields)
        {
            const cJSON *key = cJSON_GetObjectItemCaseSensitive(item, "key");
            const cJSON *value = cJSON_GetObjectItemCaseSensitive(item, "value");
            std::string clear;
            // One field that does not open spoils the whole request: the fields opened so far are
            // discarded and the reply holds an error, never a partial result.
            if (!cJSON_IsString(key) || !cJSON_IsString(value) || open_field(value->valuestring, clear) != 0) {
                ok = false;
                break;
            }
            cJSON *f = cJSON_CreateObject();
            cJSON_AddStringToObject(f, "key", key->valuestring);
            cJSON_AddStringToObject(f, "value", clear.c_str());
            cJSON_AddItemToArray(opened, f);
        }
    }
    cJSON_Delete(req);

    if (ok) {
        cJSON *result = cJSON_AddObjectToObject(out, "result");
        cJSON_AddItemToObject(result, "fields", opened);
    } else {
        cJSON_Delete(opened);
        cJSON *error = cJSON_AddObjectToObject(out, "error");
        cJSON_AddNumberToObject(error, "code", 1001);
        cJSON_AddStringToObject(error, "message", "request failed");
    }
    return print_and_free(out);
}

// A field is iv.cipher or iv.cipher.check in URL-safe base64, whose alphabet has no dot, so
// splitting at dots is unambiguous. Gives 0 with clear filled in, -1 otherwise; parts after the
// third are ignored.
int FakeKeyAgent::open_field(const std::string &field, std::string &clear) const
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = field.find('.', start);
        parts.push_back(field.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (parts.size() < 2) return -1;
    std::string iv, cipher;
    if (!b64url_decode(parts[0], iv) || !b64url_decode(parts[1], cipher)) return -1;
    // CBC output is whole 16-byte blocks, and even an empty clear text is padded to one, so no
    // cipher bytes means a broken field.
    if (iv.size() != 16 || cipher.empty() || cipher.size() % 16 != 0) return -1;
    if (!aes_cbc(false, m_root_key, iv, cipher, clear)) return -1;
    // Compared as text, so the check needs its "=" padding, unlike the two parts that are decoded.
    if (parts.size() > 2 && parts[2] != sha256_check(clear)) return -1;
    return 0;
}

std::string FakeKeyAgent::encrypt_field(const std::string &clear, bool with_check) const
{
    return encrypt_field_with_key(m_root_key, clear, with_check);
}

// With a random iv the same text encrypts differently each time. "hello" with a check gives 24 + 1
// + 24 + 1 + 44 = 94 characters. A key that is not 32 bytes long gives an empty string.
std::string FakeKeyAgent::encrypt_field_with_key(const std::string &key, const std::string &clear, bool with_check)
{
    unsigned char iv[16];
    RAND_bytes(iv, sizeof(iv));
    std::string ivs(reinterpret_cast<char *>(iv), sizeof(iv));
    std::string cipher;
    if (!aes_cbc(true, key, ivs, clear, cipher)) return "";
    std::string out = b64url_encode(ivs) + "." + b64url_encode(cipher);
    if (with_check) out += "." + sha256_check(clear);
    return out;
}

void FakeKeyAgent::set_behaviour(Behaviour b)
{
    TolmAutoLock lock(m_lock);
    m_behaviour = b;
}

void FakeKeyAgent::set_raw_reply(const std::string &reply, bool split_reply)
{
    TolmAutoLock lock(m_lock);
    m_raw_reply = reply;
    m_split_reply = split_reply;
    // Switches the behaviour as well; set_behaviour(Behaviour::Normal) brings real answers back.
    m_behaviour = Behaviour::RawReply;
}

void FakeKeyAgent::set_config_namespace_known(bool known)
{
    TolmAutoLock lock(m_lock);
    m_namespace_known = known;
}

// request is the parsed cJSON object, which stays the caller's to delete. An unknown, missing or
// non-string namespace gets the error, while a known one with no keys gets an empty list.
std::string FakeKeyAgent::answer_master_keys(const std::string &method, const void *request)
{
    const cJSON *req = static_cast<const cJSON *>(request);
    cJSON *out = cJSON_CreateObject();
    cJSON_AddStringToObject(out, "method", method.c_str());
    const cJSON *id = cJSON_GetObjectItemCaseSensitive(req, "id");
    cJSON_AddItemToObject(out, "id", id ? cJSON_Duplicate(id, 1) : cJSON_CreateString(""));
    const cJSON *params = cJSON_GetObjectItemCaseSensitive(req, "params");
    const cJSON *ns = params ? cJSON_GetObjectItemCaseSensitive(params, "namespace") : nullptr;
    const std::vector<MasterKeyEntry> *keys = nullptr;
    std::vector<MasterKeyEntry> copy;
    {
        TolmAutoLock lock(m_lock);
        if (cJSON_IsString(ns)) {
            for (const auto &kv : m_master_keys) {
                if (kv.first == ns->valuestring) {
                    copy = kv.second;
                    keys = &copy;
                }
            }
        }
    }
    if (keys == nullptr) {
        cJSON *error = cJSON_AddObjectToObject(out, "error");
        cJSON_AddNumberToObject(error, "code", 1001);
        cJSON_AddStringToObject(error, "message", "request failed");
        return print_and_free(out);
    }
    cJSON *result = cJSON_AddObjectToObject(out, "result");
    cJSON *list = cJSON_AddArrayToObject(result, "master_key_llst");
    for (const auto &k : *keys) {
        cJSON *e = cJSON_CreateObject();
        cJSON_AddStringToObject(e, "mk_id", k.id.c_str());
        cJSON_AddStringToObject(e, "mk_data", k.data.c_str());
        cJSON_AddBoolToObject(e, "latest", k.latest);
        cJSON_AddNumberToObject(e, "effective_time", (double)k.effective_time);
        cJSON_AddItemToArray(list, e);
    }
    return print_and_free(out);
}

void FakeKeyAgent::set_master_keys(const std::string &ns, const std::vector<MasterKeyEntry> &keys)
{
    TolmAutoLock lock(m_lock);
    // Replacing in place keeps one entry per namespace, which remove_master_keys() relies on when
    // it stops at the first match.
    for (auto &kv : m_master_keys) {
        if (kv.first == ns) {
            kv.second = keys;
            return;
        }
    }
    m_master_keys.emplace_back(ns, keys);
}

void FakeKeyAgent::remove_master_keys(const std::string &ns)
{
    TolmAutoLock lock(m_lock);
    for (auto it = m_master_keys.begin(); it != m_master_keys.end(); ++it) {
        if (it->first == ns) {
            m_master_keys.erase(it);
            return;
        }
    }
}

std::string FakeKeyAgent::last_request() const
{
    TolmAutoLock lock(m_lock);
    return m_last_request;
}

}  // namespace qorv::test
