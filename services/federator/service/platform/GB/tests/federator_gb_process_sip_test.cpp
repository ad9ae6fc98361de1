// The gateway as a process with its cascade driver, over real SIP from the
// test's own platforms on loopback addresses, the registry a stand-in on
// real HTTP and Redis, RabbitMQ, MariaDB and the key agent real:
//  - a platform whose REGISTER carries a second Contact naming another
//    address is recorded, and sent its next requests, where the datagram
//    came from;
//  - wrong digests for a platform's id from another address, naming the
//    platform's own address in their Contacts, do not make the platform's
//    own registrations wait;
//  - a flood of REGISTERs refused for an unknown nonce, each with a large
//    answer, leaves the gateway's memory near where it was once their
//    answers have lapsed (and bounded while they are kept).
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "federator/tests/federator_peers.h"
#include "tests/sip_register_peer.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_fleetreg.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/ready_wait.h"
#include "tests/support/sipp_process.h"
#include "tests/support/socket_wait.h"
#include "tests/support/test_env.h"

namespace {

using Peer = sip::testutil::RegisterPeer;

const std::string kGateway = "34020000002000000001";
const std::string kMoved = "34020000002000000301";    // registers naming another address
const std::string kTargeted = "34020000002000000302";  // whose password someone guesses
const std::string kFlooded = "34020000002000000399";   // no such platform: only challenged
const std::string kPassword = "cascade-" + qorv::test::random_text(10);
const std::string kSecret = "federator-key-" + qorv::test::random_text(12);
// How long the gateway keeps an answer for copies of its request here:
// longer than the flood takes, so that every answer of it is still kept
// when the flood ends.
constexpr int kAnswerKeepMs = 8000;

// VmRSS of a process in KiB (0 when unreadable).
long rssKb(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

std::string filesIn(const std::string &dir)
{
    std::string all;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file() && it->path().extension() == ".log")
            all += qorv::test::read_file(it->path().string());
    return all;
}

struct Gateway {
    qorv::test::TempDir dir{"federator-gb-sip"};
    qorv::test::FakeFleetreg registry;
    int sipPort = qorv::test::free_udp_tcp_port();
    std::unique_ptr<qorv::test::ChildProcess> process;
};
Gateway *g;

class FederatorGbProcessSip : public federator_test::PeersTest<qorv::test::KeldAgentProcess> {
protected:
    static void SetUpTestSuite()
    {
        PeersTest::SetUpTestSuite();
        if (HasFatalFailure()) return;
        g = new Gateway();
        ASSERT_EQ(g->registry.start(), 0);
        for (const std::string &id : {kMoved, kTargeted}) {
            qorv::test::FleetregDevice d;
            d.password = kPassword;
            d.access_protocol = "GBCascadePlatform";
            g->registry.add_device(id, d);
        }
        YAML::Node y = YAML::LoadFile(qorv::test::source_dir() + "/services/federator/conf/federator.yaml");
        y["log"]["path"] = g->dir.file("logs");
        y["keld_agent"]["sock"] = peers->agent.socket_path();
        y["fleetreg"]["addr"] = g->registry.address();
        y["paas_elb_addr"] = g->registry.address();
        y["sip_config"]["gbid"] = kGateway;
        y["sip_config"]["lan_port"] = g->sipPort;
        y["sip_config"]["online_port"] = g->sipPort;
        y["sip_config"]["wan_port"] = qorv::test::free_udp_tcp_port();
        y["sip_config"]["api_listening_port"] = qorv::test::free_tcp_port();
        y["sip_config"]["answer_keep_ms"] = kAnswerKeepMs;
        y["nvxpro"]["api_listening_port"] = qorv::test::free_tcp_port();
        y["nvxpro"]["event_listening_port"] = qorv::test::free_tcp_port();
        y["rabbitmq"]["username"] = peers->mq.user();
        y["rabbitmq"]["password"] = peers->agent.encrypt_field(peers->mq.password());
        y["rabbitmq"]["port"] = peers->mq.port();
        y["redis"]["password"] = peers->agent.encrypt_field(peers->redis.password());
        y["redis"]["port"] = peers->redis.port();
        y["mysql"]["username"] = peers->db.user();
        y["mysql"]["password"] = peers->agent.encrypt_field(peers->db.password());
        y["mysql"]["ip"] = peers->db.host();
        y["mysql"]["port"] = peers->db.port();
        y["mysql"]["dbname"] = peers->db.database();
        y["jwt"]["secret"] = peers->agent.encrypt_field(kSecret);
        YAML::Emitter out;
        out << y;
        const std::string path = g->dir.file("federator.yaml");
        ASSERT_TRUE(qorv::test::write_file(path, std::string(out.c_str()) + "\n"));
        qorv::test::ReadySignal ready;
        qorv::test::ChildOptions o;
        o.env.push_back(ready.env());
        // Under the address sanitizer freed memory waits in its quarantine
        // and is never handed back unless asked: with these the process's
        // resident size follows what it holds, as it does without the
        // sanitizer.
        const char *asan = std::getenv("ASAN_OPTIONS");
        o.env.emplace_back("ASAN_OPTIONS", std::string(asan ? asan : "") +
                                               ":quarantine_size_mb=8:thread_local_quarantine_size_kb=64"
                                               ":allocator_release_to_os_interval_ms=200");
        o.output = qorv::test::ChildOptions::Output::File;
        o.output_file = g->dir.file("federator.out");
        g->process =
            std::make_unique<qorv::test::ChildProcess>(std::vector<std::string>{FEDERATOR_BINARY, "-c", path}, o);
        ASSERT_EQ(ready.wait(*g->process), qorv::test::StartWait::Ready) << qorv::test::read_file(o.output_file);
        // The SIP services start with the driver; a REGISTER answered is the sign.
        Peer probe(g->sipPort, kGateway, "127.0.0.9");
        ASSERT_TRUE(qorv::test::wait_for([&] { return probe.registerOnce(kFlooded, "", 3600).status == 401; }, 30000))
            << qorv::test::read_file(o.output_file);
    }
    static void TearDownTestSuite()
    {
        if (g && g->process) g->process->stop(20000);
        delete g;
        g = nullptr;
        PeersTest::TearDownTestSuite();
    }
};

// A REGISTER with the platform's own Contact and a second one naming
// 127.0.0.77:5555: admitted, and the gateway's subscriptions after the
// registration go to where the REGISTER came from, not to the address a
// Contact names.
TEST_F(FederatorGbProcessSip, SecondContactDoesNotMoveThePlatform)
{
    Peer platform(g->sipPort, kGateway, "127.0.0.1");
    platform.setSecondContact("127.0.0.77:5555");
    Peer::Answer r = platform.registerWith(kMoved, "MD5", 3600, Peer::Md5(kMoved, kPassword));
    ASSERT_EQ(200, r.status) << r.text;
    const std::string subscribe = platform.nextRequest("SUBSCRIBE");
    EXPECT_FALSE(subscribe.empty()) << "no SUBSCRIBE reached the platform's own address";
}

// Rounds of six wrong guesses from 127.0.0.2 (more than the guard lets
// pass before it makes their sender wait), each naming the platform's own
// address in both its Contacts, then a registration of the platform from
// that address with its password: every one of the platform's thirty is
// admitted.
TEST_F(FederatorGbProcessSip, GuessesNamingThePlatformsAddressDoNotHoldItBack)
{
    Peer platform(g->sipPort, kGateway, "127.0.0.1");
    ASSERT_EQ(200, platform.registerWith(kTargeted, "MD5", 3600, Peer::Md5(kTargeted, kPassword)).status);
    Peer guesser(g->sipPort, kGateway, "127.0.0.2");
    const std::string own = "127.0.0.1:" + std::to_string(platform.port());
    guesser.setContact(own);
    guesser.setSecondContact(own);
    int admitted = 0, guessesAnswered = 0;
    std::string refused;
    for (int i = 0; i < 30; ++i) {
        for (int k = 0; k < 6; ++k) {
            Peer::Answer guess = guesser.registerWith(kTargeted, "MD5", 3600,
                                                      Peer::Md5(kTargeted, "guess-" + std::to_string(i * 6 + k)));
            if (guess.status != 0) ++guessesAnswered;
            EXPECT_NE(200, guess.status) << guess.text;
        }
        Peer::Answer mine = platform.registerWith(kTargeted, "MD5", 3600, Peer::Md5(kTargeted, kPassword));
        if (mine.status == 200)
            ++admitted;
        else if (refused.empty())
            refused = mine.text;
    }
    EXPECT_EQ(180, guessesAnswered);
    EXPECT_EQ(30, admitted) << refused;
}

// REGISTER text for the flood: a digest under a nonce never issued, and
// twelve Via headers of about 500 bytes, which every answer carries back.
std::string floodRegister(int n, int fromPort)
{
    const std::string padding(480, 'p');
    std::string vias;
    for (int k = 0; k < 12; ++k)
        vias += "Via: SIP/2.0/UDP 10.0.0." + std::to_string(k + 1) + ":5060;branch=z9hG4bK-hop" + std::to_string(k) +
                "-" + std::to_string(n) + ";x=" + padding + "\r\n";
    const std::string uri = "sip:" + kGateway + "@3402000000";
    return "REGISTER " + uri + " SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.3:" + std::to_string(fromPort) + ";rport;branch=z9hG4bK-flood-" +
           std::to_string(n) + "\r\n" +
           vias +
           "From: <sip:" + kFlooded + "@3402000000>;tag=f" + std::to_string(n) + "\r\n"
           "To: <sip:" + kFlooded + "@3402000000>\r\n"
           "Call-ID: flood-" + std::to_string(n) + "@127.0.0.3\r\n"
           "CSeq: 1 REGISTER\r\n"
           "Contact: <sip:" + kFlooded + "@127.0.0.3:" + std::to_string(fromPort) + ">\r\n"
           "Authorization: Digest username=\"" + kFlooded + "\",realm=\"" + kFlooded + "\",nonce=\"" +
           qorv::test::random_text(16) + "\",uri=\"" + uri + "\",response=\"" + std::string(32, '0') +
           "\",algorithm=MD5\r\n"
           "Expires: 3600\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

// Sends `n` REGISTERs under unknown nonces from `from`, as fast as the
// gateway answers them; returns the highest resident size of `pid` seen
// meanwhile and counts the challenges.
long flood(sip::testutil::UdpPeer &from, int first, int n, pid_t pid, int *challenged)
{
    constexpr int kWindow = 32;
    int sent = 0, answered = 0;
    long peak = rssKb(pid);
    while (sent < n) {
        while (sent < n && sent - answered < kWindow) {
            from.SendTo(g->sipPort, floodRegister(first + sent, from.port));
            if (++sent % 500 == 0) peak = std::max(peak, rssKb(pid));
        }
        // An answer lost on the way frees its place in the window after a
        // while, so the flood goes on at the gateway's pace.
        std::string a = from.Recv(200);
        if (a.empty()) {
            answered = sent;
            continue;
        }
        ++answered;
        if (a.rfind("SIP/2.0 401 ", 0) == 0) ++*challenged;
    }
    for (std::string a; !(a = from.Recv(500)).empty();)
        if (a.rfind("SIP/2.0 401 ", 0) == 0) ++*challenged;
    return std::max(peak, rssKb(pid));
}

// The gateway's "[sip]memory" lines (that it handed kept answers' memory
// back), for a failure's message.
std::string releaseLines(const std::string &logs)
{
    const std::string all = filesIn(logs);
    std::string lines;
    for (size_t at = 0, end; (at = all.find("[sip]memory", at)) != std::string::npos; at = end) {
        end = std::min(all.size(), all.find('\n', at));
        lines += all.substr(at, end - at) + "\n";
    }
    return lines;
}

// 20,000 REGISTERs under unknown nonces, as fast as the gateway answers
// them (about 7 KB of answer each, 140 MB in all): while their answers are
// kept the gateway grows by a bounded amount, and once they have lapsed
// (the gateway logs that it handed their memory back) it is back near
// where it was before.  A shorter flood first, and its lapse, bring the
// allocator's caches of every worker thread to their working size, so that
// what is measured is what the flood leaves behind.
TEST_F(FederatorGbProcessSip, RefusedRegisterFloodLeavesMemoryNearItsBaseline)
{
    const pid_t pid = g->process->pid();
    const std::string logs = g->dir.file("logs");
    sip::testutil::UdpPeer from("127.0.0.3");
    int bufBytes = 4 << 20;
    setsockopt(from.fd, SOL_SOCKET, SO_RCVBUF, &bufBytes, sizeof bufBytes);
    int challenged = 0;
    // The lines telling that the last kept answer went and its memory was
    // handed back, logged so far.
    auto emptied = [&] { return qorv::test::count_in(filesIn(logs), "answers kept:0)"); };
    size_t seen = emptied();
    flood(from, 0, 6000, pid, &challenged);
    qorv::test::wait_for([&] { return emptied() > seen; }, kAnswerKeepMs + 20000, 100);

    const long baseline = rssKb(pid);
    ASSERT_GT(baseline, 0);
    seen = emptied();
    challenged = 0;
    constexpr int kRequests = 20000;
    const long peak = flood(from, 6000, kRequests, pid, &challenged);
    EXPECT_GT(challenged, kRequests / 2);
    // The kept answers are bounded (tens of MB), whatever the flood.
    EXPECT_LT(peak - baseline, 72L << 10) << "baseline " << baseline << " KiB, peak " << peak << " KiB";
    // Their lapse hands the memory back: once the last of them has gone.
    EXPECT_TRUE(qorv::test::wait_for([&] { return emptied() > seen; }, kAnswerKeepMs + 30000, 100));
    const long after = rssKb(pid);
    EXPECT_LT(after - baseline, 32L << 10) << "baseline " << baseline << " KiB, after " << after << " KiB\n"
                                           << releaseLines(logs);
    // And the gateway still answers.
    Peer late(g->sipPort, kGateway, "127.0.0.4");
    EXPECT_EQ(401, late.registerOnce(kFlooded, "", 3600).status);
}

}  // namespace
