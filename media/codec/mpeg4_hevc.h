// H.265 in ISO-BMFF: Annex B access units to length-prefixed samples with
// the parameter sets (VPS, SPS, PPS) kept in a caller-owned record, and the
// HEVCDecoderConfigurationRecord (ISO/IEC 14496-15) written from it.
//
// Plain functions over caller-owned records and buffers; nothing is
// allocated or logged.
//
// Thread ownership: none; one record is used by one thread at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef struct mpeg4_hevc_nalu_t {
    uint8_t array_completeness;
    uint8_t type;    // NAL unit type
    uint16_t bytes;
    uint8_t *data;   // into the record's data
} mpeg4_hevc_nalu_t;

// Zero-fill before first use.  Holds pointers into itself: do not copy a
// record by value while it holds parameter sets.
typedef struct mpeg4_hevc_t {
    uint8_t configurationVersion;
    uint8_t general_profile_space;
    uint8_t general_tier_flag;
    uint8_t general_profile_idc;
    uint32_t general_profile_compatibility_flags;
    uint64_t general_constraint_indicator_flags;  // low 48 bits
    uint8_t general_level_idc;
    uint16_t min_spatial_segmentation_idc;
    uint8_t parallelismType;
    uint8_t chromaFormat;
    uint8_t bitDepthLumaMinus8;
    uint8_t bitDepthChromaMinus8;
    uint16_t avgFrameRate;
    uint8_t constantFrameRate;  // bit value 4: the unit just converted held an IRAP picture
    uint8_t numTemporalLayers;
    uint8_t temporalIdNested;
    uint8_t lengthSizeMinusOne;
    uint8_t numOfNalus;
    mpeg4_hevc_nalu_t nalu[64];
    uint8_t data[4096];
} mpeg4_hevc_t;

#ifdef __cplusplus
extern "C" {
#endif

// Converts one Annex B access unit: VPS, SPS and PPS are stored in the
// record (which then describes only this access unit's sets) and not
// written; every other unit is written with a 4-byte length.  Returns the
// bytes written, or 0 when any unit failed (also 0 when every unit was a
// parameter set).
int hevc_annexbtomp4(mpeg4_hevc_t *hevc, const void *data, size_t bytes, void *out, size_t size);
// Empties the record's parameter sets and sets its fields back to what the
// configuration record starts from (as each access unit's conversion does).
void hevc_parameter_sets_clear(mpeg4_hevc_t *hevc);
// Appends one VPS (32), SPS (33) or PPS (34) NAL unit (no start code) to the
// record, reading the profile and picture format from it as the conversion
// does.  The NAL type, or -1 for another type, a full record (64 sets, 4096
// bytes) or an empty unit.
int hevc_parameter_set_store(mpeg4_hevc_t *hevc, const uint8_t *nalu, size_t bytes);
// Writes the HEVCDecoderConfigurationRecord; the bytes written, or 0.
int mpeg4_hevc_decoder_configuration_record_save(const mpeg4_hevc_t *hevc, uint8_t *out, size_t size);
// Whether the record holds at least one VPS, SPS and PPS.
int mpeg4_hevc_has_parameter_sets(const mpeg4_hevc_t *hevc);

#ifdef __cplusplus
}
#endif
