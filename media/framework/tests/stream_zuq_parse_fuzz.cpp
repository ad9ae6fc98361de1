// Randomized input for the device side's read path: whatever a transport
// sends, in whatever pieces, the connection either goes on or asks to be
// closed; it never reads or writes outside its buffers.
//
// Input: byte 0 chooses the play mode and whether a valid handshake answer
// comes first, byte 1 the size of the pieces the rest is cut into.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/tolm_log.h"
#include "config/tolm_config.h"
#include "net/tolm_server.h"
#include "net/tolm_worker.h"
#include "stream/source.h"
#include "stream/tolm_connection_zuq.h"
#include "tolm/media_cipher.h"
#include "tolm/tolm_message.h"

namespace {

TolmServer *g_server = nullptr;
// A worker that never runs: it only lends its read area (with the room for a
// kept tail in front of it) to the connections under test.
TolmWorker *g_worker = nullptr;

std::vector<uint8_t> encode(TolmMessage &m)
{
    char *buf = nullptr;
    int len = 0;
    if (!m.encoder(buf, len)) {
        delete[] buf;
        return {};
    }
    std::vector<uint8_t> out(buf, buf + len);
    delete[] buf;
    return out;
}

void append(std::vector<uint8_t> *out, const std::vector<uint8_t> &m) { out->insert(out->end(), m.begin(), m.end()); }

std::vector<uint8_t> answer()
{
    TolmMessagePayloadRes res;
    res.set_response_result(0);
    return encode(res);
}

std::vector<uint8_t> frame(uint32_t type, std::vector<uint8_t> data, const CipherInfo_t *cipher)
{
    if (cipher != nullptr) qlmedia_encrypt_frame(cipher, type, data.data(), static_cast<int>(data.size()));
    TolmFrameData f;
    f.set_frame_info(type, data.data(), static_cast<uint32_t>(data.size()), 0, 40);
    ZuqEncodeInfo info{};
    info.infoType = type == FRAME_TYPE_I ? 3 : type == FRAME_TYPE_A ? 2 : 1;
    info.VideoInfo = {ZUQ_VIDEO_CODEC_H264, 25, 1, 320, 240};
    info.AudioInfo = {ZUQ_AUDIO_CODEC_AAC, 1, 16000, 16};
    f.set_encoder_info(info);
    return encode(f);
}

std::vector<uint8_t> media_password(const CipherInfo_t &c)
{
    static const char hex[] = "0123456789abcdef";
    std::string key, iv;
    for (unsigned char b : c.key) key += {hex[b >> 4], hex[b & 15]};
    for (unsigned char b : c.iv) iv += {hex[b >> 4], hex[b & 15]};
    std::string record = "{\"encrypt_enable\":1,\"encrypted_key\":\"" + key + "\",\"iv\":\"" + iv +
                         "\",\"iframe_len\":32,\"pframe_len\":16,\"aframe_len\":-1}";
    unsigned char wrapped[512];
    int wrapped_len = sizeof(wrapped);
    std::string pem = g_server->get_rsa_public_key();
    if (g_server->get_rsa().crypt_by_3rd_public_key(pem.c_str(), reinterpret_cast<const unsigned char *>(record.data()),
                                                    static_cast<int>(record.size()), wrapped, wrapped_len) != 0) {
        return {};
    }
    TolmUserData pw(TOLM_MESSAGE_TYPE_ZUQ_MEDIA_ECRYPT_PASSWD);
    pw.set_user_data(reinterpret_cast<const char *>(wrapped), wrapped_len);
    return encode(pw);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (g_tolm_log != nullptr) g_tolm_log->set_log_level(getenv("FUZZ_LOG") ? TOLM_LOG_LEVEL_DEBUG : TOLM_LOG_LEVEL_NOLOG);
    g_server = new TolmServer(*new TolmConfig());  // both live as long as the process
    g_server->get_rsa().generate_rsa_key();
    g_worker = new TolmWorker(6, false, framework_source_creator());
    return 0;
}

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    CipherInfo_t c{};
    c.enable = 1;
    for (int i = 0; i < 32; ++i) c.key[i] = static_cast<unsigned char>(i);
    for (int i = 0; i < 16; ++i) c.iv[i] = static_cast<unsigned char>(0xf0 - i);
    c.iframe_len = 32;
    c.pframe_len = 16;
    c.aframe_len = -1;

    std::vector<uint8_t> key = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 1, 0x65, 0x88};
    key.resize(80, 0x11);
    std::vector<uint8_t> p = {0, 0, 1, 0x41, 0x9a};
    p.resize(40, 0x22);
    std::vector<uint8_t> a = {0xff, 0xf1, 0x60, 0x40, 0x05, 0x1f, 0xfc};
    a.resize(41, 0x33);

    TolmMessageHeartBeatPong pong;
    pong.set_heart_beat(30);
    TolmMessagePayloadPlaybackFileDuration duration;
    duration.set_playback_file_duration(60);
    TolmMessageEventNotify ev(0x0306);
    ev.set_notify_event(774);
    std::string talk = "{\"method\":\"audio_codec_info\",\"param\":{\"audio_code\":1,\"sample\":8000}}";
    TolmUserData info(TOLM_MESSAGE_TYPE_ZUQ_USER_MSG);
    info.set_user_data(talk.data(), static_cast<int>(talk.size()));

    // Answer first (flag set), encrypted stream, notices, an event at the end.
    std::vector<uint8_t> s1 = {0x01, 7};
    append(&s1, media_password(c));
    append(&s1, frame(FRAME_TYPE_I, key, &c));
    append(&s1, frame(FRAME_TYPE_P, p, &c));
    append(&s1, frame(FRAME_TYPE_A, a, &c));
    append(&s1, encode(pong));
    append(&s1, encode(duration));
    append(&s1, encode(info));
    append(&s1, encode(ev));
    out->push_back(s1);

    // The answer inside the stream, the talk-start answer with the talk
    // format, plain frames, talk mode, pieces of 1.
    const std::string format = "{\"audio_codec\": 2, \"sample\": 8000, \"bitwidth\": 16, \"channel\": 1}";
    TolmMessageTalkStartResp talk_answer;
    talk_answer.set_talk_param(format.data(), static_cast<int>(format.size()));
    std::vector<uint8_t> s2 = {0x04, 1};
    append(&s2, answer());
    append(&s2, encode(talk_answer));
    append(&s2, frame(FRAME_TYPE_I, key, nullptr));
    append(&s2, frame(FRAME_TYPE_A, a, nullptr));
    out->push_back(s2);

    // Vod with the ready notice and the end of the file.
    TolmMessageVodDownReady ready;
    TolmMessagePayloadPlaybackFileOver over;
    std::vector<uint8_t> s3 = {0x03, 64};
    append(&s3, encode(ready));
    append(&s3, frame(FRAME_TYPE_P, p, nullptr));
    append(&s3, encode(over));
    out->push_back(s3);
    return out->size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || g_server == nullptr) return 0;
    static const char *const modes[] = {"live", "vod", "talk", "down"};
    const bool answer_first = (data[0] & 1) != 0;
    const char *mode = modes[(data[0] >> 1) % 4];
    const size_t piece = 1 + data[1];
    std::vector<uint8_t> stream;
    if (answer_first) append(&stream, answer());
    stream.insert(stream.end(), data + 2, data + size);

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    close(sv[1]);
    auto *conn = new TolmConnectionZuq(7, sv[0], CONN_TOLM, "tolm://127.0.0.1:1/live", g_server, nullptr,
                                       g_server->play_mode_timeouts("live"));
    conn->start_client(nullptr, mode, "FUZZ_0_01", "token", "FUZZ", "0", 1, g_server->get_rsa_public_key());
    conn->set_worker(g_worker);
    int area_size = 0;
    char *area = g_worker->get_comm_read_buf(&area_size);
    if (area == nullptr) return 0;
    for (size_t pos = 0; pos < stream.size(); pos += piece) {
        size_t n = std::min(std::min(piece, stream.size() - pos), static_cast<size_t>(area_size));
        memcpy(area, stream.data() + pos, n);
        if (conn->parse_message(area, static_cast<int>(n)) < 0) break;
    }
    conn->conn_close();
    delete conn;
    return 0;
}
