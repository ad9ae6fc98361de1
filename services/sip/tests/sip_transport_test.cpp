// The socket transport under the stack: caps on connections and message
// size, and answers on the connection a request came in on.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <set>
#include <thread>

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
        Clock &clock = o.clock ? *o.clock : SteadyClock::Instance();
        stack = std::make_unique<Stack>(t, "127.0.0.1", transport.bound_port(), clock, transport, l);
        transport.Start(stack.get());
    }
    ~Running() { transport.Stop(); }
    // One MESSAGE over the connection, answered 200 here.
    bool round_trip(sip::testutil::TcpPeer &p, const std::string &branch)
    {
        p.Send(Request("MESSAGE", branch, branch + "@x", 1, "f", "", "<x/>"));
        auto ev = stack->EventWait(10000);
        if (!ev) return false;
        {
            std::lock_guard<Stack> g(*stack);
            stack->MessageSendAnswer(ev->tid, 200, nullptr);
        }
        return StatusOf(p.Recv()) == 200;
    }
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

TEST(SipSocketTransport, ConnectionsPerSourceAddressAreBounded)
{
    SocketTransport::Options o;
    o.max_tcp_connections_per_source = 2;
    Running r(Transport::Tcp, o);
    int port = r.transport.bound_port();
    sip::testutil::TcpPeer a(port), b(port);
    ASSERT_TRUE(a.ok && b.ok);
    ASSERT_TRUE(r.round_trip(a, "z9hG4bKpa"));
    ASSERT_TRUE(r.round_trip(b, "z9hG4bKpb"));
    // A third from the same address (another port) is closed at once ...
    sip::testutil::TcpPeer c(port);
    ASSERT_TRUE(c.ok);
    EXPECT_TRUE(c.ClosedByPeer());
    // ... while another address is served, and a closed one frees its place.
    sip::testutil::TcpPeer d(port, "127.0.0.2");
    ASSERT_TRUE(d.ok);
    EXPECT_TRUE(r.round_trip(d, "z9hG4bKpd"));
    close(a.fd);
    a.fd = -1;
    // Once the transport has seen a end (a, b, d left: then b and d), a new
    // connection from the first address is served again.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (r.transport.ConnectionCount() > 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(2u, r.transport.ConnectionCount());
    sip::testutil::TcpPeer e(port);
    ASSERT_TRUE(e.ok);
    EXPECT_TRUE(r.round_trip(e, "z9hG4bKpe"));
}

TEST(SipSocketTransport, EmptyConnectionsMakeRoomAtTheCaps)
{
    // At either cap the oldest connection that has brought nothing is
    // closed for the new one: empty connections cannot keep a device out.
    struct Case {
        const char *name;
        size_t total, per_source;
    } cases[] = {{"per source address", 1000, 2}, {"in all", 2, 1000}};
    for (const Case &c : cases) {
        SocketTransport::Options o;
        o.max_tcp_connections = c.total;
        o.max_tcp_connections_per_source = c.per_source;
        Running r(Transport::Tcp, o);
        int port = r.transport.bound_port();
        sip::testutil::TcpPeer oldest(port);
        ASSERT_TRUE(oldest.ok) << c.name;
        // Accepted once a later connection is served on its own.
        sip::testutil::TcpPeer younger(port);
        ASSERT_TRUE(younger.ok) << c.name;
        ASSERT_TRUE(r.round_trip(younger, "z9hG4bKy")) << c.name;  // it has now brought a request
        sip::testutil::TcpPeer device(port);
        ASSERT_TRUE(device.ok) << c.name;
        EXPECT_TRUE(r.round_trip(device, "z9hG4bKd")) << c.name;
        EXPECT_TRUE(oldest.ClosedByPeer()) << c.name;
        EXPECT_TRUE(younger.OpenNow()) << c.name;
        // With every place held by a connection that carried requests, a
        // new one is refused.
        sip::testutil::TcpPeer late(port);
        ASSERT_TRUE(late.ok) << c.name;
        EXPECT_TRUE(late.ClosedByPeer()) << c.name;
        EXPECT_TRUE(r.round_trip(device, "z9hG4bKd2")) << c.name;
    }
}

TEST(SipSocketTransport, ConnectionsThatBringNoWholeRequestInTimeAreClosed)
{
    ManualClock clock;
    SocketTransport::Options o;
    o.clock = &clock;
    Running r(Transport::Tcp, o);
    int port = r.transport.bound_port();
    sip::testutil::TcpPeer empty(port), partial(port), working(port), quiet(port);
    ASSERT_TRUE(empty.ok && partial.ok && working.ok && quiet.ok);
    const std::string half = "MESSAGE sip:34020000001320000001@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 10.1.1.1\r\n";
    partial.Send(half);
    ASSERT_TRUE(r.round_trip(working, "z9hG4bKw1"));
    ASSERT_TRUE(r.round_trip(quiet, "z9hG4bKq1"));
    // Just before the deadline nothing is closed.  Two round trips make
    // sure that the transport has swept since the clock moved.
    clock.Advance(29999);
    ASSERT_TRUE(r.round_trip(working, "z9hG4bKw2"));
    ASSERT_TRUE(r.round_trip(working, "z9hG4bKw3"));
    EXPECT_TRUE(empty.OpenNow());
    EXPECT_TRUE(partial.OpenNow());
    EXPECT_TRUE(quiet.OpenNow());
    // Past it: the empty and the half-sent connections go.  One that has
    // begun its next request since its last whole one stays for now, and so
    // does one that brought a whole request and is quiet since.
    working.Send(half);
    clock.Advance(1001);
    EXPECT_TRUE(empty.ClosedByPeer());
    EXPECT_TRUE(partial.ClosedByPeer());
    sip::testutil::TcpPeer probe(port);
    ASSERT_TRUE(r.round_trip(probe, "z9hG4bKp1"));
    ASSERT_TRUE(r.round_trip(probe, "z9hG4bKp2"));
    EXPECT_TRUE(working.OpenNow());
    EXPECT_TRUE(quiet.OpenNow());
    // The begun request is still not whole 30 s after the one before it.
    clock.Advance(30000);
    EXPECT_TRUE(working.ClosedByPeer());
    ASSERT_TRUE(r.round_trip(probe, "z9hG4bKp3"));
    ASSERT_TRUE(r.round_trip(probe, "z9hG4bKp4"));
    EXPECT_TRUE(quiet.OpenNow());
    EXPECT_EQ(2u, r.transport.ConnectionCount());  // quiet and the probe
}

TEST(SipSocketTransport, WhatIsShedUnderOverload)
{
    const std::string keepalive = "<Notify><CmdType>Keepalive</CmdType></Notify>";
    struct Case {
        std::string text;
        bool shed;
    } cases[] = {
        {Request("INVITE", "z9hG4bKs1", "s1@x", 1, "f", "", "v=0\r\n"), true},
        {Request("MESSAGE", "z9hG4bKs2", "s2@x", 1, "f", "", "<Notify><CmdType>Catalog</CmdType></Notify>"), true},
        {Request("NOTIFY", "z9hG4bKs3", "s3@x", 1, "f", "", "<x/>"), true},
        {Request("OPTIONS", "z9hG4bKs4", "s4@x", 1, "f"), true},
        {Request("SUBSCRIBE", "z9hG4bKs5", "s5@x", 1, "f", "", "<x/>"), true},
        {"garbage", true},
        {"", true},
        {Request("REGISTER", "z9hG4bKs6", "s6@x", 1, "f"), false},
        {Request("MESSAGE", "z9hG4bKs7", "s7@x", 1, "f", "", keepalive), false},
        {Request("MESSAGE", "z9hG4bKs7b", "s7b@x", 1, "f", "", "<Notify>\r\n<CmdType> Keepalive </CmdType></Notify>"), false},
        {Request("MESSAGE", "z9hG4bKs7c", "s7c@x", 1, "f", "", "<Notify><CmdType>KeepaliveX</CmdType></Notify>"), true},
        {Request("ACK", "z9hG4bKs8", "s8@x", 1, "f", "t"), false},
        {Request("BYE", "z9hG4bKs9", "s9@x", 2, "f", "t"), false},
        {Request("CANCEL", "z9hG4bKs10", "s10@x", 1, "f", "", "", "CANCEL"), false},
        {"SIP/2.0 200 OK\r\n\r\n", false},
    };
    for (const Case &c : cases) EXPECT_EQ(c.shed, SheddableUnderOverload(c.text.data(), c.text.size())) << c.text;
}

TEST(SipSocketTransport, LateDatagramsShedAllButRegistrationsAndKeepalives)
{
    // Every datagram counts as late (0 ms): after the first 5 in a row the
    // transport sheds what it may.
    SocketTransport::Options o;
    o.shed_after_ms = 0;
    o.shed_after_late = 5;
    std::atomic<int> notes{0};
    std::atomic<uint64_t> first_note{0};
    o.on_shedding = [&](uint64_t n) {
        if (notes++ == 0) first_note = n;
    };
    Running r(Transport::Udp, o);
    sip::testutil::UdpPeer dev;
    int port = r.transport.bound_port();
    const std::string catalog = "<Notify><CmdType>Catalog</CmdType></Notify>";
    for (int i = 0; i < 20; ++i)
        dev.SendTo(port, Request("MESSAGE", "z9hG4bKc" + std::to_string(i), "c" + std::to_string(i) + "@x", 1, "f", "",
                                 catalog));
    dev.SendTo(port, Request("REGISTER", "z9hG4bKreg", "reg@x", 1, "f"));
    dev.SendTo(port, Request("MESSAGE", "z9hG4bKka", "ka@x", 1, "f", "", "<Notify><CmdType>Keepalive</CmdType></Notify>"));
    std::vector<std::string> got;
    while (got.size() < 7) {
        auto ev = r.stack->EventWait(10000);
        if (!ev) break;
        got.push_back(TopBranch(ev->request.get()));
    }
    ASSERT_EQ(7u, got.size());
    for (int i = 0; i < 5; ++i) EXPECT_EQ("z9hG4bKc" + std::to_string(i), got[i]);
    EXPECT_EQ("z9hG4bKreg", got[5]);
    EXPECT_EQ("z9hG4bKka", got[6]);
    EXPECT_EQ(15u, r.transport.shed_datagrams());
    EXPECT_FALSE(r.stack->EventWait(0));
    // Said once, as it began.
    EXPECT_EQ(1, notes.load());
    EXPECT_EQ(1u, first_note.load());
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

TEST(SipSocketTransport, SourceAddressesAreWrittenAsInetNtopWritesThem)
{
    // The text goes into Via received= and the device's stored address: it
    // must be inet_ntop's to the byte.
    auto ntop = [](uint32_t net) {
        char buf[INET_ADDRSTRLEN];
        in_addr a{net};
        return std::string(inet_ntop(AF_INET, &a, buf, sizeof buf));
    };
    const struct {
        const char *text;
    } cases[] = {{"0.0.0.0"}, {"255.255.255.255"}, {"127.0.0.1"}, {"10.0.100.9"}, {"1.22.133.0"}, {"99.100.199.200"}};
    for (auto &c : cases) {
        in_addr a{};
        ASSERT_EQ(1, inet_pton(AF_INET, c.text, &a)) << c.text;
        EXPECT_EQ(c.text, IPv4Text(a.s_addr));
    }
    // Every octet value in every place, and a spread of whole addresses.
    for (uint32_t v = 0; v < 256; ++v)
        for (int shift = 0; shift < 32; shift += 8) {
            uint32_t net = htonl((v << shift) | (shift ? 7u : 0x70000u));
            ASSERT_EQ(ntop(net), IPv4Text(net)) << v << " at " << shift;
        }
    std::mt19937 rng(7);
    for (int i = 0; i < 100000; ++i) {
        uint32_t net = rng();
        ASSERT_EQ(ntop(net), IPv4Text(net));
    }
}

TEST(SipSocketTransport, DatagramsWaitingTogetherReachTheStackInOrderWithTheirSources)
{
    // The datagrams wait in the socket before the transport starts, so its
    // reads take many at a time: three senders interleaved, more than the
    // reads' slots, one over the size cap and one that is no SIP in the
    // middle.  Each other datagram reaches the stack once, in order, with
    // the address and port it came from.
    SocketTransport::Options o;
    o.max_message_bytes = 2000;
    // Every datagram has waited in the socket by the time the transport
    // starts, on a loaded machine past the overload threshold: shedding
    // would take some of them, and it has its own test.
    o.shed_after_ms = -1;
    Limits l;
    l.max_message_bytes = 2000;
    SocketTransport transport(Transport::Udp, o);
    ASSERT_EQ(0, transport.Bind("127.0.0.1", 0));
    ManualClock clock;
    Stack stack(Transport::Udp, "127.0.0.1", transport.bound_port(), clock, transport, l);
    int per_pass = 1000;
    ASSERT_EQ(0, stack.SetOption(29, &per_pass));
    std::mutex mtx;
    std::condition_variable cv;
    std::vector<std::pair<std::string, int>> seen;  // Call-ID, source port
    stack.SetReceiveHook([&](osip_message_t *m, const std::string &host, int port) {
        EXPECT_EQ("127.0.0.1", host);
        std::lock_guard<std::mutex> g(mtx);
        seen.emplace_back(CallId(m), port);
        cv.notify_all();
    });
    sip::testutil::UdpPeer peers[3];
    std::vector<std::pair<std::string, int>> sent;
    const int kCount = 100;  // well within a default socket buffer
    for (int i = 0; i < kCount; ++i) {
        sip::testutil::UdpPeer &p = peers[i % 3];
        std::string id = "burst" + std::to_string(i) + "@x";
        if (i == 40) {
            p.SendTo(transport.bound_port(), Request("MESSAGE", "z9hG4bKb" + std::to_string(i), id, 1, "f", "",
                                                     std::string(2500, 'x')));
            continue;
        }
        if (i == 41) {
            p.SendTo(transport.bound_port(), "not a SIP message at all");
            continue;
        }
        p.SendTo(transport.bound_port(), Request("MESSAGE", "z9hG4bKb" + std::to_string(i), id, 1, "f", "", "<x/>"));
        sent.emplace_back(id, p.port);
    }
    transport.Start(&stack);
    // The transport's thread uses the stack and the clock: it ends before
    // they do, however the test leaves.
    struct StopFirst {
        SocketTransport &t;
        ~StopFirst() { t.Stop(); }
    } stop_first{transport};
    {
        std::unique_lock<std::mutex> g(mtx);
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(20), [&] { return seen.size() >= sent.size(); }));
    }
    // A request after the burst: once it is in, nothing of the burst is left.
    peers[0].SendTo(transport.bound_port(), Request("MESSAGE", "z9hG4bKlast", "last@x", 1, "f", "", "<x/>"));
    {
        std::unique_lock<std::mutex> g(mtx);
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(20), [&] { return seen.size() > sent.size(); }));
    }
    transport.Stop();
    ASSERT_EQ(sent.size() + 1, seen.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].first, seen[i].first) << i;
        EXPECT_EQ(sent[i].second, seen[i].second) << i;
    }
    EXPECT_EQ("last@x", seen.back().first);
    EXPECT_EQ(1u, stack.dropped_messages());  // the one that is no SIP; the big one never reached the stack
}

}  // namespace

namespace {

// A wire that keeps each SendMany call's messages (and single sends apart).
struct BatchWire : sip::testutil::CaptureWire {
    void SendMany(const Datagram *msgs, size_t n) override
    {
        std::vector<std::string> call;
        for (size_t i = 0; i < n; ++i) call.push_back(msgs[i].bytes);
        std::lock_guard<std::mutex> g(mtx);
        batches.push_back(std::move(call));
    }
    std::vector<std::vector<std::string>> batches;
};

std::string call_id_of(const std::string &text)
{
    auto m = sip::testutil::Parse(text);
    return m ? CallId(m.get()) : "";
}

TEST(SipHeldSends, SendsHeldOnAThreadLeaveTogetherInTheirOrder)
{
    ManualClock clock;
    BatchWire wire;
    Stack st(Transport::Udp, "127.0.0.1", 5060, clock, wire);
    st.SetDeferredSends(true);
    auto send = [&] {
        std::lock_guard<Stack> g(st);
        MessagePtr m;
        EXPECT_EQ(0, st.MessageBuildRequest(&m, "MESSAGE", "sip:34020000001320000001@10.1.1.1:5062",
                                            "sip:34020000002000000001@127.0.0.1:5060", nullptr));
        std::string id = CallId(m.get());
        EXPECT_GT(st.MessageSendRequest(std::move(m)), 0);
        return id;
    };
    std::vector<std::string> ids;
    {
        HeldSends outer;
        EXPECT_TRUE(HeldSends::Active());
        ids.push_back(send());
        {
            HeldSends inner;  // nested: only the outermost lets them go
            ids.push_back(send());
        }
        ids.push_back(send());
        EXPECT_TRUE(wire.Take().empty());
        EXPECT_TRUE(wire.batches.empty());
    }
    EXPECT_FALSE(HeldSends::Active());
    ASSERT_EQ(wire.batches.size(), 1u);
    ASSERT_EQ(wire.batches[0].size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(call_id_of(wire.batches[0][i]), ids[i]) << i;
    // Without a hold, a send leaves as its lock is released.
    std::string last = send();
    auto sent = wire.Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(call_id_of(sent[0].bytes), last);
    EXPECT_EQ(wire.batches.size(), 1u);
}

// Every send in one list, single or many, in the order they left.
struct OrderWire : sip::testutil::CaptureWire {
    bool Send(const Endpoint &, uint64_t, const std::string &bytes) override
    {
        std::lock_guard<std::mutex> g(mtx);
        order.push_back(bytes);
        return true;
    }
    void SendMany(const Datagram *msgs, size_t n) override
    {
        std::lock_guard<std::mutex> g(mtx);
        for (size_t i = 0; i < n; ++i) order.push_back(msgs[i].bytes);
    }
    std::vector<std::string> order;
};

// The transport thread holds its sends over a pass, and hands an INVITE to a
// worker that may refuse it at once: the stack's 100 must not leave after
// the worker's final answer.
TEST(SipHeldSends, AnAnswerFromAnotherThreadNeverOvertakesWhatTheStackHeld)
{
    ManualClock clock;
    OrderWire wire;
    Stack st(Transport::Udp, "127.0.0.1", 5060, clock, wire);
    st.SetDeferredSends(true);
    st.SetEventHandler([&](EventPtr &ev) {
        if (ev->type != CALL_INVITE) return;
        const int tid = ev->tid;
        std::thread worker([&st, tid] {
            std::lock_guard<Stack> g(st);
            EXPECT_EQ(0, st.CallSendAnswer(tid, 400, nullptr));
        });
        worker.join();
    });
    {
        HeldSends pass;
        std::string inv = Request("INVITE", "z9hG4bKheld", "held@x", 1, "peer", "");
        st.Receive(inv.data(), inv.size(), Endpoint{"203.0.113.7", 40002}, 0);
        st.DrainEvents();
    }
    ASSERT_EQ(wire.order.size(), 2u);
    EXPECT_EQ(100, StatusOf(wire.order[0]));
    EXPECT_EQ(400, StatusOf(wire.order[1]));
}

// Two threads reading one socket, each in a pass of its own: the events a
// pass produced are handed out by that pass, after what it held to send, so
// another reader never hands a request to a worker (who may answer it at
// once) while the stack's 100 for it still waits in the first reader's hold.
TEST(SipHeldSends, APassHandsOutOnlyItsOwnEventsBeforeItsSendsLeave)
{
    ManualClock clock;
    OrderWire wire;
    Stack st(Transport::Udp, "127.0.0.1", 5060, clock, wire);
    st.SetDeferredSends(true);
    std::atomic<int> handed{0};
    st.SetEventHandler([&](EventPtr &ev) {
        if (ev->type == CALL_INVITE) ++handed;
    });
    {
        HeldSends pass;
        std::string inv = Request("INVITE", "z9hG4bKpass", "pass@x", 1, "peer", "");
        st.Receive(inv.data(), inv.size(), Endpoint{"203.0.113.7", 40002}, 0);
        EXPECT_EQ(1u, st.PendingEvents());  // still counted against the queue's bound
        // Another reader's pass drains while this one still holds the 100.
        std::thread other([&st] {
            HeldSends theirs;
            st.DrainEvents();
        });
        other.join();
        EXPECT_EQ(0, handed.load());
        EXPECT_TRUE(wire.order.empty());
        st.DrainEvents();
        EXPECT_EQ(1, handed.load());
        EXPECT_EQ(0u, st.PendingEvents());
    }
    ASSERT_EQ(wire.order.size(), 1u);
    EXPECT_EQ(100, StatusOf(wire.order[0]));
}

// A UDP socket read by several threads: while one reader is held up in the
// handler of what it read, the others go on reading and handing out; every
// datagram reaches the stack once; Stop ends every reader.
TEST(SipSocketTransport, SeveralReadersShareOneDatagramSocket)
{
    SocketTransport::Options o;
    o.udp_readers = 3;
    o.shed_after_ms = -1;
    SocketTransport transport(Transport::Udp, o);
    ASSERT_EQ(0, transport.Bind("127.0.0.1", 0));
    ManualClock clock;
    Stack stack(Transport::Udp, "127.0.0.1", transport.bound_port(), clock, transport);
    stack.SetDeferredSends(true);
    std::mutex mtx;
    std::condition_variable cv;
    bool release = false, first_in = false;
    std::thread::id blocked;
    std::set<std::string> seen;
    std::set<std::thread::id> readers;
    stack.SetEventHandler([&](EventPtr &ev) {
        std::unique_lock<std::mutex> g(mtx);
        const std::string id = CallId(ev->request.get());
        EXPECT_TRUE(seen.insert(id).second) << id;
        readers.insert(std::this_thread::get_id());
        if (id == "first@x") {
            // Held here until the rest came in through the other readers.
            blocked = std::this_thread::get_id();
            first_in = true;
            cv.notify_all();
            cv.wait(g, [&] { return release; });
            return;
        }
        cv.notify_all();
    });
    transport.Start(&stack);
    struct StopFirst {
        SocketTransport &t;
        ~StopFirst() { t.Stop(); }
    } stop_first{transport};
    sip::testutil::UdpPeer peers[4];
    peers[0].SendTo(transport.bound_port(), Request("MESSAGE", "z9hG4bKfirst", "first@x", 1, "f", "", "<x/>"));
    {
        std::unique_lock<std::mutex> g(mtx);
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(30), [&] { return first_in; }));
    }
    const int kCount = 200;
    for (int i = 0; i < kCount; ++i)
        peers[i % 4].SendTo(transport.bound_port(),
                            Request("MESSAGE", "z9hG4bKmany" + std::to_string(i), "many" + std::to_string(i) + "@x", 1,
                                    "f", "", "<x/>"));
    {
        std::unique_lock<std::mutex> g(mtx);
        const bool all = cv.wait_for(g, std::chrono::seconds(30), [&] { return seen.size() == kCount + 1; });
        release = true;
        cv.notify_all();
        ASSERT_TRUE(all) << seen.size() << " of " << kCount + 1 << " while one reader was held";
        EXPECT_GE(readers.size(), 2u);
        EXPECT_EQ(0u, readers.count(std::this_thread::get_id()));
    }
    transport.Stop();
    EXPECT_EQ(0u, stack.dropped_messages());
}

TEST(SipSocketTransport, ManyDatagramsLeaveInOrderAndABadOneAlone)
{
    SocketTransport t(Transport::Udp, SocketTransport::Options{});
    ASSERT_EQ(0, t.Bind("127.0.0.1", 0));
    sip::testutil::UdpPeer peer;
    // More than one system call's worth, a datagram to an address that is
    // no address in the middle and an empty one: those two are not sent.
    std::vector<Wire::Datagram> msgs;
    for (int i = 0; i < 150; ++i) msgs.push_back({Endpoint{"127.0.0.1", peer.port}, 0, "datagram " + std::to_string(i)});
    msgs[70].to = Endpoint{"not an address", peer.port};
    msgs[71].bytes.clear();
    t.SendMany(msgs.data(), msgs.size());
    for (int i = 0; i < 150; ++i) {
        if (i == 70 || i == 71) continue;
        ASSERT_EQ(peer.Recv(), "datagram " + std::to_string(i));
    }
    EXPECT_EQ(peer.Recv(100), "");
}

}  // namespace
