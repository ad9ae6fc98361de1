/*
 * Converts between the media servers' frame records and packed bytes, leaving the byte layout
 * itself to the tolmwire functions. Packing goes from the size calculation through the parameter
 * checks and the header encoder to a copy of the data. Unpacking decodes a whole frame first and
 * fills the caller's records only when that has succeeded. Frame data is borrowed in both
 * directions, so the caller's buffers must stay alive while the records are used.
 */
#include "tolm/zuq_frame.h"

#include "tolmwire/zuq.h"

#include "base/tolm_log.h"
#include "securec.h"

const char *ZuqGetVersion() { return "libTolm 0.8 (" __DATE__ " " __TIME__ ")"; }

int ZuqCalcFrameHeaderSize(uint32_t frameType, uint32_t encryptType)
{
    return tolmwire::zuq_header_size(frameType, encryptType == 1);
}

int ZuqCalcFrameSize(uint32_t frameType, uint32_t encryptType, uint32_t frameLen)
{
    int header = ZuqCalcFrameHeaderSize(frameType, encryptType);
    if (header < 0) return -1;
    // The sum is made in 64 bits because 32 would wrap: a 17-byte header plus a length of
    // 0xFFFFFFFF would come out as 16 and pass the limit below.
    uint64_t total = (uint64_t)header + frameLen;
    if (total > 0x7fffffffULL) return -1;
    return (int)total;
}

int ZuqCheckParam(const ZuqFrameInfo *pFrameInfo, const ZuqEncodeInfo *pEncodeInfo)
{
    if (pFrameInfo == nullptr || pEncodeInfo == nullptr) return -1;
    if (pFrameInfo->pData == nullptr || pFrameInfo->frameLen == 0) return -1;
    // Picture fields are judged only when the video bit is set, so an audio frame may leave them
    // zero. The denominator test also protects the division in ZuqPackFrameHeader.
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
    // The negative size of an unknown type has to be caught before the cast, which would turn -1
    // into 4294967295.
    if (pFrameInfo->frameLen == 0 || need < 0 || nZuqHeaderSize < (uint32_t)need) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, 0, TOLM_FRAME_LOG_MS,
                         "ZuqPackFrameHeader error, nZuqHeaderSize:%d, frameType:%d, ZuqCalcFrameHeaderSize:%d",
                         (int)nZuqHeaderSize, (int)type, need);
        return -1;
    }
    if (ZuqCheckParam(pFrameInfo, pEncodeInfo) != 0) {
        const ZuqVideoInfo &v = pEncodeInfo->VideoInfo;
        // Frame by frame from whatever the source sends: a refused frame is
        // counted, its line written once per interval with the count.
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, 0, TOLM_FRAME_LOG_MS,
                         "ZuqCheckParam(len:%d, data:%p, framerateden:%d, frameratenum:%d, width:%d, height:%d, codec:%d) error\n",
                         (int)pFrameInfo->frameLen, (const void *)pFrameInfo->pData, (int)v.frameRateDen,
                         (int)v.frameRateNum, (int)v.width, (int)v.height, (int)v.codecType);
        return -1;
    }

    tolmwire::ZuqFrame f;
    // Narrowing loses nothing here, since the size calculation has already refused types other
    // than 249 to 252.
    f.type = (uint8_t)type;
    f.frame_len = pFrameInfo->frameLen;
    f.timestamp = pFrameInfo->timestamp;
    // A key frame passes through both this branch and the audio one, so it needs both information
    // bits. An audio frame takes only the second, and types 251 and 252 take neither and get no
    // blocks.
    if (type == FRAME_TYPE_I) {
        if ((pEncodeInfo->infoType & ZUQ_INFO_VIDEO) == 0) {
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_INFO, 0, TOLM_FRAME_LOG_MS, "pEncodeInfo->infoType(%d) has no member video",
                             (int)pEncodeInfo->infoType);
            return -1;
        }
        const ZuqVideoInfo &v = pEncodeInfo->VideoInfo;
        f.has_video = true;
        f.video.codec = (uint8_t)v.codecType;
        // The rate travels as hundredths of a frame per second, rounded down: 30000/1001 gives
        // 3000000 / 1001 = 2997, or 29.97. The 64-bit product keeps a large numerator from
        // wrapping.
        f.video.rate100 = (uint16_t)((uint64_t)v.frameRateNum * 100u / v.frameRateDen);
        f.video.width = v.width;
        f.video.height = v.height;
    }
    if (type == FRAME_TYPE_I || type == FRAME_TYPE_A) {
        if ((pEncodeInfo->infoType & ZUQ_INFO_AUDIO) == 0) {
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_INFO, 0, TOLM_FRAME_LOG_MS, "pEncodeInfo->infoType(%d) has no member audio",
                             (int)pEncodeInfo->infoType);
            return -1;
        }
        const ZuqAudioInfo &a = pEncodeInfo->AudioInfo;
        f.has_audio = true;
        f.audio.channels = (uint8_t)a.channelNum;
        f.audio.bit_width = (uint8_t)a.bitWidth;
        f.audio.codec = (uint8_t)a.codecType;
        f.audio.sample_rate = (uint8_t)a.sampleRate;
        // The block only describes encryption: encryptLen is recorded as given, and ZuqPackFrame
        // copies the data bytes unchanged.
        if (encrypt == 1) {
            f.has_encrypt = true;
            f.encrypt.type = 1;
            f.encrypt.key_index = (uint8_t)pEncodeInfo->EncryptInfo.CwIndex;
            f.encrypt.encrypted_len = pFrameInfo->encryptLen;
        }
    }
    // The capacity was checked above, so a failure leaves nothing written.
    const size_t n = tolmwire::zuq_encode_header(f, pZuqHeader, nZuqHeaderSize);
    return n == 0 ? -1 : (int)n;
}

int ZuqPackFrame(const ZuqFrameInfo *pFrameInfo, const ZuqEncodeInfo *pEncodeInfo, unsigned char *pDst,
                 uint32_t nDstSize)
{
    if (pFrameInfo == nullptr || pEncodeInfo == nullptr || pDst == nullptr) return -1;
    // The total is checked before the header is written, so a buffer that could hold the header
    // but not the data is left untouched. A key frame with 40 data bytes and no encryption needs
    // 32 + 40 = 72.
    const int total = ZuqCalcFrameSize(pFrameInfo->frameType, pEncodeInfo->EncryptInfo.EncryptType,
                                       pFrameInfo->frameLen);
    if (total < 0 || nDstSize < (uint32_t)total || pFrameInfo->pData == nullptr) return -1;
    const int header = ZuqPackFrameHeader(pFrameInfo, pEncodeInfo, pDst, nDstSize);
    if (header < 0) return -1;
    // The capacity was checked above; the bound given is the exact count.
    if (memcpy_s(pDst + header, pFrameInfo->frameLen, pFrameInfo->pData, pFrameInfo->frameLen) != EOK) return -1;
    return header + (int)pFrameInfo->frameLen;
}

int ZuqUnpackFrame(const unsigned char *pSrc, uint32_t nSrcLen, ZuqFrameInfo *pFrameInfo,
                   ZuqEncodeInfo *pEncodeInfo)
{
    if (pSrc == nullptr || pFrameInfo == nullptr || pEncodeInfo == nullptr) return -1;
    // A frame is taken whole: its data is exactly the frame length, every
    // block inside the extension area (a block cut short by the area's end
    // is refused, never read past).
    tolmwire::ZuqFrame f;
    if (tolmwire::zuq_decode(std::span<const uint8_t>(pSrc, nSrcLen), tolmwire::kWholeFrame, &f) !=
        tolmwire::ZuqError::none)
        return -1;
    // The length is returned as an int in which negative means failure, so larger values cannot be
    // reported.
    if (f.frame_len > 0x7fffffffU) return -1;

    // Both records are built locally and copied out at the end, so a refused frame leaves the
    // caller's records as they were. Encryption details are not passed on: encryptLen and
    // EncryptInfo stay zero even when the frame carried that block.
    ZuqFrameInfo frame;
    memset_s(&frame, sizeof(frame), 0, sizeof(frame));
    frame.frameType = f.type;
    frame.pData = const_cast<unsigned char *>(f.data.data());
    frame.frameLen = f.frame_len;
    frame.timestamp = f.timestamp;

    ZuqEncodeInfo info;
    memset_s(&info, sizeof(info), 0, sizeof(info));
    if (f.has_video) {
        info.VideoInfo.codecType = f.video.codec;
        // Hundredths become thousandths over a fixed 1000, so 25 frames per second arrives as 2500
        // and is given as 25000/1000. Packing that again yields 2500.
        info.VideoInfo.frameRateNum = (uint32_t)f.video.rate100 * 10u;
        info.VideoInfo.frameRateDen = 1000;
        info.VideoInfo.width = f.video.width;
        info.VideoInfo.height = f.video.height;
        info.infoType |= ZUQ_INFO_VIDEO;
    }
    if (f.has_audio) {
        info.AudioInfo.channelNum = f.audio.channels;
        info.AudioInfo.bitWidth = f.audio.bit_width;
        info.AudioInfo.codecType = f.audio.codec;
        info.AudioInfo.sampleRate = f.audio.sample_rate;
        info.infoType |= ZUQ_INFO_AUDIO;
    }
    *pFrameInfo = frame;
    *pEncodeInfo = info;
    return (int)frame.frameLen;
}

bool ZuqIsKeyFrame(const ZuqFrameInfo *pFrameInfo, const ZuqEncodeInfo *pEncodeInfo)
{
    if (pFrameInfo == nullptr) return false;
    const uint32_t codec = pEncodeInfo ? pEncodeInfo->VideoInfo.codecType : 0;
    // A null data pointer is given length zero, so the span never claims bytes that do not exist.
    // Missing encode information is likewise passed on as codec 0.
    const size_t len = pFrameInfo->pData ? pFrameInfo->frameLen : 0;
    return tolmwire::zuq_starts_picture(pFrameInfo->frameType, codec, std::span<const uint8_t>(pFrameInfo->pData, len));
}
// The byte order is known at compile time, so no run-time host flag is kept.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
uint16_t to_big_endian16(uint16_t v) { return v; }
uint32_t to_big_endian32(uint32_t v) { return v; }
uint64_t to_big_endian64(uint64_t v) { return v; }
#else
// Swapping is its own inverse, so the same function serves both directions: 0x1234 becomes 0x3412,
// and a second call restores it.
uint16_t to_big_endian16(uint16_t v) { return __builtin_bswap16(v); }
uint32_t to_big_endian32(uint32_t v) { return __builtin_bswap32(v); }
uint64_t to_big_endian64(uint64_t v) { return __builtin_bswap64(v); }
#endif
