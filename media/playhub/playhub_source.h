// playhub's own stream hub: the framework's Source with the stream's RTMP
// packager (rtmp/rtmp_packager.h: the muxer, the frames waiting for the
// players that take them in the send pass, the stream's send file), added to
// the hub's packagers when the hub is made.  A frame is muxed once per
// stream and the same chunk messages go to every RTMP player.
//
// PlayhubServer is built with create_playhub_source as its Source maker and
// hands it to its workers, so TolmWorker::find makes this variant for every
// stream.
//
// Thread ownership: like every Source, it belongs to the worker that owns the
// stream and is used by that worker's thread only; the packager it owns is
// touched only from there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "rtmp/rtmp_packager.h"
#include "stream/source.h"

class RtmpPlayerConnection;

class PlayhubSource : public Source {
public:
    PlayhubSource(const std::string &play_mode, const std::string &stream_name, TolmWorker *worker);
    ~PlayhubSource() override;

    // The stream's RTMP packager (made with the hub, kept until it goes).
    RtmpPackager &get_rtmp_packager() { return m_rtmp; }

    RtmpMediaMuxer *get_muxer() { return m_rtmp.get_muxer(); }
    // Frames muxed so far (each muxed once, whatever the number of players).
    uint64_t get_muxed_frames() const { return m_rtmp.get_muxed_frames(); }

    // Notices and the end of a recording reach the players after the
    // frames that wait for them.
    int send_to_all_client(OstnetSharedPtrMessage *msg, bool is_key_frame) override;

    // ---- players that take their frames in the send pass (the packager's) ----
    // Hands every waiting frame to every player that has not taken it yet.
    void flush_pending();
    size_t get_pending_frames() const { return m_rtmp.get_pending_frames(); }
    const std::shared_ptr<TolmSendFile> &get_send_file() const { return m_rtmp.get_send_file(); }
    size_t get_batched_players() const { return m_rtmp.get_batched_players(); }
    size_t get_waiting_players() const { return m_rtmp.get_waiting_players(); }

private:
    RtmpPackager &m_rtmp;  // one of the hub's packagers
};

// The maker PlayhubServer hands its workers (a SourceCreator).
Source *create_playhub_source(const std::string &play_mode, const std::string &stream_name, TolmWorker *worker);
