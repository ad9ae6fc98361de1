// The SIP service over real loopback sockets: incoming requests as the
// transaction user sees them, answers, waiting senders, the worker pool's
// overflow, and TCP with connection reuse.  The device side is a plain
// socket driven by the test.
#include <unistd.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <fstream>
#include <future>
#include <mutex>
#include <queue>
#include <set>

#include "sip_peer.h"
#include "sip_service.h"
#include "sip_test_util.h"
#include "tests/support/child_process.h"

using namespace sip;
using sip::testutil::Answer;
using sip::testutil::MethodOf;
using sip::testutil::Parse;
using sip::testutil::Request;
using sip::testutil::StatusOf;
using sip::testutil::TcpPeer;
using sip::testutil::UdpPeer;

namespace {

// Swaps the first header of this name for another line, or removes it together with its CRLF when
// the new line is empty. The new line is given without a line end, since the old one stays in
// place. A text without the header comes back unchanged; a header that is found must end in CRLF.
std::string replace_line(std::string text, const std::string &name, const std::string &line)
{
    size_t p = text.find(name + ":");
    if (p == std::string::npos) return text;
    size_t e = text.find("\r\n", p);
    if (line.empty()) return text.erase(p, e + 2 - p);
    return text.replace(p, e - p, line);
}

// The times a thread was switched out while it could still run.
long forced_switches(pid_t tid)
{
    // The kernel keeps this count per thread under /proc. The name and its colon are 27
    // characters, and stol skips the tab after them. If the thread is gone or the line is absent
    // the result is -1, which the caller tests for before it uses the difference.
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(27));
    return -1;
}

// What the transaction user was handed, in order.
class Inbox {
public:
    // Runs on the service's threads while the test waits in Pop. The lock is given up before the
    // notify, so the woken thread need not wait for it.
    void Push(IncomingRequestMsg m)
    {
        {
            std::lock_guard<std::mutex> g(mtx);
            q.push(std::move(m));
        }
        cv.notify_all();
    }
    // Returns false, with the output left as it was, when nothing comes in time. Tests use that
    // with a short limit to show that a request was not handed to the user. The predicate also
    // covers a message pushed before the wait began.
    bool Pop(IncomingRequestMsg *out, int timeout_ms = 10000)
    {
        std::unique_lock<std::mutex> g(mtx);
        if (!cv.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return !q.empty(); })) return false;
        *out = std::move(q.front());
        q.pop();
        return true;
    }
    // Guards q. Push and Pop both take it, from different threads.
    std::mutex mtx;
    std::condition_variable cv;
    std::queue<IncomingRequestMsg> q;
};

// Members are destroyed in reverse order, so the inbox goes before the service whose callback
// pushes into it. TearDown therefore stops the service first. Tests whose callbacks use their own
// locals must call Stop before they return, and Stop is then called a second time here.
struct SipServiceTest : ::testing::Test {
    std::unique_ptr<Service> svc;
    Inbox inbox;
    int port = 0;
    // Starts on port 0, so the system picks a free port and tests running side by side do not
    // collide. The worker count is set to four whatever the options say; tests that need another
    // count build the service themselves. A failed ASSERT leaves only this helper, not the calling
    // test.
    void start(const std::string &transport = "udp", ServiceOptions opt = {})
    {
        opt.workers = 4;
        svc = NewService(opt);
        // Set before Start, so that the first request to arrive already finds its receiver.
        svc->SetIncomingRequestMessageCallback([this](Service &, IncomingRequestMsg &m) { inbox.Push(m); });
        ASSERT_TRUE(svc->Start("127.0.0.1", "GBService", transport, 0).ok());
        port = (int)svc->GetListenPort();
        ASSERT_GT(port, 0);
    }
    void TearDown() override
    {
        if (svc) svc->Stop();
    }
};

TEST(SipServiceStart, RefusesBadArgumentsAndBusyPorts)
{
    auto s = NewService();
    // The transport name is matched by case: upper-case UDP is refused while udp is taken.
    EXPECT_EQ("invalid param", s->Start("127.0.0.1", "GBService", "UDP", 0).text());
    EXPECT_EQ("invalid param", s->Start("", "GBService", "udp", 0).text());
    EXPECT_EQ("invalid param", s->Start("127.0.0.1", "", "udp", 0).text());
    auto a = NewService();
    ASSERT_TRUE(a->Start("127.0.0.1", "GBService", "tcp", 0).ok());
    auto b = NewService();
    // The first service still holds the port, so the bind must fail. Only the start of the text is
    // compared, because what follows it depends on the system.
    svc::Error err = b->Start("127.0.0.1", "GBService", "tcp", a->GetListenPort());
    ASSERT_TRUE(err.failed());
    EXPECT_EQ(0u, err.text().rfind("start fail,ret:", 0)) << err.text();
}

TEST(SipServiceTables, ReadBatchBandsAndPendingShards)
{
    // Each band includes its upper bound: 200 still gives 2 and 201 gives 5. Loads below zero fall
    // into the lowest band.
    std::pair<int64_t, int> bands[] = {{-5, 1}, {99, 1}, {100, 2}, {200, 2}, {201, 5}, {400, 5}, {401, 10},
                                       {600, 10}, {601, 20}, {800, 20}, {801, 40}, {5000, 40}};
    for (auto &b : bands) EXPECT_EQ(b.second, ReadBatchForLoad(b.first)) << b.first;
    // "ab" and "ba" sum to the same code points: one shard, two entries.
    EXPECT_EQ(OutgoRequestManager::TableIndex("ab"), OutgoRequestManager::TableIndex("ba"));
    // A byte that is not valid UTF-8 counts as the replacement character U+FFFD. So 65533 + 97 =
    // 65630, and modulo 100 that is shard 30. The plain "ab" gives 97 + 98 = 195, shard 95.
    EXPECT_EQ((size_t)((0xfffd + 'a') % 100), OutgoRequestManager::TableIndex(std::string("\xff", 1) + "a"));
    OutgoRequestManager mgr;
    auto r1 = std::make_shared<OutgoReqImpl>(mgr), r2 = std::make_shared<OutgoReqImpl>(mgr);
    ASSERT_TRUE(r1->Enter("ab").ok());
    ASSERT_TRUE(r2->Enter("ba").ok());
    // An id can be entered once while its request is pending. The refusal goes by the whole id,
    // not the shard, since "ba" was let in beside "ab".
    EXPECT_EQ("request id already exist", std::make_shared<OutgoReqImpl>(mgr)->Enter("ab").text());
    r2->Done(200, 1, 2, 0, "x");
    EXPECT_EQ(200, r2->statusCode);
    // The answer to "ba" must leave its neighbour in the same shard alone.
    EXPECT_TRUE(mgr.GetRequest("ab", nullptr));
    // A time-out sets the status to -2 and takes the entry out. From then on the outcome is fixed,
    // which is why the 200 given afterwards leaves -2 standing.
    r1->Timeout();
    EXPECT_FALSE(mgr.GetRequest("ab", nullptr));
    r1->Done(200, 0, 0, 0, "");  // late: only logged
    EXPECT_EQ(-2, r1->statusCode);
}

// A function called off before it is due never runs and is released at
// once (a request answered before its time-out holds nothing until then);
// the others still run at their time, those due together in the order
// given.  Calling off one already run, or an unknown token, does nothing.
TEST(SipDeadlines, CalledOffFunctionsNeverRunAndAreReleasedAtOnce)
{
    Deadlines d;
    auto held = std::make_shared<int>(0);
    // An hour ahead, so the function cannot come due during the test and only Cancel can release
    // it.
    const auto far = Deadlines::Clock::now() + std::chrono::hours(1);
    Deadlines::Token t = d.Add(far, [held] { ++*held; });
    ASSERT_NE(0u, t);
    // One reference is the test's own, the other sits in the function stored by Deadlines. When
    // the count falls back to 1 after Cancel, the stored function has been destroyed there and
    // then, not kept until its time.
    EXPECT_EQ(2, held.use_count());
    EXPECT_EQ(1u, d.Pending());
    d.Cancel(t);
    EXPECT_EQ(1, held.use_count());
    EXPECT_EQ(0u, d.Pending());
    d.Cancel(t);
    // A token that was not handed out here.
    d.Cancel(t + 1000);

    // The first function holds the thread while the rest are entered.
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> ran;
    bool release = false, holding = false;
    // The same instant is given to all the functions below, so their order can come only from the
    // order in which they were entered.
    const auto now = Deadlines::Clock::now();
    // The wait gives up the mutex, so the test can go on entering functions while the deadline
    // thread is stuck in this one.
    ASSERT_TRUE(d.At(now, [&] {
        std::unique_lock<std::mutex> g(m);
        holding = true;
        cv.notify_all();
        cv.wait(g, [&] { return release; });
        ran.push_back(1);
    }));
    {
        std::unique_lock<std::mutex> g(m);
        // Without this wait the thread might not yet be inside the first function, and the later
        // ones could run before three is called off.
        cv.wait(g, [&] { return holding; });
    }
    auto note = [&](int n) {
        // The number is captured by value because it is a parameter of note and is gone once note
        // returns; the rest are locals of the test and outlive the calls.
        return [&, n] {
            std::lock_guard<std::mutex> g(m);
            ran.push_back(n);
            cv.notify_all();
        };
    };
    const Deadlines::Token two = d.Add(now, note(2));
    const Deadlines::Token three = d.Add(now, note(3));
    ASSERT_TRUE(d.At(now, note(4)));
    // Already due but not yet started, so it can still be called off.
    d.Cancel(three);
    {
        std::unique_lock<std::mutex> g(m);
        release = true;
        cv.notify_all();
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(20), [&] { return ran.size() == 3; }));
        EXPECT_EQ((std::vector<int>{1, 2, 4}), ran);
    }
    d.Cancel(two);  // already run
    EXPECT_EQ(0u, d.Pending());
    d.Stop();
    // After Stop nothing more is taken, and the token is 0. That is why a token from a successful
    // Add is checked to be nonzero.
    EXPECT_EQ(0u, d.Add(far, [] {}));
}

TEST(SipServiceText, GbkBodiesAndDates)
{
    // Only the encoding in the XML declaration is rewritten; the same words in an attribute
    // further on are content and stay. The name is matched in either case, and GBK is left alone.
    EXPECT_EQ("<?xml encoding=\"UTF-8\"?><a encoding=\"GB2312\"/>",
              ReplaceStrGb2312ToUtf8("<?xml encoding=\"GB2312\"?><a encoding=\"GB2312\"/>"));
    EXPECT_EQ("<?xml encoding=\"UTF-8\"?>", ReplaceStrGb2312ToUtf8("<?xml encoding=\"gb2312\"?>"));
    EXPECT_EQ("<?xml encoding=\"GBK\"?>", ReplaceStrGb2312ToUtf8("<?xml encoding=\"GBK\"?>"));
    std::string out;
    ASSERT_TRUE(TransformGB28181ToUTF8("\xc9\xe3\xcf\xf1\xbb\xfa", &out).ok());  // "camera" in GBK
    EXPECT_EQ("\xe6\x91\x84\xe5\x83\x8f\xe6\x9c\xba", out);
    ASSERT_TRUE(TransformGB28181ToUTF8("\xe6\x91\x84", &out).ok());  // already UTF-8: unchanged
    EXPECT_EQ("\xe6\x91\x84", out);
    // A GBK lead byte needs a second byte, so the conversion reports an error instead of guessing.
    EXPECT_TRUE(TransformGB28181ToUTF8("\x81", &out).failed());  // a lone lead byte

    using namespace std::chrono;
    // These texts are in local time, so the zone is fixed and tzset makes the C library read it.
    // The setting stays for the rest of the process.
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    system_clock::time_point t = system_clock::from_time_t(1709267445);  // 2024-03-01 12:30:45 +08:00
    EXPECT_EQ("2024-03-01T12:30:45", InviteDateText(t));
    // The fraction drops its trailing zeros, 250 ms giving .25, and a whole second has no fraction
    // at all.
    EXPECT_EQ("2024-03-01T12:30:45.25", InviteDateText(t + milliseconds(250)));
    EXPECT_EQ("2024-03-01T12:30:45+08:00", RegisterDateText(t));
    // The text is kept for its second only.
    EXPECT_EQ("2024-03-01T12:30:45+08:00", RegisterDateText(t + milliseconds(999)));
    EXPECT_EQ("2024-03-01T12:30:46+08:00", RegisterDateText(t + seconds(1)));
    // Going back a second must give the earlier text again, not the one kept from the call before.
    EXPECT_EQ("2024-03-01T12:30:45+08:00", RegisterDateText(t));
    // Exactly one day on, the time of day is the same and only the date differs. Text kept by time
    // of day alone would fail here.
    EXPECT_EQ(RegisterDateTextUncached(1709267445 + 86400), RegisterDateText(t + hours(24)));
    // The port is written only when asked for, and then even when it is 0.
    EXPECT_EQ("sip:a@1.2.3.4", EndpointUri(EndpointSip{0, "1.2.3.4", "a"}, false));
    EXPECT_EQ("sip:a@1.2.3.4:0", EndpointUri(EndpointSip{0, "1.2.3.4", "a"}, true));
}

TEST_F(SipServiceTest, RegisterCarriesBothAddressesAndTheDigestAnswer)
{
    start();
    UdpPeer dev;
    std::string reg = Request("REGISTER", "z9hG4bKr1", "r1@x", 1, "d1");
    // The Contact differs from the socket's real address, so the checks can tell which field was
    // filled from the packet's source and which from the header.
    reg = replace_line(reg, "Contact", "Contact: <sip:34020000001320000001@10.0.0.5:5060>");
    dev.SendTo(port, reg);
    IncomingRequestMsg m;
    ASSERT_TRUE(inbox.Pop(&m));
    EXPECT_EQ("REGISTER", m.Method);
    EXPECT_EQ("34020000001320000001", m.Username);
    EXPECT_EQ("34020000002000000001", m.ToUsername);
    EXPECT_EQ("127.0.0.1", m.EndpointIp);
    EXPECT_EQ(dev.port, m.EndpointPort);
    EXPECT_EQ("10.0.0.5", m.ContactFieldIP);
    EXPECT_EQ(5060, m.ContactFieldPort);
    EXPECT_EQ(86400, m.Expire);
    EXPECT_FALSE(m.Auth);
    // The user name passed here becomes the realm of the challenge, as the header checked below
    // shows.
    ASSERT_TRUE(svc->RespondRegisterUnauthorized(m.Tid, 0, m.EndpointPort, m.Username, "abc123").ok());
    std::string ans = dev.Recv();
    ASSERT_EQ(401, StatusOf(ans));
    EXPECT_NE(std::string::npos, ans.find("WWW-Authenticate: Digest realm=\"34020000001320000001\",nonce=\"abc123\""));
    // A realm that would break the header is refused.
    EXPECT_TRUE(svc->RespondRegisterUnauthorized(m.Tid, 0, 1, "a\"b", "n").failed());

    std::string auth = Request("REGISTER", "z9hG4bKr2", "r1@x", 2, "d1", "", "", "",
                               "Authorization: Digest username=\"34020000001320000001\", realm=\"3402000000\", "
                               "nonce=\"abc123\", uri=\"sip:34020000002000000001@3402000000\", "
                               "response=\"0123456789ABCDEF0123456789abcdef\"\r\nExpires: 0\r\n");
    dev.SendTo(port, auth);
    ASSERT_TRUE(inbox.Pop(&m));
    ASSERT_TRUE(m.Auth);
    EXPECT_EQ("MD5", m.Auth->Algorithm);  // none named: the RFC's default
    EXPECT_EQ("abc123", m.Auth->Nonce);
    // The response keeps its mixed case as sent, so whoever compares it with a computed digest has
    // to allow for that.
    EXPECT_EQ("0123456789ABCDEF0123456789abcdef", m.Auth->Response);
    EXPECT_EQ("sip:34020000002000000001@3402000000", m.Auth->Uri);
    // An explicit 0 is how a device ends its registration, so it must arrive as 0 and not be
    // replaced by the default lifetime.
    EXPECT_EQ(0, m.Expire);
    ASSERT_TRUE(svc->SendRegisterResponse(m.Tid, 200, LocalSip{"34020000002000000001", "127.0.0.1", port},
                                          EndpointSip{m.EndpointPort, m.EndpointIp, m.Username})
                    .ok());
    ans = dev.Recv();
    EXPECT_EQ(200, StatusOf(ans));
    EXPECT_NE(std::string::npos, ans.find("Date: "));
}

TEST_F(SipServiceTest, OnlyDigestAlgorithmsWeCanCheckAreHandedOn)
{
    start();
    UdpPeer dev;
    // A name is matched without regard to case or quotes and handed on in one spelling, so users
    // can compare it exactly. An empty quoted name counts as none and gives MD5, while near misses
    // such as SHA256 are refused.
    struct Case {
        const char *named;  // the algorithm parameter as sent (null: none)
        const char *passed;  // what the user is handed (null: refused 400 here)
    } cases[] = {
        {nullptr, "MD5"},
        {"MD5", "MD5"},
        {"md5", "MD5"},
        {"SHA-256", "SHA-256"},
        {"Sha-256", "SHA-256"},
        {"MD5-sess", "MD5-sess"},
        {"md5-sess", "MD5-sess"},
        {"SHA-256-sess", "SHA-256-sess"},
        {"\"SHA-256\"", "SHA-256"},
        {"X", nullptr},
        {"AKAv1-MD5", nullptr},
        {"SHA-512-256", nullptr},
        {"MD5x", nullptr},
        {"SHA256", nullptr},
        {"\"\"", "MD5"},
    };
    int n = 0;
    for (const Case &c : cases) {
        // A fresh branch and Call-ID in each round makes each request a new transaction instead of
        // a repeat of the one before.
        std::string branch = "z9hG4bKalg" + std::to_string(++n);
        std::string auth = "Authorization: Digest username=\"34020000001320000001\", realm=\"3402000000\", "
                           "nonce=\"abc123\", uri=\"sip:34020000002000000001@3402000000\", "
                           "response=\"0123456789abcdef0123456789abcdef\"";
        if (c.named) auth += std::string(", algorithm=") + c.named;
        dev.SendTo(port, Request("REGISTER", branch, "alg" + std::to_string(n) + "@x", 1, "d", "", "", "",
                                 auth + "\r\n"));
        IncomingRequestMsg m;
        if (!c.passed) {
            EXPECT_EQ(400, StatusOf(dev.Recv())) << c.named;
            // The 400 came from the service itself; the short wait shows that the user was not
            // asked as well.
            EXPECT_FALSE(inbox.Pop(&m, 100)) << c.named;
            continue;
        }
        ASSERT_TRUE(inbox.Pop(&m)) << (c.named ? c.named : "(none)");
        ASSERT_TRUE(m.Auth);
        EXPECT_EQ(c.passed, m.Auth->Algorithm) << (c.named ? c.named : "(none)");
        // Answered within the round, so that the next Recv reads the answer to its own request.
        svc->SendSimplyResponse(m.Tid, 200, EndpointSip{m.EndpointPort, m.EndpointIp, m.Username}, "");
        EXPECT_EQ(200, StatusOf(dev.Recv()));
    }
}

TEST_F(SipServiceTest, UnreadableRegistersAreAnswered400)
{
    start();
    UdpPeer dev;
    struct Case {
        const char *name;
        std::string text;
    } cases[] = {
        {"Expires not a number",
         Request("REGISTER", "z9hG4bKe1", "e1@x", 1, "d", "", "", "", "Expires: abc\r\n")},
        {"Expires past any lifetime",
         Request("REGISTER", "z9hG4bKe3", "e3@x", 1, "d", "", "", "", "Expires: 1293842395890349120349021340912390\r\n")},
        {"no Contact", replace_line(Request("REGISTER", "z9hG4bKe2", "e2@x", 1, "d"), "Contact", "")},
    };
    for (auto &c : cases) {
        dev.SendTo(port, c.text);
        EXPECT_EQ(400, StatusOf(dev.Recv())) << c.name;
    }
    IncomingRequestMsg m;
    // One look after all the rows is enough: had any of them been handed on, it would still be in
    // the queue.
    EXPECT_FALSE(inbox.Pop(&m, 200));
}

TEST_F(SipServiceTest, MessagesReachTheUserInUtf8AndEmptyOnesGet400)
{
    start();
    UdpPeer dev;
    // The name is in GBK bytes. The expected body has both the bytes and the declared encoding
    // changed, since a parser downstream would misread UTF-8 still labelled GB2312.
    std::string gbk = "<?xml version=\"1.0\" encoding=\"GB2312\"?><Name>\xc9\xe3\xcf\xf1\xbb\xfa</Name>";
    dev.SendTo(port, Request("MESSAGE", "z9hG4bKm1", "m1@x", 1, "d", "", gbk));
    IncomingRequestMsg m;
    ASSERT_TRUE(inbox.Pop(&m));
    EXPECT_EQ("MESSAGE", m.Method);
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Name>\xe6\x91\x84\xe5\x83\x8f\xe6\x9c\xba</Name>", m.Body);
    EXPECT_EQ("127.0.0.1", m.EndpointIp);
    EXPECT_EQ(dev.port, m.EndpointPort);
    svc->SendSimplyResponse(m.Tid, 200, EndpointSip{m.EndpointPort, m.EndpointIp, m.Username}, "");
    EXPECT_EQ(200, StatusOf(dev.Recv()));
    svc->SendSimplyResponse(m.Tid, 200, EndpointSip{}, "");  // already answered: only a warning

    dev.SendTo(port, Request("MESSAGE", "z9hG4bKm2", "m2@x", 1, "d"));
    // A MESSAGE without a body has nothing to hand on, so the service refuses it by itself.
    EXPECT_EQ(400, StatusOf(dev.Recv()));
    EXPECT_FALSE(inbox.Pop(&m, 200));
}

TEST_F(SipServiceTest, InviteWithoutOfferIsRefusedAtOnce)
{
    start();
    UdpPeer dev;
    dev.SendTo(port, Request("INVITE", "z9hG4bKnobody", "nb@x", 1, "d"));
    // The provisional 100 goes out before the refusal, so the device sees two answers and the
    // final one comes second.
    EXPECT_EQ(100, StatusOf(dev.Recv()));
    EXPECT_EQ(400, StatusOf(dev.Recv()));
    IncomingRequestMsg m;
    EXPECT_FALSE(inbox.Pop(&m, 200));
}

TEST_F(SipServiceTest, WaitingMessageGetsTheStatusOrTimesOut)
{
    start();
    UdpPeer dev;
    LocalSip local{"34020000002000000001", "127.0.0.1", port};
    EndpointSip ep{dev.port, "127.0.0.1", "34020000001320000001"};
    // The send blocks until an answer comes, so it runs on another thread while this one plays the
    // device.
    auto fut = std::async(std::launch::async, [&] { return svc->SendMessageRequest(local, ep, "<Query/>", true); });
    std::string req = dev.Recv();
    ASSERT_EQ("MESSAGE", MethodOf(req));
    EXPECT_NE(std::string::npos, req.find("Content-Type: Application/MANSCDP+xml"));
    dev.SendTo(port, Answer(req, 200, "t"));
    auto r = fut.get();
    EXPECT_TRUE(r.err.ok());
    EXPECT_EQ(200, r.status);
    // The entry must be gone once the sender has its status; one left behind would pile up with
    // each request.
    EXPECT_EQ(0u, svc->getOutgoingReqMgr().Size());

    svc->SetRequestTimeoutTime(1);
    r = svc->SendMessageRequest(local, ep, "<Query/>", true);
    // Running out of time is not an error of the send: err is ok and the status is -2. Callers
    // have to look at both.
    EXPECT_TRUE(r.err.ok());
    EXPECT_EQ(-2, r.status);
    EXPECT_EQ(0u, svc->getOutgoingReqMgr().Size());
    std::string late = dev.Recv();
    // Over UDP an unanswered request is sent again, so several copies may be waiting. Each gets
    // its late answer, and the loop ends after 300 ms of quiet.
    while (MethodOf(late) == "MESSAGE" && !late.empty()) {
        dev.SendTo(port, Answer(late, 200, "t"));  // too late: changes nothing
        late = dev.Recv(300);
    }
}

// The sends that hand their answer to a function: the caller is back before
// the device has even seen the request, and the function gets the final
// status once (the answer's, or -2 at the request time-out; a late or
// repeated answer changes nothing), off the caller's thread.  A subscription
// is dropped from the stack once answered, as the waiting send drops it.
TEST_F(SipServiceTest, SendsThatHandTheirAnswerOnGetItOnce)
{
    start();
    svc->SetRequestTimeoutTime(1);
    LocalSip local{"34020000002000000001", "127.0.0.1", port};
    struct Row {
        const char *method;
        int answer;  // 0: none
        int64_t expect;
    };
    // Both methods go through the three outcomes: accepted, refused by the device, and not
    // answered. A refusal is reported as a plain status, with err still ok.
    const Row rows[] = {{"MESSAGE", 200, 200}, {"MESSAGE", 403, 403}, {"MESSAGE", 0, -2},
                        {"SUBSCRIBE", 200, 200}, {"SUBSCRIBE", 489, 489}, {"SUBSCRIBE", 0, -2}};
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + std::to_string(row.answer));
        UdpPeer dev;
        EndpointSip ep{dev.port, "127.0.0.1", "34020000001320000001"};
        std::mutex m;
        std::condition_variable cv;
        std::vector<SendStatusResult> got;
        // Written in the callback and read in the test, in both cases under m. It shows that the
        // answer did not come on the thread that made the call.
        std::thread::id caller = std::this_thread::get_id(), where;
        AnswerFn done = [&](SendStatusResult r) {
            std::lock_guard<std::mutex> g(m);
            got.push_back(r);
            where = std::this_thread::get_id();
            cv.notify_all();
        };
        if (std::string(row.method) == "MESSAGE")
            svc->SendMessageRequestThen(local, ep, "<Query/>", done);
        else
            svc->SendSubscribeRequestThen(local, ep, "<Query/>", 600, done);
        {
            std::lock_guard<std::mutex> g(m);
            // The device has not answered yet, so a result at this point would mean that the send
            // had reported on its own.
            EXPECT_TRUE(got.empty());
        }
        std::string req = dev.Recv();
        ASSERT_EQ(row.method, MethodOf(req));
        if (row.answer) {
            dev.SendTo(port, Answer(req, row.answer, "t"));
            dev.SendTo(port, Answer(req, row.answer, "t"));  // a copy: absorbed
        }
        {
            std::unique_lock<std::mutex> g(m);
            ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(20), [&] { return !got.empty(); }));
            EXPECT_TRUE(got[0].err.ok());
            EXPECT_EQ(row.expect, got[0].status);
            EXPECT_NE(caller, where);
        }
        // Read right after the callback ran, so the pending entry has to be removed no later than
        // the report.
        EXPECT_EQ(0u, svc->getOutgoingReqMgr().Size());
        // Answered after the time-out: nothing more is reported.
        if (!row.answer) dev.SendTo(port, Answer(req, 200, "t"));
        // A last request through the same service, answered from another
        // port after the answers above, proves they were all taken in
        // (one transport thread reads them in order).
        UdpPeer other;
        std::promise<SendStatusResult> last;
        svc->SendMessageRequestThen(local, EndpointSip{other.port, "127.0.0.1", "34020000001320000001"}, "<Query/>",
                                    [&](SendStatusResult r) { last.set_value(r); });
        std::string fin = other.Recv();
        ASSERT_EQ("MESSAGE", MethodOf(fin));
        other.SendTo(port, Answer(fin, 200, "t"));
        EXPECT_EQ(200, last.get_future().get().status);
        {
            std::lock_guard<std::mutex> g(m);
            // Still one result after the repeated answer, or after the one that followed the
            // time-out. The last request's reply has come back by now, so those earlier answers
            // have been read.
            EXPECT_EQ(1u, got.size());
        }
        EXPECT_EQ(0u, svc->GetStatistics().AllocatedSubscriptions);
    }
    // A service not started reports the error at once, on the caller's thread.
    auto idle = NewService({});
    SendStatusResult r;
    // A plain flag is enough because this callback runs inside the call itself, before it returns.
    bool called = false;
    idle->SendMessageRequestThen(local, EndpointSip{5060, "127.0.0.1", "34020000001320000001"}, "<Query/>",
                                 [&](SendStatusResult x) {
                                     r = x;
                                     called = true;
                                 });
    EXPECT_TRUE(called);
    EXPECT_TRUE(r.err.failed());
}

TEST_F(SipServiceTest, InviteAckInfoAndByeInOneDialog)
{
    start();
    UdpPeer dev;
    LocalSip local{"34020000002000000001", "127.0.0.1", port};
    EndpointSip ep{dev.port, "127.0.0.1", "34020000001320000001"};
    auto fut = std::async(std::launch::async,
                          [&] { return svc->SendInviteRequest(local, ep, "34020000001320000001:0", "v=0\r\n", true); });
    std::string inv = dev.Recv();
    ASSERT_EQ("INVITE", MethodOf(inv));
    EXPECT_NE(std::string::npos, inv.find("Subject: 34020000001320000001:0"));
    EXPECT_NE(std::string::npos, inv.find("Content-Type: application/sdp"));
    std::string sdp = "v=0\r\no=x 0 0 IN IP4 127.0.0.1\r\ns=Play\r\nm=video 9 RTP/AVP 96\r\ny=0100000001\r\n";
    std::string contact = "<sip:34020000001320000001@192.168.9.9:5060>";  // stamped to the real source
    // A provisional answer must not end the wait; the sender goes on until the 200.
    dev.SendTo(port, Answer(inv, 100, ""));
    dev.SendTo(port, Answer(inv, 200, "dev", sdp, contact));
    InviteResult r = fut.get();
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(200, r.status);
    // The dialog id is what the ACK, INFO and BYE below are sent by; the call id is also filled in
    // when an INVITE is refused.
    EXPECT_GT(r.did, 0);
    EXPECT_GT(r.cid, 0);
    EXPECT_EQ(sdp, r.body);
    ASSERT_TRUE(svc->SendAck(r.did).ok());
    EXPECT_EQ("ACK", MethodOf(dev.Recv()));

    auto info = std::async(std::launch::async, [&] { return svc->SendInfoRequest(r.did, "PLAY RTSP/1.0\r\n", true); });
    std::string inf = dev.Recv();
    ASSERT_EQ("INFO", MethodOf(inf));
    EXPECT_NE(std::string::npos, inf.find("Application/MANSRTSP"));
    dev.SendTo(port, Answer(inf, 200, "", "RTSP/1.0 200 OK\r\n"));
    auto ir = info.get();
    EXPECT_EQ(200, ir.status);
    // For an INFO the body of the answer is handed back too, since the device's RTSP reply travels
    // in it.
    EXPECT_EQ("RTSP/1.0 200 OK\r\n", ir.body);

    auto bye = std::async(std::launch::async, [&] { return svc->SendBye(r.did, true); });
    std::string b = dev.Recv();
    ASSERT_EQ("BYE", MethodOf(b));
    dev.SendTo(port, Answer(b, 200, ""));
    EXPECT_EQ(200, bye.get().status);
}

TEST_F(SipServiceTest, RefusedInviteReportsTheStatusAndSubscribeWithoutWait)
{
    start();
    UdpPeer dev;
    LocalSip local{"34020000002000000001", "127.0.0.1", port};
    EndpointSip ep{dev.port, "127.0.0.1", "34020000001320000001"};
    auto fut = std::async(std::launch::async, [&] { return svc->SendInviteRequest(local, ep, "", "v=0\r\n", true); });
    std::string inv = dev.Recv();
    dev.SendTo(port, Answer(inv, 486, "busy"));
    InviteResult r = fut.get();
    EXPECT_EQ(486, r.status);
    EXPECT_GT(r.cid, 0);
    // No SendAck was called: the stack acknowledges a refused INVITE by itself.
    EXPECT_EQ("ACK", MethodOf(dev.Recv()));

    auto s = svc->SendSubscribeRequest(local, ep, "<Query/>", false, 3600);
    EXPECT_TRUE(s.err.ok());
    // Without waiting there is no answer to report, so the status stays 0 and err tells only
    // whether the request was sent.
    EXPECT_EQ(0, s.status);
    std::string sub = dev.Recv();
    ASSERT_EQ("SUBSCRIBE", MethodOf(sub));
    // Parsed to take over the Call-ID and our From tag, which the NOTIFY below must carry to look
    // like the device's own.
    auto m = Parse(sub);
    EXPECT_EQ("presence", stack::HeaderValue(m.get(), "event"));
    EXPECT_EQ("3600", stack::HeaderValue(m.get(), "expires"));
    // The device's NOTIFY arrives as a request outside any dialog.
    dev.SendTo(port, Request("NOTIFY", "z9hG4bKn9", stack::CallId(m.get()), 1, "dev", stack::FromTag(m.get()),
                             "<Notify/>"));
    IncomingRequestMsg in;
    ASSERT_TRUE(inbox.Pop(&in));
    EXPECT_EQ("NOTIFY", in.Method);
    EXPECT_EQ("<Notify/>", in.Body);
}

TEST_F(SipServiceTest, CallAcceptedAfterTheSenderGaveUpIsAcknowledgedAndEnded)
{
    start();
    svc->SetRequestTimeoutTime(1);
    UdpPeer dev;
    LocalSip local{"34020000002000000001", "127.0.0.1", port};
    EndpointSip ep{dev.port, "127.0.0.1", "34020000001320000001"};
    // Blocks until the time-out. The INVITE waits meanwhile in the device's socket buffer and is
    // read afterwards.
    InviteResult r = svc->SendInviteRequest(local, ep, "", "v=0\r\n", true);
    EXPECT_EQ(-2, r.status);
    std::string inv = dev.Recv();
    ASSERT_EQ("INVITE", MethodOf(inv));
    dev.SendTo(port, Answer(inv, 200, "late", "v=0\r\no=x 0 0 IN IP4 127.0.0.1\r\n",
                            "<sip:34020000001320000001@127.0.0.1:" + std::to_string(dev.port) + ">"));
    bool ack = false, bye = false;
    // Repeats of the INVITE may lie between the ACK and the BYE, so up to 20 messages are read and
    // others passed over. An empty read means that nothing more came.
    for (int i = 0; i < 20 && !(ack && bye); ++i) {
        std::string m = dev.Recv();
        if (m.empty()) break;
        ack |= MethodOf(m) == "ACK";
        if (MethodOf(m) == "BYE") {
            bye = true;
            // Answered so that the stack stops sending the BYE again.
            dev.SendTo(port, Answer(m, 200, ""));
        }
    }
    EXPECT_TRUE(ack);
    EXPECT_TRUE(bye);
}

TEST_F(SipServiceTest, FullWorkerQueueAnswers503)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // One worker and a queue of one. Of the four requests below, one is held in the callback and
    // one can wait; the others find no place.
    svc = NewService(ServiceOptions{1, 1, {}});
    std::atomic<int> seen{0};
    svc->SetIncomingRequestMessageCallback([&](Service &, IncomingRequestMsg &) {
        ++seen;
        released.wait();
    });
    ASSERT_TRUE(svc->Start("127.0.0.1", "GBService", "udp", 0).ok());
    port = (int)svc->GetListenPort();
    UdpPeer dev;
    for (int i = 0; i < 4; ++i)
        dev.SendTo(port, Request("MESSAGE", "z9hG4bKq" + std::to_string(i), "q" + std::to_string(i) + "@x", 1, "d", "",
                                 "<x/>"));
    // The first answer to arrive has to be a refusal, because the requests that were taken stay
    // unanswered while the worker is held.
    std::string ans = dev.Recv();
    EXPECT_EQ(503, StatusOf(ans));
    // Must come before Stop, as the worker is blocked on this future and could not finish
    // otherwise.
    release.set_value();
    svc->Stop();  // the workers wait on this test's locals
    EXPECT_GE(seen.load(), 1);
}

TEST_F(SipServiceTest, InviteNoWorkerCanTakeIsRefusedWithoutState)
{
    std::promise<void> release, held;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> seen{0};
    svc = NewService(ServiceOptions{1, 1, {}});
    svc->SetIncomingRequestMessageCallback([&](Service &, IncomingRequestMsg &) {
        // Set on the first call only, because setting a promise twice throws.
        if (++seen == 1) held.set_value();
        released.wait();
    });
    ASSERT_TRUE(svc->Start("127.0.0.1", "GBService", "udp", 0).ok());
    port = (int)svc->GetListenPort();
    UdpPeer dev;
    dev.SendTo(port, Request("MESSAGE", "z9hG4bKiw0", "iw0@x", 1, "d", "", "<x/>"));
    // Once the worker is known to hold the first request, the next one is sure to fill the single
    // queue place, and the INVITE meets a full queue.
    ASSERT_EQ(std::future_status::ready, held.get_future().wait_for(std::chrono::seconds(10)));
    dev.SendTo(port, Request("MESSAGE", "z9hG4bKiw1", "iw1@x", 1, "d", "", "<x/>"));  // queued
    dev.SendTo(port, Request("INVITE", "z9hG4bKiw2", "iw2@x", 1, "d", "", "v=0\r\n"));
    int status = 0;
    // A 100 may come before the refusal, so answers are read until the 503 is seen.
    for (std::string a = dev.Recv(); !a.empty() && status != 503; a = dev.Recv()) status = StatusOf(a);
    EXPECT_EQ(503, status);
    // Only the two MESSAGEs hold transactions: the refused INVITE is gone.
    EXPECT_EQ(2u, svc->GetStatistics().AllocatedTransactions);
    release.set_value();
    svc->Stop();  // the workers wait on this test's locals
}

TEST_F(SipServiceTest, WorkerQueueKeepsRoomForRegistrationsAndKeepalives)
{
    // One worker with a queue of 20 (two places kept), held by the first
    // request: 18 other requests fill what they may use, the next one is
    // refused, and a REGISTER and a keepalive still find room.
    std::promise<void> gate, held;
    std::shared_future<void> open = gate.get_future().share();
    std::atomic<int> calls{0};
    ServiceOptions opt;
    opt.workers = 1;
    opt.worker_queue = 20;
    svc = NewService(opt);
    svc->SetIncomingRequestMessageCallback([&](Service &s, IncomingRequestMsg &m) {
        if (++calls == 1) held.set_value();
        open.wait();
        s.SendSimplyResponse(m.Tid, 200, EndpointSip{m.EndpointPort, m.EndpointIp, m.Username}, "");
    });
    ASSERT_TRUE(svc->Start("127.0.0.1", "GBService", "udp", 0).ok());
    port = (int)svc->GetListenPort();
    UdpPeer dev;
    const std::string catalog = "<Notify><CmdType>Catalog</CmdType></Notify>";
    dev.SendTo(port, Request("MESSAGE", "z9hG4bKw0", "w0@x", 1, "d", "", catalog));
    ASSERT_EQ(std::future_status::ready, held.get_future().wait_for(std::chrono::seconds(10)));
    // Of the 20 places two are kept back, so requests 1 to 18 fill the queue and the 19th is
    // refused.
    for (int i = 1; i <= 19; ++i)
        dev.SendTo(port, Request("MESSAGE", "z9hG4bKw" + std::to_string(i), "w" + std::to_string(i) + "@x", 1, "d", "",
                                 catalog));
    std::string refusal = dev.Recv();
    EXPECT_EQ(503, StatusOf(refusal));
    // The refusal is matched by its branch, which shows that it was the 19th request and not one
    // already in the queue.
    EXPECT_NE(std::string::npos, refusal.find("z9hG4bKw19"));
    dev.SendTo(port, Request("REGISTER", "z9hG4bKwr", "wr@x", 1, "d"));
    dev.SendTo(port, Request("MESSAGE", "z9hG4bKwk", "wk@x", 1, "d", "", "<Notify><CmdType>Keepalive</CmdType></Notify>"));
    gate.set_value();
    // Every request but the refused one is answered 200.
    std::set<std::string> answered;
    // The held request, the 18 queued ones, the REGISTER and the keepalive make 21. Branches go
    // into a set, so an answer received twice does not count for two.
    for (int i = 0; i < 21; ++i) {
        std::string a = dev.Recv();
        EXPECT_EQ(200, StatusOf(a)) << a;
        if (a.empty()) break;
        auto m = Parse(a);
        answered.insert(stack::TopBranch(m.get()));
    }
    EXPECT_EQ(21u, answered.size());
    EXPECT_TRUE(answered.count("z9hG4bKwr"));
    EXPECT_TRUE(answered.count("z9hG4bKwk"));
    svc->Stop();  // the workers wait on this test's locals
}

TEST_F(SipServiceTest, RequestsNoOneTakesAreAnsweredAtOnce)
{
    start();
    UdpPeer dev;
    // A method the service does not take: 405 naming what it takes.
    dev.SendTo(port, Request("OPTIONS", "z9hG4bKo1", "o1@x", 1, "d"));
    std::string a = dev.Recv();
    EXPECT_EQ(405, StatusOf(a));
    EXPECT_NE(std::string::npos, a.find("REGISTER, MESSAGE"));
    // A BYE or INFO of no dialog: 481 from the stack.
    dev.SendTo(port, Request("BYE", "z9hG4bKo2", "o2@x", 2, "d"));
    EXPECT_EQ(481, StatusOf(dev.Recv()));
    dev.SendTo(port, Request("INFO", "z9hG4bKo3", "o3@x", 2, "d", "", "PLAY RTSP/1.0\r\n"));
    EXPECT_EQ(481, StatusOf(dev.Recv()));
    // An INVITE the user refuses with a plain answer (an unknown device's).
    dev.SendTo(port, Request("INVITE", "z9hG4bKo4", "o4@x", 1, "d", "", "v=0\r\n"));
    // The 100 comes without the user's doing; it is read before the request is even taken from the
    // inbox.
    EXPECT_EQ(100, StatusOf(dev.Recv()));
    IncomingRequestMsg m;
    ASSERT_TRUE(inbox.Pop(&m));
    EXPECT_EQ("INVITE", m.Method);
    svc->SendSimplyResponse(m.Tid, 404, EndpointSip{m.EndpointPort, m.EndpointIp, m.Username}, "");
    EXPECT_EQ(404, StatusOf(dev.Recv()));
    // The inbox is empty again, so the OPTIONS, BYE and INFO were settled without the user.
    EXPECT_FALSE(inbox.Pop(&m, 100));
}

TEST_F(SipServiceTest, TcpFramesAcrossWritesAndReusesTheDevicesConnection)
{
    start("tcp");
    TcpPeer dev(port);
    ASSERT_TRUE(dev.ok);
    std::string reg = Request("REGISTER", "z9hG4bKt1", "t1@x", 1, "d1");
    // The Via names an address the device does not have, so the answer can reach it only down the
    // connection the request came on.
    reg = replace_line(reg, "Via", "Via: SIP/2.0/TCP 10.0.0.5:5060;branch=z9hG4bKt1");
    // Seven bytes a write cuts through header names, line ends and the empty line, so the reader
    // has to join the pieces before it can find where the message ends.
    for (size_t i = 0; i < reg.size(); i += 7) dev.Send(reg.substr(i, 7));
    IncomingRequestMsg m;
    ASSERT_TRUE(inbox.Pop(&m));
    // The port is that of the device's own end of the connection, not the 5060 of the Via. The
    // send below uses it to find the connection again.
    EXPECT_EQ(dev.port, m.EndpointPort);
    svc->SendSimplyResponse(m.Tid, 200, EndpointSip{m.EndpointPort, m.EndpointIp, m.Username}, "");
    EXPECT_EQ(200, StatusOf(dev.Recv()));
    // A request to the device goes down the connection it opened.
    LocalSip local{"34020000002000000001", "127.0.0.1", port};
    auto fut = std::async(std::launch::async, [&] {
        return svc->SendMessageRequest(local, EndpointSip{m.EndpointPort, m.EndpointIp, m.Username}, "<Query/>", true);
    });
    std::string q = dev.Recv();
    ASSERT_EQ("MESSAGE", MethodOf(q));
    dev.Send(Answer(q, 200, "x"));
    EXPECT_EQ(200, fut.get().status);
}

TEST_F(SipServiceTest, RegisterFloodFromOneAddressDoesNotStopAnotherDevice)
{
    // Workers held up while one address sends 5000 REGISTERs: its live
    // transactions are capped, so the worker queues keep room for others.
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    std::promise<void> other;
    std::future<void> other_seen = other.get_future();
    ServiceOptions opt{4, 1000, {}};
    svc = NewService(opt);
    svc->SetIncomingRequestMessageCallback([&](Service &, IncomingRequestMsg &m) {
        // Signalled before the wait, so the test learns of the arrival whatever happens to the
        // gate. This user sends one request, so the promise is set once.
        if (m.Username == "34020000001320000099") other.set_value();
        open.wait();
    });
    ASSERT_TRUE(svc->Start("127.0.0.1", "GBService", "udp", 0).ok());
    port = (int)svc->GetListenPort();
    // The other device is at another address: the bound is per address.
    UdpPeer flood, dev("127.0.0.2");
    int refused = 0;
    for (int i = 0; i < 5000; ++i) {
        // A new branch and CSeq each time, so every REGISTER opens its own transaction and counts
        // towards the limit.
        flood.SendTo(port, Request("REGISTER", "z9hG4bKflood" + std::to_string(i), "fl@x", i + 1, "f"));
        if (i % 100 == 99)  // keep the socket buffers from overflowing
            while (!flood.Recv(0).empty()) ++refused;
    }
    // Waits longer for the first leftover answer and then stops after half a second of quiet.
    for (std::string a = flood.Recv(2000); !a.empty(); a = flood.Recv(500)) ++refused;
    // The callback answers nothing, so whatever came back is a refusal. The bound of 3000 out of
    // 5000 leaves room for the transactions that were let in and for lost datagrams.
    EXPECT_GE(refused, 3000);
    std::string reg = Request("REGISTER", "z9hG4bKother", "other@x", 1, "o");
    size_t p;
    while ((p = reg.find("34020000001320000001")) != std::string::npos) reg.replace(p, 20, "34020000001320000099");
    // Sent while the workers are still held and the flood's transactions are live. It must get a
    // queue place now, though a worker reads it only after the gate opens.
    dev.SendTo(port, reg);
    gate.set_value();
    EXPECT_EQ(std::future_status::ready, other_seen.wait_for(std::chrono::seconds(10)));
    svc->Stop();
}

TEST_F(SipServiceTest, ChallengeOnTheTransportThreadWhileEveryWorkerWaits)
{
    // The only worker waits (as on the registry) with an authorised
    // REGISTER; a second camera's first REGISTER is still challenged.
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    std::promise<void> held;
    ServiceOptions opt;
    opt.workers = 1;
    opt.challenges_on_transport = true;
    svc = NewService(opt);
    svc->SetIncomingRequestMessageCallback([&](Service &s, IncomingRequestMsg &m) {
        // The service does not check the digest: the response sent below is just "00" and still
        // gets here as Auth. Judging it is the callback's work.
        if (m.Auth) {
            held.set_value();
            open.wait();
            s.SendSimplyResponse(m.Tid, 200, EndpointSip{m.EndpointPort, m.EndpointIp, m.Username}, "");
            return;
        }
        s.RespondRegisterUnauthorized(m.Tid, 0, m.EndpointPort, m.Username, "n1");
    });
    ASSERT_TRUE(svc->Start("127.0.0.1", "GBService", "udp", 0).ok());
    port = (int)svc->GetListenPort();
    UdpPeer first, second;
    first.SendTo(port, Request("REGISTER", "z9hG4bKa1", "a1@x", 1, "a", "", "", "",
                               "Authorization: Digest username=\"34020000001320000001\", realm=\"3402000000\", "
                               "nonce=\"n0\", uri=\"sip:34020000002000000001@3402000000\", response=\"00\"\r\n"));
    // The second camera may send only once the single worker is known to be taken, or a worker
    // could have made the challenge.
    ASSERT_EQ(std::future_status::ready, held.get_future().wait_for(std::chrono::seconds(10)));
    second.SendTo(port, Request("REGISTER", "z9hG4bKb1", "b1@x", 1, "b"));
    std::string challenge = second.Recv();
    // Received while the gate is still closed, so no worker can have sent it.
    EXPECT_EQ(401, StatusOf(challenge));
    EXPECT_NE(std::string::npos, challenge.find("nonce=\"n1\""));
    gate.set_value();
    EXPECT_EQ(200, StatusOf(first.Recv()));
    svc->Stop();
}

TEST_F(SipServiceTest, AcceptedMessagesAreHandledOnTheTransportThreadWhileEveryWorkerWaits)
{
    // The only worker waits (as on the registry) with a MESSAGE the option
    // does not accept; an accepted one is still handled and answered, on
    // the transport thread, and what its handler sends next leaves after
    // its answer.
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    std::promise<void> held;
    ServiceOptions opt;
    opt.workers = 1;
    std::vector<std::string> offered;  // read on the transport thread only
    // Decides for each MESSAGE where it is handled: true keeps it on the transport thread, false
    // leaves it to a worker. It sees the raw bytes, so a test for GBK text here would have to look
    // for GBK.
    opt.messages_on_transport = [&](std::string_view body) {
        offered.emplace_back(body);
        return body.find("<Answer/>") != std::string_view::npos;
    };
    std::mutex mtx;
    std::vector<std::pair<std::string, bool>> handled;  // thread name, OnTransport
    svc = NewService(opt);
    svc->SetIncomingRequestMessageCallback([&](Service &s, IncomingRequestMsg &m) {
        // Linux limits a thread name to 16 bytes with its NUL.
        char name[16] = {0};
        pthread_getname_np(pthread_self(), name, sizeof name);
        {
            std::lock_guard<std::mutex> g(mtx);
            handled.emplace_back(name, m.OnTransport);
        }
        EndpointSip peer{m.EndpointPort, m.EndpointIp, m.Username};
        if (!m.OnTransport) {
            held.set_value();
            open.wait();
            s.SendSimplyResponse(m.Tid, 200, peer, "");
            return;
        }
        EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Answer/>", m.Body);  // converted as on a worker
        s.SendSimplyResponse(m.Tid, 200, peer, "");
        // The form that does not wait is needed here: this is the transport thread, which also has
        // to read the answer.
        s.SendMessageRequestThen(LocalSip{"34020000002000000001", "127.0.0.1", port}, peer, "<Query/>",
                                 [](SendStatusResult) {});
    });
    ASSERT_TRUE(svc->Start("127.0.0.1", "GBService", "udp", 0).ok());
    port = (int)svc->GetListenPort();
    UdpPeer first, second;
    first.SendTo(port, Request("MESSAGE", "z9hG4bKw1", "w1@x", 1, "w", "", "<Notify/>"));
    ASSERT_EQ(std::future_status::ready, held.get_future().wait_for(std::chrono::seconds(10)));
    second.SendTo(port, Request("MESSAGE", "z9hG4bKw2", "w2@x", 1, "w", "",
                                "<?xml version=\"1.0\" encoding=\"GB2312\"?><Answer/>"));
    // Read in this order on purpose: the answer must leave before the query that the handler sent
    // after it.
    std::string answer = second.Recv();
    EXPECT_EQ(200, StatusOf(answer));
    EXPECT_NE(std::string::npos, answer.find("w2@x"));
    std::string query = second.Recv();
    EXPECT_EQ("MESSAGE", MethodOf(query));
    EXPECT_NE(std::string::npos, query.find("<Query/>"));
    second.SendTo(port, Answer(query, 200, "t"));
    gate.set_value();
    EXPECT_EQ(200, StatusOf(first.Recv()));
    svc->Stop();
    // Read without the lock because Stop has ended the threads that write it. The order is fixed
    // too, as the second request was sent only after the first was being handled.
    ASSERT_EQ(2u, handled.size());
    EXPECT_EQ((std::pair<std::string, bool>{"sip-worker", false}), handled[0]);
    EXPECT_EQ((std::pair<std::string, bool>{"sip-transport", true}), handled[1]);
    // Offered as they came, before any conversion.
    ASSERT_EQ(2u, offered.size());
    EXPECT_EQ("<Notify/>", offered[0]);
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"GB2312\"?><Answer/>", offered[1]);
}

TEST_F(SipServiceTest, HandOffsToWorkersDoNotPreemptTheTransportOnItsCore)
{
    // The transport and the workers on one core, as on a loaded machine: a
    // request handed to a sleeping worker waits until the transport thread
    // is done with its pass, instead of switching it out for every request.
    ServiceOptions opt;
    opt.workers = 4;
    svc = NewService(opt);
    svc->SetIncomingRequestMessageCallback([](Service &s, IncomingRequestMsg &m) {
        s.SendSimplyResponse(m.Tid, 200, EndpointSip{m.EndpointPort, m.EndpointIp, m.Username}, "");
    });
    ASSERT_TRUE(svc->Start("127.0.0.1", "GBService", "udp", 0).ok());
    port = (int)svc->GetListenPort();
    std::vector<pid_t> transport = qorv::test::thread_ids_named(getpid(), "sip-transport");
    std::vector<pid_t> workers = qorv::test::thread_ids_named(getpid(), "sip-worker");
    // Guards the search by name: if a thread were renamed or another pool size used, nothing
    // useful would be pinned and the result would mean little.
    ASSERT_EQ(1u, transport.size());
    ASSERT_EQ(4u, workers.size());
    cpu_set_t allowed;
    ASSERT_EQ(0, sched_getaffinity(0, sizeof allowed, &allowed));
    // Takes the last allowed core that this thread is not running on, so the sending test does not
    // compete with the threads measured. With a single core allowed, that one is used.
    int core = -1;  // one this test's thread is not on, where there is one
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &allowed) && (core < 0 || c != sched_getcpu())) core = c;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    // Given a thread id, the call moves that one thread only, so the test's own thread keeps all
    // its cores.
    for (pid_t t : transport) ASSERT_EQ(0, sched_setaffinity(t, sizeof one, &one));
    for (pid_t t : workers) ASSERT_EQ(0, sched_setaffinity(t, sizeof one, &one));
    // Taken after the pinning, so switches caused by start-up or by the move are not counted.
    const long before = forced_switches(transport[0]);
    ASSERT_GE(before, 0);
    constexpr int kRequests = 400;
    UdpPeer dev;
    int answered = 0;
    for (int i = 0; i < kRequests; ++i) {
        std::string n = std::to_string(i);
        dev.SendTo(port, Request("MESSAGE", "z9hG4bKp" + n, "p" + n + "@x", 1, "d", "", "<x/>"));
        // A few in flight at a time: the socket never overflows.
        if (i % 8 == 7)
            while (answered < i + 1 && StatusOf(dev.Recv()) == 200) ++answered;
    }
    while (answered < kRequests && StatusOf(dev.Recv()) == 200) ++answered;
    // A wrong or lost answer ends the reading loops early and shows up here, before the switch
    // count is judged.
    ASSERT_EQ(kRequests, answered);
    const long forced = forced_switches(transport[0]) - before;
    // Other programs on that core take the odd time slice; a hand-off that
    // preempts costs one switch a request.
    EXPECT_LT(forced, kRequests / 4) << "the transport thread was switched out " << forced << " times";
}

TEST_F(SipServiceTest, GarbageFloodDoesNotStopARegister)
{
    start();
    UdpPeer flood, dev;
    std::string junk[] = {"", "\x00\x01\x02", "REGISTER", "SIP/2.0 200 OK\r\n\r\n",
                          "INVITE sip:x SIP/2.0\r\nContent-Length: 99999\r\n\r\n", std::string(1400, 'A')};
    // The number at the end makes each datagram different and none of them empty. One kind
    // announces a body of 99999 bytes that does not come; over UDP nothing may be held back
    // waiting for it.
    for (int i = 0; i < 3000; ++i) flood.SendTo(port, junk[i % 6] + std::to_string(i));
    dev.SendTo(port, Request("REGISTER", "z9hG4bKg1", "g1@x", 1, "d"));
    IncomingRequestMsg m;
    ASSERT_TRUE(inbox.Pop(&m));
    // The first message in the inbox is the REGISTER, so none of the junk before it was handed to
    // the user.
    EXPECT_EQ("REGISTER", m.Method);
    EXPECT_EQ(dev.port, m.EndpointPort);
}

}  // namespace
