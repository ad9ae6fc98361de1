// The upstream of a stream hub: where a Source gets its stream from when a
// player asks for one that has no device side yet.
//
// A server is built with an UpstreamFactory beside its SourceCreator
// (TolmServer's constructor); every Source of the server asks that factory
// for an Upstream when its first subscriber wants the stream
// (Source::open_upstream), starts it, and tells it when the last subscriber
// has left (stop).  The subscribers' requests towards the stream's origin
// (a key frame, playback speed and seeks, talk audio, the start of a
// recording's transfer) go to it as commands.  An upstream feeds the hub
// through the hub's device side (Source::add_device_conn): the Tolm pull
// enters its TolmConnectionZuq there once the connect is made.
//
// The pull of today is the Tolm one (TolmUpstream, stream/tolm_upstream.h:
// an outgoing connect to a first-level media transport or to the recording
// playback service); other kinds of pull (RTSP, RTMP, a vendor SDK) are
// further factories.
//
// Which public key the Tolm handshake announces depends on the kind of
// player that asked for the stream (UpstreamKeyRule): that choice lives here
// once, with the kind as data, instead of in every player class.
//
// Thread: an Upstream belongs to its hub and so to the stream's worker; it
// is made, started, stopped and commanded on that worker's thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/stream_makers.h"

class OstnetSharedPtrMessage;
class Source;
class TolmConnection;
class TolmServer;

// The kind of player that asks a hub for its stream.
enum class SubscriberKind { Rtmp, Rtsp, Hls, Flv };

// Where the public key of an upstream's handshake comes from.
enum class UpstreamKeyRule {
    Server,           // this process's own RSA public key
    PlayerOrServer,   // the key the player holds, the server's when it holds none
    Player,           // the key the player holds (its token check filled it in)
};

// The rule of each kind of player.
UpstreamKeyRule upstream_key_rule(SubscriberKind kind);
// The key an upstream announces for a player of `kind` holding `player_key`
// (server may be null: then only the player's key is known).
std::string upstream_public_key(SubscriberKind kind, const std::string &player_key, const TolmServer *server);

// What a player knows of the stream it asks for.
struct UpstreamRequest {
    SubscriberKind kind = SubscriberKind::Rtmp;
    // The pull URL ("tolm://host[:port]/mode/device?token=...").
    std::string pull_url;
    // The log handle of the upstream's own lines (the player's plus 1).
    int log_handle = 1;
    std::string stream_name;
    std::string device_id;
    std::string channel_id;
    int stream_type = -1;
    // The public key the player holds (see UpstreamKeyRule).
    std::string player_public_key;
    TolmServer *server = nullptr;
};

// A request of the subscribers towards the stream's origin.
struct UpstreamCommand {
    enum class Type {
        KeyFrame,    // a player joined a running stream: ask for a key frame
        Speed,       // playback speed (`text`)
        FileSeek,    // playback position in the file (`number`)
        TimeSeek,    // playback time, ms (`number`)
        StartVod,    // start the transfer of a recording or download
        Talk,        // talk audio towards the device (`msg`, a frame)
    };
    Type type = Type::KeyFrame;
    std::string text;
    uint64_t number = 0;
    OstnetSharedPtrMessage *msg = nullptr;
};

// The request of a player connection of `kind`: its pull URL, its log
// handle plus 1, its stream name, device, channel, stream type, key and
// server.
UpstreamRequest upstream_request_of(const TolmConnection &player, SubscriberKind kind);

// Applies a command to a device-side connection (the device side of a hub
// with no upstream of its own, and the Tolm pull's connection); the result
// of the connection's call, or -1 without a connection.
int apply_upstream_command(TolmConnection *device, const UpstreamCommand &cmd);

class Upstream {
public:
    virtual ~Upstream() = default;
    // Begins to pull the stream for `hub` on the hub's worker; 0, or -1
    // (nothing was started).
    virtual int start(Source &hub) = 0;
    // The hub's last subscriber left.  The upstream ends now or later by
    // its own rule (a live Tolm pull waits for the client time-out).
    virtual void stop() = 0;
    // A subscriber's request (UpstreamCommand); 0 or -1.
    virtual int command(const UpstreamCommand &cmd) = 0;
};

// UpstreamFactory (net/stream_makers.h) makes these.
