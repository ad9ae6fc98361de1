// Randomized input for what extgate's media server reads from outside: the
// bytes a Tolm client sends (its handshake, then its message stream as a
// live or a talk session) and the data a camera hands to a stream hub (RTP
// packets of a program stream, bare program-stream bytes, elementary
// frames).  Nothing may crash, read out of bounds or leak.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/tolm_log.h"
#include "ext_session.h"
#include "ext_feed.h"
#include "ext_source.h"
#include "platform/media_url_token.h"
#include "tolm/tolm_message.h"

namespace {

// A session without socket or server, admitted in a mode and joined to a
// hub of its own.
class BareSession : public extmedia::ExtTolmSession {
public:
    explicit BareSession(const std::string &mode) : extmedia::ExtTolmSession(-1, 77, nullptr)
    {
        set_role(TOLM_ROLE_CLIENT);
        m_identity.set_play_mode(mode);
        m_identity.device_id = "FUZZCAM";
        TokenParam p;
        p.device_id = "FUZZCAM";
        p.channel_id = 1;
        p.stream_type = 0;
        p.play_mode = mode;
        p.link_key = "fuzz";
        accept_token(p);
    }
    void join(extmedia::ExtSource *s)
    {
        m_ext_source = s;
        set_source(s);
        s->join(this);
    }
    void leave() { leave_source(); }
};

template <class M>
void add(std::vector<uint8_t> &out, M &m)
{
    char *buf = nullptr;
    int len = 0;
    if (m.encoder(buf, len) && buf) out.insert(out.end(), buf, buf + len);
    delete[] buf;
}

void session_stream(const uint8_t *data, size_t size, const char *mode)
{
    extmedia::ExtSource src(mode, "FUZZCAM_1_00", nullptr);
    BareSession s(mode);
    s.join(&src);
    // Fed in two reads, as a socket may cut it.
    size_t half = size / 3;
    std::vector<char> a(data, data + half), b(data + half, data + size);
    if (!a.empty()) s.parse_message(a.data(), (int)a.size());
    if (!b.empty()) s.parse_message(b.data(), (int)b.size());
    s.leave();
}

void handshake(const uint8_t *data, size_t size)
{
    extmedia::ExtTolmSession s(-1, 78, nullptr);
    std::vector<char> a(data, data + size);
    if (!a.empty()) s.parse_message(a.data(), (int)a.size());
}

void device_data(const uint8_t *data, size_t size)
{
    // A stream's feed on the driver's side: the packing and the RTP/PS
    // demuxer run as on a driver's thread (no worker takes what it posts).
    extmedia::ExtFeed feed(nullptr, 1, false, 79, "FUZZCAM_1_00");
    extgate::TOLMMediaMetaData md;
    feed.Metadata(md, 0);
    // The input as a run of length-prefixed pieces of one kind each.
    size_t off = 0;
    while (off + 3 <= size) {
        int kind = data[off] % 4;
        size_t len = ((size_t)data[off + 1] << 8 | data[off + 2]);
        off += 3;
        if (len > size - off) len = size - off;
        feed.Frame(kind, data[off > 0 ? off - 1 : 0] % 8, data + off, (int32_t)len, off, nullptr);
        off += len;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (g_tolm_log) g_tolm_log->set_log_level(TOLM_LOG_LEVEL_NOLOG);
    return 0;
}

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    std::vector<uint8_t> run;
    static const unsigned char audio[] = {1, 2, 3, 4, 5, 6, 7, 8};
    TolmFrameData f;
    f.set_frame_info(249, audio, sizeof(audio), 0, 0);
    add(run, f);
    TolmMessageTalkStart ts;
    add(run, ts);
    TolmMessagePayloadLiveStreamTypeChange ch;
    ch.set_stream_type(1);
    add(run, ch);  // the platform's 0x0212: an unknown type here
    ch.set_msg_type(0x0211);
    add(run, ch);
    TolmMessageHeartBeatPing ping;
    add(run, ping);
    out->push_back(run);
    std::vector<uint8_t> hs;
    TolmMessagePayloadHandshakeReq req;
    req.set_paly_mode("live", 4);
    req.set_jwt_token("a.b.c", 5);
    req.set_stream_name("FUZZCAM", 7);
    add(hs, req);
    out->push_back(hs);
    return out->size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    session_stream(data, size, size % 2 ? "live" : "talk");
    handshake(data, size);
    device_data(data, size);
    return 0;
}
