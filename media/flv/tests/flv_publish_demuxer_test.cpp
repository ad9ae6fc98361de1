// The shared publish demuxer as each server builds it (devgate's pushing
// devices, playhub's talk publishers), run over the same inputs: encoder
// H.264 and H.265, AAC configurations, metadata with odd numbers, truncated
// and hostile tags.  Each row says what each server answers, what it keeps
// and which of its own log lines it writes, so that the rules and texts the
// two servers differ in stay apart.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rtmp/rtmp_payload_demuxer.h"
#include "rtmp/rtmp_protocol_amf0.h"
#include "rtmp_media_codec.h"
#include "tests/support/log_capture.h"
#include "tests/support/rtmp_test_bytes.h"
#include "tests/support/test_env.h"
#include "tests/support/test_media.h"
#include "tolm/tolm_message.h"

namespace {

using rtmp_test::be;

// The kinds pick the demuxer entry in each probe's run(). kNullMeta has no case of its own: it
// reaches the default branch, which passes a null object, and so would a new kind added here
// without a case there.
constexpr int kAvc = 0, kHevc = 1, kAac = 2, kPcm = 3, kMeta = 4, kNullMeta = 5;

// The explicit length matters: built from the bare literal, the string would end at the first zero
// byte and be empty. The same holds for the other byte strings with zeros in them below.
const std::string kStart("\x00\x00\x00\x01", 4);

// One message handed to a demuxer. run() reads meta for kMeta alone and body for the four media
// kinds, so a step fills one of the two and leaves the other empty.
struct Step {
    int kind;
    // The body starts with the codec byte of the tag, except where a step plays the raw
    // continuation of an earlier message.
    std::string body;                                  // tag body
    std::vector<std::pair<std::string, double>> meta;  // onMetaData numbers
};

// One server's demuxer behind one face.
class Probe {
public:
    virtual ~Probe() = default;
    // Feeds one message and returns the server's own result code unchanged, so that rows can tell
    // one server's codes from the other's.
    virtual int run(const Step &s) = 0;
    virtual int video_frames() const = 0;
    virtual const ZuqEncodeInfo &info() const = 0;
    virtual size_t sequence_header_size() const = 0;
    // The raw bytes of the stored H.264 SPS and PPS together, without start codes, so that one
    // number can be compared for both servers although they store the sets differently.
    virtual size_t parameter_sets_size() const = 0;
    // Bytes held for a unit or frame that is not finished. The servers count differently: playhub
    // includes the Annex-B prefix it puts in front of an H.264 unit, devgate does not.
    virtual int pending() const = 0;

protected:
    // Builds the object from the step's pairs. The caller owns it: in run() the temporary lives
    // until the demux call has returned and is then deleted, so the demuxer reads it only during
    // the call.
    static std::unique_ptr<vrx::VrxAmf0Object> metadata(const Step &s)
    {
        std::unique_ptr<vrx::VrxAmf0Object> md(vrx::VrxAmf0Any::object());
        for (const auto &kv : s.meta) md->set(kv.first, vrx::VrxAmf0Any::number(kv.second));
        return md;
    }
};

// The probe is its own sink: it hands itself to the codec, the codec calls send_to_client() from
// within a demux call, and the count that call leaves in m_video is read back through
// video_frames().
class DevgateProbe : public Probe, public devgate::RtmpMediaSink {
public:
    DevgateProbe() : m_codec(this, 1) {}
    // The sink owns buf, which must be released with delete[] on every path, whether or not the
    // message decodes. Audio and undecodable messages are not counted.
    int send_to_client(char *buf, int len, bool, int) override
    {
        TolmFrameData f;
        if (f.decoder(buf, len) && f.get_frame_type() != FRAME_TYPE_A) ++m_video;
        delete[] buf;
        return 0;
    }
    // The timestamp is 40 for every step, so no row can depend on time moving between messages;
    // timestamps are checked by the FrameCatcher tests further down.
    int run(const Step &s) override
    {
        // The demux calls take a mutable pointer, so they get a copy and the step itself stays as
        // the row built it.
        std::string b = s.body;
        // An empty body becomes a null pointer with length 0, which is what the row "h264 empty
        // body" feeds in; data() of an empty string would not be null.
        char *p = b.empty() ? nullptr : b.data();
        switch (s.kind) {
        case kAvc: return m_codec.video_avc_demux(p, (int)b.size(), 40);
        case kHevc: return m_codec.video_hevc_demux(p, (int)b.size(), 40);
        case kAac: return m_codec.audio_aac_demux(p, (int)b.size(), 40);
        case kPcm: return m_codec.audio_pcm_demux(p, (int)b.size(), 40);
        case kMeta: return m_codec.metadata_demux(metadata(s).get());
        default: return m_codec.metadata_demux(nullptr);
        }
    }
    int video_frames() const override { return m_video; }
    const ZuqEncodeInfo &info() const override { return m_codec.encode_info(); }
    size_t sequence_header_size() const override { return m_codec.video_sequence_header().size(); }
    // devgate keeps the two sets as separate strings without start codes, so their sizes add up
    // directly.
    size_t parameter_sets_size() const override { return m_codec.sps().size() + m_codec.pps().size(); }
    int pending() const override { return m_codec.collected_length(); }

private:
    devgate::RtmpMediaCodec m_codec;
    int m_video = 0;
};

// The same arrangement for playhub: the probe is the sink and counts what the codec sends. It
// exists so that a row can demand 0 sends for video input.
class PlayhubProbe : public Probe, public RtmpTalkSink {
public:
    PlayhubProbe() : m_codec(this, 1) {}
    // Only counts. Unlike devgate's sink it does not free the buffer, so ownership stays with the
    // caller.
    int send_to_dev(char *, int, int, int) override
    {
        ++m_sent;
        return 0;
    }
    int run(const Step &s) override
    {
        std::string b = s.body;
        char *p = b.empty() ? nullptr : b.data();
        switch (s.kind) {
        case kAvc: return m_codec.video_avc_demux(p, (int)b.size(), 40);
        case kHevc: return m_codec.video_hevc_demux(p, (int)b.size(), 40);
        case kAac: return m_codec.audio_aac_demux(p, (int)b.size(), 40);
        case kPcm: return m_codec.audio_pcm_demux(p, (int)b.size(), 40);
        case kMeta: return m_codec.metadata_demux(metadata(s).get());
        default: return m_codec.metadata_demux(nullptr);
        }
    }
    // Video never leaves playhub; what it sends is talk audio.
    int video_frames() const override { return m_sent; }
    const ZuqEncodeInfo &info() const override { return m_codec.get_published_info(); }
    size_t sequence_header_size() const override { return m_codec.get_video_sequence_header().size(); }
    // The Annex-B prefix holds them behind two 4-byte start codes.
    size_t parameter_sets_size() const override
    {
        // Takes the two start codes off again: for an SPS and a PPS of 300 bytes each the prefix
        // is 608 bytes and the answer 600. The check keeps an empty prefix from wrapping the
        // unsigned subtraction round to a huge size.
        const size_t n = m_codec.get_avc_annexb().size();
        return n >= 8 ? n - 8 : 0;
    }
    int pending() const override { return m_codec.get_pending_video_bytes(); }

private:
    RtmpMediaCodec m_codec;
    int m_sent = 0;
};

// ---- inputs ----

const qorv::test::H264Params kPicture{640, 480, 25, 25, 400};

// Encoder output cut into NAL units without start codes, ready for the length-prefixed layout that
// avc_tag() writes. The SPS and PPS are held twice: on their own and, as they came, inside
// key_nalus.
struct AvcInput {
    std::string sps, pps;
    std::vector<std::string> key_nalus;    // every NAL unit of the first key access unit
    std::vector<std::string> inter_nalus;  // of the access unit after it
};

// The static local is filled on the first call and shared afterwards, so the rows can call this
// freely, and sizes computed in an expectation match the bytes that were fed in.
const AvcInput &avc_input()
{
    static const AvcInput in = [] {
        AvcInput r;
        const auto &frames = qorv::test::h264_frames(kPicture);
        // Stops as soon as one key access unit and one inter access unit after it are found; the
        // frames behind them are not split.
        for (size_t i = 0; i < frames.size() && (r.key_nalus.empty() || r.inter_nalus.empty()); ++i) {
            const auto &f = frames[i];
            auto units = qorv::test::h264_nal_units(f.data.data(), f.data.size());
            std::vector<std::string> nalus;
            for (const auto &u : units) nalus.emplace_back((const char *)f.data.data() + u.offset, u.size);
            // Only the first key frame counts. An inter frame met before it is skipped by the
            // other branch, because it could not follow the chosen key frame.
            if (f.key && r.key_nalus.empty()) {
                r.key_nalus = nalus;
                for (const auto &u : units) {
                    std::string n((const char *)f.data.data() + u.offset, u.size);
                    // NAL unit type 7 is an SPS and type 8 a PPS. If an access unit carried
                    // several of one type, the last would be kept.
                    if (u.type == 7) r.sps = n;
                    if (u.type == 8) r.pps = n;
                }
            } else if (!f.key && !r.key_nalus.empty()) {
                r.inter_nalus = nalus;
            }
        }
        return r;
    }();
    return in;
}

// A whole H.264 sequence header message: five tag bytes (0x17 for key frame and AVC, packet type
// 0, composition time 0) and the decoder configuration record. An empty PPS still gets its two
// length bytes, which is how the row with PPS length 0 is made.
std::string avc_record(const std::string &sps, const std::string &pps, int pps_count = 1)
{
    // Version 1, three profile and level bytes, 0xFF for 4-byte NAL lengths and 0xE1 for one SPS.
    // The profile and level are fixed and not taken from the SPS passed in. The length size has to
    // agree with the 4-byte prefixes in avc_tag().
    std::string rec("\x01\x42\x00\x1e\xff\xe1", 6);
    rec += be(sps.size(), 2) + sps;
    rec += (char)(0xE0 | pps_count);
    rec += be(pps.size(), 2) + pps;
    return std::string("\x17\x00\x00\x00\x00", 5) + rec;
}

// A coded-picture tag: 0x17 or 0x27, packet type 1 and a zero composition time make five bytes,
// then each unit follows behind its 4-byte big-endian length. One unit of 191 bytes gives 5 + 4 +
// 191 = 200 bytes.
std::string avc_tag(bool key, const std::vector<std::string> &nalus)
{
    std::string tag = std::string(1, key ? '\x17' : '\x27') + std::string("\x01\x00\x00\x00", 4);
    for (const auto &n : nalus) tag += be(n.size(), 4) + n;
    return tag;
}

// Unlike the H.264 input, these strings already have start codes between the units, because the
// H.265 messages in these tests carry Annex-B data and not lengths.
struct HevcInput {
    std::string parameter_sets;  // VPS, SPS, PPS behind 4-byte start codes
    std::string key, inter;      // slices behind 4-byte start codes
};

// Same once-only caching as avc_input(). Parameter sets and slices of the key frame are separated
// here because they travel in different messages, packet type 10 and packet type 12.
const HevcInput &hevc_input()
{
    static const HevcInput in = [] {
        HevcInput r;
        const auto &frames = qorv::test::h265_frames(kPicture);
        for (const auto &f : frames) {
            // Once both pictures are found the remaining frames are left alone.
            if (!r.key.empty() && !r.inter.empty()) break;
            std::string params, slices;
            // 3- and 4-byte start codes alike: the NAL units behind them.
            for (const auto &u : qorv::test::h264_nal_units(f.data.data(), f.data.size())) {
                // The H.265 type sits in bits 1 to 6 of the first header byte: 0x40 gives 32
                // (VPS), 0x42 gives 33 (SPS) and 0x44 gives 34 (PPS).
                const int type = (f.data[u.offset] >> 1) & 0x3F;
                std::string n = kStart + std::string((const char *)f.data.data() + u.offset, u.size);
                // Types below 32 are coded slices. Types above 34, SEI and delimiters among them,
                // are dropped, so neither string holds them and the sizes expected later count
                // slices alone.
                if (type >= 32 && type <= 34) {
                    params += n;
                } else if (type < 32) {
                    slices += n;
                }
            }
            // The parameter sets come from the same access unit as the key slices; sets found in
            // an inter frame are ignored.
            if (f.key && r.key.empty()) {
                r.parameter_sets = params;
                r.key = slices;
            } else if (!f.key && !r.key.empty() && r.inter.empty()) {
                r.inter = slices;
            }
        }
        return r;
    }();
    return in;
}

// The first byte is 0x1d for inter pictures too; the kind of message is told by the second byte,
// which the tests set to 10 for parameter sets, 11 for inter and 12 for key frames. The payload
// follows directly, with no composition time, so the header is two bytes long.
std::string hevc(uint8_t packet_type, const std::string &payload)
{
    return std::string(1, '\x1d') + std::string(1, (char)packet_type) + payload;
}

// These helpers only name the step kind. The body passes through untouched, so that a row can hand
// in a broken or cut tag.
Step avc(std::string b) { return {kAvc, std::move(b), {}}; }
Step hevc_step(std::string b) { return {kHevc, std::move(b), {}}; }
Step aac(std::string b) { return {kAac, std::move(b), {}}; }
Step meta(std::vector<std::pair<std::string, double>> m) { return {kMeta, std::string(), std::move(m)}; }
// Sent first where a row's parameter sets are made up and hold no SPS that could give a size: with
// the size already known, the header is accepted. Without metadata, a parameter set message
// lacking an SPS answers -1, as a later row shows.
Step picture_meta(double codec)
{
    return meta({{"width", 640}, {"height", 480}, {"framerate", 25}, {"videocodecid", codec}});
}

// What one server must give.  -1 in a field: not checked for this row.
struct Expect {
    // Required, unlike the other fields: check() stops at once if the count differs from the
    // number of steps.
    std::vector<int> results;  // one per step
    int video_frames = -1;
    int width = -1, height = -1;
    int64_t frame_rate_num = -1;
    int sample_rate = -1, bit_width = -1;
    int64_t sequence_header = -1, parameter_sets = -1;
    int pending = -1;
    // An empty list checks nothing. A row without log lines therefore does not claim that the
    // server stays silent; only no_logs can forbid a line.
    std::vector<std::string> logs;     // lines it writes
    std::vector<std::string> no_logs;  // lines it must not write
};

// One case of the table. The inputs and expectations are functions, so the encoder runs and the
// megabyte-long bodies are built only when check() reaches the row, and steps() runs afresh for
// each server.
struct Row {
    std::string name;
    std::function<std::vector<Step>()> steps;
    std::function<Expect()> devgate;
    std::function<Expect()> playhub;
};

// The two servers use different codes for the same answer, and the expected log texts spell them
// out as ret=1879048193 and ret=1. A change of either constant has to be made in those texts too.
constexpr int kPlayhubNeedMore = RTMP_DEMUX_NEED_MORE_DATA;
constexpr int kDevgateNeedMore = devgate::RTMP_CODEC_NEED_MORE;
// Some expected log lines carry numbers worked out from this size, such as 1048568 for the size
// less 8 bytes. They are plain text and do not follow if the constant changes.
constexpr int kHevcBuffer = 1048576;

std::vector<Row> rows()
{
    std::vector<Row> r;

    // ---- valid H.264 ----
    r.push_back({"h264 from the encoder without metadata",
                 [] {
                     // The header, a key picture and an inter picture, all complete, so nothing
                     // should be waiting afterwards. No metadata comes first, so the picture size
                     // has to come from the SPS.
                     const auto &in = avc_input();
                     return std::vector<Step>{avc(avc_record(in.sps, in.pps)), avc(avc_tag(true, in.key_nalus)),
                                              avc(avc_tag(false, in.inter_nalus))};
                 },
                 [] {
                     Expect e;
                     e.results = {0, 0, 0};
                     e.video_frames = 2;  // one a message, whatever its slices
                     // Frame rates are kept in hundredths: 25 frames a second are 2500.
                     e.width = 640, e.height = 480, e.frame_rate_num = 2500;
                     // The spelling is the log's own and must be matched as it is. playhub writes
                     // this line for the same input, devgate must not.
                     e.no_logs = {"havc find sps"};
                     return e;
                 },
                 [] {
                     Expect e;
                     e.results = {0, 0, 0};
                     // playhub takes the pictures in but sends no video, so the count stays 0
                     // although every step succeeds.
                     e.video_frames = 0;
                     e.width = 640, e.height = 480, e.frame_rate_num = 2500;
                     e.logs = {"havc find sps, parse width:640, height:480"};
                     return e;
                 }});
    r.push_back({"h264 NAL unit continued in the next messages",
                 [] {
                     const auto &in = avc_input();
                     std::string nal(5000, '\x41');
                     std::string first = std::string("\x27\x01\x00\x00\x00", 5) + be(5000, 4) + nal.substr(0, 1000);
                     // The length field announces 5000 bytes, but the first message carries 1000
                     // and the next one 2000. The second has no tag header of its own, and 2000
                     // bytes are still missing at the end.
                     return std::vector<Step>{avc(avc_record(in.sps, in.pps)), avc(first), avc(nal.substr(1000, 2000))};
                 },
                 [] {
                     Expect e;
                     // Only the message that opens the unit reports that more is needed. The
                     // continuation answers 0 although the unit is still incomplete.
                     e.results = {0, kDevgateNeedMore, 0};
                     e.video_frames = 0;
                     e.pending = 4 + 3000;  // start code and the bytes so far
                     e.logs = {" decode video avc NALU data failed, need more data. ret=1"};
                     return e;
                 },
                 [] {
                     Expect e;
                     e.results = {0, kPlayhubNeedMore, 0};
                     e.video_frames = 0;
                     // Here the SPS and PPS stand in front of the unit even though it belongs to
                     // an inter picture; the 8 is their two start codes. The rest, 4 + 3000, is
                     // the same as for devgate.
                     e.pending = (int)(8 + avc_input().sps.size() + avc_input().pps.size()) + 4 + 3000;
                     e.logs = {" decode video avc NALU data failed, need more data. ret=1879048193"};
                     return e;
                 }});
    r.push_back({"h264 NAL unit completed with a new tag behind it",
                 [] {
                     const auto &in = avc_input();
                     std::string nal(5000, '\x41');
                     std::string first = std::string("\x27\x01\x00\x00\x00", 5) + be(5000, 4) + nal.substr(0, 1000);
                     // 191 bytes make this tag exactly 200 bytes long, the number in the expected
                     // log line. The line goes on with the tag's first ten bytes: 27, 01, three
                     // zeros, the length 00 00 00 bf and the 41 that opens the unit.
                     std::string next = avc_tag(false, {std::string(191, '\x41')});
                     // The last body holds the missing 4000 bytes and, directly behind them, a
                     // complete tag. The demuxer has to notice where the old unit ends and parse
                     // the rest as a new message.
                     return std::vector<Step>{avc(avc_record(in.sps, in.pps)), avc(first),
                                              avc(nal.substr(1000) + next)};
                 },
                 [] {
                     Expect e;
                     e.results = {0, kDevgateNeedMore, 0};
                     // The completed unit is one frame and the unit of the tag behind it is the
                     // other; losing the left-over data would give 1.
                     e.video_frames = 2;
                     e.pending = 0;
                     e.logs = {"h264 left data(200,40):2701000000000000bf41"};
                     return e;
                 },
                 [] {
                     Expect e;
                     e.results = {0, kPlayhubNeedMore, 0};
                     e.video_frames = 0;
                     e.pending = 0;
                     // The same ten bytes in playhub's format, padded and separated by commas. The
                     // two formats are part of what this row keeps apart.
                     e.logs = {"h264 left data(200,40):27,  1,  0,  0,  0,  0,  0,  0, bf, 41, "};
                     return e;
                 }});

    // ---- hostile H.264 ----
    r.push_back({"h264 NAL unit declared longer than the limit",
                 [] {
                     const auto &in = avc_input();
                     // One byte above the 4 MiB limit, with three bytes of data behind it. The
                     // unit is thus both too long and incomplete, and the row shows which of the
                     // two each server notices first.
                     std::string first = std::string("\x27\x01\x00\x00\x00", 5) + be(4 * 1024 * 1024 + 1, 4) + "abc";
                     return std::vector<Step>{avc(avc_record(in.sps, in.pps)), avc(first)};
                 },
                 [] {
                     Expect e;
                     e.results = {0, -1};
                     e.pending = 0;
                     e.logs = {" decode video avc NALU of 4194305 bytes exceeds 4194304, drop it. ret=-1"};
                     // devgate checks the limit before it asks for more, so the waiting message
                     // must not appear. playhub logs it first and refuses afterwards, with the
                     // same result.
                     e.no_logs = {"need more data"};
                     return e;
                 },
                 [] {
                     Expect e;
                     e.results = {0, -1};
                     e.pending = 0;
                     e.logs = {" decode video avc NALU data failed, need more data. ret=1879048193",
                               "video_avc_demux NALU size 4194305 above 4194304, ret=-1"};
                     return e;
                 }});
    r.push_back({"h264 sequence header whose PPS length is 0",
                 [] {
                     const auto &in = avc_input();
                     return std::vector<Step>{avc(avc_record(in.sps, std::string()))};
                 },
                 [] {
                     Expect e;
                     e.results = {-1};
                     // Kept before its record is read.
                     e.sequence_header = (int64_t)(6 + 2 + avc_input().sps.size() + 1 + 2);
                     // The header is stored but the SPS is not, although it was read without
                     // trouble: the two sets are taken over together or not at all.
                     e.parameter_sets = 0;
                     e.logs = {" decode video avc sequenc header pps data failed. ret=-1"};
                     return e;
                 },
                 [] {
                     Expect e;
                     e.results = {-1};
                     // playhub stores nothing from a record that fails, where devgate has already
                     // kept the header bytes.
                     e.sequence_header = 0;
                     e.parameter_sets = 0;
                     e.logs = {" decode video avc sequenc header pps size failed. ret=-1"};
                     return e;
                 }});
    r.push_back({"h264 parameter sets longer than the Annex-B prefix buffer",
                 [] {
                     // 300 bytes each, 600 together. Only the first byte of each is meaningful, so
                     // the picture size must come from the metadata step.
                     std::string sps = "\x67" + std::string(299, '\x11');
                     std::string pps = "\x68" + std::string(299, '\x22');
                     return std::vector<Step>{picture_meta(7), avc(avc_record(sps, pps))};
                 },
                 [] {
                     Expect e;
                     e.results = {0, -1};
                     // The refusal leaves neither set behind, not even the one that would have
                     // fitted alone.
                     e.parameter_sets = 0;
                     e.logs = {" decode video avc sequenc header failed, sps 300 + pps 300 too long. ret=-1"};
                     return e;
                 },
                 [] {
                     Expect e;
                     e.results = {0, 0};
                     // playhub takes the same 600 bytes; its prefix is then 608 bytes, less the
                     // two start codes.
                     e.parameter_sets = 600;
                     e.width = 640, e.height = 480;
                     return e;
                 }});
    {
        // Makes the expectation for rows where a server's answer is just codes and log lines. It
        // also demands that nothing is left waiting. The values are captured by copy because the
        // returned function runs after rows() has ended.
        auto same = [](std::vector<int> results, std::vector<std::string> logs) {
            return [results, logs] {
                Expect e;
                e.results = results;
                e.logs = logs;
                e.pending = 0;
                return e;
            };
        };
        // Puts a valid sequence header in front, so that the tag under test is judged by its own
        // contents and not turned away for a missing header. The results of such a row start with
        // a 0 for that step.
        auto with_header = [](std::vector<Step> s) {
            return [s] {
                std::vector<Step> all{avc(avc_record(avc_input().sps, avc_input().pps))};
                all.insert(all.end(), s.begin(), s.end());
                return all;
            };
        };
        r.push_back({"h264 empty body", [] { return std::vector<Step>{avc(std::string())}; }, same({0}, {}),
                     same({0}, {})});
        // The upper four bits of 0x57 are frame type 5, an info frame. It is skipped with result 0
        // and not treated as an error.
        r.push_back({"h264 info frame", [] { return std::vector<Step>{avc(std::string("\x57\x01", 2))}; },
                     same({0}, {"igone the info frame, ret=0"}), same({0}, {"igone the info frame, ret=0"})});
        // The codec byte is valid but the packet type behind it is missing.
        r.push_back({"h264 tag of one byte", [] { return std::vector<Step>{avc(std::string("\x17", 1))}; },
                     same({-1}, {" decode video avc_packet_type failed. ret=-1"}),
                     same({-1}, {" decode video avc_packet_type failed. ret=-1"})});
        // The lower four bits hold the codec: 0x12 is a key frame of codec 2, where H.264 is 7.
        // The number turns up as actual=2 in the log.
        r.push_back({"h264 tag of another codec", [] { return std::vector<Step>{avc(std::string("\x12\x01\x00", 3))}; },
                     same({-1}, {" only support video h.264/avc codec. actual=2, ret=-1"}),
                     same({-1}, {" only support video h.264/avc codec. actual=2, ret=-1"})});
        r.push_back({"h264 NAL units before any sequence header",
                     [] { return std::vector<Step>{avc(avc_tag(false, {"\x41\x01"}))}; },
                     same({-1}, {"decode video avc failed, sequence header not found. ret=-1"}),
                     same({-1}, {"decode video avc failed, sequence header not found. ret=-1"})});
        // The length is 0x80000000, which is negative as a signed 32-bit number. It must be
        // refused before it is used as a size.
        r.push_back({"h264 NAL length with the top bit set",
                     with_header({avc(std::string("\x27\x01\x00\x00\x00\x80\x00\x00\x00\x41", 10))}),
                     same({0, -1}, {"maybe stream is AnnexB format. ret=-1"}),
                     same({0, -1}, {"maybe stream is AnnexB format. ret=-1"})});
        // Five tag bytes and then only two of the four length bytes.
        r.push_back({"h264 NAL length cut short", with_header({avc(std::string("\x27\x01\x00\x00\x00\x00\x00", 7))}),
                     same({0, -1}, {" decode video avc NALU size failed. ret=-1"}),
                     same({0, -1}, {" decode video avc NALU size failed. ret=-1"})});
        r.push_back({"h264 sequence header with two SPS",
                     [] {
                         std::string rec = avc_record(avc_input().sps, avc_input().pps);
                         // Five tag bytes come first, so index 10 is byte 5 of the record, the SPS
                         // count. Its low five bits change from 1 to 2 while the data still holds
                         // one SPS.
                         rec[10] = '\xE2';
                         return std::vector<Step>{avc(rec)};
                     },
                     same({-1}, {" decode video avc sequenc header sps failed. ret=-1"}),
                     same({-1}, {" decode video avc sequenc header sps failed. ret=-1"})});
        // Of the 16 bytes, 5 are the tag header, 6 the start of the record and 2 the SPS length.
        // That leaves 3 bytes of SPS, fewer than the length announces.
        r.push_back({"h264 sequence header cut inside the SPS",
                     [] { return std::vector<Step>{avc(avc_record(avc_input().sps, avc_input().pps).substr(0, 16))}; },
                     same({-1}, {" decode video avc sequenc header sps data failed. ret=-1"}),
                     same({-1}, {" decode video avc sequenc header sps data failed. ret=-1"})});
    }

    // ---- metadata with odd values ----
    r.push_back({"metadata with a fractional frame rate and out-of-range sizes",
                 [] {
                     // Each value strains a conversion: 1e12 does not fit an int, -5 has no
                     // unsigned form, and 29.97 has a fraction.
                     return std::vector<Step>{meta({{"width", 1e12},
                                                    {"height", -5},
                                                    {"framerate", 29.97},
                                                    {"videocodecid", 7},
                                                    {"audiocodecid", 10},
                                                    {"audiosamplerate", 44100},
                                                    {"audiosamplesize", 8}})};
                 },
                 [] {
                     Expect e;
                     e.results = {0};
                     // 1e12 is first limited to 2147483647, as the log line shows, and the low 16
                     // bits of that are 0xFFFF. In the same way -5 becomes 65531.
                     e.width = 0xFFFF, e.height = (uint16_t)-5;
                     // devgate scales before it cuts the fraction: 29.97 × 100 = 2997.
                     e.frame_rate_num = 2997;
                     e.sample_rate = 2;  // looked up by sample size × 1000 = 8000
                     e.bit_width = 2;
                     e.logs = {"tmp_width:2147483647, width:0, tmp_height:-5, height:0, frame_rate;29.970000"};
                     return e;
                 },
                 [] {
                     Expect e;
                     e.results = {0};
                     e.width = 0xFFFF, e.height = (uint16_t)-5;
                     // playhub cuts first and scales afterwards: 29.97 becomes 29, then 2900. The
                     // difference between the servers is intended to stay visible here.
                     e.frame_rate_num = 2900;
                     e.sample_rate = 9;  // 44100 Hz
                     e.bit_width = 1;    // 8-bit samples
                     e.logs = {"video_codec_id:7, frameRateDen:100, frameRateNum:2900, width:2147483647, height:-5"};
                     // This is devgate's line for the same event and must not show up in playhub's
                     // log.
                     e.no_logs = {"tmp_width"};
                     return e;
                 }});
    r.push_back({"metadata with the sample rate in kHz",
                 [] { return std::vector<Step>{meta({{"audiosamplerate", 0.004}, {"audiosamplesize", 16}})}; },
                 [] {
                     Expect e;
                     e.results = {0};
                     e.sample_rate = 4;  // 16 × 1000
                     e.bit_width = 4;    // 0.004 × 1000
                     return e;
                 },
                 [] {
                     Expect e;
                     e.results = {0};
                     e.sample_rate = 2;  // 4 Hz: no index of its own
                     e.bit_width = 2;
                     return e;
                 }});
    r.push_back({"metadata numbers that are not numbers",
                 [] {
                     const double nan = std::numeric_limits<double>::quiet_NaN();
                     const double inf = std::numeric_limits<double>::infinity();
                     // Converting such a double straight to an integer is undefined behaviour in
                     // C++, so the demuxer has to settle these values first.
                     return std::vector<Step>{meta({{"width", nan},
                                                    {"height", inf},
                                                    {"framerate", nan},
                                                    {"duration", -inf},
                                                    {"audiosamplerate", nan},
                                                    {"audiosamplesize", -inf}})};
                 },
                 [] {
                     Expect e;
                     e.results = {0};
                     // NaN counts as 0, while plus infinity is limited like any number that is too
                     // large and ends as 0xFFFF. The duration and audio values are fed in but
                     // their outcome is not pinned.
                     e.width = 0, e.height = 0xFFFF, e.frame_rate_num = 0;
                     return e;
                 },
                 [] {
                     Expect e;
                     e.results = {0};
                     e.width = 0, e.height = 0xFFFF, e.frame_rate_num = 0;
                     return e;
                 }});
    // Frame rates far outside any range: converted without overflow.
    r.push_back({"metadata with frame rates beyond any range",
                 [] { return std::vector<Step>{meta({{"framerate", 1e300}}), meta({{"framerate", -1e300}})}; },
                 [] {
                     Expect e;
                     // Only the answers are checked. The row is there for the conversion itself,
                     // and the rates that come out are left open.
                     e.results = {0, 0};
                     return e;
                 },
                 [] {
                     Expect e;
                     e.results = {0, 0};
                     return e;
                 }});
    // The one metadata input the servers answer differently in their result code: devgate ignores
    // it with 0, playhub reports -1.
    r.push_back({"null metadata object", [] { return std::vector<Step>{{kNullMeta, std::string(), {}}}; },
                 [] {
                     Expect e;
                     e.results = {0};
                     return e;
                 },
                 [] {
                     Expect e;
                     e.results = {-1};
                     return e;
                 }});
    r.push_back({"metadata with another picture size drops the sequence header",
                 [] {
                     const auto &in = avc_input();
                     // The header is accepted for 640×480, then metadata announces 320×240. A
                     // header of the old size must not be kept for pictures of the new one.
                     return std::vector<Step>{picture_meta(7), avc(avc_record(in.sps, in.pps)),
                                              meta({{"width", 320}, {"height", 240}, {"videocodecid", 7}})};
                 },
                 [] {
                     Expect e;
                     e.results = {0, 0, 0};
                     e.sequence_header = 0;
                     e.parameter_sets = (int64_t)(avc_input().sps.size() + avc_input().pps.size());  // they stay
                     e.width = 320, e.height = 240;
                     return e;
                 },
                 [] {
                     Expect e;
                     e.results = {0, 0, 0};
                     e.sequence_header = 0;
                     // playhub drops the parameter sets along with the header, where devgate
                     // clears the header only.
                     e.parameter_sets = 0;
                     e.width = 320, e.height = 240;
                     return e;
                 }});

    // ---- H.265 ----
    r.push_back({"h265 from the encoder without metadata",
                 [] {
                     const auto &in = hevc_input();
                     // The inter picture is sent twice so that the first copy has a successor that
                     // pushes it out.
                     return std::vector<Step>{hevc_step(hevc(10, in.parameter_sets)), hevc_step(hevc(12, in.key)),
                                              hevc_step(hevc(11, in.inter)), hevc_step(hevc(11, in.inter))};
                 },
                 [] {
                     Expect e;
                     e.results = {0, 0, 0, 0};
                     // The key frame and the first inter picture leave. Since run() gives all
                     // messages the same timestamp, the start of the next picture must be
                     // recognised from the data.
                     e.video_frames = 2;  // each frame leaves when the next one starts
                     e.width = 640, e.height = 480, e.frame_rate_num = 2500;
                     // What remains is the second copy with its start codes; no parameter sets are
                     // counted in front of it.
                     e.pending = (int)hevc_input().inter.size();
                     return e;
                 },
                 [] {
                     Expect e;
                     e.results = {0, 0, 0, 0};
                     e.video_frames = 0;
                     e.width = 640, e.height = 480, e.frame_rate_num = 2500;
                     e.pending = (int)hevc_input().inter.size();
                     e.logs = {"hevc find sps, parse width:640, height:480"};
                     return e;
                 }});
    r.push_back({"h265 parameter sets without an SPS, then a key frame",
                 [] {
                     // A lone VPS, type 32 from its 0x40 byte, and no metadata, so there is
                     // nothing to take a picture size from.
                     return std::vector<Step>{hevc_step(hevc(10, kStart + std::string("\x40\x01\x0c", 3))),
                                              hevc_step(hevc(12, kStart + std::string("\x26\x01\xaf", 3)))};
                 },
                 [] {
                     Expect e;
                     e.results = {-1, 0};  // the parameter sets were kept all the same
                     // The 4-byte start code and three payload bytes; the two header bytes of the
                     // message are not stored.
                     e.sequence_header = 7;
                     e.logs = {"hevc find sps error"};
                     return e;
                 },
                 [] {
                     Expect e;
                     // playhub discards the parameter sets together with the error, so the key
                     // frame then fails for want of a header, with -2.
                     e.results = {-1, -2};
                     e.sequence_header = 0;
                     e.logs = {"hevc find sps error", "decode video avc failed, sequence header not found. ret=-2"};
                     return e;
                 }});
    // The SPS is just its two-byte NAL header. Both servers accept the message and leave the size
    // at 0, but devgate still ends with 25 frames a second and playhub with 0.
    r.push_back({"h265 SPS that does not parse",
                 [] { return std::vector<Step>{hevc_step(hevc(10, kStart + std::string("\x42\x01", 2)))}; },
                 [] {
                     Expect e;
                     e.results = {0};
                     e.width = 0, e.height = 0, e.frame_rate_num = 2500;
                     return e;
                 },
                 [] {
                     Expect e;
                     e.results = {0};
                     e.width = 0, e.height = 0, e.frame_rate_num = 0;
                     return e;
                 }});
    r.push_back({"h265 frame data without a start code",
                 [] {
                     // The payload opens with a 3-byte start code, which is not accepted here; the
                     // 4-byte form is required. The 5 in the log lines is the payload without the
                     // two header bytes.
                     return std::vector<Step>{picture_meta(13), hevc_step(hevc(10, hevc_input().parameter_sets)),
                                              hevc_step(hevc(11, std::string("\x00\x00\x01\x02\x01", 5)))};
                 },
                 [] {
                     Expect e;
                     e.results = {0, 0, -1};
                     e.pending = 0;
                     e.logs = {"hevc frame data without start code, drop it. len:5"};
                     return e;
                 },
                 [] {
                     Expect e;
                     e.results = {0, 0, -1};
                     e.pending = 0;
                     e.logs = {"video_hevc_demux frame without start code, len:5"};
                     return e;
                 }});
    r.push_back({"h265 frame exactly filling the buffer with its parameter sets",
                 [] {
                     const std::string ps = kStart + std::string("\x40\x01\x0c\x01", 4);
                     // The parameter sets take 8 bytes and the frame the other 1048568, so
                     // together they fill the buffer to the last byte.
                     std::string frame = kStart + std::string(kHevcBuffer - ps.size() - 4, '\x26');
                     return std::vector<Step>{picture_meta(13), hevc_step(hevc(10, ps)), hevc_step(hevc(12, frame))};
                 },
                 [] {
                     Expect e;
                     e.results = {0, 0, 0};
                     // Only the frame is counted as waiting; the 8 bytes of parameter sets are not
                     // part of it.
                     e.pending = kHevcBuffer - 8;
                     return e;
                 },
                 [] {
                     Expect e;
                     // playhub refuses at exact equality, so its largest frame is smaller than
                     // devgate's. This row fixes the boundary on both sides.
                     e.results = {0, 0, -1};
                     e.pending = 0;
                     e.logs = {"video_hevc_demux frame too long, len:1048568"};
                     return e;
                 }});
    r.push_back({"h265 continuation exactly filling the buffer",
                 [] {
                     const std::string ps = kStart + std::string("\x40\x01\x0c\x01", 4);
                     std::string frame = kStart + std::string(1000, '\x26');
                     // 1048576 - 8 - 1004 = 1047564 bytes, the tag length in playhub's log line.
                     // The body goes out without header bytes, as the raw rest of the frame before
                     // it.
                     std::string more(kHevcBuffer - ps.size() - frame.size(), '\x26');
                     return std::vector<Step>{picture_meta(13), hevc_step(hevc(10, ps)), hevc_step(hevc(12, frame)),
                                              hevc_step(more)};
                 },
                 [] {
                     Expect e;
                     e.results = {0, 0, 0, 0};
                     // The 1004 bytes from before and the 1047564 new ones, again without the
                     // parameter sets.
                     e.pending = kHevcBuffer - 8;
                     return e;
                 },
                 [] {
                     Expect e;
                     e.results = {0, 0, 0, -1};
                     // Refusing the continuation also throws away the 1004 bytes already
                     // collected, so half a frame is not left to be joined with later data.
                     e.pending = 0;
                     e.logs = {"video_hevc_demux frame too long, pending:1004, tag:1047564"};
                     return e;
                 }});
    r.push_back({"h265 continuation past the buffer",
                 [] {
                     const std::string ps = kStart + std::string("\x40\x01\x0c\x01", 4);
                     std::string frame = kStart + std::string(1000, '\x26');
                     // One byte more than in the row before, 1047565, which is where devgate
                     // refuses as well.
                     std::string more(kHevcBuffer - ps.size() - frame.size() + 1, '\x26');
                     return std::vector<Step>{picture_meta(13), hevc_step(hevc(10, ps)), hevc_step(hevc(12, frame)),
                                              hevc_step(more)};
                 },
                 [] {
                     Expect e;
                     e.results = {0, 0, 0, -1};
                     e.pending = 0;
                     // The part collected so far is dropped and must not be sent as a shortened
                     // frame.
                     e.video_frames = 0;
                     e.logs = {"hevc frame over 1048576 bytes, drop it. collected:1004, more:1047565"};
                     return e;
                 },
                 [] {
                     Expect e;
                     e.results = {0, 0, 0, -1};
                     e.pending = 0;
                     e.logs = {"video_hevc_demux frame too long, pending:1004, tag:1047565"};
                     return e;
                 }});
    r.push_back({"h265 parameter sets of half the buffer",
                 [] {
                     // The start code is counted in, so the payload is exactly 524288 bytes.
                     // devgate refuses at this size, while playhub stores all of it.
                     return std::vector<Step>{picture_meta(13),
                                              hevc_step(hevc(10, kStart + std::string(kHevcBuffer / 2 - 4, '\x40')))};
                 },
                 [] {
                     Expect e;
                     e.results = {0, -1};
                     e.sequence_header = 0;
                     e.logs = {"hevc parameter sets of 524288 bytes refused"};
                     return e;
                 },
                 [] {
                     Expect e;
                     e.results = {0, 0};
                     e.sequence_header = kHevcBuffer / 2;
                     return e;
                 }});
    {
        // Like the helper for the H.264 rows, but without a claim about waiting bytes.
        auto same = [](std::vector<int> results, std::vector<std::string> logs) {
            return [results, logs] {
                Expect e;
                e.results = results;
                e.logs = logs;
                return e;
            };
        };
        r.push_back({"h265 tag of one byte", [] { return std::vector<Step>{hevc_step(std::string("\x1d", 1))}; },
                     same({-1}, {"video_hevc_demux  decode video avc_packet_type failed. ret=-1"}),
                     same({-1}, {"video_hevc_demux  decode video avc_packet_type failed. ret=-1"})});
        r.push_back({"h265 tag of another codec",
                     [] { return std::vector<Step>{hevc_step(std::string("\x17\x0a\x00", 3))}; },
                     same({-1}, {"video_hevc_demux  only support video h.265/hevc codec. actual=7, ret=-1"}),
                     same({-1}, {"video_hevc_demux  only support video h.265/hevc codec. actual=7, ret=-1"})});
        // A missing header answers -2 on the H.265 path, where the H.264 path answers -1, although
        // the log text is the same but for the number.
        r.push_back({"h265 frame before any parameter sets",
                     [] { return std::vector<Step>{hevc_step(hevc(11, kStart + "\x02\x01"))}; },
                     same({-2}, {"decode video avc failed, sequence header not found. ret=-2"}),
                     same({-2}, {"decode video avc failed, sequence header not found. ret=-2"})});
        // An unknown type is passed over with 0 before the check for parameter sets, none of which
        // have been sent here.
        r.push_back({"h265 unknown packet type", [] { return std::vector<Step>{hevc_step(hevc(13, kStart))}; },
                     same({0}, {}), same({0}, {})});

        // ---- AAC ----
        r.push_back({"aac sequence header 12 10",
                     [] { return std::vector<Step>{aac(std::string("\xaf\x00\x12\x10", 4))}; },
                     [] {
                         // The configuration 12 10 reads in bits 00010 0100 0010 000: object type
                         // 2, frequency index 4 and two channels. Index 4 means 44100 Hz, which
                         // the encode info stores under its own number 9.
                         Expect e;
                         e.results = {0};
                         e.sample_rate = 9;  // 44100 Hz
                         return e;
                     },
                     [] {
                         Expect e;
                         e.results = {0};
                         e.sample_rate = 9;
                         e.logs = {"set_acc_extradata aac_extra_size:2, aac_extra_data:12,10"};
                         return e;
                     }});
        r.push_back({"aac raw frame before its sequence header",
                     [] { return std::vector<Step>{aac(std::string("\xaf\x01\x21\x10", 4))}; },
                     same({-1}, {"decode audio aac failed, sequence header not found. ret=-1"}),
                     same({-1}, {"decode audio aac failed, sequence header not found. ret=-1"})});
        // The first five bits of the configuration are the object type, and 00 10 makes it 0.
        r.push_back({"aac object type 0", [] { return std::vector<Step>{aac(std::string("\xaf\x00\x00\x10", 4))}; },
                     same({-1}, {" decode audio aac sequence header failed, adts object=0 invalid. ret=-1"}),
                     same({-1}, {" decode audio aac sequence header failed, adts object=0 invalid. ret=-1"})});
        // The configuration needs two bytes for object type, frequency and channels; only the
        // first is there.
        r.push_back({"aac sequence header of one byte",
                     [] { return std::vector<Step>{aac(std::string("\xaf\x00\x12", 3))}; },
                     same({-1}, {" decode audio aac sequence header failed. ret=-1"}),
                     same({-1}, {" decode audio aac sequence header failed. ret=-1"})});
        r.push_back({"aac tag without a packet type", [] { return std::vector<Step>{aac(std::string("\xaf", 1))}; },
                     same({-1}, {"decode audio aac_packet_type failed. ret=-1"}),
                     same({-1}, {"decode audio aac_packet_type failed. ret=-1"})});
        // Explicit frequency (index 15) with too few bits behind it.
        r.push_back({"aac configuration with an explicit frequency",
                     [] { return std::vector<Step>{aac(std::string("\xaf\x00\x17\x90", 4))}; }, same({0}, {}),
                     same({-1}, {" decode audio aac sequence header failed, frequency index 15, channels 2. ret=-1"})});
        // Only the header byte: the rate is 8000 Hz (index 2) without
        // metadata, nothing to send.
        r.push_back({"g711 tag of its header byte only",
                     [] { return std::vector<Step>{{kPcm, std::string("\x76", 1), {}}}; },
                     [] {
                         Expect e;
                         e.results = {0};
                         e.sample_rate = 2, e.bit_width = 2;
                         return e;
                     },
                     [] {
                         Expect e;
                         e.results = {0};
                         e.sample_rate = 2, e.bit_width = 2;
                         return e;
                     }});
        // The upper four bits of the first byte are the sound format: 7 is G.711 A-law, AAC is 10.
        // devgate refuses it on the AAC path, playhub lets it pass with 0.
        r.push_back({"g711 tag on the aac path",
                     [] { return std::vector<Step>{aac(std::string("\x72\x00\x12\x10", 4))}; },
                     same({-1}, {"only support audio aac codec. actual=7, ret=-1"}), same({0}, {})});
    }
    return r;
}

// Runs all steps of a row through one probe and compares the state afterwards. State is read only
// at the end, so an expectation describes what the last step leaves and not what stood in between.
void check(const std::string &who, const Row &row, Probe &probe, const Expect &e)
{
    // Must exist before the first step runs, or the lines that step writes would be missed.
    qorv::test::LogCapture logs;
    const std::vector<Step> steps = row.steps();
    // Guards the indexing of results below. A failure leaves this function only, and the remaining
    // rows still run.
    ASSERT_EQ(steps.size(), e.results.size()) << who << ": " << row.name;
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(probe.run(steps[i]), e.results[i]) << who << ": " << row.name << ", step " << i;
    }
    const ZuqEncodeInfo &info = probe.info();
    const std::string at = who + ": " + row.name;
    // From here on a negative expectation skips its check. The values read back are sizes, counts
    // and indices, so -1 is free to mean this.
    if (e.video_frames >= 0) {
        EXPECT_EQ(probe.video_frames(), e.video_frames) << at;
    }
    if (e.width >= 0) {
        EXPECT_EQ((int)info.VideoInfo.width, e.width) << at;
    }
    if (e.height >= 0) {
        EXPECT_EQ((int)info.VideoInfo.height, e.height) << at;
    }
    if (e.frame_rate_num >= 0) {
        EXPECT_EQ((int64_t)info.VideoInfo.frameRateNum, e.frame_rate_num) << at;
    }
    if (e.sample_rate >= 0) {
        EXPECT_EQ((int)info.AudioInfo.sampleRate, e.sample_rate) << at;
    }
    if (e.bit_width >= 0) {
        EXPECT_EQ((int)info.AudioInfo.bitWidth, e.bit_width) << at;
    }
    if (e.sequence_header >= 0) {
        EXPECT_EQ((int64_t)probe.sequence_header_size(), e.sequence_header) << at;
    }
    if (e.parameter_sets >= 0) {
        EXPECT_EQ((int64_t)probe.parameter_sets_size(), e.parameter_sets) << at;
    }
    if (e.pending >= 0) {
        EXPECT_EQ(probe.pending(), e.pending) << at;
    }
    // On failure the whole captured text is printed, since a changed log line is easiest to find
    // there.
    for (const auto &l : e.logs) EXPECT_TRUE(logs.contains(l)) << at << ": no line \"" << l << "\" in\n" << logs.text();
    for (const auto &l : e.no_logs) {
        EXPECT_FALSE(logs.contains(l)) << at << ": line \"" << l << "\" in\n" << logs.text();
    }
}

TEST(RtmpPublishDemuxer, SameInputsThroughDevgateAndPlayhub)
{
    // The rows take lengths and bytes from these inputs. If the encoder gave nothing, they would
    // feed in empty units and the failures would point at the demuxer.
    ASSERT_FALSE(avc_input().sps.empty());
    ASSERT_FALSE(avc_input().inter_nalus.empty());
    ASSERT_FALSE(hevc_input().parameter_sets.empty());
    ASSERT_FALSE(hevc_input().inter.empty());
    for (const Row &row : rows()) {
        {
            // Every row gets a new probe for each server, so headers, sizes and waiting bytes
            // cannot carry over from one row to the next.
            DevgateProbe d;
            check("devgate", row, d, row.devgate());
        }
        {
            PlayhubProbe p;
            check("playhub", row, p, row.playhub());
        }
    }
}

}  // namespace

namespace {

// devgate's demuxer with every video frame it hands on kept whole.
class FrameCatcher : public devgate::RtmpMediaSink {
public:
    FrameCatcher() : codec(this, 1) {}
    int send_to_client(char *buf, int len, bool, int) override
    {
        TolmFrameData f;
        // Audio and messages that do not decode are left out, so the tests can compare the number
        // of frames with the number of pictures.
        if (f.decoder(buf, len) && f.get_frame_type() != FRAME_TYPE_A) {
            const ZuqFrameInfo &i = f.get_frame_info();
            // The frame is copied into a string here because buf is released right below.
            frames.push_back({i.frameType, std::string((const char *)i.pData, i.frameLen), i.timestamp});
        }
        delete[] buf;
        return 0;
    }
    struct Frame {
        uint32_t type;
        std::string data;
        uint64_t timestamp;
    };
    devgate::RtmpMediaCodec codec;
    std::vector<Frame> frames;
};

// Every NAL unit of an access unit behind a 4-byte start code, parameter
// sets left out (and for H.265 SEI too, which those messages do not carry):
// what a frame of that picture must hold.  H.264's SEI (libx264 writes its
// own in the first picture) stays with its picture.
std::string slices_of(const qorv::test::MediaFrame &au, bool hevc)
{
    std::string out;
    for (const auto &u : qorv::test::h264_nal_units(au.data.data(), au.data.size())) {
        const uint8_t b = au.data[u.offset];
        // For H.264, types 1 and 5 are slices and 6 is SEI; delimiters and parameter sets fall
        // out. For H.265, everything from type 32 on is left out.
        const bool slice = hevc ? ((b >> 1) & 0x3F) < 32 : (u.type == 1 || u.type == 5 || u.type == 6);
        if (slice) out += kStart + std::string((const char *)au.data.data() + u.offset, u.size);
    }
    return out;
}

std::vector<std::string> nalus_of(const qorv::test::MediaFrame &au)
{
    // All units in their order, parameter sets included, and without start codes, as avc_tag()
    // wants them.
    std::vector<std::string> out;
    for (const auto &u : qorv::test::h264_nal_units(au.data.data(), au.data.size()))
        out.emplace_back((const char *)au.data.data() + u.offset, u.size);
    return out;
}

std::string parameter_sets_of(const qorv::test::MediaFrame &au)
{
    std::string out;
    for (const auto &u : qorv::test::h264_nal_units(au.data.data(), au.data.size())) {
        // Reads the type in the H.265 way, so this is of use for H.265 access units only.
        const int type = (au.data[u.offset] >> 1) & 0x3F;
        if (type >= 32 && type <= 34) out += kStart + std::string((const char *)au.data.data() + u.offset, u.size);
    }
    return out;
}

int count_start_codes(const std::string &s)
{
    int n = 0;
    // A coded NAL unit cannot contain these four bytes, because the codecs escape such runs of
    // zeros. The number of start codes is therefore the number of units.
    for (size_t at = s.find(kStart); at != std::string::npos; at = s.find(kStart, at + 4)) ++n;
    return n;
}

}  // namespace

// A picture coded as several slices is several NAL units in one message:
// it must leave as one frame (one access unit), the key frame behind the
// parameter sets, however the message reaches the demuxer.
TEST(RtmpPublishDemuxer, EverySliceOfAPictureLeavesInOneFrame)
{
    const qorv::test::H264Params multi{320, 240, 25, 25, 400, 4};
    const auto &avc_aus = qorv::test::h264_frames(multi);
    const auto &hevc_aus = qorv::test::h265_frames(multi);
    ASSERT_GE(avc_aus.size(), 3u);
    ASSERT_GE(hevc_aus.size(), 3u);
    ASSERT_TRUE(avc_aus[0].key && hevc_aus[0].key);
    // Makes sure that the source really is what the test needs. With a single slice a picture,
    // every case below would pass without proving anything.
    ASSERT_EQ(count_start_codes(slices_of(avc_aus[1], false)), 4) << "the source has four slices a picture";
    ASSERT_EQ(count_start_codes(slices_of(hevc_aus[1], true)), 4) << "the source has four slice segments a picture";
    std::string sps, pps;
    for (const auto &n : nalus_of(avc_aus[0])) {
        if (((uint8_t)n[0] & 31) == 7) sps = n;
        if (((uint8_t)n[0] & 31) == 8) pps = n;
    }
    // What must stand in front of the H.264 key frame: both sets once, each behind a 4-byte start
    // code.
    const std::string prefix = kStart + sps + kStart + pps;

    // One way of cutting the same pictures into messages. All cases share the expected frames, so
    // only the cutting differs between them.
    struct Case {
        const char *name;
        bool hevc;
        // The messages of the first three pictures, each with its timestamp.
        std::function<std::vector<std::pair<std::string, int64_t>>()> messages;
    };
    const std::vector<Case> cases = {
        {"h264, one tag a picture", false,
         [&] {
             std::vector<std::pair<std::string, int64_t>> m{{avc_record(sps, pps), 0}};
             // The key tag also carries the SPS and PPS that the encoder put in the picture. The
             // expected frame has them once, in the prefix, so the copies in the tag must not be
             // sent a second time.
             for (int i = 0; i < 3; ++i) m.push_back({avc_tag(avc_aus[i].key, nalus_of(avc_aus[i])), 40 * i});
             return m;
         }},
        {"h264, the last slice of a picture runs into the next message", false,
         [&] {
             std::vector<std::pair<std::string, int64_t>> m{{avc_record(sps, pps), 0}};
             for (int i = 0; i < 3; ++i) {
                 std::string tag = avc_tag(avc_aus[i].key, nalus_of(avc_aus[i]));
                 // The last unit declared whole, 10 of its bytes held back.
                 m.push_back({tag.substr(0, tag.size() - 10), 40 * i});
                 // The held-back bytes travel raw, with no tag header, and with the timestamp of
                 // the picture they belong to.
                 m.push_back({tag.substr(tag.size() - 10), 40 * i});
             }
             return m;
         }},
        {"h265, one message a picture", true,
         [&] {
             std::vector<std::pair<std::string, int64_t>> m{{hevc(10, parameter_sets_of(hevc_aus[0])), 0}};
             for (int i = 0; i < 3; ++i) m.push_back({hevc(hevc_aus[i].key ? 12 : 11, slices_of(hevc_aus[i], true)), 40 * i});
             // An H.265 picture is sent only when the next one begins, so a fourth is needed to
             // get the third out. The H.264 cases need no such message.
             m.push_back({hevc(11, slices_of(hevc_aus[3], true)), 120});  // sends the third
             return m;
         }},
        {"h265, a message per slice segment", true,
         [&] {
             std::vector<std::pair<std::string, int64_t>> m{{hevc(10, parameter_sets_of(hevc_aus[0])), 0}};
             for (int i = 0; i < 4; ++i) {
                 const std::string all = slices_of(hevc_aus[i], true);
                 // Cuts the picture at each start code: the search begins 4 bytes on, past the
                 // current one, and the last piece runs to the end. Each message thus holds one
                 // segment with its start code, and the demuxer has to join four of them again.
                 for (size_t at = 0; at < all.size();) {
                     size_t next = all.find(kStart, at + 4);
                     if (next == std::string::npos) next = all.size();
                     m.push_back({hevc(hevc_aus[i].key ? 12 : 11, all.substr(at, next - at)), 40 * i});
                     at = next;
                 }
             }
             return m;
         }},
    };
    for (const Case &c : cases) {
        FrameCatcher d;
        for (auto &[body, ts] : c.messages()) {
            // A copy, because the demux calls take a mutable pointer.
            std::string b = body;
            if (c.hevc) {
                d.codec.video_hevc_demux(b.data(), (int)b.size(), ts);
            } else {
                d.codec.video_avc_demux(b.data(), (int)b.size(), ts);
            }
        }
        // Has to stop the test on failure, because the loop below indexes three frames. Four times
        // as many frames would mean that each slice left on its own.
        ASSERT_EQ(d.frames.size(), 3u) << c.name << ": one frame a picture";
        for (size_t i = 0; i < 3; ++i) {
            const auto &src = c.hevc ? hevc_aus[i] : avc_aus[i];
            // Key frames carry the parameter sets in front, inter frames only their slices.
            const std::string want =
                (src.key ? (c.hevc ? parameter_sets_of(hevc_aus[0]) : prefix) : std::string()) + slices_of(src, c.hevc);
            EXPECT_EQ(d.frames[i].type, src.key ? (uint32_t)FRAME_TYPE_I : (uint32_t)FRAME_TYPE_P) << c.name << " " << i;
            // The timestamp must be that of the picture itself, not of the later message that
            // pushed it out: the second picture has 40 even where it leaves at 80.
            EXPECT_EQ(d.frames[i].timestamp, 40 * i) << c.name << " " << i;
            EXPECT_EQ(d.frames[i].data.size(), want.size()) << c.name << " " << i;
            // Compared as a truth value, so a mismatch does not print the binary data; the size
            // check above tells whether bytes are missing.
            EXPECT_TRUE(d.frames[i].data == want) << c.name << ": picture " << i << " is not whole";
        }
    }
}

// SEI carries captions and user data: it must reach the player with the
// picture it belongs to, in front of its slices, never as a frame of its
// own, wherever the publisher's messages cut it.  The pictures the frames
// hold must still decode.
TEST(RtmpPublishDemuxer, SeiLeavesWithItsPicture)
{
    const auto &aus = qorv::test::h264_frames(kPicture);
    ASSERT_GE(aus.size(), 3u);
    ASSERT_TRUE(aus[0].key && !aus[1].key && !aus[2].key);
    std::string sps, pps, sei;
    // SEI stays in, so pictures[i] is what the frame must hold behind the prefix when nothing is
    // cut.
    std::vector<std::string> pictures[3];  // the units of each access unit but SPS and PPS
    for (size_t i = 0; i < 3; ++i) {
        for (const auto &n : nalus_of(aus[i])) {
            const int type = (uint8_t)n[0] & 31;
            if (type == 7) sps = n;
            if (type == 8) pps = n;
            if (type == 6 && sei.empty()) sei = n;
            if (type != 7 && type != 8) pictures[i].push_back(n);
        }
    }
    ASSERT_FALSE(sei.empty()) << "libx264 writes its user-data SEI in the first picture";
    // Several cases send the SEI separately and still expect pictures[0], which works only if the
    // SEI is the first unit there.
    ASSERT_EQ((uint8_t)pictures[0][0][0], 0x06) << "the SEI comes before the first slice";
    // The same units without SEI, for the cases that send the SEI in a message of its own.
    std::vector<std::string> slices[3];
    for (size_t i = 0; i < 3; ++i) {
        for (const auto &n : pictures[i]) {
            if (((uint8_t)n[0] & 31) != 6) slices[i].push_back(n);
        }
    }
    const std::string prefix = kStart + sps + kStart + pps;
    auto annexb = [](const std::vector<std::string> &units) {
        std::string out;
        for (const auto &u : units) out += kStart + u;
        return out;
    };
    // A unit declared whole whose last bytes come in the next message.
    auto cut = [](const std::string &tag, size_t held) {
        // The second part is a raw continuation without a tag header. held has to be smaller than
        // the last unit, so that the cut falls inside its data and not in its length field.
        return std::vector<std::string>{tag.substr(0, tag.size() - held), tag.substr(tag.size() - held)};
    };

    struct Case {
        const char *name;
        // The messages of the three pictures, by picture.
        std::vector<std::vector<std::string>> messages;
        // What each picture's frame holds behind its prefix.
        std::vector<std::string> want;
    };
    // The SEI of the first picture is used again in front of later ones. It goes out in an inter
    // tag, so nothing in the tag byte sets it apart from a picture.
    const std::string sei_alone_inter = avc_tag(false, {sei});
    // The inner lists group the messages by picture, and the group's index gives the timestamp.
    // Where an SEI comes alone, it must wait and then stand in front of the next slices; two of
    // them must both be kept, in order.
    const std::vector<Case> cases = {
        {"SEI and the picture in one message",
         {{avc_tag(true, pictures[0])}, {avc_tag(false, pictures[1])}, {avc_tag(false, pictures[2])}},
         {annexb(pictures[0]), annexb(pictures[1]), annexb(pictures[2])}},
        {"the last slice behind the SEI runs into the next message",
         {cut(avc_tag(true, pictures[0]), 10), cut(avc_tag(false, pictures[1]), 10), {avc_tag(false, pictures[2])}},
         {annexb(pictures[0]), annexb(pictures[1]), annexb(pictures[2])}},
        {"the SEI in a message of its own before its picture",
         {{avc_tag(true, {sei}), avc_tag(true, slices[0])},
          {avc_tag(false, slices[1])},
          {sei_alone_inter, avc_tag(false, slices[2])}},
         {annexb(pictures[0]), annexb(slices[1]), kStart + sei + annexb(slices[2])}},
        {"a message of its own SEI runs into the next message",
         {{cut(avc_tag(true, {sei}), 7)[0], cut(avc_tag(true, {sei}), 7)[1], avc_tag(true, slices[0])},
          {avc_tag(false, slices[1])},
          {avc_tag(false, slices[2])}},
         {annexb(pictures[0]), annexb(slices[1]), annexb(slices[2])}},
        {"two SEI messages, then the picture",
         {{avc_tag(true, slices[0])}, {sei_alone_inter, sei_alone_inter, avc_tag(false, slices[1])},
          {avc_tag(false, slices[2])}},
         {annexb(slices[0]), kStart + sei + kStart + sei + annexb(slices[1]), annexb(slices[2])}},
    };
    qorv::test::TempDir dir("flv_sei");
    for (const Case &c : cases) {
        // A new demuxer for each case, so an SEI still waiting at the end of one case cannot reach
        // the next.
        FrameCatcher d;
        std::string record = avc_record(sps, pps);
        // The header has to be accepted first; without it the demuxer refuses every picture.
        ASSERT_EQ(d.codec.video_avc_demux(record.data(), (int)record.size(), 0), 0) << c.name;
        for (size_t i = 0; i < c.messages.size(); ++i) {
            for (const std::string &m : c.messages[i]) {
                std::string b = m;
                // The results are not checked, since a message that was cut short properly answers
                // that it needs more.
                d.codec.video_avc_demux(b.data(), (int)b.size(), 40 * (int64_t)i);
            }
        }
        ASSERT_EQ(d.frames.size(), 3u) << c.name << ": one frame a picture, none for an SEI";
        std::string stream;
        for (size_t i = 0; i < 3; ++i) {
            // Only the first picture is a key frame, so the SPS and PPS are expected there and
            // nowhere else, also when the SEI came in a message before it.
            const std::string want = (i == 0 ? prefix : std::string()) + c.want[i];
            EXPECT_EQ(d.frames[i].type, i == 0 ? (uint32_t)FRAME_TYPE_I : (uint32_t)FRAME_TYPE_P) << c.name << " " << i;
            EXPECT_EQ(d.frames[i].timestamp, 40 * i) << c.name << " " << i;
            EXPECT_EQ(d.frames[i].data.size(), want.size()) << c.name << " " << i;
            EXPECT_TRUE(d.frames[i].data == want) << c.name << ": picture " << i << " is not what was sent";
            // Collects what the demuxer sent and not what was expected, so the decoder run below
            // judges the real output.
            stream += d.frames[i].data;
        }
        // Debian's ffmpeg decodes the three pictures without a complaint.
        const std::string es = dir.file("frames.h264"), err = dir.file("decode.err");
        ASSERT_TRUE(qorv::test::write_file(es, stream));
        const int rc = qorv::test::run_command("/usr/bin/ffmpeg -nostdin -v error -f h264 -i " +
                                               qorv::test::shell_quote(es) + " -f null - 2>" +
                                               qorv::test::shell_quote(err));
        EXPECT_EQ(rc, 0) << c.name;
        // ffmpeg can report damaged pictures and still end with 0, so its error output has to be
        // empty as well.
        EXPECT_EQ(qorv::test::read_file(err), "") << c.name;
    }
}
