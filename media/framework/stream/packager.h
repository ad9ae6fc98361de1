// The packaging of one stream for one kind of player.
//
// A player kind that needs the stream's frames in a form of its own (RTMP
// chunks, FLV tags, HLS segments) gets them from a packager: one per stream
// and kind, made once and kept on the stream hub (Source::add_packager).  The
// hub hands every frame of its device side to each packager that has players
// to package for, once, by reference, with the device side's decoding when
// there is one; what the packager makes (and the send file it writes it to,
// if it keeps one) is its own, and it hands that to the players of its kind.
// The hub also tells its packagers when a device side appears or goes away
// and when the recording's duration is announced.
//
// Thread: like the hub, the stream's worker only; the hub holds its lock
// while it calls a packager.
#pragma once

class OstnetSharedPtrMessage;
class TolmFrameData;

class StreamPackager {
public:
    StreamPackager() = default;
    virtual ~StreamPackager() = default;
    StreamPackager(const StreamPackager &) = delete;
    StreamPackager &operator=(const StreamPackager &) = delete;

    // Whether a frame now would reach anybody: a packager without players
    // is not handed frames (nothing is packaged for nobody).
    virtual bool wanted() const = 0;
    // One frame message (0x0102) of the device side; `decoded` is its
    // decoding when the device side decoded it (its data pointer points into
    // the message's bytes), null when the packager must decode the message
    // itself.  The message stays the caller's: a packager keeps copies
    // (OstnetSharedPtrMessage::copy) or its own output.  0, or -1 when the
    // frame could not be packaged.
    virtual int package(OstnetSharedPtrMessage &msg, const TolmFrameData *decoded, bool is_key_frame) = 0;
    // A device side appeared: the packaging clock starts again.
    virtual void device_appeared() {}
    // The device side went away: what was packaged of it reaches the
    // players first, then the packaging state is dropped.
    virtual void device_gone() {}
    // Duration of the recording being played (0x0207), as announced.
    virtual void set_vod_file_duration(int duration) { (void)duration; }
    // The device side answered a seek (0x0204 by position, 0x0206 by time):
    // the frames after the answer are of the new position.
    virtual void seek_answered() {}
};
