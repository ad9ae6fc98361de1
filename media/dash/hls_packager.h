// dash's HLS packager: the stream's two segmenters (MPEG-TS and fMP4) and
// the G.711/PCM-to-AAC transcoder, on the stream hub's packager list.
//
// Frames from the upstream connection pass the key-frame gate (nothing
// reaches a segmenter before the first video key frame), the codec-change
// check (another video codec or picture size at a key frame), and for audio
// that is not AAC the transcoder; then the TS segmenter and the fMP4
// segmenter receive them.  A recording starts at 0 on its own time line; a
// live stream whose key frames stay away is asked for one.  A finished
// segment is announced to the hub (DashSource), which wakes the player
// requests that wait for it; a codec change is announced too.  The stream's
// segments are kept whether or not anybody fetches at the moment (a player
// reads the playlist first), so the packager takes every frame.
//
// Thread: like its hub, the stream's worker only.
#pragma once

#include <cstdint>
#include <memory>

#include "stream/packager.h"
#include "tolm/zuq_frame.h"

class DashSource;
class G711AccTranscoderManager;
class HlsFmp4Manager;
class HlsManager;

class HlsPackager : public StreamPackager {
public:
    // The packager of `hub` (which outlives it).
    explicit HlsPackager(DashSource &hub);
    ~HlsPackager() override;

    // ---- what the hub calls ----
    bool wanted() const override { return true; }
    // The frame, decoded here when the device side did not.
    int package(OstnetSharedPtrMessage &msg, const TolmFrameData *decoded, bool is_key_frame) override;
    // One decoded frame (timestamps in ms); 0 or -1 (frame dropped).
    int send_frame_to_fragment(const ZuqFrameInfo &frame, const ZuqEncodeInfo &info, bool key);
    // The upstream side went away.  A recording: what was packaged stays
    // (finish() makes the playlists final), only the transcoder and the
    // time line go; a live stream: everything goes.
    void end_of_upstream(bool keep_segments);
    // Ends both playlists (EXT-X-ENDLIST).
    void finish();

    // One AAC frame with its ADTS header (transcoder output) to the fMP4
    // segmenter.
    int aac_encoder_callback(const uint8_t *data, int size, int64_t timestamp);

    HlsManager *get_ts_packager() const { return m_hls_manager.get(); }
    HlsFmp4Manager *get_fmp4_packager() const { return m_hls_fmp4_manager.get(); }
    bool has_segments() const { return m_hls_manager != nullptr || m_hls_fmp4_manager != nullptr; }
    const ZuqEncodeInfo &get_stored_info() const { return m_info; }
    bool is_h265() const { return m_h265; }
    int get_key_frame_requests() const { return m_key_requests; }

private:
    int ts_packaging(int stream_type, const uint8_t *data, int size, int64_t pts, bool key, bool changed);
    int fmp4_packaging(int kind, const uint8_t *data, int size, int64_t pts, bool key, bool changed);
    int transcode_audio(const ZuqFrameInfo &frame, uint32_t codec, int64_t pts);

    DashSource &m_hub;
    int m_log_handle;
    std::unique_ptr<HlsManager> m_hls_manager;
    std::unique_ptr<HlsFmp4Manager> m_hls_fmp4_manager;
    std::unique_ptr<G711AccTranscoderManager> m_transcoder;
    uint32_t m_transcoder_codec = 0;
    ZuqEncodeInfo m_info{};
    bool m_ts_wait_key = true;
    bool m_fmp4_wait_key = true;
    bool m_h265 = false;
    bool m_has_first_ts = false;
    uint64_t m_first_ts = 0;
    uint64_t m_last_key_ts = 0;
    int m_key_requests = 0;
};

// Writes a 7-byte ADTS header for an AAC-LC frame of `payload` bytes; false
// when the rate has no ADTS index or the frame is too long for ADTS.
bool dash_write_adts_header(uint8_t out[7], int sample_rate, int channels, int payload);
// Whether `data` starts with an ADTS header.
bool dash_is_adts(const uint8_t *data, int size);
