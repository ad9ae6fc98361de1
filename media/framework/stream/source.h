// The stream hub: the meeting point of one stream on its worker.
//
// A Source joins at most one device-side connection, which receives the
// stream from a media transport (TolmConnectionZuq), and the player
// connections that watch it.  Frames from the device side are fanned out to
// every player; players' control requests (speed, seek, talk audio) go to the
// device side; the appearance and loss of the device side and of the last
// player are announced to the other side.
//
// The hub keeps its players in one list, in the order they joined, each with
// the rules of its kind (PlayerRules), which the player's own class gives:
// whether it is handed the frames themselves, whether it is told the talk
// format and the end of a recording, whether its leaving can end the stream,
// and the lines logged for it.  The hub has no rule of its own per kind, so a
// server's new kind of player joins by its rules alone.
//
// Player kinds that need the frames in a form of their own (RTMP chunks, FLV
// tags, HLS segments) get them from the hub's packagers (stream/packager.h):
// a server derives its own variant from Source that adds the packagers of
// its player kinds when it is made (add_packager), and hands a maker for it
// (SourceCreator, net/stream_makers.h) to its server when it builds it; the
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
#include <utility>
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

// How a hub treats the players of one kind.  A kind is one object that lives
// as long as the process (a constant beside its player class); the hub tells
// kinds apart by its address.  Every rule is off unless the kind sets it.
struct PlayerRules {
    // The kind's name in the hub's invariant lines.
    const char *name = "m_players";
    // Frame messages (0x0102) go to the player's on_message one by one as
    // they arrive; a kind without it gets them from its packager.
    bool frames_direct = false;
    // Told the talk audio the device takes (notify_client_talk_format): the
    // kind publishes talk audio.
    bool takes_talk_format = false;
    // Told that the recording has been sent completely (0x0208, sent_vod_over).
    bool takes_vod_over = false;
    // While one such player watches, the device side's ready notice (0x020A)
    // starts the transfer of the recording.
    bool starts_vod_transfer = false;
    // A subscriber of the stream: when such a player leaves and no player of
    // any kind is left, the stream's origin is told that nobody watches.
    // Players of other kinds keep the stream while they are there, but their
    // leaving tells nobody.
    bool subscriber = false;
    // Logged at info before the player is told the device side is up, and
    // at warn before it is told the device side is gone (none when null).
    const char *online_line = nullptr;
    const char *offline_line = nullptr;
};

// What the Source calls on a player connection of any kind.  Player
// connection classes derive from it instead of TolmConnection and give the
// rules of their kind.  The base versions do nothing and return 0.
//
// A player joins its Source with add_player from its start and leaves with
// del_player from its conn_close, and from its destructor should it still
// be joined then (the Source keys players by connection id).
//
// Thread: like every connection, used by the thread that owns it: the
// server thread until the hand-over, then the stream's worker.
class TolmPlayerConnection : public TolmConnection {
public:
    using TolmConnection::TolmConnection;

    // The rules of this player's kind (the same object for every player of
    // the kind, for the player's whole life).
    virtual const PlayerRules &player_rules() const = 0;

    // The stream's device side is up (its handshake is done).
    virtual int notify_client_device_online();
    // The stream's device side is gone; the player ends itself.
    virtual int notify_client_device_offline();
    // The talk audio the device takes (a player that publishes talk audio
    // converts it to that).
    virtual int notify_client_talk_format(const DeviceTalkFormat &format);
    // The device side answered a seek: what it sends from here on is of the
    // new position (a player that takes the frames itself drops those of
    // the old one until then).
    virtual void notify_client_seek_answered() {}

    // Whether this player has had its first key frame of the stream (a
    // server's Source variant that gates its players on the key frame keeps
    // it).  The flag lives on the player: a new player is never taken for
    // an old one, whatever memory or socket number it reuses.
    bool is_stream_started() const { return m_stream_started; }
    void set_stream_started(bool started) { m_stream_started = started; }

private:
    bool m_stream_started = false;
};

class Source : public WorkerStream {
public:
    // One player of the hub with the rules of its kind, taken when it joined.
    struct Player {
        TolmPlayerConnection *conn;
        const PlayerRules *rules;
    };
    // The players by connection id (never reused, unlike a socket number: a
    // player that took the number of one whose socket is already released
    // is a player of its own).  Ids grow, so the order is the join order.
    using PlayerList = std::map<uint64_t, Player>;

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
    // A player joins with the rules of its kind (a player already in stays
    // as it is); the player must not be null.  0.
    int add_player(TolmPlayerConnection *conn);
    // A player leaves; it must be in (a broken invariant stops the process).
    // When it was a subscriber and no player is left, the stream's origin is
    // told (last_subscriber_left).  0.
    int del_player(TolmPlayerConnection *conn);
    bool has_player(const TolmPlayerConnection *conn) const;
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
    // Every player as it is now, in join order (a packager hands frames to
    // the players of its kind).
    const PlayerList &get_players() const { return m_players; }

    // ---- the upstream ----
    // A subscriber wants the stream: without a device side and without a
    // connect in progress the hub makes its upstream (the hub's own factory
    // when one was set, else the requesting server's) and starts it, and
    // counts a connect in progress.  0 (started, or nothing to do), or -1
    // when it could not be started (also when neither has a factory).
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
    bool is_idle() const override;

    // Number of players of all kinds (a server's variant that keeps players
    // of its own elsewhere counts them too).
    virtual size_t get_client_count() const { return m_players.size(); }
    // Number of players of one kind.
    size_t get_player_count(const PlayerRules &kind) const;

    const std::string &get_play_mode() const { return m_play_mode; }
    PlayMode play_mode() const { return m_mode; }
    const std::string &get_stream_name() const { return m_stream_name; }
    // The stream name for a log line.  Streams of the other play modes than
    // "live" are named device, channel and session id joined by "_"; the
    // session id (a link key, which may be the play token) is masked: what
    // follows the second "_" is cut to its first 8 characters and "...".
    std::string stream_name_log_form() const override;
    TolmWorker *get_worker() const { return m_worker; }
    // The configuration of the server this stream runs in (through its
    // worker; tolm_unconfigured() without one).
    TolmConfig &config() const;
    int get_log_handle() const { return m_log_handle; }

protected:
    void notify_all_offline();
    // The last subscriber left: the upstream is told (stop), or, for a
    // device side the hub did not open itself, the device side.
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
    PlayerList m_players;
    // How many players of each kind are in (kinds that have one or more).
    std::vector<std::pair<const PlayerRules *, size_t>> m_kinds;
    TolmConnection *m_device = nullptr;
    std::unique_ptr<Upstream> m_upstream;
    std::vector<std::unique_ptr<StreamPackager>> m_packagers;
    const DecodedFrame *m_decoded = nullptr;  // while send_frame hands it out
    UpstreamFactory m_upstream_factory;
    TolmMutex m_lock;
    TolmWorker *m_worker;

private:
    // Whether a player of a kind with `rule` set is in.
    bool any_player_with(bool PlayerRules::*rule) const;
    // Calls fn for each player of a kind with `rule` set (every player when
    // `rule` is null), in join order, that is still in when its turn comes:
    // a call-back may make players leave.
    template <class Fn>
    void for_each_player(bool PlayerRules::*rule, Fn &&fn);
};

// The maker of the framework's own Source, for a server or worker with no
// variant of its own.
SourceCreator framework_source_creator();
