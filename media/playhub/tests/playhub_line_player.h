// playhub's server with test players behind its RTSP listener for the
// in-process pull tests: a player names its stream with a first line
// "PLAY <device id>" and takes the matching live token, the way an RTSP
// player's DESCRIBE or an RTMP play command does, then joins the stream's
// Source on its worker.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/tolm_server.h"
#include "playhub_server.h"
#include "rtmp/rtmp_packager.h"
#include "rtsp/rtsp_player_connection.h"
#include "tests/stream_test_player.h"
#include "tests/support/tolm_test_client.h"

namespace playhub_test {

class LinePlayer : public streamtest::TestPlayer {
public:
    // `inner_addr`: the address of the stream's device side in the token.
    LinePlayer(TolmServer *server, int fd, int log_handle, streamtest::PlayerKind kind,
               std::shared_ptr<streamtest::PlayerProbe> probe, std::string inner_addr)
        : TestPlayer(server, fd, log_handle, make_setup(kind), std::move(probe)),
          m_protocol(kind == streamtest::PlayerKind::Rtmp ? "rtmp" : "rtsp"),
          m_inner(std::move(inner_addr))
    {
    }

    // playhub's own kinds: the stream hub treats the player as it treats
    // playhub's RTMP or RTSP players.
    const PlayerRules &player_rules() const override
    {
        return m_setup.kind == streamtest::PlayerKind::Rtmp ? RTMP_PLAYER_RULES : RTSP_PLAYER_RULES;
    }

    int parse_message(char *data, int len) override
    {
        if (is_handed_over()) return 0;
        m_line.append(data, static_cast<size_t>(len));
        size_t nl = m_line.find('\n');
        if (nl == std::string::npos) return m_line.size() > 256 ? -1 : 0;
        std::string line = m_line.substr(0, nl);
        if (line.rfind("PLAY ", 0) != 0) return -1;
        on_named();
        TokenParam p;
        p.device_id = line.substr(5);
        p.channel_id = 1;
        p.stream_type = 1;
        p.play_mode = "live";
        p.access_mode = "PublicCloud";
        p.inner_addr = m_inner;
        p.user_id = "user-1";
        p.tenant_id = "tenant-1";
        p.link_key = "lk-" + p.device_id;
        TokenParamSync(p);
        m_setup.stream_name = m_identity.stream_name;
        return m_server->tolm_connection_complete(m_protocol, m_identity.stream_name, this);
    }

protected:
    // On the server thread, once the line named the stream.
    virtual void on_named() {}

private:
    static Setup make_setup(streamtest::PlayerKind kind)
    {
        Setup s;
        s.play_mode = "live";
        s.generate_pull_url = true;
        s.kind = kind;
        return s;
    }

    const char *m_protocol;
    std::string m_inner;
    std::string m_line;
};

// The server: every connection of its RTSP listener is a player that
// make_player builds around a new probe; the others are playhub's own.
class LinePlayerServer : public PlayhubServer {
public:
    using PlayhubServer::PlayhubServer;
    TolmConnection *create_connection(int type, int fd, int log_handle) override
    {
        if (type != TOLM_LISTENER_RTSP) return PlayhubServer::create_connection(type, fd, log_handle);
        auto probe = std::make_shared<streamtest::PlayerProbe>();
        {
            std::lock_guard<std::mutex> l(mu);
            probes.push_back(probe);
        }
        return make_player(fd, log_handle, std::move(probe));
    }

    std::shared_ptr<streamtest::PlayerProbe> probe(size_t i)
    {
        std::lock_guard<std::mutex> l(mu);
        return i < probes.size() ? probes[i] : nullptr;
    }

    // A player of `device` on the RTSP listener at `port`: its socket goes
    // to `clients`, and the call returns once player `index` started.
    // Fatal failures stop the caller (ASSERT_NO_FATAL_FAILURE).
    void connect_player(uint16_t port, const std::string &device, size_t index, std::vector<int> &clients)
    {
        int fd = qorv::test::tolm_test_connect("127.0.0.1", port, 2000);
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
        const std::string line = "PLAY " + device + "\n";
        ASSERT_EQ(send(fd, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
        ASSERT_TRUE(streamtest::wait_for([&]() { return probe(index) && probe(index)->started.load(); }, 5000));
    }

    std::string inner_addr;  // what the players put in their tokens

protected:
    // On the server thread, like create_connection.
    virtual TolmConnection *make_player(int fd, int log_handle, std::shared_ptr<streamtest::PlayerProbe> probe) = 0;

    std::mutex mu;
    std::vector<std::shared_ptr<streamtest::PlayerProbe>> probes;
};

}  // namespace playhub_test
