// The transports' shared stream hub: its clients in join order whatever
// their sockets, walks that survive clients leaving, and the media password
// re-wrapped per client and wiped when it goes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/tolm_connection.h"
#include "tests/support/log_capture.h"
#include "tolm/ostnet_message.h"
#include "transport/transport_source.h"

namespace {

class Hub;

// A client session without a socket: it records the messages it is given.
class Client : public TolmConnection {
public:
    explicit Client(const std::string &key = std::string()) : TolmConnection(-1, 4001, CONN_TOLM, nullptr, false)
    {
        m_identity.public_key = key;
        m_role = TOLM_ROLE_CLIENT;
    }
    int start(TolmWorker *) override { return 0; }
    int start_client(TolmWorker *, const std::string &, const std::string &, const std::string &) override { return 0; }
    void conn_close() override {}
    int parse_message(char *, int) override { return 0; }
    int on_message(OstnetSharedPtrMessage *msg, bool) override
    {
        received.emplace_back((const char *)msg->data(), (size_t)msg->data_len());
        if (on_receive) on_receive();
        return 0;
    }
    const std::string &key() const { return m_identity.public_key; }
    std::vector<std::string> received;
    std::function<void()> on_receive;
};

// A hub whose password message is "<key>:<password>"; a key "bad" fails.
class Hub : public TransportSource {
public:
    Hub() : TransportSource("live", "D_001_00", nullptr) {}
    int client_passwd_msg(TolmConnection *client, OstnetSharedPtrMessage **out) override
    {
        const std::string &key = static_cast<Client *>(client)->key();
        if (key.empty()) return 0;
        if (key == "bad") return -1;
        *out = message(key + ":" + get_passwd());
        return 1;
    }
    static OstnetSharedPtrMessage *message(const std::string &text)
    {
        char *buf = new char[text.size() + 1];
        memcpy(buf, text.data(), text.size());
        auto *msg = new OstnetSharedPtrMessage();
        msg->create(buf, (int)text.size());
        return msg;
    }
};

// Sessions whose sockets are gone (-1, as in a hand-over that failed, or a
// session that closed) are still distinct clients: each one joins and is
// served (a hub keyed by socket kept only the first of them).
TEST(TransportSource, ClientsAreKeptInJoinOrderWhateverTheirSockets)
{
    Hub hub;
    Client a, b, c;
    EXPECT_TRUE(hub.add_client(&a));
    EXPECT_TRUE(hub.add_client(&b));
    EXPECT_TRUE(hub.add_client(&c));
    EXPECT_FALSE(hub.add_client(&b)) << "once only";
    EXPECT_FALSE(hub.add_client(nullptr));
    EXPECT_EQ(hub.client_count(), 3u);
    EXPECT_EQ(hub.first_client(), &a);
    std::unique_ptr<OstnetSharedPtrMessage> m(Hub::message("frame"));
    EXPECT_EQ(hub.send_to_all_client(m.get(), true), 0);
    for (Client *x : {&a, &b, &c}) EXPECT_EQ(x->received, std::vector<std::string>{"frame"});
    std::vector<TolmConnection *> order;
    hub.for_each_client([&](TolmConnection *x) { order.push_back(x); });
    EXPECT_EQ(order, (std::vector<TolmConnection *>{&a, &b, &c}));

    EXPECT_TRUE(hub.del_client(&b));
    EXPECT_FALSE(hub.del_client(&b));
    EXPECT_FALSE(hub.has_client(&b));
    EXPECT_EQ(hub.client_count(), 2u);
    EXPECT_FALSE(hub.is_idle());
    hub.del_client(&a);
    hub.del_client(&c);
    EXPECT_TRUE(hub.is_idle());
}

// A client may leave, or make another leave, while the hub walks them.
TEST(TransportSource, WalksSurviveClientsLeavingOnTheWay)
{
    Hub hub;
    Client a, b, c;
    hub.add_client(&a);
    hub.add_client(&b);
    hub.add_client(&c);
    a.on_receive = [&] {
        hub.del_client(&a);
        hub.del_client(&b);
    };
    std::unique_ptr<OstnetSharedPtrMessage> m(Hub::message("x"));
    hub.send_to_all_client(m.get(), false);
    EXPECT_EQ(a.received.size(), 1u);
    EXPECT_TRUE(b.received.empty()) << "left before its turn";
    EXPECT_EQ(c.received.size(), 1u);
    EXPECT_EQ(hub.client_count(), 1u);
}

// A walk over few clients and over a crowd (a snapshot beyond the room
// kept on the stack): every client in join order, and one that makes the
// last leave from inside the walk spares that one its turn.
TEST(TransportSource, WalksOfFewAndOfManyClientsKeepJoinOrderAndLeaves)
{
    for (size_t n : {1u, 2u, 16u, 17u, 40u}) {
        Hub hub;
        std::vector<std::unique_ptr<Client>> clients;
        for (size_t i = 0; i < n; i++) {
            clients.push_back(std::make_unique<Client>());
            ASSERT_TRUE(hub.add_client(clients.back().get()));
        }
        std::vector<TolmConnection *> order;
        hub.for_each_client([&](TolmConnection *x) { order.push_back(x); });
        ASSERT_EQ(order.size(), n) << n << " clients";
        for (size_t i = 0; i < n; i++) EXPECT_EQ(order[i], clients[i].get()) << n << " clients, #" << i;
        if (n < 2) continue;
        Client *last = clients.back().get();
        clients.front()->on_receive = [&] { hub.del_client(last); };
        std::unique_ptr<OstnetSharedPtrMessage> m(Hub::message("x"));
        hub.send_to_all_client(m.get(), false);
        for (size_t i = 0; i + 1 < n; i++) EXPECT_EQ(clients[i]->received.size(), 1u) << n << " clients, #" << i;
        EXPECT_TRUE(last->received.empty()) << n << " clients: left before its turn";
    }
}

TEST(TransportSource, PasswordGoesWrappedToClientsWithAKeyAndStopsAtAFailure)
{
    Hub hub;
    Client plain, keyed("k1"), bad("bad"), late("k2");
    EXPECT_EQ(hub.send_passwd_to_clients(), 0) << "nothing kept: nothing sent";
    hub.add_client(&plain);
    hub.add_client(&keyed);
    hub.keep_passwd("pw-1", 4);
    EXPECT_EQ(hub.send_passwd_to_clients(), 0);
    EXPECT_TRUE(plain.received.empty());
    EXPECT_EQ(keyed.received, std::vector<std::string>{"k1:pw-1"});

    hub.keep_passwd("pw-2", 4);  // replaces the first
    EXPECT_EQ(hub.get_passwd(), "pw-2");
    hub.add_client(&bad);
    hub.add_client(&late);
    qorv::test::LogCapture log;
    EXPECT_EQ(hub.send_passwd_to_clients(), -1);
    EXPECT_TRUE(log.contains("crypt_by_3rd_public_key error."));
    EXPECT_EQ(keyed.received.back(), "k1:pw-2");
    EXPECT_TRUE(late.received.empty()) << "after the failing client: nothing";

    hub.wipe_passwd();
    EXPECT_EQ(hub.get_passwd(), "");
    EXPECT_EQ(hub.send_passwd_to_clients(), 0);
    hub.keep_passwd(nullptr, 3);
    EXPECT_EQ(hub.get_passwd(), "");
}

}  // namespace
