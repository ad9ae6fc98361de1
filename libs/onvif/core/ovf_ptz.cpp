// PTZ, focus, presets, preset tours and auxiliary commands of one channel
// of an ONVIF device.
#include "core/ovf_ptz.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "core/ovf_call.h"
#include "soap/devinfo.h"
#include "soap/timg.h"

namespace {

// 0, or the converted code of the device's fault (stored and logged).
int outcome(OvfCall &c, int rc, const char *what)
{
    // A call can return 0 and still leave a fault in the context, so both are tested.
    if (rc == 0 && !ovf_has_fault(c.s)) return 0;
    c.fail(what, rc);
    return ovf_err_convert(c.s);
}

// Keeps a speed inside the range -1 to 1 that the move request is given; an input of 300 on the
// 250 scale becomes 1.2 and is cut to 1.
float clamp1(float v)
{
    return v > 1.0f ? 1.0f : v < -1.0f ? -1.0f : v;
}

// The number a tour token starts with (after blanks and a sign), else 0.
int tour_id(const char *token)
{
    return token ? static_cast<int>(strtol(token, nullptr, 10)) : 0;
}

// True only if the text and its terminator fit into size bytes; null does not fit. It is used
// where a cut text would mean something else, as with tokens.
bool fits(const char *text, size_t size)
{
    return text && strlen(text) < size;
}

}  // namespace

// Splits a name such as "12_Gate" into 12 and "Gate". At most six digits are read, which keeps the
// number inside an int: "1234567_x" stops before the 7, finds no underscore and is refused. On
// false the outputs are untouched; on true, rest points into name and is no copy.
bool ovf_preset_name_number(const char *name, int *number, const char **rest)
{
    if (!name) return false;
    const char *p = name;
    long n = 0;
    while (isdigit(static_cast<unsigned char>(*p)) && p - name < 6) n = n * 10 + (*p++ - '0');
    if (p == name || *p != '_') return false;
    if (number) *number = static_cast<int>(n);
    if (rest) *rest = p + 1;
    return true;
}

// The counterpart of ovf_preset_name_number: 12 and "Gate" give "12_Gate", and a null name gives
// "12_". Only numbers from 0 to 999999 can be read back from the result.
std::string ovf_preset_name_with_number(int number, const char *name)
{
    return std::to_string(number) + "_" + (name ? name : "");
}

// Puts n in place of the first run of digits in tmpl, padded with zeros to the same width:
// "Preset001" with 12 gives "Preset012". The width is a minimum, so 1000 gives "Preset1000". A
// template without digits gives the bare number. If the result does not fit, out is left empty and
// false is returned, never a cut token.
bool ovf_preset_token(const char *tmpl, int n, char *out, size_t size)
{
    if (!out || size == 0) return false;
    out[0] = '\0';
    const char *t = tmpl ? tmpl : "";
    const char *ds = t;
    while (*ds && !isdigit(static_cast<unsigned char>(*ds))) ++ds;
    int w;
    if (!*ds) {
        w = snprintf(out, size, "%d", n);
    } else {
        const char *de = ds;
        while (isdigit(static_cast<unsigned char>(*de))) ++de;
        // The precision limits the first %s to the text before the digits, and de supplies
        // whatever follows them.
        w = snprintf(out, size, "%.*s%0*d%s", static_cast<int>(ds - t), t, static_cast<int>(de - ds), n, de);
    }
    if (w < 0 || static_cast<size_t>(w) >= size) {
        out[0] = '\0';
        return false;
    }
    return true;
}

// The texts are copied, so the caller may release them. The target is kept as a pointer only and
// has to outlive this object.
OvfNvcPTZ::OvfNvcPTZ(ovfTargetInfo_s *target, const char *profile_token, const char *video_source,
                     const char *ptz_addr, const char *imaging_addr)
    : m_target(target),
      m_profile(profile_token ? profile_token : ""),
      m_source(video_source ? video_source : ""),
      m_ptzAddr(ptz_addr ? ptz_addr : ""),
      m_imagingAddr(imaging_addr ? imaging_addr : "")
{
}

// The target is borrowed: the pointer is dropped, not freed.
OvfNvcPTZ::~OvfNvcPTZ()
{
    m_target = nullptr;
}

// ---------------------------------------------------------------- moves

int OvfNvcPTZ::move(float pan, float tilt, float zoom, int timeout)
{
    OvfCall c(m_target, "move");
    if (!c.s) return NVCERR_NO_FREE_RESOURCE;
    tt__Vector2D pt{};
    tt__Vector1D z{};
    tt__PTZSpeed velocity{};
    // An axis at 0 is left out of the velocity and not sent as speed 0. Speeds come in on a scale
    // of 250, so a pan of 125 becomes 0.5.
    if (pan != 0.0f || tilt != 0.0f) {
        pt.x = clamp1(pan / 250.0f);
        pt.y = clamp1(tilt / 250.0f);
        velocity.PanTilt = &pt;
    }
    if (zoom != 0.0f) {
        float v = clamp1(zoom / 250.0f);
        // Slower than a tenth does not move most zoom lenses at all.
        if (v > 0.0f && v < 0.1f) v = 0.1f;
        // The same lower limit for the other direction: a zoom of -10 gives -0.04 and is sent as
        // -0.1.
        if (v < 0.0f && v > -0.1f) v = -0.1f;
        z.x = v;
        velocity.Zoom = &z;
    }
    int64_t seconds = timeout;
    _tptz__ContinuousMove req{};
    req.ProfileToken = const_cast<char *>(m_profile.c_str());
    req.Velocity = &velocity;
    // A timeout of 0 is not sent, which leaves the duration of the move to the device's default.
    // seconds has to live until the call returns because the request points to it.
    if (timeout != 0) req.Timeout = &seconds;
    _tptz__Empty resp{};
    return outcome(c, zksoap_call___tptz__ContinuousMove(c.s, m_ptzAddr.c_str(), nullptr, &req, &resp),
                   "ContinuousMove");
}

int OvfNvcPTZ::stop()
{
    OvfCall c(m_target, "stop");
    if (!c.s) return NVCERR_NO_FREE_RESOURCE;
    int yes = 1;
    // Both flags are set, so pan/tilt and zoom stop together whichever of them is moving.
    _tptz__Stop req{const_cast<char *>(m_profile.c_str()), &yes, &yes};
    _tptz__Empty resp{};
    return outcome(c, zksoap_call___tptz__Stop(c.s, m_ptzAddr.c_str(), nullptr, &req, &resp), "Stop");
}

namespace {

// Focus belongs to the imaging service, which is addressed by the video source token and not by
// the media profile used for PTZ. The sign of speed gives the direction; focusin passes positive
// values and focusout negative ones.
int focus_move(ovfTargetInfo_s *target, const char *func, const std::string &addr, const std::string &source,
               float speed)
{
    OvfCall c(target, func);
    if (!c.s) return NVCERR_NO_FREE_RESOURCE;
    tt__FocusMove::Cont cont{speed};
    tt__FocusMove focus{};
    focus.Continuous = &cont;
    _timg__Move req{const_cast<char *>(source.c_str()), &focus};
    _timg__Empty resp{};
    return outcome(c, zksoap_call___timg__Move(c.s, addr.c_str(), nullptr, &req, &resp), "Move");
}

}  // namespace

// Only the size of v counts, not its sign: 50 and -50 both give 0.5. Zero and anything above 100
// give full speed.
int OvfNvcPTZ::focusin(float v)
{
    float s = (v < 0 ? -v : v) / 100.0f;
    if (s > 1.0f || s <= 0.0f) s = 1.0f;
    return focus_move(m_target, "focusin", m_imagingAddr, m_source, s);
}

// Mirror of focusin: 50 gives -0.5. For v = 0 the result is negative zero, which still satisfies s
// >= 0 and becomes full speed, -1.
int OvfNvcPTZ::focusout(float v)
{
    float s = -(v < 0 ? -v : v) / 100.0f;
    if (s >= 0.0f || s < -1.0f) s = -1.0f;
    return focus_move(m_target, "focusout", m_imagingAddr, m_source, s);
}

int OvfNvcPTZ::focusStop()
{
    OvfCall c(m_target, "focusStop");
    if (!c.s) return NVCERR_NO_FREE_RESOURCE;
    _timg__Stop req{const_cast<char *>(m_source.c_str())};
    _timg__Empty resp{};
    return outcome(c, zksoap_call___timg__Stop(c.s, m_imagingAddr.c_str(), nullptr, &req, &resp), "Stop");
}

// Maps pan 0 to 3600 onto -1 to 1, tilt -1800 to 1800 onto -1 to 1, and zoom 0 to 128 onto 0 to 1.
// Pan 900, tilt 900 and zoom 64 give -0.5, 0.5 and 0.5. Values outside these ranges are passed on
// without clamping.
int OvfNvcPTZ::absolutePositionMove(int pan, int tilt, int zoom)
{
    OvfCall c(m_target, "absolutePositionMove");
    if (!c.s) return NVCERR_NO_FREE_RESOURCE;
    tt__Vector2D pt{static_cast<float>(pan) / 1800.0f - 1.0f, static_cast<float>(tilt) / 1800.0f, nullptr};
    tt__Vector1D z{static_cast<float>(zoom) / 128.0f, nullptr};
    tt__PTZVector pos{&pt, &z};
    _tptz__AbsoluteMove req{const_cast<char *>(m_profile.c_str()), &pos, nullptr};
    _tptz__Empty resp{};
    return outcome(c, zksoap_call___tptz__AbsoluteMove(c.s, m_ptzAddr.c_str(), nullptr, &req, &resp),
                   "AbsoluteMove");
}

int OvfNvcPTZ::absolutePositionGet(int &pan, int &tilt, int &zoom)
{
    OvfCall c(m_target, "absolutePositionGet");
    if (!c.s) return NVCERR_NO_FREE_RESOURCE;
    _tptz__GetStatus req{const_cast<char *>(m_profile.c_str())};
    _tptz__GetStatusResponse resp{};
    int rc = outcome(c, zksoap_call___tptz__GetStatus(c.s, m_ptzAddr.c_str(), nullptr, &req, &resp), "GetStatus");
    if (rc != 0) return rc;
    // A reply without a position tells nothing: the outputs stay as they
    // were and the caller learns it.
    const tt__PTZVector *p = resp.PTZStatus ? resp.PTZStatus->Position : nullptr;
    // One of the two parts is enough. The outputs of a missing part keep the caller's values, so
    // callers should set them beforehand.
    if (!p || (!p->PanTilt && !p->Zoom)) {
        NvcError::getObject()->setErr(NVCERR_SERVER_BAD_CONTENT, "PTZ status without a position");
        return NVCERR_SERVER_BAD_CONTENT;
    }
    if (p->PanTilt) {
        // Inverse of the scaling in absolutePositionMove: x = -0.5 gives pan 900. The casts cut
        // toward zero, so float rounding can make a value come back one step closer to zero than
        // it was sent.
        pan = static_cast<int>((p->PanTilt->x + 1.0f) * 1800.0f);
        tilt = static_cast<int>(p->PanTilt->y * 1800.0f);
    }
    if (p->Zoom) zoom = static_cast<int>(p->Zoom->x * 128.0f);
    return 0;
}

// ---------------------------------------------------------------- presets

int OvfNvcPTZ::presetGetInfoFromIPC()
{
    OvfCall c(m_target, "presetGetInfoFromIPC");
    if (!c.s) return NVCERR_NO_FREE_RESOURCE;
    _tptz__GetPresets req{const_cast<char *>(m_profile.c_str())};
    _tptz__GetPresetsResponse resp{};
    int rc = outcome(c, zksoap_call___tptz__GetPresets(c.s, m_ptzAddr.c_str(), nullptr, &req, &resp), "GetPresets");
    if (rc != 0) return rc;
    int n = 0;
    // i walks the device's list and n the stored one; n never passes i, so the limit on i also
    // keeps m_presets in bounds.
    for (int i = 0; i < resp.__sizePreset && i < kPtzMaxPresets && resp.Preset; ++i) {
        const tt__PTZPreset &p = resp.Preset[i];
        if (!p.token || !p.token[0]) continue;
        // A token that does not fit whole would name another preset.
        if (!fits(p.token, sizeof m_presets[n].token)) {
            ZKLOG("preset token of %zu characters left out\n", strlen(p.token));
            continue;
        }
        NvcPreset_t &r = m_presets[n];
        memset(&r, 0, sizeof r);
        snprintf(r.token, sizeof r.token, "%s", p.token);
        // The number a user gave the preset travels in its name (the
        // device chooses the token); a preset made elsewhere is numbered by
        // its token's digits, else by its place in the list.
        int carried = -1;
        const char *shown = p.Name ? p.Name : "";
        // With the name "12_Gate" the record gets number 12 and name "Gate". If there is no such
        // prefix, shown is unchanged and the full name is stored.
        if (ovf_preset_name_number(shown, &carried, &shown)) {
            r.presetNo = carried;
        } else {
            int num = ovf_GetNumberFromString(p.token);
            r.presetNo = num >= 0 ? num : i;
        }
        // Unlike the token, a long name may be cut here, because presets are addressed by token.
        snprintf(r.name, sizeof r.name, "%s", shown);
        ++n;
    }
    m_presetCnt = n;
    return m_presetCnt;
}

// Asks the device each time, whereas presetGet loads the list only while the count is negative,
// which marks a list not yet loaded.
int OvfNvcPTZ::presetGetCnt()
{
    int rc = presetGetInfoFromIPC();
    return rc < 0 ? rc : m_presetCnt;
}

const NvcPreset_t *OvfNvcPTZ::presetGet(int index)
{
    if (m_presetCnt < 0) presetGetInfoFromIPC();
    return NvcPTZ::presetGet(index);
}

// The first match wins if two presets carry the same number. With no list loaded the count is
// negative, the loop does not run and the result is -1.
int OvfNvcPTZ::GetPresetIndexById(int presetNo) const
{
    for (int i = 0; i < m_presetCnt; ++i)
        if (m_presets[i].presetNo == presetNo) return i;
    return -1;
}

// Here -1 means that the token is not in the stored list; presetAdd relies on this to avoid
// overwriting another preset.
int OvfNvcPTZ::GetPresetIdByToken(const char *token) const
{
    if (!token) return -1;
    for (int i = 0; i < m_presetCnt; ++i)
        if (strcmp(m_presets[i].token, token) == 0) return m_presets[i].presetNo;
    return -1;
}

// Uses the token of the first stored preset as the pattern, so it needs at least one preset; it
// also refuses when the list is full. The caller then has to do without a token.
int OvfNvcPTZ::_makeAddedToken(int n, char *out, int out_len)
{
    if (!out || out_len <= 0) return NVCERR_BADPARAM;
    if (m_presetCnt < 0) presetGetInfoFromIPC();
    if (m_presetCnt < 1 || m_presetCnt >= kPtzMaxPresets) return NVCERR_NO_FREE_RESOURCE;
    return ovf_preset_token(m_presets[0].token, n, out, static_cast<size_t>(out_len)) ? 0 : NVCERR_BADPARAM;
}

// Stores the current position as a preset; -1 for presetNo means that the caller wants no
// particular number. With "Preset001" stored, adding number 5 as "Gate" sends token "Preset005"
// and name "5_Gate". A refused token leads to a second request without one, but only for a token
// made here: a refusal for an existing preset's token is returned, since retrying would create a
// second preset.
int OvfNvcPTZ::presetAdd(int presetNo, const char *name)
{
    if (m_presetCnt < 0) presetGetInfoFromIPC();
    if (!name) name = "";
    char token[32] = "";
    bool with_token = presetNo != -1;
    bool own_token = false;
    if (with_token) {
        // An existing preset with that number is overwritten by its own
        // token; otherwise the token is made in the form the device uses,
        // unless that names another stored preset.
        int at = GetPresetIndexById(presetNo);
        if (at >= 0) {
            snprintf(token, sizeof token, "%s", m_presets[at].token);
            own_token = true;
        } else if (_makeAddedToken(presetNo, token, sizeof token) != 0 || GetPresetIdByToken(token) >= 0) {
            token[0] = '\0';
        }
        // No token of the device's form: the device chooses one (an empty
        // token would name no preset).
        with_token = token[0] != '\0';
    }
    // The device may name the preset as it likes: the number goes with
    // the name, so the preset keeps it whatever token it gets.
    const std::string sent_name = presetNo == -1 ? std::string(name) : ovf_preset_name_with_number(presetNo, name);
    std::string got;
    int rc = sendSetPreset(sent_name.c_str(), with_token ? token : nullptr, got);
    // A device that takes only its own tokens for new presets refuses one
    // made in their form: it is asked again to choose.
    if (with_token && !own_token && (rc == NVCERR_SERVER_BAD_PARAM || rc == NVCERR_OPERATION_REFUSED)) {
        ZKLOG("token %s refused, the device chooses one\n", token);
        rc = sendSetPreset(sent_name.c_str(), nullptr, got);
    }
    if (rc != 0) return rc;
    // The new preset is entered locally before the reload below. If that reload fails, the old
    // list stays and still contains it.
    if (!got.empty() && fits(got.c_str(), sizeof m_presets[0].token) && GetPresetIdByToken(got.c_str()) < 0 &&
        m_presetCnt >= 0 && m_presetCnt < kPtzMaxPresets) {
        NvcPreset_t &r = m_presets[m_presetCnt++];
        memset(&r, 0, sizeof r);
        r.presetNo = presetNo != -1 ? presetNo : ovf_GetNumberFromString(got.c_str());
        // The plain name is stored, without the number prefix, just as a reload would store it.
        snprintf(r.name, sizeof r.name, "%s", name);
        snprintf(r.token, sizeof r.token, "%s", got.c_str());
    }
    // The result is ignored on purpose of the return value: the device has already stored the
    // preset, so a failed reload does not turn the add into an error.
    presetGetInfoFromIPC();
    return 0;
}

// One SetPreset request with its own context, so presetAdd can call it twice. A null token leaves
// the choice to the device. reply_token is empty after a failure or when the device names no
// token.
int OvfNvcPTZ::sendSetPreset(const char *name, const char *token, std::string &reply_token)
{
    reply_token.clear();
    OvfCall c(m_target, "presetAdd");
    if (!c.s) return NVCERR_NO_FREE_RESOURCE;
    _tptz__SetPreset req{const_cast<char *>(m_profile.c_str()), const_cast<char *>(name), const_cast<char *>(token)};
    _tptz__SetPresetResponse resp{};
    int rc = outcome(c, zksoap_call___tptz__SetPreset(c.s, m_ptzAddr.c_str(), nullptr, &req, &resp), "SetPreset");
    if (rc == 0 && resp.PresetToken) reply_token = resp.PresetToken;
    return rc;
}

// index is a position in the stored list, not a preset number. Positions can shift after a
// removal, so callers must look them up again.
int OvfNvcPTZ::presetRemove(int index)
{
    if (m_presetCnt < 0) presetGetInfoFromIPC();
    if (index < 0 || index >= m_presetCnt) {
        zk_log("presetRemove", "invalid preset%d ,total%d\r\n", index, m_presetCnt);
        return NVCERR_BADPARAM;
    }
    {
        // The block ends this call before the list is reloaded with a call of its own. The request
        // points at the token inside m_presets, which the reload overwrites.
        OvfCall c(m_target, "presetRemove");
        if (!c.s) return NVCERR_NO_FREE_RESOURCE;
        _tptz__RemovePreset req{const_cast<char *>(m_profile.c_str()), m_presets[index].token};
        _tptz__Empty resp{};
        int rc = outcome(c, zksoap_call___tptz__RemovePreset(c.s, m_ptzAddr.c_str(), nullptr, &req, &resp),
                         "RemovePreset");
        if (rc != 0) return rc;
    }
    presetGetInfoFromIPC();
    return 0;
}

int OvfNvcPTZ::_presetLocate(const char *token)
{
    OvfCall c(m_target, "presetLocate");
    if (!c.s) return NVCERR_NO_FREE_RESOURCE;
    _tptz__GotoPreset req{const_cast<char *>(m_profile.c_str()), const_cast<char *>(token), nullptr};
    _tptz__Empty resp{};
    return outcome(c, zksoap_call___tptz__GotoPreset(c.s, m_ptzAddr.c_str(), nullptr, &req, &resp), "GotoPreset");
}

int OvfNvcPTZ::presetLocate(int index)
{
    if (m_presetCnt < 0) presetGetInfoFromIPC();
    if (index < 0 || index >= m_presetCnt) return NVCERR_BADPARAM;
    return _presetLocate(m_presets[index].token);
}

// Differs from presetLocate in taking the preset's number, not its position. A number missing from
// the list is still tried: with "Preset001" as the first token, 7 asks for "Preset007", and with
// an empty list for "7". The device then decides whether it exists.
int OvfNvcPTZ::presetLocate_presetNo(int presetNo)
{
    if (m_presetCnt < 0) presetGetInfoFromIPC();
    // Still negative after the attempt means that the list could not be loaded, so no token can be
    // chosen.
    if (m_presetCnt < 0) return NVCERR_BADPARAM;
    // The device's own token when a stored preset has the number; else
    // the token in the form of the device's tokens.
    int at = GetPresetIndexById(presetNo);
    if (at >= 0) return _presetLocate(m_presets[at].token);
    char token[32];
    if (!ovf_preset_token(m_presetCnt > 0 ? m_presets[0].token : "", presetNo, token, sizeof token))
        return NVCERR_BADPARAM;
    return _presetLocate(token);
}

// ---------------------------------------------------------------- tours

int OvfNvcPTZ::patrolGetInfoFromIPC()
{
    // Spots name presets by token: the preset list gives them numbers.
    if (m_presetCnt < 0) presetGetInfoFromIPC();
    OvfCall c(m_target, "patrolGetInfoFromIPC");
    if (!c.s) return NVCERR_NO_FREE_RESOURCE;
    _tptz__GetPresetTours req{const_cast<char *>(m_profile.c_str())};
    _tptz__GetPresetToursResponse resp{};
    int rc = outcome(c, zksoap_call___tptz__GetPresetTours(c.s, m_ptzAddr.c_str(), nullptr, &req, &resp),
                     "GetPresetTours");
    if (rc != 0) return rc;
    int n = 0;
    for (int i = 0; i < resp.__sizePresetTour && n < kPtzMaxGroups && resp.PresetTour; ++i) {
        // Tours without a usable token are skipped without advancing n, so a position in m_patrols
        // can differ from the position in the device's reply.
        const tt__PresetTour &t = resp.PresetTour[i];
        if (!t.token || !fits(t.token, sizeof m_patrols[n].token)) {
            ZKLOG("preset tour without a usable token left out\n");
            continue;
        }
        NvcPatrolGroup_t &g = m_patrols[n];
        memset(&g, 0, sizeof g);
        snprintf(g.token, sizeof g.token, "%s", t.token);
        snprintf(g.name, sizeof g.name, "%s", t.Name ? t.Name : "");
        if (t.Status) g.state = t.Status->State;
        int spots = t.__sizeTourSpot < kPtzMaxPresets ? t.__sizeTourSpot : kPtzMaxPresets;
        for (int j = 0; j < spots && t.TourSpot; ++j) {
            const tt__PTZPresetTourSpot &sp = t.TourSpot[j];
            NvcPatrolPreset_t &s = g.spots[j];
            s.index = j;
            s.presetNo = 0;
            // Only choice 1 carries a preset token; it is turned into the preset's number through
            // the stored list.
            if (sp.PresetDetail && sp.PresetDetail->choice == 1) {
                int id = GetPresetIdByToken(sp.PresetDetail->PresetToken);
                s.presetNo = id >= 0 ? id : j;
            }
            // A missing or non-positive stay time is replaced by 15.
            s.stayTime = sp.StayTime > 0 ? static_cast<int>(sp.StayTime) : 15;
        }
        g.spotCnt = spots;
        ++n;
    }
    // Set last, so a failed request leaves the former tours and their count untouched.
    m_patrolCnt = n;
    return m_patrolCnt;
}

// Loads the tours only once and then returns the stored count. A negative result means that
// loading failed.
int OvfNvcPTZ::patrolGetGroupCnt()
{
    if (m_patrolCnt < 0) patrolGetInfoFromIPC();
    return m_patrolCnt;
}

const NvcPatrolGroup_t *OvfNvcPTZ::patrolGetGroup(int index)
{
    if (m_patrolCnt < 0) patrolGetInfoFromIPC();
    return NvcPTZ::patrolGetGroup(index);
}

// Turns a group number into a position in m_patrols. A tour whose token starts with that number
// comes first, and only then is the number taken as a position. With the tokens "5" and "7", group
// 7 gives position 1 through its token, and group 0 gives position 0 as a position.
int OvfNvcPTZ::selectTour(int group) const
{
    for (int i = 0; i < m_patrolCnt; ++i)
        if (tour_id(m_patrols[i].token) == group) return i;
    return group >= 0 && group < m_patrolCnt ? group : -1;
}

// Sends a tour with its complete spot list, so callers must pass the spots to keep as well as the
// new ones. index has to be a valid position in m_patrols, and each number should belong to a
// stored preset, which the callers check first. A null name leaves the name out of the request.
int OvfNvcPTZ::sendTour(const char *func, int index, const int *preset_nos, const int *stays, int count,
                        const char *name)
{
    OvfCall c(m_target, func);
    if (!c.s) return NVCERR_NO_FREE_RESOURCE;
    // The arrays are allocated in full from the call's context before the loop stores pointers to
    // their elements, so those addresses stay valid until the request is sent. A count of 0 needs
    // no arrays and sends an empty tour.
    tt__PTZPresetTourSpot *spots = count > 0 ? soap_new_rec<tt__PTZPresetTourSpot>(c.s, static_cast<size_t>(count))
                                             : nullptr;
    auto *details = count > 0 ? soap_new_rec<tt__PTZPresetTourPresetDetail>(c.s, static_cast<size_t>(count)) : nullptr;
    auto *times = count > 0 ? soap_new_rec<int64_t>(c.s, static_cast<size_t>(count)) : nullptr;
    if (count > 0 && (!spots || !details || !times)) return -19;
    for (int i = 0; i < count; ++i) {
        int at = GetPresetIndexById(preset_nos[i]);
        details[i].choice = 1;
        details[i].PresetToken = at >= 0 ? m_presets[at].token : nullptr;
        times[i] = stays[i];
        spots[i].PresetDetail = &details[i];
        spots[i].StayTimeOpt = &times[i];
    }
    tt__PresetTour tour{};
    tour.Name = const_cast<char *>(name);
    tour.token = m_patrols[index].token;
    tour.__sizeTourSpot = count;
    tour.TourSpot = spots;
    _tptz__ModifyPresetTour req{const_cast<char *>(m_profile.c_str()), &tour};
    _tptz__Empty resp{};
    return outcome(c, zksoap_call___tptz__ModifyPresetTour(c.s, m_ptzAddr.c_str(), nullptr, &req, &resp),
                   "ModifyPresetTour");
}

int OvfNvcPTZ::patrolSetGroupName(int index, const char *name)
{
    if (m_patrolCnt < 0) patrolGetInfoFromIPC();
    if (index < 0 || index >= m_patrolCnt) return NVCERR_BADPARAM;
    if (!name || !fits(name, sizeof m_patrols[index].name)) return NVCERR_BADPARAM;
    NvcPatrolGroup_t &g = m_patrols[index];
    // The tour is sent whole with its new name: its spots stay.
    int nos[kPtzMaxPresets] = {}, stays[kPtzMaxPresets] = {}, n = 0;
    for (int i = 0; i < g.spotCnt; ++i) {
        // A spot whose preset is no longer stored has no token to send, so it is dropped.
        if (GetPresetIndexById(g.spots[i].presetNo) < 0) continue;
        nos[n] = g.spots[i].presetNo;
        stays[n++] = g.spots[i].stayTime;
    }
    int rc = sendTour("patrolSetGroupName", index, nos, stays, n, name);
    if (rc != 0) return rc;
    // The local name follows only after the device has accepted the change.
    memset(g.name, 0, sizeof g.name);
    snprintf(g.name, sizeof g.name, "%s", name);
    return 0;
}

int OvfNvcPTZ::patrolAddPreset(int group, int presetNo, int stay)
{
    if (m_patrolCnt < 0) patrolGetInfoFromIPC();
    // The range is checked before selectTour, so here a group must lie below the tour count even
    // if a token starts with a larger number.
    if (group < 0 || group >= m_patrolCnt || group >= kPtzMaxGroups) return -17;
    int index = selectTour(group);
    if (index < 0) return NVCERR_BADPARAM;
    NvcPatrolGroup_t &g = m_patrols[index];
    // Guarantees room for one more entry in the arrays below: at most kPtzMaxPresets - 1 spots are
    // copied before the new one is added.
    if (g.spotCnt >= kPtzMaxPresets) return NVCERR_NO_FREE_RESOURCE;
    // A spot names a preset the device has: its own token.
    if (GetPresetIndexById(presetNo) < 0) {
        NvcError::getObject()->setErr(NVCERR_BADPARAM, "no preset with that number");
        return NVCERR_BADPARAM;
    }
    int nos[kPtzMaxPresets] = {}, stays[kPtzMaxPresets] = {}, n = 0;
    for (int i = 0; i < g.spotCnt; ++i) {
        if (GetPresetIndexById(g.spots[i].presetNo) < 0) continue;  // its preset is gone
        nos[n] = g.spots[i].presetNo;
        stays[n++] = g.spots[i].stayTime;
    }
    nos[n] = presetNo;
    stays[n++] = stay;
    int rc = sendTour("patrolAddPreset", index, nos, stays, n, nullptr);
    if (rc != 0) return rc;
    // The stored spots are rewritten to match what was sent, with fresh indexes from 0. If the
    // preset of spot 2 in 1, 2, 3 is gone, adding 7 leaves 1, 3, 7.
    for (int i = 0; i < n; ++i) g.spots[i] = NvcPatrolPreset_t{i, nos[i], stays[i]};
    g.spotCnt = n;
    return 0;
}

// Removes every spot that uses presetNo: from 1, 2, 1, deleting 1 leaves only 2. A number that no
// spot uses is no error; the tour is sent again without spots whose preset is gone.
int OvfNvcPTZ::patrolDelPreset(int group, int presetNo)
{
    if (m_patrolCnt < 0) patrolGetInfoFromIPC();
    if (group < 0 || group >= m_patrolCnt || group >= kPtzMaxGroups) return -17;
    int index = selectTour(group);
    if (index < 0) return NVCERR_BADPARAM;
    NvcPatrolGroup_t &g = m_patrols[index];
    int nos[kPtzMaxPresets] = {}, stays[kPtzMaxPresets] = {}, n = 0;
    for (int i = 0; i < g.spotCnt; ++i) {
        if (g.spots[i].presetNo == presetNo || GetPresetIndexById(g.spots[i].presetNo) < 0) continue;
        nos[n] = g.spots[i].presetNo;
        stays[n++] = g.spots[i].stayTime;
    }
    int rc = sendTour("patrolDelPreset", index, nos, stays, n, nullptr);
    if (rc != 0) return rc;
    for (int i = 0; i < n; ++i) g.spots[i] = NvcPatrolPreset_t{i, nos[i], stays[i]};
    g.spotCnt = n;
    return 0;
}

// Replaces all spots of the first tour and creates a tour if the device has none. Only group 0 is
// supported. Entries with unknown presets are left out, so success does not mean that every entry
// was stored.
int OvfNvcPTZ::patrolModify(int group, const OVF_PTZ_PATROL_INFO *info)
{
    if (m_patrolCnt < 0) patrolGetInfoFromIPC();
    if (group != 0) return NVCERR_FUNC_NOT_SUPPORT;
    if (!info || info->count < 0 || info->count > kPtzMaxPatrolEntries) return NVCERR_BADPARAM;
    // The count is tested after this call and not its result, because _patrolAddGroup can return 0
    // without having added a tour to the list.
    if (m_patrolCnt <= 0) _patrolAddGroup();
    if (m_patrolCnt <= 0) return NVCERR_NO_FREE_RESOURCE;
    int nos[kPtzMaxPatrolEntries] = {}, stays[kPtzMaxPatrolEntries] = {}, n = 0;
    for (int i = 0; i < info->count; ++i) {
        if (GetPresetIndexById(info->entries[i].presetNo) < 0) {
            ZKLOG("no preset %d: spot left out\n", info->entries[i].presetNo);
            continue;
        }
        nos[n] = info->entries[i].presetNo;
        stays[n++] = info->entries[i].stayTime;
    }
    int rc = sendTour("patrolModify", 0, nos, stays, n, nullptr);
    if (rc != 0) return rc;
    NvcPatrolGroup_t &g = m_patrols[0];
    for (int i = 0; i < n; ++i) g.spots[i] = NvcPatrolPreset_t{i, nos[i], stays[i]};
    g.spotCnt = n;
    return 0;
}

// Sends one command for the tour at position index, which callers must have checked. The callers
// pass 0 to start and 1 to stop.
int OvfNvcPTZ::operateTour(const char *func, int index, int operation)
{
    OvfCall c(m_target, func);
    if (!c.s) return NVCERR_NO_FREE_RESOURCE;
    _tptz__OperatePresetTour req{const_cast<char *>(m_profile.c_str()), m_patrols[index].token, operation};
    _tptz__Empty resp{};
    return outcome(c, zksoap_call___tptz__OperatePresetTour(c.s, m_ptzAddr.c_str(), nullptr, &req, &resp),
                   "OperatePresetTour");
}

int OvfNvcPTZ::patrolLocate(int group)
{
    if (m_patrolCnt < 0) patrolGetInfoFromIPC();
    int index = selectTour(group);
    return index < 0 ? NVCERR_BADPARAM : operateTour("patrolLocate", index, 0);
}

int OvfNvcPTZ::patrolStop(int group)
{
    if (m_patrolCnt < 0) patrolGetInfoFromIPC();
    if (m_patrolCnt <= 0) return NVCERR_BADPARAM;
    int index = selectTour(group);
    return index < 0 ? NVCERR_BADPARAM : operateTour("patrolStop", index, 1);
}

// Starts the tour at position 0 directly, without matching token numbers as patrolLocate does.
int OvfNvcPTZ::patrolStart()
{
    if (m_patrolCnt < 0) patrolGetInfoFromIPC();
    if (m_patrolCnt <= 0) return NVCERR_BADPARAM;
    return operateTour("patrolStart", 0, 0);
}

// Creates an empty tour on the device and appends it to the stored list. Returns a negative code
// or other error on failure, else the number its token starts with; that is 0 for a token such as
// "Tour1".
int OvfNvcPTZ::_patrolAddGroup()
{
    if (m_patrolCnt < 0) patrolGetInfoFromIPC();
    if (m_patrolCnt < 0) return NVCERR_NO_FREE_RESOURCE;
    if (m_patrolCnt >= kPtzMaxGroups) return NVCERR_NO_FREE_RESOURCE;
    OvfCall c(m_target, "patrolCreate");
    if (!c.s) return NVCERR_NO_FREE_RESOURCE;
    _tptz__CreatePresetTour req{const_cast<char *>(m_profile.c_str())};
    _tptz__CreatePresetTourResponse resp{};
    int rc = outcome(c, zksoap_call___tptz__CreatePresetTour(c.s, m_ptzAddr.c_str(), nullptr, &req, &resp),
                     "CreatePresetTour");
    if (rc != 0) return rc;
    // The tour exists on the device by now, but without a token that fits it cannot be addressed,
    // so it is not added to the list.
    if (!resp.PresetTourToken || !fits(resp.PresetTourToken, sizeof m_patrols[0].token)) return 0;
    NvcPatrolGroup_t &g = m_patrols[m_patrolCnt++];
    memset(&g, 0, sizeof g);
    snprintf(g.token, sizeof g.token, "%s", resp.PresetTourToken);
    return tour_id(g.token);
}

int OvfNvcPTZ::patrolCreate()
{
    return _patrolAddGroup();
}

// group is a position in the stored list here and is not matched against token numbers. The tours
// must have been loaded before, since this method does not fetch them.
int OvfNvcPTZ::patrolDel(int group)
{
    if (group < 0 || group >= m_patrolCnt) {
        zk_log("patrolDel", "invalid preset%d ,total%d\r\n", group, m_patrolCnt);
        return NVCERR_BADPARAM;
    }
    OvfCall c(m_target, "patrolDel");
    if (!c.s) return NVCERR_NO_FREE_RESOURCE;
    _tptz__RemovePresetTour req{const_cast<char *>(m_profile.c_str()), m_patrols[group].token};
    _tptz__Empty resp{};
    int rc = outcome(c, zksoap_call___tptz__RemovePresetTour(c.s, m_ptzAddr.c_str(), nullptr, &req, &resp),
                     "RemovePresetTour");
    if (rc != 0) return rc;
    // The local list follows the device: the tour is gone there.
    memmove(&m_patrols[group], &m_patrols[group + 1],
            sizeof(NvcPatrolGroup_t) * static_cast<size_t>(m_patrolCnt - group - 1));
    // The records after the removed one have moved down by one; with 4 tours and group 1, two
    // records move. The last place now holds a duplicate, which is cleared as the count drops.
    memset(&m_patrols[--m_patrolCnt], 0, sizeof(NvcPatrolGroup_t));
    return 0;
}

// ---------------------------------------------------------------- auxiliary

int OvfNvcPTZ::auxGetInfoFromIPC()
{
    OvfCall c(m_target, "auxGetInfoFromIPC");
    if (!c.s) return NVCERR_NO_FREE_RESOURCE;
    _tptz__GetNodes req{};
    _tptz__GetNodesResponse resp{};
    int rc = outcome(c, zksoap_call___tptz__GetNodes(c.s, m_ptzAddr.c_str(), nullptr, &req, &resp), "GetNodes");
    if (rc != 0) return rc;
    // m_aux owns its strings, which come from strdup, so they are freed before being replaced.
    // This happens only after a successful reply, so a failed request keeps the old list.
    for (char *&a : m_aux) {
        free(a);
        a = nullptr;
    }
    m_auxCnt = 0;
    for (int i = 0; i < resp.__sizePTZNode && resp.PTZNode; ++i) {
        const tt__PTZNode &node = resp.PTZNode[i];
        if (node.__sizeAuxiliaryCommands <= 0 || !node.AuxiliaryCommands) continue;
        // Each node with commands replaces those of the node before it, so the last such node
        // supplies the list.
        for (char *&a : m_aux) {
            free(a);
            a = nullptr;
        }
        int n = node.__sizeAuxiliaryCommands < kPtzMaxAux ? node.__sizeAuxiliaryCommands : kPtzMaxAux;
        // A null entry becomes an empty text, which keeps the positions the same as in the
        // device's list.
        for (int j = 0; j < n; ++j) m_aux[j] = strdup(node.AuxiliaryCommands[j] ? node.AuxiliaryCommands[j] : "");
        m_auxCnt = n;
    }
    return m_auxCnt;
}

// Asks the device only while the count is negative; a result that is still negative means that the
// nodes could not be read.
int OvfNvcPTZ::auxGetCnt()
{
    if (m_auxCnt < 0) auxGetInfoFromIPC();
    return m_auxCnt;
}

// Checks the index first, so a wrong index and an unsupported command give different errors. There
// is no path that returns success.
int OvfNvcPTZ::auxLocate(int index)
{
    if (m_auxCnt < 0) auxGetInfoFromIPC();
    if (m_auxCnt <= 0 || index < 0 || index >= m_auxCnt) return NVCERR_BADPARAM;
    // Not reported done: nothing would reach the device.
    NvcError::getObject()->setErr(NVCERR_FUNC_NOT_SUPPORT, "auxiliary commands are not sent");
    zk_log("auxLocate", "auxiliary command %s not supported\n", m_aux[index] ? m_aux[index] : "");
    return NVCERR_FUNC_NOT_SUPPORT;
}
