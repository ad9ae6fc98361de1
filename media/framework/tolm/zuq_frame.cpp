/*
 * Packs media frames into a byte layout and unpacks them again: a fixed header that starts with a
 * magic and uses big-endian numbers, then tagged extension blocks, then the payload. Packing
 * computes the size first, builds the header in scratch space and copies the payload behind it.
 * Unpacking walks the blocks in reverse of that and ends with the same parameter check the packer
 * uses, so a change to a block's layout has to be made on both sides and in the size table.
 */
#include "tolm/zuq_frame.h"

#include "base/tolm_log.h"
#include "securec.h"

namespace {

// Three characters with no terminator, so sizeof gives exactly the number of bytes copied into the
// header.
const char ZUQ_MAGIC[3] = {'z', 'u', 'q'};

// High byte first whatever the host order: 0x1234 is stored as 12 34.
void put16(unsigned char *p, uint16_t v)
{
    p[0] = (unsigned char)(v >> 8);
    p[1] = (unsigned char)v;
}

void put32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

void put64(unsigned char *p, uint64_t v)
{
    put32(p, (uint32_t)(v >> 32));
    put32(p + 4, (uint32_t)v);
}

uint16_t get16(const unsigned char *p) { return (uint16_t)((p[0] << 8) | p[1]); }

uint32_t get32(const unsigned char *p)
{
    // Each byte is widened to unsigned before the shift; as a plain int, a first byte of 0x80 or
    // more would be shifted into the sign bit.
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

uint64_t get64(const unsigned char *p) { return ((uint64_t)get32(p) << 32) | get32(p + 4); }

}  // namespace

const char *ZuqGetVersion() { return "libTolm 0.8 (" __DATE__ " " __TIME__ ")"; }

int ZuqCalcFrameHeaderSize(uint32_t frameType, uint32_t encryptType)
{
    const bool encrypted = encryptType == 1;
    switch (frameType) {
    case FRAME_TYPE_I:
        return encrypted ? 40 : 32;
    case FRAME_TYPE_A:
        return encrypted ? 31 : 23;
    case FRAME_TYPE_P:
    case FRAME_TYPE_OTHER:
        return ZUQ_FRAME_BASE_HEADER_SIZE;
    default:
        return -1;
    }
}

int ZuqCalcFrameSize(uint32_t frameType, uint32_t encryptType, uint32_t frameLen)
{
    int header = ZuqCalcFrameHeaderSize(frameType, encryptType);
    if (header < 0) return -1;
    // Summed in 64 bits because a 32-bit sum could wrap: 23 + 0xffffffff would come out as 22 and
    // pass the limit below.
    uint64_t total = (uint64_t)header + frameLen;
    if (total > 0x7fffffffULL) return -1;
    return (int)total;
}

// Shared by packing and unpacking. Video fields are looked at only when the video flag is set, so
// an audio frame may leave them zero. The nonzero frameRateDen established here is what makes the
// division in ZuqPackFrameHeader possible.
int ZuqCheckParam(const ZuqFrameInfo *pFrameInfo, const ZuqEncodeInfo *pEncodeInfo)
{
    if (pFrameInfo == nullptr || pEncodeInfo == nullptr) return -1;
    if (pFrameInfo->pData == nullptr || pFrameInfo->frameLen == 0) return -1;
    if (pEncodeInfo->infoType & ZUQ_INFO_VIDEO) {
        const ZuqVideoInfo &v = pEncodeInfo->VideoInfo;
        if (v.frameRateNum == 0 || v.frameRateDen == 0 || v.width == 0 || v.height == 0) return -1;
    }
    return 0;
}

int ZuqPackFrameHeader(const ZuqFrameInfo *pFrameInfo, const ZuqEncodeInfo *pEncodeInfo,
                       unsigned char *pZuqHeader, uint32_t nZuqHeaderSize)
{
    if (pFrameInfo == nullptr || pEncodeInfo == nullptr || pZuqHeader == nullptr) {
        TOLM_LOG_ERROR(0, "ZuqPackFrameHeader error, pFrameInfo:%p pEncodeInfo:%p pZuqHeader:%p",
                       (const void *)pFrameInfo, (const void *)pEncodeInfo, (const void *)pZuqHeader);
        return -1;
    }
    const uint32_t type = pFrameInfo->frameType;
    const uint32_t encrypt = pEncodeInfo->EncryptInfo.EncryptType;
    const int need = ZuqCalcFrameHeaderSize(type, encrypt);
    // The room for the whole header is settled here, before anything is written; need also covers
    // the extension blocks.
    if (pFrameInfo->frameLen == 0 || need < 0 || nZuqHeaderSize < (uint32_t)need) {
        TOLM_LOG_ERROR(0, "ZuqPackFrameHeader error, nZuqHeaderSize:%d, frameType:%d, ZuqCalcFrameHeaderSize:%d",
                       (int)nZuqHeaderSize, (int)type, need);
        return -1;
    }
    if (ZuqCheckParam(pFrameInfo, pEncodeInfo) != 0) {
        const ZuqVideoInfo &v = pEncodeInfo->VideoInfo;
        TOLM_LOG_ERROR(0, "ZuqCheckParam(len:%d, data:%p, framerateden:%d, frameratenum:%d, width:%d, height:%d, codec:%d) error\n",
                       (int)pFrameInfo->frameLen, (const void *)pFrameInfo->pData, (int)v.frameRateDen,
                       (int)v.frameRateNum, (int)v.width, (int)v.height, (int)v.codecType);
        return -1;
    }

    // Built in scratch space first, so that a failure leaves no valid header
    // in the destination.
    unsigned char scratch[64];
    // The scratch area has room for the largest header, 40 bytes.
    memset_s(scratch, sizeof(scratch), 0, sizeof(scratch));
    memcpy_s(scratch, sizeof(scratch), ZUQ_MAGIC, sizeof(ZUQ_MAGIC));
    scratch[3] = (unsigned char)type;
    put32(scratch + 4, pFrameInfo->frameLen);
    put64(scratch + 8, pFrameInfo->timestamp);

    int pos = ZUQ_FRAME_BASE_HEADER_SIZE;
    if (type == FRAME_TYPE_I) {
        if ((pEncodeInfo->infoType & ZUQ_INFO_VIDEO) == 0) {
            TOLM_LOG_INFO(0, "pEncodeInfo->infoType(%d) has no member video", (int)pEncodeInfo->infoType);
            return -1;
        }
        const ZuqVideoInfo &v = pEncodeInfo->VideoInfo;
        // The rate travels in hundredths of a frame per second: 30000/1001 becomes 3000000 / 1001
        // = 2997. The product is taken in 64 bits so a large numerator does not overflow.
        uint64_t rate = (uint64_t)v.frameRateNum * 100u / v.frameRateDen;
        scratch[pos] = ZUQ_EXT_TAG_VIDEO;
        // The length byte counts what follows it, hence the size less the tag and the length byte
        // itself.
        scratch[pos + 1] = ZUQ_EXT_VIDEO_SIZE - 2;
        scratch[pos + 2] = (unsigned char)v.codecType;
        put16(scratch + pos + 3, (uint16_t)rate);
        put16(scratch + pos + 5, v.width);
        put16(scratch + pos + 7, v.height);
        pos += ZUQ_EXT_VIDEO_SIZE;
    }
    if (type == FRAME_TYPE_I || type == FRAME_TYPE_A) {
        if ((pEncodeInfo->infoType & ZUQ_INFO_AUDIO) == 0) {
            TOLM_LOG_INFO(0, "pEncodeInfo->infoType(%d) has no member audio", (int)pEncodeInfo->infoType);
            return -1;
        }
        const ZuqAudioInfo &a = pEncodeInfo->AudioInfo;
        scratch[pos] = ZUQ_EXT_TAG_AUDIO;
        scratch[pos + 1] = ZUQ_EXT_AUDIO_SIZE - 2;
        scratch[pos + 2] = (unsigned char)a.channelNum;
        scratch[pos + 3] = (unsigned char)a.bitWidth;
        scratch[pos + 4] = (unsigned char)a.codecType;
        scratch[pos + 5] = (unsigned char)a.sampleRate;
        pos += ZUQ_EXT_AUDIO_SIZE;
        if (encrypt == 1) {
            scratch[pos] = ZUQ_EXT_TAG_ENCRYPT;
            scratch[pos + 1] = ZUQ_EXT_ENCRYPT_SIZE - 2;
            scratch[pos + 2] = 1;
            scratch[pos + 3] = (unsigned char)pEncodeInfo->EncryptInfo.CwIndex;
            put32(scratch + pos + 4, pFrameInfo->encryptLen);
            pos += ZUQ_EXT_ENCRYPT_SIZE;
        }
    }
    scratch[16] = (unsigned char)(pos - ZUQ_FRAME_BASE_HEADER_SIZE);
    // The bound passed is the count itself, so the real protection is the earlier test against
    // need; pos has to end equal to need.
    memcpy_s(pZuqHeader, (size_t)pos, scratch, (size_t)pos);
    return pos;
}

int ZuqPackFrame(const ZuqFrameInfo *pFrameInfo, const ZuqEncodeInfo *pEncodeInfo, unsigned char *pDst,
                 uint32_t nDstSize)
{
    if (pFrameInfo == nullptr || pEncodeInfo == nullptr || pDst == nullptr) return -1;
    // Header and payload are measured together up front, so a destination that is too small is
    // refused before its first byte is written.
    const int total = ZuqCalcFrameSize(pFrameInfo->frameType, pEncodeInfo->EncryptInfo.EncryptType,
                                       pFrameInfo->frameLen);
    if (total < 0 || nDstSize < (uint32_t)total || pFrameInfo->pData == nullptr) return -1;
    const int header = ZuqPackFrameHeader(pFrameInfo, pEncodeInfo, pDst, nDstSize);
    if (header < 0) return -1;
    // The capacity was checked above; the bound given is the exact count.
    if (memcpy_s(pDst + header, pFrameInfo->frameLen, pFrameInfo->pData, pFrameInfo->frameLen) != EOK) return -1;
    return header + (int)pFrameInfo->frameLen;
}

// Returns the payload length, not the bytes consumed. The outputs are assigned only after every
// check has passed, so a failure leaves them as they were. No payload is copied: pData points into
// pSrc, which must outlive the frame.
int ZuqUnpackFrame(const unsigned char *pSrc, uint32_t nSrcLen, ZuqFrameInfo *pFrameInfo,
                   ZuqEncodeInfo *pEncodeInfo)
{
    if (pSrc == nullptr || pFrameInfo == nullptr || pEncodeInfo == nullptr) return -1;
    if (nSrcLen < (uint32_t)ZUQ_FRAME_BASE_HEADER_SIZE) return -1;
    if (pSrc[0] != ZUQ_MAGIC[0] || pSrc[1] != ZUQ_MAGIC[1] || pSrc[2] != ZUQ_MAGIC[2]) return -1;

    const uint32_t frameLen = get32(pSrc + 4);
    const uint32_t extLen = pSrc[16];
    const uint64_t extEnd = (uint64_t)ZUQ_FRAME_BASE_HEADER_SIZE + extLen;
    // The extension length comes from a single byte and the sum is 64-bit, so it cannot wrap.
    // Bytes beyond the frame are allowed and ignored.
    if (extEnd + frameLen > nSrcLen) return -1;
    // A larger length would turn negative in the int result and look like an error.
    if (frameLen > 0x7fffffffU) return -1;

    ZuqFrameInfo frame;
    memset_s(&frame, sizeof(frame), 0, sizeof(frame));
    frame.frameType = pSrc[3];
    frame.pData = const_cast<unsigned char *>(pSrc) + extEnd;
    frame.frameLen = frameLen;
    frame.timestamp = get64(pSrc + 8);

    ZuqEncodeInfo info;
    memset_s(&info, sizeof(info), 0, sizeof(info));
    // Every block must lie inside the extension area: a block cut short by
    // the area's end is malformed and refused, never read past.
    uint64_t pos = ZUQ_FRAME_BASE_HEADER_SIZE;
    while (pos < extEnd) {
        // Makes sure b[1], which the skip of other tags relies on, lies inside the extension area.
        if (pos + 2 > extEnd) return -1;  // a tag without its length byte
        const unsigned char tag = pSrc[pos];
        const unsigned char *b = pSrc + pos;
        if (tag == ZUQ_EXT_TAG_VIDEO) {
            // Taken at its fixed size whatever its length byte says.
            if (pos + ZUQ_EXT_VIDEO_SIZE > extEnd) return -1;
            info.VideoInfo.codecType = b[2];
            // Turns hundredths back into a fraction over 1000: 2997 becomes 29970/1000, that is
            // 29.97 frames per second.
            info.VideoInfo.frameRateNum = (uint32_t)get16(b + 3) * 10u;
            info.VideoInfo.frameRateDen = 1000;
            info.VideoInfo.width = get16(b + 5);
            info.VideoInfo.height = get16(b + 7);
            info.infoType |= ZUQ_INFO_VIDEO;
            pos += ZUQ_EXT_VIDEO_SIZE;
        } else if (tag == ZUQ_EXT_TAG_AUDIO) {
            if (pos + ZUQ_EXT_AUDIO_SIZE > extEnd) return -1;
            info.AudioInfo.channelNum = b[2];
            info.AudioInfo.bitWidth = b[3];
            info.AudioInfo.codecType = b[4];
            info.AudioInfo.sampleRate = b[5];
            info.infoType |= ZUQ_INFO_AUDIO;
            pos += ZUQ_EXT_AUDIO_SIZE;
        } else {
            // Unknown tags (and 0x12) are skipped by their length; a length
            // running past the area simply ends the walk.
            pos += 2u + b[1];
        }
    }
    // Refuses an empty payload, and a video block with a zero rate, width or height.
    if (ZuqCheckParam(&frame, &info) != 0) return -1;
    *pFrameInfo = frame;
    *pEncodeInfo = info;
    return (int)frameLen;
}

bool ZuqIsKeyFrame(const ZuqFrameInfo *pFrameInfo, const ZuqEncodeInfo *pEncodeInfo)
{
    if (pFrameInfo == nullptr || pFrameInfo->frameType != FRAME_TYPE_I) return false;
    const uint32_t codec = pEncodeInfo ? pEncodeInfo->VideoInfo.codecType : 0;
    if (codec != ZUQ_VIDEO_CODEC_H264 && codec != ZUQ_VIDEO_CODEC_H265) return true;
    // Five bytes are needed because the NAL header is read at index 4, behind a four-byte prefix.
    if (pFrameInfo->pData == nullptr || pFrameInfo->frameLen < 5) return false;
    const unsigned char nal = pFrameInfo->pData[4];
    // Type 7 is the H.264 sequence parameter set: 0x67 & 0x1f = 7.
    if (codec == ZUQ_VIDEO_CODEC_H264) return (nal & 0x1f) == 7;
    // H.265 keeps the type in the six bits above the lowest one, and 32 is the video parameter
    // set: 0x40 >> 1 = 32.
    return ((nal >> 1) & 0x3f) == 32;
}

// The byte order is known at compile time, so no run-time host flag is kept.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
uint16_t to_big_endian16(uint16_t v) { return v; }
uint32_t to_big_endian32(uint32_t v) { return v; }
uint64_t to_big_endian64(uint64_t v) { return v; }
#else
// On a little-endian host 0x1234 becomes 0x3412, which lies in memory as 12 34.
uint16_t to_big_endian16(uint16_t v) { return __builtin_bswap16(v); }
uint32_t to_big_endian32(uint32_t v) { return __builtin_bswap32(v); }
uint64_t to_big_endian64(uint64_t v) { return __builtin_bswap64(v); }
#endif
