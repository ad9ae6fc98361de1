// The stream hub: the meeting point of one stream on its worker.
//
// A Source joins at most one device-side connection, which receives the
// stream from a media transport (TolmConnectionZuq), and the player
// connections that watch it, by kind: RTMP players, RTSP players and HTTP API
// connections.  Frames from the device side are fanned out to every player;
// players' control requests (speed, seek, talk audio) go to the device side;
// the appearance and loss of the device side and of the last player are
// announced to the other side.
//
// The framework's Source hands RTSP players the frames themselves.  Player
// kinds that need the frames in a form of their own (RTMP chunks, FLV tags,
// HLS segments) get them from the hub's packagers (stream/packager.h): a
// server derives its own variant from Source that adds the packagers of its
// player kinds when it is made (add_packager), and hands a maker for it
// (SourceCreator, net/tolm_worker.h) to its server when it builds it; the
// server hands it on to every worker it makes.
//
// Thread: a Source belongs to the worker that owns its stream and is used by
// that worker's thread only.  Its lock (recursive) is held by the add, delete
// and notify operations while connections are called back, so a connection
// that leaves from inside such a call-back (a non-live device side closing
// when its last player leaves) may re-enter the Source on the same thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/play_mode.h"
#include "base/tolm_thread.h"
#include "net/tolm_connection.h"
#include "stream/packager.h"
#include "stream/upstream.h"

class DecodedFrame;
class TolmFrameData;
class TolmConfig;
class TolmWorker;
class OstnetSharedPtrMessage;

// The audio a device takes for talk, as its device side announces it: the
// codec number its Tolm frames carry, the sample rate (Hz), the channels and
// the bits per sample (0 where the announcement leaves one out).
struct DeviceTalkFormat {
    int codec = 0;
    int sample_rate = 0;
    int channels = 0;
    int bit_width = 0;
};

// What the Source calls on a player connection of any kind (RTMP, RTSP, the
// HTTP API).  Player connection classes derive from it instead of
// TolmConnection.  The base versions do nothing and return 0.
//
// A player joins its Source with the add operation of its kind from its
// start and leaves with the matching delete operation from its conn_close,
// and from its destructor should it still be joined then (the Source keys
// players by connection id).
//
// Thread: like every connection, used by the thread that owns it: the
// server thread until the hand-over, then the stream's worker.
class TolmPlayerConnection : public TolmConnection {
public:
    using TolmConnection::TolmConnection;

    // The stream's device side is up (its handshake is done).
    virtual int notify_client_device_online();
    // The stream's device side is gone; the player ends itself.
    virtual int notify_client_device_offline();
    // The talk audio the device takes (a player that publishes talk audio
    // converts it to that).
    virtual int notify_client_talk_format(const DeviceTalkFormat &format);

    // Whether this player has had its first key frame of the stream (a
    // server's Source variant that gates its players on the key frame keeps
    // it).  The flag lives on the player: a new player is never taken for
    // an old one, whatever memory or socket number it reuses.
    bool is_stream_started() const { return m_stream_started; }
    void set_stream_started(bool started) { m_stream_started = started; }

private:
    bool m_stream_started = false;
};

class Source {
public:
    // Players of one kind by connection id (never reused, unlike a socket
    // number: a player that took the number of one whose socket is already
    // released is a player of its own).
    using PlayerMap = std::map<uint64_t, TolmPlayerConnection *>;

    // Created only through TolmWorker::find (by the worker's SourceCreator).
    Source(const std::string &play_mode, const std::string &stream_name, TolmWorker *worker);
    virtual ~Source();

    Source(const Source &) = delete;
    Source &operator=(const Source &) = delete;

    // ---- device side ----
    // A second device side for the stream is refused (closed at once).
    // Returns 0, or -1 when the newcomer was refused.
    virtual int add_device_conn(TolmConnection *conn);
    virtual int del_device_conn(TolmConnection *conn);
    bool is_device_has_stream() const { return m_device != nullptr; }
    TolmConnection *get_device_conn() const { return m_device; }
    // Device side ready: tell every player.
    virtual int notify_client_device_online();

    // ---- players ----
    int add_rtmp_client_conn(TolmPlayerConnection *conn);
    int add_rtsp_client_conn(TolmPlayerConnection *conn);
    int add_http_conn(TolmPlayerConnection *conn);
    int del_rtmp_client_conn(TolmPlayerConnection *conn);
    int del_rtsp_client_conn(TolmPlayerConnection *conn);
    int del_http_conn(TolmPlayerConnection *conn);
    // A player joined while the device side is up: tell the device side
    // (a live device side asks for a key frame).  The device side must exist.
    int notify_device_client_online();

    // ---- player to device ----
    // Talk audio towards the device: only a Tolm device side takes it.
    int send_to_device(OstnetSharedPtrMessage *msg, int unused_int, void *unused_ptr);
    int notify_device_vod_speed(const std::string &speed);
    int notify_device_vod_file_skip(int pos);
    int notify_device_vod_time_skip(uint64_t time_ms);

    // ---- device to players ----
    // One message from the device side (frame 0x0102, or the notices 0x0207,
    // 0x0208, 0x020A) to every player; 0 or -1.
    virtual int send_to_all_client(OstnetSharedPtrMessage *msg, bool is_key_frame);
    // One frame the device side decoded: handed to every player as its
    // message (send_to_all_client), its decoding available meanwhile to
    // whoever packages it (decoded_of).  The result of send_to_all_client.
    int send_frame(DecodedFrame &frame);
    // The decoding of `msg` when it is the frame being handed out now
    // (send_frame); null otherwise (the message then has to be decoded).
    const TolmFrameData *decoded_of(const OstnetSharedPtrMessage *msg) const;
    // A device event (0x0301 to 0x030F) that ends the stream, with its
    // detail value (the type again when it carries none), just before the
    // device side closes.  Players that can show it override; nothing here.
    virtual void notify_client_event(int type, int value)
    {
        (void)type;
        (void)value;
    }
    // The device side announced the audio its device takes for talk: the
    // players that publish talk audio (they join as RTMP players) are told.
    int notify_talk_format(const DeviceTalkFormat &format);

    // ---- the packagers ----
    // Adds a packager of the stream (kept until the hub goes); frames, the
    // device side's coming and going and the recording's duration reach the
    // packagers in the order they were added.  Returns it.
    StreamPackager &add_packager(std::unique_ptr<StreamPackager> packager);
    size_t get_packager_count() const { return m_packagers.size(); }
    // The first of the hub's packagers that is a `P` (the packager of one
    // player kind, which that kind's players ask about the stream as it is
    // packaged for them), or null when the hub has none.
    template <class P>
    P *find_packager() const
    {
        for (const std::unique_ptr<StreamPackager> &p : m_packagers) {
            if (P *found = dynamic_cast<P *>(p.get())) return found;
        }
        return nullptr;
    }
    // The players of one kind as they are now (packagers hand them frames).
    const PlayerMap &get_rtmp_players() const { return m_rtmp_players; }

    // ---- the upstream ----
    // A subscriber wants the stream: without a device side and without a
    // connect in progress the hub makes its upstream (the hub's own factory
    // when one was set, else the requesting server's, else the Tolm pull)
    // and starts it, and counts a connect in progress.  0 (started, or
    // nothing to do), or -1 when it could not be started.
    int open_upstream(const UpstreamRequest &request);
    // The upstream last opened (null before the first); it stays until the
    // next one replaces it or the hub goes.
    Upstream *get_upstream() const { return m_upstream.get(); }
    // Makes this hub's upstreams with `factory` instead of its server's.
    void set_upstream_factory(UpstreamFactory factory) { m_upstream_factory = std::move(factory); }

    // ---- outgoing connects in progress (never below 0) ----
    void inc_connecting() { ++m_connecting; }
    void dec_connecting()
    {
        if (m_connecting > 0) --m_connecting;
    }
    int get_connecting() const { return m_connecting; }

    // No device side, no player of any kind and no connect in progress: the
    // worker may remove the Source (and does after a while).
    // A server's variant with players of its own kind overrides it.
    virtual bool is_idle() const;

    // Number of players of all kinds (a server's variant with players of
    // its own kind counts them too).
    virtual size_t get_client_count() const { return m_tolm_https.size() + m_rtmp_players.size() + m_rtsp_players.size(); }
    size_t get_rtmp_count() const { return m_rtmp_players.size(); }
    size_t get_rtsp_count() const { return m_rtsp_players.size(); }
    size_t get_http_count() const { return m_tolm_https.size(); }

    const std::string &get_play_mode() const { return m_play_mode; }
    PlayMode play_mode() const { return m_mode; }
    const std::string &get_stream_name() const { return m_stream_name; }
    // The stream name for a log line.  Streams of the other play modes than
    // "live" are named device, channel and session id joined by "_"; the
    // session id (a link key, which may be the play token) is masked: what
    // follows the second "_" is cut to its first 8 characters and "...".
    std::string stream_name_log_form() const;
    TolmWorker *get_worker() const { return m_worker; }
    // The configuration of the server this stream runs in (through its
    // worker; tolm_unconfigured() without one).
    TolmConfig &config() const;
    int get_log_handle() const { return m_log_handle; }

protected:
    int add_client(PlayerMap &m, TolmPlayerConnection *conn, const char *kind);
    int del_client(PlayerMap &m, TolmPlayerConnection *conn, const char *kind);
    void notify_all_offline();
    // The last RTMP or RTSP player left: the upstream is told (stop), or,
    // for a device side the hub did not open itself, the device side.
    void last_subscriber_left();
    // A request towards the stream's origin: to the upstream when the hub
    // opened one, else to the device side directly.
    int command_upstream(const UpstreamCommand &cmd);
    // Starts the transfer of a recording or download (0x020A), once per
    // notice however many kinds of players there are.
    void start_vod_transfer();

    std::string m_play_mode;
    PlayMode m_mode;  // what m_play_mode names
    std::string m_stream_name;
    int m_connecting = 0;
    int m_log_handle = 1;
    PlayerMap m_tolm_https;
    PlayerMap m_rtmp_players;
    PlayerMap m_rtsp_players;
    TolmConnection *m_device = nullptr;
    std::unique_ptr<Upstream> m_upstream;
    std::vector<std::unique_ptr<StreamPackager>> m_packagers;
    const DecodedFrame *m_decoded = nullptr;  // while send_frame hands it out
    UpstreamFactory m_upstream_factory;
    TolmMutex m_lock;
    TolmWorker *m_worker;
};

