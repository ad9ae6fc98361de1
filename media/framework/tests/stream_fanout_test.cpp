// The framework's Source handing frames to many RTSP players: each player
// still in the stream when its turn comes gets the frame once, while players
// leave during the fan-out (themselves, or others before or after them).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/tolm_config.h"
#include "net/tolm_server.h"
#include "stream/source.h"
#include "tests/stream_test_kinds.h"
#include "tolm/ostnet_message.h"
#include "tolm/tolm_message.h"
#include "tests/support/socket_wait.h"

namespace {

// Sends two frames through one Source to 8 and then 700 joined players while three of them drop
// out from inside on_message(). Each player counts its frames and may carry a one-shot task that
// closes itself or another player in the middle of the Source's walk. The tasks are set before the
// first send, and afterwards each count is compared with what the player's place in the join order
// allows. Closing takes a player out of the Source but leaves the object alive, so its count can
// still be read.
class CountingRtspPlayer : public TolmPlayerConnection {
public:
    CountingRtspPlayer(TolmServer *server, Source *source)
        : TolmPlayerConnection(qorv::test::lone_socket(), 4001, CONN_RTSP, server, true)
    {
        m_source = source;
        m_role = TOLM_ROLE_CLIENT;
    }
    ~CountingRtspPlayer() override { leave(); }
    const PlayerRules &player_rules() const override { return streamtest::DIRECT_PLAYER; }
    void join()
    {
        m_source->add_player(this);
        m_joined = true;
    }
    void leave()
    {
        // The flag makes leaving repeatable: conn_close(), the test's cleanup and the destructor
        // may all come here, and the Source must not be asked to remove a player it no longer has.
        if (m_joined) m_source->del_player(this);
        m_joined = false;
    }
    int start(TolmWorker *) override { return 0; }
    int start_client(TolmWorker *, const std::string &, const std::string &, const std::string &) override { return 0; }
    void conn_close() override
    {
        leave();
        clear_fd();
    }
    int parse_message(char *, int) override { return 0; }
    using TolmPlayerConnection::on_message;
    int on_message(OstnetSharedPtrMessage *msg, bool key) override
    {
        (void)key;
        if (msg != nullptr) ++frames;
        if (task) {
            // Emptied before the call, so the task runs for the first frame only and the second
            // pass closes nobody.
            auto t = std::move(task);
            task = nullptr;
            t();
        }
        return 0;
    }
    int frames = 0;
    std::function<void()> task;
    bool m_joined = false;
};

std::unique_ptr<OstnetSharedPtrMessage> frame_message()
{
    char *buf = new char[16]();
    auto m = std::make_unique<OstnetSharedPtrMessage>();
    m->create(buf, 16);
    m->set_data_type(TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME);
    return m;
}

}  // namespace

TEST(StreamFanout, RtspPlayersLeavingDuringAFanOutAreSkippedAndTheRestServed)
{
    struct Case {
        const char *name;
        size_t players;
    };
    for (const Case &c : std::vector<Case>{{"small", 8}, {"large", 700}}) {
        TolmConfig config;
        TolmServer server{config};
        Source source("live", "DEV_FAN_2", nullptr);
        std::vector<std::unique_ptr<CountingRtspPlayer>> p;
        for (size_t i = 0; i < c.players; ++i) {
            p.push_back(std::make_unique<CountingRtspPlayer>(&server, &source));
            p.back()->join();
        }
        // With 8 players, player 1 closes player 6 ahead of its turn, player 4 closes itself, and
        // player 5 closes player 0 after its turn. So 6 gets no frame, 4 and 0 get one, the others
        // two, and 5 players remain.
        const size_t later = c.players - 2, self = c.players / 2, earlier = 0;
        p[1]->task = [&]() { p[later]->conn_close(); };
        p[self]->task = [&]() { p[self]->conn_close(); };
        p[self + 1]->task = [&]() { p[earlier]->conn_close(); };
        auto m = frame_message();
        ASSERT_EQ(source.send_to_all_client(m.get(), true), 0);
        ASSERT_EQ(source.send_to_all_client(m.get(), false), 0);
        for (size_t i = 0; i < c.players; ++i) {
            int want = i == later ? 0 : (i == self || i == earlier) ? 1 : 2;
            EXPECT_EQ(p[i]->frames, want) << c.name << " player " << i;
        }
        EXPECT_EQ(source.get_player_count(streamtest::DIRECT_PLAYER), c.players - 3) << c.name;
        for (auto &x : p) x->leave();
    }
}
