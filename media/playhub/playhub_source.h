// playhub's own stream hub: the framework's Source with the stream's RTMP
// muxer, so that a frame is muxed once per stream and the same chunk
// messages go to every RTMP player.
//
// A player gets frames from its first key frame on, with the cached sequence
// headers (AVC, and AAC when the stream has AAC audio) handed to it ahead of
// every key frame; what arrives before its first key frame could not be
// decoded and is not given to it.  Whether a player has started is its own
// flag (TolmPlayerConnection::is_stream_started), never a set of addresses:
// a new player often takes the memory of one that just left.
//
// PlayhubServer is built with create_playhub_source as its Source maker and
// hands it to its workers, so TolmWorker::find makes this variant for every
// stream.
//
// Thread ownership: like every Source, it belongs to the worker that owns the
// stream and is used by that worker's thread only; the muxer it owns is
// touched only from there.
#pragma once

#include <string>

#include "rtmp/rtmp_media_muxer.h"
#include "stream/source.h"

class PlayhubSource : public Source {
public:
    PlayhubSource(const std::string &play_mode, const std::string &stream_name, TolmWorker *worker);
    ~PlayhubSource() override;

    // The muxer's media parameters and the recording duration (ms); the
    // sample size is given in bits.  0.
    int get_device_media_rtmp_info(int *video_codec, int *width, int *height, int *frame_rate, int *audio_codec,
                                   int *sample_rate, int *channels, int *bit_width, int *file_duration) override;

    RtmpMediaMuxer *get_muxer() { return m_muxer; }
    // Frames muxed so far (each muxed once, whatever the number of players).
    uint64_t get_muxed_frames() const { return m_muxed_frames; }

protected:
    void reset_muxer_clock() override;
    void clear_muxer() override;
    void set_vod_file_duration(int duration) override;
    int mux_rtmp_frame(OstnetSharedPtrMessage *msg, bool is_key_frame) override;

private:
    RtmpMediaMuxer *m_muxer;  // owned
    uint64_t m_muxed_frames = 0;
};

// The maker PlayhubServer hands its workers (a SourceCreator).
Source *create_playhub_source(const std::string &play_mode, const std::string &stream_name, TolmWorker *worker);
