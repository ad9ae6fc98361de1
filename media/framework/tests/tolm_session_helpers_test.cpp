// What every Tolm session uses alike: turning message objects into queued
// shared messages, dropping queued frames for a slow peer, and the start-up
// command line of the server programs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/tolm_startup.h"
#include "config/tolm_config.h"
#include "net/tolm_connection.h"
#include "net/tolm_server.h"
#include "net/tolm_worker.h"
#include "net_test_util.h"
#include "tolm/ostnet_message.h"
#include "tolm/tolm_message.h"
#include "tolm/tolm_shared_message.h"

using namespace nettest;

namespace {

std::string bytes_of(OstnetSharedPtrMessage *m) { return std::string(m->data(), (size_t)m->data_len()); }

TEST(TolmSharedMessage, HeaderOnlyAndJsonMessagesBecomeWholeWireMessages)
{
    // A header-only message: its encoder needs a caller buffer.
    TolmMessagePayloadLiveReqIFrame iframe;
    std::unique_ptr<OstnetSharedPtrMessage> m(tolm_make_shared_message(iframe));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->get_data_type(), TOLM_MESSAGE_TYPE_CMD_LIVE_REQ_I_FRAME);
    EXPECT_EQ(bytes_of(m.get()), std::string("\x02\x09\x00\x00\x00\x00", 6));

    // A JSON message decodes back to what was put in.
    TolmMessageHeartBeatPong pong;
    pong.set_heart_beat(30);
    m.reset(tolm_make_shared_message(pong));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->get_data_type(), TOLM_MESSAGE_TYPE_HEARTBEAT_PONG);
    TolmMessageHeartBeatPong back;
    ASSERT_TRUE(back.decoder(m->data(), m->data_len()));
    EXPECT_EQ(back.get_heart_beat(), 30);
    EXPECT_EQ(back.get_payload_len() + TOLM_HEADER_SIZE, (uint32_t)m->data_len());
}

TEST(TolmSharedMessage, EventNoticeCarriesItsTypeAndEvent)
{
    struct Case {
        uint16_t type;
        int32_t event;
    } cases[] = {{0x030F, 0x030F}, {0x030A, 0x030A}, {0x0311, 0x0311}, {0x0301, -7}};
    for (const Case &c : cases) {
        std::unique_ptr<OstnetSharedPtrMessage> m(tolm_make_event_message(c.type, c.event));
        ASSERT_NE(m, nullptr) << c.type;
        EXPECT_EQ(m->get_data_type(), c.type);
        TolmMessageEventNotify back;
        ASSERT_TRUE(back.decoder(m->data(), m->data_len())) << c.type;
        EXPECT_EQ(back.get_msg_type(), c.type);
        EXPECT_EQ(back.get_nitify_event(), c.event);
    }
}

TEST(TolmSharedMessage, RawBytesAreCopiedAsTheyCame)
{
    const std::string wire("\x01\x04\x00\x00\x00\x03\x00\xff\x7f", 9);
    std::unique_ptr<OstnetSharedPtrMessage> m(tolm_make_bytes_message(wire.data(), (int)wire.size(), 0x0104));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->get_data_type(), 0x0104);
    EXPECT_EQ(bytes_of(m.get()), wire);

    m.reset(tolm_make_bytes_message(nullptr, 0, 0x0209));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->data_len(), 0);

    EXPECT_EQ(tolm_make_bytes_message(nullptr, 5, 0x0104), nullptr);
    EXPECT_EQ(tolm_make_bytes_message(wire.data(), -1, 0x0104), nullptr);
}

// A test connection that lets the test call the queue helper.
class HelperConn : public TestConn {
public:
    using TestConn::TestConn;
    using TolmConnection::drop_queued_frames;
    using TolmConnection::make_media_passwd_message;
};

std::string read_all(int fd, size_t want, int ms)
{
    std::string out;
    while (out.size() < want) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) break;
        char buf[256];
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) break;
        out.append(buf, (size_t)n);
    }
    return out;
}

TEST(TolmSessionQueue, DroppingFramesKeepsNoticesInOrderAndTheByteCount)
{
    TolmConfig config;
    TolmServer server{config};
    TolmWorker worker{3000, false};
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    auto probe = std::make_shared<ConnProbe>();
    auto *conn = new HelperConn(sv[0], &server, probe);
    conn->set_worker(&worker);

    struct Item {
        std::string bytes;
        int type;
    } items[] = {{"frame-one;", 0x0102}, {"abort;", 0x030F}, {"frame-2;", 0x0102},
                 {"pw;", 0x0103},        {"frame3;", 0x0102}, {"pong;", 0x0402}};
    for (const Item &i : items) ASSERT_EQ(conn->add_send_data(i.bytes.data(), (int)i.bytes.size(), i.type), 0);
    ASSERT_EQ(conn->get_send_queue_size(), 6u);

    conn->drop_queued_frames();
    const std::string kept = "abort;pw;pong;";
    EXPECT_EQ(conn->get_send_queue_size(), 3u);
    // The payload left and the objects of the three messages.
    EXPECT_EQ(conn->get_queued_bytes(), kept.size() + 3 * TOLM_QUEUED_MESSAGE_OVERHEAD);
    EXPECT_EQ(conn->get_queued_media_count(), 0u);
    EXPECT_EQ(conn->get_queued_control_count(), 3u);

    // Nothing but frames: dropping again changes nothing.
    conn->drop_queued_frames();
    EXPECT_EQ(conn->get_send_queue_size(), 3u);

    EXPECT_EQ(conn->send_timer(), 0);
    EXPECT_EQ(read_all(sv[1], kept.size(), 2000), kept);
    EXPECT_EQ(conn->get_queued_bytes(), 0u);
    conn->destroy();
    close(sv[1]);
}

TEST(TolmSessionPasswd, MediaPasswordIsSealedForTheClientKey)
{
    TolmConfig config;
    TolmServer server{config};
    ASSERT_EQ(server.get_rsa().generate_rsa_key(), 0);
    const std::string client_key = server.get_rsa_public_key();
    ASSERT_FALSE(client_key.empty());
    auto probe = std::make_shared<ConnProbe>();
    auto *conn = new HelperConn(-1, &server, probe);

    std::unique_ptr<OstnetSharedPtrMessage> m(conn->make_media_passwd_message(client_key, "pw-0123456789"));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->get_data_type(), TOLM_MESSAGE_TYPE_ZUQ_MEDIA_ECRYPT_PASSWD);
    TolmUserData ud(TOLM_MESSAGE_TYPE_ZUQ_MEDIA_ECRYPT_PASSWD);
    ASSERT_TRUE(ud.decoder(m->data(), m->data_len()));
    int clen = 0;
    const char *cipher = ud.get_user_data(clen);
    ASSERT_NE(cipher, nullptr);
    unsigned char plain[TOLM_MAX_USER_DATA_LEN];
    int plen = (int)sizeof(plain);
    ASSERT_EQ(server.get_rsa().decrypt_by_rsa_private_key((const unsigned char *)cipher, clen, plain, plen), 0);
    EXPECT_EQ(std::string((const char *)plain, (size_t)plen), "pw-0123456789");

    // Nothing to seal, or no key to seal it with.
    EXPECT_EQ(conn->make_media_passwd_message(client_key, ""), nullptr);
    EXPECT_EQ(conn->make_media_passwd_message("", "pw"), nullptr);
    EXPECT_EQ(conn->make_media_passwd_message("not a key", "pw"), nullptr);
    conn->destroy();
}

TEST(TolmStartup, CommandLine)
{
    struct Case {
        std::vector<std::string> args;
        bool go_on;
        int exit_code;
        std::string config_file;
        bool version_printed;
    } cases[] = {
        {{"prog"}, false, 0, "", false},
        {{"prog", "-c"}, false, 1, "", false},
        {{"prog", "-c", "/etc/a.yaml"}, true, 0, "/etc/a.yaml", false},
        {{"prog", "-c", "/a.yaml", "-c", "/b.yaml"}, true, 0, "/b.yaml", false},
        {{"prog", "-v"}, false, 0, "", true},
        {{"prog", "-c", "/a.yaml", "-v"}, false, 0, "/a.yaml", true},
        {{"prog", "-x"}, true, 0, "", false},
    };
    for (const Case &c : cases) {
        std::vector<char *> argv;
        std::vector<std::string> store = c.args;
        for (std::string &s : store) argv.push_back(&s[0]);
        argv.push_back(nullptr);
        std::string version = "1.2.3";
        std::string config;
        int exit_code = -99;
        bool go_on = tolm_startup_command_line((int)c.args.size(), argv.data(), version, " build at:X", config,
                                               exit_code);
        std::string label = c.args.size() > 1 ? c.args[1] : "(none)";
        EXPECT_EQ(go_on, c.go_on) << label;
        EXPECT_EQ(exit_code, c.exit_code) << label;
        EXPECT_EQ(config, c.config_file) << label;
        EXPECT_EQ(version, c.version_printed ? "1.2.3 build at:X" : "1.2.3") << label;
    }
}

}  // namespace
