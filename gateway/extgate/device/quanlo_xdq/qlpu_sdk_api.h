// The C interface of the Quanlo device SDK `libqlpusdk`, as this gateway
// uses it.  The vendor ships no header we can use, so the records and
// functions are declared here from what the SDK is known to read and
// write; fields we never touch are reserved bytes.  The library itself is
// loaded at run time (qlpu_sdk.h), so the gateway builds and starts without
// it, and the test SDK under tests/support/fake_qlpusdk/ implements the same
// declarations.
//
// Rules of the SDK:
// - unless said otherwise a call returns non-zero on success and 0 on
//   failure, after which NVX_PU_GetLastError() gives the error number and
//   NVX_PU_GetErrorMsg(number) its text;
// - records are packed and little-endian; the caller zero-fills them;
// - callbacks arrive on threads of the SDK's own.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

#pragma pack(push, 1)

// Certificates for the SDK's TLS listener (NVX_PU_InitEx).
struct QlpuCertRecord {
    char ca_path[512];       // @0
    char key_path[512];      // @512
    char cert_path[512];     // @1024
    char key_passphrase[68]; // @1536
    uint8_t forbid_rsa;      // @1604
    uint8_t reserved[31];
};

// Device-state event (NVX_PU_EventStatesCallBack).
struct QlpuEventRecord {
    int32_t event_type;      // @0
    uint64_t identify_id;    // @4: the login id
    uint64_t channel_id;     // @12
    uint8_t reserved[12];
};

// Device information (NVX_PU_GetDeviceInfo).
struct QlpuDeviceInfo {
    char name[44];           // @0
    char model[32];          // @44
    char identity[32];       // @76: the device's serial / cloud identity
    char firmware[64];       // @108
    uint8_t reserved[128];
};

// Alarm report (NVX_PU_AlarmInfoStatesCallBack).
struct QlpuAlarmReport {
    uint64_t channel_id;     // @0
    int32_t alarm_type;      // @8
    int32_t alarm_state;     // @12
    uint8_t reserved[48];
};

// One stream type's entry of the video stream information.
struct QlpuVideoStreamEntry {
    uint64_t frame_rate;     // @0
    uint32_t width;
    uint32_t height;
    uint32_t bit_rate;
    uint32_t codec;
    uint8_t reserved[64];
};

// Video stream information (NVX_PU_GetVideoStreamInfo): entries per
// stream type (0 main, 1 sub, 2 third).
struct QlpuVideoStreamInfo {
    uint64_t channel;        // @0, set by the caller
    uint8_t reserved0[24];
    QlpuVideoStreamEntry streams[3]; // @32
    uint8_t reserved1[8];
};

// Real-play request (NVX_PU_RealPlay_V30).
struct QlpuRealPlayRequest {
    uint64_t channel;        // @0
    uint8_t reserved0[8];
    int32_t stream_type;     // @16: 0 main, 1 sub
    int32_t link_mode;       // @20: 2
    int32_t blocked;         // @24: 1
    int32_t transport;       // @28: 2
    uint8_t reserved1[40];
    int32_t want_audio;      // @72: 1
    uint8_t reserved2[124];
};

struct QlpuRealPlayExtra {
    uint8_t reserved[16];
};

// The information passed with every real-play callback.  Video and audio
// lay their fields out differently, so the record is read through
// QlpuReadFrameInfo below.
struct QlpuFrameInfo {
    uint8_t bytes[64];
};

// Audio stream information (NVX_PU_GetAudioStreamInfo).
struct QlpuAudioStreamInfo {
    uint64_t channel;        // @0, set by the caller
    int32_t encode_mode;     // @8: the SDK audio type
    int32_t rate_code;       // @12: 0 8000, 1 12000, 2 16000, 3 24000, 4 48000, 5 22050, 6 32000, 7 44100
    int32_t enable_type;     // @16
    int32_t input_volume;    // @20
    int32_t output_volume;   // @24
    int32_t reserved[3];     // @28; [0] is the sample rate in Hz on some firmware
    uint8_t pad[24];
};

// Voice talk-back request (NVX_PU_StartVoiceTB).
struct QlpuVoiceTalkRequest {
    uint64_t channel;        // @0
    char wan_ip[16];         // @8, NUL-terminated
    int32_t mode;            // @24: 1
    uint8_t reserved[32];
};

// PTZ control (NVX_PU_PTZControl).
struct QlpuPtzControl {
    uint64_t channel;
    uint64_t code;
    uint64_t param1;
    uint64_t param2;
};

// Preset operation (NVX_PU_PTZ_Preset): op 1 set, 3 delete, 4 go to.
struct QlpuPtzPreset {
    uint64_t channel;        // @0
    char name[32];           // @8
    uint64_t number;         // @40
    int32_t op;              // @48
};

struct QlpuPresetEntry {
    uint64_t number;
    char name[32];
};

// Preset list page (NVX_PU_PTZ_GetPresetList).
struct QlpuPresetList {
    uint64_t channel;        // @0
    uint64_t first_index;    // @8
    uint64_t last_index;     // @16
    uint64_t total;          // @24, filled by the SDK
    QlpuPresetEntry entries[10]; // @32
};

// Focus mode (NVX_PU_SetPTZFocusModeV20 / NVX_PU_GetPTZFocusModeV20).
struct QlpuFocusMode {
    uint64_t channel;        // @0
    int32_t mode;            // @8
    uint8_t reserved[264];
};

struct QlpuPtzLocation {
    uint8_t bytes[96];
};

#pragma pack(pop)

typedef int (*QlpuEventCallback)(QlpuEventRecord *event);
typedef int (*QlpuAlarmCallback)(QlpuAlarmReport *report, void *user);
typedef void (*QlpuRealDataCallback)(const uint8_t *data, long len, QlpuFrameInfo *info, void *user);
typedef void (*QlpuVoiceCallback)(const uint8_t *data, long len, void *user);

// The functions, as pointer types (the loader resolves each by its name).
typedef int (*NVX_PU_InitEx_t)(int mode, const char *listen_ip, int listen_port, int tls_port,
                               QlpuCertRecord *cert);
typedef int (*NVX_PU_Init_t)(int mode, const char *listen_ip, int listen_port);
typedef int (*NVX_PU_Cleanup_t)();
typedef int (*NVX_PU_EventStatesCallBack_t)(QlpuEventCallback cb);
typedef int (*NVX_PU_WriteLogToFile_t)(int level, const char *path, int file_count, int file_size);
typedef int (*NVX_PU_GetLastError_t)();
typedef const char *(*NVX_PU_GetErrorMsg_t)(int code);
typedef int32_t (*NVX_PU_Login_t)(const char *ip, int port, const char *user, const char *password);
typedef int (*NVX_PU_Logout_t)(int32_t login_id);
typedef int (*NVX_PU_GetDeviceInfo_t)(int32_t login_id, QlpuDeviceInfo *info);
typedef int (*NVX_PU_AlarmInfoStatesCallBack_t)(int32_t login_id, QlpuAlarmCallback cb, void *user);
typedef int (*NVX_PU_Reboot_t)(int32_t login_id);
typedef int (*NVX_PU_GetVideoStreamInfo_t)(int32_t login_id, QlpuVideoStreamInfo *info);
typedef int32_t (*NVX_PU_RealPlay_V30_t)(int32_t login_id, QlpuRealPlayRequest *req, QlpuRealPlayExtra *extra,
                                         QlpuRealDataCallback cb, void *user);
typedef int (*NVX_PU_StopRealPlay_t)(int32_t login_id, int32_t play_handle);
typedef int (*NVX_PU_GetAudioStreamInfo_t)(int32_t login_id, QlpuAudioStreamInfo *info);
typedef uint64_t (*NVX_PU_StartVoiceTB_t)(int32_t login_id, QlpuVoiceTalkRequest *req, QlpuVoiceCallback cb,
                                          void *user);
typedef int (*NVX_PU_FeedVoiceData_t)(int32_t login_id, uint64_t talk_handle, const uint8_t *data, long len,
                                      int encode_mode);
typedef int (*NVX_PU_StopVoiceTB_t)(int32_t login_id, uint64_t talk_handle);
typedef int (*NVX_PU_PTZControl_t)(int32_t login_id, QlpuPtzControl *ctl);
typedef int (*NVX_PU_PTZ_Preset_t)(int32_t login_id, QlpuPtzPreset *preset);
typedef int (*NVX_PU_PTZ_GetPresetList_t)(int32_t login_id, QlpuPresetList *list);
typedef int (*NVX_PU_GetPTZCurrentLocation_t)(int32_t login_id, QlpuPtzLocation *loc);
typedef int (*NVX_PU_SetPTZFocusModeV20_t)(int32_t login_id, QlpuFocusMode *mode);
typedef int (*NVX_PU_GetPTZFocusModeV20_t)(int32_t login_id, QlpuFocusMode *mode);

}  // extern "C"

static_assert(sizeof(QlpuCertRecord) == 1636);
static_assert(offsetof(QlpuCertRecord, key_path) == 512 && offsetof(QlpuCertRecord, cert_path) == 1024 &&
              offsetof(QlpuCertRecord, key_passphrase) == 1536 && offsetof(QlpuCertRecord, forbid_rsa) == 1604);
static_assert(offsetof(QlpuEventRecord, identify_id) == 4 && offsetof(QlpuEventRecord, channel_id) == 12);
static_assert(sizeof(QlpuDeviceInfo) == 300 && offsetof(QlpuDeviceInfo, model) == 44 &&
              offsetof(QlpuDeviceInfo, identity) == 76 && offsetof(QlpuDeviceInfo, firmware) == 108);
static_assert(offsetof(QlpuAlarmReport, alarm_type) == 8);
static_assert(sizeof(QlpuVideoStreamEntry) == 88);
static_assert(sizeof(QlpuVideoStreamInfo) == 304 && offsetof(QlpuVideoStreamInfo, streams) == 32);
static_assert(sizeof(QlpuRealPlayRequest) == 200 && offsetof(QlpuRealPlayRequest, stream_type) == 16 &&
              offsetof(QlpuRealPlayRequest, want_audio) == 72);
static_assert(sizeof(QlpuAudioStreamInfo) == 64 && offsetof(QlpuAudioStreamInfo, encode_mode) == 8);
static_assert(sizeof(QlpuVoiceTalkRequest) == 60 && offsetof(QlpuVoiceTalkRequest, wan_ip) == 8 &&
              offsetof(QlpuVoiceTalkRequest, mode) == 24);
static_assert(sizeof(QlpuPtzControl) == 32);
static_assert(offsetof(QlpuPtzPreset, number) == 40 && offsetof(QlpuPtzPreset, op) == 48);
static_assert(sizeof(QlpuPresetList) == 432 && offsetof(QlpuPresetList, entries) == 32);
static_assert(sizeof(QlpuFocusMode) == 276);
static_assert(sizeof(QlpuPtzLocation) == 96);

// The fields of a real-play frame record.
struct QlpuFrameFields {
    int32_t media_kind = 0;   // 1 video, 2 audio
    // video
    int32_t frame_kind = 0;   // 0 key, 1 non-key, 2 other
    int32_t video_format = 0; // 96 H.264, 265 H.265
    int32_t width = 0;
    int32_t height = 0;
    // audio
    int32_t audio_type = 0;   // 0/20 G.711 mu-law, 8/19 G.711 A-law, 37 AAC
    int32_t sample_rate = 0;  // Hz
    // video: 90 kHz; audio: samples on the codec's clock
    uint64_t timestamp = 0;
};

enum : int32_t { QLPU_MEDIA_VIDEO = 1, QLPU_MEDIA_AUDIO = 2 };

#include <cstring>

inline QlpuFrameFields QlpuReadFrameInfo(const QlpuFrameInfo &info)
{
    auto i32 = [&](size_t at) { int32_t v; std::memcpy(&v, info.bytes + at, 4); return v; };
    auto u64 = [&](size_t at) { uint64_t v; std::memcpy(&v, info.bytes + at, 8); return v; };
    QlpuFrameFields f;
    f.media_kind = i32(0);
    if (f.media_kind == QLPU_MEDIA_VIDEO) {
        f.frame_kind = i32(4);
        f.video_format = i32(8);
        f.width = i32(12);
        f.height = i32(16);
        f.timestamp = u64(20);
    } else if (f.media_kind == QLPU_MEDIA_AUDIO) {
        f.audio_type = i32(4);
        f.sample_rate = i32(8);
        f.timestamp = u64(16);
    }
    return f;
}

// The SDK's side: writes a frame record (the test SDK uses it).
inline QlpuFrameInfo QlpuWriteFrameInfo(const QlpuFrameFields &f)
{
    QlpuFrameInfo info{};
    auto i32 = [&](size_t at, int32_t v) { std::memcpy(info.bytes + at, &v, 4); };
    auto u64 = [&](size_t at, uint64_t v) { std::memcpy(info.bytes + at, &v, 8); };
    i32(0, f.media_kind);
    if (f.media_kind == QLPU_MEDIA_VIDEO) {
        i32(4, f.frame_kind);
        i32(8, f.video_format);
        i32(12, f.width);
        i32(16, f.height);
        u64(20, f.timestamp);
    } else {
        i32(4, f.audio_type);
        i32(8, f.sample_rate);
        u64(16, f.timestamp);
    }
    return info;
}
