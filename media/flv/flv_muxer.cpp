/*
 * Turns elementary-stream input into FLV tag payloads and passes them to a handler, with a codec's
 * sequence header sent ahead of its first frame. Video arrives as whole access units or one NAL
 * unit at a time, and both paths end in emit_video. One buffer serves video, audio and metadata,
 * so audio and metadata belong between access units, and a payload is valid only during the
 * handler call. The writer at the end is separate: it stores finished payloads in a file through
 * FlvEncoder.
 */
#include "flv/flv_muxer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "codec/mpeg4_aac.h"
#include "codec/mpeg4_avc.h"
#include "codec/mpeg4_hevc.h"
#include "flv/flv_amf.h"
#include "flv/flv_file.h"
#include "flv/flv_tag_writer.h"

struct flv_muxer_t {
    flv_muxer_handler handler = nullptr;
    void *param = nullptr;
    bool audio_sequence_header = false;
    bool video_sequence_header = false;
    mpeg4_aac_t aac{};
    // The parameter sets of the last access unit (one record per codec).
    mpeg4_avc_t avc{};
    mpeg4_hevc_t hevc{};
    int key_frame = 0;
    // NAL-unit input: 1 while the current access unit's parameter sets are
    // being collected (the first set after a picture starts a new collection).
    int nalu_pending = 0;
    uint8_t *buffer = nullptr;
    // Access-unit input counts the five header bytes from the start; NAL-unit input has them added
    // by end_access_unit, so until then this is the length of the collected units alone.
    size_t bytes = 0;
    size_t capacity = 0;
};

namespace {

// Grows to exactly the size asked for and never shrinks. The contents are carried over because
// NAL-unit input grows the buffer in mid-collection; pointers into the old block are dead
// afterwards. On failure the old buffer stays as it was.
bool reserve(flv_muxer_t *m, size_t need)
{
    if (m->capacity >= need) return true;
    uint8_t *p = static_cast<uint8_t *>(calloc(need, 1));
    if (p == nullptr) return false;
    if (m->buffer != nullptr) {
        memcpy(p, m->buffer, m->capacity);
        free(m->buffer);
    }
    m->buffer = p;
    m->capacity = need;
    return true;
}

// Steps shared by the access-unit and the NAL-unit input once the frame's
// length-prefixed NAL units lie in the buffer behind its five header bytes
// (bytes counts them, header included): the sequence header when it is still
// due, then the frame.
int emit_video(flv_muxer_t *m, bool hevc, uint32_t pts, uint32_t dts)
{
    const uint8_t codec = hevc ? FLV_VIDEO_H265 : FLV_VIDEO_H264;
    if (!m->video_sequence_header) {
        bool complete = hevc ? mpeg4_hevc_has_parameter_sets(&m->hevc) != 0 : (m->avc.nb_sps > 0 && m->avc.nb_pps > 0);
        if (!complete) return 0;  // nothing decodable before the parameter sets
        uint8_t *seq = m->buffer + m->bytes;
        const size_t room = m->capacity - m->bytes;
        const int n = hevc ? flv::write_hevc_sequence_header(&m->hevc, seq, room)
                           : flv::write_avc_sequence_header(&m->avc, flv::AvcRecordForm::kFull, seq, room);
        if (n < 0) return -1;
        m->video_sequence_header = true;
        int r = m->handler(m->param, FLV_TYPE_VIDEO, hevc ? FLV_VIDEO_HVCC : FLV_VIDEO_AVCC, seq, static_cast<size_t>(n), dts);
        if (r != 0) return r;
    }
    if (m->bytes <= 5) return 0;
    // The unsigned difference cast to signed keeps a pts below dts negative: 40 - 80 gives -40. It
    // also survives a wrap of the 32-bit clock.
    flv::write_video_tag_header(m->buffer, m->key_frame ? flv::kFrameTypeKey : flv::kFrameTypeInter, codec,
                                flv::kAvcNalu, static_cast<int32_t>(pts - dts));
    return m->handler(m->param, FLV_TYPE_VIDEO, codec, m->buffer, m->bytes, dts);
}

int mux_video(flv_muxer_t *m, bool hevc, const void *data, size_t bytes, uint32_t pts, uint32_t dts)
{
    if (m == nullptr || data == nullptr) return -1;
    // The spare room covers the five header bytes, three-byte start codes growing into four-byte
    // lengths, and the sequence header emit_video puts behind the frame.
    if (!reserve(m, bytes + 2048)) return FLV_MUXER_ENOMEM;
    m->bytes = 5;
    int n = hevc ? hevc_annexbtomp4(&m->hevc, data, bytes, m->buffer + 5, m->capacity - 5)
                 : mpeg4_annexbtomp4(&m->avc, data, bytes, m->buffer + 5, m->capacity - 5);
    if (n > 0) m->bytes += static_cast<size_t>(n);
    if (m->bytes <= 5) return FLV_MUXER_ENOMEM;
    // The flag is taken from the codec record after the conversion; for HEVC it is bit 2 of
    // constantFrameRate, not a field of its own.
    m->key_frame = hevc ? (m->hevc.constantFrameRate & 4) != 0 : m->avc.key_frame != 0;
    m->nalu_pending = 0;
    int r = emit_video(m, hevc, pts, dts);
    m->bytes = 0;  // NAL-unit input collects from an empty frame
    return r;
}

// NAL-unit input: appends one NAL unit with its 4-byte length behind the
// frame header and the NAL units already collected for this access unit,
// keeping room for the sequence header that may go out behind them.
bool append_nalu(flv_muxer_t *m, const uint8_t *nalu, size_t size)
{
    // With nothing collected, a 10-byte unit takes offsets 5 to 18 and bytes becomes 14, so the
    // next one starts at 19.
    const size_t at = 5 + m->bytes;
    if (size > 0xFFFFFFFFu || !reserve(m, at + 4 + size + 2048)) return false;
    uint8_t *o = m->buffer + at;
    o[0] = static_cast<uint8_t>(size >> 24);
    o[1] = static_cast<uint8_t>(size >> 16);
    o[2] = static_cast<uint8_t>(size >> 8);
    o[3] = static_cast<uint8_t>(size);
    memcpy(o + 4, nalu, size);
    m->bytes += 4 + size;
    return true;
}

// The access unit is complete: bytes take in the header, the frame goes out,
// and collection starts again.
int end_access_unit(flv_muxer_t *m, bool hevc, uint32_t pts, uint32_t dts)
{
    m->bytes += 5;
    int r = emit_video(m, hevc, pts, dts);
    m->bytes = 0;
    m->nalu_pending = 0;
    return r;
}

}  // namespace

flv_muxer_t *flv_muxer_create(flv_muxer_handler handler, void *param)
{
    flv_muxer_t *m = new (std::nothrow) flv_muxer_t();
    if (m == nullptr) return nullptr;
    m->handler = handler;
    m->param = param;
    m->avc.nalu = 4;
    return m;
}

void flv_muxer_destroy(flv_muxer_t *m)
{
    if (m == nullptr) return;
    free(m->buffer);
    delete m;
}

// Makes the next frames send their sequence headers again. The codec records, the buffer and any
// NAL units already collected are kept.
int flv_muxer_reset(flv_muxer_t *m)
{
    if (m == nullptr) return -1;
    m->audio_sequence_header = false;
    m->video_sequence_header = false;
    m->avc.nalu = 4;
    return 0;
}

// Takes one ADTS frame per call: whatever follows the ADTS header is sent as one raw frame, so 207
// bytes with a 7-byte header give 200 behind the tag header. The sequence header and the frame are
// built in the same place one after the other, so the handler must be done with the first when it
// returns.
int flv_muxer_aac(flv_muxer_t *m, const void *data, size_t bytes, uint32_t pts, uint32_t dts)
{
    (void)pts;
    if (m == nullptr || data == nullptr) return -1;
    if (!reserve(m, bytes + 4)) return FLV_MUXER_ENOMEM;
    const uint8_t *d = static_cast<const uint8_t *>(data);
    int header = mpeg4_aac_adts_load(d, bytes, &m->aac);
    if (header <= 0 || static_cast<size_t>(header) > bytes) return -1;
    if (!m->audio_sequence_header) {
        m->audio_sequence_header = true;
        int n = flv::write_aac_sequence_header(flv::kAacTagHeaderByte, &m->aac, m->buffer, m->capacity);
        if (n < 0) return -1;
        int r = m->handler(m->param, FLV_TYPE_AUDIO, FLV_AUDIO_ASC, m->buffer, static_cast<size_t>(n), dts);
        if (r != 0) return r;
    }
    size_t raw = bytes - static_cast<size_t>(header);
    flv::write_aac_tag_header(m->buffer, flv::kAacTagHeaderByte, flv::kAacRaw);
    memcpy(m->buffer + flv::kAacTagHeaderSize, d + header, raw);
    return m->handler(m->param, FLV_TYPE_AUDIO, FLV_AUDIO_AAC, m->buffer, raw + flv::kAacTagHeaderSize, dts);
}

int flv_muxer_avc(flv_muxer_t *m, const void *data, size_t bytes, uint32_t pts, uint32_t dts)
{
    return mux_video(m, false, data, bytes, pts, dts);
}

int flv_muxer_hevc(flv_muxer_t *m, const void *data, size_t bytes, uint32_t pts, uint32_t dts)
{
    return mux_video(m, true, data, bytes, pts, dts);
}

// A codec id of 0 leaves out that medium's whole group: video alone with a duration gives 6 + 1 +
// 1 = 8 entries. Returns the bytes written, or 0 on failure.
size_t flv_write_metadata(const flv_metadata_t *md, uint8_t *out, size_t size)
{
    using namespace flv;
    if (md == nullptr || out == nullptr || size < 16) return 0;
    // The entries, in order: the ECMA count is the number that follows.
    struct Entry {
        const char *name;
        int kind;  // 0 number, 1 boolean, 2 string
        double number;
        bool flag;
        const char *text;
    };
    // Six audio, six video, the duration and the encoder make 14 at most.
    Entry entries[16];
    int count = 0;
    if (md->audiocodecid != 0) {
        entries[count++] = {"hasAudio", 1, 0, true, nullptr};
        entries[count++] = {"audiocodecid", 0, static_cast<double>(md->audiocodecid), false, nullptr};
        entries[count++] = {"audiodatarate", 0, md->audiodatarate, false, nullptr};
        entries[count++] = {"audiosamplerate", 0, static_cast<double>(md->audiosamplerate), false, nullptr};
        entries[count++] = {"audiosamplesize", 0, static_cast<double>(md->audiosamplesize), false, nullptr};
        entries[count++] = {"stereo", 1, 0, (md->stereo & 0xFF) != 0, nullptr};
    }
    if (md->videocodecid != 0) {
        entries[count++] = {"hasVideo", 1, 0, true, nullptr};
        entries[count++] = {"videocodecid", 0, static_cast<double>(md->videocodecid), false, nullptr};
        entries[count++] = {"videodatarate", 0, md->videodatarate, false, nullptr};
        entries[count++] = {"framerate", 0, md->framerate, false, nullptr};
        entries[count++] = {"height", 0, static_cast<double>(md->height), false, nullptr};
        entries[count++] = {"width", 0, static_cast<double>(md->width), false, nullptr};
    }
    if (md->duration > 0.0001) entries[count++] = {"duration", 0, md->duration, false, nullptr};
    entries[count++] = {"encoder", 2, 0, false, "libflv"};

    const uint8_t *end = out + size;
    uint8_t *p = AMFWriteString(out, end, "onMetaData", 10);
    // Kept so the count can be patched in: byte 0 is the type marker and bytes 1 to 4 the
    // big-endian count, whose low byte is enough here.
    uint8_t *array = p;
    p = AMFWriteECMAArarry(p, end);
    if (p == nullptr) return 0;
    array[4] = static_cast<uint8_t>(count);  // the writer leaves the count 0
    for (int i = 0; i < count; ++i) {
        const Entry &e = entries[i];
        const size_t n = strlen(e.name);
        p = e.kind == 0   ? AMFWriteNamedDouble(p, end, e.name, n, e.number)
            : e.kind == 1 ? AMFWriteNamedBoolean(p, end, e.name, n, e.flag ? 1 : 0)
                          : AMFWriteNamedString(p, end, e.name, n, e.text, strlen(e.text));
    }
    p = AMFWriteObjectEnd(p, end);
    return p == nullptr ? 0 : static_cast<size_t>(p - out);
}

int flv_muxer_metadata(flv_muxer_t *m, const flv_metadata_t *md)
{
    if (m == nullptr || md == nullptr) return -1;
    if (!reserve(m, FLV_MUXER_METADATA_MAX)) return FLV_MUXER_ENOMEM;
    size_t n = flv_write_metadata(md, m->buffer, m->capacity);
    if (n == 0) return -1;
    return m->handler(m->param, FLV_TYPE_SCRIPT, FLV_SCRIPT_METADATA, m->buffer, n, 0);
}

int flv_muxer_h264_nalu(flv_muxer_t *m, const void *nalu, size_t bytes, uint32_t pts, uint32_t dts)
{
    if (m == nullptr || nalu == nullptr || bytes == 0) return -1;
    const uint8_t *p = static_cast<const uint8_t *>(nalu);
    const int type = h264_update_avc(&m->avc, p, bytes);
    if (type < 0) return -1;
    // Parameter sets stay out of the frame and reach the consumer through the sequence header;
    // other units, SEI among them, join it. The last unit appended decides the key flag, so SEI
    // followed by type 5 is a key frame.
    if (type != 7 && type != 8) {
        if (!append_nalu(m, p, bytes)) return FLV_MUXER_ENOMEM;
        m->key_frame = type == 5;
    }
    // Types 1 to 5 carry picture data and close the access unit at once, so a picture is taken to
    // be one slice NAL unit.
    if (type >= 1 && type <= 5) return end_access_unit(m, false, pts, dts);
    return 0;
}

int flv_muxer_hevc_nalu(flv_muxer_t *m, const void *nalu, size_t bytes, uint32_t pts, uint32_t dts)
{
    if (m == nullptr || nalu == nullptr || bytes == 0) return -1;
    const uint8_t *p = static_cast<const uint8_t *>(nalu);
    // The type sits in bits 1 to 6 of the first byte: 0x26 gives 19, a key picture in the range 16
    // to 23, and 0x40 gives 32, a VPS.
    const int type = (p[0] >> 1) & 0x3F;
    m->key_frame = type >= 16 && type <= 23;
    if (type >= 32 && type <= 34) {
        // Devices repeat their parameter sets before every key frame: each
        // new collection replaces the last instead of filling the record.
        if (!m->nalu_pending) hevc_parameter_sets_clear(&m->hevc);
        m->nalu_pending = 1;
        return hevc_parameter_set_store(&m->hevc, p, bytes) < 0 ? -1 : 0;
    }
    if (!append_nalu(m, p, bytes)) return FLV_MUXER_ENOMEM;
    // Types from 35 up, such as SEI, wait in the buffer for their picture; a type below 32 is the
    // picture and ends the access unit.
    if (type >= 32) return 0;
    return end_access_unit(m, true, pts, dts);
}

struct flv_writer_t {
    flv::FileWriter file;
    flv::FlvEncoder encoder;
    int error = 0;  // the first write error, kept
};

flv_writer_t *flv_writer_create(const char *path)
{
    // Flag byte 5 announces both audio (4) and video (1).
    static const char header[9] = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9};
    if (path == nullptr) return nullptr;
    flv_writer_t *w = new (std::nothrow) flv_writer_t();
    if (w == nullptr) return nullptr;
    // The order matters: the encoder accepts only an open file. On failure the delete closes
    // whatever was opened.
    if (w->file.open(path) != 0 || w->encoder.initialize(&w->file) != 0 || w->encoder.write_header(header) != 0) {
        delete w;
        return nullptr;
    }
    return w;
}

// Errors stick: once a write has failed, later calls return that first code even if their own
// write succeeds. Bad arguments give -1 and are not kept.
int flv_writer_input(flv_writer_t *w, int type, const void *data, size_t bytes, uint32_t timestamp)
{
    // The tag size field has 24 bits.
    if (w == nullptr || (data == nullptr && bytes > 0) || bytes > flv::kFlvMaxTagData) return -1;
    uint8_t h[flv::kFlvTagHeaderSize];
    flv::flv_tag_header(static_cast<uint8_t>(type), static_cast<uint32_t>(bytes), timestamp, h);
    const int r = w->encoder.write_tag(h, sizeof h, static_cast<const char *>(data), static_cast<int>(bytes));
    if (r != 0 && w->error == 0) w->error = r;
    return w->error;
}

void flv_writer_destroy(flv_writer_t *w)
{
    // A fixed tag header: type 9, data size 5, timestamp 0. The size has to agree with eos_body
    // below, since write_tag does not compare the two.
    static const uint8_t eos_header[11] = {9, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0};
    if (w == nullptr) return;
    uint8_t eos_body[flv::kAvcTagHeaderSize];
    flv::write_video_tag_header(eos_body, flv::kFrameTypeKey, flv::kVideoCodecAvc, flv::kAvcEndOfSequence, 0);
    w->encoder.write_tag(eos_header, sizeof eos_header, reinterpret_cast<const char *>(eos_body), sizeof eos_body);
    delete w;
}
