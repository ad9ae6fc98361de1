// Randomized input for what a devgate session reads from its peer: the
// header check, devgate's handshake and progress decoders, and whole
// sessions (a device and a client joined in one hub) parsing the bytes as
// their message stream.  Nothing may crash, read out of bounds or leak; a
// message that decodes must encode and decode again to the same fields.
#include <fcntl.h>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "devgate_messages.h"
#include "devgate_source.h"
#include "session_test_util.h"

namespace {

void check(bool ok)
{
    if (!ok) __builtin_trap();
}

template <class M>
std::string encode(M &m, bool *ok)
{
    char *buf = nullptr;
    int len = 0;
    *ok = m.encoder(buf, len);
    std::string s = *ok ? std::string(buf, (size_t)len) : std::string();
    delete[] buf;
    return s;
}

void decoders(const char *data, int len)
{
    devgate::TolmMessagePayloadHandshakeReq hs;
    if (hs.decoder(data, len)) {
        bool ok = false;
        std::string wire = encode(hs, &ok);
        if (ok) {
            devgate::TolmMessagePayloadHandshakeReq again;
            check(again.decoder(wire.data(), (int)wire.size()));
            check(again.get_play_mode() == hs.get_play_mode());
            check(std::string(again.get_token()) == hs.get_token());
            check(again.get_role() == hs.get_role());
        }
    }
    devgate::TolmMessagePayloadPlaybackProgressInfo pi;
    if (pi.decoder(data, len)) {
        std::string dt = pi.get_playback_cur_date_time();
        check(dt.size() <= 15);
        if (dt.size() > 13) {
            pi.set_playback_cur_date_clock(dt);
            pi.set_playback_cur_date_time(devgate::progress_date_to_unix_ms(dt));
        }
        bool ok = false;
        encode(pi, &ok);
    }
}

void sessions(const uint8_t *data, size_t size, const std::string &mode)
{
    devgate::DevgateSource src(mode, "S", nullptr);
    sesstest::BareSession dev(10, mode, TOLM_ROLE_DEV), cli(20, mode, TOLM_ROLE_CLIENT);
    dev.join(&src);
    cli.join(&src);
    // The first half as the device's stream, the second as the client's.
    size_t half = size / 2;
    std::vector<char> a(data, data + half), b(data + half, data + size);
    if (!a.empty()) dev.parse_message(a.data(), (int)a.size());
    if (!b.empty()) cli.parse_message(b.data(), (int)b.size());
    cli.leave();
    dev.leave();
}

template <class M>
void add(std::vector<uint8_t> &out, M &m)
{
    bool ok = false;
    std::string w = encode(m, &ok);
    if (!ok) {
        char hdr[6];
        int n = 6;
        char *p = hdr;
        if (!m.encoder(p, n)) return;
        w.assign(hdr, 6);
    }
    out.insert(out.end(), w.begin(), w.end());
}

// A host that knows no token: every handshake ends refused or waiting.
class RefusingHost : private sesstest::OwnServerConfig, public ::TolmServer, public devgate::SessionHost {
public:
    RefusingHost() : ::TolmServer(own_config) { set_transport_host(this); }
    devgate::SessionSettings session_settings() const override { return devgate::SessionSettings(); }
    std::string stream_secret(bool) override { return "s"; }
    std::string interface_secret() override { return "i"; }
    int verify_media_token(const std::string &, const std::string &token, const std::string &, TokenParam &) override
    {
        return token.find('_') != std::string::npos ? 0 : -1;
    }
    std::string GenerateGuid() override { return "00000000000000000000000000000000"; }
    int AddUuid(const std::string &, const devgate::StreamInfo &) override { return 0; }
    bool FindUuidAndDelete(const std::string &, devgate::StreamInfo &) override { return false; }
};

// A fresh session reading its handshake on the server thread.  It needs an
// open socket to be read at all; /dev/null takes the answers queued for it
// (the session closes it).
class HandshakeSession : public devgate::TolmConnTolm {
public:
    explicit HandshakeSession(::TolmServer *server)
        : devgate::TolmConnTolm(open("/dev/null", O_RDWR | O_CLOEXEC), 5000, server)
    {
    }
};

void handshake(const uint8_t *data, size_t size)
{
    static RefusingHost *host = new RefusingHost();
    HandshakeSession s(host);
    std::vector<char> bytes(data, data + size);
    if (!bytes.empty()) s.parse_message(bytes.data(), (int)bytes.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (g_tolm_log) g_tolm_log->set_log_level(TOLM_LOG_LEVEL_NOLOG);
    return 0;
}

// Valid message runs to mutate: frames, commands, progress, ping and a
// handshake, back to back.
extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    std::vector<uint8_t> run;
    static const unsigned char key_frame[] = {0, 0, 0, 1, 0x67, 0x42, 0, 0x1e, 0, 0, 0, 1, 0x65, 0x88, 0x80};
    for (uint32_t type : {250u, 251u, 249u}) {
        TolmFrameData f;
        f.set_frame_info(type, key_frame, sizeof(key_frame), 0, 40);
        add(run, f);
    }
    TolmMessagePayloadPlaybackSpeedReq speed;
    speed.set_plaback_speed("2", 1);
    add(run, speed);
    TolmMessagePayloadLiveReqIFrame kf;
    add(run, kf);
    devgate::TolmMessagePayloadPlaybackProgressInfo pi;
    pi.set_playback_cur_date_time("20240102030405");
    add(run, pi);
    TolmMessagePayloadLiveStreamTypeChange ch;
    ch.set_stream_type(1);
    add(run, ch);
    TolmMessageEventNotify lim(0x0311);
    add(run, lim);
    TolmUserData ud(TOLM_MESSAGE_TYPE_ZUQ_USER_MSG);
    ud.set_user_data("hello", 5);
    add(run, ud);
    TolmMessageHeartBeatPing ping;
    add(run, ping);
    out->push_back(run);
    std::vector<uint8_t> hs;
    devgate::TolmMessagePayloadHandshakeReq req;
    req.set_play_mode("download");
    req.set_token("0123456789ABCDEF0123456789ABCDEF");
    req.set_stream_name("DEV1");
    add(hs, req);
    out->push_back(hs);
    return out->size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    TolmMessageHeader h{};
    int r = devgate::check_message(data, size, &h);
    check(r >= -1);
    if (r > 0) {
        check((size_t)r <= size && (size_t)r == 6 + h.nPayloadLength);
        check(h.nPayloadLength <= devgate::DEVGATE_MAX_PAYLOAD_LEN);
        decoders((const char *)data, r);
    }
    decoders((const char *)data, (int)size);
    static const char *modes[] = {"live", "vod", "talk", "download"};
    sessions(data, size, modes[size % 4]);
    handshake(data, size);
    return 0;
}
