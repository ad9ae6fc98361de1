// Playback whose recordings are listed through the real query client,
// against a small stand-in of archivist's query route (it answers the rows
// of the recording table the packager filled, and checks the bearer token
// is there); a failing route refuses the handshake; a route that answers
// nothing to new handshakes does not hold up the players already playing.
#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>

#include <nlohmann/json.hpp>
#include <thread>

#include "config/config.h"
#include "service/common/work_pool.h"
#include "tests/vodserve_play_fixture.h"

namespace vodplay {
World &world()
{
    static World *w = new World();
    return *w;
}
}  // namespace vodplay

using namespace vodplay;

namespace {

class vodserve_play_route : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        World &w = setUpWorld();
        s_http = new httplib::Server();
        s_http->Post("/v1/paas/archivist/recordings/query_record_files_all",
                     [&w](const httplib::Request &req, httplib::Response &res) {
                         ++s_calls;
                         if (req.get_header_value("Authorization").rfind("Bearer ", 0) != 0) {
                             res.status = 401;
                             return;
                         }
                         auto body = nlohmann::json::parse(req.body, nullptr, false);
                         std::string device = body.is_object() ? body.value("device_id", "") : "";
                         if (device == "broken") {
                             res.set_content("{\"code\":1003,\"msg\":\"database error\"}", "application/json");
                             return;
                         }
                         if (device == "stall") {
                             // Nothing comes back until the test lets go.
                             std::unique_lock<std::mutex> l(s_stallMu);
                             ++s_stalled;
                             s_stallCv.notify_all();
                             s_stallCv.wait_for(l, std::chrono::seconds(60), [] { return !s_stalling; });
                             res.set_content("{\"code\":1003,\"msg\":\"database error\"}", "application/json");
                             return;
                         }
                         nlohmann::json files = nlohmann::json::array();
                         for (const auto &r : rowsOf(w, device)) {
                             files.push_back({{"record_type", r.RecordType},
                                              {"vosq_provider", r.VosqProvider},
                                              {"bucket_name", r.BucketName},
                                              {"file_path", r.FilePath},
                                              {"zuq_file_name", r.ZuqFileName},
                                              {"qdf_file_name", r.QdfFileName},
                                              {"start_time", r.StartTime},
                                              {"end_time", r.EndTime},
                                              {"file_size", r.FileSize},
                                              {"media_password_cipher", r.MediaPasswordCipher},
                                              {"qdf_offset", 0},
                                              {"qdf_size", 0},
                                              {"encrypt_enable", r.EncryptEnable},
                                              {"iframe_len", r.IframeLen},
                                              {"aframe_len", r.AframeLen},
                                              {"pframe_len", r.PframeLen},
                                              {"archivist_ip", r.ArchivistIP},
                                              {"start_time_ms", 0}});
                         }
                         nlohmann::json reply{{"code", 1000}, {"msg", "success"}, {"data", {{"record_files", files}}}};
                         res.set_content(reply.dump(), "application/json");
                     });
        s_port = s_http->bind_to_any_port("127.0.0.1");
        s_thread = new std::thread([] { s_http->listen_after_bind(); });
        while (!s_http->is_running()) std::this_thread::yield();
        auto &cfg = vodserve::config::GetConfig();
        {
            std::unique_lock<std::shared_mutex> l(cfg.lock);
            cfg.Archivist.FullAddr = "127.0.0.1:" + std::to_string(s_port);
        }
        {
            std::lock_guard<svc::config::JWTKeyConfig> l(cfg.JWTKeyInterface);
            cfg.JWTKeyInterface.Key = cfg.JWTKeyInterface.KeyCurrent = "interface-key-for-tests";
        }
        vodserve::tolm_server::TolmServerOptions so;
        so.listeningIPs = {"127.0.0.1"};
        so.closeDelay = std::chrono::milliseconds(200);
        so.reportPayload = false;
        so.storage = w.storage;
        s_server = new vodserve::tolm_server::TolmServer(so, w.tokens, vodserve::recording_reader::QueryerSource(),
                                                         w.keyPair);
        ASSERT_TRUE(s_server->Start().ok());
        w.tokens->Add("route", "devA", "2024-03-05 08:14:00", "2024-03-05 09:00:00");
        w.tokens->Add("broken", "broken", "2024-03-05 08:14:00", "2024-03-05 09:00:00");
    }
    static void TearDownTestSuite()
    {
        delete s_server;
        s_http->stop();
        s_thread->join();
        delete s_thread;
        delete s_http;
    }
    static inline httplib::Server *s_http = nullptr;
    static inline std::thread *s_thread = nullptr;
    static inline int s_port = 0;
    static inline std::atomic<int> s_calls{0};
    static inline vodserve::tolm_server::TolmServer *s_server = nullptr;
    static inline std::mutex s_stallMu;
    static inline std::condition_variable s_stallCv;
    static inline bool s_stalling = true;
    static inline int s_stalled = 0;
};

TEST_F(vodserve_play_route, RecordingsListedByTheRecordingServicePlayWhole)
{
    qorv::test::TolmTestClient c;
    ASSERT_EQ(c.connect("127.0.0.1", (uint16_t)s_server->Ports()[0]), 0);
    ASSERT_EQ(c.handshake("down", "devA", "route"), 0);
    ASSERT_TRUE(c.wait_until([&] { return c.count(0x0306) > 0; }, 30000));
    size_t total = 0;
    for (const auto &r : world().recorded) total += r.size();
    EXPECT_EQ(c.frames().size(), total);
    EXPECT_GE(s_calls.load(), 1);
}

// Every refused handshake is answered before the close, with a reason the
// player can tell apart: the recording service failing or not answering is
// not an empty period, and neither is a refused token.  The stalled query
// runs out its 30 s while the others are asked.
TEST_F(vodserve_play_route, RefusedHandshakesAreAnsweredWithTheirReason)
{
    World &w = world();
    w.tokens->Add("stalled", "stall", "2024-03-05 08:14:00", "2024-03-05 09:00:00");
    w.tokens->Add("empty", "devA", "2024-03-05 20:00:00", "2024-03-05 21:00:00");
    {
        std::lock_guard<std::mutex> l(s_stallMu);
        s_stalling = true;
    }
    struct Case {
        const char *what, *device, *token, *reason;
        qorv::test::TolmTestClient c;
    } cases[] = {
        {"a stalled recording service", "stall", "stalled", "recording service unavailable", {}},
        {"a refusing recording service", "broken", "broken", "recording service unavailable", {}},
        {"a token not issued", "devA", "never-issued", "token refused", {}},
        {"a period without recordings", "devA", "empty", "no recording in the period", {}},
    };
    for (Case &k : cases) {
        ASSERT_EQ(k.c.connect("127.0.0.1", (uint16_t)s_server->Ports()[0]), 0) << k.what;
        std::string body = nlohmann::json{{"mode", "vod"}, {"stream_name", k.device}, {"token", k.token},
                                          {"public_key", k.c.rsa().get_public_key()}}
                               .dump();
        std::vector<uint8_t> m = {0x00, 0x01, uint8_t(body.size() >> 24), uint8_t(body.size() >> 16),
                                  uint8_t(body.size() >> 8), uint8_t(body.size())};
        m.insert(m.end(), body.begin(), body.end());
        ASSERT_EQ(k.c.send_bytes(m), 0) << k.what;
    }
    for (Case &k : cases) {
        EXPECT_TRUE(k.c.wait_until([&] { return k.c.peer_closed(); }, 90000)) << k.what;
        ASSERT_EQ(k.c.count(0x0002), 1u) << k.what;
        for (const auto &msg : k.c.messages()) {
            if (msg.type != 0x0002) continue;
            auto j = nlohmann::json::parse(msg.payload(), nullptr, false);
            ASSERT_TRUE(j.is_object()) << k.what << " " << msg.payload();
            EXPECT_EQ(j.value("result", 0), -1) << k.what;
            EXPECT_EQ(j.value("reason", ""), k.reason) << k.what;
        }
        EXPECT_EQ(k.c.frames().size(), 0u) << k.what;
    }
    {
        std::lock_guard<std::mutex> l(s_stallMu);
        s_stalling = false;
    }
    s_stallCv.notify_all();
}

// 500 players play a long recording while the recording service answers
// nothing to the handshakes that come after them (more of them than the
// control pool has threads): each player stays connected, its heartbeats
// are answered and its frames keep coming for longer than the read
// deadline, which a player whose messages were not read would outlast.
// The deadline and the stall are shorter than in service (3 s and 8 s
// instead of 60 s), in the same proportion; the query waits as in service.
TEST_F(vodserve_play_route, PlayersKeepPlayingWhileTheRecordingServiceStallsNewHandshakes)
{
    World &w = world();
    // 60 s of small frames, so that every player is still playing after
    // the stall.
    qorv::test::H264Params hp;
    hp.duration_ms = 60000;
    hp.fps = 5;
    hp.gop = 10;
    hp.width = 160;
    hp.height = 120;
    const int64_t base = kStartMs + 3600 * 1000LL;
    record(w, "devLong", qorv::test::h264_frames(hp), base);
    w.tokens->Add("long", "devLong", "2024-03-05 09:14:00", "2024-03-05 09:30:00");
    w.tokens->Add("stall", "stall", "2024-03-05 09:14:00", "2024-03-05 09:30:00");
    {
        std::lock_guard<std::mutex> l(s_stallMu);
        s_stalling = true;
        s_stalled = 0;
    }
    vodserve::tolm_server::TolmServerOptions so;
    so.listeningIPs = {"127.0.0.1"};
    so.maxConnections = 2048;
    so.readTimeout = std::chrono::seconds(3);
    so.closeDelay = std::chrono::milliseconds(100);
    so.reportPayload = false;
    so.storage = w.storage;
    vodserve::tolm_server::TolmServer server(so, w.tokens, vodserve::recording_reader::QueryerSource(), w.keyPair);
    ASSERT_TRUE(server.Start().ok());
    const uint16_t port = (uint16_t)server.Ports().at(0);

    qorv::test::TolmTestClient keyHolder;  // only its public key is used
    auto message = [](uint16_t type, const std::string &body) {
        std::vector<uint8_t> m = {uint8_t(type >> 8), uint8_t(type), uint8_t(body.size() >> 24),
                                  uint8_t(body.size() >> 16), uint8_t(body.size() >> 8), uint8_t(body.size())};
        m.insert(m.end(), body.begin(), body.end());
        return m;
    };
    auto hello = [&](const std::string &device, const std::string &token) {
        return message(0x0001, nlohmann::json{{"mode", "vod"}, {"stream_name", device}, {"token", token},
                                              {"public_key", keyHolder.rsa().get_public_key()}}
                                   .dump());
    };
    const auto ping = message(0x0401, "{\"timeout\":30}");
    struct Peer {
        int fd = -1;
        std::vector<uint8_t> in;
        size_t answers = 0, frames = 0, pongs = 0;
        bool eof = false;
    };
    auto sendAll = [](int fd, const std::vector<uint8_t> &m) {
        return ::send(fd, m.data(), m.size(), MSG_NOSIGNAL) == (ssize_t)m.size();
    };
    auto open = [&](Peer &p, const std::vector<uint8_t> &first) {
        p.fd = qorv::test::tolm_test_connect("127.0.0.1", port, 5000);
        if (p.fd < 0 || !sendAll(p.fd, first)) return false;
        fcntl(p.fd, F_SETFL, fcntl(p.fd, F_GETFL) | O_NONBLOCK);
        return true;
    };
    std::vector<uint8_t> buf(65536);
    // Reads what each peer has and counts its whole messages.
    auto pump = [&](std::vector<Peer> &peers, int waitMs) {
        std::vector<pollfd> pfds;
        for (auto &p : peers)
            if (!p.eof) pfds.push_back(pollfd{p.fd, POLLIN, 0});
        if (!pfds.empty()) ::poll(pfds.data(), pfds.size(), waitMs);
        for (auto &p : peers) {
            if (p.eof) continue;
            while (true) {
                ssize_t n = ::recv(p.fd, buf.data(), buf.size(), 0);
                if (n > 0) {
                    p.in.insert(p.in.end(), buf.begin(), buf.begin() + n);
                    continue;
                }
                if (n == 0 || (errno != EAGAIN && errno != EINTR)) p.eof = true;
                break;
            }
            size_t off = 0;
            while (p.in.size() - off >= 6) {
                const uint8_t *h = p.in.data() + off;
                uint16_t type = uint16_t(h[0] << 8 | h[1]);
                uint32_t len = uint32_t(h[2]) << 24 | uint32_t(h[3]) << 16 | uint32_t(h[4]) << 8 | h[5];
                if (p.in.size() - off < 6 + (size_t)len) break;
                if (type == 0x0002) p.answers++;
                if (type == 0x0102) p.frames++;
                if (type == 0x0402) p.pongs++;
                off += 6 + len;
            }
            p.in.erase(p.in.begin(), p.in.begin() + (ptrdiff_t)off);
        }
    };

    constexpr int kPlayers = 500, kBatch = 25;
    std::vector<Peer> players;
    players.reserve(kPlayers);
    auto lastPing = std::chrono::steady_clock::now();
    auto heartbeat = [&] {
        if (std::chrono::steady_clock::now() - lastPing < std::chrono::milliseconds(500)) return;
        lastPing = std::chrono::steady_clock::now();
        for (auto &p : players)
            if (!p.eof) (void)sendAll(p.fd, ping);
    };
    auto everyone = [&](const std::function<bool(const Peer &)> &pred) {
        return std::all_of(players.begin(), players.end(), pred);
    };
    // The players come a batch at a time, each batch once the one before
    // plays, so that none waits for its answer near the read deadline.
    const auto playing = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (players.size() < (size_t)kPlayers && std::chrono::steady_clock::now() < playing) {
        for (int i = 0; i < kBatch; ++i) {
            players.emplace_back();
            ASSERT_TRUE(open(players.back(), hello("devLong", "long")));
        }
        while (std::chrono::steady_clock::now() < playing &&
               !everyone([](const Peer &p) { return p.eof || (p.answers == 1 && p.frames > 0); })) {
            pump(players, 100);
            heartbeat();
        }
    }
    ASSERT_EQ(players.size(), (size_t)kPlayers);
    ASSERT_TRUE(everyone([](const Peer &p) { return !p.eof && p.answers == 1 && p.frames > 0; }))
        << "not every player is playing";

    // New handshakes whose recording list does not come, more than the
    // control pool has threads.
    std::vector<Peer> stalled(vodserve::common::kControlPoolThreads + 8);
    for (auto &p : stalled) ASSERT_TRUE(open(p, hello("stall", "stall")));
    {
        std::unique_lock<std::mutex> l(s_stallMu);
        ASSERT_TRUE(s_stallCv.wait_for(l, std::chrono::seconds(30), [] { return s_stalled >= 8; }));
    }
    std::vector<size_t> framesBefore, pongsBefore;
    for (const auto &p : players) {
        framesBefore.push_back(p.frames);
        pongsBefore.push_back(p.pongs);
    }
    // Half way through the stall the pongs of a heartbeat sent after its
    // start have all come; at its end a read deadline's worth later as well.
    const auto stallStart = std::chrono::steady_clock::now();
    std::vector<size_t> framesMid, pongsMid;
    bool mid = false;
    while (std::chrono::steady_clock::now() - stallStart < std::chrono::seconds(8)) {
        pump(players, 100);
        pump(stalled, 0);
        heartbeat();
        if (!mid && std::chrono::steady_clock::now() - stallStart >= std::chrono::seconds(4)) {
            mid = true;
            for (const auto &p : players) {
                framesMid.push_back(p.frames);
                pongsMid.push_back(p.pongs);
            }
        }
    }
    {
        std::lock_guard<std::mutex> l(s_stallMu);
        EXPECT_GE(s_stalled, 8);
        s_stalling = false;
    }
    s_stallCv.notify_all();
    ASSERT_TRUE(mid);
    int cut = 0, deaf = 0, frozen = 0;
    for (size_t i = 0; i < players.size(); ++i) {
        const Peer &p = players[i];
        if (p.eof) cut++;
        if (pongsMid[i] <= pongsBefore[i] || p.pongs <= pongsMid[i]) deaf++;
        if (framesMid[i] <= framesBefore[i] || p.frames <= framesMid[i]) frozen++;
    }
    EXPECT_EQ(cut, 0) << "players disconnected during the stall";
    EXPECT_EQ(deaf, 0) << "players whose heartbeats went unanswered during the stall";
    EXPECT_EQ(frozen, 0) << "players without frames during the stall";
    // The stalled handshakes end once the list comes (refused, with the
    // answer that says so: the list failed), and the players still play.
    const auto refused = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < refused &&
           !std::all_of(stalled.begin(), stalled.end(), [](const Peer &p) { return p.eof; })) {
        pump(stalled, 100);
        pump(players, 0);
        heartbeat();
    }
    for (const auto &p : stalled) {
        EXPECT_TRUE(p.eof);
        EXPECT_EQ(p.answers, 1u);
    }
    EXPECT_TRUE(everyone([](const Peer &p) { return !p.eof; }));
    for (auto &p : players) ::close(p.fd);
    for (auto &p : stalled) ::close(p.fd);
    server.Stop();
}

}  // namespace
