// A generic packer creator for the formats whose packer is the plain
// rtp_packer_t (common, MP4V-ES, VP8, VP9, mpeg4-generic, MP4A-LATM).
#pragma once

#include "rtp/payload/rtp-payload-internal.h"

void *rtp_packer_create(int size, uint8_t payload, uint16_t seq, uint32_t ssrc, struct rtp_payload_t *handler,
                        void *cbparam);

// Sends `bytes` of `data` in packets of at most `chunk` payload bytes behind
// `head` (headlen bytes, the same on every packet).  The marker goes on the
// last packet when `marker` is set.  0, or -12 when alloc failed.
int rtp_packer_send_split(rtp_packer_t *packer, const uint8_t *head, int headlen, const uint8_t *data, int bytes,
                          int chunk, int marker);

// The length of an ADTS header at the start of an AAC frame (7, or 9 with a
// CRC), or 0 when the frame does not begin with one.
int rtp_adts_header_length(const uint8_t *data, int bytes);
