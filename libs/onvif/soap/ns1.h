// The ONVIF Media 2 service (prefix ns1): profiles, stream URIs, video
// encoder configurations and their options, and the OSD elements.
#pragma once

#include "soap/trt.h"

struct _ns1__GetProfiles {
    int unused;
};
// OP_BEGIN clears a response with memset, so the response structs must stay plain data. A call
// that fails before its answer is read leaves the count 0 and the pointer null.
struct _ns1__GetProfilesResponse {
    int __sizeProfiles;
    ns1__MediaProfile *Profiles;
};
// Shared by the calls for encoder configurations and for their options; either token, or the whole
// struct, may be null.
struct ns1__GetConfiguration {
    char *ConfigurationToken;
    char *ProfileToken;
};
struct _ns1__GetVideoEncoderConfigurationsResponse {
    int __sizeConfigurations;
    tt__VideoEncoder2Configuration *Configurations;
};
struct _ns1__GetVideoEncoderConfigurationOptionsResponse {
    int __sizeOptions;
    tt__VideoEncoder2ConfigurationOptions *Options;
};
struct _ns1__SetVideoEncoderConfiguration {
    tt__VideoEncoder2Configuration *Configuration;
};
struct _ns1__GetOSDs {
    char *OSDToken;
    char *ConfigurationToken;
};
// The same type as the trt service's response, so a change to that struct in trt.h changes this
// one too.
typedef _trt__GetOSDsResponse _ns1__GetOSDsResponse;
struct _ns1__SetOSD {
    tt__OSDConfiguration *OSD;
};
struct _ns1__GetStreamUri {
    char *Protocol;  // null: "RTSP"
    // Null sends the element without text.
    char *ProfileToken;
};
struct _ns1__GetStreamUriResponse {
    char *Uri;
};

// These names are parsed at run time as prefix and operation, so renaming one breaks its registry
// look-up.
int zksoap_call___ns1__GetProfiles(soap *, const char *, const char *, _ns1__GetProfiles *, _ns1__GetProfilesResponse *);
int zksoap_call___ns1__GetVideoEncoderConfigurations(soap *, const char *, const char *, ns1__GetConfiguration *,
                                                     _ns1__GetVideoEncoderConfigurationsResponse *);
int zksoap_call___ns1__GetVideoEncoderConfigurationOptions(soap *, const char *, const char *, ns1__GetConfiguration *,
                                                           _ns1__GetVideoEncoderConfigurationOptionsResponse *);
// The int is set to 0 at the start and not written again; the outcome is the return value.
int zksoap_call___ns1__SetVideoEncoderConfiguration(soap *, const char *, const char *,
                                                    _ns1__SetVideoEncoderConfiguration *, int *);
int zksoap_call___ns1__GetOSDs(soap *, const char *, const char *, _ns1__GetOSDs *, _ns1__GetOSDsResponse *);
int zksoap_call___ns1__SetOSD(soap *, const char *, const char *, _ns1__SetOSD *, void *);
int zksoap_call___ns1__GetStreamUri(soap *, const char *, const char *, _ns1__GetStreamUri *,
                                    _ns1__GetStreamUriResponse *);
