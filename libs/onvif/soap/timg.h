// The ONVIF imaging service (prefix timg): picture settings and their
// ranges, and the lens focus moves.
#pragma once

#include "soap/hxml.h"

struct tt__BacklightCompensation20 {
    int Mode;  // OFF 0, ON 1
    float *Level;
};
struct tt__Rectangle {
    float *bottom, *top, *right, *left;
};
struct tt__Exposure20 {
    int Mode;  // AUTO 0, MANUAL 1
    int *Priority;
    tt__Rectangle *Window;
    float *MinExposureTime, *MaxExposureTime, *MinGain, *MaxGain, *MinIris, *MaxIris, *ExposureTime, *Gain, *Iris;
};
struct tt__FocusConfiguration20 {
    int AutoFocusMode;
    float *DefaultSpeed, *NearLimit, *FarLimit;
};
struct tt__WideDynamicRange20 {
    int Mode;
    float *Level;
};
struct tt__WhiteBalance20 {
    int Mode;
    float *CrGain, *CbGain;
};
struct tt__ImagingSettings20 {
    tt__BacklightCompensation20 *BacklightCompensation;
    float *Brightness;
    float *ColorSaturation;
    float *Contrast;
    tt__Exposure20 *Exposure;
    tt__FocusConfiguration20 *Focus;
    int *IrCutFilter;  // ON 0, OFF 1, AUTO 2
    float *Sharpness;
    tt__WideDynamicRange20 *WideDynamicRange;
    tt__WhiteBalance20 *WhiteBalance;
};
struct _timg__GetImagingSettings {
    char *VideoSourceToken;
};
struct _timg__GetImagingSettingsResponse {
    tt__ImagingSettings20 *ImagingSettings;
};
struct tt__ModeList {
    int __size;
    int *Mode;
};
struct tt__ImagingOptions20 {
    tt__ModeList BacklightCompensationMode;
    tt__FloatRange *BacklightCompensationLevel;
    tt__FloatRange *Brightness, *ColorSaturation, *Contrast;
    tt__ModeList ExposureMode, ExposurePriority;
    tt__FloatRange *MinExposureTime, *MaxExposureTime, *MinGain, *MaxGain, *MinIris, *MaxIris, *ExposureTime, *Gain,
        *Iris;
    tt__ModeList AutoFocusModes;
    tt__FloatRange *DefaultSpeed, *NearLimit, *FarLimit;
    tt__ModeList IrCutFilterModes;
    tt__FloatRange *Sharpness;
    tt__ModeList WideDynamicRangeMode;
    tt__FloatRange *WideDynamicRangeLevel;
    tt__ModeList WhiteBalanceMode;
    tt__FloatRange *YrGain, *YbGain;
};
struct _timg__GetOptions {
    char *VideoSourceToken;
};
struct _timg__GetOptionsResponse {
    tt__ImagingOptions20 *ImagingOptions;
};
struct _timg__SetImagingSettings {
    char *VideoSourceToken;
    tt__ImagingSettings20 *ImagingSettings;
    int ForcePersistence;  // 0 false, 1 true, other: not sent
};
struct tt__FocusMove {
    struct Abs {
        float Position;
        float *Speed;
    } *Absolute;
    struct Rel {
        float Distance;
        float *Speed;
    } *Relative;
    struct Cont {
        float Speed;
    } *Continuous;
};
struct _timg__Move {
    char *VideoSourceToken;
    tt__FocusMove *Focus;
};
struct _timg__Stop {
    char *VideoSourceToken;
};
struct _timg__Empty {
    int unused;
};

int zksoap_call___timg__GetImagingSettings(soap *, const char *, const char *, _timg__GetImagingSettings *,
                                           _timg__GetImagingSettingsResponse *);
int zksoap_call___timg__GetOptions(soap *, const char *, const char *, _timg__GetOptions *, _timg__GetOptionsResponse *);
int zksoap_call___timg__SetImagingSettings(soap *, const char *, const char *, _timg__SetImagingSettings *,
                                           _timg__Empty *);
int zksoap_call___timg__Move(soap *, const char *, const char *, _timg__Move *, _timg__Empty *);
int zksoap_call___timg__Stop(soap *, const char *, const char *, _timg__Stop *, _timg__Empty *);
