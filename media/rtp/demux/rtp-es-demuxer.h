// The receiving end of one RTP media: RTP (and RTCP) packets in, whole
// elementary-stream frames out to a frame sink.
//
// Packets are put back in order by the reorder queue (its policy given by
// the owner), counted by the RTP session for receiver reports, and cut into
// units by the payload unpacker that the encoding name picks from a payload
// table (the stack's, or a server's own).  What a unit becomes depends on the
// encoding name the session announced (never on the payload type number):
// - "MP2P" (an MPEG program stream over RTP): the PS bytes go through the
//   PS demultiplexer, which hands out the video access units and audio
//   frames of the program;
// - "dahua" (a camera vendor's framed payload): each frame carries its own
//   type, codec and camera clock;
// - "H264", "H265"/"HEVC": the NAL units of one picture are gathered into
//   one access unit (ended by the marker bit or a new timestamp), with the
//   stored parameter sets put in front of each key frame that lacks an SPS;
// - "PCMA", "PCMU": each unit is one audio frame;
// - "vnd.onvif.metadata" (ONVIF metadata): the packets of one XML document
//   (one RTP time stamp, its last packet marked) become one frame;
// - "MPEG4-GENERIC": each AAC unit gets an ADTS header (set_aac gives the
//   rate and channels), "MP4A-LATM" units are handed on as they come.
// - any other audio encoding, when the options allow it: each unit is one
//   audio frame (the common unpacker when the table has none for it).
// Video is held back until the first key frame, and again after a loss
// inside a picture, until the next one; or, for an owner that hands every
// picture on (hold_until_key off), nothing is held back and each frame
// says whether packets were lost since the one before.  Key frames that
// come without an SPS get the stored parameter sets: those the owner
// seeded (an SDP's sprop-parameter-sets), replaced by the stream's own
// when the options say so.  A server seen to set the marker bit after
// every slice of a picture has its pictures ended by the time stamp only.
// Every buffer is bounded by the options: the PS bytes held over, an
// access unit, the parameter sets.  A change of payload type inside the
// stream is logged and the unpacker kept (re-creating it would drop the
// unit being assembled).
//
// An owner that keeps its own reorder queue and RTP session (receiver
// reports, BYE) makes the demuxer without them (own_queue off) and feeds
// it its packets in sequence order through unpack().
//
// Thread: one demuxer belongs to its owner's thread (a device connection's
// worker, a pulling session's worker); nothing is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codec/mpeg4_aac.h"
#include "mpeg/mpeg-ps.h"
#include "rtp/payload/rtp-payload.h"
#include "rtp/rtp-queue.h"
#include "tolm/zuq_frame.h"

struct rtp_packet_t;
struct rtp_context;
struct rtcp_msg_t;

// What a frame is.
enum EsFrameKind {
    ES_FRAME_AUDIO = 0,
    ES_FRAME_KEY = 1,    // a key video frame
    ES_FRAME_VIDEO = 2,  // any other video frame
    ES_FRAME_OTHER = 3,  // a vendor frame of no media kind (kept as it came)
    ES_FRAME_METADATA = 7,  // one ONVIF metadata document
};

// Zuq frame types of the kinds (the framework's frame header codes).
constexpr uint32_t ES_ZUQ_AUDIO = 249;
constexpr uint32_t ES_ZUQ_KEY = 250;
constexpr uint32_t ES_ZUQ_VIDEO = 251;
constexpr uint32_t ES_ZUQ_OTHER = 252;

// One frame handed to the sink; the record and the bytes it points to are
// valid during the call only.
struct EsFrameInfo {
    const uint8_t *data = nullptr;
    size_t bytes = 0;
    EsFrameKind kind = ES_FRAME_VIDEO;
    uint32_t frame_type = ES_ZUQ_VIDEO;  // the Zuq frame type of the kind
    bool key = false;
    // PSI_STREAM_* of mpeg-types.h: H.264, H.265, AAC, G.711 A-law / µ-law
    // (0 when the payload does not say).
    int codec = 0;
    // Presentation time in milliseconds: the PES time / 90 for a program
    // stream, the camera's clock for the vendor payload, the RTP time
    // (unwrapped) over its clock rate for the others.
    uint64_t timestamp_ms = 0;
    // The sender's own clock when its packets carry it: the 32-bit value of
    // an RTP header extension of profile 0x4857 with 20 bytes of data (bytes
    // 16-19); 0 otherwise (always 0 for a program stream).
    uint64_t extension_time = 0;
    // The stream description as far as it is known (codecs, picture size,
    // frame rate, audio parameters).
    const ZuqEncodeInfo *info = nullptr;
    // The RTP time stamp of the frame as the sender wrote it (0 for a
    // program stream's frames).
    uint32_t rtp_timestamp = 0;
    // Packets were lost (or a picture dropped) since the previous frame of
    // the stream; only ever set for an RTP elementary stream.
    bool lost = false;
};

// Notes on a stream's start (EsFrameSink::on_event), each given once.
enum EsStreamNote {
    // A video unit came before the stream's first parameter sets (SPS, or
    // VPS for H.265); the value is its NAL type.
    ES_NOTE_FIRST_NOT_KEY = -1,
    // The unpacker dropped a fragment whose unit's start fragment was lost.
    ES_NOTE_START_DISCARDED = -2,
};

class EsFrameSink {
public:
    virtual ~EsFrameSink() = default;
    virtual void on_es_frame(const EsFrameInfo &frame) = 0;
    // The sender said goodbye (RTCP BYE).
    virtual void on_bye() {}
    // Each RTP packet taken in, before reordering (loss counting).
    virtual void on_rtp_sequence(uint16_t seq) { (void)seq; }
    // A note on the stream's start (EsStreamNote) with its value.
    virtual void on_event(int note, int value)
    {
        (void)note;
        (void)value;
    }
};

struct RtpEsDemuxerOptions {
    // The formats the unpacker is looked up in by encoding name.
    rtp_payload_find_t payload_table = rtp_payload_find;
    rtp_queue_policy_t queue = rtp_queue_policy_pull();
    // PS bytes held over between units, at most.
    size_t ps_store_limit = 10 * 1024 * 1024;
    // One video access unit, at most (a larger one is dropped and the
    // stream waits for the next key frame).
    size_t access_unit_limit = 10 * 1024 * 1024;
    // The stored parameter sets (and SEI) put in front of key frames.
    size_t parameter_set_limit = 64 * 1024;
    // A talk return path: nothing waits for a key frame to pass audio; a
    // program stream's frames before its first key frame are not held back.
    bool talk = false;
    // Cameras that announce a vendor payload in the first packet of payload
    // type 40 ("HVAG" ... "dahua", "IMKH") are switched to it.
    bool vendor_payloads = false;
    // The demuxer keeps its own reorder queue and RTP session (input());
    // off: the owner has them and feeds ordered packets through unpack().
    bool own_queue = true;
    // Video waits for a key frame at the start and after a loss; off: every
    // picture is handed on, damaged ones with EsFrameInfo::lost set (a
    // picture over access_unit_limit is still dropped).
    bool hold_until_key = true;
    // The stream's own parameter sets replace the stored ones; off: only
    // the seeded ones (set_parameter_sets) go in front of key frames.
    bool stream_parameter_sets = true;
    // An encoding without a path of its own is taken as audio, each unit
    // one frame (the common unpacker when the table has none for it).
    bool other_audio = false;
};

class RtpEsDemuxer {
public:
    // log_handle: the owner's log id; sink: not owned, may be null.
    RtpEsDemuxer(int log_handle, EsFrameSink *sink, const RtpEsDemuxerOptions &options = RtpEsDemuxerOptions());
    ~RtpEsDemuxer();
    RtpEsDemuxer(const RtpEsDemuxer &) = delete;
    RtpEsDemuxer &operator=(const RtpEsDemuxer &) = delete;

    // Payload type, RTP clock rate (0: the static profile's, else 90000) and
    // the encoding name of the rtpmap.  0, or -1 (the name is not one of the
    // above, or memory runs out).
    int init(int payload, int clock, const std::string &name);
    // Whether this is a talk return path (RtpEsDemuxerOptions::talk); any time.
    void set_talk(bool talk) { m_opt.talk = talk; }
    // AAC parameters for the ADTS headers: AAC LC at a rate and channels;
    // or the object type, rate and channels of an AudioSpecificConfig (an
    // SDP's config), false when it cannot be read (units then go out as
    // they come).
    void set_aac(int sample_rate, int channels);
    bool set_aac_config(const uint8_t *config, size_t bytes);
    // The AAC parameters the ADTS headers are made from, null without.
    const mpeg4_aac_t *aac() const { return m_aac_ok ? &m_aac : nullptr; }
    // Parameter sets in Annex-B form (4-byte start codes) put in front of
    // key frames that come without an SPS; any time (an announced SDP).
    void set_parameter_sets(const uint8_t *data, size_t bytes);
    // One RTP or RTCP packet.  Negative on bad input, else the last unpacker
    // result (the RTCP packet type for RTCP).
    int input(const uint8_t *data, int len);
    // One RTP packet in sequence order from an owner that keeps the queue
    // and the RTP session itself (own_queue off): straight to the unpacker.
    // Negative on bad input, else the unpacker's result.  The second form
    // takes the packet's header as the owner already parsed it from `data`.
    int unpack(const uint8_t *data, int len);
    int unpack(const rtp_packet_t &pkt, const uint8_t *data, int len);
    // A piece of a bare program stream (no RTP: a device that hands its PS
    // bytes over as they come), for a demuxer made with the name "MP2P":
    // the same store, demultiplexer and key-frame rules as PS over RTP.  0,
    // or -1 for a demuxer of another kind or missing data.
    int input_ps(const uint8_t *data, size_t len);
    // An RTCP receiver report when one is due (its length), else 0.
    int rtcp_report(uint8_t *buf, int size);

    const ZuqEncodeInfo &encode_info() const { return m_info; }
    const std::string &encoding() const { return m_encoding; }
    bool need_key_frame() const { return m_need_key; }
    // A picture is being gathered, or a loss waits to be reported with the
    // next frame.
    bool assembling() const { return m_au_open; }
    bool loss_pending() const { return m_lost; }
    // Bytes held between packets: the picture being gathered, the PS bytes
    // held over, the stored parameter sets.
    size_t held_bytes() const { return m_au.size() + m_store.size() + m_sets.size(); }
    // The payload type of the first packet that began a program stream pack
    // or an audio PES (-1 before), and the payload size of the first audio
    // packet or frame (-1 before): what a talk return path answers with.
    int learned_payload_type() const { return m_rtp_pt; }
    int learned_audio_length() const { return m_audio_len; }

private:
    enum Path {
        PATH_NONE,
        PATH_PS,
        PATH_DAHUA,
        PATH_H264,
        PATH_H265,
        PATH_G711A,
        PATH_G711U,
        PATH_AAC,
        PATH_LATM,
        PATH_AUDIO,
        PATH_METADATA
    };
    struct Packet;

    static void *rtp_alloc(void *param, int bytes);
    static void rtp_free(void *param, void *packet);
    static int rtp_decode_packet(void *param, const void *packet, int bytes, uint32_t timestamp, int flags);
    static void rtp_freepkt(void *param, rtp_packet_t *pkt);
    static void rtp_onrtcp(void *param, const rtcp_msg_t *msg);
    static int ps_onpacket(void *param, int stream, int codecid, int flags, int64_t pts, int64_t dts,
                           const void *data, size_t bytes);

    Packet *alloc_packet(const uint8_t *data, int len);
    void release(Packet *p);
    rtp_payload_delegate_t *create_decoder(int payload, const std::string &name);
    bool vendor_switch(const rtp_packet_t &pkt);
    // What a packet shows before it is ordered; true when it was a vendor
    // announcement (no media).
    bool look_at(const rtp_packet_t &pkt);
    // One ordered packet through the unpacker; its result.
    int decode(const rtp_packet_t &pkt, const uint8_t *raw, int len);
    void on_unit(const uint8_t *data, size_t bytes, uint32_t timestamp, int flags);
    void parse_dahua_frame(const uint8_t *data, size_t len);
    void parse_ps(const uint8_t *data, size_t bytes);
    void on_ps_frame(int codecid, int64_t pts, const uint8_t *data, size_t bytes);
    void init_ps_info();
    void frame_rate(uint64_t ts);
    void deliver(const uint8_t *data, size_t len, int codec, uint64_t extension_time = 0, uint32_t rtp_ts = 0);
    // RTP elementary streams.
    uint64_t unwrap_ms(uint32_t timestamp);
    void on_nal(const uint8_t *nal, size_t bytes, uint32_t timestamp, int flags);
    void flush_access_unit();
    void on_audio(const uint8_t *data, size_t bytes, uint32_t timestamp, int flags);
    void on_metadata(const uint8_t *data, size_t bytes, uint32_t timestamp, int flags);

    int m_handle;
    EsFrameSink *m_sink;
    RtpEsDemuxerOptions m_opt;
    std::string m_encoding = "PS";
    Path m_path = PATH_NONE;
    int m_payload = -1;
    int m_clock = 90000;
    rtp_payload_delegate_t *m_decoder = nullptr;
    rtp_context *m_rtcp = nullptr;
    rtp_queue_t *m_queue = nullptr;
    uint32_t m_ssrc;
    uint64_t m_last_rtcp = 0;
    Packet *m_spare = nullptr;
    ps_demuxer_t *m_ps = nullptr;
    const rtp_packet_t *m_current = nullptr;  // the packet being unpacked
    bool m_first_packet = true;
    bool m_pt_change_logged = false;
    int m_rtp_pt = -1;
    int m_audio_len = -1;

    // PS bytes the parser has not consumed yet.
    std::vector<uint8_t> m_store;

    ZuqEncodeInfo m_info{};
    uint32_t m_frame_type = 0;
    uint64_t m_frame_ts = 0;
    bool m_ps_info_init = false;
    bool m_need_key = true;
    bool m_key_in_ps = false;
    bool m_key_in_ps_lost = false;

    // Vendor payload: the timestamp smoothing.
    uint64_t m_dahua_video_ts = 0, m_dahua_audio_ts = 0;
    uint16_t m_dahua_video_cnt = 0, m_dahua_audio_cnt = 0;
    bool m_dahua_video_seen = false, m_dahua_audio_seen = false;

    int m_fr_count = 0;
    uint64_t m_fr_start = 0;
    uint64_t m_fr_last = 0;
    float m_fr_last_accepted = 25.0f;

    // RTP elementary streams: the access unit being gathered, the parameter
    // sets seen last, the unwrapped RTP time.
    std::vector<uint8_t> m_au;
    bool m_au_open = false;
    bool m_au_damaged = false;
    bool m_au_key = false;
    bool m_au_has_sets = false;
    uint32_t m_au_ts = 0;
    uint64_t m_au_ext = 0;
    bool m_au_has_sps = false;
    bool m_au_overflow = false;
    std::vector<uint8_t> m_sets;
    bool m_sets_seen = false;  // the stream's first parameter sets came
    bool m_lost = false;       // a loss to report with the next frame
    // The marker bit ends a picture unless the server is seen to set it
    // after every slice; then pictures end when the time stamp changes.
    bool m_marker_ends_picture = true;
    bool m_flushed_any = false;
    uint32_t m_flushed_ts = 0;
    bool m_start_discard_noted = false;
    bool m_ts_seen = false;
    uint64_t m_ts_high = 0;  // the newest RTP time, extended
    mpeg4_aac_t m_aac{};
    bool m_aac_ok = false;
    std::vector<uint8_t> m_adts;
};

// Key-frame tests over the first 256 bytes of an Annex-B frame: whether an
// H.264 frame is a key frame, and 1 (IDR) / 2 (parameter sets) / 0 for H.265.
bool is_h264_i_frame(const uint8_t *data, size_t bytes);
int is_h265_i_frame(const uint8_t *data, size_t bytes);
// Whether a PS unit carries an H.264 or H.265 key NAL near its start.
bool ps_has_key_nal(const uint8_t *data, size_t bytes);
// Picture size from the SPS of an H.264 access unit (start codes included);
// 0, or -1 when there is no usable SPS.
int h264_sps_size(const uint8_t *data, size_t bytes, uint16_t *width, uint16_t *height);
// The same for the SPS of an H.265 access unit.
int h265_sps_size(const uint8_t *data, size_t bytes, uint16_t *width, uint16_t *height);
