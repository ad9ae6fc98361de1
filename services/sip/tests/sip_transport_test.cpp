// The socket transport under the stack: caps on connections and message
// size, and answers on the connection a request came in on.
#include <gtest/gtest.h>

#include "sip_peer.h"
#include "sip_test_util.h"
#include "stack/sip_transport.h"

using namespace sip::stack;
using sip::testutil::Request;
using sip::testutil::StatusOf;

namespace {

struct Running {
    SocketTransport transport;
    std::unique_ptr<Stack> stack;
    Running(Transport t, SocketTransport::Options o, Limits l = {}) : transport(t, o)
    {
        EXPECT_EQ(0, transport.Bind("127.0.0.1", 0));
        stack = std::make_unique<Stack>(t, "127.0.0.1", transport.bound_port(), SteadyClock::Instance(), transport, l);
        transport.Start(stack.get());
    }
    ~Running() { transport.Stop(); }
};

TEST(SipSocketTransport, ConnectionsBeyondTheCapAreClosed)
{
    SocketTransport::Options o;
    o.max_tcp_connections = 2;
    Running r(Transport::Tcp, o);
    sip::testutil::TcpPeer a(r.transport.bound_port()), b(r.transport.bound_port());
    ASSERT_TRUE(a.ok && b.ok);
    // The first two are served.
    for (auto *p : {&a, &b}) {
        p->Send(Request("MESSAGE", "z9hG4bKc" + std::to_string(p->port), "c" + std::to_string(p->port) + "@x", 1, "f",
                        "", "<x/>"));
        auto ev = r.stack->EventWait(10000);
        ASSERT_TRUE(ev);
        std::lock_guard<Stack> g(*r.stack);
        r.stack->MessageSendAnswer(ev->tid, 200, nullptr);
    }
    EXPECT_EQ(200, StatusOf(a.Recv()));
    EXPECT_EQ(200, StatusOf(b.Recv()));
    EXPECT_EQ(2u, r.transport.ConnectionCount());
    // The third is accepted and closed at once: its read sees the end.
    sip::testutil::TcpPeer c(r.transport.bound_port());
    ASSERT_TRUE(c.ok);
    pollfd p{c.fd, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 10000));
    char buf[8];
    EXPECT_EQ(0, recv(c.fd, buf, sizeof buf, 0));
    EXPECT_EQ(2u, r.transport.ConnectionCount());
}

TEST(SipSocketTransport, StreamThatBreaksFramingIsClosed)
{
    Running r(Transport::Tcp, SocketTransport::Options{});
    sip::testutil::TcpPeer a(r.transport.bound_port());
    ASSERT_TRUE(a.ok);
    a.Send("MESSAGE sip:a@b SIP/2.0\r\nContent-Length: x\r\n\r\n");
    pollfd p{a.fd, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 10000));
    char buf[8];
    EXPECT_EQ(0, recv(a.fd, buf, sizeof buf, 0));
}

TEST(SipSocketTransport, DatagramsOverTheCapAreDropped)
{
    SocketTransport::Options o;
    o.max_message_bytes = 600;
    Limits l;
    l.max_message_bytes = 600;
    Running r(Transport::Udp, o, l);
    sip::testutil::UdpPeer dev;
    dev.SendTo(r.transport.bound_port(), Request("MESSAGE", "z9hG4bKbig", "big@x", 1, "f", "", std::string(700, 'x')));
    dev.SendTo(r.transport.bound_port(), Request("MESSAGE", "z9hG4bKsmall", "small@x", 1, "f", "", "<x/>"));
    auto ev = r.stack->EventWait(10000);
    ASSERT_TRUE(ev);
    EXPECT_EQ("z9hG4bKsmall", TopBranch(ev->request.get()));
    EXPECT_FALSE(r.stack->EventWait(50));
}

}  // namespace
