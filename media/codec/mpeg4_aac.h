// AAC in ISO-BMFF and FLV: the ADTS header read into a caller-owned record
// (with a program config element when the channel configuration is 0) and
// the AudioSpecificConfig (ISO/IEC 14496-3) written from it.
//
// Plain functions over caller-owned records and buffers; nothing is
// allocated or logged.
//
// Thread ownership: none.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef struct mpeg4_aac_t {
    uint8_t profile;                   // audio object type, 1-30 (ADTS profile + 1)
    uint8_t sampling_frequency_index;  // 0-12
    uint8_t channel_configuration;     // 0-7
    uint32_t sampling_frequency;       // Hz
    uint8_t channels;
    uint8_t pce[64];  // a program config element, bit for bit
    uint8_t npce;     // bytes of it in use
} mpeg4_aac_t;

// The fields of one ADTS header as they are written; nothing behind the
// header is read.
typedef struct mpeg4_adts_header_t {
    uint8_t layer;                     // 0 in every well-formed stream
    uint8_t protection_absent;         // 0: a 2-byte CRC follows the 7 bytes
    uint8_t profile;                   // ADTS profile: audio object type - 1
    uint8_t sampling_frequency_index;  // as written: above 12 names no frequency
    uint8_t channel_configuration;     // as written: 0 leaves the layout to a program config element
    uint8_t header_length;             // 7, or 9 with the CRC
    uint16_t frame_length;             // header included
} mpeg4_adts_header_t;

#ifdef __cplusplus
extern "C" {
#endif

// Reads the fixed and variable ADTS header at `data` (the record is
// zero-filled first), checking no more than the length and the syncword:
// the header's length (7 or 9), or -1 for fewer than 7 bytes or no
// syncword.  Callers judge the fields they rely on.
int mpeg4_aac_adts_header_load(const uint8_t *data, size_t bytes, mpeg4_adts_header_t *h);

// Reads an ADTS header (the record is zero-filled first).  Returns the
// header's length (7, or 9 with a CRC; for channel configuration 0 with a
// program config element 7 + its length), or -1: fewer than 7 bytes, a
// bad syncword, a sampling frequency index above 12, or a program config
// element that overruns the frame, exceeds 64 bytes or disagrees with the
// header.
int mpeg4_aac_adts_load(const uint8_t *data, size_t bytes, mpeg4_aac_t *aac);
// The frame_length field of an ADTS header (header included), or -1 when
// the bytes do not start with an ADTS header.
int mpeg4_aac_adts_frame_length(const uint8_t *data, size_t bytes);
// Writes the AudioSpecificConfig: 2 bytes, or 2 + npce with a program
// config element; -1 when it does not fit.
int mpeg4_aac_audio_specific_config_save(const mpeg4_aac_t *aac, uint8_t *out, size_t size);
// Reads the object type, sampling frequency and channel configuration of an
// AudioSpecificConfig (escaped object types and explicit frequencies
// included) into the record (zero-filled first).  0, or -1 when it is short
// or names no usable frequency index for ADTS.
int mpeg4_aac_audio_specific_config_load(const uint8_t *data, size_t bytes, mpeg4_aac_t *aac);
// Writes a 7-byte ADTS header (no CRC) for a raw frame of `payload` bytes
// described by the record; 7, or -1 when it does not fit or the frame is
// too long for ADTS.
int mpeg4_aac_adts_save(const mpeg4_aac_t *aac, size_t payload, uint8_t *out, size_t size);
// Sampling frequency in Hz of an index, 0 for an index above 12.
uint32_t mpeg4_aac_audio_frequency_to(int index);
// The index of a sampling frequency, or -1 when it has none.
int mpeg4_aac_audio_frequency_from(uint32_t frequency);

#ifdef __cplusplus
}
#endif
