// The pieces of extgate's media server that need no socket: how a driver's
// stream description and frame kinds become Zuq frames, the device command
// texts and stream keys, the play mode a description carries, and the bound
// of a worker's device inbox.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ext_frame_pack.h"
#include "ext_source.h"
#include "ext_session.h"
#include "ext_token_store.h"
#include "ext_worker.h"
#include "net/tolm_server.h"
#include "platform/media_url_token.h"
#include "tolm/ostnet_message.h"
#include "tolm/tolm_message.h"

namespace {

extgate::TOLMMediaMetaData md_of(int vc, int ac, int w, int h, int rate_hz, int bits, double fps)
{
    extgate::TOLMMediaMetaData md;
    md.video_codec = vc;
    md.audio_codec = ac;
    md.width = w;
    md.height = h;
    md.audio_sample_rate = rate_hz;
    md.audio_bits_per_sample = bits;
    md.frame_rate = fps;
    return md;
}

TEST(ExtFramePack, DescriptionBecomesEncodeInfo)
{
    struct Case {
        const char *name;
        extgate::TOLMMediaMetaData md;
        uint32_t info_type, vcodec, fps_num, width, height, acodec, rate_code, bits_code;
    } cases[] = {
        {"H.264 with AAC 44.1 kHz", md_of(1, 3, 1920, 1080, 44100, 16, 25.0), 3, 1, 250000, 1920, 1080, 4, 9, 2},
        {"H.265 with G.711 u-law", md_of(2, 2, 640, 360, 8000, 16, 12.5), 3, 2, 125000, 640, 360, 2, 2, 2},
        {"no size: 1280 x 720", md_of(1, 1, 0, -5, 8000, 8, 30.0), 3, 1, 300000, 1280, 720, 1, 2, 1},
        {"96 kHz has no code", md_of(1, 6, 320, 240, 96000, 24, 25.0), 3, 1, 250000, 320, 240, 5, 0, 3},
        {"video only", md_of(1, 0, 320, 240, 8000, 16, 25.0), 1, 1, 250000, 320, 240, 0, 2, 2},
        {"unknown video codec", md_of(9, 1, 320, 240, 16000, 32, 25.0), 3, 0, 250000, 320, 240, 1, 4, 4},
        // No frame rate stays none (the video then does not pack).
        {"frame rate 0 stays 0", md_of(1, 1, 320, 240, 8000, 16, 0.0), 3, 1, 0, 320, 240, 1, 2, 2},
        {"a rate that is not a number is none",
         md_of(1, 1, 320, 240, 8000, 16, std::numeric_limits<double>::quiet_NaN()), 3, 1, 0, 320, 240, 1, 2, 2},
        {"a negative rate is none", md_of(1, 1, 320, 240, 8000, 16, -25.0), 3, 1, 0, 320, 240, 1, 2, 2},
        {"a rate too large for the field is none", md_of(1, 1, 320, 240, 8000, 16, 1e9), 3, 1, 0, 320, 240, 1, 2, 2},
        {"a fractional rate is truncated", md_of(1, 1, 320, 240, 8000, 16, 29.97), 3, 1, 299700, 320, 240, 1, 2, 2},
    };
    for (const auto &c : cases) {
        ZuqEncodeInfo info = extmedia::encode_info_of(c.md);
        EXPECT_EQ(info.infoType, c.info_type) << c.name;
        EXPECT_EQ(info.VideoInfo.codecType, c.vcodec) << c.name;
        EXPECT_EQ(info.VideoInfo.frameRateNum, c.fps_num) << c.name;
        EXPECT_EQ(info.VideoInfo.frameRateDen, 10000u) << c.name;
        EXPECT_EQ(info.VideoInfo.width, c.width) << c.name;
        EXPECT_EQ(info.VideoInfo.height, c.height) << c.name;
        EXPECT_EQ(info.AudioInfo.codecType, c.acodec) << c.name;
        EXPECT_EQ(info.AudioInfo.sampleRate, c.rate_code) << c.name;
        EXPECT_EQ(info.AudioInfo.bitWidth, c.bits_code) << c.name;
    }
}

TEST(ExtFramePack, FrameKindsAndPacking)
{
    const std::vector<std::pair<int, uint32_t>> kinds = {{1, 250}, {2, 251}, {3, 252}, {4, 249}, {5, 249},
                                                         {6, 249}, {7, 253}, {0, 249}, {42, 249}};
    for (const auto &k : kinds) EXPECT_EQ(extmedia::zuq_type_of_frame_kind(k.first), k.second) << k.first;

    // A stream whose description has no frame rate sends no video frame of
    // any kind; its audio frames still pack.
    std::vector<uint8_t> au = {0, 0, 0, 1, 0x67, 0x42, 0, 0x1f, 0, 0, 1, 0x65, 0x88, 0x84};
    const ZuqEncodeInfo no_rate = extmedia::encode_info_of(md_of(1, 3, 640, 480, 16000, 16, 0.0));
    for (uint32_t type : {(uint32_t)FRAME_TYPE_I, (uint32_t)FRAME_TYPE_P, (uint32_t)FRAME_TYPE_OTHER,
                          extmedia::EXT_FRAME_TYPE_EXT}) {
        EXPECT_EQ(extmedia::make_frame_message(no_rate, type, au.data(), (uint32_t)au.size(), 1234), nullptr)
            << type;
    }
    OstnetSharedPtrMessage *audio =
        extmedia::make_frame_message(no_rate, FRAME_TYPE_A, au.data(), (uint32_t)au.size(), 1234);
    ASSERT_NE(audio, nullptr);
    delete audio;

    // A key frame packs and unpacks to the same bytes, time and picture size.
    ZuqEncodeInfo info = extmedia::encode_info_of(md_of(1, 3, 640, 480, 16000, 16, 25.0));
    OstnetSharedPtrMessage *m = extmedia::make_frame_message(info, FRAME_TYPE_I, au.data(), (uint32_t)au.size(), 1234);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->get_data_type(), TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME);
    TolmFrameData fd;
    ASSERT_TRUE(fd.decoder(m->data(), m->data_len()));
    EXPECT_EQ(fd.get_frame_type(), (uint32_t)FRAME_TYPE_I);
    EXPECT_EQ(fd.get_frame_info().timestamp, 1234u);
    ASSERT_EQ(fd.get_frame_info().frameLen, au.size());
    EXPECT_EQ(std::vector<uint8_t>(fd.get_frame_info().pData, fd.get_frame_info().pData + au.size()), au);
    EXPECT_EQ(fd.get_encoder_info().VideoInfo.width, 640);
    delete m;
    // No data: nothing to pack.
    EXPECT_EQ(extmedia::make_frame_message(info, FRAME_TYPE_A, nullptr, 0, 0), nullptr);
}

// A device frame of kind 7 goes out as type 253: the base header with one
// 0x13 block carrying the description's 16-bit value, then the data; the
// shared reader steps over the block.
TEST(ExtFramePack, Type253CarriesItsValueInBlock0x13)
{
    std::vector<uint8_t> data(100);
    for (size_t i = 0; i < data.size(); ++i) data[i] = (uint8_t)(i * 7);
    extgate::TOLMMediaMetaData md = md_of(1, 1, 640, 480, 8000, 16, 25.0);
    struct Case {
        int32_t last_field;
        uint16_t carried;
    } cases[] = {{0, 0}, {0x1234, 0x1234}, {0x12345, 0x2345}, {-1, 0xffff}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.last_field);
        md.ext_value = c.last_field;
        EXPECT_EQ(extmedia::ext_value_of(md), c.carried);
        uint32_t type = extmedia::zuq_type_of_frame_kind(7);
        OstnetSharedPtrMessage *m = extmedia::make_frame_message(extmedia::encode_info_of(md), type, data.data(),
                                                                 (uint32_t)data.size(), 0x0102030405ULL,
                                                                 extmedia::ext_value_of(md));
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(m->data_len(), 6 + 121);
        const uint8_t *b = reinterpret_cast<const uint8_t *>(m->data());
        const std::vector<uint8_t> head(b, b + 6 + 21);
        const std::vector<uint8_t> want = {0x01, 0x02, 0, 0, 0, 121,                // message 0x0102, payload 121
                                           'z', 'u', 'q', 253, 0, 0, 0, 100,        // type, data length
                                           0, 0, 0, 0x01, 0x02, 0x03, 0x04, 0x05,   // timestamp
                                           4,                                        // extension area
                                           0x13, 2, (uint8_t)(c.carried >> 8), (uint8_t)c.carried};
        EXPECT_EQ(head, want);
        TolmFrameData fd;
        ASSERT_TRUE(fd.decoder(m->data(), m->data_len()));
        EXPECT_EQ(fd.get_frame_type(), 253u);
        EXPECT_EQ(fd.get_frame_info().timestamp, 0x0102030405ULL);
        ASSERT_EQ(fd.get_frame_info().frameLen, data.size());
        EXPECT_EQ(std::vector<uint8_t>(fd.get_frame_info().pData, fd.get_frame_info().pData + data.size()), data);
        delete m;
    }
    // Its flags say video: a description without a picture does not pack.
    ZuqEncodeInfo none{};
    EXPECT_EQ(extmedia::make_frame_message(none, 253, data.data(), (uint32_t)data.size(), 0), nullptr);
}

TEST(ExtFramePack, TalkParamText)
{
    EXPECT_EQ(extmedia::talk_param_text(0, 8000, 16, 1),
              "{\"audio_codec\":0, \"sample\":8000, \"bitwidth\":16, \"channel\":1}");
    // It is a JSON object a client reads.
    auto j = nlohmann::json::parse(extmedia::talk_param_text(4, 16000, 16, 2));
    EXPECT_EQ(j.value("sample", 0), 16000);
    EXPECT_EQ(j.value("channel", 0), 2);
}

TEST(ExtSessionKeys, StreamAndWorkerKeys)
{
    EXPECT_EQ(extmedia::ext_live_stream_key("cam01", 1, 0), "cam01_1_00");
    EXPECT_EQ(extmedia::ext_live_stream_key("cam01", 1, 10), "cam01_1_10");
    EXPECT_EQ(extmedia::ext_talk_stream_key("cam01", 1, "k"), "cam01_1_k");
    EXPECT_EQ(extmedia::ext_worker_key("cam01", 1), "cam01_1");
    // Every stream of a channel, talk included, has the channel's worker:
    // the hash of the worker key (with four workers, 123456789_1 is the
    // last one).
    EXPECT_EQ(TolmServer::stream_hash("123456789_1"), 0x919C7D4Bu);
    EXPECT_EQ(TolmServer::stream_hash(extmedia::ext_worker_key("123456789", 1)) % 4, 3u);
}

TEST(ExtSessionKeys, DeviceCommandText)
{
    std::string text = extmedia::ext_device_command("play_start", "sess-9", "{\"session_id\":\"sess-9\",\"x\":1}");
    auto j = nlohmann::json::parse(text);
    EXPECT_EQ(j.value("method", ""), "play_start");
    std::string rid = j.value("request_id", "");
    ASSERT_GT(rid.size(), 7u);
    EXPECT_EQ(rid.substr(rid.find('-')), "-sess-9");
    EXPECT_EQ(j["param"].value("x", 0), 1);
    // Keys in the order method, request_id, param.
    EXPECT_LT(text.find("\"method\""), text.find("\"request_id\""));
    EXPECT_LT(text.find("\"request_id\""), text.find("\"param\""));
    // A hostile session id stays a string value.
    auto k = nlohmann::json::parse(extmedia::ext_device_command("m", "a\",\"method\":\"evil", "{}"));
    EXPECT_EQ(k.value("method", ""), "m");
}

TEST(ExtTokenStore, DescriptionCarriesTheRoutesPlayMode)
{
    // The route's mode replaces whatever the caller wrote.
    std::string d = url_token_description_with_play_mode("{\"device_id\":\"c\",\"play_mode\":\"talk\"}", "live");
    auto j = nlohmann::json::parse(d);
    EXPECT_EQ(j.value("play_mode", ""), "live");
    EXPECT_EQ(j.value("device_id", ""), "c");
    EXPECT_EQ(d.find("talk"), std::string::npos);
    for (const char *bad : {"", "not json", "[1,2]", "\"text\"", "{\"a\":"})
        EXPECT_EQ(url_token_description_with_play_mode(bad, "live"), "") << bad;
}

// A packed frame of `bytes` bytes, posted through feed 1.
extmedia::ExtEntry inbox_frame(size_t bytes)
{
    extmedia::ExtEntry e;
    e.kind = extmedia::ExtEntry::FRAME;
    e.feed_id = 1;
    auto *m = new OstnetSharedPtrMessage();
    EXPECT_EQ(m->create(new char[bytes](), (int)bytes), 0);
    e.msg.reset(m);
    return e;
}

// Device frames for a worker that does not keep up are dropped at the
// inbox's bound; descriptions and events still have room, and the inbox
// takes frames again once the worker took what waited.
TEST(ExtWorkerInbox, BoundedByFramesAndBytes)
{
    extmedia::ExtWorker w(7, nullptr, nullptr);
    size_t accepted = 0;
    while (w.post(inbox_frame(100))) accepted++;
    EXPECT_EQ(accepted, extmedia::EXT_INBOX_MAX_FRAMES);
    EXPECT_EQ(w.get_dropped(), 1u);
    extmedia::ExtEntry ev;
    ev.kind = extmedia::ExtEntry::EVENT;
    ev.feed_id = 1;
    ev.value = 1;
    EXPECT_TRUE(w.post(std::move(ev)));
    w.dispatch_inbox();  // no hub for the feed: dropped
    EXPECT_TRUE(w.post(inbox_frame(100)));
    w.dispatch_inbox();
    // The byte bound: a few large frames fill it.
    size_t big = 0;
    while (w.post(inbox_frame(8u * 1024 * 1024))) big++;
    EXPECT_EQ(big, (size_t)(extmedia::EXT_INBOX_MAX_BYTES / (8u * 1024 * 1024)));
    w.dispatch_inbox();
}

// Frames that arrive while the worker has not yet taken its inbox share one
// wake-up of the worker: a hand-off per batch, not per frame.
TEST(ExtWorkerInbox, OneWakeUpPerBatch)
{
    extmedia::ExtWorker w(7, nullptr, nullptr);
    for (int i = 0; i < 5; i++) ASSERT_TRUE(w.post(inbox_frame(100)));
    EXPECT_EQ(w.get_wakeups_sent(), 1u);
    w.dispatch_inbox();
    for (int i = 0; i < 3; i++) ASSERT_TRUE(w.post(inbox_frame(100)));
    EXPECT_EQ(w.get_wakeups_sent(), 2u);
    w.dispatch_inbox();
}

// A live session without socket, admitted and joined to a hub on a worker
// whose thread does not run, so that the test moves its clock.
class ClockedSession : public extmedia::ExtTolmSession {
public:
    ClockedSession(extmedia::ExtWorker *w, extmedia::ExtSource *s) : extmedia::ExtTolmSession(-1, 91, nullptr)
    {
        set_role(TOLM_ROLE_CLIENT);
        m_identity.set_play_mode("live");
        m_identity.device_id = "CLOCKCAM";
        TokenParam p;
        p.device_id = "CLOCKCAM";
        p.channel_id = 1;
        p.stream_type = 0;
        p.play_mode = "live";
        p.link_key = "clock";
        accept_token(p);
        m_worker = w;
        m_fd = 1000000;  // a number only: nothing is written while the test runs
        m_writable = false;
        m_ext_source = s;
        set_source(s);
        s->join(this);
        m_client.reset_clocks(w->get_current_ms());
    }
    ~ClockedSession() override
    {
        leave_source();
        m_fd = -1;
    }
    size_t queued(uint16_t type) const
    {
        size_t n = 0;
        for (auto *m : m_send_queue) n += m->get_data_type() == type;
        return n;
    }
    bool closed() const { return get_state() == extmedia::EXT_SESSION_CLOSED; }
    void forget_fd() { m_fd = -1; }
};

// A client that gets no data is told so every 10 s (0x030E) and closed with
// the first notice that comes more than 20 s after the first one (30 s
// without data in all).
TEST(ExtSessionTimeouts, NoDataNoticesThenCloses)
{
    extmedia::ExtWorker w(8, extmedia::ExtSource::create, nullptr);
    w.set_current_ms(1000000);
    extmedia::ExtSource src("live", "CLOCKCAM_1_00", &w);
    auto *s = new ClockedSession(&w, &src);
    struct Step {
        uint64_t at_ms;
        size_t notices;
        bool closed;
    } steps[] = {
        {1000000 + 9000, 0, false},  {1000000 + 10001, 1, false}, {1000000 + 15000, 1, false},
        {1000000 + 20002, 2, false}, {1000000 + 30003, 3, true},
    };
    for (const auto &st : steps) {
        w.set_current_ms(st.at_ms);
        s->check_timeout();
        EXPECT_EQ(s->queued(0x030E), st.notices) << st.at_ms;
        EXPECT_EQ(s->closed(), st.closed) << st.at_ms;
    }
    s->forget_fd();
    delete s;
}

}  // namespace
