// The FLV tag packer of one stream.
//
// Drives the FLV muxer, wraps every tag it produces into one new shared
// message (a whole FLV tag with its previous-tag-size) and hands it to the
// stream hub through the tag callback.  Beside that it keeps the stream's
// FLV header block: the FLV file header, the latest onMetaData tag and the
// codec sequence headers, at most FLV_HEADER_BLOCK_MAX bytes, which every
// player that joins receives first.  It also makes the fixed tags the hub
// needs: the end-of-sequence tag of a finished recording and a silent AAC
// sequence header and frame that stand in while the stream has no audio.
//
// The key flag handed with a tag marks a video key frame only (a tag whose
// frame started with its parameter sets), so a player that starts at a key
// piece starts on a decodable picture.
//
// Thread ownership: a packer belongs to its hub and is used by the worker
// thread that owns the stream; it takes no lock.  Every message it returns
// or passes on is new and owned by the receiver.
#pragma once

#include <cstddef>
#include <cstdint>

#include "flv/flv_muxer.h"
#include "tolm/zuq_frame.h"

class OstnetSharedPtrMessage;

// The header block's size; its last byte is never used.
constexpr int FLV_HEADER_BLOCK_SIZE = 1024;
constexpr int FLV_HEADER_BLOCK_MAX = 1023;
// Bytes an FLV tag takes beyond its data (11 header, 4 previous size).
constexpr int FLV_TAG_OVERHEAD = 15;
// Samples of one AAC frame, and the fixed output rate of the hub's audio.
constexpr int FLV_AAC_FRAME_SAMPLES = 1024;
constexpr int FLV_AAC_SAMPLE_RATE = 44100;

// Writes one FLV tag (header, data, previous tag size) into out, which has
// room for bytes + FLV_TAG_OVERHEAD.
void flv_write_tag(uint8_t *out, int type, const void *data, size_t bytes, uint32_t timestamp);

class FlvPacket {
public:
    typedef int (*TagCallback)(OstnetSharedPtrMessage *msg, bool key, void *user);
    typedef void (*ResetHandler)(void *user);

    FlvPacket(int stream_handle, TagCallback callback, void *user);
    ~FlvPacket();
    FlvPacket(const FlvPacket &) = delete;
    FlvPacket &operator=(const FlvPacket &) = delete;

    // The stream's encoder information; writes the FLV file header into the
    // (empty) header block.
    void set_encoder_info(const ZuqEncodeInfo &info);
    // New encoder information: the block goes back to the file header; the
    // muxer emits its sequence headers again when codec or picture size
    // changed.
    void reset_encoder_info(const ZuqEncodeInfo &info);
    void set_reset_handler(ResetHandler handler) { m_reset_handler = handler; }

    int flv_pack_script(double duration);
    int flv_pack_aac(const void *data, size_t size, uint32_t pts, uint32_t dts);
    int flv_pack_avc(uint32_t frame_type, const void *data, size_t size, uint32_t pts, uint32_t dts);
    int flv_pack_hevc(uint32_t frame_type, const void *data, size_t size, uint32_t pts, uint32_t dts);

    // A copy of the header block in use; null while it is empty.
    OstnetSharedPtrMessage *get_flv_header();
    // The 20-byte end-of-sequence video tag with the stream's codec id.
    OstnetSharedPtrMessage *get_flv_chunked_end();
    // One audio tag around `data`.
    OstnetSharedPtrMessage *flv_pack_message(const void *data, size_t size, uint32_t timestamp);
    // A silent AAC frame (44.1 kHz mono) and its sequence header.
    OstnetSharedPtrMessage *flv_pack_blank_aac(uint32_t timestamp);
    OstnetSharedPtrMessage *flv_pack_blank_aac_header(uint32_t timestamp);

    int get_flv_header_len() const { return m_flv_header_len; }
    int get_video_pts_interval() const { return m_video_pts_interval; }
    int get_audio_pts_interval() const { return m_audio_pts_interval; }
    const ZuqEncodeInfo &get_encoder_info() const { return m_encode_info; }

    static int flv_muxer_handler_cb(void *param, int type, int format, const void *data, size_t bytes,
                                    uint32_t timestamp);

private:
    int on_tag(int type, int format, const void *data, size_t bytes, uint32_t timestamp);
    void write_file_header();

    int m_handle;
    flv_muxer_t *m_muxer;
    ZuqEncodeInfo m_encode_info;
    uint8_t m_header[FLV_HEADER_BLOCK_SIZE];
    int m_flv_header_len = 0;
    TagCallback m_callback;
    void *m_user;
    double m_duration = 0;
    uint32_t m_last_video_frame_type = 0;
    int m_video_pts_interval = 0;
    int m_audio_pts_interval = 0;
    ResetHandler m_reset_handler = nullptr;
    bool m_in_reset = false;
};
