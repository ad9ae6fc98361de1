// The ONVIF Media service (prefix trt): profiles, stream and snapshot URIs
// (and the snapshot picture over plain HTTP with digest), video sources,
// encoder configurations and the OSD elements.
#pragma once

#include <string>

#include "soap/hxml.h"

struct _trt__GetProfiles {
    int unused;
};
struct _trt__GetProfilesResponse {
    int __sizeProfiles;
    tt__Profile *Profiles;
};
struct _trt__GetProfile {
    char *ProfileToken;
};
struct _trt__GetProfileResponse {
    tt__Profile *Profile;
};
struct tt__Transport {
    int Protocol;  // tt__TransportProtocol
};
struct tt__StreamSetup {
    int Stream;  // 0 unicast
    tt__Transport *Transport;
};
struct _trt__GetStreamUri {
    tt__StreamSetup *StreamSetup;
    char *ProfileToken;
};
struct tt__MediaUri {
    char *Uri;
    int InvalidAfterConnect;
    int InvalidAfterReboot;
    int64_t Timeout;
};
struct _trt__GetStreamUriResponse {
    tt__MediaUri *MediaUri;
};
struct _trt__GetSnapshotUri {
    char *ProfileToken;
};
typedef _trt__GetStreamUriResponse _trt__GetSnapshotUriResponse;
struct _trt__GetSnapshotData {
    char *ProfileToken;
};
struct _trt__GetSnapshotDataResponse {
    int unused1, unused2;
    std::string *picture;  // the caller's
};
struct _trt__GetVideoSources {
    int unused;
};
struct _trt__GetVideoSourcesResponse {
    int __sizeVideoSources;
    tt__VideoSource *VideoSources;
};
struct _trt__GetVideoEncoderConfiguration {
    char *ConfigurationToken;
};
struct _trt__GetVideoEncoderConfigurationResponse {
    tt__VideoEncoderConfiguration *Configuration;
};
struct tt__H264Options {
    int __sizeResolutionsAvailable;
    tt__VideoResolution *ResolutionsAvailable;
    tt__IntRange *GovLengthRange;
    tt__IntRange *FrameRateRange;
    tt__IntRange *EncodingIntervalRange;
};
struct tt__VideoEncoderConfigurationOptions {
    tt__IntRange *QualityRange;
    void *JPEG;
    void *MPEG4;
    tt__H264Options *H264;
};
struct _trt__GetVideoEncoderConfigurationOptions {
    char *ConfigurationToken;
    char *ProfileToken;
};
struct _trt__GetVideoEncoderConfigurationOptionsResponse {
    tt__VideoEncoderConfigurationOptions *Options;
};
struct _trt__SetVideoEncoderConfiguration {
    tt__VideoEncoderConfiguration *Configuration;
    int ForcePersistence;
};
struct _trt__GetAudioEncoderConfiguration {
    char *ConfigurationToken;
};
struct _trt__GetAudioEncoderConfigurationResponse {
    tt__AudioEncoderConfiguration *Configuration;
};
struct tt__OSDReference {
    char *token;
};
struct tt__Vector {
    float *x, *y;
};
struct tt__OSDPosConfiguration {
    char *Type;
    tt__Vector *Pos;
};
struct tt__OSDTextConfiguration {
    char *Type;
    char *DateFormat;
    char *TimeFormat;
    int *FontSize;
    void *FontColor, *BackgroundColor;
    char *PlainText;
};
struct tt__OSDConfiguration {
    char *token;
    tt__OSDReference *VideoSourceConfigurationToken;
    int Type;
    tt__OSDPosConfiguration *Position;
    tt__OSDTextConfiguration *TextString;
};
struct _trt__GetOSDs {
    char *ConfigurationToken;
};
struct _trt__GetOSDsResponse {
    int __sizeOSDs;
    tt__OSDConfiguration *OSDs;
};
struct _trt__SetOSD {
    tt__OSDConfiguration *OSD;
};
typedef _trt__SetOSD _trt__CreateOSD;
struct _trt__DeleteOSD {
    char *OSDToken;
};
struct _trt__GetOSD {
    char *OSDToken;
};
struct _trt__GetOSDResponse {
    tt__OSDConfiguration *OSD;
};
struct _trt__GetOSDOptions {
    char *ConfigurationToken;  // not sent
};
struct tt__IntList {
    int __sizeItems;
    int *Items;
};
struct tt__AudioEncoderConfigurationOption {
    int Encoding;
    tt__IntList *BitrateList;
    tt__IntList *SampleRateList;
};
struct tt__AudioEncoderConfigurationOptions {
    int __sizeOptions;
    tt__AudioEncoderConfigurationOption *Options;
};
struct _trt__GetAudioEncoderConfigurationOptions {
    char *ConfigurationToken;
    char *ProfileToken;
};
struct _trt__GetAudioEncoderConfigurationOptionsResponse {
    tt__AudioEncoderConfigurationOptions *Options;
};
struct _trt__SetSynchronizationPoint {
    char *ProfileToken;
};
struct _trt__Empty {
    int unused;
};

#define TRT_OP(name, resp_t)                                                                          \
    int zksoap_call___trt__##name(soap *s, const char *endpoint, const char *action, _trt__##name *req, \
                                  resp_t *resp)
TRT_OP(GetProfiles, _trt__GetProfilesResponse);
TRT_OP(GetProfile, _trt__GetProfileResponse);
TRT_OP(GetStreamUri, _trt__GetStreamUriResponse);
TRT_OP(GetSnapshotUri, _trt__GetSnapshotUriResponse);
TRT_OP(GetVideoSources, _trt__GetVideoSourcesResponse);
TRT_OP(GetVideoEncoderConfiguration, _trt__GetVideoEncoderConfigurationResponse);
TRT_OP(GetVideoEncoderConfigurationOptions, _trt__GetVideoEncoderConfigurationOptionsResponse);
TRT_OP(SetVideoEncoderConfiguration, _trt__Empty);
TRT_OP(GetAudioEncoderConfiguration, _trt__GetAudioEncoderConfigurationResponse);
TRT_OP(GetOSDs, _trt__GetOSDsResponse);
TRT_OP(SetOSD, _trt__Empty);
TRT_OP(CreateOSD, _trt__Empty);
TRT_OP(DeleteOSD, _trt__Empty);
TRT_OP(SetSynchronizationPoint, _trt__Empty);
TRT_OP(GetOSD, _trt__GetOSDResponse);
TRT_OP(GetOSDOptions, _trt__Empty);
TRT_OP(GetAudioEncoderConfigurationOptions, _trt__GetAudioEncoderConfigurationOptionsResponse);
// The picture behind `snapshot_uri`: a GET with `authorization` (a ready
// Authorization value, or null).  0 with the body in resp->picture, -21
// with the WWW-Authenticate challenge there, -1 otherwise.
int zksoap_call___trt__GetSnapshotData(soap *s, const char *snapshot_uri, const char *authorization,
                                       _trt__GetSnapshotData *req, _trt__GetSnapshotDataResponse *resp);
// GET of a snapshot with one digest retry when the device asks for it.  The
// credentials go only to `device_host`: a snapshot URI naming another host
// is refused before anything is sent.
int ovf_get_snapshot(soap *s, const char *snapshot_uri, const char *device_host, const char *user,
                     const char *password, std::string &picture);

// Reads the OSDs elements from `first` on (shared with Media 2).
tt__OSDConfiguration *hxml_read_OSDs(soap *s, TiXmlElement *first, int *count);
// The OSD tree of SetOSD under `op` (shared with Media 2).
void soap_write_OSD(TiXmlElement *op, const char *name, const tt__OSDConfiguration *osd);
