// Channel, stream and encoder objects of a device handle: NvcChannel (the
// streams of one video source with their encoders, its PTZ object, picture
// settings and their ranges, its OSD name and date-and-time texts) and its
// ONVIF implementation OvfNvcChannel (picture settings over the imaging
// service, OSD over Media with Media 2 as fallback); NvcStream and NvcVenc,
// whose defaults answer -3 (not supported) until a device class overrides
// them.
#pragma once

#include "soap/tptz.h"
#include "soap/trt.h"
#include "soap/tse.h"

struct NvcImage_t {
    float brightness, contrast, saturation, sharpness;
    float reserved0;
    float bAutoAWB;
    float bAutoAWB_CrGain, bAutoAWB_BrGain;
    float reserved1[3];
    float bWDR;
    float wdrLevel;
};
struct NvcImageRange_t {
    float brightnessMin, brightnessMax, contrastMin, contrastMax, saturationMin, saturationMax, sharpnessMin,
        sharpnessMax;
};
// Position codes: 0 upper left, 1 lower left, 2 upper right, 3 lower right,
// 4 not shown.
struct NvcOsd_t {
    int namePos;
    int timePos;
    int reserved[3];
    char dateFormat[16];
    char timeFormat[16];
    char osdText[64];
};

enum NvcLiveErr_e { NVC_LIVE_OK = 0, NVC_LIVE_ERR = 1 };
struct Start_param_t {
    void *user;
    char text[40];
};
// Video encoder settings of a stream.
struct VencParam_t {
    int framerate;  // frames per second
    int kbitrate;   // bit-rate limit, kbit/s
    int quality;
    int gop;
    int width, height;
    int rcMode;     // 0 constant bit rate, 1 variable
    int videoType;  // 1 H.264, 2 H.265, 0 another
    int reserved[2];
};
// What a video encoder can do.
struct VencAbility_t {
    int resolutions[32][2];  // width, height
    int resolutionCnt;
    int qualityMin, qualityMax;
    int gopMin, gopMax;
    int framerateMin, framerateMax;
    int framerateCnt;
    int framerates[60];  // ascending
    int kbitrateMin, kbitrateMax;
    int codecCnt;
    int codecs[4];  // videoType values
    int rcModeCnt;
    int rcModes[4];
};
// Audio settings.  `encoding`: from the encoder object the ONVIF audio
// encoding (0 G.711, 1 G.726, 2 AAC), from a stream's audio query its codec
// number (3 G.711, 5 G.726, 4 AAC).
struct AencParam_t {
    int enabled;
    int encoding;
    int sampleRate;
    int channels;
    int bitrate;
    int frameMs;
};
// What an audio encoder can do: per option the codec (1 G.711, 2 G.726,
// 3 AAC, 0 another) and the bit-rate and sample-rate ranges as the device
// lists them (kbit/s, kHz).
struct AencOption_t {
    int codec, bitrateMax, bitrateMin, sampleRateMax, sampleRateMin;
};
struct AencAbility_t {
    int reserved;
    int optionCnt;
    AencOption_t options[16];
};

typedef void (*NvcAfterPlaying)(void *, NvcLiveErr_e, const char *);
typedef void (*NvcFrameGetted)(void *, int, int, unsigned char *, unsigned int, unsigned long long);

class NvcStream {
public:
    NvcStream() = default;
    virtual ~NvcStream() = default;
    virtual int start(int number, NvcAfterPlaying after, NvcFrameGetted frame, Start_param_t *param);
    virtual int stop() { return NVCERR_FUNC_NOT_SUPPORT; }
    virtual int pause() { return NVCERR_FUNC_NOT_SUPPORT; }
    virtual int play() { return NVCERR_FUNC_NOT_SUPPORT; }
    virtual int skip(char *, char *) { return NVCERR_FUNC_NOT_SUPPORT; }
    virtual int get_rtsp_url(char *) { return NVCERR_FUNC_NOT_SUPPORT; }
    virtual int get_replay_rtsp_url(char *, char *) { return NVCERR_FUNC_NOT_SUPPORT; }
    virtual int get_snapshot_url(char *) { return NVCERR_FUNC_NOT_SUPPORT; }
    virtual int get_snapshot_data(const char *, const char *, const char *, const char *, char *)
    {
        return NVCERR_FUNC_NOT_SUPPORT;
    }
    virtual int getAudioEnc(AencParam_t *&) { return NVCERR_FUNC_NOT_SUPPORT; }
    virtual int reqIFrame() { return NVCERR_FUNC_NOT_SUPPORT; }

protected:
    void afterPlayingFunc(NvcLiveErr_e err, const char *text);
    void frameGettedFunc(bool key, unsigned char *data, unsigned int len, unsigned long long ts);

    NvcAfterPlaying m_after = nullptr;
    NvcFrameGetted m_frame = nullptr;
    void *m_user = nullptr;
    char m_text[40] = {0};
    int m_number = 0;
};

class NvcVenc {
public:
    NvcVenc() = default;
    virtual ~NvcVenc() = default;
    virtual const VencParam_t *getParam() { return &m_param; }
    virtual const VencAbility_t *getAbility() { return &m_ability; }
    virtual int setParam(const VencParam_t *) { return NVCERR_FUNC_NOT_SUPPORT; }
    virtual const AencAbility_t *getAencAbility() { return &m_aability; }
    virtual const AencParam_t *getAencParam() { return &m_aparam; }
    void test() {}

protected:
    VencParam_t m_param{};
    VencAbility_t m_ability{};
    AencAbility_t m_aability{};
    AencParam_t m_aparam{};
};

class NvcAenc {
public:
    virtual ~NvcAenc() = default;
};

constexpr int kChannelMaxStreams = 4;

class NvcChannel {
public:
    explicit NvcChannel(NvcPTZ *ptz = nullptr);
    virtual ~NvcChannel();
    NvcChannel(const NvcChannel &) = delete;
    NvcChannel &operator=(const NvcChannel &) = delete;

    // Takes ownership; -5 (NVCERR_NO_FREE_RESOURCE) with four streams already.
    virtual int add(NvcStream *stream, NvcVenc *venc, NvcAenc *aenc);
    virtual const NvcImage_t *getImage() { return &m_image; }
    virtual const NvcImageRange_t *getImageoption() { return &m_range; }
    virtual int setImage(const NvcImage_t *) { return NVCERR_FUNC_NOT_SUPPORT; }
    virtual int getOsd(NvcOsd_t *&) { return NVCERR_FUNC_NOT_SUPPORT; }
    virtual int setOsd(const NvcOsd_t *) { return NVCERR_FUNC_NOT_SUPPORT; }

    int streamCount() const { return m_count; }
    NvcStream *stream(int i) const { return i >= 0 && i < m_count ? m_streams[i] : nullptr; }
    NvcPTZ *ptz() const { return m_ptz; }
    NvcVenc *venc(int i) const { return i >= 0 && i < m_count ? m_vencs[i] : nullptr; }
    NvcRecord *record() const { return m_record; }

protected:
    NvcPTZ *m_ptz;
    NvcRecord *m_record = nullptr;
    int m_count = 0;
    NvcStream *m_streams[kChannelMaxStreams] = {};
    NvcVenc *m_vencs[kChannelMaxStreams] = {};
    NvcAenc *m_aencs[kChannelMaxStreams] = {};
    NvcImage_t m_image{};
    NvcImageRange_t m_range{};
    NvcOsd_t m_osd{};
};

class OvfNvcChannel : public NvcChannel {
public:
    OvfNvcChannel(ovfTargetInfo_s *target, const char *imaging_addr, const char *media_addr,
                  const char *video_source_token, const char *extra1, const char *extra2, NvcPTZ *ptz,
                  NvcRecord *record, const char *video_source_conf_token);
    ~OvfNvcChannel() override;

    const NvcImage_t *getImage() override;
    const NvcImageRange_t *getImageoption() override;
    int setImage(const NvcImage_t *image) override;
    int getOsd(NvcOsd_t *&osd) override;
    int setOsd(const NvcOsd_t *osd) override;
    // kind 1: the name text, 2: the date and time.  `position`: the ONVIF
    // position type to create it at (null: from the record's code).
    virtual int CreatOsd(const NvcOsd_t *osd, int kind, const char *position);
    virtual int DeleteOsd(const char *token);
    int getOsdNs1(NvcOsd_t *&osd);
    int setOsdNs1(const NvcOsd_t *osd);

private:
    int readOsds(bool media2, bool stop_at_plain);
    bool own_source(const tt__OSDConfiguration &o) const;
    int writeOsds(bool media2, const NvcOsd_t *osd);

    ovfTargetInfo_s *m_target;
    char m_imaging[256], m_media[256], m_source[64], m_extra1[64], m_extra2[64], m_unused[64], m_sourceConf[64];
};

// Position code of an OSD element (type, and x / y for "Custom").
int ovf_osd_position_code(const char *type, const float *x, const float *y);
