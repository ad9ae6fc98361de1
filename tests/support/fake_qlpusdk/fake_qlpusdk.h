// A stand-in for the Quanlo device SDK `libqlpusdk`: a shared library
// (libqlpusdk.so in <build>/fake_qlpusdk/) with the SDK's C functions
// (gateway/extgate/device/quanlo_xdq/qlpu_sdk_api.h) that plays cameras.
//
// - Login checks the camera table (user name and password; a wrong pair is
//   error 2), and answers device information from it.
// - Real play delivers the frames the test handed in (Annex-B H.264 access
//   units, ADTS AAC or G.711 blocks) in the SDK's framing on a thread per
//   play, in real time, looping with growing timestamps (video on 90 kHz,
//   audio on the codec's sample clock).  StopRealPlay returns once the
//   thread has ended: no frame follows it.
// - Talk records every byte fed as voice input and sends device audio
//   (G.711 A-law blocks of 20 ms) to the talk callback on its own thread.
// - PTZ, presets and focus calls are recorded; presets are kept per camera.
// - Alarms and device-state events are fired by the test and delivered on a
//   thread of the fake's own; the call returns once the callback did.
// - Any SDK function can be made to fail once with a chosen error number.
//
// Tests link this library for the control functions below and hand its
// path to the gateway's SDK loader, which then opens the same instance.
//
// In another process (the extgate program started by a test with
// LD_LIBRARY_PATH naming <build>/fake_qlpusdk) the test sets the
// environment instead: FAKE_QLPUSDK_SCRIPT names a script written by
// write_script (cameras and media), loaded at the SDK's start; and
// FAKE_QLPUSDK_CONTROL names a unix datagram socket path on which the fake
// takes "alarm <ip>:<port> <type>" and "event <ip>:<port> <type>" (for the
// camera's open login); with FAKE_QLPUSDK_VOICE_FILE every byte of voice
// input is appended to that file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "gateway/extgate/device/quanlo_xdq/qlpu_sdk_api.h"
#include "tests/support/test_media.h"

namespace fake_qlpu {

struct Camera {
    std::string ip;
    int port = 0;
    std::string user;
    std::string password;
    std::string name = "xdq-camera";
    std::string model = "XDQ-IPC-200";
    std::string identity = "XDQ0000001";
    std::string firmware = "V5.6.1 build 201201";
    int channels = 1;                        // SDK channels 101, 201, ...
    uint64_t frame_rate[3] = {25, 25, 15};   // per stream type, as GetVideoStreamInfo reports it
    int audio_encode_mode = 8;               // talk audio type (8 G.711 A-law)
    int audio_rate_code = 0;                 // talk rate code (0 8000 Hz, 2 16000 Hz, ...)
};

// Forgets cameras, logins, plays, talks, records and failures.  Login ids
// and handles keep counting up, so an id never names two sessions.
void reset();
void add_camera(const Camera &camera);

// The media every real play delivers (the same for every camera).
struct Frame {
    int media_kind = QLPU_MEDIA_VIDEO;
    std::vector<uint8_t> data;
    bool key = false;            // video: frame kind 0 (else 1)
    int video_format = 96;       // 96 H.264, 265 H.265
    int width = 320;
    int height = 240;
    int audio_type = 37;         // 37 AAC, 8 G.711 A-law, 0 G.711 mu-law
    int sample_rate = 16000;
    uint32_t samples = 1024;     // audio: samples in the frame (the clock step)
    uint64_t at_ms = 0;          // place in the loop, from 0
};
void set_media(const std::vector<Frame> &frames, uint64_t loop_ms);
// The test media (tests/support/test_media.h, e.g. interleaved H.264 and
// AAC) as this SDK's frames, in the same order and at the same places:
// video keeps its key flag and is said to be width x height, AAC is type 37
// at 16 kHz with 1024 samples a frame (the test media's AAC).
std::vector<Frame> frames_of(const std::vector<qorv::test::MediaFrame> &media,
                             int width = qorv::test::H264Params().width,
                             int height = qorv::test::H264Params().height);
// Speed of the play threads: 1 is real time; 0 sends without pausing.
void set_pace(double speed);

// Makes the next call of `function` (e.g. "NVX_PU_RealPlay_V30") fail with
// `error`; several may be queued per function.
void fail_next(const std::string &function, int error);

// Fires an alarm of `alarm_type` for a login and waits until its callback
// returned; false when that login has no alarm callback.
bool fire_alarm(int32_t login_id, int32_t alarm_type);
// The same with the callback and user pointer a login had before it logged
// out: what a late SDK thread would deliver.
bool fire_stale_alarm(int32_t login_id, int32_t alarm_type);
// Fires a device-state event and waits for its callback; false without one.
bool fire_event(int32_t event_type, uint64_t identify_id, uint64_t channel_id);
// Delivers one more frame with the callback and user pointer of a real play
// that has already been stopped.
bool deliver_stale_frame(int32_t play_handle);

struct PlayRecord {
    int32_t handle = 0;
    int32_t login_id = 0;
    QlpuRealPlayRequest request{};
    bool active = false;
    uint64_t frames_sent = 0;
};
struct TalkRecord {
    uint64_t handle = 0;
    int32_t login_id = 0;
    QlpuVoiceTalkRequest request{};
    bool active = false;
    std::vector<uint8_t> voice;          // every byte fed
    std::vector<int> encode_modes;       // the mode of each feed
    uint64_t device_audio_sent = 0;      // blocks sent to the talk callback
};
struct Calls {
    int init_ex = 0;
    int init = 0;
    QlpuCertRecord cert{};
    std::string listen_ip;
    int listen_port = 0;
    int log_level = -1;
    std::string log_path;
    int logins = 0;
    int logouts = 0;
    int reboots = 0;
    std::vector<uint64_t> stream_info_channels;
    std::vector<uint64_t> audio_info_channels;
    std::vector<QlpuPtzControl> ptz;
    std::vector<QlpuPtzPreset> presets;
    std::vector<QlpuPresetList> preset_list_requests;
    std::vector<QlpuFocusMode> focus_set;
    std::vector<QlpuFocusMode> focus_get;
};
std::vector<PlayRecord> plays();
std::vector<TalkRecord> talks();
Calls calls();
// Logins open now.
std::vector<int32_t> logins();
// Presets of a camera (number -> name), for setting up and checking.
void set_presets(const std::string &ip, int port, const std::vector<std::pair<uint64_t, std::string>> &presets);
std::vector<std::pair<uint64_t, std::string>> presets(const std::string &ip, int port);

// The script another process's fake loads (see the top): 0, or -1 when the
// file cannot be written.
int write_script(const std::string &path, const std::vector<Camera> &cameras, const std::vector<Frame> &frames,
                 uint64_t loop_ms);
// Loads a script into this process's fake: 0, or -1 for a file that
// cannot be read or is not a script.
int load_script(const std::string &path);
// Sends one control line to a fake listening on `socket_path`: 0 or -1.
int send_control(const std::string &socket_path, const std::string &line);

}  // namespace fake_qlpu
