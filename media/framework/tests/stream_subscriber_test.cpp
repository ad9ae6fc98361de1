// The stream hub keeps its players by connection id: a player whose socket
// number was released and taken again by a newcomer is still a player of its
// own, and so is the newcomer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "config/tolm_config.h"
#include "net/tolm_server.h"
#include "stream/source.h"
#include "tests/stream_test_kinds.h"
#include "tolm/ostnet_message.h"
#include "tolm/tolm_message.h"

namespace {

// A socket with the number `at` when that number is free (else the lowest
// free one above it); the other end is closed at once.
int socket_at(int at)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return -1;
    close(sv[1]);
    if (at < 0 || sv[0] == at) return sv[0];
    int fd = fcntl(sv[0], F_DUPFD_CLOEXEC, at);
    close(sv[0]);
    return fd;
}

enum class Kind { Rtmp, Rtsp, Http };

const PlayerRules &rules_of(Kind k)
{
    return k == Kind::Rtmp ? streamtest::PACKAGED_PLAYER : k == Kind::Rtsp ? streamtest::DIRECT_PLAYER : streamtest::HTTP_API_CONN;
}

class Player : public TolmPlayerConnection {
public:
    Player(TolmServer *server, Source *source, Kind kind, int fd)
        : TolmPlayerConnection(fd, 3001, kind == Kind::Rtmp ? CONN_RTMP : kind == Kind::Rtsp ? CONN_RTSP : CONN_HTTPD,
                               server, true),
          m_kind(kind)
    {
        m_source = source;
        m_role = TOLM_ROLE_CLIENT;
    }
    const PlayerRules &player_rules() const override { return rules_of(m_kind); }
    void join() { m_source->add_player(this); }
    void leave() { m_source->del_player(this); }
    int start(TolmWorker *) override { return 0; }
    int start_client(TolmWorker *, const std::string &, const std::string &, const std::string &) override { return 0; }
    void conn_close() override { clear_fd(); }
    int parse_message(char *, int) override { return 0; }
    using TolmPlayerConnection::on_message;
    int on_message(OstnetSharedPtrMessage *, bool) override
    {
        ++frames;
        return 0;
    }
    int notify_client_device_online() override
    {
        ++online;
        return 0;
    }

    Kind m_kind;
    int frames = 0;
    int online = 0;
};

size_t count_of(const Source &s, Kind k)
{
    return s.get_player_count(rules_of(k));
}

}  // namespace

TEST(StreamSubscribers, APlayerOnAReusedSocketNumberIsAPlayerOfItsOwn)
{
    TolmConfig config;
    TolmServer server{config};
    for (Kind kind : {Kind::Rtmp, Kind::Rtsp, Kind::Http}) {
        SCOPED_TRACE(static_cast<int>(kind));
        Source source("live", "DEV1_0_01", nullptr);
        Player old_player(&server, &source, kind, socket_at(-1));
        const int number = old_player.get_fd();
        ASSERT_GE(number, 0);
        old_player.join();
        // Its socket is released before it leaves; a newcomer gets the number.
        old_player.conn_close();
        Player newcomer(&server, &source, kind, socket_at(number));
        ASSERT_EQ(newcomer.get_fd(), number);
        newcomer.join();
        EXPECT_EQ(count_of(source, kind), 2u);

        source.notify_client_device_online();
        EXPECT_EQ(old_player.online, 1);
        EXPECT_EQ(newcomer.online, 1);

        // The old one leaves; the newcomer stays and still gets the stream.
        old_player.leave();
        EXPECT_EQ(count_of(source, kind), 1u);
        source.notify_client_device_online();
        EXPECT_EQ(newcomer.online, 2);
        EXPECT_EQ(old_player.online, 1);
        if (kind == Kind::Rtsp) {
            char *bytes = new char[8]();
            OstnetSharedPtrMessage frame;
            frame.create(bytes, 8);
            frame.set_data_type(TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME);
            source.send_to_all_client(&frame, true);
            EXPECT_EQ(newcomer.frames, 1);
            EXPECT_EQ(old_player.frames, 0);
        }
        newcomer.leave();
        EXPECT_EQ(source.get_client_count(), 0u);
        EXPECT_TRUE(source.is_idle());
    }
}
