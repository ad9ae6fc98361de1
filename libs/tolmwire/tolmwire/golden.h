// Golden bytes of the Tolm wire: messages and Zuq frames exactly as this
// system writes them, with the values they carry.  The wire library's tests,
// the media framework's and the service framework's all run this one table,
// so a drift on either side fails its own tests.
//
// Test data only (header-only, nothing here is linked into a server).
#pragma once

#include <cstdint>
#include <string_view>

namespace tolmwire::golden {

// Handshake request of a live player, with an RSA public key (PEM, newlines escaped).
inline constexpr std::string_view kHandshakeReq{
        "\x00\x01\x00\x00\x00\xf4" R"({"mode":"live","stream_name":"34020000001320000001_1","token":"8d2f0c6a4b1e49f3a7c55e0d9b6a2f41_1767000000_3f9a1c0b7e2d4a6f8b1c","role":0,"public_key":"-----BEGIN PUBLIC KEY-----\nMFwwDQYJKoZIhvcNAQEBBQADSwAwSAJBAK\n-----END PUBLIC KEY-----\n"})",
        250};

// Handshake answer: admitted.
inline constexpr std::string_view kHandshakeResOk{
        "\x00\x02\x00\x00\x00\x1c" R"({"result":0,"public_key":""})",
        34};

// Handshake answer: refused.
inline constexpr std::string_view kHandshakeResRefused{
        "\x00\x02\x00\x00\x00\x1d" R"({"result":-1,"public_key":""})",
        35};

// Heartbeat ping.
inline constexpr std::string_view kPing{
        "\x04\x01\x00\x00\x00\x0e" R"({"timeout":30})",
        20};

// Heartbeat pong.
inline constexpr std::string_view kPong{
        "\x04\x02\x00\x00\x00\x0e" R"({"timeout":30})",
        20};

// Playback speed one half.
inline constexpr std::string_view kPlaybackSpeed{
        "\x02\x01\x00\x00\x00\x0f" R"({"speed":"1/2"})",
        21};

// Seek by position.
inline constexpr std::string_view kPlaybackSkip{
        "\x02\x03\x00\x00\x00\x11" R"({"start_pos":120})",
        23};

// Seek by start time (Unix ms as a decimal text).
inline constexpr std::string_view kPlaybackStartTime{
        "\x02\x05\x00\x00\x00\x1e" R"({"start_time":"1767000000123"})",
        36};

// Duration of the recording.
inline constexpr std::string_view kPlaybackFileDuration{
        "\x02\x07\x00\x00\x00\x11" R"({"duration":3600})",
        23};

// Playback progress as the playback service writes it (the media servers read duration, cur_time and cur_date_time).
inline constexpr std::string_view kPlaybackProgress{
        "\x02\x10\x00\x00\x00\x61" R"({"cur_date_time":"1767000000123","duration":3600,"cur_time":61,"cur_date_clock":"20261229172000"})",
        103};

// Event notice: the stream stopped.
inline constexpr std::string_view kEventStreamStop{
        "\x03\x06\x00\x00\x00\x0b" R"({"event":6})",
        17};

// Key-frame request: header only.
inline constexpr std::string_view kLiveReqIFrame{
        "\x02\x09\x00\x00\x00\x00",
        6};

// The RSA-wrapped media password (raw bytes; here a stand-in of 40 bytes).
inline constexpr std::string_view kMediaPassword{
        "\x01\x03\x00\x00\x00\x28\x30\x31\x32\x33\x34\x35\x36\x37\x38\x39\x3a\x3b\x3c\x3d\x3e\x3f\x40\x41"
        "\x42\x43\x44\x45\x46\x47\x48\x49\x4a\x4b\x4c\x4d\x4e\x4f\x50\x51\x52\x53\x54\x55\x56\x57",
        46};

// Packed Zuq key frame: H.264 at 25 frames/s, 1920x1080; G.711A mono 16-bit, rate code 8.
inline constexpr std::string_view kZuqKeyFrame{
        "\x7a\x75\x71\xfa\x00\x00\x00\x15\x00\x00\x01\x9b\x69\x68\x46\x7b\x0f\x10\x07\x01\x09\xc4\x07\x80"
        "\x04\x38\x11\x04\x01\x10\x01\x08\x00\x00\x00\x01\x67\x42\x00\x1f\xe9\x02\xc1\x2c\x80\x00\x00\x00"
        "\x01\x68\xce\x3c\x80",
        53};

// Frame message carrying kZuqKeyFrame.
inline constexpr std::string_view kFrameKey{
        "\x01\x02\x00\x00\x00\x35\x7a\x75\x71\xfa\x00\x00\x00\x15\x00\x00\x01\x9b\x69\x68\x46\x7b\x0f\x10"
        "\x07\x01\x09\xc4\x07\x80\x04\x38\x11\x04\x01\x10\x01\x08\x00\x00\x00\x01\x67\x42\x00\x1f\xe9\x02"
        "\xc1\x2c\x80\x00\x00\x00\x01\x68\xce\x3c\x80",
        59};

// The same key frame, encrypted: key index 3, 16 encrypted bytes.
inline constexpr std::string_view kZuqKeyFrameEncrypted{
        "\x7a\x75\x71\xfa\x00\x00\x00\x15\x00\x00\x01\x9b\x69\x68\x46\xa3\x17\x10\x07\x01\x09\xc4\x07\x80"
        "\x04\x38\x11\x04\x01\x10\x01\x08\x12\x06\x01\x03\x00\x00\x00\x10\x00\x00\x00\x01\x67\x42\x00\x1f"
        "\xe9\x02\xc1\x2c\x80\x00\x00\x00\x01\x68\xce\x3c\x80",
        61};

// Frame message carrying kZuqKeyFrameEncrypted.
inline constexpr std::string_view kFrameKeyEncrypted{
        "\x01\x02\x00\x00\x00\x3d\x7a\x75\x71\xfa\x00\x00\x00\x15\x00\x00\x01\x9b\x69\x68\x46\xa3\x17\x10"
        "\x07\x01\x09\xc4\x07\x80\x04\x38\x11\x04\x01\x10\x01\x08\x12\x06\x01\x03\x00\x00\x00\x10\x00\x00"
        "\x00\x01\x67\x42\x00\x1f\xe9\x02\xc1\x2c\x80\x00\x00\x00\x01\x68\xce\x3c\x80",
        67};

// Packed Zuq audio frame (G.711A).
inline constexpr std::string_view kZuqAudioFrame{
        "\x7a\x75\x71\xf9\x00\x00\x00\x20\x00\x00\x01\x9b\x69\x68\x46\x8c\x06\x11\x04\x01\x10\x01\x08\xd5"
        "\xd5\xd5\xd5\xd5\xd5\xd5\xd5\xd5\xd5\xd5\xd5\xd5\xd5\xd5\xd5\xd5\xd5\xd5\xd5\xd5\xd5\xd5\xd5\xd5"
        "\xd5\xd5\xd5\xd5\xd5\xd5\xd5",
        55};

// Frame message carrying kZuqAudioFrame.
inline constexpr std::string_view kFrameAudio{
        "\x01\x02\x00\x00\x00\x37\x7a\x75\x71\xf9\x00\x00\x00\x20\x00\x00\x01\x9b\x69\x68\x46\x8c\x06\x11"
        "\x04\x01\x10\x01\x08\xd5\xd5\xd5\xd5\xd5\xd5\xd5\xd5\xd5\xd5\xd5\xd5\xd5\xd5\xd5\xd5\xd5\xd5\xd5"
        "\xd5\xd5\xd5\xd5\xd5\xd5\xd5\xd5\xd5\xd5\xd5\xd5\xd5",
        61};

// Packed Zuq video frame that is not a key frame.
inline constexpr std::string_view kZuqVideoFrame{
        "\x7a\x75\x71\xfb\x00\x00\x00\x0a\x00\x00\x01\x9b\x69\x68\x46\xcb\x00\x00\x00\x00\x01\x41\x9a\x24"
        "\x6c\x41\x0f",
        27};

// Frame message carrying kZuqVideoFrame.
inline constexpr std::string_view kFrameVideo{
        "\x01\x02\x00\x00\x00\x1b\x7a\x75\x71\xfb\x00\x00\x00\x0a\x00\x00\x01\x9b\x69\x68\x46\xcb\x00\x00"
        "\x00\x00\x01\x41\x9a\x24\x6c\x41\x0f",
        33};

// The values the messages above carry.
inline constexpr std::string_view kMode = "live";
inline constexpr std::string_view kStreamName = "34020000001320000001_1";
inline constexpr std::string_view kToken = "8d2f0c6a4b1e49f3a7c55e0d9b6a2f41_1767000000_3f9a1c0b7e2d4a6f8b1c";
inline constexpr std::string_view kPublicKey =
    "-----BEGIN PUBLIC KEY-----\nMFwwDQYJKoZIhvcNAQEBBQADSwAwSAJBAK\n-----END PUBLIC KEY-----\n";
inline constexpr int kHeartbeatTimeout = 30;
inline constexpr std::string_view kSpeed = "1/2";
inline constexpr int kSkipPos = 120;
inline constexpr uint64_t kStartTime = 1767000000123ULL;
inline constexpr int kDuration = 3600;
inline constexpr int kProgressCurTime = 61;
inline constexpr uint64_t kProgressDateTime = 1767000000123ULL;
inline constexpr std::string_view kProgressDateTimeText = "2026-12-29 17:20:00";
inline constexpr int kStreamStopEvent = 6;

// A message with one integer key, in a table both sides walk.
struct IntMessage {
    const char *name;
    uint16_t type;
    const char *key;
    int value;
    std::string_view bytes;
};
inline constexpr IntMessage kIntMessages[] = {
    {"ping", 0x0401, "timeout", kHeartbeatTimeout, kPing},
    {"pong", 0x0402, "timeout", kHeartbeatTimeout, kPong},
    {"skip", 0x0203, "start_pos", kSkipPos, kPlaybackSkip},
    {"file duration", 0x0207, "duration", kDuration, kPlaybackFileDuration},
    {"stream stop", 0x0306, "event", kStreamStopEvent, kEventStreamStop},
};

// A packed frame and what it carries.
struct Frame {
    const char *name;
    std::string_view zuq;      // the packed frame
    std::string_view message;  // the frame message carrying it
    uint8_t type;
    uint64_t timestamp;
    std::string_view data;
    bool has_video;
    uint8_t video_codec;
    uint16_t rate100;
    uint16_t width;
    uint16_t height;
    bool has_audio;
    uint8_t channels;
    uint8_t bit_width;
    uint8_t audio_codec;
    uint8_t sample_rate;
    bool encrypted;
    uint8_t key_index;
    uint32_t encrypted_len;
    bool starts_picture;
};
inline constexpr std::string_view kKeyFrameData{
    "\x00\x00\x00\x01\x67\x42\x00\x1f\xe9\x02\xc1\x2c\x80\x00\x00\x00\x01\x68\xce\x3c\x80", 21};
inline constexpr std::string_view kAudioFrameData{
    "\xd5\xd5\xd5\xd5\xd5\xd5\xd5\xd5\xd5\xd5\xd5\xd5\xd5\xd5\xd5\xd5"
    "\xd5\xd5\xd5\xd5\xd5\xd5\xd5\xd5\xd5\xd5\xd5\xd5\xd5\xd5\xd5\xd5",
    32};
inline constexpr std::string_view kVideoFrameData{"\x00\x00\x00\x01\x41\x9a\x24\x6c\x41\x0f", 10};
inline constexpr Frame kFrames[] = {
    {"key frame", kZuqKeyFrame, kFrameKey, 250, 1767000000123ULL, kKeyFrameData, true, 1, 2500, 1920, 1080, true, 1,
     16, 1, 8, false, 0, 0, true},
    {"encrypted key frame", kZuqKeyFrameEncrypted, kFrameKeyEncrypted, 250, 1767000000163ULL, kKeyFrameData, true, 1,
     2500, 1920, 1080, true, 1, 16, 1, 8, true, 3, 16, true},
    {"audio frame", kZuqAudioFrame, kFrameAudio, 249, 1767000000140ULL, kAudioFrameData, false, 0, 0, 0, 0, true, 1,
     16, 1, 8, false, 0, 0, false},
    {"video frame", kZuqVideoFrame, kFrameVideo, 251, 1767000000203ULL, kVideoFrameData, false, 0, 0, 0, 0, false, 0,
     0, 0, 0, false, 0, 0, false},
};

// Every message above in one stream, in this order (what a framer must cut
// back into the same messages wherever the reads end).
inline constexpr std::string_view kStream[] = {
    kHandshakeReq, kHandshakeResOk, kMediaPassword, kFrameKey, kFrameAudio, kFrameVideo, kPing, kPong,
    kPlaybackSpeed, kPlaybackSkip, kPlaybackStartTime, kPlaybackFileDuration, kPlaybackProgress, kEventStreamStop,
    kLiveReqIFrame, kFrameKeyEncrypted, kHandshakeResRefused,
};

// ---- forms outside the Tolm stream ----

// A key-agent request opening two configuration fields, one of them with a
// quote, a backslash, a newline and a non-ASCII letter in its value.
inline constexpr std::string_view kKeyAgentRequestId = "1767000000123456789";
inline constexpr std::string_view kKeyAgentKey1 = "redis.password";
inline constexpr std::string_view kKeyAgentValue1 = "AAEC.ZGVm.Z2hp";
inline constexpr std::string_view kKeyAgentKey2 = "mq.note";
inline constexpr std::string_view kKeyAgentValue2 = "a\"b\\c\nd\xc3\xa9";
inline constexpr std::string_view kKeyAgentDecrypt =
    R"({"method":"/v1/keld_agent/decpryt_configuration_fields","id":"1767000000123456789",)"
    R"("params":{"fields":[{"key":"redis.password","value":"AAEC.ZGVm.Z2hp"},)"
    "{\"key\":\"mq.note\",\"value\":\"a\\\"b\\\\c\\nd\xc3\xa9\"}]}}\n";
inline constexpr std::string_view kKeyAgentNamespace = "media.playhub";
inline constexpr std::string_view kKeyAgentMasterKeys =
    R"({"method":"/v1/keld_agent/get_master_key_list","id":"1767000000123456789",)"
    R"("params":{"namespace":"media.playhub"}})"
    "\n";

// A short play token: its parts, the secret it is signed with, the token.
inline constexpr std::string_view kShortTokenUuid = "6f1d2c3b4a5948e7b6c5d4e3f2a1b0c9";
inline constexpr int64_t kShortTokenExpire = 1767000000;
inline constexpr std::string_view kShortTokenSecret = "stream-secret-0123";
inline constexpr std::string_view kShortTokenSignedPart = "6f1d2c3b4a5948e7b6c5d4e3f2a1b0c9_1767000000_";
inline constexpr std::string_view kShortToken = "6f1d2c3b4a5948e7b6c5d4e3f2a1b0c9_1767000000_c3ea0a9f41942a957fbf";

// A media JWT (HS256, claims in ascending key order, base64url without
// padding) as the control services sign it and the media servers check it.
inline constexpr std::string_view kJwtSecret = "media-jwt-secret-0123";
inline constexpr std::string_view kJwtDeviceId = "34020000001320000001";
inline constexpr std::string_view kJwtChannelId = "1";
inline constexpr std::string_view kJwtUserId = "u1";
inline constexpr int64_t kJwtExpireTime = 4102444800;  // 2100-01-01
inline constexpr std::string_view kJwt =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
    "eyJjaGFubmVsX2lkIjoiMSIsImRldmljZV9pZCI6IjM0MDIwMDAwMDAxMzIwMDAwMDAxIiwiZXhwaXJlX3RpbWUiOjQxMDI0NDQ4MDAsInVzZXJfaWQiOiJ1MSJ9."
    "mONSrNTXMS7GlDcwrqqsNXv_hF7LzWZMRArY1RAaNz8";

}  // namespace tolmwire::golden
