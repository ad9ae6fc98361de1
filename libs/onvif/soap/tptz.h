// The ONVIF PTZ service (prefix tptz) and NvcPTZ, the abstract PTZ object:
// its preset, patrol, auxiliary-command and trail tables, the eight
// directions and two zoom directions expressed through one virtual move,
// and -3 (not supported) for everything a device class does not provide.
#pragma once

#include <cstdint>

#include "soap/hxml.h"

struct tt__Vector2D {
    float x, y;
    char *space;
};
struct tt__Vector1D {
    float x;
    char *space;
};
struct tt__PTZVector {
    tt__Vector2D *PanTilt;
    tt__Vector1D *Zoom;
};
typedef tt__PTZVector tt__PTZSpeed;

struct _tptz__ContinuousMove {
    char *ProfileToken;
    tt__PTZSpeed *Velocity;
    int64_t *Timeout;
};
struct _tptz__AbsoluteMove {
    char *ProfileToken;
    tt__PTZVector *Position;
    tt__PTZSpeed *Speed;
};
struct _tptz__GotoPreset {
    char *ProfileToken;
    char *PresetToken;
    tt__PTZSpeed *Speed;
};
struct _tptz__Stop {
    char *ProfileToken;
    int *PanTilt;
    int *Zoom;
};
struct _tptz__SetPreset {
    char *ProfileToken;
    char *PresetName;
    char *PresetToken;
};
struct _tptz__SetPresetResponse {
    char *PresetToken;
};
struct _tptz__RemovePreset {
    char *ProfileToken;
    char *PresetToken;
};
struct _tptz__GetPresets {
    char *ProfileToken;
};
struct tt__PTZPreset {
    char *Name;
    char *token;
};
struct _tptz__GetPresetsResponse {
    int __sizePreset;
    tt__PTZPreset *Preset;
};
struct tt__PTZSpaces {
    int __sizeContinuousPanTiltVelocitySpace;
    tt__Space2DDescription *ContinuousPanTiltVelocitySpace;
    int __sizeContinuousZoomVelocitySpace;
    tt__Space1DDescription *ContinuousZoomVelocitySpace;
    int __sizePanTiltSpeedSpace;
    tt__Space1DDescription *PanTiltSpeedSpace;
    int __sizeZoomSpeedSpace;
    tt__Space1DDescription *ZoomSpeedSpace;
};
struct tt__PTZNode {
    char *token;
    char *Name;
    tt__PTZSpaces *SupportedPTZSpaces;
    int MaximumNumberOfPresets;
    int HomeSupported;
    int __sizeAuxiliaryCommands;
    char **AuxiliaryCommands;
};
struct _tptz__GetNodes {
    int unused;
};
struct _tptz__GetNodesResponse {
    int __sizePTZNode;
    tt__PTZNode *PTZNode;
};
struct tt__PTZStatus {
    tt__PTZVector *Position;
};
struct _tptz__GetStatus {
    char *ProfileToken;
};
struct _tptz__GetStatusResponse {
    tt__PTZStatus *PTZStatus;
};
struct _tptz__CreatePresetTour {
    char *ProfileToken;
};
struct _tptz__CreatePresetTourResponse {
    char *PresetTourToken;
};
struct tt__PTZPresetTourPresetDetail {
    int choice;  // 1: PresetToken
    char *PresetToken;
};
struct tt__PTZPresetTourSpot {
    tt__PTZPresetTourPresetDetail *PresetDetail;
    int64_t StayTime;       // read from GetPresetTours
    int64_t *StayTimeOpt;   // written by ModifyPresetTour when given
};
struct tt__PTZPresetTourStatus {
    int State;
};
struct tt__PresetTour {
    char *Name;
    tt__PTZPresetTourStatus *Status;
    int __sizeTourSpot;
    tt__PTZPresetTourSpot *TourSpot;
    char *token;
};
struct _tptz__GetPresetTours {
    char *ProfileToken;
};
struct _tptz__GetPresetToursResponse {
    int __sizePresetTour;
    tt__PresetTour *PresetTour;
};
struct _tptz__ModifyPresetTour {
    char *ProfileToken;
    tt__PresetTour *PresetTour;
};
struct _tptz__OperatePresetTour {
    char *ProfileToken;
    char *PresetTourToken;
    int Operation;  // 0 Start, 1 Stop, 2 Pause
};
struct _tptz__RemovePresetTour {
    char *ProfileToken;
    char *PresetTourToken;
};
struct _tptz__Empty {
    int unused;
};

int zksoap_call___tptz__ContinuousMove(soap *, const char *, const char *, _tptz__ContinuousMove *, _tptz__Empty *);
int zksoap_call___tptz__AbsoluteMove(soap *, const char *, const char *, _tptz__AbsoluteMove *, _tptz__Empty *);
int zksoap_call___tptz__GotoPreset(soap *, const char *, const char *, _tptz__GotoPreset *, _tptz__Empty *);
int zksoap_call___tptz__Stop(soap *, const char *, const char *, _tptz__Stop *, _tptz__Empty *);
int zksoap_call___tptz__SetPreset(soap *, const char *, const char *, _tptz__SetPreset *, _tptz__SetPresetResponse *);
int zksoap_call___tptz__RemovePreset(soap *, const char *, const char *, _tptz__RemovePreset *, _tptz__Empty *);
int zksoap_call___tptz__GetPresets(soap *, const char *, const char *, _tptz__GetPresets *,
                                   _tptz__GetPresetsResponse *);
int zksoap_call___tptz__GetNodes(soap *, const char *, const char *, _tptz__GetNodes *, _tptz__GetNodesResponse *);
int zksoap_call___tptz__GetStatus(soap *, const char *, const char *, _tptz__GetStatus *, _tptz__GetStatusResponse *);
int zksoap_call___tptz__CreatePresetTour(soap *, const char *, const char *, _tptz__CreatePresetTour *,
                                         _tptz__CreatePresetTourResponse *);
int zksoap_call___tptz__GetPresetTours(soap *, const char *, const char *, _tptz__GetPresetTours *,
                                       _tptz__GetPresetToursResponse *);
int zksoap_call___tptz__ModifyPresetTour(soap *, const char *, const char *, _tptz__ModifyPresetTour *,
                                         _tptz__Empty *);
int zksoap_call___tptz__OperatePresetTour(soap *, const char *, const char *, _tptz__OperatePresetTour *,
                                          _tptz__Empty *);
int zksoap_call___tptz__RemovePresetTour(soap *, const char *, const char *, _tptz__RemovePresetTour *,
                                         _tptz__Empty *);
// An auxiliary command is never reported done without being sent.
int zksoap_call___tptz__SendAuxiliaryCommand(soap *, const char *, const char *, void *, void *);

constexpr int kPtzMaxPresets = 400;
constexpr int kPtzMaxGroups = 32;
constexpr int kPtzMaxAux = 32;
constexpr int kPtzMaxTrails = 32;

struct NvcPreset_t {
    int presetNo;
    char name[32];
    char token[32];
};
// One spot of a preset tour: its place in the tour, the preset's number
// and the stay in seconds.
struct NvcPatrolPreset_t {
    int index;
    int presetNo;
    int stayTime;
};
// A preset tour as the device holds it.
struct NvcPatrolGroup_t {
    int spotCnt;
    int state;  // 0 idle, 1 touring, 2 paused, 3 extended
    char name[32];
    char token[32];
    NvcPatrolPreset_t spots[kPtzMaxPresets];
};
constexpr int kPtzMaxPatrolEntries = 128;
// A caller's description of a whole tour (patrolModify): `count` entries of
// preset number and stay time in seconds, at most kPtzMaxPatrolEntries.
struct OVF_PTZ_PATROL_INFO {
    int count;
    struct Entry {
        int presetNo;
        int stayTime;
    } entries[kPtzMaxPatrolEntries];
};

class NvcPTZ {
public:
    NvcPTZ();
    virtual ~NvcPTZ();
    NvcPTZ(const NvcPTZ &) = delete;
    NvcPTZ &operator=(const NvcPTZ &) = delete;

    virtual int move(float pan, float tilt, float zoom, int timeout);
    virtual int left(float speed) { return move(-speed, 0, 0, 0); }
    virtual int right(float speed) { return move(speed, 0, 0, 0); }
    virtual int up(float speed) { return move(0, speed, 0, 0); }
    virtual int down(float speed) { return move(0, -speed, 0, 0); }
    virtual int left_up(float p, float t) { return move(-p, t, 0, 0); }
    virtual int left_down(float p, float t) { return move(-p, -t, 0, 0); }
    virtual int right_up(float p, float t) { return move(p, t, 0, 0); }
    virtual int right_down(float p, float t) { return move(p, -t, 0, 0); }
    virtual int stop();
    virtual int zoomin(float speed) { return move(0, 0, speed, 0); }
    virtual int zoomout(float speed) { return move(0, 0, -speed, 0); }
    virtual int focusin(float speed);
    virtual int focusout(float speed);
    virtual int focusStop();
    virtual int auxGetCnt() { return m_auxCnt; }
    virtual const char *auxGet(int index);
    virtual int auxLocate(int index);
    virtual int presetGetInfoFromIPC();
    virtual int presetGetCnt() { return m_presetCnt; }
    virtual const NvcPreset_t *presetGet(int index);
    virtual int presetAdd(int presetNo, const char *name);
    virtual int presetRemove(int index);
    virtual int presetLocate(int index);
    virtual int presetLocate_presetNo(int presetNo);
    virtual int patrolGetInfoFromIPC();
    virtual int patrolGetGroupCnt() { return m_patrolCnt; }
    virtual const NvcPatrolGroup_t *patrolGetGroup(int index);
    virtual int patrolSetGroupName(int index, const char *name);
    virtual int patrolAddPreset(int group, int preset, int stay);
    virtual int patrolDelPreset(int group, int preset);
    virtual int patrolModify(int group, const OVF_PTZ_PATROL_INFO *info);
    virtual int patrolLocate(int group);
    virtual int patrolStop(int group);
    virtual int patrolStart();
    virtual int patrolCreate();
    virtual int patrolDel(int group);
    virtual int trailGetCnt() { return m_trailCnt; }
    virtual const char *trailGet(int index);
    virtual int trailRecStart(int index, const char *name);
    virtual int trailRecStop(int index);
    virtual int trailLocate(int index);
    virtual int trailStop();
    virtual int scanSetLeft();
    virtual int scanSetRight();
    virtual int scanLocate(int index);
    virtual int scanStop();
    virtual int homeSetStart(int a, int b);
    virtual int absolutePositionMove(int pan, int tilt, int zoom);
    virtual int absolutePositionGet(int &pan, int &tilt, int &zoom);
    void test() {}

protected:
    int m_auxCnt = -1;
    char *m_aux[kPtzMaxAux] = {};
    int m_presetCnt = -1;
    NvcPreset_t m_presets[kPtzMaxPresets];
    int m_patrolCnt = -1;
    NvcPatrolGroup_t *m_patrols;  // kPtzMaxGroups entries
    int m_trailCnt = 0;
    char *m_trails[kPtzMaxTrails] = {};
};
