// flowcast's stream hub: the framework's Source with the stream's FLV
// packager (flv_packager.h: the FLV tag packer, and per kind of player the
// players with what is framed for them and its send file), added to the
// hub's packagers when the hub is made.  The hub relays the device side's
// state to the players: online, offline, recording over, device events.
//
// Thread ownership: a Source belongs to the worker that owns the stream and
// is used by that thread only.
#pragma once

#include <cstdint>
#include <string>

#include "flv_packager.h"
#include "net/tolm_connection.h"
#include "stream/source.h"

class FlowcastWorker;
class FlvPlayerConn;
class TolmFrameData;

class FlowcastSource : public Source {
public:
    FlowcastSource(const std::string &play_mode, const std::string &stream_name, TolmWorker *worker);
    ~FlowcastSource() override;

    // The stream's FLV packager (made with the hub, kept until it goes).
    FlvPackager &get_flv_packager() { return m_flv; }

    // ---- players ----
    int add_flv_conn(FlvPlayerConn *conn) { return m_flv.add_flv_conn(conn); }
    int del_flv_conn(FlvPlayerConn *conn) { return m_flv.del_flv_conn(conn); }
    size_t get_client_count() const override;
    bool is_idle() const override;
    size_t get_http_player_count() const { return m_flv.get_http_player_count(); }
    size_t get_ws_player_count() const { return m_flv.get_ws_player_count(); }

    // ---- device side ----
    int del_device_conn(TolmConnection *conn) override;
    int notify_client_device_online() override;
    int send_to_all_client(OstnetSharedPtrMessage *msg, bool is_key_frame) override;
    void notify_client_event(int type, int value) override;
    void notify_to_all_client_vod_over() { m_flv.notify_players_vod_over(); }

    // One decoded frame; 0, or -1 (frame dropped: transcoding failed or the
    // video codec is neither H.264 nor H.265).
    int send_frame_to_client(TolmFrameData &frame, bool key) { return m_flv.send_frame_to_client(frame, key); }

    // ---- what joining players take (framed for their kind) ----
    OstnetSharedPtrMessage *get_flv_header(const FlvPlayerConn *conn) { return m_flv.get_flv_header(conn); }
    OstnetSharedPtrMessage *get_flv_blank_aac_header(uint32_t timestamp, const FlvPlayerConn *conn)
    {
        return m_flv.get_flv_blank_aac_header(timestamp, conn);
    }
    bool has_audio_info() const { return m_flv.has_audio_info(); }
    bool has_real_audio() const { return m_flv.has_real_audio(); }

    // Framing of one tag for a kind of player; null for no kind.
    static OstnetSharedPtrMessage *pack_http_chunk_data(OstnetSharedPtrMessage *tag)
    {
        return FlvPackager::pack_http_chunk_data(tag);
    }
    static OstnetSharedPtrMessage *pack_ws_data(OstnetSharedPtrMessage *tag) { return FlvPackager::pack_ws_data(tag); }
    static OstnetSharedPtrMessage *pack_flv_data(const FlvPlayerConn *conn, OstnetSharedPtrMessage *tag)
    {
        return FlvPackager::pack_flv_data(conn, tag);
    }

    // Fan-out of one tag (taken over) to every player.
    int on_message(OstnetSharedPtrMessage *tag, bool key) { return m_flv.on_message(tag, key); }
    // The packager's gathering of pieces (flv_packager.h).
    void flush_pending() { m_flv.flush_pending(); }
    void close_pending() { m_flv.close_pending(); }
    void take_runs(FlvPlayerConn *conn) { m_flv.take_runs(conn); }
    size_t get_waiting_runs() const { return m_flv.get_waiting_runs(); }
    size_t get_pending_http_bytes() const { return m_flv.get_pending_http_bytes(); }
    size_t get_pending_ws_bytes() const { return m_flv.get_pending_ws_bytes(); }
    // The worker is going away: pieces go out at once from now on.
    void detach_worker()
    {
        m_batcher = nullptr;
        m_flv.detach_worker();
    }

    FlvPacket *get_packet() const { return m_flv.get_packet(); }
    double get_duration() const { return m_flv.get_duration(); }
    uint32_t get_last_audio_pts() const { return m_flv.get_last_audio_pts(); }

private:
    FlowcastWorker *m_batcher = nullptr;  // the worker that gathers pieces until its send pass
    FlvPackager &m_flv;                   // one of the hub's packagers
};

Source *create_flowcast_source(const std::string &play_mode, const std::string &stream_name, TolmWorker *worker);
