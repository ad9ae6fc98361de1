// Playback whose recordings are listed through the real query client,
// against a small stand-in of archivist's query route (it answers the rows
// of the recording table the packager filled, and checks the bearer token
// is there); a failing route refuses the handshake.
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "config/config.h"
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

TEST_F(vodserve_play_route, ARefusedQueryRefusesTheHandshake)
{
    qorv::test::TolmTestClient c;
    ASSERT_EQ(c.connect("127.0.0.1", (uint16_t)s_server->Ports()[0]), 0);
    std::string body = nlohmann::json{{"mode", "vod"}, {"stream_name", "broken"}, {"token", "broken"},
                                      {"public_key", c.rsa().get_public_key()}}
                           .dump();
    std::vector<uint8_t> m = {0x00, 0x01, uint8_t(body.size() >> 24), uint8_t(body.size() >> 16),
                              uint8_t(body.size() >> 8), uint8_t(body.size())};
    m.insert(m.end(), body.begin(), body.end());
    ASSERT_EQ(c.send_bytes(m), 0);
    EXPECT_TRUE(c.wait_until([&] { return c.peer_closed(); }, 10000));
    EXPECT_EQ(c.count(0x0002), 0u);
}

}  // namespace
