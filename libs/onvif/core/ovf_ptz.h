// The PTZ object of one channel of an ONVIF device: continuous and absolute
// moves and stop over the PTZ service, focus over the imaging service, and
// the device's presets, preset tours and auxiliary commands kept as local
// lists read on first use.  Presets carry small numbers, so callers address
// presets and tours by number: the number a user gave the preset, carried
// in its name, else the digits of its token.
//
// Speeds are on the library's 0..250 scale (250 is the device's full
// speed).  Results: 0 or a count, -5 without a SOAP context, -4 for an
// index or argument outside the lists, -3 not supported, otherwise the code
// of the device's fault (ovf_err_convert).  Every call opens and closes its
// own context; after a failed request the calling thread's error record
// holds the fault and the local lists are unchanged.
//
// Threads: no lock; one thread uses a PTZ object at a time.
#pragma once

#include <string>

#include "soap/soap_core.h"
#include "soap/tptz.h"

class OvfNvcPTZ : public NvcPTZ {
public:
    // `video_source` is the channel's video source token (focus); the
    // addresses are the device's PTZ and imaging services.
    OvfNvcPTZ(ovfTargetInfo_s *target, const char *profile_token, const char *video_source, const char *ptz_addr,
              const char *imaging_addr);
    ~OvfNvcPTZ() override;

    int move(float pan, float tilt, float zoom, int timeout) override;
    int stop() override;
    int focusin(float speed) override;
    int focusout(float speed) override;
    int focusStop() override;
    int auxGetCnt() override;
    // The device is never told an auxiliary command (the request is not
    // built): -3 for a known command, -4 for an unknown index.
    int auxLocate(int index) override;
    int presetGetInfoFromIPC() override;
    int presetGetCnt() override;
    const NvcPreset_t *presetGet(int index) override;
    // Creates or overwrites preset `presetNo` (-1 lets the device choose
    // the token and sends the name as it is).  The number is sent in the
    // preset's name ("5_gate") and read back from it by the list, so a
    // preset keeps its number whatever token the device gives it, across
    // our restarts and on any gateway; the list shows the name without it.
    int presetAdd(int presetNo, const char *name) override;
    int presetRemove(int index) override;
    int presetLocate(int index) override;
    int presetLocate_presetNo(int presetNo) override;
    int patrolGetInfoFromIPC() override;
    int patrolGetGroupCnt() override;
    const NvcPatrolGroup_t *patrolGetGroup(int index) override;
    int patrolSetGroupName(int index, const char *name) override;
    int patrolAddPreset(int group, int presetNo, int stay) override;
    int patrolDelPreset(int group, int presetNo) override;
    // Replaces the spots of the first tour (index 0) with `info`'s entries
    // (preset number and stay time each); -4 for more than 128 entries.
    int patrolModify(int group, const OVF_PTZ_PATROL_INFO *info) override;
    int patrolLocate(int group) override;
    int patrolStop(int group) override;
    int patrolStart() override;
    // The new tour's id (the number its token starts with).
    int patrolCreate() override;
    int patrolDel(int group) override;
    // Pan 0..3600 (tenths of a degree over a full turn), tilt -1800..1800,
    // zoom 0..128.
    int absolutePositionMove(int pan, int tilt, int zoom) override;
    int absolutePositionGet(int &pan, int &tilt, int &zoom) override;

    // The token for preset number `n` in the form of the first stored
    // preset's token ("Preset001" and 5 give "Preset005"); -4 for a null
    // output, -5 when no preset or 400 are stored.
    int _makeAddedToken(int n, char *out, int out_len);
    int GetPresetIndexById(int presetNo) const;
    // The number of the stored preset with that token; -1 without one.
    int GetPresetIdByToken(const char *token) const;
    int auxGetInfoFromIPC();

    const std::string &profileToken() const { return m_profile; }

private:
    // One SetPreset (no token when `token` is null): 0 with the token the
    // device answered (empty when none), or the fault's code.
    int sendSetPreset(const char *name, const char *token, std::string &reply_token);
    int _presetLocate(const char *token);
    int _patrolAddGroup();
    // Selects a stored tour by the number its token starts with, else by
    // index; -1 when neither matches.
    int selectTour(int group) const;
    int operateTour(const char *func, int index, int operation);
    int sendTour(const char *func, int index, const int *preset_nos, const int *stays, int count,
                 const char *name);

    ovfTargetInfo_s *m_target;
    std::string m_profile, m_source, m_ptzAddr, m_imagingAddr;
};

// A preset name that carries its number ("5_gate": digits, at most six,
// then "_"): true with the number and the rest of the name.
bool ovf_preset_name_number(const char *name, int *number, const char **rest);
// The name sent for preset `number` named `name` ("5_gate").
std::string ovf_preset_name_with_number(int number, const char *name);

// The token for preset number `n` in the form of `tmpl` (its first run of
// digits replaced by n, zero-padded to the run's width; n alone when the
// template has no digit).  False when it does not fit `size`.
bool ovf_preset_token(const char *tmpl, int n, char *out, size_t size);
