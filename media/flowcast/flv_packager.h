// flowcast's FLV packager: the stream's FLV tag packer and, per kind of
// player (HTTP chunks, websocket binary frames), the players of that kind
// with what is framed for them and the send file it is written to.
//
// Each frame from the device side is given an FLV timestamp, its audio is
// turned into 44.1 kHz mono AAC when it is not already that (through the
// shared transcoder), gaps in the audio are filled with silent AAC, and the
// packer turns it into FLV tags.  Each tag is framed once for the HTTP
// players (one chunk of the chunked response) and once for the websocket
// players (one binary frame) and the same shared message goes to every
// player of that kind.  The stream's FLV timeline is kept whether anybody
// watches or not (a player joining later gets the stream's own timestamps),
// so the packager takes every frame.
//
// On a FlowcastWorker the framed pieces of a stream are gathered and handed
// to the players once per send pass (flowcast_worker.h), a video key frame
// always beginning a new run, so that each player queues one message per
// pass; on any other worker (and without one) every piece goes out at once.
// The bytes a player receives are the same either way.  Each run is also
// written once to a send file of the kind, and plain-TCP players send it
// from there (sendfile): the kernel then does not copy the stream's bytes
// once for every player, which with thousands of players was most of the
// worker's core.
//
// Timestamps: video follows the device's frame clock from 0 at the first key
// frame, stepping over backward jumps and forward jumps of more than a
// second.  Audio follows the device's audio timestamps on the same timeline
// (transcoded AAC by the transcoder's sample counts), never going backwards;
// silent frames are spaced by exact sample counts of 1024 at 44.1 kHz.
// Silence stands in only while no audio comes: device audio that arrives
// just behind the silence already sent (the transcoder's own delay) is left
// out, but ends the silence, so that the frames after it are played.
//
// Thread ownership: like its stream hub (FlowcastSource), the worker that
// owns the stream; every entry point takes the hub's lock.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "base/tolm_thread.h"
#include "net/tolm_connection.h"
#include "stream/packager.h"
#include "tolm/zuq_frame.h"

class FlvPacket;
class FlowcastWorker;
class FlvPlayerConn;
class G711AccTranscoderManager;
class Source;
class TolmFrameData;

// Runs waiting for the players that take them at their turn, at most per
// kind; past it they are handed out at once.
constexpr size_t FLOWCAST_MAX_WAITING_RUNS = 256;
// Audio arriving more than this late counts as a gap (filled with silence).
constexpr uint64_t FLOWCAST_AUDIO_GAP_MS = 500;
// A frame-clock step larger than this (or backwards) is a jump.
constexpr uint64_t FLOWCAST_VIDEO_JUMP_MS = 1000;
// Room for the AAC frames of one transcoding call.
constexpr int FLOWCAST_AAC_OUT_SIZE = 4096;

class FlvPackager : public StreamPackager {
public:
    // The packager of `source`'s FLV players; `lock` is the hub's, `batcher`
    // the flowcast worker that gathers pieces until its send pass (null: at
    // once).  The hub outlives it.
    FlvPackager(Source &source, TolmMutex &lock, FlowcastWorker *batcher);
    ~FlvPackager() override;

    // ---- what the hub calls ----
    bool wanted() const override { return true; }
    // The frame, decoded here when the device side did not.
    int package(OstnetSharedPtrMessage &msg, const TolmFrameData *decoded, bool is_key_frame) override;
    // What the stream made still goes out first; then the packer, the
    // transcoder and the timeline are dropped.
    void device_gone() override { destroy(); }
    void set_vod_file_duration(int duration) override;

    // ---- players ----
    int add_flv_conn(FlvPlayerConn *conn);
    int del_flv_conn(FlvPlayerConn *conn);
    size_t get_player_count() const { return m_http_players.count() + m_ws_players.count(); }
    size_t get_http_player_count() const { return m_http_players.count(); }
    size_t get_ws_player_count() const { return m_ws_players.count(); }
    // What the hub tells the players (what waits for them goes out first).
    void notify_players_online();
    void notify_players_offline();
    void notify_players_event(const std::string &text);
    void notify_players_vod_over();

    // One decoded frame; 0, or -1 (frame dropped: transcoding failed or the
    // video codec is neither H.264 nor H.265).
    int send_frame_to_client(TolmFrameData &frame, bool key);

    // ---- what joining players take (framed for their kind) ----
    OstnetSharedPtrMessage *get_flv_header(const FlvPlayerConn *conn);
    OstnetSharedPtrMessage *get_flv_blank_aac_header(uint32_t timestamp, const FlvPlayerConn *conn);
    bool has_audio_info() const { return (m_encode_info.infoType & ZUQ_INFO_AUDIO) != 0; }
    bool has_real_audio() const { return m_real_audio; }

    // Framing of one tag for a kind of player; null for no kind.
    static OstnetSharedPtrMessage *pack_http_chunk_data(OstnetSharedPtrMessage *tag);
    static OstnetSharedPtrMessage *pack_ws_data(OstnetSharedPtrMessage *tag);
    static OstnetSharedPtrMessage *pack_flv_data(const FlvPlayerConn *conn, OstnetSharedPtrMessage *tag);

    // Fan-out of one tag (taken over) to every player.
    int on_message(OstnetSharedPtrMessage *tag, bool key);
    static int flv_tag_callback(OstnetSharedPtrMessage *tag, bool key, void *user);
    static void flv_reset_callback(void *user);
    // Hands the framed pieces gathered since the last call, and every run
    // still waiting, to all players now (before any notice to the players,
    // so that they keep their order).
    void flush_pending();
    // The worker's send pass (and each of its stops): what was gathered
    // becomes a run that waits here, and each player takes the runs it has
    // not had yet at its own turn of the pass (take_runs), right before its
    // write.  Calling thousands of players for every run cost a walk over
    // all of them per run, each one cold in the cache; at its turn the
    // player is being worked on anyway.
    void close_pending();
    void take_runs(FlvPlayerConn *conn);
    // Runs waiting for their players, per kind.
    size_t get_waiting_runs() const { return m_http_players.runs.size() + m_ws_players.runs.size(); }
    // Bytes gathered and not yet handed over, per kind.
    size_t get_pending_http_bytes() const { return m_http_players.pending.size(); }
    size_t get_pending_ws_bytes() const { return m_ws_players.pending.size(); }
    // The worker is going away: pieces go out at once from now on.
    void detach_worker() { m_batcher = nullptr; }

    FlvPacket *get_packet() const { return m_flv_packet; }
    double get_duration() const { return m_duration; }
    uint32_t get_last_audio_pts() const { return static_cast<uint32_t>(m_last_audio_pts); }

private:
    int handle_audio(TolmFrameData &frame);
    int handle_video(TolmFrameData &frame, bool key);
    uint32_t video_pts(uint64_t t, bool key);
    // The timeline position of a device audio timestamp.
    int64_t audio_pts_of(uint64_t t) const;
    int pack_audio_frame(const uint8_t *adts, size_t size, int64_t pts);
    // The device's audio goes on: no silence while it keeps coming.
    void note_device_audio();
    void fill_silence(int64_t until);
    void destroy();
    void reset_encoder_info();
    uint64_t now_ms() const;

    Source &m_source;
    TolmMutex &m_lock;
    int m_log_handle;
    FlvPacket *m_flv_packet = nullptr;  // owned
    ZuqEncodeInfo m_encode_info;
    std::unique_ptr<G711AccTranscoderManager> m_transcoder;
    int m_transcoder_codec = 0;
    int m_transcoder_rate = 0;
    int m_transcoder_channels = 0;
    double m_duration = 0;
    bool m_video_base_flag = true;
    uint64_t m_video_base = 0;
    uint64_t m_video_last_timestamp = 0;
    uint64_t m_video_cur_timestamp = 0;
    uint64_t m_last_key_pts = 0;
    uint64_t m_video_pts_interval = 0;
    int64_t m_last_audio_pts = -1;
    uint64_t m_last_audio_arrival = 0;
    bool m_real_audio = false;    // a frame of the device's audio was packed
    bool m_device_audio = false;  // the device's audio came (packed or just behind the silence)
    // Silent frames: the sample count since the silence began and its start.
    bool m_silence_running = false;
    int64_t m_silence_start = 0;
    uint64_t m_silence_samples = 0;
    int m_audio_sample_rate = 8000;
    int m_audio_channels = 1;

    // The players of one kind and what is gathered for them.  Walking the
    // list costs no copy and no lookup per player: a player that leaves
    // during a walk leaves a hole, closed up when the walk is over; one
    // that joins during a walk is not part of it.
    struct PlayerList {
        std::vector<FlvPlayerConn *> conns;
        size_t holes = 0;
        int walking = 0;
        std::string pending;       // framed pieces not yet handed over
        bool pending_key = false;  // its first piece is a video key frame
        // Every run handed over is also written here once (the players of
        // this kind send it with sendfile); null until the first run, and
        // for good once the system gave none or a write failed.
        std::shared_ptr<TolmSendFile> file;
        bool file_failed = false;
        // Runs closed and not yet taken by every player that was joined
        // when they were closed; a player's cursor is the sequence number of
        // the next run it takes (FlvPlayerConn::run_cursor).
        struct Run {
            uint64_t seq = 0;
            OstnetSharedPtrMessage *msg = nullptr;  // owned
            TolmFileRef file;
            bool key = false;
            size_t takers = 0;
        };
        std::deque<Run> runs;
        uint64_t next_seq = 0;
        int handing = 0;
        size_t count() const { return conns.size() - holes; }
        bool empty() const { return count() == 0; }
    };
    void add_player(PlayerList &list, FlvPlayerConn *conn);
    void remove_player(PlayerList &list, FlvPlayerConn *conn);
    // Calls fn(conn, index) for every player of the list as it stands now;
    // conns[index] no longer being conn tells that it left meanwhile.
    template <class Fn>
    void for_each_player(PlayerList &list, Fn fn);
    // Frames one piece onto a kind's gathered bytes.
    static bool append_http_chunk(std::string &out, OstnetSharedPtrMessage *tag);
    static bool append_ws_frame(std::string &out, OstnetSharedPtrMessage *tag);
    void flush_list(PlayerList &list);
    // The gathered bytes become a waiting run (none without players).
    void close_run(PlayerList &list);
    // Hands `conn` the runs from its cursor on; drops the runs all took.
    void hand_runs(PlayerList &list, FlvPlayerConn *conn);
    void drop_taken(PlayerList &list);
    // Writes a run to the kind's send file: its range, or an empty one (the
    // players then send it from memory).
    TolmFileRef write_run(PlayerList &list, const char *bytes, size_t size);

    PlayerList m_http_players;
    PlayerList m_ws_players;
    FlowcastWorker *m_batcher = nullptr;  // gathers until its send pass
};
