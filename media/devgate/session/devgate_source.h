// devgate's stream hub: the transports' shared hub (TransportSource) that
// joins the one device side of a stream (a Tolm device session or an RTMP
// publisher) with the Tolm client sessions that watch, play back or talk
// over it.  Everything the device sends reaches every
// client through it, what a client sends for the device reaches the device
// through it, it keeps the device's media password and hands it to each
// client encrypted with that client's public key, and it tells each side
// when the other arrives or leaves.
//
// Thread: a hub belongs to its worker (made through TolmWorker::find by the
// maker below, which devgate's server hands its workers) and is used by that
// worker's thread only.
// It owns no connection: each connection leaves it when it closes.
#pragma once

#include <map>
#include <string>

#include "transport/transport_source.h"

class OstnetSharedPtrMessage;

namespace devgate {

class DevgateConnection;
class TolmConnTolm;

class DevgateSource : public ::TransportSource {
public:
    DevgateSource(const std::string &play_mode, const std::string &stream_name, ::TolmWorker *worker);
    ~DevgateSource() override;

    // ---- device side ----
    // 0, or -1 when a device is already attached (the caller closes the
    // newcomer).
    int add_device_conn(::TolmConnection *conn) override;
    int del_device_conn(::TolmConnection *conn) override;
    DevgateConnection *get_device() const;
    bool is_device_online() const override { return m_device != nullptr; }

    // ---- client sessions ----
    bool add_tolm_client_conn(TolmConnTolm *session);
    void del_tolm_client_conn(TolmConnTolm *session);
    size_t get_tolm_client_count() const { return client_count(); }

    // ---- fan-out ----
    // 0, or -1 without a device or with a device of no known kind.
    int send_to_device(OstnetSharedPtrMessage *msg, int type, DevgateConnection *from);
    // Keeps the password and sends it to every client that has a public key;
    // -1 at the first client for which encryption fails.
    int send_passwd_to_all_client(const std::string &passwd, int flag);

    int get_active_client_num() const;
    int notify_device_play_or_pause(const std::string &speed) override;
    int notify_client_readable(bool flag);
    int notify_device_client_online();
    int notify_client_device_online() override;
    bool is_device_over_limit() const;

    // No device and no client: clears the worker reference and says so.
    bool should_destroy();
protected:
    int client_passwd_msg(::TolmConnection *client, OstnetSharedPtrMessage **out) override;
};

// The maker of devgate's hub (a SourceCreator for the server and workers).
::Source *new_devgate_source(const std::string &play_mode, const std::string &stream_name, ::TolmWorker *worker);

}  // namespace devgate
