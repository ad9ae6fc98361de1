/*
 * Holds the streams, encoders, image settings and on-screen texts of a camera channel, and
 * exchanges the settings and texts with an ONVIF device over SOAP. The device calls share one
 * path: enter a soap context for the target, clear the shared last error, make the call, store a
 * fault if there was one, leave the context. A context that was entered has to be left on each way
 * out. What is read lands in m_image, m_range and m_osd, and the getters hand out pointers to
 * these members, so a later call changes what a caller still holds. The OSD calls list through trt
 * first and turn to ns1 when that fails.
 */
#include "soap/channel.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "soap/ns1.h"
#include "soap/timg.h"
#include "soap/trt.h"

// Plays nothing itself, hence the code returned; it only keeps the callbacks and the user value
// for the two functions below.
int NvcStream::start(int number, NvcAfterPlaying after, NvcFrameGetted frame, Start_param_t *param)
{
    m_frame = frame;
    m_after = after;
    // Without a parameter block the user value and the text stay as they were.
    if (param) {
        m_user = param->user;
        snprintf(m_text, sizeof m_text, "%s", param->text);
    }
    m_number = number;
    return NVCERR_FUNC_NOT_SUPPORT;
}

void NvcStream::afterPlayingFunc(NvcLiveErr_e err, const char *text)
{
    // Without a callback the event is dropped.
    if (m_after) m_after(m_user, err, text);
}

void NvcStream::frameGettedFunc(bool key, unsigned char *data, unsigned int len, unsigned long long ts)
{
    // The key flag becomes 1 or 0 for the callback, and the argument after it is a fixed 0 here.
    if (m_frame) m_frame(m_user, key ? 1 : 0, 0, data, len, ts);
}

NvcChannel::NvcChannel(NvcPTZ *ptz) : m_ptz(ptz) {}

// The channel owns whatever was handed to it. Slots that were not filled are null, and deleting
// null does nothing, so the loop can run over all of them.
NvcChannel::~NvcChannel()
{
    for (int i = 0; i < kChannelMaxStreams; ++i) {
        delete m_vencs[i];
        delete m_streams[i];
        delete m_aencs[i];
        m_vencs[i] = nullptr;
        m_streams[i] = nullptr;
        m_aencs[i] = nullptr;
    }
    m_count = 0;
    delete m_ptz;
    m_ptz = nullptr;
    delete m_record;  // owned like the PTZ object
    m_record = nullptr;
}

// The three arrays share one index, so a stream and its encoders stay together. Ownership passes
// only on success: when the channel is full nothing is stored, and the objects remain the caller's
// to delete.
int NvcChannel::add(NvcStream *stream, NvcVenc *venc, NvcAenc *aenc)
{
    if (m_count >= kChannelMaxStreams) {
        ZKLOG("ERROR: too many stream now\n");
        return NVCERR_NO_FREE_RESOURCE;
    }
    m_streams[m_count] = stream;
    m_vencs[m_count] = venc;
    m_aencs[m_count] = aenc;
    ++m_count;
    return 0;
}

// A null source becomes an empty text, and one that is too long is cut but still terminated.
static void copy(char *dst, size_t size, const char *src)
{
    snprintf(dst, size, "%s", src ? src : "");
}

// The target is borrowed: it is neither copied nor deleted here and has to outlive the channel.
// The texts are copied, so the arguments may go away after the call. The PTZ and record objects
// pass to the base class, whose destructor deletes them.
OvfNvcChannel::OvfNvcChannel(ovfTargetInfo_s *target, const char *imaging_addr, const char *media_addr,
                             const char *video_source_token, const char *extra1, const char *extra2, NvcPTZ *ptz,
                             NvcRecord *record, const char *video_source_conf_token)
    : NvcChannel(ptz), m_target(target)
{
    m_record = record;
    copy(m_imaging, sizeof m_imaging, imaging_addr);
    copy(m_media, sizeof m_media, media_addr);
    copy(m_source, sizeof m_source, video_source_token);
    copy(m_extra1, sizeof m_extra1, extra1);
    copy(m_extra2, sizeof m_extra2, extra2);
    m_unused[0] = '\0';
    copy(m_sourceConf, sizeof m_sourceConf, video_source_conf_token);
}

OvfNvcChannel::~OvfNvcChannel()
{
    m_target = nullptr;
}

// Reads the fault texts out of the context, so it has to be called before ONVIF_LEAVE_SOAP. Null
// texts are replaced for the log because %s needs a string.
static void store_fault(soap *s, const char *func, int rc)
{
    NvcError::getObject()->setErr(s->error, s->fault_string);
    zk_log(func, "soap error: %d, errnum: %d, %s, %s,ret =%d\n", s->error, s->errnum,
           s->fault_code ? s->fault_code : "", s->fault_string ? s->fault_string : "", rc);
}

// Gives a pointer to m_image, or null when the context or the call failed. A value the device
// leaves out keeps what m_image held before.
const NvcImage_t *OvfNvcChannel::getImage()
{
    soap *s = ONVIF_ENTER_SOAP(m_target);
    if (!s) {
        ZKLOG("ONVIF_ENTER_SOAP Failed\n");
        return nullptr;
    }
    NvcError::getObject()->clearError();
    _timg__GetImagingSettings req{m_source};
    _timg__GetImagingSettingsResponse resp{};
    int rc = zksoap_call___timg__GetImagingSettings(s, m_imaging, nullptr, &req, &resp);
    const NvcImage_t *out = nullptr;
    if (rc != 0 || s->error) {
        store_fault(s, __func__, rc);
    } else {
        if (const tt__ImagingSettings20 *is = resp.ImagingSettings) {
            if (is->Brightness) m_image.brightness = *is->Brightness;
            if (is->Contrast) m_image.contrast = *is->Contrast;
            if (is->ColorSaturation) m_image.saturation = *is->ColorSaturation;
            if (is->Sharpness) m_image.sharpness = *is->Sharpness;
            if (is->WideDynamicRange) {
                bool on = is->WideDynamicRange->Mode == 1;
                m_image.bWDR = on ? 1.0f : 0.0f;
                // Switched off forces the level to 0. Switched on without a level keeps the
                // earlier one.
                if (!on)
                    m_image.wdrLevel = 0;
                else if (is->WideDynamicRange->Level)
                    m_image.wdrLevel = *is->WideDynamicRange->Level;
            }
            if (is->WhiteBalance) {
                // Mode 1 clears the automatic flag and both gains, even if the device sent gains.
                // In any other mode the flag is set and the gains are taken over where present;
                // the device's CbGain goes into the BrGain field.
                if (is->WhiteBalance->Mode == 1) {
                    m_image.bAutoAWB = m_image.bAutoAWB_CrGain = m_image.bAutoAWB_BrGain = 0;
                } else {
                    m_image.bAutoAWB = 1.0f;
                    if (is->WhiteBalance->CrGain) m_image.bAutoAWB_CrGain = *is->WhiteBalance->CrGain;
                    if (is->WhiteBalance->CbGain) m_image.bAutoAWB_BrGain = *is->WhiteBalance->CbGain;
                }
            }
        }
        // Also reached when the answer holds no settings; the caller then gets the earlier values
        // and not null.
        out = &m_image;
    }
    ONVIF_LEAVE_SOAP(m_target, s);
    return out;
}

const NvcImageRange_t *OvfNvcChannel::getImageoption()
{
    soap *s = ONVIF_ENTER_SOAP(m_target);
    if (!s) {
        ZKLOG("ONVIF_ENTER_SOAP Failed\n");
        return nullptr;
    }
    NvcError::getObject()->clearError();
    _timg__GetOptions req{m_source};
    _timg__GetOptionsResponse resp{};
    int rc = zksoap_call___timg__GetOptions(s, m_imaging, nullptr, &req, &resp);
    const NvcImageRange_t *out = nullptr;
    if (rc != 0 || s->error) {
        store_fault(s, __func__, rc);
    } else {
        if (const tt__ImagingOptions20 *o = resp.ImagingOptions) {
            // Sets both ends of a range together, so a range never mixes an old limit with a new
            // one; one the device leaves out stays as it was.
            auto set = [](const tt__FloatRange *r, float &mn, float &mx) {
                if (r) mn = r->Min, mx = r->Max;
            };
            set(o->Brightness, m_range.brightnessMin, m_range.brightnessMax);
            set(o->Contrast, m_range.contrastMin, m_range.contrastMax);
            set(o->ColorSaturation, m_range.saturationMin, m_range.saturationMax);
            set(o->Sharpness, m_range.sharpnessMin, m_range.sharpnessMax);
        }
        out = &m_range;
    }
    ONVIF_LEAVE_SOAP(m_target, s);
    return out;
}

int OvfNvcChannel::setImage(const NvcImage_t *image)
{
    if (!image) return NVCERR_BADPARAM;
    // Stored first because the request below points into m_image and not at the caller's struct.
    m_image = *image;
    soap *s = ONVIF_ENTER_SOAP(m_target);
    if (!s) {
        ZKLOG("ONVIF_ENTER_SOAP Failed\n");
        return -1;
    }
    NvcError::getObject()->clearError();
    ZKLOG("setImage:brightness=%f,saturation=%f,contrast=%f,sharpness=%f\n\n", static_cast<double>(m_image.brightness),
          static_cast<double>(m_image.saturation), static_cast<double>(m_image.contrast),
          static_cast<double>(m_image.sharpness));
    // Only these four values are sent. Wide dynamic range and white balance stay in m_image and do
    // not reach the device from here.
    tt__ImagingSettings20 is{};
    is.Brightness = &m_image.brightness;
    is.ColorSaturation = &m_image.saturation;
    is.Contrast = &m_image.contrast;
    is.Sharpness = &m_image.sharpness;
    _timg__SetImagingSettings req{m_source, &is, 1};
    _timg__Empty resp{};
    int rc = zksoap_call___timg__SetImagingSettings(s, m_imaging, nullptr, &req, &resp);
    if (rc != 0 || s->error) {
        store_fault(s, __func__, rc);
        // The conversion reads the context, so it comes before the leave below.
        rc = ovf_err_convert(s);
    }
    ONVIF_LEAVE_SOAP(m_target, s);
    return rc;
}

// Turns a position into a corner code: 0 upper left, 1 lower left, 2 upper right, 3 lower right,
// and 4 for none or unknown. A custom position goes by the signs of its coordinates, with y
// growing upwards: -0.9, 0.9 gives 0 and 0.4, -0.9 gives 3. A coordinate of exactly 0 belongs to
// no corner and gives 4.
int ovf_osd_position_code(const char *type, const float *x, const float *y)
{
    if (!type) return 4;
    if (strcmp(type, "UpperLeft") == 0) return 0;
    if (strcmp(type, "LowerLeft") == 0) return 1;
    if (strcmp(type, "UpperRight") == 0) return 2;
    if (strcmp(type, "LowerRight") == 0) return 3;
    if (strcmp(type, "Custom") == 0 && x && y) {
        if (*x < 0 && *y > 0) return 0;
        if (*x > 0 && *y > 0) return 2;
        if (*x < 0 && *y < 0) return 1;
        if (*x > 0 && *y < 0) return 3;
    }
    return 4;
}

// Indexed by the codes above, so the order has to match them; valid for 0 to 3 only.
static const char *kPosNames[] = {"UpperLeft", "LowerLeft", "UpperRight", "LowerRight"};

static int osd_pos_code(const tt__OSDConfiguration &o)
{
    if (!o.Position) return 4;
    return ovf_osd_position_code(o.Position->Type, o.Position->Pos ? o.Position->Pos->x : nullptr,
                                 o.Position->Pos ? o.Position->Pos->y : nullptr);
}

// Media 2 lists the OSDs of every source: only this channel's count.
bool OvfNvcChannel::own_source(const tt__OSDConfiguration &o) const
{
    const char *ref = o.VideoSourceConfigurationToken ? o.VideoSourceConfigurationToken->token : nullptr;
    // An element is left out only when both tokens are known and differ. One without a reference,
    // or a channel without a token of its own, counts as a match.
    return !ref || !m_sourceConf[0] || strcmp(ref, m_sourceConf) == 0;
}

int OvfNvcChannel::readOsds(bool media2, bool stop_at_plain)
{
    soap *s = ONVIF_ENTER_SOAP(m_target);
    if (!s) {
        ZKLOG("ONVIF_ENTER_SOAP Failed\n");
        return -1;
    }
    NvcError::getObject()->clearError();
    _trt__GetOSDsResponse resp{};
    int rc;
    if (media2) {
        _ns1__GetOSDs req{};
        rc = zksoap_call___ns1__GetOSDs(s, m_media, nullptr, &req, &resp);
    } else {
        // This form names the channel's source in the request, while the ns1 form asks without one
        // and relies on own_source() below.
        _trt__GetOSDs req{m_sourceConf};
        rc = zksoap_call___trt__GetOSDs(s, m_media, nullptr, &req, &resp);
    }
    if (rc != 0 || s->error) {
        // A failed trt listing is not stored as an error, because getOsd() follows it with the ns1
        // attempt, whose failure is stored.
        if (media2) store_fault(s, __func__, rc);
        ONVIF_LEAVE_SOAP(m_target, s);
        return -1;
    }
    // Only the positions are reset, to 4 for not shown. Texts and formats keep their earlier
    // values unless the device sends new ones.
    m_osd.namePos = m_osd.timePos = 4;
    for (int i = 0; i < resp.__sizeOSDs; ++i) {
        const tt__OSDConfiguration &o = resp.OSDs[i];
        if (o.Type != 0 || !o.TextString || !o.TextString->Type || !own_source(o)) continue;
        const char *t = o.TextString->Type;
        if (strcmp(t, "Plain") == 0) {
            if (o.TextString->PlainText) copy(m_osd.osdText, sizeof m_osd.osdText, o.TextString->PlainText);
            if (o.Position) m_osd.namePos = osd_pos_code(o);
            if (stop_at_plain && m_osd.osdText[0]) break;
        } else if (strcmp(t, "DateAndTime") == 0 || strcmp(t, "Date") == 0 || strcmp(t, "Time") == 0) {
            if (o.TextString->DateFormat) copy(m_osd.dateFormat, sizeof m_osd.dateFormat, o.TextString->DateFormat);
            if (o.TextString->TimeFormat) copy(m_osd.timeFormat, sizeof m_osd.timeFormat, o.TextString->TimeFormat);
            if (o.Position && o.Position->Type) m_osd.timePos = osd_pos_code(o);
        }
    }
    ONVIF_LEAVE_SOAP(m_target, s);
    return 0;
}

int OvfNvcChannel::getOsd(NvcOsd_t *&osd)
{
    // The caller's pointer is set only on success and then refers to m_osd, which the channel
    // keeps.
    if (readOsds(false, true) != 0) return getOsdNs1(osd);
    osd = &m_osd;
    return 0;
}

int OvfNvcChannel::getOsdNs1(NvcOsd_t *&osd)
{
    if (readOsds(true, false) != 0) return -1;
    osd = &m_osd;
    return 0;
}

// Lists the elements the device has, remembers the token and position type of the name and the
// time text, and then changes, deletes or creates each. The name comes first, and the time is
// written only if the name went through.
int OvfNvcChannel::writeOsds(bool media2, const NvcOsd_t *osd)
{
    soap *s = ONVIF_ENTER_SOAP(m_target);
    if (!s) {
        ZKLOG("ONVIF_ENTER_SOAP Failed\n");
        return -1;
    }
    NvcError::getObject()->clearError();
    _trt__GetOSDsResponse list{};
    int rc;
    if (media2) {
        _ns1__GetOSDs req{};
        rc = zksoap_call___ns1__GetOSDs(s, m_media, nullptr, &req, &list);
    } else {
        _trt__GetOSDs req{m_sourceConf};
        rc = zksoap_call___trt__GetOSDs(s, m_media, nullptr, &req, &list);
    }
    if (rc != 0 || s->error) {
        store_fault(s, __func__, rc);
        ONVIF_LEAVE_SOAP(m_target, s);
        // The context has been left by now, since the second attempt enters its own. That attempt
        // runs with media2 set and ends with -1 on failure, so there is no further round.
        return media2 ? -1 : setOsdNs1(osd);
    }
    // Copies, so that the calls made later on the same context do not depend on the memory of the
    // listing.
    char nameTok[64] = {0}, nameType[16] = {0}, timeTok[64] = {0}, timeType[16] = {0};
    bool haveName = false, haveTime = false;
    for (int i = 0; i < list.__sizeOSDs; ++i) {
        const tt__OSDConfiguration &o = list.OSDs[i];
        if (!o.TextString || !o.TextString->Type || !own_source(o)) continue;
        const char *pt = o.Position && o.Position->Type ? o.Position->Type : "";
        if (strcmp(o.TextString->Type, "Plain") == 0) {
            // With several plain texts the last one listed is the one that gets changed.
            copy(nameTok, sizeof nameTok, o.token);
            copy(nameType, sizeof nameType, pt);
            haveName = true;
        } else if (strcmp(o.TextString->Type, "DateAndTime") == 0) {
            copy(timeTok, sizeof timeTok, o.token);
            copy(timeType, sizeof timeType, pt);
            haveTime = true;
        }
    }
    // One element per text: set the one found in place (or delete it when
    // it is not to be shown), create only what is missing.
    auto set_one = [&](const char *tok, const char *type, int code, bool name) -> int {
        // Any code outside 0 to 3 means the text is not to be shown. It also guards the table
        // lookups below.
        if (code < 0 || code > 3) return DeleteOsd(tok);
        // The first row is for the name, the second for the time. The time at code 2, upper right,
        // is put at x = 0.09 and y = 0.9.
        static const float kX[2][4] = {{-0.9f, -0.9f, 0.4f, 0.4f}, {-0.9f, -0.9f, 0.09f, 0.09f}};
        static const float kY[4] = {0.9f, -0.9f, 0.9f, -0.9f};
        float x = kX[name ? 0 : 1][code], y = kY[code];
        tt__Vector pos{&x, &y};
        // Keeps the kind of position the device used: an element placed by coordinates gets
        // coordinates again, any other gets the name of the corner.
        bool custom = strcmp(type, "Custom") == 0;
        tt__OSDPosConfiguration p{const_cast<char *>(custom ? "Custom" : kPosNames[code]), custom ? &pos : nullptr};
        tt__OSDTextConfiguration txt{};
        if (name) {
            txt.Type = const_cast<char *>("Plain");
            txt.PlainText = m_osd.osdText;
        } else {
            txt.Type = const_cast<char *>("DateAndTime");
            // An empty format is left out of the request instead of being sent as an empty text.
            txt.DateFormat = m_osd.dateFormat[0] ? m_osd.dateFormat : nullptr;
            txt.TimeFormat = m_osd.timeFormat[0] ? m_osd.timeFormat : nullptr;
        }
        tt__OSDReference ref{m_sourceConf};
        tt__OSDConfiguration o{const_cast<char *>(tok), &ref, 0, &p, &txt};
        // The context has already carried the listing, so it is prepared again for the target
        // before another request goes out on it.
        ONVIF_RE_DIGEST_SOAP(s, m_target);
        int r;
        if (media2) {
            _ns1__SetOSD req{&o};
            r = zksoap_call___ns1__SetOSD(s, m_media, nullptr, &req, nullptr);
        } else {
            _trt__SetOSD req{&o};
            _trt__Empty e{};
            r = zksoap_call___trt__SetOSD(s, m_media, nullptr, &req, &e);
        }
        if (r != 0 || s->error) {
            store_fault(s, "setOsd", r);
            return -1;
        }
        return 0;
    };
    // Has to come before the calls below, because set_one reads texts, formats and positions from
    // m_osd. It is reached only after a successful listing, so a failed one leaves m_osd alone.
    if (osd) m_osd = *osd;
    rc = 0;
    if (haveName) {
        rc = set_one(nameTok, nameType, m_osd.namePos, true);
    } else if (m_osd.namePos != 4) {
        CreatOsd(&m_osd, 1, nullptr);
    }
    if (rc == 0) {
        if (haveTime)
            rc = set_one(timeTok, timeType, m_osd.timePos, false);
        else if (m_osd.timePos != 4)
            CreatOsd(&m_osd, 2, nullptr);
    }
    ONVIF_LEAVE_SOAP(m_target, s);
    return rc;
}

int OvfNvcChannel::setOsd(const NvcOsd_t *osd)
{
    if (!osd) return NVCERR_BADPARAM;
    return writeOsds(false, osd);
}

int OvfNvcChannel::setOsdNs1(const NvcOsd_t *osd)
{
    if (!osd) return NVCERR_BADPARAM;
    return writeOsds(true, osd);
}

// Kind 1 creates the name text, any other kind the date and time text. Both take their contents
// from m_osd.
int OvfNvcChannel::CreatOsd(const NvcOsd_t *osd, int kind, const char *position)
{
    // writeOsds() passes m_osd itself, which needs no copy; a caller's struct replaces it. With
    // null the stored values are used.
    if (osd && osd != &m_osd) m_osd = *osd;
    soap *s = ONVIF_ENTER_SOAP(m_target);
    if (!s) {
        ZKLOG("ONVIF_ENTER_SOAP Failed\n");
        return -1;
    }
    NvcError::getObject()->clearError();
    int code = kind == 1 ? m_osd.namePos : m_osd.timePos;
    tt__OSDReference ref{m_sourceConf};
    // A position given by the caller wins over the stored code. Otherwise code 3 gives
    // "LowerRight", and a code outside 0 to 3 an empty text.
    tt__OSDPosConfiguration p{const_cast<char *>(position ? position : code >= 0 && code <= 3 ? kPosNames[code] : ""),
                              nullptr};
    tt__OSDTextConfiguration txt{};
    if (kind == 1) {
        txt.Type = const_cast<char *>("Plain");
        txt.PlainText = m_osd.osdText;
    } else {
        txt.Type = const_cast<char *>("DateAndTime");
        txt.DateFormat = m_osd.dateFormat;
        txt.TimeFormat = m_osd.timeFormat;
    }
    // A new element has no token yet, so none is sent.
    tt__OSDConfiguration o{nullptr, &ref, 0, &p, &txt};
    _trt__CreateOSD req{&o};
    _trt__Empty e{};
    int rc = zksoap_call___trt__CreateOSD(s, m_media, nullptr, &req, &e);
    if (rc != 0 || s->error) {
        store_fault(s, __func__, rc);
        rc = ovf_err_convert(s);
    }
    ONVIF_LEAVE_SOAP(m_target, s);
    return rc;
}

int OvfNvcChannel::DeleteOsd(const char *token)
{
    soap *s = ONVIF_ENTER_SOAP(m_target);
    if (!s) {
        ZKLOG("ONVIF_ENTER_SOAP Failed\n");
        return -1;
    }
    NvcError::getObject()->clearError();
    // The request wants a writable text, so the token is copied into a string that lives until the
    // call is over; a null token becomes an empty one.
    std::string tok = token ? token : "";
    _trt__DeleteOSD req{tok.data()};
    _trt__Empty e{};
    int rc = zksoap_call___trt__DeleteOSD(s, m_media, nullptr, &req, &e);
    if (rc != 0 || s->error) {
        store_fault(s, __func__, rc);
        rc = ovf_err_convert(s);
    }
    ONVIF_LEAVE_SOAP(m_target, s);
    return rc;
}
