// dash's stream hub: the framework's Source with the stream's HLS packager
// (hls_packager.h: the MPEG-TS and fMP4 segmenters and the G.711/PCM-to-AAC
// transcoder, on the hub's packager list) and dash's own player connections
// (HlsPlayerConnection, HTTP and HTTPS alike).
//
// A finished segment wakes the player requests that wait for it: an H.264
// stream is served as TS to every player, an H.265 stream as fMP4 to Apple
// clients and as TS to all others.
//
// Recordings ("vod") are packaged the same way; the first ready notice of
// the playback service starts the transfer, and when the recording is over
// (play-over notice, or the upstream side closing) the playlists are
// finished with EXT-X-ENDLIST and stay served from memory until nobody
// fetches them.  A live stream whose upstream side goes away loses its
// segments and closes its players.
//
// Thread: like every Source, it belongs to the worker that owns the stream
// and is used by that worker's thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "hls_packager.h"
#include "net/tolm_worker.h"
#include "stream/source.h"
#include "tolm/zuq_frame.h"

class DashConfig;
class HlsManager;
class HlsFmp4Manager;
class HlsPlayerConnection;
class OstnetSharedPtrMessage;

// Segments kept in memory per packager.
constexpr int DASH_KEPT_SEGMENTS = 20;
// Stream time without a key frame after which one is asked for (ms).
constexpr int DASH_KEY_FRAME_WATCH_MS = 2400;
// Segments kept in their own mappings per stream: a second copy of the
// packager's bytes, so only the newest few, which are what players ask for
// (the playlist lists three target durations).
constexpr size_t DASH_MAPPED_LIMIT = 4;
// Segment URIs with their viewer's token kept per stream (then cleared).
constexpr size_t DASH_TOKEN_CACHE_LIMIT = 4096;
// Viewers whose rendered playlists a stream keeps, per kind.
constexpr size_t DASH_RENDERED_LIMIT = 1024;
// At a segment's completion the held playlist answers of a stream go out in
// order, each as soon as fewer than this many of its players are fetching a
// segment body: the players then fetch one after the other at the speed of
// the sockets, not all at once, sharing the core so that all finish late.
constexpr size_t DASH_FETCHES_IN_FLIGHT = 128;
// Bytes a plain player socket holds unsent (TCP_NOTSENT_LOWAT): a segment
// body is fed in as the socket sends, so a fetch stays in flight until
// nearly all of it has left.
constexpr int DASH_UNSENT_LIMIT = 131072;
// A fetch counts against that limit for this long at most (ms), so that a
// slow or silent player holds nobody up for longer.
constexpr uint64_t DASH_FETCH_HOLD_MS = 250;
// Capacity of the transcoder's output for one input frame.
constexpr int DASH_AAC_OUT_CAPACITY = 8192;

// A finished segment's bytes in a sealed in-memory file of their own (and a
// read-only mapping of it): filled once, then never changed, and released
// when its last holder lets go.  Player sockets are given the file's pages
// by reference (sendfile): the kernel keeps a page alive while a socket
// still holds it, and the seals forbid any write, so what a slow player
// receives cannot change under it.  Without such a file (memfd refused) the
// bytes live in an anonymous mapping and are copied into the sockets.
class DashMappedSegment {
public:
    // Null when no mapping can be made.
    static std::shared_ptr<const DashMappedSegment> make(const char *bytes, size_t size);
    ~DashMappedSegment();
    DashMappedSegment(const DashMappedSegment &) = delete;
    DashMappedSegment &operator=(const DashMappedSegment &) = delete;
    const char *data() const { return m_data; }
    size_t size() const { return m_size; }
    // The sealed file, or -1.
    int fd() const { return m_fd; }

private:
    DashMappedSegment(char *data, size_t size, size_t mapped, int fd)
        : m_data(data), m_size(size), m_mapped(mapped), m_fd(fd)
    {
    }
    char *m_data;
    size_t m_size;
    size_t m_mapped;
    int m_fd;
};

class DashSource : public Source {
public:
    // `config` is the configuration of the server the stream runs in (it
    // outlives the stream): the segment lengths of its packagers.
    DashSource(const std::string &play_mode, const std::string &stream_name, TolmWorker *worker,
               const DashConfig &config);
    ~DashSource() override;

    const DashConfig &dash_config() const { return m_dash_config; }

    // ---- upstream side ----
    int send_to_all_client(OstnetSharedPtrMessage *msg, bool is_key_frame) override;
    int del_device_conn(TolmConnection *conn) override;
    // One decoded frame (timestamps in ms); 0 or -1 (frame dropped).
    int send_frame_to_fragment(const ZuqFrameInfo &frame, const ZuqEncodeInfo &info, bool key)
    {
        return m_hls.send_frame_to_fragment(frame, info, key);
    }

    // ---- players ----
    size_t get_client_count() const override;
    bool is_idle() const override;
    void add_hls_file_http_conn(HlsPlayerConnection *conn);
    void del_hls_file_http_conn(HlsPlayerConnection *conn);
    size_t get_hls_player_count() const { return m_players.size(); }

    // ---- what the front end reads ----
    // The stream's segments can be served: an upstream side is attached, or
    // a finished recording is kept.
    bool has_media() const;
    bool is_h265() const { return m_hls.is_h265(); }
    bool is_finished() const { return m_finished; }
    // The playlist for one viewer (segment URIs signed for the viewer);
    // empty when there is none (yet).
    std::string get_hls_m3u8(const std::string &tenant_id, const std::string &user_id);
    std::string get_hls_fmp4_m3u8(const std::string &tenant_id, const std::string &user_id);
    // A kept segment (new message owned by the caller), or null.
    OstnetSharedPtrMessage *get_hls_ts(const std::string &name);
    OstnetSharedPtrMessage *get_hls_fmp4(const std::string &name);
    // A kept segment in its own mapping (made at its first request and kept
    // while the packager keeps the segment), or null.
    std::shared_ptr<const DashMappedSegment> get_mapped_segment(const std::string &name, bool fmp4);
    size_t get_mapped_count() const { return m_mapped.size(); }
    // The segment of that name is being produced.
    bool is_need_to_wait_seg(const std::string &name) const;

    // ---- paced release of held playlist answers (worker thread) ----
    // A player released from the queue (or sending a segment body) starts
    // fetching; it stops when the body is in its socket, when it asks for a
    // playlist again, when it leaves, or after DASH_FETCH_HOLD_MS.
    void fetch_begin(HlsPlayerConnection *conn);
    void fetch_end(HlsPlayerConnection *conn);
    // Answers queued playlist requests as far as the limit allows; true
    // when some are still queued (the worker calls again after its wait).
    bool release_held_playlists();
    size_t get_held_playlist_count() const { return m_held_count; }
    size_t get_fetch_count() const { return m_fetching; }

    // ---- packager call-backs ----
    void notify_http_live_ts_package_complete(const char *type, const std::string &name);
    void notify_http_live_fmp4_package_complete(const char *type, const std::string &name);
    // The video codec or picture size changed: Apple players reload.
    void notify_codec_change();
    // One AAC frame with its ADTS header (transcoder output).
    int aac_encoder_callback(const uint8_t *data, int size, int64_t timestamp)
    {
        return m_hls.aac_encoder_callback(data, size, timestamp);
    }

    HlsPackager &get_hls_packager() { return m_hls; }
    HlsManager *get_ts_packager() const { return m_hls.get_ts_packager(); }
    HlsFmp4Manager *get_fmp4_packager() const { return m_hls.get_fmp4_packager(); }
    const ZuqEncodeInfo &get_stored_info() const { return m_hls.get_stored_info(); }

private:
    void delete_packagers();
    void finish_recording();
    std::string render(bool fmp4, const std::string &tenant_id, const std::string &user_id);
    // Wakes the players of one kind (TS or fMP4) at a segment completion:
    // waiting segment requests at once, held playlists through the queue.
    void wake_players(bool fmp4_players, const char *type, const std::string &name);
    // Whether `conn` is still the player of connection id `id` (entries of
    // the held and fetch queues outlive their players).
    bool is_current(const HlsPlayerConnection *conn, uint64_t id) const;
    void expire_fetches(uint64_t now_ms);

    const DashConfig &m_dash_config;
    HlsPackager &m_hls;  // one of the hub's packagers
    std::map<uint64_t, HlsPlayerConnection *> m_players;  // by connection id
    bool m_finished = false;
    bool m_vod_started = false;
    // Signed segment URIs by (segment, expiry, tenant, user), valid for the
    // stream secret whose digest is kept beside them.
    std::unordered_map<std::string, std::string> m_token_cache;
    std::map<std::string, std::shared_ptr<const DashMappedSegment>> m_mapped;
    std::list<std::string> m_mapped_order;  // oldest first
    uint64_t m_token_cache_secret = 0;
    // Rendered playlists of each kind (TS, fMP4) by viewer (tenant, user):
    // every reload gets the same text until the playlist changes (its
    // stamp) or the stream secret does.
    struct RenderedPlaylist {
        uint64_t stamp = 0;
        uint64_t secret = 0;
        std::string text;
    };
    std::unordered_map<std::string, RenderedPlaylist> m_rendered[2];
    struct HeldEntry {
        HlsPlayerConnection *conn;
        uint64_t id;
    };
    std::deque<HeldEntry> m_held;  // in the order the players were woken
    size_t m_held_count = 0;       // entries still waiting
    struct FetchEntry {
        uint64_t since_ms;
        HlsPlayerConnection *conn;
        uint64_t id;
        uint64_t gen;
    };
    std::deque<FetchEntry> m_fetches;  // oldest first
    size_t m_fetching = 0;
    bool m_releasing = false;

public:
    int get_key_frame_requests() const { return m_hls.get_key_frame_requests(); }
};

// The clock of the paced release (steady, ms).
uint64_t dash_pace_clock_ms();

// The maker handed to the server (TolmServer's Source creator): its streams
// read `config`.
SourceCreator dash_source_creator(const DashConfig &config);
