// A lower platform that floods the cascade driver with Catalog answers far
// past the SumNum it announces, over real SIP (TCP on loopback) with the
// device records in a real Redis: the other platforms' keepalives and
// REGISTERs are answered while the flood goes on, measured in the flood's
// own answers (how many of its MESSAGEs the gateway answered meanwhile), not
// in wall-clock time; the flooder's records stay within its SumNum; an
// honest platform's catalogue sent during the flood is stored whole; a
// catalogue that announces more than the configured maximum is kept to it.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "database/redis_pool.h"
#include "gb_manager.h"
#include "gb_registry_stand_in.h"
#include "log/log.h"
#include "tests/sip_peer.h"
#include "tests/sip_test_util.h"
#include "tests/support/log_watch.h"
#include "tests/support/redis_server.h"
#include "tests/support/sipp_process.h"
#include "tests/support/socket_wait.h"
#include "tests/support/test_env.h"

namespace {

using federator::gb::PlatformGB28181Manager;
namespace fr = federator::fleetregclient;
namespace driver = federator::driver;
using namespace std::chrono_literals;

const std::string kServerID = "34020000002000000001";
const std::string kPassword = "cascade-" + qorv::test::random_text(10);
const int64_t kMaxItems = 300;  // the gateway's configured maximum

qorv::test::RedisServer *g_redis;
std::shared_ptr<svc::database::RedisPool> g_pool;
gbtest::RegistryStandIn *g_registry;
std::unique_ptr<PlatformGB28181Manager> g_mgr;
qorv::test::LogWatch *g_log;
int g_port = 0;

// Every answer any platform of the test receives wakes the waiters, so that
// a wait on one platform's answer can be measured against another's.
std::mutex g_mu;
std::condition_variable g_cv;

// A lower platform on its own TCP connection: what it sends, and the
// answers to its requests as they come; the gateway's SUBSCRIBEs are
// answered 200.
class Platform {
public:
    Platform(std::string id, int port) : id(std::move(id)), m_peer(port)
    {
        m_reader = std::thread([this] { read(); });
    }
    ~Platform()
    {
        m_stop = true;
        m_reader.join();
    }
    bool connected() const { return m_peer.ok; }

    // A request of the platform; its answer is found under the Call-ID.
    std::string request(const std::string &method, const std::string &callID, const std::string &body = "",
                        const std::string &extra = "")
    {
        const int cseq = ++m_cseq;
        std::string to = method == "REGISTER" ? id : kServerID;
        std::string s = method + " sip:" + kServerID + "@127.0.0.1:" + std::to_string(g_port) + " SIP/2.0\r\n";
        s += "Via: SIP/2.0/TCP 127.0.0.1:" + std::to_string(m_peer.port) + ";rport;branch=z9hG4bK" + callID + "x" +
             std::to_string(cseq) + "\r\n";
        s += "From: <sip:" + id + "@3402000000>;tag=" + id + "\r\n";
        s += "To: <sip:" + to + "@3402000000>\r\n";
        s += "Call-ID: " + callID + "\r\n";
        s += "CSeq: " + std::to_string(cseq) + " " + method + "\r\n";
        s += "Contact: <sip:" + id + "@127.0.0.1:" + std::to_string(m_peer.port) + ">\r\n";
        s += "Max-Forwards: 70\r\n" + extra;
        if (!body.empty()) s += "Content-Type: Application/MANSCDP+xml\r\n";
        s += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return s;
    }
    void send(const std::string &text) { m_peer.Send(text); }

    // The last answer to the Call-ID: its status and text, once `done`
    // holds or the answer came; 0 when it did not.
    int answerTo(const std::string &callID, const std::function<bool()> &giveUp, std::string *text = nullptr)
    {
        std::unique_lock<std::mutex> g(g_mu);
        // The safety limit only ends a test that has failed already.
        g_cv.wait_for(g, 120s, [&] { return m_answers.count(callID) || giveUp(); });
        auto it = m_answers.find(callID);
        if (it == m_answers.end()) return 0;
        if (text) *text = it->second.second;
        return it->second.first;
    }

    // REGISTER, challenged, then with the digest of the challenge.
    bool registers(const std::function<bool()> &giveUp = [] { return false; })
    {
        const std::string call = "reg-" + id + "-" + std::to_string(++m_registers);
        send(request("REGISTER", call, "", "Expires: 3600\r\n"));
        std::string challenge;
        if (answerTo(call, giveUp, &challenge) != 401) return false;
        auto param = [&](const std::string &name) {
            size_t p = challenge.find(name + "=\"");
            if (p == std::string::npos) return std::string();
            p += name.size() + 2;
            return challenge.substr(p, challenge.find('"', p) - p);
        };
        const std::string realm = param("realm"), nonce = param("nonce");
        const std::string uri = "sip:" + kServerID + "@127.0.0.1:" + std::to_string(g_port);
        const std::string ha1 = gbtest::md5hex(id + ":" + realm + ":" + kPassword);
        const std::string response = gbtest::md5hex(ha1 + ":" + nonce + ":" + gbtest::md5hex("REGISTER:" + uri));
        forget(call);
        send(request("REGISTER", call, "",
                     "Expires: 3600\r\nAuthorization: Digest username=\"" + id + "\",realm=\"" + realm +
                         "\",nonce=\"" + nonce + "\",uri=\"" + uri + "\",response=\"" + response +
                         "\",algorithm=MD5\r\n"));
        return answerTo(call, giveUp) == 200;
    }

    const std::string id;
    // Answers to the platform's MESSAGEs: all, 200 and 503.
    std::atomic<uint64_t> answered{0}, taken{0}, refused{0};

private:
    void forget(const std::string &callID)
    {
        std::lock_guard<std::mutex> g(g_mu);
        m_answers.erase(callID);
    }
    void read()
    {
        while (!m_stop) {
            std::string m = m_peer.Recv(200);
            if (m.empty()) continue;
            auto parsed = sip::testutil::Parse(m);
            if (!parsed) continue;
            if (MSG_IS_REQUEST(parsed.get())) {
                // The gateway's subscriptions after each REGISTER and its
                // Catalog query of an upload: taken.
                const std::string method = sip::stack::Method(parsed.get());
                if (method == "SUBSCRIBE" || method == "MESSAGE") send(sip::testutil::Answer(m, 200, "sub"));
                continue;
            }
            const int status = parsed->status_code;
            const bool message = sip::stack::CSeqMethod(parsed.get()) == "MESSAGE";
            {
                std::lock_guard<std::mutex> g(g_mu);
                m_answers[sip::stack::CallId(parsed.get())] = {status, m};
                if (message) {
                    ++answered;
                    if (status == 200) ++taken;
                    if (status == 503) ++refused;
                }
            }
            g_cv.notify_all();
        }
    }

    sip::testutil::TcpPeer m_peer;
    std::atomic<bool> m_stop{false};
    std::thread m_reader;
    int m_cseq = 0, m_registers = 0;
    std::map<std::string, std::pair<int, std::string>> m_answers;  // under g_mu
};

// An item id of the platform's catalogue: a camera channel (type 131).
std::string itemID(uint64_t n)
{
    std::string digits = std::to_string(n);
    return "3402000000131" + std::string(7 - digits.size(), '0') + digits;
}

// One Catalog answer announcing `sumNum` with the items first..first+count-1
// (its Num attribute `num`, or the count when 0).
std::string catalogAnswer(const std::string &platformID, int64_t sumNum, uint64_t first, uint64_t count,
                          uint64_t num = 0)
{
    std::string items;
    for (uint64_t i = first; i < first + count; ++i)
        items += "<Item><DeviceID>" + itemID(i) + "</DeviceID><Name>cam</Name><ParentID>" + platformID +
                 "</ParentID><Status>ON</Status></Item>";
    return "<?xml version=\"1.0\" encoding=\"GB2312\"?><Response><CmdType>Catalog</CmdType><SN>7</SN><DeviceID>" +
           platformID + "</DeviceID><SumNum>" + std::to_string(sumNum) + "</SumNum><DeviceList Num=\"" +
           std::to_string(num ? num : count) + "\">" + items + "</DeviceList></Response>";
}

// The registry asks the platform for its catalogue: the upload runs (its
// Catalog query answered by the platform), so its answers are taken.
void startUpload(const std::string &platformID)
{
    auto p = g_mgr->findPlatform(platformID);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->UpdatePlatformResource(1, "upload-" + platformID).ok());
    ASSERT_TRUE(p->catalogTaskRunning());
}

std::string keepalive(const std::string &platformID)
{
    return "<?xml version=\"1.0\" encoding=\"GB2312\"?><Notify><CmdType>Keepalive</CmdType><SN>9</SN><DeviceID>" +
           platformID + "</DeviceID><Status>OK</Status></Notify>";
}

// The device records of the platform's catalogue items in Redis.
size_t recordsOf(const std::string &platformID)
{
    svc::database::RedisReply r;
    EXPECT_TRUE(g_pool->Get().Do({"KEYS", "QORV:" + platformID + "_3402000000131*"}, r).ok());
    return r.elements.size();
}

class GbCatalogFloodTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        g_log = new qorv::test::LogWatch();
        g_registry = new gbtest::RegistryStandIn(kPassword);
        g_redis = new qorv::test::RedisServer("redis-" + qorv::test::random_text(10));
        ASSERT_EQ(g_redis->start(), 0);
        g_pool = svc::database::ConnectRedis("127.0.0.1", g_redis->port(), g_redis->password());
        driver::SetServicesForTest(nullptr, std::make_unique<driver::RedisClient>(g_pool), nullptr);
        g_port = qorv::test::free_udp_tcp_port();
        federator::gb::ManagerDeps d;
        d.registerAuth = federator::gb::ManagerDeps::AnsweredAtOnce([](const std::string &id, const fr::RegisterAuthRequest &r, bool *) {
            return g_registry->check(id, r);
        });
        d.platformInfo = federator::gb::ManagerDeps::InfoAtOnce([](const std::string &, fr::PlatformInfoRes &) {
            return svc::Error::New("transportMode empty");
        });
        d.now = [] { return static_cast<int64_t>(::time(nullptr)); };
        d.inLan = [](const std::string &) { return true; };
        d.reportAlarm = [](const federator::alertdeskclient::AlarmReportRequest &) { return svc::Error(); };
        federator::gb::ManagerSettings s;
        s.serverID = kServerID;
        s.lanIP = s.wanIP = "127.0.0.1";
        s.lanPort = s.wanPort = g_port;
        s.listenIPs = {"127.0.0.1"};
        s.requestTimeout = 2;
        s.maxCatalogItems = kMaxItems;
        g_mgr = std::make_unique<PlatformGB28181Manager>(d, s);
        ASSERT_TRUE(g_mgr->Start().ok());
    }
    static void TearDownTestSuite()
    {
        g_mgr.reset();
        driver::SetServicesForTest(nullptr, nullptr, nullptr);
        g_pool.reset();
        delete g_redis;
        delete g_registry;
        delete g_log;
    }
};

// The flooder announces SumNum 200 and sends 6000 answers of 100 new items
// each as fast as the gateway reads them.  Meanwhile another platform's
// keepalives and a REGISTER of it are each answered before the gateway has
// answered another 1000 of the flood's MESSAGEs, and that platform's own
// catalogue (250 items in 5 answers) is taken and stored whole.  The
// flooder keeps 200 records, and its dropped items are summed up in a few
// lines.
TEST_F(GbCatalogFloodTest, FloodPastSumNumDelaysNoOtherPlatformAndStaysWithinIt)
{
    const uint64_t kFlood = 6000, kPerAnswer = 100, kWithin = 1000;
    const std::string floodID = "34020000002000000601", honestID = "34020000002000000602";
    Platform flooder(floodID, g_port), honest(honestID, g_port);
    ASSERT_TRUE(flooder.connected() && honest.connected());
    ASSERT_TRUE(flooder.registers());
    ASSERT_TRUE(honest.registers());
    startUpload(floodID);
    startUpload(honestID);
    const size_t mark = g_log->mark();

    // (Its counts never add up to its SumNum: its upload never ends.)
    std::thread flood([&] {
        for (uint64_t i = 0; i < kFlood; ++i)
            flooder.send(flooder.request("MESSAGE", "flood-" + std::to_string(i),
                                         catalogAnswer(floodID, 200, i * kPerAnswer, kPerAnswer, 150)));
    });
    auto floodReaches = [&](uint64_t n) {
        std::unique_lock<std::mutex> g(g_mu);
        return g_cv.wait_for(g, 120s, [&] { return flooder.answered.load() >= n; });
    };
    // How far the flood went while `step` of the honest platform waited for
    // its answer: false when it went kWithin answers further first.
    auto answeredWithin = [&](const char *what, const std::function<bool(const std::function<bool()> &)> &step) {
        const uint64_t at = flooder.answered.load();
        const bool ok = step([&] { return flooder.answered.load() >= at + kWithin; });
        const uint64_t went = flooder.answered.load() - at;
        EXPECT_TRUE(ok) << what << " not answered while the flood went " << went << " answers on";
        EXPECT_LT(went, kWithin) << what;
    };
    auto keepaliveStep = [&](int n) {
        return [&, n](const std::function<bool()> &giveUp) {
            const std::string call = "ka-" + std::to_string(n);
            honest.send(honest.request("MESSAGE", call, keepalive(honestID)));
            return honest.answerTo(call, giveUp) == 200;
        };
    };

    ASSERT_TRUE(floodReaches(1000));
    answeredWithin("keepalive 1", keepaliveStep(1));
    ASSERT_TRUE(floodReaches(1500));
    // The honest catalogue, answer by answer as a platform sends it.
    for (uint64_t a = 0; a < 5; ++a) {
        answeredWithin("catalogue answer", [&](const std::function<bool()> &giveUp) {
            const std::string call = "honest-" + std::to_string(a);
            honest.send(honest.request("MESSAGE", call, catalogAnswer(honestID, 250, a * 50, 50)));
            return honest.answerTo(call, giveUp) == 200;
        });
    }
    ASSERT_TRUE(floodReaches(2500));
    answeredWithin("keepalive 2", keepaliveStep(2));
    ASSERT_TRUE(floodReaches(3000));
    answeredWithin("REGISTER", [&](const std::function<bool()> &giveUp) { return honest.registers(giveUp); });
    ASSERT_TRUE(floodReaches(4000));
    answeredWithin("keepalive 3", keepaliveStep(3));
    flood.join();
    ASSERT_TRUE(floodReaches(kFlood));

    ASSERT_TRUE(g_mgr->WaitCatalogueIdle(120s));
    EXPECT_EQ(200u, recordsOf(floodID));
    EXPECT_EQ(250u, recordsOf(honestID));
    EXPECT_EQ(8u, honest.taken.load());  // three keepalives, five catalogue answers
    // Every MESSAGE of the flood answered: taken, or refused past the
    // platform's share of the queue.
    EXPECT_EQ(kFlood, flooder.taken.load() + flooder.refused.load());
    const auto summary = g_log->matching("platform: " + floodID, mark);
    size_t lines = 0;
    for (const auto &l : summary)
        if (l.find("catalogue past its bound of 200 items") != std::string::npos) ++lines;
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 8u);
    EXPECT_TRUE(g_log->matching("catalogue past its bound", mark).size() == lines);  // the honest one kept whole
}

// A platform announcing more items than the configured maximum keeps the
// first items up to the maximum; the rest leave no record.
TEST_F(GbCatalogFloodTest, CatalogueAnnouncingMoreThanTheMaximumKeepsTheMaximum)
{
    const std::string id = "34020000002000000603";
    Platform p(id, g_port);
    ASSERT_TRUE(p.connected());
    ASSERT_TRUE(p.registers());
    startUpload(id);
    for (uint64_t a = 0; a < 6; ++a) {
        const std::string call = "big-" + std::to_string(a);
        p.send(p.request("MESSAGE", call, catalogAnswer(id, 100000, a * 100, 100)));
        ASSERT_EQ(200, p.answerTo(call, [] { return false; }));
    }
    ASSERT_TRUE(g_mgr->WaitCatalogueIdle(60s));
    EXPECT_EQ(static_cast<size_t>(kMaxItems), recordsOf(id));
    svc::database::RedisReply r;
    ASSERT_TRUE(g_pool->Get().Do({"HGET", "QORV:" + id + "_" + itemID(299), "device_status"}, r).ok());
    EXPECT_EQ("1", r.str);
    ASSERT_TRUE(g_pool->Get().Do({"EXISTS", "QORV:" + id + "_" + itemID(300)}, r).ok());
    EXPECT_EQ(0, r.integer);
}

// A registered platform's catalogue change notices, as many and as large as
// it likes: their bodies are not logged at the information level (a line of
// up to 2 KB each before), and at debug only their first 512 bytes.
TEST_F(GbCatalogFloodTest, ChangeNoticeBodiesStayOutOfTheInformationLog)
{
    const std::string id = "34020000002000000605";
    Platform p(id, g_port);
    ASSERT_TRUE(p.connected());
    ASSERT_TRUE(p.registers());
    const int level = svc::log::GetLevel();
    struct Restore {
        int level;
        ~Restore() { svc::log::SetLevel(level); }
    } restore{level};
    const std::string padding(3000, 'x');
    const std::string camera = itemID(900000);
    auto notice = [&](uint64_t n, const char *event) {
        return "<?xml version=\"1.0\" encoding=\"GB2312\"?><Notify><CmdType>Catalog</CmdType><SN>" + std::to_string(n) +
               "</SN><DeviceID>" + id + "</DeviceID><SumNum>1</SumNum><DeviceList Num=\"1\"><Item><DeviceID>" + camera +
               "</DeviceID><Event>" + event + "</Event><Name>cam</Name><ParentID>" + id +
               "</ParentID><Status>ON</Status><Info>" + padding + "</Info></Item></DeviceList></Notify>";
    };
    // The camera is in Redis after the first notice, online; it goes offline
    // with the last, sent once every other was answered (and so queued).
    auto status = [&](const std::string &want) {
        return qorv::test::wait_for(
            [&] {
                svc::database::RedisReply r;
                return g_pool->Get().Do({"HGET", "QORV:" + id + "_" + camera, "device_status"}, r).ok() && r.str == want;
            },
            60000);
    };
    auto send = [&](uint64_t n, const char *event) {
        p.send(p.request("NOTIFY", "note-" + std::to_string(n), notice(n, event), "Event: Catalog\r\n"));
    };
    constexpr uint64_t kNotices = 1000;
    svc::log::SetLevel(svc::log::kInfo);
    size_t mark = g_log->mark();
    send(0, "ADD");
    ASSERT_TRUE(status("1"));
    for (uint64_t i = 1; i + 1 < kNotices; ++i) send(i, "ON");
    for (uint64_t i = 1; i + 1 < kNotices; ++i)
        ASSERT_EQ(p.answerTo("note-" + std::to_string(i), [] { return false; }), 200) << i;
    send(kNotices - 1, "OFF");
    ASSERT_TRUE(status("0"));
    svc::log::Flush();  // information lines wait a moment to be written together
    EXPECT_TRUE(g_log->matching("recv catalog:", mark).empty()) << g_log->matching("recv catalog:", mark).size();

    svc::log::SetLevel(svc::log::kDebug);
    mark = g_log->mark();
    send(kNotices, "ON");
    ASSERT_TRUE(status("1"));
    EXPECT_TRUE(g_log->wait("recv catalog:", 30s, mark));
    const std::vector<std::string> lines = g_log->matching("recv catalog:", mark);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_LT(lines[0].size(), 800u) << lines[0];
    EXPECT_NE(lines[0].find(" bytes)"), std::string::npos) << lines[0];
}

}  // namespace
