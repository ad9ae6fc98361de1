// Transactions, timers and dialogs of the SIP stack, driven by a hand-moved
// clock and a wire that keeps what the stack sends.
#include <gtest/gtest.h>

#include <regex>
#include <atomic>
#include <set>
#include <thread>

#include "sip_test_util.h"
#include "stack/sip_stack.h"

using namespace sip;
using namespace sip::stack;
using sip::testutil::Answer;
using sip::testutil::CaptureWire;
using sip::testutil::MethodOf;
using sip::testutil::Request;
using sip::testutil::StatusOf;

namespace {

const Endpoint kPeer{"10.1.1.1", 5062};

struct SipStackTest : ::testing::Test {
    ManualClock clock;
    CaptureWire wire;
    std::unique_ptr<Stack> st;
    void make(Transport t = Transport::Udp, Limits l = {})
    {
        st = std::make_unique<Stack>(t, "127.0.0.1", 5060, clock, wire, l);
    }
    void SetUp() override { make(); }
    void feed(const std::string &s, uint64_t conn = 0) { st->Receive(s.data(), s.size(), kPeer, conn); }
    // Moves the clock in steps of 10 ms, running the timers at each step.
    void advance(int64_t ms)
    {
        for (int64_t t = 0; t < ms; t += 10) {
            clock.Advance(10);
            st->RunTimers();
        }
    }
    // Times (ms from now) at which the wire sees a message, over a span.
    std::vector<int64_t> send_times(int64_t span)
    {
        std::vector<int64_t> out;
        wire.Take();
        for (int64_t t = 10; t <= span; t += 10) {
            clock.Advance(10);
            st->RunTimers();
            for (auto &s : wire.Take()) {
                (void)s;
                out.push_back(t);
            }
        }
        return out;
    }
    int send_message()
    {
        std::lock_guard<Stack> g(*st);
        MessagePtr m;
        EXPECT_EQ(0, st->MessageBuildRequest(&m, "MESSAGE", "sip:34020000001320000001@10.1.1.1:5062",
                                             "sip:34020000002000000001@127.0.0.1:5060", nullptr));
        return st->MessageSendRequest(std::move(m));
    }
    int send_invite()
    {
        std::lock_guard<Stack> g(*st);
        MessagePtr m;
        EXPECT_EQ(0, st->CallBuildInitialInvite(&m, "sip:34020000001320000001@10.1.1.1:5062",
                                                "sip:34020000002000000001@127.0.0.1:5060", nullptr, "subject"));
        osip_message_set_body(m.get(), "v=0\r\n", 5);
        return st->CallSendInitialInvite(std::move(m));
    }
};

TEST_F(SipStackTest, NonInviteClientRetransmitsOnTimerEAndGivesUpOnTimerF)
{
    ASSERT_GT(send_message(), 0);
    ASSERT_EQ(1u, wire.Take().size());
    // Timer E: 500, 1000, 2000 ms apart, then capped at T2 = 4000 ms; F at 64*T1.
    auto times = send_times(32000);
    std::vector<int64_t> want = {500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500, 31500};
    EXPECT_EQ(want, times);
    auto ev = st->EventWait(0);
    ASSERT_TRUE(ev);
    EXPECT_EQ(MESSAGE_REQUESTFAILURE, ev->type);
    EXPECT_FALSE(ev->response);
    EXPECT_EQ(0u, st->TransactionCount());
}

TEST_F(SipStackTest, InviteClientDoublesTimerAAndReportsNoAnswerOnTimerB)
{
    int cid = send_invite();
    ASSERT_GT(cid, 0);
    auto first = wire.Take();
    ASSERT_EQ(1u, first.size());
    EXPECT_EQ("10.1.1.1", first[0].to.host);
    EXPECT_EQ(5062, first[0].to.port);
    auto times = send_times(32000);
    std::vector<int64_t> want = {500, 1500, 3500, 7500, 15500, 31500};
    EXPECT_EQ(want, times);
    auto ev = st->EventWait(0);
    ASSERT_TRUE(ev);
    EXPECT_EQ(CALL_NOANSWER, ev->type);
    EXPECT_EQ(cid, ev->cid);
    EXPECT_FALSE(ev->response);
}

TEST_F(SipStackTest, ReliableTransportSendsOnceAndStillTimesOut)
{
    make(Transport::Tcp);
    ASSERT_GT(send_message(), 0);
    wire.Take();
    EXPECT_TRUE(send_times(32000).empty());
    auto ev = st->EventWait(0);
    ASSERT_TRUE(ev);
    EXPECT_EQ(MESSAGE_REQUESTFAILURE, ev->type);
}

TEST_F(SipStackTest, ProvisionalAnswersAreAbsorbedAndFinalAnswerCompletesOnce)
{
    ASSERT_GT(send_message(), 0);
    std::string req = wire.Take()[0].bytes;
    feed(Answer(req, 100, ""));
    EXPECT_FALSE(st->EventWait(0));
    feed(Answer(req, 200, "t1"));
    auto ev = st->EventWait(0);
    ASSERT_TRUE(ev);
    EXPECT_EQ(MESSAGE_ANSWERED, ev->type);
    ASSERT_TRUE(ev->response);
    EXPECT_EQ(200, ev->response->status_code);
    // A copy of the answer (timer K still running) is absorbed.
    feed(Answer(req, 200, "t1"));
    EXPECT_FALSE(st->EventWait(0));
    advance(5000);
    EXPECT_EQ(0u, st->TransactionCount());
}

TEST_F(SipStackTest, ServerNonInviteAbsorbsCopiesAndRepeatsItsAnswer)
{
    std::string reg = Request("REGISTER", "z9hG4bKreg1", "c1@x", 1, "f1");
    feed(reg);
    auto ev = st->EventWait(0);
    ASSERT_TRUE(ev);
    EXPECT_EQ(MESSAGE_NEW, ev->type);
    feed(reg);  // copy before the answer: nothing new, nothing sent
    EXPECT_FALSE(st->EventWait(0));
    EXPECT_TRUE(wire.Take().empty());
    {
        std::lock_guard<Stack> g(*st);
        ASSERT_EQ(0, st->MessageSendAnswer(ev->tid, 401, nullptr));
        EXPECT_NE(0, st->MessageSendAnswer(ev->tid, 200, nullptr));  // one final answer only
    }
    auto sent = wire.Take();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(401, StatusOf(sent[0].bytes));
    // The answer goes where the request came from (rport), not to the Via's port.
    EXPECT_EQ("10.1.1.1", sent[0].to.host);
    feed(reg);
    sent = wire.Take();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(401, StatusOf(sent[0].bytes));
    EXPECT_FALSE(st->EventWait(0));
    advance(32000);  // timer J
    EXPECT_EQ(0u, st->TransactionCount());
}

// A finished REGISTER or MESSAGE leaves the live table at once; a copy of
// it within timer J (32 s) gets the answer's very bytes again, to where
// the answer went, and no event; a copy after the window is a new request.
TEST_F(SipStackTest, CopiesOfFinishedRequestsGetTheirAnswerBytesUntilTimerJ)
{
    const std::string keepalive = "<?xml version=\"1.0\"?><Notify><CmdType>Keepalive</CmdType><SN>7</SN></Notify>";
    struct Case {
        const char *name;
        std::string method, body;
        bool as_text;  // answered as text with headers, else through a built answer with a body
        int status;
    };
    const Case cases[] = {
        {"REGISTER challenged", "REGISTER", "", true, 401},
        {"REGISTER accepted", "REGISTER", "", true, 200},
        {"MESSAGE with an answer body", "MESSAGE", keepalive, false, 200},
        {"MESSAGE refused", "MESSAGE", keepalive, true, 403},
    };
    int n = 0;
    for (const Case &c : cases) {
        make();
        wire.Take();
        ++n;
        const std::string req = Request(c.method, "z9hG4bKcopy" + std::to_string(n), "copy" + std::to_string(n) + "@x",
                                        1, "f" + std::to_string(n), "", c.body);
        feed(req);
        auto ev = st->EventWait(0);
        ASSERT_TRUE(ev) << c.name;
        {
            std::lock_guard<Stack> g(*st);
            if (c.as_text) {
                const AnswerHeader h[] = {{"WWW-Authenticate", "Digest realm=\"3402000000\",nonce=\"n1\""},
                                          {"Date", "2026-12-29T17:00:00.000"}};
                ASSERT_EQ(0, st->MessageSendAnswerText(ev->tid, c.status, 40000, h, 2)) << c.name;
            } else {
                MessagePtr a;
                ASSERT_EQ(0, st->MessageBuildAnswer(ev->tid, c.status, &a)) << c.name;
                osip_message_set_body(a.get(), "<Response/>", 11);
                ASSERT_EQ(0, st->MessageSendAnswer(ev->tid, c.status, std::move(a))) << c.name;
            }
            // Answered once only, though no longer live.
            EXPECT_EQ(OSIP_WRONG_STATE, st->MessageSendAnswerText(ev->tid, 500, 0)) << c.name;
            EXPECT_EQ(OSIP_WRONG_STATE, st->MessageSendAnswer(ev->tid, 500, nullptr)) << c.name;
            MessagePtr late;
            EXPECT_EQ(OSIP_WRONG_STATE, st->MessageBuildAnswer(ev->tid, 500, &late)) << c.name;
        }
        auto first = wire.Take();
        ASSERT_EQ(1u, first.size()) << c.name;
        EXPECT_EQ(c.status, StatusOf(first[0].bytes)) << c.name;
        EXPECT_EQ(0u, st->TransactionCount()) << c.name;
        EXPECT_EQ(1u, st->KeptAnswerCount()) << c.name;

        advance(31990);
        feed(req, 7);  // a copy, on another connection id
        auto again = wire.Take();
        ASSERT_EQ(1u, again.size()) << c.name;
        EXPECT_EQ(first[0].bytes, again[0].bytes) << c.name;
        EXPECT_EQ(first[0].to.host, again[0].to.host) << c.name;
        EXPECT_EQ(first[0].to.port, again[0].to.port) << c.name;
        EXPECT_EQ(7u, again[0].conn) << c.name;
        EXPECT_FALSE(st->EventWait(0)) << c.name;
        EXPECT_EQ(0u, st->TransactionCount()) << c.name;

        advance(10);  // 32 s after the answer
        EXPECT_EQ(0u, st->KeptAnswerCount()) << c.name;
        feed(req);
        EXPECT_TRUE(wire.Take().empty()) << c.name;
        auto fresh = st->EventWait(0);
        ASSERT_TRUE(fresh) << c.name;
        EXPECT_NE(ev->tid, fresh->tid) << c.name;
        EXPECT_EQ(1u, st->TransactionCount()) << c.name;
    }
}

// Registrations at 10,000 finished transactions a second for 64 s (two
// timer J windows) against the default table of 200,000, here at a tenth of
// both (1,000 a second, a table of 20,000: the same proportion, a tenth of
// the requests to parse), from 16 addresses, each answered at once: none
// is refused, the live table holds only what is in progress, and the
// copies' window still holds for the last 32 s of answers.
TEST_F(SipStackTest, SustainedFinishedTransactionsLeaveTheLiveTableFree)
{
    constexpr int kPerMs = 1, kMs = 64000;
    Limits l;
    l.max_transactions = Limits{}.max_transactions / 10;
    make(Transport::Udp, l);
    std::string first_req, first_answer;
    size_t most_live = 0;
    int refused = 0, answered = 0, other = 0;
    for (int ms = 0; ms < kMs; ++ms) {
        for (int k = 0; k < kPerMs; ++k) {
            const int i = ms * kPerMs + k;
            const std::string id = std::to_string(i);
            std::string r = Request("REGISTER", "z9hG4bKrate" + id, "rate" + id + "@x", 1, "t" + id);
            st->Receive(r.data(), r.size(), Endpoint{"198.51.100." + std::to_string(i % 16), 5060 + i % 1000}, 0);
            while (auto ev = st->EventWait(0)) {
                std::lock_guard<Stack> g(*st);
                if (st->MessageSendAnswerText(ev->tid, 200, 0) == 0) ++answered;
            }
            if (ms == kMs / 2 + 1 && k == 0) first_req = r;
        }
        for (auto &sent : wire.Take()) {
            // The status line is enough here (parsing 640,000 answers is not).
            if (sent.bytes.rfind("SIP/2.0 503 ", 0) == 0)
                ++refused;
            else if (sent.bytes.rfind("SIP/2.0 200 ", 0) != 0)
                ++other;
            else if (first_answer.empty() && !first_req.empty())
                first_answer = sent.bytes;
        }
        most_live = std::max(most_live, st->TransactionCount());
        clock.Advance(1);
        if (ms % 10 == 9) st->RunTimers();
    }
    EXPECT_EQ(0, refused);
    EXPECT_EQ(0, other);
    EXPECT_EQ(kMs * kPerMs, answered);
    EXPECT_LE(most_live, (size_t)kPerMs);
    // The answers of the last 32 s are kept, and nothing went early.
    EXPECT_GE(st->KeptAnswerCount(), (size_t)(32000 - 10) * kPerMs);
    EXPECT_LE(st->KeptAnswerCount(), (size_t)32000 * kPerMs);
    // A copy of a request answered 32 s ago less a moment gets its answer.
    st->Receive(first_req.data(), first_req.size(), Endpoint{"198.51.100.0", 5060}, 0);
    auto sent = wire.Take();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(first_answer, sent[0].bytes);
    EXPECT_FALSE(st->EventWait(0));
}

TEST_F(SipStackTest, AnswersWrittenAsTextAreTheBuiltOnesAndRepeatedToCopies)
{
    // The same request answered twice, once through a built message and
    // once as text, in two stacks' transactions: the bytes differ only by
    // each transaction's own To tag.
    const std::string reg = Request("REGISTER", "z9hG4bKtext1", "c9@x", 1, "f9", "", "",
                                    "", "Record-Route: <sip:proxy.example.com;lr>\r\n");
    const std::string www = "Digest realm=\"3402000000\",nonce=\"abc\"";
    // How: 0 a built message, 1 text under the caller's lock, 2 text by a
    // caller that holds no lock.
    auto answer_of = [&](int how, std::string *tag) {
        const bool as_text = how != 0;
        make();
        wire.Take();
        feed(reg);
        auto ev = st->EventWait(0);
        EXPECT_TRUE(ev);
        if (!ev) return std::string();
        if (how == 2) {
            const AnswerHeader h[] = {{"WWW-Authenticate", www}};
            EXPECT_EQ(0, st->SendAnswerTextUnlocked(ev->tid, 401, 40000, h, 1));
            EXPECT_EQ(OSIP_WRONG_STATE, st->SendAnswerTextUnlocked(ev->tid, 200, 0));
            std::lock_guard<Stack> g(*st);
            EXPECT_EQ(OSIP_WRONG_STATE, st->MessageSendAnswer(ev->tid, 200, nullptr));
        } else {
            std::lock_guard<Stack> g(*st);
            if (as_text) {
                const AnswerHeader h[] = {{"WWW-Authenticate", www}};
                EXPECT_EQ(0, st->MessageSendAnswerText(ev->tid, 401, 40000, h, 1));
                EXPECT_EQ(OSIP_WRONG_STATE, st->MessageSendAnswerText(ev->tid, 200, 0));  // one final answer only
                EXPECT_EQ(OSIP_WRONG_STATE, st->MessageSendAnswer(ev->tid, 200, nullptr));
            } else {
                MessagePtr a;
                EXPECT_EQ(0, st->MessageBuildAnswer(ev->tid, 401, &a));
                osip_message_set_header(a.get(), "WWW-Authenticate", www.c_str());
                SetTopViaPort(a.get(), 40000);
                EXPECT_EQ(0, st->MessageSendAnswer(ev->tid, 401, std::move(a)));
            }
        }
        auto sent = wire.Take();
        EXPECT_EQ(1u, sent.size());
        if (sent.empty()) return std::string();
        auto m = sip::testutil::Parse(sent[0].bytes);
        *tag = m ? ToTag(m.get()) : "";
        if (as_text) {
            // A copy of the request gets the same bytes again, until timer J.
            feed(reg);
            auto again = wire.Take();
            EXPECT_EQ(1u, again.size());
            if (!again.empty()) {
                EXPECT_EQ(sent[0].bytes, again[0].bytes);
            }
            EXPECT_FALSE(st->EventWait(0));
            advance(32000);
            EXPECT_EQ(0u, st->TransactionCount());
        }
        return sent[0].bytes;
    };
    std::string built_tag, text_tag, unlocked_tag;
    std::string built = answer_of(0, &built_tag);
    std::string unlocked = answer_of(2, &unlocked_tag);
    std::string text = answer_of(1, &text_tag);
    ASSERT_FALSE(built_tag.empty());
    ASSERT_FALSE(text_tag.empty());
    ASSERT_FALSE(unlocked_tag.empty());
    ASSERT_NE(std::string::npos, built.find(";tag=" + built_tag));
    built.replace(built.find(";tag=" + built_tag), 5 + built_tag.size(), ";tag=" + text_tag);
    EXPECT_EQ(built, text);
    ASSERT_NE(std::string::npos, unlocked.find(";tag=" + unlocked_tag));
    unlocked.replace(unlocked.find(";tag=" + unlocked_tag), 5 + unlocked_tag.size(), ";tag=" + text_tag);
    EXPECT_EQ(unlocked, text);
    // The top Via names the port the request came from.
    EXPECT_NE(std::string::npos, text.find("\r\nVia: SIP/2.0/UDP 10.1.1.1:40000;rport=5062;branch=z9hG4bKtext1\r\n"))
        << text;

    // Not a transaction of the kind: refused as the built answers are.
    EXPECT_EQ(OSIP_NOTFOUND, st->SendAnswerTextUnlocked(12345, 200, 0));
    EXPECT_EQ(OSIP_BADPARAMETER, st->SendAnswerTextUnlocked(1, 700, 0));
    std::lock_guard<Stack> g(*st);
    EXPECT_EQ(OSIP_NOTFOUND, st->MessageSendAnswerText(12345, 200, 0));
    EXPECT_EQ(OSIP_BADPARAMETER, st->MessageSendAnswerText(1, 700, 0));
}

// A reader finds out before the stack's lock that a request is no copy of
// one answered; copies that race their own request's answer (the answer
// kept and the transaction gone between that lookup and the lock) must
// still get the answer, never count as new requests.  Two threads: one
// sends copies of each request (alone and in batches) while the other
// answers it without the lock, as the service's workers do.
TEST_F(SipStackTest, CopiesRacingTheirAnswerAreNeverNewRequests)
{
    constexpr int kRequests = 400;
    int answered = 0, copies = 0;
    for (int i = 0; i < kRequests; ++i) {
        const std::string reg = Request("REGISTER", "z9hG4bKrace" + std::to_string(i), "race" + std::to_string(i) + "@x",
                                        1, "fr" + std::to_string(i));
        feed(reg);
        auto ev = st->EventWait(0);
        ASSERT_TRUE(ev) << i;
        std::atomic<bool> sent{false};
        std::thread worker([&]() {
            EXPECT_EQ(0, st->SendAnswerTextUnlocked(ev->tid, 200, 0));
            sent = true;
        });
        // Copies until a while after the answer is out.
        int after = 0;
        while (after < 3) {
            if (sent) ++after;
            if (copies % 2) {
                feed(reg);
            } else {
                const Stack::Incoming batch[] = {{reg.data(), reg.size(), kPeer, 0}, {reg.data(), reg.size(), kPeer, 0}};
                st->ReceiveMany(batch, 2);
            }
            ++copies;
        }
        worker.join();
        ++answered;
        // Every copy was either absorbed by the live transaction or got the
        // kept answer: no new request, no second transaction.
        ASSERT_FALSE(st->EventWait(0)) << "a copy of request " << i << " was taken as a new request";
        ASSERT_EQ(0u, st->TransactionCount()) << i;
    }
    EXPECT_EQ(kRequests, answered);
    EXPECT_EQ((size_t)kRequests, st->KeptAnswerCount());
    // The copies that came after an answer got its bytes: every datagram
    // sent is a 200 to one of the requests.
    for (const auto &d : wire.Take()) EXPECT_EQ(200, StatusOf(d.bytes));
    EXPECT_GE(copies, 3 * kRequests);
}

TEST_F(SipStackTest, ReceivedAndRportAreStampedIntoTheRequest)
{
    // Via names 10.1.1.1:5062, the datagram comes from 203.0.113.7:40000.
    std::string msg = Request("MESSAGE", "z9hG4bKm1", "c2@x", 1, "f1", "", "<x/>");
    st->Receive(msg.data(), msg.size(), Endpoint{"203.0.113.7", 40000}, 0);
    auto ev = st->EventWait(0);
    ASSERT_TRUE(ev);
    osip_via_t *via = static_cast<osip_via_t *>(osip_list_get(&ev->request->vias, 0));
    osip_generic_param_t *p = nullptr;
    osip_via_param_get_byname(via, const_cast<char *>("received"), &p);
    ASSERT_TRUE(p && p->gvalue);
    EXPECT_STREQ("203.0.113.7", p->gvalue);
    p = nullptr;
    osip_via_param_get_byname(via, const_cast<char *>("rport"), &p);
    ASSERT_TRUE(p && p->gvalue);
    EXPECT_STREQ("40000", p->gvalue);
    std::lock_guard<Stack> g(*st);
    ASSERT_EQ(0, st->MessageSendAnswer(ev->tid, 200, nullptr));
    auto sent = wire.Take();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("203.0.113.7", sent[0].to.host);
    EXPECT_EQ(40000, sent[0].to.port);
}

// A batch handed over at once is taken as its messages one by one would
// be: the same events in the same order, each stamped with its own source,
// a copy within the batch absorbed, a broken message dropped in its place.
TEST_F(SipStackTest, ABatchIsTakenAsItsMessagesOneByOne)
{
    const std::string reg = Request("REGISTER", "z9hG4bKb1", "b1@x", 1, "f1");
    const std::string msg = Request("MESSAGE", "z9hG4bKb2", "b2@x", 1, "f2", "", "<x/>");
    const std::string stray = "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKnone\r\n"
                              "From: <sip:a@x>;tag=1\r\nTo: <sip:b@x>;tag=2\r\nCall-ID: s@x\r\n"
                              "CSeq: 1 MESSAGE\r\nContent-Length: 0\r\n\r\n";
    const std::vector<std::pair<std::string, Endpoint>> batch = {
        {reg, Endpoint{"203.0.113.7", 40000}},
        {reg, Endpoint{"203.0.113.7", 40000}},  // a copy before the answer
        {"garbage\r\n\r\n", Endpoint{"203.0.113.8", 40001}},
        {stray, Endpoint{"203.0.113.9", 40002}},
        {msg, Endpoint{"198.51.100.4", 5070}},
    };
    struct Seen {
        int type;
        std::string method, received, rport;
        bool operator==(const Seen &) const = default;
    };
    auto events = [](Stack &stack) {
        std::vector<Seen> out;
        while (auto ev = stack.EventWait(0)) {
            Seen s{ev->type, ev->request && ev->request->sip_method ? ev->request->sip_method : "", "", ""};
            if (ev->request) {
                osip_via_t *via = static_cast<osip_via_t *>(osip_list_get(&ev->request->vias, 0));
                osip_generic_param_t *p = nullptr;
                if (osip_via_param_get_byname(via, const_cast<char *>("received"), &p) == 0 && p && p->gvalue)
                    s.received = p->gvalue;
                p = nullptr;
                if (osip_via_param_get_byname(via, const_cast<char *>("rport"), &p) == 0 && p && p->gvalue)
                    s.rport = p->gvalue;
            }
            out.push_back(s);
        }
        return out;
    };
    // One by one.
    for (auto &[bytes, from] : batch) st->Receive(bytes.data(), bytes.size(), from, 0);
    const std::vector<Seen> one_by_one = events(*st);
    const auto sent_one_by_one = wire.Take();
    const uint64_t dropped_one_by_one = st->dropped_messages();
    // As one batch, on a fresh stack.
    make();
    std::vector<Stack::Incoming> in;
    for (auto &[bytes, from] : batch) in.push_back(Stack::Incoming{bytes.data(), bytes.size(), from, 0});
    st->ReceiveMany(in.data(), in.size());
    const std::vector<Seen> batched = events(*st);

    ASSERT_EQ(2u, one_by_one.size());
    EXPECT_EQ((Seen{MESSAGE_NEW, "REGISTER", "203.0.113.7", "40000"}), one_by_one[0]);
    EXPECT_EQ((Seen{MESSAGE_NEW, "MESSAGE", "198.51.100.4", "5070"}), one_by_one[1]);
    EXPECT_EQ(one_by_one, batched);
    EXPECT_EQ(sent_one_by_one.size(), wire.Take().size());
    EXPECT_EQ(1u, dropped_one_by_one);
    EXPECT_EQ(dropped_one_by_one, st->dropped_messages());
    EXPECT_EQ(2u, st->TransactionCount());
}

TEST_F(SipStackTest, AnswersReachTheSourceEvenWithoutRport)
{
    // A device behind address translation: its Via names a private port and
    // asks for no rport; every answer, the stack's own included, goes to the
    // port the datagram came from.
    std::string inv = Request("INVITE", "z9hG4bKnat", "nat@x", 1, "peer", "", "v=0\r\n");
    size_t p = inv.find(";rport");
    inv.erase(p, 6);
    st->Receive(inv.data(), inv.size(), Endpoint{"203.0.113.7", 40001}, 0);
    auto sent = wire.Take();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(100, StatusOf(sent[0].bytes));
    EXPECT_EQ("203.0.113.7", sent[0].to.host);
    EXPECT_EQ(40001, sent[0].to.port);
    auto ev = st->EventWait(0);
    {
        std::lock_guard<Stack> g(*st);
        ASSERT_EQ(0, st->CallSendAnswer(ev->tid, 486, nullptr));
    }
    sent = wire.Take();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(40001, sent[0].to.port);
    auto times = send_times(600);  // the repeated failure answer too
    ASSERT_EQ(1u, times.size());
}

TEST_F(SipStackTest, IncomingInviteGetsTryingAnd2xxIsRepeatedUntilAck)
{
    std::string inv = Request("INVITE", "z9hG4bKinv1", "c3@x", 1, "peer", "", "v=0\r\n");
    feed(inv);
    auto sent = wire.Take();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(100, StatusOf(sent[0].bytes));
    auto ev = st->EventWait(0);
    ASSERT_TRUE(ev);
    ASSERT_EQ(CALL_INVITE, ev->type);
    {
        std::lock_guard<Stack> g(*st);
        ASSERT_EQ(0, st->CallSendAnswer(ev->tid, 200, nullptr));
    }
    std::string ok = wire.Take()[0].bytes;
    ASSERT_EQ(200, StatusOf(ok));
    auto okm = testutil::Parse(ok);
    std::string local_tag = ToTag(okm.get());
    ASSERT_FALSE(local_tag.empty());
    // Timer G style repetition of the 2xx: 500, 1000, 2000 ms apart.
    auto times = send_times(3600);
    std::vector<int64_t> want = {500, 1500, 3500};
    EXPECT_EQ(want, times);
    std::string ack = Request("ACK", "z9hG4bKack1", "c3@x", 1, "peer", local_tag);
    feed(ack);
    auto ackev = st->EventWait(0);
    ASSERT_TRUE(ackev);
    EXPECT_EQ(CALL_ACK, ackev->type);
    EXPECT_EQ(ev->did, ackev->did);
    EXPECT_TRUE(send_times(10000).empty());
    feed(ack);  // a copy of the ACK raises nothing
    EXPECT_FALSE(st->EventWait(0));
    EXPECT_EQ(1u, st->DialogCount());
}

TEST_F(SipStackTest, UnacknowledgedAnswerEndsTheCallWithBye)
{
    feed(Request("INVITE", "z9hG4bKinv2", "c4@x", 1, "peer", "", "v=0\r\n"));
    auto ev = st->EventWait(0);
    ASSERT_TRUE(ev);
    {
        std::lock_guard<Stack> g(*st);
        ASSERT_EQ(0, st->CallSendAnswer(ev->tid, 200, nullptr));
    }
    wire.Take();
    advance(32000);  // 64*T1 without ACK
    bool bye = false;
    for (auto &s : wire.Take())
        if (MethodOf(s.bytes) == "BYE") bye = true;
    EXPECT_TRUE(bye);
    auto closed = st->EventWait(0);
    ASSERT_TRUE(closed);
    EXPECT_EQ(CALL_CLOSED, closed->type);
    EXPECT_EQ(0u, st->DialogCount());
}

TEST_F(SipStackTest, FailureAnswerToIncomingInviteIsRepeatedUntilAckWhichIsAbsorbed)
{
    std::string inv = Request("INVITE", "z9hG4bKinv3", "c5@x", 1, "peer", "", "v=0\r\n");
    feed(inv);
    auto ev = st->EventWait(0);
    {
        std::lock_guard<Stack> g(*st);
        ASSERT_EQ(0, st->CallSendAnswer(ev->tid, 486, nullptr));
    }
    std::string busy = wire.Take()[0].bytes;
    std::string tag = ToTag(testutil::Parse(busy).get());
    EXPECT_EQ(2u, send_times(1600).size());  // timer G: 500, 1500
    // The ACK of a failure answer carries the INVITE's branch.
    feed(Request("ACK", "z9hG4bKinv3", "c5@x", 1, "peer", tag));
    EXPECT_FALSE(st->EventWait(0));
    EXPECT_TRUE(send_times(8000).empty());
    EXPECT_EQ(0u, st->TransactionCount());
}

TEST_F(SipStackTest, AnsweredInviteMakesADialogMatchedByCallIdAndTags)
{
    int cid = send_invite();
    std::string inv = wire.Take()[0].bytes;
    feed(Answer(inv, 180, "uas1"));
    EXPECT_FALSE(st->EventWait(0));
    // The 200's Contact names the device's real address.
    feed(Answer(inv, 200, "uas1", "v=0\r\n", "<sip:34020000001320000001@10.1.1.9:5070>"));
    auto ev = st->EventWait(0);
    ASSERT_TRUE(ev);
    ASSERT_EQ(CALL_ANSWERED, ev->type);
    EXPECT_EQ(cid, ev->cid);
    int did = ev->did;
    ASSERT_GT(did, 0);
    {
        std::lock_guard<Stack> g(*st);
        MessagePtr ack;
        ASSERT_EQ(0, st->CallBuildAck(did, &ack));
        ASSERT_EQ(0, st->CallSendAck(did, std::move(ack)));
    }
    auto sent = wire.Take();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("ACK", MethodOf(sent[0].bytes));
    EXPECT_EQ("10.1.1.9", sent[0].to.host);
    EXPECT_EQ(5070, sent[0].to.port);
    // A copy of the 200 (our ACK was lost): the ACK goes again.
    feed(Answer(inv, 200, "uas1", "v=0\r\n", "<sip:34020000001320000001@10.1.1.9:5070>"));
    sent = wire.Take();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("ACK", MethodOf(sent[0].bytes));
    EXPECT_FALSE(st->EventWait(0));

    auto invm = testutil::Parse(inv);
    std::string call_id = CallId(invm.get()), our_tag = FromTag(invm.get());
    // A BYE with a tag of another dialog is refused with 481.
    feed(Request("BYE", "z9hG4bKbye0", call_id, 2, "other", our_tag));
    sent = wire.Take();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(481, StatusOf(sent[0].bytes));
    EXPECT_FALSE(st->EventWait(0));
    // The device's BYE of this dialog: 200 by the stack, then the events.
    feed(Request("BYE", "z9hG4bKbye1", call_id, 2, "uas1", our_tag));
    sent = wire.Take();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(200, StatusOf(sent[0].bytes));
    auto bye = st->EventWait(0);
    ASSERT_TRUE(bye);
    EXPECT_EQ(CALL_MESSAGE_NEW, bye->type);
    EXPECT_EQ(did, bye->did);
    auto closed = st->EventWait(0);
    ASSERT_TRUE(closed);
    EXPECT_EQ(CALL_CLOSED, closed->type);
    EXPECT_EQ(0u, st->DialogCount());
}

TEST_F(SipStackTest, FailedInviteIsAcknowledgedInItsTransaction)
{
    send_invite();
    std::string inv = wire.Take()[0].bytes;
    feed(Answer(inv, 486, "busy"));
    auto sent = wire.Take();
    ASSERT_EQ(1u, sent.size());
    auto ack = testutil::Parse(sent[0].bytes);
    ASSERT_TRUE(ack);
    EXPECT_EQ("ACK", Method(ack.get()));
    EXPECT_EQ(TopBranch(testutil::Parse(inv).get()), TopBranch(ack.get()));
    EXPECT_EQ("busy", ToTag(ack.get()));
    auto ev = st->EventWait(0);
    ASSERT_TRUE(ev);
    EXPECT_EQ(CALL_REQUESTFAILURE, ev->type);
    EXPECT_EQ(486, ev->response->status_code);
    // The failure repeated: ACK repeated, no second event.
    feed(Answer(inv, 486, "busy"));
    EXPECT_EQ(1u, wire.Take().size());
    EXPECT_FALSE(st->EventWait(0));
}

TEST_F(SipStackTest, TerminatedInviteIsCancelledAfterProvisionalAndLate2xxIsEnded)
{
    int cid = send_invite();
    std::string inv = wire.Take()[0].bytes;
    {
        std::lock_guard<Stack> g(*st);
        ASSERT_EQ(0, st->CallTerminate(cid, 0));
    }
    EXPECT_TRUE(wire.Take().empty());  // no CANCEL before a provisional answer
    feed(Answer(inv, 180, "uas2"));
    auto sent = wire.Take();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("CANCEL", MethodOf(sent[0].bytes));
    // The device accepted anyway: ACK it and end it.
    feed(Answer(inv, 200, "uas2", "v=0\r\n", "<sip:x@10.1.1.1:5062>"));
    std::set<std::string> methods;
    for (auto &s : wire.Take()) methods.insert(MethodOf(s.bytes));
    EXPECT_TRUE(methods.count("ACK"));
    EXPECT_TRUE(methods.count("BYE"));
    EXPECT_FALSE(st->EventWait(0));
}

TEST_F(SipStackTest, CancelOfIncomingInviteAnswers487)
{
    std::string inv = Request("INVITE", "z9hG4bKinv4", "c6@x", 1, "peer", "", "v=0\r\n");
    feed(inv);
    auto ev = st->EventWait(0);
    wire.Take();
    feed(Request("CANCEL", "z9hG4bKinv4", "c6@x", 1, "peer"));
    std::set<int> statuses;
    for (auto &s : wire.Take()) statuses.insert(StatusOf(s.bytes));
    EXPECT_TRUE(statuses.count(200));
    EXPECT_TRUE(statuses.count(487));
    auto cancelled = st->EventWait(0);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(CALL_CANCELLED, cancelled->type);
    std::lock_guard<Stack> g(*st);
    EXPECT_NE(0, st->CallSendAnswer(ev->tid, 200, nullptr));
}

TEST_F(SipStackTest, NotifyOfASubscriptionIsTiedToItUntilRemoved)
{
    int sid;
    std::string sub;
    {
        std::lock_guard<Stack> g(*st);
        MessagePtr m;
        ASSERT_EQ(0, st->SubscriptionBuildInitialSubscribe(&m, "sip:34020000001320000001@10.1.1.1:5062",
                                                           "sip:34020000002000000001@127.0.0.1:5060", nullptr,
                                                           "presence", 3600));
        sid = st->SubscriptionSendInitialRequest(std::move(m));
        ASSERT_GT(sid, 0);
    }
    sub = wire.Take()[0].bytes;
    auto subm = testutil::Parse(sub);
    EXPECT_EQ("3600", HeaderValue(subm.get(), "expires"));
    std::string call_id = CallId(subm.get()), our_tag = FromTag(subm.get());
    // A NOTIFY may come before the SUBSCRIBE's answer.
    feed(Request("NOTIFY", "z9hG4bKn1", call_id, 1, "dev", our_tag, "<Notify/>"));
    auto ev = st->EventWait(0);
    ASSERT_TRUE(ev);
    EXPECT_EQ(SUBSCRIPTION_NOTIFY, ev->type);
    EXPECT_EQ(sid, ev->sid);
    feed(Answer(sub, 200, "dev"));
    ev = st->EventWait(0);
    ASSERT_TRUE(ev);
    EXPECT_EQ(SUBSCRIPTION_ANSWERED, ev->type);
    {
        std::lock_guard<Stack> g(*st);
        st->SubscriptionRemove(sid);
    }
    feed(Request("NOTIFY", "z9hG4bKn2", call_id, 2, "dev", our_tag, "<Notify/>"));
    ev = st->EventWait(0);
    ASSERT_TRUE(ev);
    EXPECT_EQ(MESSAGE_NEW, ev->type);
}

TEST_F(SipStackTest, IncomingSubscriptionEndsAtItsExpiry)
{
    feed(Request("SUBSCRIBE", "z9hG4bKsub1", "s1@x", 1, "peer", "", "<Query/>", "", "Expires: 2\r\nEvent: Catalog\r\n"));
    auto ev = st->EventWait(0);
    ASSERT_TRUE(ev);
    ASSERT_EQ(IN_SUBSCRIPTION_NEW, ev->type);
    {
        std::lock_guard<Stack> g(*st);
        ASSERT_EQ(0, st->InSubscriptionSendAnswer(ev->tid, 200, nullptr));
    }
    EXPECT_EQ(1u, st->DialogCount());
    advance(1500);
    EXPECT_EQ(1u, st->DialogCount());
    advance(1600);
    EXPECT_EQ(0u, st->DialogCount());
}

TEST_F(SipStackTest, TransactionCapAnswers503WithoutState)
{
    Limits l;
    l.max_transactions = 2;
    make(Transport::Udp, l);
    feed(Request("MESSAGE", "z9hG4bKa1", "a1@x", 1, "f", "", "<x/>"));
    feed(Request("MESSAGE", "z9hG4bKa2", "a2@x", 1, "f", "", "<x/>"));
    wire.Take();
    feed(Request("MESSAGE", "z9hG4bKa3", "a3@x", 1, "f", "", "<x/>"));
    auto sent = wire.Take();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(503, StatusOf(sent[0].bytes));
    EXPECT_EQ(2u, st->TransactionCount());
    EXPECT_EQ(2u, st->PendingEvents());
    // Outgoing requests are refused too.
    EXPECT_LT(send_message(), 0);
}

TEST_F(SipStackTest, OneFloodingSourceCannotTakeTheTable)
{
    Limits l;
    l.max_server_transactions_per_source = 3;
    make(Transport::Udp, l);
    for (int i = 0; i < 10; ++i) {
        std::string r = Request("REGISTER", "z9hG4bKfl" + std::to_string(i), "fl@x", i + 1, "f");
        st->Receive(r.data(), r.size(), Endpoint{"203.0.113.9", 5060}, 0);
    }
    int refused = 0;
    for (auto &s : wire.Take())
        if (StatusOf(s.bytes) == 503) ++refused;
    EXPECT_EQ(7, refused);
    // Another device still gets in.
    feed(Request("REGISTER", "z9hG4bKother", "o@x", 1, "g"));
    int events = 0;
    while (auto ev = st->EventWait(0)) ++events;
    EXPECT_EQ(4, events);
    // Once the flood's transactions end, its source is admitted again.
    advance(Timers{}.server_unanswered_ms);
    std::string r = Request("REGISTER", "z9hG4bKlater", "fl@x", 99, "f");
    st->Receive(r.data(), r.size(), Endpoint{"203.0.113.9", 5060}, 0);
    EXPECT_TRUE(st->EventWait(0));
}

// Who may open a transaction: each case fills the stack with requests
// (answered or not), then sends one more and says whether it is taken.
TEST_F(SipStackTest, AdmissionOfNewRequests)
{
    const std::string keepalive = "<?xml version=\"1.0\"?><Notify><CmdType>Keepalive</CmdType><SN>1</SN></Notify>";
    const std::string catalog = "<?xml version=\"1.0\"?><Notify><CmdType>Catalog</CmdType><SN>1</SN></Notify>";
    struct Fill {
        std::string method, body;
        int count;
        bool distinct_ports;     // each from its own port of the flooding address
        bool distinct_hosts;     // each from its own address
        bool answered;           // finally answered at once (then only absorbs copies)
    };
    struct Case {
        const char *name;
        Limits limits;
        Fill fill;
        std::string method, body;  // the request that follows
        std::string host;          // where it comes from
        int port;
        bool admitted;
    };
    auto lim = [](size_t per_source, size_t txns = 200000, size_t events = 200000) {
        Limits l;
        l.max_server_transactions_per_source = per_source;
        l.max_transactions = txns;
        l.max_events = events;
        return l;
    };
    const std::string flood = "203.0.113.9";
    Case cases[] = {
        {"the bound is per address, not per port", lim(3), {"MESSAGE", catalog, 3, true, false, false},
         "MESSAGE", catalog, flood, 7000, false},
        {"another address is not held back", lim(3), {"MESSAGE", catalog, 3, true, false, false}, "MESSAGE",
         catalog, "203.0.113.10", 7000, true},
        {"answered transactions no longer count", lim(3), {"MESSAGE", catalog, 3, false, false, true}, "MESSAGE",
         catalog, flood, 5060, true},
        {"answered INVITEs no longer count", lim(3), {"INVITE", "v=0\r\n", 3, false, false, true}, "INVITE",
         "v=0\r\n", flood, 5060, true},
        {"a REGISTER gets in beside a flood from its address", lim(3), {"MESSAGE", catalog, 3, false, false, false},
         "REGISTER", "", flood, 5060, true},
        {"a keepalive gets in beside a flood from its address", lim(3), {"INVITE", "v=0\r\n", 3, false, false, false},
         "MESSAGE", keepalive, flood, 5060, true},
        {"registrations have their own bound", lim(3), {"REGISTER", "", 3, true, false, false}, "REGISTER", "",
         flood, 7000, false},
        {"other requests stop short of the table's reserve", lim(1000, 100),
         {"INVITE", "v=0\r\n", 90, false, true, false}, "MESSAGE", catalog, flood, 7000, false},
        {"a REGISTER may use the table's reserve", lim(1000, 100), {"INVITE", "v=0\r\n", 90, false, true, false},
         "REGISTER", "", flood, 7000, true},
        {"a keepalive may use the table's reserve", lim(1000, 100), {"MESSAGE", catalog, 90, false, true, false},
         "MESSAGE", keepalive, flood, 7000, true},
        {"nothing gets past the whole table", lim(1000, 100), {"REGISTER", "", 100, false, true, false},
         "REGISTER", "", flood, 7000, false},
        {"other requests stop short of the event queue's reserve", lim(1000, 200000, 100),
         {"MESSAGE", catalog, 90, false, true, false}, "INVITE", "v=0\r\n", flood, 7000, false},
        {"a REGISTER may use the event queue's reserve", lim(1000, 200000, 100),
         {"MESSAGE", catalog, 90, false, true, false}, "REGISTER", "", flood, 7000, true},
    };
    int n = 0;
    for (const Case &c : cases) {
        make(Transport::Udp, c.limits);
        for (int i = 0; i < c.fill.count; ++i) {
            ++n;
            std::string r = Request(c.fill.method, "z9hG4bKf" + std::to_string(n), "f" + std::to_string(n) + "@x",
                                    1, "t" + std::to_string(n), "", c.fill.body);
            std::string host = c.fill.distinct_hosts ? "198.51.100." + std::to_string(i) : flood;
            int port = c.fill.distinct_ports ? 6000 + i : 5060;
            st->Receive(r.data(), r.size(), Endpoint{host, port}, 0);
            if (c.fill.answered) {
                // Answered at once, as a transaction user would.
                while (auto ev = st->EventWait(0)) {
                    std::lock_guard<Stack> g(*st);
                    if (ev->type == CALL_INVITE)
                        EXPECT_EQ(0, st->CallSendAnswer(ev->tid, 404, nullptr)) << c.name;
                    else
                        EXPECT_EQ(0, st->MessageSendAnswer(ev->tid, 200, nullptr)) << c.name;
                }
            }
        }
        // Answered requests wait out timer J among the kept answers.
        ASSERT_EQ((size_t)c.fill.count, st->TransactionCount() + st->KeptAnswerCount()) << c.name;
        wire.Take();
        size_t before = st->TransactionCount();
        ++n;
        std::string r = Request(c.method, "z9hG4bKlast" + std::to_string(n), "last" + std::to_string(n) + "@x", 1,
                                "l", "", c.body);
        st->Receive(r.data(), r.size(), Endpoint{c.host, c.port}, 0);
        bool refused = false;
        for (auto &sent : wire.Take())
            if (StatusOf(sent.bytes) == 503) refused = true;
        EXPECT_EQ(c.admitted, !refused) << c.name;
        EXPECT_EQ(c.admitted ? before + 1 : before, st->TransactionCount()) << c.name;
    }
}

// Devices behind one NAT address and port (or a cascade) register at
// 200/s for 15 s, each answered at once: none is refused, though every
// answered transaction stays until timer J (32 s) to absorb copies.
TEST_F(SipStackTest, DevicesBehindOneAddressAndPortRegisterAt200PerSecond)
{
    const Endpoint nat{"203.0.113.20", 40000};
    int refused = 0, answered = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string r = Request("REGISTER", "z9hG4bKnat" + std::to_string(i), "nat" + std::to_string(i) + "@x", 1,
                                "t" + std::to_string(i));
        st->Receive(r.data(), r.size(), nat, 0);
        while (auto ev = st->EventWait(0)) {
            std::lock_guard<Stack> g(*st);
            if (st->MessageSendAnswer(ev->tid, 200, nullptr) == 0) ++answered;
        }
        for (auto &s : wire.Take())
            if (StatusOf(s.bytes) == 503) ++refused;
        if (i % 2 == 1) advance(10);  // 2 every 10 ms
    }
    EXPECT_EQ(0, refused);
    EXPECT_EQ(3000, answered);
    EXPECT_GT(st->KeptAnswerCount(), 1000u);  // the answered ones still absorb copies
}

// An INVITE refused without state: the answer leaves once, nothing is kept,
// a copy of the INVITE is a new request, and its ACK is dropped.
TEST_F(SipStackTest, InviteRefusedWithoutStateIsForgottenAtOnce)
{
    std::string inv = Request("INVITE", "z9hG4bKrf1", "rf1@x", 1, "f", "", "v=0\r\n");
    feed(inv);
    auto ev = st->EventWait(0);
    ASSERT_TRUE(ev);
    ASSERT_EQ(CALL_INVITE, ev->type);
    wire.Take();
    {
        std::lock_guard<Stack> g(*st);
        EXPECT_EQ(OSIP_BADPARAMETER, st->CallRefuse(ev->tid, 200, nullptr));
        ASSERT_EQ(0, st->CallRefuse(ev->tid, 404, nullptr));
        EXPECT_EQ(OSIP_NOTFOUND, st->CallRefuse(ev->tid, 404, nullptr));
    }
    auto sent = wire.Take();
    ASSERT_EQ(1u, sent.size());
    auto ans = testutil::Parse(sent[0].bytes);
    EXPECT_EQ(404, ans->status_code);
    EXPECT_EQ(0u, st->TransactionCount());
    // Not repeated while the caller would wait for it (timers G and H).
    advance(40000);
    EXPECT_TRUE(wire.Take().empty());
    // The ACK finds nothing and gets nothing.
    feed(Request("ACK", "z9hG4bKrf1", "rf1@x", 1, "f", ToTag(ans.get()), "", "ACK"));
    EXPECT_TRUE(wire.Take().empty());
    EXPECT_FALSE(st->EventWait(0));
    // A copy of the INVITE is taken as new.
    feed(inv);
    auto again = st->EventWait(0);
    ASSERT_TRUE(again);
    EXPECT_EQ(CALL_INVITE, again->type);
}

// Requests that exist only inside a dialog, for a dialog we do not have,
// are answered 481; a stray ACK is never answered.
TEST_F(SipStackTest, InDialogRequestsWithoutTheirDialog)
{
    struct Case {
        const char *method;
        const char *to_tag;
        int status;  // 0: nothing is sent
    } cases[] = {
        {"BYE", "", 481},   {"BYE", "gone", 481},   {"INFO", "", 481},  {"INFO", "gone", 481},
        {"PRACK", "", 481}, {"UPDATE", "gone", 481}, {"ACK", "", 0},     {"ACK", "gone", 0},
    };
    int n = 0;
    for (const Case &c : cases) {
        ++n;
        feed(Request(c.method, "z9hG4bKnd" + std::to_string(n), "nd" + std::to_string(n) + "@x", 1, "f", c.to_tag,
                     std::string(c.method) == "INFO" ? "PLAY RTSP/1.0\r\n" : ""));
        auto sent = wire.Take();
        if (c.status == 0) {
            EXPECT_TRUE(sent.empty()) << c.method << " " << c.to_tag;
        } else {
            ASSERT_EQ(1u, sent.size()) << c.method << " " << c.to_tag;
            EXPECT_EQ(c.status, StatusOf(sent[0].bytes)) << c.method << " " << c.to_tag;
        }
        EXPECT_FALSE(st->EventWait(0)) << c.method << " " << c.to_tag;
        EXPECT_EQ(0u, st->TransactionCount()) << c.method << " " << c.to_tag;
    }
}

TEST_F(SipStackTest, FullEventQueueAnswers503)
{
    Limits l;
    l.max_events = 1;
    make(Transport::Udp, l);
    feed(Request("MESSAGE", "z9hG4bKb1", "b1@x", 1, "f", "", "<x/>"));
    feed(Request("MESSAGE", "z9hG4bKb2", "b2@x", 1, "f", "", "<x/>"));
    auto sent = wire.Take();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(503, StatusOf(sent[0].bytes));
}

// Requests in work (not yet finally answered) are bounded by their bytes as
// received: a flood of large NOTIFYs from many addresses is refused 503
// without state once it holds the bound less its reserve, a REGISTER
// still gets in, and answering frees the room.
TEST_F(SipStackTest, RequestsInWorkAreBoundedByTheirBytes)
{
    const std::string body = "<?xml version=\"1.0\"?><Notify><CmdType>Catalog</CmdType>" + std::string(2000, 'c') +
                             "</Notify>";
    const size_t one = Request("NOTIFY", "z9hG4bKw10", "w10@x", 1, "t10", "", body).size();
    Limits l;
    l.max_work_bytes = 10 * one;  // nine fit below the reserve of 10 %
    make(Transport::Udp, l);
    int admitted = 0, refused = 0;
    for (int i = 10; i < 30; ++i) {  // ids of two digits: requests of one size
        std::string r = Request("NOTIFY", "z9hG4bKw" + std::to_string(i), "w" + std::to_string(i) + "@x", 1,
                                "t" + std::to_string(i), "", body);
        ASSERT_EQ(one, r.size());
        st->Receive(r.data(), r.size(), Endpoint{"198.51.100." + std::to_string(i), 5060}, 0);
        for (auto &sent : wire.Take())
            if (StatusOf(sent.bytes) == 503) ++refused;
    }
    EXPECT_EQ(9u, st->TransactionCount());
    EXPECT_EQ(11, refused);
    EXPECT_EQ(9 * one, st->WorkBytes());
    std::string reg = Request("REGISTER", "z9hG4bKwr", "wr@x", 1, "tr");
    feed(reg);
    EXPECT_EQ(10u, st->TransactionCount());
    EXPECT_TRUE(wire.Take().empty());
    // Every one answered: nothing is in work any more, and a NOTIFY is taken.
    while (auto ev = st->EventWait(0)) {
        ++admitted;
        std::lock_guard<Stack> g(*st);
        EXPECT_EQ(0, st->MessageSendAnswer(ev->tid, 200, nullptr));
    }
    EXPECT_EQ(10, admitted);
    EXPECT_EQ(0u, st->WorkBytes());
    wire.Take();
    std::string late = Request("NOTIFY", "z9hG4bKw99", "w99@x", 1, "t99", "", body);
    st->Receive(late.data(), late.size(), Endpoint{"198.51.100.77", 5060}, 0);
    EXPECT_TRUE(wire.Take().empty());
    auto ev = st->EventWait(0);
    ASSERT_TRUE(ev);
    EXPECT_EQ(one, st->WorkBytes());
}

// The event names where the peer's message really came from: an incoming
// request's datagram source whatever its Contacts say (a REGISTER with two
// Contacts of its own, a MESSAGE whose Contact has no port), and an
// answer's source for the events of our requests.
TEST_F(SipStackTest, EventsCarryTheRealSource)
{
    const Endpoint from{"203.0.113.7", 40000};
    struct Case {
        const char *name;
        std::string request;
    } cases[] = {
        {"REGISTER with two Contacts",
         Request("REGISTER", "z9hG4bKs1", "s1@x", 1, "t1", "", "", "",
                 "Contact: <sip:34020000001320000001@127.0.0.77:5555>\r\n")},
        {"MESSAGE whose Contact has no port",
         Request("MESSAGE", "z9hG4bKs2", "s2@x", 1, "t2", "", "<x/>", "", "")},
    };
    for (const Case &c : cases) {
        std::string text = c.request;
        if (std::string(c.name).find("no port") != std::string::npos) {
            const std::string contact = "Contact: <sip:34020000001320000001@10.1.1.1:5062>";
            text.replace(text.find(contact), contact.size(), "Contact: <sip:34020000001320000001@192.0.2.9>");
        }
        st->Receive(text.data(), text.size(), from, 0);
        auto ev = st->EventWait(0);
        ASSERT_TRUE(ev) << c.name;
        EXPECT_EQ(from.host, ev->source.host) << c.name;
        EXPECT_EQ(from.port, ev->source.port) << c.name;
    }
    // An answer to our MESSAGE, from where it came.
    wire.Take();
    ASSERT_GT(send_message(), 0);
    auto sent = wire.Take();
    ASSERT_EQ(1u, sent.size());
    std::string ok = Answer(sent[0].bytes, 200, "a1");
    st->Receive(ok.data(), ok.size(), Endpoint{"198.51.100.3", 6000}, 0);
    auto ev = st->EventWait(0);
    ASSERT_TRUE(ev);
    EXPECT_EQ(MESSAGE_ANSWERED, ev->type);
    EXPECT_EQ("198.51.100.3", ev->source.host);
    EXPECT_EQ(6000, ev->source.port);
}

TEST_F(SipStackTest, OversizedAndBrokenMessagesAreDropped)
{
    Limits l;
    l.max_message_bytes = 600;
    make(Transport::Udp, l);
    std::string big = Request("MESSAGE", "z9hG4bKbig", "big@x", 1, "f", "", std::string(700, 'x'));
    feed(big);
    std::string shortBody = Request("MESSAGE", "z9hG4bKs", "s@x", 1, "f", "", "<x/>");
    shortBody.resize(shortBody.size() - 2);  // Content-Length longer than the body
    feed(shortBody);
    feed("garbage\r\n\r\n");
    EXPECT_FALSE(st->EventWait(0));
    EXPECT_TRUE(wire.Take().empty());
    EXPECT_EQ(3u, st->dropped_messages());
}

TEST_F(SipStackTest, UnansweredIncomingInviteGets408)
{
    feed(Request("INVITE", "z9hG4bKinv5", "c7@x", 1, "peer", "", "v=0\r\n"));
    ASSERT_TRUE(st->EventWait(0));
    wire.Take();
    advance(Timers{}.server_unanswered_ms);
    auto sent = wire.Take();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(408, StatusOf(sent[0].bytes));
}

TEST_F(SipStackTest, DeferredSendsLeaveAsTheLockIsReleasedInOrder)
{
    st->SetDeferredSends(true);
    feed(Request("MESSAGE", "z9hG4bKdef1", "d1@x", 1, "peer", "", "<x/>"));
    auto ev = st->EventWait(0);
    ASSERT_TRUE(ev);
    {
        std::lock_guard<Stack> g(*st);
        ASSERT_EQ(0, st->MessageSendAnswer(ev->tid, 200, nullptr));
        MessagePtr m;
        ASSERT_EQ(0, st->MessageBuildRequest(&m, "MESSAGE", "sip:34020000001320000001@10.1.1.1:5062",
                                             "sip:34020000002000000001@127.0.0.1:5060", nullptr));
        ASSERT_GT(st->MessageSendRequest(std::move(m)), 0);
        EXPECT_TRUE(wire.Take().empty());  // nothing written while the lock is held
    }
    auto sent = wire.Take();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(200, StatusOf(sent[0].bytes));
    EXPECT_EQ("MESSAGE", MethodOf(sent[1].bytes));
    // The stack's own sends (a copy of the request answered again, a
    // retransmission) leave by the same road.
    feed(Request("MESSAGE", "z9hG4bKdef1", "d1@x", 1, "peer", "", "<x/>"));
    sent = wire.Take();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(200, StatusOf(sent[0].bytes));
    EXPECT_EQ(std::vector<int64_t>{500}, send_times(500));
}

TEST_F(SipStackTest, AnEventHandlerTakesTheEventsAndMayAnswerAtOnce)
{
    std::vector<EventType> got;
    std::vector<SharedMessage> requests;
    st->SetEventHandler([&](EventPtr &ev) {
        got.push_back(ev->type);
        requests.push_back(ev->request);
        // Called without the stack's lock: the handler may take it.
        std::lock_guard<Stack> g(*st);
        st->MessageSendAnswer(ev->tid, 503, nullptr);
    });
    feed(Request("MESSAGE", "z9hG4bKh1", "h1@x", 1, "peer", "", "<x/>"));
    EXPECT_TRUE(got.empty());  // handed over by the transport's pass, not by Receive
    st->DrainEvents();
    ASSERT_EQ(std::vector<EventType>{MESSAGE_NEW}, got);
    EXPECT_FALSE(st->EventWait(0));
    auto sent = wire.Take();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(503, StatusOf(sent[0].bytes));
    // The event's request is the transaction's own, shared: it outlives the
    // transaction, which let go of it with its final answer.
    advance(64 * Timers{}.t1 + 10);
    EXPECT_EQ(0u, st->TransactionCount());
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("MESSAGE", Method(requests[0].get()));
    EXPECT_EQ("h1@x", CallId(requests[0].get()));
}

// A request's Via, Call-ID and CSeq, part by part, and their lines as
// printed.
std::string parts_of(osip_message_t *m)
{
    std::string out;
    auto put = [&](const char *name, const char *v) {
        out += name;
        out += v ? "=" + std::string(v) : std::string(" (none)");
        out += "\n";
    };
    for (int i = 0; i < osip_list_size(&m->vias); ++i) {
        auto *via = static_cast<osip_via_t *>(osip_list_get(&m->vias, i));
        put("via.version", via->version);
        put("via.protocol", via->protocol);
        put("via.host", via->host);
        put("via.port", via->port);
        put("via.comment", via->comment);
        for (int k = 0; k < osip_list_size(&via->via_params); ++k) {
            auto *p = static_cast<osip_generic_param_t *>(osip_list_get(&via->via_params, k));
            put("via.param", p->gname);
            put("via.param.value", p->gvalue);
        }
    }
    put("call_id.number", m->call_id ? m->call_id->number : nullptr);
    put("call_id.host", m->call_id ? m->call_id->host : nullptr);
    put("cseq.number", m->cseq ? m->cseq->number : nullptr);
    put("cseq.method", m->cseq ? m->cseq->method : nullptr);
    const std::string text = ToText(m);
    for (size_t pos = 0; pos < text.size();) {
        size_t eol = text.find("\r\n", pos);
        if (eol == std::string::npos) break;
        std::string line = text.substr(pos, eol - pos);
        if (line.rfind("Via:", 0) == 0 || line.rfind("Call-ID:", 0) == 0 || line.rfind("CSeq:", 0) == 0)
            out += line + "\n";
        pos = eol + 2;
    }
    return out;
}

TEST(SipStackRequests, OurRequestsAreWhatTheParserReadsFromTheirText)
{
    // Our requests' Via, Call-ID and CSeq, whether put in place or parsed
    // from text (an address the parser does not keep as it is, an odd
    // method), are what the parser reads from the request's own text.
    struct Case {
        const char *name;
        Transport transport;
        const char *local_ip;
        const char *method;
    } cases[] = {
        {"UDP MESSAGE", Transport::Udp, "127.0.0.1", "MESSAGE"},
        {"TCP SUBSCRIBE", Transport::Tcp, "10.20.30.40", "SUBSCRIBE"},
        {"a host name", Transport::Udp, "gw-1.example_site.cn", "NOTIFY"},
        {"IPv6 address", Transport::Udp, "[::1]", "MESSAGE"},
        {"an odd method", Transport::Udp, "127.0.0.1", "X+Y"},
    };
    for (const Case &c : cases) {
        ManualClock clock;
        CaptureWire wire;
        Stack st(c.transport, c.local_ip, 5060, clock, wire);
        std::lock_guard<Stack> g(st);
        MessagePtr m;
        ASSERT_EQ(0, st.MessageBuildRequest(&m, c.method, "sip:34020000001320000001@10.1.1.1:5062",
                                            "sip:34020000002000000001@127.0.0.1:5060", nullptr))
            << c.name;
        ASSERT_TRUE(m) << c.name;
        std::string text = ToText(m.get());
        MessagePtr back = ParseMessage(text.data(), text.size());
        ASSERT_TRUE(back) << c.name << "\n" << text;
        EXPECT_EQ(parts_of(back.get()), parts_of(m.get())) << c.name;
        EXPECT_EQ(text, WireText(m.get())) << c.name;
        // The three lines as the stack has always written them.
        auto esc = [](const std::string &v) { return std::regex_replace(v, std::regex(R"([.\[\]+])"), R"(\$&)"); };
        const std::string ip = esc(c.local_ip);
        const std::string proto = c.transport == Transport::Tcp ? "TCP" : "UDP";
        EXPECT_TRUE(std::regex_search(text, std::regex("\r\nVia: SIP/2.0/" + proto + " " + ip +
                                                       ":5060;rport;branch=z9hG4bK[0-9a-f]{32}\r\n")))
            << c.name << "\n" << text;
        EXPECT_TRUE(std::regex_search(text, std::regex("\r\nCall-ID: [0-9a-f]{32}@" + ip + "\r\n"))) << c.name;
        EXPECT_TRUE(std::regex_search(text, std::regex("\r\nCSeq: 20 " + esc(c.method) + "\r\n"))) << c.name;
    }
}

TEST(SipStackIds, BranchesAndTagsAreRandomAndWellFormed)
{
    std::set<std::string> seen;
    std::regex branch("z9hG4bK[0-9a-f]{32}");
    for (int i = 0; i < 1000; ++i) {
        std::string b = NewBranch();
        EXPECT_TRUE(std::regex_match(b, branch)) << b;
        EXPECT_TRUE(seen.insert(b).second);
        EXPECT_TRUE(seen.insert(NewTag()).second);
    }
}

}  // namespace
