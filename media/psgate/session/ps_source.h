// psgate's stream hub: the transports' shared hub (TransportSource: the Tolm
// client sessions in join order, the stream's media password) with the count
// of device requests still waiting for their device side and the GB28181
// facts that unitdesk confirmed.  The device side is one GB28181 media connection or a
// role-0 Tolm session.
//
// Thread: a PsgateSource belongs to the worker that owns its stream and is used by
// that worker's thread only; it takes no lock of its own.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "transport/transport_source.h"

class OstnetSharedPtrMessage;

namespace psgate {

class TolmConnection;
class TolmConnTolm;

// Reasons a device side leaves its stream.
constexpr int PS_DEVICE_LEFT_CLOSED = 0;
constexpr int PS_DEVICE_LEFT_PLAYBACK_OVER = 1;

class PsgateSource : public ::TransportSource {
public:
    PsgateSource(const std::string &play_mode, const std::string &stream_name, ::TolmWorker *worker);
    ~PsgateSource() override;

    // ---- device side ----
    // A second device side is refused (told that no client is online) and
    // the first keeps serving: 0, or -1 for the refused newcomer.
    int add_device_conn(::TolmConnection *conn) override;
    int del_device_conn(::TolmConnection *conn) override { return del_device_conn(conn, PS_DEVICE_LEFT_CLOSED); }
    int del_device_conn(::TolmConnection *conn, int reason);
    bool is_device_online() const override { return m_device != nullptr; }

    // ---- clients ----
    int add_tolm_client_conn(TolmConnTolm *session);
    int del_tolm_client_conn(TolmConnTolm *session);
    size_t get_tolm_client_count() const { return client_count(); }
    bool has_client(const TolmConnTolm *session) const;

    // ---- device to clients ----
    int notify_client_device_online() override;
    int notify_client_device_event(int type, int event);
    // Stores the password, wipes the caller's copy, and sends it RSA-wrapped
    // (0x0103) to every client that gave a public key; -1 when one
    // encryption failed (later clients get nothing).
    int send_passwd_to_all_client(char *password, int len);
    const std::string &get_media_passwd() const { return get_passwd(); }

    // ---- clients to device ----
    // Only a GB28181 media device side takes it: 0, else -1.
    int send_to_device(OstnetSharedPtrMessage *msg, int type, TolmConnection *from);
    int notify_device_play_or_pause(const std::string &speed) override;
    int notify_device_client_online();

    // ---- device requests waiting for their device side (never below 0) ----
    void inc_pending() { ++m_pending; }
    void dec_pending()
    {
        if (m_pending > 0) --m_pending;
    }
    int get_pending() const { return m_pending; }

    // ---- facts confirmed by unitdesk ----
    void set_gb28181_info(uint32_t ssrc, const std::string &trans_proto, const std::string &start_time,
                          const std::string &end_time);
    uint32_t get_ssrc() const { return m_ssrc; }
    const std::string &get_trans_proto() const { return m_trans_proto; }
    const std::string &get_start_time() const { return m_gb_start_time; }
    const std::string &get_end_time() const { return m_gb_end_time; }

    // No device side and no client.
    bool should_destroy() const;

    // The maker of this class for TolmWorker::find (a SourceCreator handed
    // to psgate's server and workers when they are built).
    static ::Source *create(const std::string &play_mode, const std::string &stream_name, ::TolmWorker *worker);

protected:
    int client_passwd_msg(::TolmConnection *client, OstnetSharedPtrMessage **out) override;

private:
    int m_pending = 0;
    uint32_t m_ssrc = 0;
    std::string m_trans_proto;
    std::string m_gb_start_time;
    std::string m_gb_end_time;
};

}  // namespace psgate
