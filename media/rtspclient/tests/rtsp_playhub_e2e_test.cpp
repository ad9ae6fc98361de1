// The RTSP client library against playhub's RTSP output, a second real
// server: an in-process playhub pulls a live stream (H.264 and AAC made
// with ffmpeg) from a test Tolm transport and serves it over RTSP with RTP
// interleaved on TCP; the library receives whole access units with key
// flags and monotonic time stamps.  playhub refuses UDP with 461, which the
// library reports as a failed request.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "config/tolm_config.h"
#include "core/rtsp_core.h"
#include "media/playhub/tests/playhub_test_config.h"
#include "net/tolm_server.h"
#include "platform/jwt_helper.h"
#include "platform/stream_token.h"
#include "playhub_server.h"
#include "rtsp_api.h"
#include "rtsp_pull_harness.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/test_env.h"
#include "tests/support/test_media.h"
#include "tests/support/tolm_test_server.h"

using namespace qorv::test;
using rtsptest::Puller;

namespace {

// Builds one shared stack before the cases run and takes it down after them: a key agent, a
// transport that feeds recorded frames, a playhub that listens on loopback, and the client
// library, started last. The cases reach the stack through g_stack. Each signs its own URL with
// play_url(), opens a Puller on it and waits for the recorded events or frames. The same secret
// goes into the playhub's config, the transport's token check and the URL's signature, so the
// three must stay in step.
const char kStreamSecret[] = "rtsp-client-e2e-stream-secret";
const char kDevice[] = "DEVRTSPCLIENT";

// One playhub, its key agent and its upstream for the whole program.
struct Stack {
    // Members are destroyed in reverse order, so the server goes before the transport and the
    // agent goes last.
    KeldAgentProcess agent;
    TempDir dir{"qorv-rtsp-client-playhub"};
    std::unique_ptr<TolmTestServer> transport;
    std::unique_ptr<PlayhubServer> server;
    std::thread loop;
    uint16_t port = 0;
};
Stack *g_stack = nullptr;

class StackEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Set before the first assertion: a failed ASSERT leaves SetUp early, and TearDown then
        // frees whatever had been built.
        g_stack = new Stack();
        Stack &s = *g_stack;
        ASSERT_EQ(s.agent.start(), 0);
        qorv::test::LocalPlayhubOptions o;
        o.agent_socket = s.agent.socket_path();
        o.stream_field = s.agent.encrypt_field(kStreamSecret);
        o.stream_old_field = s.agent.encrypt_field("rtsp-client-old-secret");
        ASSERT_TRUE(playhub_test::load_local_config(s.dir, o));
        H264Params vp;
        vp.duration_ms = 60000;
        AacParams ap;
        ap.duration_ms = 60000;
        const std::vector<MediaFrame> &v = h264_frames(vp);
        const std::vector<MediaFrame> &a = aac_frames(ap);
        ASSERT_FALSE(v.empty());
        ASSERT_FALSE(a.empty());
        TolmTestServerOptions opt;
        opt.frames = interleave(v, a);
        opt.frame_interval_ms = 20;
        opt.check_token = [](const TolmTestHandshake &h) {
            return verify_token_by_passwd(0, kStreamSecret, h.token.c_str(), static_cast<int>(h.token.size()));
        };
        s.transport = std::make_unique<TolmTestServer>(opt);
        ASSERT_EQ(s.transport->start(), 0);
        s.server = std::make_unique<PlayhubServer>(playhub_test::program_config());
        ASSERT_EQ(s.server->initialize(), 0);
        // Port 0 lets the system pick a free port, read back below for the URLs.
        ASSERT_EQ(s.server->listen_rtsp_stream("127.0.0.1", 0), 0);
        s.port = s.server->get_listener_port(TOLM_LISTENER_RTSP);
        ASSERT_GT(s.port, 0);
        // The thread works on the heap-allocated Stack, so it must be joined before the Stack is
        // deleted.
        s.loop = std::thread([&s]() { s.server->run(); });
        qorv::rtsplib::CoreOptions core;
        core.workers = 2;
        core.client.session.data_timeout_ms = 5000;
        ASSERT_EQ(qorv::rtsplib::RtspCore::instance().init(core), 0);
    }
    void TearDown() override
    {
        RTSP_UnInit();
        if (!g_stack) return;
        if (g_stack->server) g_stack->server->set_stop();
        // Not joinable if SetUp failed before starting the thread; join() would then throw.
        if (g_stack->loop.joinable()) g_stack->loop.join();
        delete g_stack;
        g_stack = nullptr;
    }
};
// Registered during static initialisation, ahead of main; gtest owns and deletes the environment.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new StackEnv);

// Signs a live-play grant that expires 300 seconds from the call. The grant's inner_addr carries
// the transport's port.
std::string play_url()
{
    Stack &s = *g_stack;
    std::string grants = "{\"device_id\":\"" + std::string(kDevice) +
                         "\",\"channel_id\":1,\"stream_type\":1,\"play_mode\":\"live\","
                         "\"access_mode\":\"PublicCloud\",\"inner_addr\":\"127.0.0.1:" +
                         std::to_string(s.transport->port()) +
                         "\",\"user_id\":\"user-1\",\"tenant_id\":\"tenant-1\",\"link_key\":\"lk-1\","
                         "\"expire_time\":" +
                         std::to_string((long long)time(nullptr) + 300) + "}";
    char *t = generate_jwt_token(0, grants.c_str(), kStreamSecret, (int)strlen(kStreamSecret));
    // Copied before the free below; a null result becomes an empty token, as building a string
    // from null is undefined.
    std::string tok = t ? t : "";
    jwt_token_free(t);
    return "rtsp://127.0.0.1:" + std::to_string(s.port) + "/live/" + kDevice + "?token=" + tok;
}

}  // namespace

RTSP_ON_EACH_PLACEMENT(RtspPlayhubPull);

TEST_P(RtspPlayhubPull, InterleavedTcpFramesWholeAndOrdered)
{
    Puller p;
    ASSERT_TRUE(p.open(play_url()));
    ASSERT_TRUE(p.wait_event(RTSP_EVENT_PLAYING, 30000)) << p.final_event();
    ASSERT_TRUE(p.wait([&]() {
        // Runs under the Puller's lock, so it must not lock mutex() again. The 60 pictures have to
        // include the two key frames checked at the end.
        int v = 0;
        for (const auto &f : p.frames) v += f.type != RTSP_FRAME_AUDIO ? 1 : 0;
        return v >= 60;
    }, 60000)) << p.final_event();
    // Closed before taking the lock, which the frame callback needs too.
    p.close();
    std::lock_guard<std::mutex> l(p.mutex());
    bool first_video = true;
    unsigned long last_v = 0, last_a = 0;
    int keys = 0, audio = 0;
    for (const auto &f : p.frames) {
        if (f.type == RTSP_FRAME_AUDIO) {
            // ADTS, one frame each.
            ASSERT_GE(f.data.size(), 7u);
            EXPECT_EQ(f.data[0], 0xff);
            EXPECT_EQ(f.data[1] & 0xf0, 0xf0);
            // The 13-bit ADTS length counts the header as well. For 300 bytes the fields are 0, 37
            // and 4: 37 * 8 + 4 = 300. A second frame in the buffer would break the equality.
            EXPECT_EQ(((f.data[3] & 3) << 11) | (f.data[4] << 3) | (f.data[5] >> 5), (int)f.data.size());
            if (audio++ > 0) {
                EXPECT_GE(f.ts, last_a);
            }
            last_a = f.ts;
            continue;
        }
        auto slices = rtsptest::h264_slices(f.data);
        ASSERT_EQ(slices.size(), 1u) << "one slice per picture in this stream";
        // NAL type 5 is an IDR slice; a missing key flag fails here just as a false one does.
        EXPECT_EQ(f.type == RTSP_FRAME_VIDEO_KEY, slices[0].first == 5);
        if (first_video) {
            EXPECT_EQ(f.type, RTSP_FRAME_VIDEO_KEY);
            EXPECT_TRUE(f.had_meta);
            EXPECT_EQ(f.meta.nVideoCodec, RTSP_CODEC_H264);
        } else {
            // Compared with the previous picture only, since audio keeps its own last time stamp;
            // equal stamps pass.
            EXPECT_GE(f.ts, last_v);
        }
        first_video = false;
        last_v = f.ts;
        keys += f.type == RTSP_FRAME_VIDEO_KEY ? 1 : 0;
    }
    EXPECT_GE(keys, 2);
    EXPECT_GT(audio, 10);
}

TEST_P(RtspPlayhubPull, UdpRefusedWith461EndsTheSession)
{
    Puller p;
    // The last argument asks for UDP. open() still succeeds, because the refusal arrives later as
    // an event.
    ASSERT_TRUE(p.open(play_url(), "", "", true));
    ASSERT_TRUE(p.wait_final(30000));
    EXPECT_EQ(p.final_event(), RTSP_EVENT_REQUEST_FAILED);
    EXPECT_EQ(RTSP_GetReplyCode(p.handle()), 461);
}
