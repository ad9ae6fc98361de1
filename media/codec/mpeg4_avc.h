// H.264 in ISO-BMFF: Annex B access units to length-prefixed samples, the
// parameter sets they carry stored in a caller-owned record, and the
// AVCDecoderConfigurationRecord (ISO/IEC 14496-15) written from it.
//
// Plain functions over caller-owned records and buffers; nothing is
// allocated or logged, every failure is a result value.  Every walk is
// bounded by the bytes given.
//
// Thread ownership: none; one record is used by one thread at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef struct mpeg4_avc_nalu_t {
    uint16_t bytes;  // length of the NAL unit (header included, no start code)
    uint8_t *data;   // into the record's data
} mpeg4_avc_nalu_t;

// Zero-fill before first use.  Holds pointers into itself: do not copy a
// record by value while it holds parameter sets.
typedef struct mpeg4_avc_t {
    uint8_t profile;        // AVCProfileIndication (byte 1 of the first SPS)
    uint8_t compatibility;  // profile_compatibility (byte 2)
    uint8_t level;          // AVCLevelIndication (byte 3)
    uint8_t nalu;           // NAL unit length size, 1 to 4
    uint8_t nb_sps;
    uint8_t nb_pps;
    mpeg4_avc_nalu_t sps[32];
    mpeg4_avc_nalu_t pps[256];
    // From the first SPS of a High profile (written into the record's
    // extension for those profiles).
    uint8_t chroma_format_idc;
    uint8_t bit_depth_luma_minus8;
    uint8_t bit_depth_chroma_minus8;
    // 1 once the access unit just converted held an IDR slice.
    uint8_t key_frame;
    uint8_t data[4096];  // the stored parameter sets, back to back
} mpeg4_avc_t;

#ifdef __cplusplus
extern "C" {
#endif

// Converts one Annex B access unit into 4-byte length-prefixed NAL units
// (every unit, parameter sets included) and keeps the SPS and PPS of this
// access unit in the record (nb_sps and nb_pps start again at 0).  Returns
// the bytes written to out, or 0 when any unit failed (did not fit out, or
// could not be stored).
int mpeg4_annexbtomp4(mpeg4_avc_t *avc, const void *data, size_t bytes, void *out, size_t size);
// Stores an SPS (7) or PPS (8) NAL unit in the record; a set with the id of
// a stored one replaces it.  Returns the NAL unit type, or negative when the
// unit could not be stored (no room, an SPS id of 32 or more, an unreadable
// id).
int h264_update_avc(mpeg4_avc_t *avc, const uint8_t *nalu, size_t bytes);
// Writes the AVCDecoderConfigurationRecord; the bytes written, or -1 when
// out is too small or the record holds no SPS or PPS.
int mpeg4_avc_decoder_configuration_record_save(const mpeg4_avc_t *avc, uint8_t *out, size_t size);
// The same record without the High-profile extension (chroma format and
// bit depths), which FLV players do without: what playhub has always sent
// its RTMP players as the AVC sequence header.
int mpeg4_avc_decoder_configuration_record_save_base(const mpeg4_avc_t *avc, uint8_t *out, size_t size);
// Reads an AVCDecoderConfigurationRecord into the record (all its SPS and
// PPS entries).  The bytes read, or -1 when it is short, inconsistent or
// does not fit the record.
int mpeg4_avc_decoder_configuration_record_load(const uint8_t *data, size_t bytes, mpeg4_avc_t *avc);

// Walks the NAL units of an Annex B buffer (behind 00 00 01 or 00 00 00 01;
// trailing zero bytes of a unit dropped, empty units skipped) and calls
// `handler` for each.  A non-zero result of the handler stops the walk and
// is returned; else 0.
typedef int (*mpeg4_nalu_handler)(void *param, const uint8_t *nalu, size_t bytes);
int mpeg4_annexb_walk(const uint8_t *data, size_t bytes, mpeg4_nalu_handler handler, void *param);

// ue(v) read from the raw bytes of a NAL unit from byte `from` on
// (emulation-prevention bytes included).  -1 when the code has 32 or more
// leading zero bits or the bytes run out.
int64_t h264_read_ue(const uint8_t *data, size_t bytes, size_t from);

#ifdef __cplusplus
}
#endif
