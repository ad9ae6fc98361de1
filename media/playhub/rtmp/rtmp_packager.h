// playhub's RTMP packager: the stream's RTMP muxer, so that a frame is muxed
// once per stream and the same chunk messages go to every RTMP player, with
// the stream's send file those chunks are written to.
//
// A player gets frames from its first key frame on, with the cached sequence
// headers (AVC, and AAC when the stream has AAC audio) handed to it ahead of
// every key frame; what arrives before its first key frame could not be
// decoded and is not given to it.  Whether a player has started is its own
// flag (TolmPlayerConnection::is_stream_started), never a set of addresses:
// a new player often takes the memory of one that just left.
//
// A batched player that has not had its first key frame yet is written at
// once when that key frame is muxed (right after the read that brought it),
// not at its turn in the next send pass: a joining player then waits for
// the key frame only, not for the pass as well.  From then on it takes its
// frames in the send pass like the others.
//
// Players that take their frames in the send pass: a player on playhub's
// own worker (PlayhubWorker) is not called for every frame.  The muxed frames
// wait here, in order, and each such player takes the ones it has not had
// yet when the send pass comes to it, right before its write
// (RtmpPlayerConnection::take_pending_frames), with the same rules as if
// it had been handed each frame on arrival.  Calling thousands of players
// for every frame cost a walk over all of them per frame, each one cold in
// the cache; in the send pass the player is being worked on anyway.  A frame
// stays until every such player that was joined when it was muxed has taken
// it or left.  Before anything else reaches the players (a notice, the end
// of the device side) the waiting frames are handed out, so that nothing
// overtakes them.  Other players (not on such a worker) get every frame at
// once, as it is muxed.
//
// The send file: every muxed frame (with the sequence headers that go ahead
// of a key frame) is also written once to the stream's TolmSendFile, and the
// players' queues write it from there (sendfile), so the kernel does not
// copy the stream's bytes once per player.  The muxed messages are the same
// bytes for every player (each message starts with a full chunk header), so
// only what is a player's own (the answers, onMetaData) goes from memory.
// Without a send file (the system gave none, or a write failed) the frames
// go from memory, as before.
//
// Thread ownership: like its stream hub, it belongs to the worker that owns
// the stream and is used by that worker's thread only; the hub's lock is
// held while the hub calls it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "net/tolm_connection.h"
#include "rtmp/rtmp_media_muxer.h"
#include "stream/packager.h"
#include "stream/source.h"

class RtmpPlayerConnection;

// What the RTMP packager hands the muxed frames to: every RTMP player
// (RtmpPlayerConnection), and any other player among the hub's RTMP players
// that takes chunk messages; one that is neither gets none.
class RtmpFrameSink {
public:
    virtual ~RtmpFrameSink() = default;
    // One frame muxed for RTMP: `count` shared chunk messages of the
    // stream's muxer, in order.  The messages belong to the caller and are
    // released after the last player: a player queues copies
    // (OstnetSharedPtrMessage::copy) of what it keeps.
    virtual int on_message(OstnetSharedPtrMessage *msgs, int count, bool is_key_frame) = 0;
};

// The kind of player this packager serves, RtmpPlayerConnection's: its
// players take the frames as chunk messages from the packager, publish talk
// audio in the device's format, are told when a recording is over, start
// the transfer of a recording and are the stream's subscribers.
inline constexpr PlayerRules RTMP_PLAYER_RULES{
    .name = "m_rtmp_players",
    .frames_direct = false,
    .takes_talk_format = true,
    .takes_vod_over = true,
    .starts_vod_transfer = true,
    .subscriber = true,
    .online_line = "notify_client_device_online RtmpPlayerConnection",
    .offline_line = "source delete tolm connection, notify rtmp player",
};

// Where a muxed frame is in its stream's send file.
struct PlayhubFrameFile {
    TolmFileRef frame;              // the whole frame, the headers ahead of it included
    uint64_t header_offset = 0;     // of the sequence headers, when there are any
    std::vector<uint64_t> offsets;  // of each chunk message
};

// What a player's onMetaData tells of the stream as it is muxed: the muxer's
// media parameters and the recording's duration.
struct RtmpMediaDescription {
    int video_codec = 0;    // FLV CodecID, 7 (AVC) once a key frame was muxed
    int width = 0;
    int height = 0;
    int frame_rate = 0;
    int audio_codec = 0;    // FLV SoundFormat of the last audio tag
    int sample_rate = 0;    // Hz
    int channels = 0;
    int bit_width = 0;      // bits per sample
    int file_duration = 0;  // ms, 0 when unknown
};

// Frames waiting for the players that take them in the send pass, at most;
// past it they are handed out at once (a player that is never served must
// not make the stream's memory grow).
constexpr size_t PLAYHUB_MAX_PENDING_FRAMES = 2000;

class RtmpPackager : public StreamPackager {
public:
    // The packager of `source`'s RTMP players (the hub outlives it).
    explicit RtmpPackager(Source &source);
    ~RtmpPackager() override;

    // ---- what the hub calls ----
    bool wanted() const override;
    int package(OstnetSharedPtrMessage &msg, const TolmFrameData *decoded, bool is_key_frame) override;
    // The muxer's clock starts again (frames waiting go out first).
    void device_appeared() override;
    // What the old device side sent reaches the players before they learn
    // that it is gone; then the muxer is cleared and every player waits for
    // the next key frame and sequence headers.
    void device_gone() override;
    void set_vod_file_duration(int duration) override;
    void seek_answered() override;

    // The stream's media description as muxed so far.
    RtmpMediaDescription get_media_description() const;
    RtmpMediaMuxer *get_muxer() { return m_muxer.get(); }
    // Frames muxed so far (each muxed once, whatever the number of players).
    uint64_t get_muxed_frames() const { return m_muxed_frames; }

    // ---- players that take their frames in the send pass ----
    // A joined player (already added as an RTMP player) takes its frames
    // from now on; returns its cursor (the sequence number of the next
    // frame).
    uint64_t join_batched(RtmpPlayerConnection *player);
    // The player with this cursor leaves (before it leaves the Source).
    void leave_batched(RtmpPlayerConnection *player, uint64_t cursor);
    // Hands `player` every waiting frame from `cursor` on, with the key-frame
    // gate and the cached sequence headers; returns its new cursor.
    uint64_t hand_pending(RtmpPlayerConnection *player, uint64_t cursor);
    // The player with this cursor takes none of the waiting frames (they
    // are of a position it left); returns its new cursor.
    uint64_t pass_over_pending(uint64_t cursor);
    // Hands every waiting frame to every player that has not taken it yet.
    void flush_pending();
    size_t get_pending_frames() const { return m_pending.size(); }
    // The stream's send file (null until the first frame with players, or
    // when there is none).
    const std::shared_ptr<TolmSendFile> &get_send_file() const { return m_file; }
    size_t get_batched_players() const { return m_batched_players; }
    // Batched players joined that have not had their first key frame.
    size_t get_waiting_players() const { return m_waiting.size(); }

private:
    struct PendingFrame {
        uint64_t seq = 0;
        std::unique_ptr<OstnetSharedPtrMessage[]> msgs;  // the muxer's chunk messages
        int count = 0;
        bool key = false;
        // The cached sequence headers that go ahead of a key frame.
        std::unique_ptr<OstnetSharedPtrMessage> header;
        // Batched players that still have to take it.
        size_t takers = 0;
        // Its place in the send file; keeps the range until it is dropped.
        std::unique_ptr<PlayhubFrameFile> file;
    };
    // A player of the hub's RTMP players as the packager hands it frames:
    // what takes the chunk messages (null: nothing), and the RTMP player it
    // is, when it is one.
    struct Taker {
        TolmPlayerConnection *player = nullptr;
        RtmpFrameSink *sink = nullptr;
        RtmpPlayerConnection *rtmp = nullptr;
    };
    static Taker taker_of(TolmPlayerConnection *player);
    // One frame to one player: the key-frame gate, the headers, the frame
    // (written from the send file when `file` is given and the player is
    // an RTMP player).
    static void deliver(const Taker &to, OstnetSharedPtrMessage *msgs, int count, bool is_key_frame,
                        OstnetSharedPtrMessage *header, const PlayhubFrameFile *file);
    // Writes the frame (headers first) to the send file; null without one.
    std::unique_ptr<PlayhubFrameFile> write_to_file(OstnetSharedPtrMessage *msgs, int count,
                                                    OstnetSharedPtrMessage *header);
    void drop_taken();
    // The waiting players take the frames up to the key frame just muxed and
    // write them now; those that started leave the waiting list.
    void start_waiting_players();

    Source &m_source;
    int m_log_handle;
    std::unique_ptr<RtmpMediaMuxer> m_muxer;
    uint64_t m_muxed_frames = 0;
    std::deque<PendingFrame> m_pending;
    uint64_t m_next_seq = 0;  // sequence number of the next frame muxed
    size_t m_batched_players = 0;
    // Batched players that joined and wait for their first key frame.
    std::vector<RtmpPlayerConnection *> m_waiting;
    std::shared_ptr<TolmSendFile> m_file;
    bool m_file_failed = false;  // no send file: frames go from memory
};

// The media description of the stream `hub` packages for its RTMP players:
// its RTMP packager's, or none when the hub has no RTMP packager (a hub
// that is not playhub's, such as the framework's own Source).
std::optional<RtmpMediaDescription> rtmp_media_description(const Source &hub);
