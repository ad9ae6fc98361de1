// The stream hub of a first-level transport (psgate, devgate and the later
// ones): the shared Source with the transport's own clients (the Tolm
// sessions that watch, play back or talk over the stream) and the stream's
// media password.  It keeps the clients in the order they joined, hands the
// device's messages to each, and re-wraps the media password for every
// client under that client's public key.  The password is wiped whenever it
// is replaced or given up and when the hub goes.  A transport's variant adds
// its own device rules and notices.
//
// Thread: a hub belongs to the worker that owns its stream and is used by
// that worker's thread only; it takes no lock.  It owns no connection: each
// connection leaves it when it closes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "stream/source.h"

class OstnetSharedPtrMessage;
class TolmConnection;

class TransportSource : public ::Source {
public:
    TransportSource(const std::string &play_mode, const std::string &stream_name, TolmWorker *worker);
    ~TransportSource() override;

    // ---- clients ----
    // A connection joins once: false when it is null or already in.
    bool add_client(TolmConnection *client);
    // True when it was in.
    bool del_client(TolmConnection *client);
    bool has_client(const TolmConnection *client) const;
    size_t client_count() const { return m_clients.size(); }
    // The client that joined first, or null.
    TolmConnection *first_client() const;
    // Calls fn for each client in join order that is still in when its turn
    // comes: a client may leave (or make others leave) from inside fn.
    void for_each_client(const std::function<void(TolmConnection *)> &fn);

    // Every message of the device to every client.
    int send_to_all_client(OstnetSharedPtrMessage *msg, bool is_key_frame) override;

    // ---- the media password ----
    // Keeps a copy of the password (the one kept before is wiped first).
    void keep_passwd(const char *passwd, size_t len);
    void wipe_passwd();
    const std::string &get_passwd() const { return m_passwd; }
    // Sends the kept password to every client that gave a public key, wrapped
    // by client_passwd_msg; 0, or -1 at the first client for which the
    // wrapping failed (the clients after it get nothing).
    int send_passwd_to_clients();

    // ---- the device side ----
    // Whether the stream has its device side now (none by default).
    virtual bool is_device_online() const { return false; }
    // Has the device side play at `speed` ("0" pauses it); 0, or negative.
    virtual int notify_device_play_or_pause(const std::string &speed)
    {
        (void)speed;
        return 0;
    }

    // No device side, no client of the transport's and nothing else the
    // shared hub counts.
    bool is_idle() const override;

protected:
    // The password message (0x0103) for one client: 1 with *out set (the
    // caller queues and deletes it), 0 when the client gave no public key,
    // -1 when the wrapping failed.
    virtual int client_passwd_msg(TolmConnection *client, OstnetSharedPtrMessage **out) = 0;

private:
    // By connection id: ids are never reused and grow, so the map's order is
    // the join order.
    std::map<uint64_t, TolmConnection *> m_clients;
    std::string m_passwd;
};
