// The flat C API of the ONVIF library (the part over device handles,
// searches, streams and maintenance): each function checks its handle and
// the object it needs, answers a fixed code when one is missing (-4, or
// null for the functions that return a pointer; the maintenance status 2
// and error 0), and otherwise returns what the object's operation returns.
// Handles are NvcDevice and NvcSearch pointers, made and freed only here.
#pragma once

#include <cstdio>
#include <string>

#include "core/nvc_device.h"

extern "C" {

const char *NVCSDK_GetVersion();
int NVCSDK_Init(FILE *log);
// `ifname` (null or empty: "eth0") is the interface whose IPv4 address a
// search sends from; a name longer than 31 characters is refused (-4).
int NVCSDK_Init_Ex(FILE *log, const char *ifname);

// type 1: ONVIF search (mode 0 multicast, 1 the range first..last); the
// handle even when nothing answered.  Other types: null.
NvcSearch *NSDev_Search(const char *ifname, int type, int mode, const char *first, const char *last,
                        int timeout_s);
int NSDev_Search_Free(NvcSearch *search);
int NSDev_GetCnt(NvcSearch *search);
SearchedDevInfo_t *NSDev_GetSearchedInfo(NvcSearch *search, int index, SearchedDevInfo_t *info);
NvcDevice *NSDev_Create(NvcSearch *search, int index);
NvcDevice *NSDev_NewZk1(const char *, unsigned short, void *);
// Null `url`: "http://<address>/onvif/device_service".  An address or URL
// longer than the device record takes gives null (never a cut address).
NvcDevice *NSDev_NewOnvif(const char *address, const char *url);
int NSDev_SetupServiceUrl(NvcDevice *dev, const char *address, const char *url);
int NSDev_Connect(NvcDevice *dev, const char *user, const char *password, int flag);
const int *NSDev_Capabilities(NvcDevice *dev);
int NSDev_Disconnect(NvcDevice *dev);
int NSDev_Destroy(NvcDevice *dev);
int NSDev_GetStreamCnt(NvcDevice *dev);
int NSDev_GetOnlineChannels(NvcDevice *dev, int *channels, int *count);
int NSDev_GetOnlineChannelsName(NvcDevice *dev, char (*names)[256], int *count);

int NSStream_Start(NvcDevice *dev, int channel, int stream, int mode, NvcAfterPlaying after, NvcFrameGetted frame,
                   Start_param_t *param);
int NSStreamGet_Rtsp_Url(NvcDevice *dev, int channel, int stream, char *url);
int NSStreamGet_Replay_Rtsp_Url(NvcDevice *dev, int channel, int stream, char *url, char *recording_token);
int NSStreamGet_Snapshot_Url(NvcDevice *dev, int channel, int stream, char *url);
int NSStreamGet_Snapshot_Data(NvcDevice *dev, int channel, int stream, const char *url, const char *text, char *out);

int NSDev_Subscribe(NvcDevice *dev, const char *consumer, std::string &reference);
int NSDev_Unsubscribe(NvcDevice *dev, const char *reference);
int NSStream_GetAudioEnc(NvcDevice *dev, int channel, int stream, AencParam_t *&out);

// Identity: read from the device on first use; null (or -4) without it.
const char *NSInfo_GetFirmware(NvcDevice *dev);
const char *NSInfo_GetHardware(NvcDevice *dev);
const char *NSInfo_GetManufacture(NvcDevice *dev);
const char *NSInfo_GetModel(NvcDevice *dev);
const char *NSInfo_GetSn(NvcDevice *dev);
const char *NSInfo_GetIpaddr(NvcDevice *dev);
const char *NSInfo_GetServiceAddr(NvcDevice *dev);
const char *NSInfo_GetName(NvcDevice *dev);
int NSInfo_SetName(NvcDevice *dev, const char *name);
const SystemTime *NSInfo_GetTime(NvcDevice *dev);
int NSInfo_SetTime(NvcDevice *dev, const SystemTime *time, int flag);

// Events; -1 without handle or event object (GetMDetect: null).
int NSEvent_Subscribe(NvcDevice *dev, const char *consumer, std::string &reference);
int NSEvent_Unsubscribe(NvcDevice *dev, const char *reference);
int NSEvent_Renew(NvcDevice *dev, const char *reference);
int NSEvent_SetSynchronizationPoint(NvcDevice *dev, const char *reference);
const NvcMDetect_t *NSEvent_GetMDetect(NvcDevice *dev, int unused);
int NSEvent_SetMDetect(NvcDevice *dev, int unused, const NvcMDetect_t *md);
int NSEvent_CreatePullPointSubscribe(NvcDevice *dev, std::string &reference);
int NSEvent_PullMessages(NvcDevice *dev, const char *reference, Brakmont::Kirnet::CAsyncHttpClient *client,
                         Brakmont::Kirnet::AsyncHttpCallback &callback, std::string id);
// -2 for an empty answer text.
int NSEvent_HandlerAlarmInfo(NvcDevice *dev, const std::string &reply, std::vector<AlarmInfo_t> &alarms);

// On-screen display of a channel; -1 without handle or channel.
int NSOsd_GetParam(NvcDevice *dev, int channel, int unused, NvcOsd_t **out);
int NSOsd_SetParam(NvcDevice *dev, int channel, int unused, const NvcOsd_t *osd);

// PTZ of a channel; -4 without handle, channel or PTZ object (null for the
// functions that return a record).  Speeds on the 0..250 scale.
int NSPtz_left(NvcDevice *dev, int channel, float speed);
int NSPtz_right(NvcDevice *dev, int channel, float speed);
int NSPtz_up(NvcDevice *dev, int channel, float speed);
int NSPtz_down(NvcDevice *dev, int channel, float speed);
int NSPtz_left_up(NvcDevice *dev, int channel, float pan, float tilt);
int NSPtz_right_up(NvcDevice *dev, int channel, float pan, float tilt);
int NSPtz_left_down(NvcDevice *dev, int channel, float pan, float tilt);
int NSPtz_right_down(NvcDevice *dev, int channel, float pan, float tilt);
int NSPtz_stop(NvcDevice *dev, int channel);
int NSPtz_zoomin(NvcDevice *dev, int channel, float speed);
int NSPtz_zoomout(NvcDevice *dev, int channel, float speed);
int NSPtz_focusin(NvcDevice *dev, int channel, float speed);
int NSPtz_focusout(NvcDevice *dev, int channel, float speed);
int NSPtz_focusStop(NvcDevice *dev, int channel);
int NSPtz_auxGetCnt(NvcDevice *dev, int channel);
const char *NSPtz_auxGet(NvcDevice *dev, int channel, int index);
int NSPtz_auxLocate(NvcDevice *dev, int channel, int index);
int NSPtz_presetGetInfoFromIpc(NvcDevice *dev, int channel);
int NSPtz_presetGetCnt(NvcDevice *dev, int channel);
const NvcPreset_t *NSPtz_presetGet(NvcDevice *dev, int channel, int index);
int NSPtz_presetAdd(NvcDevice *dev, int channel, int presetNo, const char *name);
int NSPtz_presetRemove(NvcDevice *dev, int channel, int index);
int NSPtz_presetLocate(NvcDevice *dev, int channel, int index);
int NSPtz_presetLocate_presetNo(NvcDevice *dev, int channel, int presetNo);
int NSPtz_patrolGetInfoFromIpc(NvcDevice *dev, int channel);
int NSPtz_patrolGetGroupCnt(NvcDevice *dev, int channel);
const NvcPatrolGroup_t *NSPtz_patrolGetGroup(NvcDevice *dev, int channel, int index);
int NSPtz_patrolSetGroupName(NvcDevice *dev, int channel, int group, const char *name);
int NSPtz_patrolAddPreset(NvcDevice *dev, int channel, int group, int presetNo, int stay);
int NSPtz_patrolDelPreset(NvcDevice *dev, int channel, int group, int presetNo);
int NSPtz_patrolModify(NvcDevice *dev, int channel, int group, const OVF_PTZ_PATROL_INFO *info);
int NSPtz_patrolLocate(NvcDevice *dev, int channel, int group);
int NSPtz_patrolStop(NvcDevice *dev, int channel, int group);
int NSPtz_patrolStart(NvcDevice *dev, int channel);
int NSPtz_patrolCreate(NvcDevice *dev, int channel);
int NSPtz_patrolDel(NvcDevice *dev, int channel, int group);
int NSPtz_trailGetCnt(NvcDevice *dev, int channel, int unused);
const char *NSPtz_trailGet(NvcDevice *dev, int channel, int index);
int NSPtz_trailRecStart(NvcDevice *dev, int channel, int trail, const char *name);
int NSPtz_trailRecStop(NvcDevice *dev, int channel, int trail);
int NSPtz_trailLocate(NvcDevice *dev, int channel, int trail);
int NSPtz_trailStop(NvcDevice *dev, int channel);
int NSPtz_scanSetLeft(NvcDevice *dev, int channel);
int NSPtz_scanSetRight(NvcDevice *dev, int channel);
int NSPtz_scanLocate(NvcDevice *dev, int channel, int scan);
int NSPtz_scanStop(NvcDevice *dev, int channel);
int NSPtz_homeSetStart(NvcDevice *dev, int channel, int a, int b);
int NSPtz_absolutePositionMove(NvcDevice *dev, int channel, int pan, int tilt, int zoom);
int NSPtz_absolutePositionGet(NvcDevice *dev, int channel, int *pan, int *tilt, int *zoom);

int NSMaintenance_Backup(NvcDevice *dev, const char *path);
int NSMaintenance_Restore(NvcDevice *dev, const char *path);
int NSMaintenance_Upgrade_start(NvcDevice *dev, const char *path);
int NSMaintenance_Upgrade_cancel(NvcDevice *dev);
int NSMaintenance_Reboot(NvcDevice *dev);
int NSMaintenance_Factory_default(NvcDevice *dev, int hard);
int NSMaintenance_Upgrade_status(NvcDevice *dev);
int NSMaintenance_Upgrade_err(NvcDevice *dev);
int NSMaintenance_Upgrade_get_progress(NvcDevice *dev);
}
