// Playback of a recording held by another archivist node: its files are
// not on this host, so index and frames come through that node's download
// route (a stand-in on loopback, answering from the recording the packager
// wrote, with the route's body and bearer token).  Every frame arrives as
// recorded; a node that answers short ranges or refuses ends the playback
// without a single wrong byte reaching the player.
#include <httplib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "storage/remote/remote_client.h"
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

// Where the other node keeps its recordings: no such folder here.
const std::string kNodeRoot = "/srv/qorv-other-node";

enum class NodeMode { Whole, ShortRanges, Refuse };

class vodserve_play_remote : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        World &w = setUpWorld();
        s_http = new httplib::Server();
        s_http->Post("/v1/paas/archivist/recordings/download_record_file",
                     [](const httplib::Request &req, httplib::Response &res) {
                         ++s_calls;
                         const std::string auth = req.get_header_value("Authorization");
                         if (auth.rfind("Bearer ", 0) != 0 || std::count(auth.begin(), auth.end(), '.') != 2) {
                             res.status = 401;
                             return;
                         }
                         if (s_mode == NodeMode::Refuse) {
                             res.set_content("{\"code\":1010,\"msg\":\"hard disk error!\"}", "application/json");
                             return;
                         }
                         auto body = nlohmann::json::parse(req.body, nullptr, false);
                         std::string path = body.is_object() ? body.value("file_path", "") : "";
                         if (path.rfind(kNodeRoot + "/", 0) != 0) {
                             res.status = 404;
                             return;
                         }
                         std::string data = qorv::test::read_file(path.substr(kNodeRoot.size()));
                         int64_t offset = body.value("offset", (int64_t)0);
                         int64_t size = body.value("download_size", (int64_t)-1);
                         if (offset < 0 || offset > (int64_t)data.size()) {
                             res.status = 416;
                             return;
                         }
                         std::string part = data.substr((size_t)offset, size < 0 ? std::string::npos : (size_t)size);
                         if (s_mode == NodeMode::ShortRanges && size > 0 && !part.empty()) part.pop_back();
                         if (size > 0) ++s_ranges;
                         res.set_content(part, "application/octet-stream");
                     });
        s_port = s_http->bind_to_any_port("127.0.0.1");
        s_thread = new std::thread([] { s_http->listen_after_bind(); });
        while (!s_http->is_running()) std::this_thread::yield();
        s_keys.SetAll("node-interface-key", "node-interface-key", "node-interface-key");
        s_keys.Expire = 60;
        archivist::storage::remote::RemoteSettings rs;
        rs.port = s_port;
        rs.keys = &s_keys;
        w.storage->remote = std::make_shared<archivist::storage::remote::RemoteClient>(rs);
        // The first recording of devA, as the other node's row names it.
        auto rows = rowsOf(w, "devA");
        ASSERT_EQ(rows.size(), 2u);
        Recording r = rows[0];
        r.FilePath = kNodeRoot + r.FilePath;
        r.ArchivistIP = "127.0.0.1";
        w.source->Override("devR", {r});
        w.tokens->Add("remote", "devR", "2024-03-05 08:14:00", "2024-03-05 09:00:00");
    }
    static void TearDownTestSuite()
    {
        s_http->stop();
        s_thread->join();
        delete s_thread;
        delete s_http;
    }
    void TearDown() override { s_mode = NodeMode::Whole; }

    static inline httplib::Server *s_http = nullptr;
    static inline std::thread *s_thread = nullptr;
    static inline int s_port = 0;
    static inline std::atomic<NodeMode> s_mode{NodeMode::Whole};
    static inline std::atomic<int> s_calls{0}, s_ranges{0};
    static inline svc::config::JWTKeyConfig s_keys;
    World &w = world();
};

TEST_F(vodserve_play_remote, TheNodesRecordingPlaysWholeThroughItsDownloadRoute)
{
    ASSERT_FALSE(std::filesystem::exists(kNodeRoot));
    s_ranges = 0;
    qorv::test::TolmTestClient c;
    ASSERT_EQ(c.connect("127.0.0.1", (uint16_t)w.port), 0);
    ASSERT_EQ(c.handshake("down", "devR", "remote"), 0);
    ASSERT_TRUE(c.wait_until([&] { return c.count(0x0306) > 0; }, 30000));
    EXPECT_TRUE(c.has_cipher());
    auto frames = c.frames();
    const auto &expect = w.recorded[0];
    ASSERT_EQ(frames.size(), expect.size());
    for (size_t i = 0; i < frames.size(); ++i) ASSERT_EQ(frames[i].data, expect[i].data) << "frame " << i;
    EXPECT_GE(s_ranges.load(), 1);
}

// A node whose ranged answers come back one byte short, or that refuses:
// the player gets no frame that is not the recording's, then the
// stream-stop notice (or, when even the index cannot be read, no answer to
// its handshake).
TEST_F(vodserve_play_remote, ShortOrRefusedAnswersEndThePlaybackWithoutWrongBytes)
{
    struct Case {
        NodeMode mode;
        bool answered;
    } cases[] = {{NodeMode::ShortRanges, true}, {NodeMode::Refuse, false}};
    for (const Case &k : cases) {
        s_mode = k.mode;
        qorv::test::TolmTestClient c;
        ASSERT_EQ(c.connect("127.0.0.1", (uint16_t)w.port), 0);
        if (k.answered) {
            ASSERT_EQ(c.handshake("down", "devR", "remote"), 0);
            ASSERT_TRUE(c.wait_until([&] { return c.count(0x0306) > 0; }, 30000));
        } else {
            // Refused, and told so before the close.
            EXPECT_NE(c.handshake("down", "devR", "remote"), 0);
            EXPECT_TRUE(c.wait_until([&] { return c.peer_closed(); }, 10000));
            EXPECT_EQ(c.count(0x0002), 1u);
        }
        auto frames = c.frames();
        const auto &expect = w.recorded[0];
        ASSERT_LT(frames.size(), expect.size());
        for (size_t i = 0; i < frames.size(); ++i) ASSERT_EQ(frames[i].data, expect[i].data) << "frame " << i;
        EXPECT_TRUE(c.wait_until([&] { return c.peer_closed(); }, 10000));
    }
}

}  // namespace
