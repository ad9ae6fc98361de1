#include "soap/tptz.h"

#include <cstdlib>

#include "soap/op_util.h"

static void put_pantilt(TiXmlElement *parent, const tt__Vector2D *v, const char *text)
{
    if (!v) return;
    TiXmlElement *e = ins(parent, "tt:PanTilt", text);
    attr_float(e, "x", v->x);
    attr_float(e, "y", v->y);
    if (v->space && e) e->SetAttribute("space", v->space);
}

static void put_zoom(TiXmlElement *parent, const tt__Vector1D *v, const char *text)
{
    if (!v) return;
    TiXmlElement *e = ins(parent, "tt:Zoom", text);
    attr_float(e, "x", v->x);
    if (v->space && e) e->SetAttribute("space", v->space);
}

int zksoap_call___tptz__ContinuousMove(soap *s, const char *endpoint, const char *action, _tptz__ContinuousMove *req,
                                       _tptz__Empty *resp)
{
    OP_BEGIN("tptz:ContinuousMove", nullptr);
    if (!req) return -1;
    ins_if(op, "tptz:ProfileToken", req->ProfileToken);
    if (req->Velocity) {
        TiXmlElement *v = ins(op, "tptz:Velocity");
        put_pantilt(v, req->Velocity->PanTilt, "");
        put_zoom(v, req->Velocity->Zoom, "");
    }
    if (req->Timeout) {
        char b[128];
        ins(op, "tptz:Timeout", hxml_duration_to_str(*req->Timeout, b, sizeof b));
    }
    OP_EXCHANGE(reply);
    return 0;
}

int zksoap_call___tptz__AbsoluteMove(soap *s, const char *endpoint, const char *action, _tptz__AbsoluteMove *req,
                                     _tptz__Empty *resp)
{
    OP_BEGIN("tptz:AbsoluteMove", nullptr);
    if (!req) return -1;
    ins_if(op, "tptz:ProfileToken", req->ProfileToken);
    if (req->Position) {
        TiXmlElement *p = ins(op, "tptz:Position");
        put_pantilt(p, req->Position->PanTilt, nullptr);
        put_zoom(p, req->Position->Zoom, nullptr);
    }
    OP_EXCHANGE(reply);
    return 0;
}

int zksoap_call___tptz__GotoPreset(soap *s, const char *endpoint, const char *action, _tptz__GotoPreset *req,
                                   _tptz__Empty *resp)
{
    OP_BEGIN("tptz:GotoPreset", nullptr);
    if (!req) return -1;
    ins_if(op, "tptz:ProfileToken", req->ProfileToken);
    ins_if(op, "tptz:PresetToken", req->PresetToken);
    if (req->Speed) {
        TiXmlElement *sp = ins(op, "tptz:Speed");
        put_pantilt(sp, req->Speed->PanTilt, nullptr);
        put_zoom(sp, req->Speed->Zoom, nullptr);
    }
    OP_EXCHANGE(reply);
    return 0;
}

int zksoap_call___tptz__Stop(soap *s, const char *endpoint, const char *action, _tptz__Stop *req, _tptz__Empty *resp)
{
    OP_BEGIN("tptz:Stop", nullptr);
    if (!req) return -1;
    ins_if(op, "tptz:ProfileToken", req->ProfileToken);
    if (req->PanTilt) ins(op, "tptz:PanTilt", hxml_bool_to_str(*req->PanTilt));
    if (req->Zoom) ins(op, "tptz:Zoom", hxml_bool_to_str(*req->Zoom));
    OP_EXCHANGE(reply);
    return 0;
}

int zksoap_call___tptz__SetPreset(soap *s, const char *endpoint, const char *action, _tptz__SetPreset *req,
                                  _tptz__SetPresetResponse *resp)
{
    OP_BEGIN("tptz:SetPreset", nullptr);
    if (!req) return -1;
    ins_if(op, "tptz:ProfileToken", req->ProfileToken);
    ins_if(op, "tptz:PresetName", req->PresetName);
    ins_if(op, "tptz:PresetToken", req->PresetToken);
    OP_EXCHANGE(reply);
    resp->PresetToken = hxml_get_dup_str(s, reply, "PresetToken");
    ZKLOG("add PresetToken:%s\n", resp->PresetToken ? resp->PresetToken : "");
    return 0;
}

int zksoap_call___tptz__RemovePreset(soap *s, const char *endpoint, const char *action, _tptz__RemovePreset *req,
                                     _tptz__Empty *resp)
{
    OP_BEGIN("tptz:RemovePreset", nullptr);
    if (!req) return -1;
    ins_if(op, "tptz:ProfileToken", req->ProfileToken);
    ins_if(op, "tptz:PresetToken", req->PresetToken);
    OP_EXCHANGE(reply);
    return 0;
}

int zksoap_call___tptz__GetPresets(soap *s, const char *endpoint, const char *action, _tptz__GetPresets *req,
                                   _tptz__GetPresetsResponse *resp)
{
    OP_BEGIN("tptz:GetPresets", "");
    if (req) ins_if(op, "tptz:ProfileToken", req->ProfileToken);
    OP_EXCHANGE_NEED(reply);
    resp->Preset = hxml_read_array<tt__PTZPreset>(s, hxml_get_element(reply, "Preset"), "Preset", &resp->__sizePreset,
                                                  [s](TiXmlElement *e, tt__PTZPreset *p) {
                                                      p->Name = hxml_get_dup_str(s, e, "Name");
                                                      p->token = hxml_get_dup_attr(s, e, "token");
                                                  },
                                                  kPtzMaxPresets);  // the preset table's own bound
    return 0;
}

int zksoap_call___tptz__GetNodes(soap *s, const char *endpoint, const char *action, _tptz__GetNodes *,
                                 _tptz__GetNodesResponse *resp)
{
    OP_BEGIN("tptz:GetNodes", "");
    OP_EXCHANGE_NEED(reply);
    resp->PTZNode = hxml_read_array<tt__PTZNode>(
        s, hxml_get_element(reply, "PTZNode"), "PTZNode", &resp->__sizePTZNode, [s](TiXmlElement *e, tt__PTZNode *n) {
            n->token = hxml_get_dup_attr(s, e, "token");
            n->Name = hxml_get_dup_str(s, e, "Name");
            n->MaximumNumberOfPresets = hxml_get_int(e, "MaximumNumberOfPresets");
            n->HomeSupported = hxml_get_bool(e, "HomeSupported");
            if (TiXmlElement *sp = hxml_get_element(e, "SupportedPTZSpaces")) {
                n->SupportedPTZSpaces = soap_new_rec<tt__PTZSpaces>(s);
                if (tt__PTZSpaces *x = n->SupportedPTZSpaces) {
                    x->ContinuousPanTiltVelocitySpace = hxml_get_dup_Space2DDescription_array(
                        s, hxml_get_element(sp, "ContinuousPanTiltVelocitySpace"), "ContinuousPanTiltVelocitySpace",
                        &x->__sizeContinuousPanTiltVelocitySpace);
                    x->ContinuousZoomVelocitySpace = hxml_get_dup_Space1DDescription_array(
                        s, hxml_get_element(sp, "ContinuousZoomVelocitySpace"), "ContinuousZoomVelocitySpace",
                        &x->__sizeContinuousZoomVelocitySpace);
                    x->PanTiltSpeedSpace = hxml_get_dup_Space1DDescription_array(
                        s, hxml_get_element(sp, "PanTiltSpeedSpace"), "PanTiltSpeedSpace", &x->__sizePanTiltSpeedSpace);
                    x->ZoomSpeedSpace = hxml_get_dup_Space1DDescription_array(
                        s, hxml_get_element(sp, "ZoomSpeedSpace"), "ZoomSpeedSpace", &x->__sizeZoomSpeedSpace);
                }
            }
            n->AuxiliaryCommands = hxml_read_array<char *>(
                s, hxml_get_element(e, "AuxiliaryCommands"), "AuxiliaryCommands", &n->__sizeAuxiliaryCommands,
                [s](TiXmlElement *a, char **out) { *out = soap_strdup(s, hxml_text(a)); });
        });
    return 0;
}

static float attr_f(TiXmlElement *e, const char *name)
{
    const char *v = hxml_get_attr(e, name);
    return v ? strtof(v, nullptr) : 0.0f;
}

int zksoap_call___tptz__GetStatus(soap *s, const char *endpoint, const char *action, _tptz__GetStatus *req,
                                  _tptz__GetStatusResponse *resp)
{
    OP_BEGIN("tptz:GetStatus", nullptr);
    ins(op, "tptz:ProfileToken", req ? req->ProfileToken : nullptr);
    OP_EXCHANGE(reply);
    TiXmlElement *st = hxml_get_element(reply, "PTZStatus");
    if (!st) return 0;
    resp->PTZStatus = soap_new_rec<tt__PTZStatus>(s);
    TiXmlElement *pos = hxml_get_element(st, "Position");
    if (!resp->PTZStatus || !pos) return 0;
    auto *v = resp->PTZStatus->Position = soap_new_rec<tt__PTZVector>(s);
    if (!v) return 0;
    if (TiXmlElement *pt = hxml_get_element(pos, "PanTilt")) {
        v->PanTilt = soap_new_rec<tt__Vector2D>(s);
        if (v->PanTilt) {
            v->PanTilt->x = attr_f(pt, "x");
            v->PanTilt->y = attr_f(pt, "y");
        }
    }
    if (TiXmlElement *z = hxml_get_element(pos, "Zoom")) {
        v->Zoom = soap_new_rec<tt__Vector1D>(s);
        if (v->Zoom) v->Zoom->x = attr_f(z, "x");
    }
    return 0;
}

int zksoap_call___tptz__CreatePresetTour(soap *s, const char *endpoint, const char *action,
                                         _tptz__CreatePresetTour *req, _tptz__CreatePresetTourResponse *resp)
{
    OP_BEGIN("tptz:CreatePresetTour", nullptr);
    ins(op, "tptz:ProfileToken", req ? req->ProfileToken : nullptr);
    int rc = soap_send_and_recv(s);
    if (rc < 0) return rc;
    resp->PresetTourToken = hxml_get_dup_str(s, s->resp.content, "PresetTourToken");
    return 0;
}

int zksoap_call___tptz__GetPresetTours(soap *s, const char *endpoint, const char *action, _tptz__GetPresetTours *req,
                                       _tptz__GetPresetToursResponse *resp)
{
    OP_BEGIN("tptz:GetPresetTours", "");
    ins(op, "tptz:ProfileToken", req ? req->ProfileToken : nullptr);
    OP_EXCHANGE(reply);
    resp->PresetTour = hxml_read_array<tt__PresetTour>(
        s, hxml_get_element(reply, "PresetTour"), "PresetTour", &resp->__sizePresetTour,
        [s](TiXmlElement *e, tt__PresetTour *t) {
            t->Name = hxml_get_dup_str(s, e, "Name");
            t->token = hxml_get_dup_attr(s, e, "token");
            if (TiXmlElement *st = hxml_get_element(e, "Status")) {
                t->Status = soap_new_rec<tt__PTZPresetTourStatus>(s);
                if (t->Status) t->Status->State = hxml_get_enum__tt__PTZPresetTourState(st, "State");
            }
            t->TourSpot = hxml_read_array<tt__PTZPresetTourSpot>(
                s, hxml_get_element(e, "TourSpot"), "TourSpot", &t->__sizeTourSpot,
                [s](TiXmlElement *sp, tt__PTZPresetTourSpot *spot) {
                    spot->StayTime = hxml_get_duration(sp, "StayTime");
                    spot->PresetDetail = soap_new_rec<tt__PTZPresetTourPresetDetail>(s);
                    TiXmlElement *d = hxml_get_element(sp, "PresetDetail");
                    if (spot->PresetDetail && d) {
                        spot->PresetDetail->choice = 1;
                        spot->PresetDetail->PresetToken = hxml_get_dup_str(s, d, "PresetToken");
                    }
                });
        });
    return 0;
}

int zksoap_call___tptz__ModifyPresetTour(soap *s, const char *endpoint, const char *action,
                                         _tptz__ModifyPresetTour *req, _tptz__Empty *resp)
{
    OP_BEGIN("tptz:ModifyPresetTour", nullptr);
    if (!req || !req->PresetTour) return -1;
    ins(op, "tptz:ProfileToken", req->ProfileToken);
    TiXmlElement *t = ins(op, "tptz:PresetTour");
    if (t && req->PresetTour->token) t->SetAttribute("token", req->PresetTour->token);
    // A rename carries the tour's name before its spots.
    ins_if(t, "tt:Name", req->PresetTour->Name);
    for (int i = 0; i < req->PresetTour->__sizeTourSpot && req->PresetTour->TourSpot; ++i) {
        const tt__PTZPresetTourSpot &sp = req->PresetTour->TourSpot[i];
        // A spot must name its preset; a tour of guesses is refused.
        if (!sp.PresetDetail || !sp.PresetDetail->PresetToken) {
            soap_set_self_err(s, NVCERR_BADPARAM, "tour spot without a preset");
            return -1;
        }
        TiXmlElement *e = ins(t, "tt:TourSpot");
        ins(ins(e, "tt:PresetDetail"), "tt:PresetToken", sp.PresetDetail->PresetToken);
        if (sp.StayTimeOpt) {
            char b[128];
            ins(e, "tt:StayTime", hxml_duration_to_str(*sp.StayTimeOpt, b, sizeof b));
        }
    }
    OP_EXCHANGE(reply);
    return 0;
}

int zksoap_call___tptz__OperatePresetTour(soap *s, const char *endpoint, const char *action,
                                          _tptz__OperatePresetTour *req, _tptz__Empty *resp)
{
    OP_BEGIN("tptz:OperatePresetTour", nullptr);
    if (!req) return -1;
    ins(op, "tptz:ProfileToken", req->ProfileToken);
    ins(op, "tptz:PresetTourToken", req->PresetTourToken);
    static const char *const ops[] = {"Start", "Stop", "Pause"};
    if (req->Operation >= 0 && req->Operation <= 2) ins(op, "tptz:Operation", ops[req->Operation]);
    OP_EXCHANGE(reply);
    return 0;
}

int zksoap_call___tptz__RemovePresetTour(soap *s, const char *endpoint, const char *action,
                                         _tptz__RemovePresetTour *req, _tptz__Empty *resp)
{
    OP_BEGIN("tptz:RemovePresetTour", nullptr);
    if (!req) return -1;
    ins(op, "tptz:ProfileToken", req->ProfileToken);
    ins(op, "tptz:PresetTourToken", req->PresetTourToken);
    OP_EXCHANGE(reply);
    return 0;
}

OP_NOT_SUPPORTED(tptz, SendAuxiliaryCommand)

// ---------------------------------------------------------------- NvcPTZ

NvcPTZ::NvcPTZ()
{
    memset(m_presets, 0, sizeof m_presets);
    m_patrols = static_cast<NvcPatrolGroup_t *>(calloc(kPtzMaxGroups, sizeof(NvcPatrolGroup_t)));
}

NvcPTZ::~NvcPTZ()
{
    for (char *&a : m_aux) free(a);
    for (char *&t : m_trails) free(t);
    free(m_patrols);
}

int NvcPTZ::move(float, float, float, int) { return NVCERR_FUNC_NOT_SUPPORT; }
int NvcPTZ::stop() { return NVCERR_FUNC_NOT_SUPPORT; }
int NvcPTZ::focusin(float) { return NVCERR_FUNC_NOT_SUPPORT; }
int NvcPTZ::focusout(float) { return NVCERR_FUNC_NOT_SUPPORT; }
int NvcPTZ::focusStop() { return NVCERR_FUNC_NOT_SUPPORT; }

const char *NvcPTZ::auxGet(int index)
{
    return index >= 0 && index < m_auxCnt && index < kPtzMaxAux ? m_aux[index] : nullptr;
}

int NvcPTZ::auxLocate(int) { return NVCERR_FUNC_NOT_SUPPORT; }
int NvcPTZ::presetGetInfoFromIPC() { return NVCERR_FUNC_NOT_SUPPORT; }

const NvcPreset_t *NvcPTZ::presetGet(int index)
{
    return index >= 0 && index < m_presetCnt ? &m_presets[index] : nullptr;
}

int NvcPTZ::presetAdd(int presetNo, const char *name)
{
    // Before the camera's list was read, a number cannot be checked for a
    // clash: refused.
    if (m_presetCnt < 0 || m_presetCnt >= kPtzMaxPresets) return -1;
    for (int i = 0; i < m_presetCnt; ++i)
        if (m_presets[i].presetNo == presetNo) return -1;
    NvcPreset_t &p = m_presets[m_presetCnt];
    p.presetNo = presetNo;
    memset(p.name, 0, sizeof p.name);
    snprintf(p.name, sizeof p.name, "%s", name ? name : "");
    return ++m_presetCnt;
}

int NvcPTZ::presetRemove(int index)
{
    if (index < 0 || index >= m_presetCnt) return -1;
    // Whole entries move: a token stays with its preset.
    memmove(&m_presets[index], &m_presets[index + 1],
            sizeof(NvcPreset_t) * static_cast<size_t>(m_presetCnt - index - 1));
    memset(&m_presets[m_presetCnt - 1], 0, sizeof(NvcPreset_t));
    return --m_presetCnt;
}

int NvcPTZ::presetLocate(int index)
{
    return index >= 0 && index < m_presetCnt ? m_presets[index].presetNo : -1;
}

int NvcPTZ::presetLocate_presetNo(int) { return -1; }
int NvcPTZ::patrolGetInfoFromIPC() { return NVCERR_FUNC_NOT_SUPPORT; }

const NvcPatrolGroup_t *NvcPTZ::patrolGetGroup(int index)
{
    return m_patrols && index >= 0 && index < m_patrolCnt ? &m_patrols[index] : nullptr;
}

int NvcPTZ::patrolSetGroupName(int index, const char *name)
{
    if (!m_patrols || index < 0 || index >= m_patrolCnt) return -1;
    memset(m_patrols[index].name, 0, sizeof m_patrols[index].name);
    snprintf(m_patrols[index].name, sizeof m_patrols[index].name, "%s", name ? name : "");
    return index;
}

int NvcPTZ::patrolAddPreset(int, int, int) { return NVCERR_FUNC_NOT_SUPPORT; }
int NvcPTZ::patrolDelPreset(int, int) { return NVCERR_FUNC_NOT_SUPPORT; }
int NvcPTZ::patrolModify(int, const OVF_PTZ_PATROL_INFO *) { return NVCERR_FUNC_NOT_SUPPORT; }
int NvcPTZ::patrolLocate(int) { return NVCERR_FUNC_NOT_SUPPORT; }
int NvcPTZ::patrolStop(int) { return NVCERR_FUNC_NOT_SUPPORT; }
int NvcPTZ::patrolStart() { return NVCERR_FUNC_NOT_SUPPORT; }
int NvcPTZ::patrolCreate() { return NVCERR_FUNC_NOT_SUPPORT; }
int NvcPTZ::patrolDel(int) { return NVCERR_FUNC_NOT_SUPPORT; }

const char *NvcPTZ::trailGet(int index)
{
    return index >= 0 && index < m_trailCnt && index < kPtzMaxTrails ? m_trails[index] : nullptr;
}

int NvcPTZ::trailRecStart(int, const char *) { return NVCERR_FUNC_NOT_SUPPORT; }
int NvcPTZ::trailRecStop(int) { return NVCERR_FUNC_NOT_SUPPORT; }
int NvcPTZ::trailLocate(int) { return NVCERR_FUNC_NOT_SUPPORT; }
int NvcPTZ::trailStop() { return NVCERR_FUNC_NOT_SUPPORT; }
int NvcPTZ::scanSetLeft() { return NVCERR_FUNC_NOT_SUPPORT; }
int NvcPTZ::scanSetRight() { return NVCERR_FUNC_NOT_SUPPORT; }
int NvcPTZ::scanLocate(int) { return NVCERR_FUNC_NOT_SUPPORT; }
int NvcPTZ::scanStop() { return NVCERR_FUNC_NOT_SUPPORT; }
int NvcPTZ::homeSetStart(int, int) { return NVCERR_FUNC_NOT_SUPPORT; }
int NvcPTZ::absolutePositionMove(int, int, int) { return NVCERR_FUNC_NOT_SUPPORT; }
int NvcPTZ::absolutePositionGet(int &, int &, int &) { return NVCERR_FUNC_NOT_SUPPORT; }
