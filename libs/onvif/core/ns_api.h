// The flat C API of the ONVIF library (the part over device handles,
// searches, streams and maintenance): each function checks its handle and
// the object it needs, answers a fixed code when one is missing (-4, or
// null for the functions that return a pointer; the maintenance status 2
// and error 0), and otherwise returns what the object's operation returns.
// Handles are NvcDevice and NvcSearch pointers, made and freed only here.
#pragma once

#include <cstdio>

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

int NSMaintenance_Reboot(NvcDevice *dev);
int NSMaintenance_Factory_default(NvcDevice *dev, int hard);
int NSMaintenance_Upgrade_status(NvcDevice *dev);
int NSMaintenance_Upgrade_err(NvcDevice *dev);
int NSMaintenance_Upgrade_get_progress(NvcDevice *dev);
}
