// Video and audio encoder settings of one stream, over Media and Media 2.
#include "core/ovf_venc.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/ovf_call.h"
#include "soap/ns1.h"
#include "soap/trt.h"

namespace {

// Checks both signs of failure, because a call can return 0 and still leave a SOAP fault in the
// context. On failure the step's name and code go to the call object before true is returned, so
// callers only have to leave.
bool failed(OvfCall &c, int rc, const char *what)
{
    if (rc == 0 && !ovf_has_fault(c.s)) return false;
    c.fail(what, rc);
    return true;
}

// Limits v to lo..hi, so 30 against 1..25 gives 25 and 0 gives 1.
int clamp_to(int v, int lo, int hi)
{
    // A range the device did not report (0..0) limits nothing.
    if (hi <= 0 || lo > hi) return v;
    return v < lo ? lo : v > hi ? hi : v;
}

}  // namespace

// The codes are shifted up by one so that 0 is free to mean a codec this library does not list.
int getAudioEncoding(int encoding)
{
    switch (encoding) {
    case 0: return 1;  // G.711
    case 1: return 2;  // G.726
    case 2: return 3;  // AAC
    default: return 0;
    }
}

// The first item is taken whatever its sign, so a list of only negative numbers gives its largest
// item and not the starting 0.
int getAudioMaxIntList(const int *items, int count)
{
    int best = 0;
    for (int i = 0; items && i < count; ++i)
        if (i == 0 || items[i] > best) best = items[i];
    return best;
}

// A best of 0 counts as nothing found yet, so 0, 16, 8 goes from 0 to 16 and then to 8.
int getAudioMinIntList(const int *items, int count)
{
    int best = 0;
    for (int i = 0; items && i < count; ++i)
        if (best == 0 || items[i] < best) best = items[i];
    return best;
}

// Takes every number strtod can find and treats all other characters as separators, so the text
// 25,15 10 gives 10, 15, 25. A null text gives an empty list.
std::vector<int> ovf_number_list(const char *text)
{
    std::vector<int> out;
    const char *p = text ? text : "";
    while (*p && out.size() < 255) {
        char *end = nullptr;
        double v = strtod(p, &end);
        if (end == p) {
            ++p;  // not a number: skip the character
            continue;
        }
        p = end;
        // The upper bound keeps the cast within int and also drops an infinity, while a NaN fails
        // both comparisons. Fractions are cut, so 29.97 becomes 29.
        if (v >= 1.0 && v < 1e9) out.push_back(static_cast<int>(v));
    }
    // Callers rely on the ascending order: they take front() as the minimum and back() as the
    // maximum.
    std::sort(out.begin(), out.end());
    return out;
}

// ---------------------------------------------------------------- Media

OvfNvcVenc::OvfNvcVenc() = default;

// Keeps the target pointer without copying the record, so the target must outlive this object.
// Null strings become empty ones. The audio settings are not read here but on the first
// getAencParam.
OvfNvcVenc::OvfNvcVenc(ovfTargetInfo_s *target, const char *media_addr, const char *profile_token,
                       const char *venc_token, const char *audio_token)
    : m_dev(target),
      m_serviceAddr(media_addr ? media_addr : ""),
      m_profileToken(profile_token ? profile_token : ""),
      m_configToken(venc_token ? venc_token : ""),
      m_aduioToken(audio_token ? audio_token : "")
{
    if (!m_dev) return;
    buildAbility();
    buildParam();
    buildAencAbility();
}

// The target is only let go here, not freed, because it belongs to the caller.
OvfNvcVenc::~OvfNvcVenc()
{
    m_dev = nullptr;
}

// Reads the configuration named by the token into m_param and into the members that setParam later
// sends back. Each failure returns before anything is stored, and a part missing from the answer
// mostly leaves its old values in place.
void OvfNvcVenc::buildParam()
{
    if (!m_dev) return;
    OvfCall c(m_dev, "buildParam");
    if (!c.s) return;
    _trt__GetVideoEncoderConfiguration req{const_cast<char *>(m_configToken.c_str())};
    _trt__GetVideoEncoderConfigurationResponse resp{};
    if (failed(c, zksoap_call___trt__GetVideoEncoderConfiguration(c.s, m_serviceAddr.c_str(), nullptr, &req, &resp),
               "GetVideoEncoderConfiguration"))
        return;
    const tt__VideoEncoderConfiguration *v = resp.Configuration;
    if (!v) return;
    m_param.quality = static_cast<int>(v->Quality);
    m_useCount = v->UseCount;
    if (v->Resolution) {
        m_param.width = v->Resolution->Width;
        m_param.height = v->Resolution->Height;
    }
    // An answer with rate control sets mode 1, which the Media 2 code in this file treats as not
    // constant bit rate. Without rate control the earlier mode stays.
    if (v->RateControl) {
        m_param.kbitrate = v->RateControl->BitrateLimit;
        m_param.framerate = v->RateControl->FrameRateLimit;
        m_encodingInterval = v->RateControl->EncodingInterval;
        m_param.rcMode = 1;
    }
    if (v->H264) {
        m_param.gop = v->H264->GovLength;
        m_h264Profile = v->H264->H264Profile;
    }
    m_name = v->Name ? v->Name : "";
    m_encoding = v->Encoding;
    // Maps the device's codec number to the record's own: 2 becomes 1 and 3 becomes 2, the values
    // the Media 2 class uses for H264 and H265. Anything else becomes 0.
    m_param.videoType = v->Encoding == 2 ? 1 : v->Encoding == 3 ? 2 : 0;
    m_sessionTimeout = static_cast<int>(v->SessionTimeout);
    // The multicast settings are remembered because setParam sends a whole configuration and has
    // to repeat them.
    if (const tt__MulticastConfiguration *m = v->Multicast) {
        if (m->Address) {
            m_mcastType = m->Address->Type;
            // Only an IPv4 address that fits with its terminator (up to 31 characters) is taken. A
            // longer one is passed over instead of being cut into a different address, and the
            // earlier address stays.
            if (m->Address->Type == 0 && m->Address->IPv4Address &&
                strlen(m->Address->IPv4Address) < sizeof m_mcastAddr)
                snprintf(m_mcastAddr, sizeof m_mcastAddr, "%s", m->Address->IPv4Address);
        }
        m_mcastPort = m->Port;
        m_mcastTtl = m->TTL;
        m_mcastAutoStart = m->AutoStart;
    }
}

// Fills the ability record from the encoder's options. The H264 part alone supplies frame rates,
// GOP lengths, resolutions and codec; without it only the quality range changes.
void OvfNvcVenc::buildAbility()
{
    if (!m_dev) return;
    OvfCall c(m_dev, "buildAbility");
    if (!c.s) return;
    _trt__GetVideoEncoderConfigurationOptions req{const_cast<char *>(m_configToken.c_str()),
                                                  const_cast<char *>(m_profileToken.c_str())};
    _trt__GetVideoEncoderConfigurationOptionsResponse resp{};
    if (failed(c,
               zksoap_call___trt__GetVideoEncoderConfigurationOptions(c.s, m_serviceAddr.c_str(), nullptr, &req,
                                                                      &resp),
               "GetVideoEncoderConfigurationOptions"))
        return;
    const tt__VideoEncoderConfigurationOptions *o = resp.Options;
    if (!o) return;
    if (o->QualityRange) {
        m_ability.qualityMin = o->QualityRange->Min;
        m_ability.qualityMax = o->QualityRange->Max;
    }
    if (const tt__H264Options *h = o->H264) {
        if (h->FrameRateRange) {
            m_ability.framerateMin = h->FrameRateRange->Min;
            m_ability.framerateMax = h->FrameRateRange->Max;
        }
        if (h->GovLengthRange) {
            m_ability.gopMin = h->GovLengthRange->Min;
            m_ability.gopMax = h->GovLengthRange->Max;
        }
        // At most 32 resolutions are kept. A negative count skips the loop and is stored as 0
        // below.
        int n = std::min(h->__sizeResolutionsAvailable, 32);
        for (int i = 0; i < n && h->ResolutionsAvailable; ++i) {
            m_ability.resolutions[i][0] = h->ResolutionsAvailable[i].Width;
            m_ability.resolutions[i][1] = h->ResolutionsAvailable[i].Height;
        }
        m_ability.resolutionCnt = std::max(n, 0);
        m_ability.codecCnt = 1;
        // Codec 1 is H264 in the numbering of videoType.
        m_ability.codecs[0] = 1;
        m_ability.rcModeCnt = 2;
        m_ability.rcModes[0] = 0;
        m_ability.rcModes[1] = 1;
    }
}

// Asks the device on each call. If the read fails, the last known settings are returned. The
// pointer leads into this object, so a later read or setParam changes what it shows.
const VencParam_t *OvfNvcVenc::getParam()
{
    buildParam();
    return &m_param;
}

// Sends a complete configuration: p supplies the picture, rate and GOP values, and the last
// successful buildParam supplies the name, use count, codec, H264 profile, encoding interval and
// multicast settings.
int OvfNvcVenc::setParam(const VencParam_t *p)
{
    if (!p) return NVCERR_BADPARAM;
    // Stored before the context is checked, so the record changes even when nothing is sent. The
    // next successful getParam replaces it with the device's values.
    m_param = *p;
    if (!m_dev) return -1;
    OvfCall c(m_dev, "setParam");
    if (!c.s) return -1;
    // The request only points at these local structures, so they have to stay in scope until the
    // call has returned.
    tt__VideoResolution res{p->width, p->height};
    tt__VideoRateControl rc{p->framerate, m_encodingInterval, p->kbitrate};
    tt__H264Configuration h264{p->gop, m_h264Profile};
    tt__IPAddress addr{0, m_mcastAddr, nullptr};
    tt__MulticastConfiguration mcast{&addr, m_mcastPort, m_mcastTtl, m_mcastAutoStart};
    tt__VideoEncoderConfiguration conf{};
    conf.Name = const_cast<char *>(m_name.c_str());
    conf.UseCount = m_useCount;
    conf.token = const_cast<char *>(m_configToken.c_str());
    conf.Encoding = m_encoding;  // the device's codec, whatever videoType says
    conf.Resolution = &res;
    conf.Quality = static_cast<float>(p->quality);
    conf.RateControl = &rc;
    conf.H264 = &h264;
    conf.Multicast = &mcast;
    conf.SessionTimeout = 60;
    _trt__SetVideoEncoderConfiguration req{&conf, 0};
    _trt__Empty resp{};
    int r = zksoap_call___trt__SetVideoEncoderConfiguration(c.s, m_serviceAddr.c_str(), nullptr, &req, &resp);
    // The fault is converted while c is still alive, since the code is worked out from its
    // context.
    if (failed(c, r, "SetVideoEncoderConfiguration")) return ovf_err_convert(c.s);
    return 0;
}

// Without an audio token nothing is asked and the record stays as it was.
void OvfNvcVenc::buildAencParam()
{
    if (!m_dev || m_aduioToken.empty()) return;
    OvfCall c(m_dev, "buildAencParam");
    if (!c.s) return;
    _trt__GetAudioEncoderConfiguration req{const_cast<char *>(m_aduioToken.c_str())};
    _trt__GetAudioEncoderConfigurationResponse resp{};
    if (failed(c, zksoap_call___trt__GetAudioEncoderConfiguration(c.s, m_serviceAddr.c_str(), nullptr, &req, &resp),
               "GetAudioEncoderConfiguration"))
        return;
    // The device's encoding number is stored unmapped here, whereas buildAencAbility passes it
    // through getAudioEncoding.
    if (const tt__AudioEncoderConfiguration *a = resp.Configuration)
        m_aparam = AencParam_t{1, a->Encoding, a->SampleRate, 1, a->Bitrate, 50};
}

// Turns each option set into a codec with the lowest and highest bit rate and sample rate. Like
// buildAencParam it does nothing for a stream without an audio token.
void OvfNvcVenc::buildAencAbility()
{
    if (!m_dev || m_aduioToken.empty()) return;
    OvfCall c(m_dev, "buildAencAbility");
    if (!c.s) return;
    _trt__GetAudioEncoderConfigurationOptions req{const_cast<char *>(m_aduioToken.c_str()),
                                                  const_cast<char *>(m_profileToken.c_str())};
    _trt__GetAudioEncoderConfigurationOptionsResponse resp{};
    if (failed(c,
               zksoap_call___trt__GetAudioEncoderConfigurationOptions(c.s, m_serviceAddr.c_str(), nullptr, &req,
                                                                      &resp),
               "GetAudioEncoderConfigurationOptions"))
        return;
    const tt__AudioEncoderConfigurationOptions *o = resp.Options;
    if (!o) return;
    // The record has room for 16 option sets: the first 16 are kept.
    int n = std::min(std::max(o->__sizeOptions, 0), 16);
    for (int i = 0; i < n && o->Options; ++i) {
        const tt__AudioEncoderConfigurationOption &x = o->Options[i];
        AencOption_t &a = m_aability.options[i];
        a.codec = getAudioEncoding(x.Encoding);
        // Only the two ends of a list are kept: bit rates 64, 32, 128 give a maximum of 128 and a
        // minimum of 32. A missing list gives 0 for both.
        a.bitrateMax = x.BitrateList ? getAudioMaxIntList(x.BitrateList->Items, x.BitrateList->__sizeItems) : 0;
        a.bitrateMin = x.BitrateList ? getAudioMinIntList(x.BitrateList->Items, x.BitrateList->__sizeItems) : 0;
        a.sampleRateMax =
            x.SampleRateList ? getAudioMaxIntList(x.SampleRateList->Items, x.SampleRateList->__sizeItems) : 0;
        a.sampleRateMin =
            x.SampleRateList ? getAudioMinIntList(x.SampleRateList->Items, x.SampleRateList->__sizeItems) : 0;
    }
    // Entries past this count may still hold an earlier, longer answer, so readers must stop at
    // optionCnt.
    m_aability.optionCnt = n;
}

// Returns a pointer into this object; after a failed read it shows the previous options.
const AencAbility_t *OvfNvcVenc::getAencAbility()
{
    buildAencAbility();
    return &m_aability;
}

const AencParam_t *OvfNvcVenc::getAencParam()
{
    buildAencParam();
    return &m_aparam;
}

// ---------------------------------------------------------------- Media 2

OvfNvcVenc2::OvfNvcVenc2() = default;

// The base class is default-constructed on purpose of order: its other constructor would send the
// Media requests before these members are set. The Media 2 reads follow once the address and
// tokens are in place.
OvfNvcVenc2::OvfNvcVenc2(ovfTargetInfo_s *target, const char *media2_addr, const char *profile_token,
                         const char *venc_token, const char *audio_token, int index)
    : m_index(index)
{
    m_dev = target;
    m_serviceAddr = media2_addr ? media2_addr : "";
    m_profileToken = profile_token ? profile_token : "";
    m_configToken = venc_token ? venc_token : "";
    m_aduioToken = audio_token ? audio_token : "";
    if (!m_dev) return;
    buildAbility2();
    buildParam2();
}

OvfNvcVenc2::~OvfNvcVenc2() = default;

// Media 2 answers with a list of configurations, from which one is picked and merged into the
// record. Fields the device leaves out keep their earlier values, including the name and encoder
// profile.
void OvfNvcVenc2::buildParam2()
{
    if (!m_dev) return;
    OvfCall c(m_dev, "buildParam2");
    if (!c.s) return;
    ns1__GetConfiguration req{const_cast<char *>(m_configToken.c_str()), const_cast<char *>(m_profileToken.c_str())};
    _ns1__GetVideoEncoderConfigurationsResponse resp{};
    if (failed(c, zksoap_call___ns1__GetVideoEncoderConfigurations(c.s, m_serviceAddr.c_str(), nullptr, &req, &resp),
               "GetVideoEncoderConfigurations"))
        return;
    if (resp.__sizeConfigurations <= 0 || !resp.Configurations) return;
    // An index outside the list falls back to the first entry, so index 2 works with a device that
    // returns just the one configuration asked for, as does the default of -1.
    const tt__VideoEncoder2Configuration &v =
        resp.Configurations[m_index >= 0 && m_index < resp.__sizeConfigurations ? m_index : 0];
    if (v.Profile) m_encProfile = v.Profile;
    if (v.Name) m_name = v.Name;
    m_useCount = v.UseCount;
    m_param.quality = static_cast<int>(v.Quality);
    if (v.RateControl) {
        // The flag is optional and its sense is reversed: only a reported false gives mode 1,
        // while true or a missing flag gives 0. setParam applies the same rule backwards.
        m_param.rcMode = v.RateControl->ConstantBitRate && !*v.RateControl->ConstantBitRate ? 1 : 0;
        m_param.kbitrate = v.RateControl->BitrateLimit;
        m_param.framerate = static_cast<int>(v.RateControl->FrameRateLimit);
    }
    if (v.GovLength) m_param.gop = *v.GovLength;
    if (v.Resolution) {
        m_param.width = v.Resolution->Width;
        m_param.height = v.Resolution->Height;
    }
    // Any other codec name, or none, leaves videoType unchanged.
    if (v.Encoding && strstr(v.Encoding, "H265"))
        m_param.videoType = 2;
    else if (v.Encoding && strstr(v.Encoding, "H264"))
        m_param.videoType = 1;
    if (const tt__MulticastConfiguration *m = v.Multicast) {
        if (m->Address) {
            m_mcastType = m->Address->Type;
            if (m->Address->Type == 0 && m->Address->IPv4Address &&
                strlen(m->Address->IPv4Address) < sizeof m_mcastAddr)
                snprintf(m_mcastAddr, sizeof m_mcastAddr, "%s", m->Address->IPv4Address);
        }
        m_mcastPort = m->Port;
        m_mcastTtl = m->TTL;
        m_mcastAutoStart = m->AutoStart;
    }
}

// The device sends one option set per codec, and all are merged into a single record: codecs add
// up, while the ranges and resolutions of a later set replace those of an earlier one.
void OvfNvcVenc2::buildAbility2()
{
    if (!m_dev) return;
    OvfCall c(m_dev, "buildAbility2");
    if (!c.s) return;
    ns1__GetConfiguration req{const_cast<char *>(m_configToken.c_str()), const_cast<char *>(m_profileToken.c_str())};
    _ns1__GetVideoEncoderConfigurationOptionsResponse resp{};
    if (failed(c,
               zksoap_call___ns1__GetVideoEncoderConfigurationOptions(c.s, m_serviceAddr.c_str(), nullptr, &req,
                                                                      &resp),
               "GetVideoEncoderConfigurationOptions"))
        return;
    // Cleared first, otherwise a second read would append the same codecs again.
    m_ability.codecCnt = 0;
    for (int i = 0; i < resp.__sizeOptions && resp.Options; ++i) {
        const tt__VideoEncoder2ConfigurationOptions &o = resp.Options[i];
        if (o.Encoding) {
            int codec = strstr(o.Encoding, "H265") ? 2 : strstr(o.Encoding, "H264") ? 1 : 0;
            // Leaving the loop pass here also keeps the ranges of an unlisted codec out of the
            // record. A set with no codec name does not come this way and still updates the
            // ranges.
            if (codec == 0 || m_ability.codecCnt >= 3) continue;  // another codec, or three listed
            m_ability.codecs[m_ability.codecCnt++] = codec;
        }
        if (o.QualityRange) {
            m_ability.qualityMin = static_cast<int>(o.QualityRange->Min);
            m_ability.qualityMax = static_cast<int>(o.QualityRange->Max);
        }
        std::vector<int> rates = ovf_number_list(o.FrameRatesSupported);
        // Without a usable rate list a range of 1 to 25 is assumed, and the count of 0 tells that
        // no single rates are known.
        if (rates.empty()) {
            m_ability.framerateMin = 1;
            m_ability.framerateMax = 25;
            m_ability.framerateCnt = 0;
        } else {
            m_ability.framerateMin = rates.front();
            m_ability.framerateMax = rates.back();
            // At most 60 rates are listed. As they ascend, these are the lowest ones, while
            // framerateMax still comes from the whole list.
            m_ability.framerateCnt = static_cast<int>(std::min<size_t>(rates.size(), 60));
            for (int k = 0; k < m_ability.framerateCnt; ++k) m_ability.framerates[k] = rates[static_cast<size_t>(k)];
        }
        // The range arrives as text, so 1 100 gives 1 and 100, and a single number becomes both
        // ends.
        std::vector<int> gops = ovf_number_list(o.GovLengthRange);
        if (!gops.empty()) {
            m_ability.gopMin = gops.front();
            m_ability.gopMax = gops.back();
        }
        if (o.__sizeResolutionsAvailable > 0 && o.ResolutionsAvailable) {
            int n = std::min(o.__sizeResolutionsAvailable, 32);
            for (int k = 0; k < n; ++k) {
                m_ability.resolutions[k][0] = o.ResolutionsAvailable[k].Width;
                m_ability.resolutions[k][1] = o.ResolutionsAvailable[k].Height;
            }
            m_ability.resolutionCnt = n;
        }
        m_ability.rcModeCnt = 2;
        m_ability.rcModes[0] = 0;
        m_ability.rcModes[1] = 1;
        if (o.BitrateRange) {
            m_ability.kbitrateMin = o.BitrateRange->Min;
            m_ability.kbitrateMax = o.BitrateRange->Max;
        }
    }
}

const VencParam_t *OvfNvcVenc2::getParam()
{
    buildParam2();
    return &m_param;
}

// Unlike the Media version, the record is left alone until the device has accepted the change, so
// a refused call keeps the old settings.
int OvfNvcVenc2::setParam(const VencParam_t *p)
{
    if (!p) return NVCERR_BADPARAM;
    if (!m_dev) return -1;
    OvfCall c(m_dev, "setParam");
    if (!c.s) return -1;
    tt__VideoResolution res{p->width, p->height};
    // Mode 1 stands for a variable rate, so it clears the constant bit rate flag; every other mode
    // sets it.
    int cbr = p->rcMode == 1 ? 0 : 1;
    tt__VideoRateControl2 rc{};
    // With a reported range of 1 to 25, a request for 30 is sent as 25. A range left at 0..0
    // passes the value through.
    rc.FrameRateLimit = static_cast<float>(clamp_to(p->framerate, m_ability.framerateMin, m_ability.framerateMax));
    rc.BitrateLimit = clamp_to(p->kbitrate, m_ability.kbitrateMin, m_ability.kbitrateMax);
    rc.ConstantBitRate = &cbr;
    // A local copy, because the configuration takes the GOP length by pointer. It comes from the
    // stored record, not from p.
    int gop = m_param.gop;
    tt__IPAddress addr{0, m_mcastAddr, nullptr};
    tt__MulticastConfiguration mcast{&addr, m_mcastPort, m_mcastTtl, m_mcastAutoStart};
    tt__VideoEncoder2Configuration conf{};
    conf.Name = const_cast<char *>(m_name.c_str());
    conf.UseCount = m_useCount;
    conf.token = const_cast<char *>(m_configToken.c_str());
    // Every videoType except 2 is sent as H264, including 0.
    conf.Encoding = const_cast<char *>(p->videoType == 2 ? "H265" : "H264");
    conf.Resolution = &res;
    conf.RateControl = &rc;
    conf.Multicast = &mcast;
    conf.Quality = static_cast<float>(m_param.quality);
    // Outside the range, or with no range reported, the pointer stays null and the request carries
    // no GOP length.
    if (gop >= m_ability.gopMin && gop <= m_ability.gopMax && m_ability.gopMax > 0) conf.GovLength = &gop;
    // An encoder profile is sent only if the device has named one before.
    if (!m_encProfile.empty()) conf.Profile = const_cast<char *>(m_encProfile.c_str());
    _ns1__SetVideoEncoderConfiguration req{&conf};
    int r = zksoap_call___ns1__SetVideoEncoderConfiguration(c.s, m_serviceAddr.c_str(), nullptr, &req, nullptr);
    if (failed(c, r, "SetVideoEncoderConfiguration")) return ovf_err_convert(c.s);
    // Quality and GOP length are not taken over from p, because the request carried the stored
    // ones.
    m_param.videoType = p->videoType;
    m_param.width = p->width;
    m_param.height = p->height;
    m_param.rcMode = p->rcMode;
    m_param.kbitrate = p->kbitrate;
    m_param.framerate = p->framerate;
    return 0;
}
