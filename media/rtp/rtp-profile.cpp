/*
 * Looks up a static RTP payload type by using the number directly as an index into a constant
 * table. Numbers outside the table and placeholder rows both come back as null, so a caller sees
 * only usable entries.
 */
#include "rtp/rtp-profile.h"

namespace {

// Row position must equal the payload number, since the lookup never compares the payload field.
// Unassigned numbers therefore keep a row with avtype 0; dropping one would shift every later
// type.
const rtp_profile_t kProfiles[] = {
    {0, RTP_TYPE_AUDIO, 1, 8000, "PCMU"},
    {1, 0, 0, 0, ""},
    {2, 0, 0, 0, ""},
    {3, RTP_TYPE_AUDIO, 1, 8000, "GSM"},
    {4, RTP_TYPE_AUDIO, 1, 8000, "G723"},
    {5, RTP_TYPE_AUDIO, 1, 8000, "DVI4"},
    {6, RTP_TYPE_AUDIO, 1, 16000, "DVI4"},
    {7, RTP_TYPE_AUDIO, 1, 8000, "LPC"},
    {8, RTP_TYPE_AUDIO, 1, 8000, "PCMA"},
    {9, RTP_TYPE_AUDIO, 1, 8000, "G722"},
    {10, RTP_TYPE_AUDIO, 2, 44100, "L16"},
    {11, RTP_TYPE_AUDIO, 1, 44100, "L16"},
    {12, RTP_TYPE_AUDIO, 1, 8000, "QCELP"},
    {13, RTP_TYPE_AUDIO, 1, 8000, "CN"},
    {14, RTP_TYPE_AUDIO, 2, 90000, "MPA"},
    {15, RTP_TYPE_AUDIO, 1, 8000, "G728"},
    {16, RTP_TYPE_AUDIO, 1, 11025, "DVI4"},
    {17, RTP_TYPE_AUDIO, 1, 22050, "DVI4"},
    {18, RTP_TYPE_AUDIO, 1, 8000, "G729"},
    {19, 0, 0, 0, ""},
    {20, 0, 0, 0, ""},
    {21, 0, 0, 0, ""},
    {22, 0, 0, 0, ""},
    {23, 0, 0, 0, ""},
    {24, 0, 0, 0, ""},
    {25, RTP_TYPE_VIDEO, 0, 90000, "CELB"},
    {26, RTP_TYPE_VIDEO, 0, 90000, "JPEG"},
    {27, 0, 0, 0, ""},
    {28, RTP_TYPE_VIDEO, 0, 90000, "nv"},
    {29, 0, 0, 0, ""},
    {30, 0, 0, 0, ""},
    {31, RTP_TYPE_VIDEO, 0, 90000, "H261"},
    {32, RTP_TYPE_VIDEO, 0, 90000, "MPV"},
    {33, RTP_TYPE_SYSTEM, 0, 90000, "MP2T"},
    {34, RTP_TYPE_VIDEO, 0, 90000, "H263"},
};

}  // namespace

const struct rtp_profile_t *rtp_profile_find(int payload)
{
    if (payload < 0 || payload >= (int)(sizeof(kProfiles) / sizeof(kProfiles[0]))) return nullptr;
    const rtp_profile_t *p = &kProfiles[payload];
    // For example, 8 yields PCMA, while 19 hits a placeholder and yields null.
    return p->avtype == 0 ? nullptr : p;
}
