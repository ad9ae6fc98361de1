/*
 * Keeps a stream's clients in a map keyed by connection id and fans the device's messages out to
 * them. Both send paths walk a copy of the map and recheck membership before each turn. The media
 * password sits beside the clients and is sent as a separate message per client.
 */
#include "transport/transport_source.h"

#include <vector>

#include "base/tolm_log.h"
#include "base/tolm_secret.h"
#include "net/tolm_connection.h"
#include "tolm/ostnet_message.h"

TransportSource::TransportSource(const std::string &play_mode, const std::string &stream_name, TolmWorker *worker)
    : ::Source(play_mode, stream_name, worker)
{
}

TransportSource::~TransportSource() { wipe_passwd(); }

bool TransportSource::add_client(TolmConnection *client)
{
    if (!client) return false;
    return m_clients.emplace(client->get_conn_id(), client).second;
}

bool TransportSource::del_client(TolmConnection *client)
{
    if (!client) return false;
    auto it = m_clients.find(client->get_conn_id());
    // The pointer must match as well as the id, so a different object with the same id removes
    // nothing.
    if (it == m_clients.end() || it->second != client) return false;
    m_clients.erase(it);
    return true;
}

bool TransportSource::has_client(const TolmConnection *client) const
{
    if (!client) return false;
    auto it = m_clients.find(client->get_conn_id());
    return it != m_clients.end() && it->second == client;
}

TolmConnection *TransportSource::first_client() const
{
    return m_clients.empty() ? nullptr : m_clients.begin()->second;
}

void TransportSource::for_each_client(const std::function<void(TolmConnection *)> &fn)
{
    // Every frame of a stream passes here: the snapshot of a stream's usual
    // few clients stays on the stack, and only a crowd takes the heap.
    constexpr size_t kOnStack = 16;
    TolmConnection *on_stack[kOnStack];
    std::vector<TolmConnection *> on_heap;
    const size_t n = m_clients.size();
    TolmConnection **snapshot = on_stack;
    // 16 clients exactly fill the array; with 17 the whole snapshot goes to the heap.
    if (n > kOnStack) {
        on_heap.resize(n);
        snapshot = on_heap.data();
    }
    size_t i = 0;
    // Copied first because an erase inside fn could invalidate a map iterator; clients joining
    // meanwhile wait for the next call.
    for (auto &kv : m_clients) snapshot[i++] = kv.second;
    for (i = 0; i < n; i++)
        if (has_client(snapshot[i])) fn(snapshot[i]);
}

int TransportSource::send_to_all_client(OstnetSharedPtrMessage *msg, bool is_key_frame)
{
    if (!msg) return -1;
    for_each_client([&](TolmConnection *c) { c->on_message(msg, is_key_frame); });
    return 0;
}

void TransportSource::keep_passwd(const char *passwd, size_t len)
{
    // Wiped before the check, so a null or empty argument leaves no password; passwd must not
    // point into m_passwd.
    wipe_passwd();
    if (passwd && len) m_passwd.assign(passwd, len);
}

void TransportSource::wipe_passwd()
{
    // The wipe precedes clear(), which resets the length but need not overwrite the characters.
    tolm_wipe(m_passwd);
    m_passwd.clear();
}

int TransportSource::send_passwd_to_clients()
{
    if (m_passwd.empty()) return 0;
    int ret = 0;
    std::vector<TolmConnection *> snapshot;
    for (auto &kv : m_clients) snapshot.push_back(kv.second);
    for (TolmConnection *c : snapshot) {
        if (!has_client(c)) continue;
        OstnetSharedPtrMessage *m = nullptr;
        int r = client_passwd_msg(c, &m);
        if (r == 0) continue;
        if (r < 0 || !m) {
            TOLM_LOG_ERROR(m_log_handle, "crypt_by_3rd_public_key error.");
            // Clients earlier in the order have already been handed their message; -1 does not
            // undo that.
            ret = -1;
            break;
        }
        c->on_message(m, false);
        delete m;
    }
    return ret;
}

bool TransportSource::is_idle() const { return m_clients.empty() && ::Source::is_idle(); }
