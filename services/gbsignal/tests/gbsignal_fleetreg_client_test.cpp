// The registry client against the stand-in of the registry's routes:
// digest accepted and refused, device information, failures, time-out and
// the bearer token it signs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>

#include "gbsignal/config/config.h"
#include "gbsignal/service/framework/client/fleetreg_client.h"
#include "log/log.h"
#include "tests/support/fake_fleetreg.h"
#include "tests/support/test_env.h"
#include "utils/encoding.h"
#include "utils/jwt.h"
#include "utils/time_format.h"

namespace {

using nlohmann::json;
namespace client = gbsignal::client;

const std::string kKey = "interface-signing-key-for-tests";
const std::string kDev = "34020000001320000001";
const std::string kPassword = "device-pass-7788";

class FleetregClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        fleet = new qorv::test::FakeFleetreg();
        ASSERT_EQ(fleet->start(), 0);
        fleet->set_bearer_secret(kKey);
        qorv::test::FleetregDevice d;
        d.password = kPassword;
        d.stream_transport_mode = "TCP";
        d.channels = {{1, "34020000001310000001"}, {2, "disable"}};
        fleet->add_device(kDev, d);
        // The second device has authentication off, so the registry accepts it whatever digest is
        // sent. It is the "authentication off" row of the digest test.
        qorv::test::FleetregDevice open;
        open.enable_auth = false;
        fleet->add_device("34020000001320000002", open);
        gbsignal::config::ServiceConfig &c = gbsignal::config::GetConfig();
        c.Reset();
        c.FLEETREGAddr = fleet->address();
        c.JWTKeyInterface.SetAll(kKey, kKey, kKey);
        // The token test relies on this lifetime: it expects qorvExp to lie exactly 60 seconds
        // after qorvIat.
        c.JWTKeyInterface.Expire = 60;
    }
    static void TearDownTestSuite()
    {
        delete fleet;
        fleet = nullptr;
    }
    // Runs even when an ASSERT has ended the test early, so a forced status or a short reply limit
    // does not leak into the next test. Changes to the configuration are not undone here; the
    // tests that make them restore them.
    void TearDown() override
    {
        fleet->set_status_override(0);
        client::SetHttpTimeoutsForTest(3, 30);
    }
    // The user name, realm, URI and nonce must be the ones right() computes its digest over;
    // change one side alone and the cases meant to be accepted are refused. access_protocol is
    // left at its default, which the digest test reads back as "T28181".
    static client::OnlineAuthParam param(const std::string &response, const std::string &algorithm = "")
    {
        client::OnlineAuthParam p;
        p.DeviceID = kDev;
        p.sip_server_ip = "203.0.113.5";
        p.sip_server_port = 5060;
        p.algorithm = algorithm;
        p.user_name = kDev;
        p.realm = "3402000000";
        p.uri = "sip:34020000002000000001@3402000000";
        p.nonce = "n0nce-abc";
        p.response = response;
        return p;
    }
    // Computes the response a device knowing kPassword would send. An empty algorithm stands for
    // MD5, as the "MD5 by default" row shows, and the method is fixed to REGISTER, which param()
    // has no field for.
    static std::string right(const std::string &algorithm = "")
    {
        return qorv::test::sip_digest_response(algorithm, kDev, "3402000000", kPassword, "REGISTER",
                                               "sip:34020000002000000001@3402000000", "n0nce-abc");
    }
    static qorv::test::FakeFleetreg *fleet;
    client::fleetregClient fc;
};
qorv::test::FakeFleetreg *FleetregClientTest::fleet = nullptr;

std::string upper(std::string s)
{
    // toupper is defined only for EOF and values that fit an unsigned char. A plain char may be
    // negative, hence the inner cast.
    for (auto &c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

// The registration check's body is written without the JSON tree: it must be
// the tree's own text for every field value, and refused where the tree
// refuses (text that is not UTF-8).
TEST(FleetregClientBody, OnlineAuthBodyIsTheTreesText)
{
    struct Row {
        const char *name;
        // The control-byte row builds its string with an explicit length of 4, because it holds a
        // zero byte: made from the bare literal it would end after two bytes, and the DEL behind
        // the zero would go untested.
        std::string value;  // put in every text field
        // The values run from negative through zero to the largest int64_t, so a writer that
        // narrowed the port to 16 or 32 bits would differ from the tree's text.
        int64_t port;
    } rows[] = {
        {"plain", "34020000001320000001", 5060},
        {"empty", "", 0},
        {"quotes and backslashes", "a\"b\\c\"\\", 65535},
        {"short escapes", "\b\f\n\r\t", -1},
        {"other control bytes and DEL", std::string("\x01\x1f\x00\x7f", 4), 1},
        {"two- three- and four-byte UTF-8", "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", 9223372036854775807LL},
        {"stray continuation byte", "ab\x80", 1},
        {"overlong", "\xc0\xaf", 1},
        {"surrogate", "\xed\xa0\x80", 1},
        {"cut short", "\xe4\xb8", 1},
        {"above U+10FFFF", "\xf4\x90\x80\x80", 1},
    };
    // And bytes at random (a fixed seed): the same verdict and the same text.
    std::vector<Row> all(std::begin(rows), std::end(rows));
    // rand_r keeps its whole state in this variable, so a run draws the same bytes each time with
    // the same C library and a failing row can be reproduced.
    unsigned seed = 36;
    for (int i = 0; i < 2000; ++i) {
        // Lengths are 0 to 11, so empty strings come up too. Short strings leave a fair chance
        // that random bytes form valid UTF-8, and both verdicts get exercised.
        std::string v(static_cast<size_t>(rand_r(&seed) % 12), '\0');
        for (char &c : v) c = static_cast<char>(rand_r(&seed) % 256);
        // Taking away half of RAND_MAX spreads the ports over negative and positive numbers.
        all.push_back({"random", v, rand_r(&seed) - RAND_MAX / 2});
    }
    size_t refused = 0;
    for (const Row &r : all) {
        SCOPED_TRACE(r.name);
        client::OnlineAuthParam p;
        p.DeviceID = p.sip_server_ip = p.algorithm = p.user_name = p.realm = p.uri = p.nonce = p.response =
            p.access_protocol = r.value;
        p.sip_server_port = r.port;
        std::string want;
        bool dumped = true;
        // dump() throws on a string that is not valid UTF-8. That exception is the reference
        // verdict: no row states by hand whether it should be refused.
        try {
            want = client::ToJSON(p).dump();
        } catch (const std::exception &) {
            dumped = false;
        }
        // The buffer starts with text in it, so a writer that appended instead of replacing would
        // give "left over{..." and fail the comparison below.
        std::string got = "left over";
        EXPECT_EQ(client::OnlineAuthBody(p, got), dumped);
        if (dumped) {
            EXPECT_EQ(got, want);
        } else {
            ++refused;
        }
        // The field writer leaves what it was given alone when it refuses.
        std::string out = "x";
        // Unlike OnlineAuthBody, this call appends to its argument. On refusal nothing may have
        // been added, not even the opening quote or the bytes before the bad one: for "ab\x80" the
        // result must still be "x".
        EXPECT_EQ(svc::utils::AppendJSONString(out, r.value), dumped);
        if (!dumped) {
            EXPECT_EQ(out, "x");
        }
    }
    EXPECT_GE(refused, 5u);  // the refused rows above, at least
    // The default protocol field, as the gateway sends it.
    client::OnlineAuthParam d;
    d.DeviceID = "34020000001320000001";
    std::string got;
    ASSERT_TRUE(client::OnlineAuthBody(d, got));
    EXPECT_EQ(got, client::ToJSON(d).dump());
}

// The bodies, then each cut at every length, then each with one byte changed
// at random `changes` times (a fixed seed) to one that matters to JSON.
std::vector<std::string> withCutsAndChanges(const std::vector<std::string> &bodies, unsigned seed, int changes)
{
    // The originals come first and in their order; readBothWays depends on that to match the body
    // at index i with row i. For the body "{}" and 40 changes the result holds 43 entries: itself,
    // the cuts "" and "{", and 40 altered copies.
    std::vector<std::string> all = bodies;
    for (const std::string &b : bodies) {
        for (size_t n = 0; n < b.size(); ++n) all.push_back(b.substr(0, n));
        // The test for an empty body keeps the modulo below from dividing by zero.
        for (int k = 0; k < changes && !b.empty(); ++k) {
            std::string m = b;
            // The literal has 21 written characters, and % 22 also reaches its closing zero byte,
            // so a NUL can land in a body. The byte drawn may equal the one it replaces, which
            // leaves that copy unchanged.
            m[static_cast<size_t>(rand_r(&seed)) % m.size()] = "{}\":,-0123456789 \\ax\x80"[rand_r(&seed) % 22];
            all.push_back(m);
        }
    }
    return all;
}

struct ReplyRow {
    std::string body;
    // Checked for the listed rows only. A cut or changed body has no expected verdict; for it the
    // two readers just have to agree whenever the direct one accepts.
    bool direct;  // read without the tree
};

// Each row's body, then the bodies cut and changed, read by the tree and by
// the direct reader (into a reply `mark` filled first): the direct reader
// takes exactly the rows marked so, leaves its reply as `untouched` finds
// it where it declines, and where it takes a body the tree reads that body
// without error and `same` finds the two readings equal.  Returns how many
// bodies the direct reader took.
template <class Resp, class Tree, class Direct, class Mark, class Untouched, class Same>
size_t readBothWays(const std::vector<ReplyRow> &rows, unsigned seed, int changes, Tree tree, Direct direct,
                    Mark mark, Untouched untouched, Same same)
{
    std::vector<std::string> bodies;
    for (const ReplyRow &r : rows) bodies.push_back(r.body);
    const std::vector<std::string> all = withCutsAndChanges(bodies, seed, changes);
    size_t took_count = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        const std::string &body = all[i];
        // The trace names the body itself, since a failure among the generated ones could not be
        // traced to a row otherwise.
        SCOPED_TRACE(body);
        Resp from_tree, fast;
        // Must come before the direct read: the marks show whether a declined body was partly
        // stored, and whether an accepted one left old values behind.
        mark(fast);
        svc::Error err = tree(body, from_tree);
        const bool took = direct(body, fast);
        // Indexes below rows.size() are the unaltered bodies, the only ones with a stated verdict.
        if (i < rows.size()) {
            EXPECT_EQ(rows[i].direct, took);
        }
        // When the direct reader declines, the tree's result is not looked at: the body may be
        // good JSON in an unusual form or no JSON at all.
        if (!took) {
            untouched(fast);
            continue;
        }
        ++took_count;
        EXPECT_TRUE(err.ok()) << err.text();
        // Fields are compared only after a clean tree read; otherwise from_tree is no reference,
        // and the error has been reported already.
        if (err.ok()) same(from_tree, fast);
    }
    return took_count;
}

// The registry's usual reply to a check is read without the JSON tree; what
// that reader takes it must read as the tree does, and what it leaves goes
// to the tree (with the tree's answer or error).
TEST(FleetregClientReply, TheUsualReplyIsReadAsTheTreeReadsIt)
{
    // The accepted form is narrow: code, then msg, then optionally a null data, with nothing but
    // white space around them. Integers are taken up to 18 digits, which cannot overflow int64_t;
    // 1234567890123456789 would fit but has 19 and goes to the tree. Escapes, non-ASCII bytes,
    // fractions and exponents are declined as well.
    const std::vector<ReplyRow> rows = {
        {R"({"code":1000,"msg":"success","data":null})", true},
        {R"({"code":1009,"msg":"Device password error","data":null})", true},
        {R"({"code":1000,"msg":"success"})", true},
        {" \t\r\n{ \"code\" : -7 , \"msg\" : \"\" , \"data\" : null } \n", true},
        {R"({"code":0,"msg":"~!@#$%^&*()_+{}|:<>?/.,';[]=-`"})", true},
        {R"({"code":123456789012345678,"msg":"x"})", true},
        {R"({"code":-0,"msg":"x"})", true},
        {R"({"msg":"success","code":1000})", false},
        {R"({"code":1000,"msg":"a\"b"})", false},
        {R"({"code":1000,"msg":"\u4e2d"})", false},
        {"{\"code\":1000,\"msg\":\"\xe4\xb8\xad\"}", false},
        {"{\"code\":1000,\"msg\":\"\xff\"}", false},
        {"{\"code\":1000,\"msg\":\"a\tb\"}", false},
        {R"({"code":1000.0,"msg":"x"})", false},
        {R"({"code":1e3,"msg":"x"})", false},
        {R"({"code":01000,"msg":"x"})", false},
        {R"({"code":1234567890123456789,"msg":"x"})", false},
        {R"({"code":99999999999999999999999,"msg":"x"})", false},
        {R"({"code":"1000","msg":"x"})", false},
        {R"({"code":1000,"msg":null})", false},
        {R"({"code":1000,"msg":7})", false},
        {R"({"code":1000,"msg":"x","data":{}})", false},
        {R"({"code":1000,"msg":"x","data":null,"more":1})", false},
        {R"({"code":1000,"msg":"x","code":1009})", false},
        {R"({"code":1000,"msg":"x"}{})", false},
        {R"({"code":1000,"msg":"x"} x)", false},
        {R"({"code":1000,"msg":"x")", false},
        {R"({"code":1000,"msg":"x)", false},
        {R"({"code":1000,)", false},
        {R"([1000,"x"])", false},
        {R"("success")", false},
        {"", false},
        {"\xef\xbb\xbf{\"code\":1000,\"msg\":\"x\"}", false},
        {R"({})", false},
    };
    using Resp = client::fleetregOnlineAuthResp;
    // Resp has to be named because it appears in no parameter of readBothWays; the types of the
    // readers and lambdas are deduced.
    const size_t direct = readBothWays<Resp>(
        rows, 3636, 40, client::ReadOnlineAuthReplyTree, client::ReadOnlineAuthReply,
        [](Resp &r) {
            r.code = 42;
            r.msg = "left";
        },
        [](const Resp &r) {
            EXPECT_EQ(42, r.code);  // left alone
            EXPECT_EQ("left", r.msg);
        },
        [](const Resp &tree, const Resp &fast) {
            EXPECT_EQ(tree.code, fast.code);
            EXPECT_EQ(tree.msg, fast.msg);
        });
    // Only seven rows are marked as read directly, so most of these must come from altered bodies,
    // such as one digit of the code replaced by another. The bound keeps the comparison from
    // passing on hardly any bodies.
    EXPECT_GT(direct, 50u);
}

// A device's settings, asked at every set-up, are read without the JSON tree
// where their values are plain; what that reader takes it must read as the
// tree does (every field and channel), and what it leaves goes to the tree.
TEST(FleetregClientReply, DeviceSettingsAreReadAsTheTreeReadsThem)
{
    // The registry's own reply (members in its order, the LAN address the
    // gateway does not read) and the stand-ins' (sorted members).
    const std::string registry =
        R"({"code":1000,"msg":"success","data":{"sip_server_id":"34020000002000000001","sip_server_domain":)"
        R"("3402000000","sip_server_ip":"203.0.113.5","sip_server_port":5060,"sip_server_lan_ip":"10.0.0.5",)"
        R"("stream_transport_mode":"TCP","enable_auth":true,"channels":[{"channel_index":1,"channel_id":)"
        R"("34020000001310000001"},{"channel_index":2,"channel_id":"disable"}]}})";
    // Here data comes before msg and the members are in alphabetical order, so this reader, unlike
    // the one for the check's reply, may not rely on a fixed order.
    const std::string sorted =
        R"({"code":1000,"data":{"channels":[{"channel_id":"34020000001310000001","channel_index":1}],)"
        R"("enable_auth":false,"sip_server_domain":"3402000000","sip_server_id":"34020000002000000001",)"
        R"("sip_server_ip":"127.0.0.1","sip_server_port":5060,"stream_transport_mode":"UDP"},"msg":"success"})";
    // Unknown members are skipped when their value is a string, integer, boolean or null; an
    // object, array or fraction under an unknown name sends the body to the tree. So do a repeated
    // name and a known name in other letter case, such as "Code". Missing and null members are
    // accepted, and even {} is read directly.
    const std::vector<ReplyRow> rows = {
        {registry, true},
        {sorted, true},
        {R"({"code":1002,"msg":"Device not exist","data":null})", true},
        {R"({"code":1002,"msg":"Device not exist"})", true},
        {R"({})", true},
        {" \t\r\n{ \"code\" : 1000 , \"data\" : { \"channels\" : [ ] , \"enable_auth\" : false } } \n", true},
        {R"({"code":null,"msg":null,"data":{"sip_server_id":null,"sip_server_port":null,"enable_auth":null,)"
         R"("channels":null}})",
         true},
        {R"({"code":1000,"data":{"channels":[{},{"channel_index":-3},{"channel_id":"x","extra":7}]}})", true},
        {R"({"code":1000,"data":{"channels":[{"channel_index":null,"channel_id":null}]}})", true},
        {R"j({"code":1000,"more":"x","other":-1,"flag":true,"none":null,"data":{"z":false,"y":"~!@#$%^&*()"}})j",
         true},
        {R"({"code":123456789012345678,"msg":"x"})", true},
        {R"({"code":1000,"data":{"sip_server_port":-0}})", true},
        // Left to the tree.
        {R"({"Code":1000,"msg":"x"})", false},
        {R"({"code":1000,"data":{"Channels":[]}})", false},
        {R"({"code":1000,"data":{"channels":[{"CHANNEL_ID":"x"}]}})", false},
        {R"({"code":1000,"code":1002})", false},
        {R"({"code":1000,"data":{"enable_auth":true,"enable_auth":false}})", false},
        {R"({"code":1000,"msg":"a\"b"})", false},
        {R"({"code":1000,"data":{"sip_server_id":"\u0033"}})", false},
        {"{\"code\":1000,\"data\":{\"channels\":[{\"channel_id\":\"\xe4\xb8\xad\"}]}}", false},
        {R"({"code":1000,"data":{"sip_server_port":5060.0}})", false},
        {R"({"code":1000,"data":{"sip_server_port":5e3}})", false},
        {R"({"code":1000,"data":{"sip_server_port":"5060"}})", false},
        {R"({"code":1000,"data":{"sip_server_port":05060}})", false},
        {R"({"code":1234567890123456789})", false},
        {R"({"code":1000,"data":{"enable_auth":1}})", false},
        {R"({"code":1000,"data":{"enable_auth":"true"}})", false},
        {R"({"code":1000,"data":{"sip_server_ip":7}})", false},
        {R"({"code":1000,"data":[]})", false},
        {R"({"code":1000,"data":"x"})", false},
        {R"({"code":1000,"data":{"channels":{}}})", false},
        {R"({"code":1000,"data":{"channels":[1,2]}})", false},
        {R"({"code":1000,"data":{"channels":[null]}})", false},
        {R"({"code":1000,"data":{"channels":[[]]}})", false},
        {R"({"code":1000,"more":{"a":1}})", false},
        {R"({"code":1000,"more":[1]})", false},
        {R"({"code":1000,"more":1.5})", false},
        {R"({"code":1000,"a\"b":1})", false},
        {R"({"code":1000}{})", false},
        {R"({"code":1000} x)", false},
        {R"({"code":1000,})", false},
        {R"({"code":1000,"data":{"channels":[{"channel_index":1},]}})", false},
        {R"([])", false},
        {R"(null)", false},
        {"", false},
        {"\xef\xbb\xbf{\"code\":1000}", false},
    };
    using Resp = client::GetGBDeviceInfoResp;
    const size_t direct = readBothWays<Resp>(
        rows, 3637, 60, client::ReadGBDeviceInfoReplyTree, client::ReadGBDeviceInfoReply,
        [](Resp &r) {
            r.code = 42;
            // Three channels serve as a second mark. A body declined halfway through its channel
            // list must leave all three, and an accepted body without channels, such as {}, must
            // end with as many as the tree gives, not with these.
            r.data.channels.resize(3);
        },
        [](const Resp &r) {
            EXPECT_EQ(42, r.code);  // left alone
            EXPECT_EQ(3u, r.data.channels.size());
        },
        [](const Resp &tree, const Resp &fast) {
            EXPECT_EQ(tree.code, fast.code);
            EXPECT_EQ(tree.msg, fast.msg);
            EXPECT_EQ(tree.data.sip_server_id, fast.data.sip_server_id);
            EXPECT_EQ(tree.data.sip_server_domain, fast.data.sip_server_domain);
            EXPECT_EQ(tree.data.sip_server_ip, fast.data.sip_server_ip);
            EXPECT_EQ(tree.data.sip_server_port, fast.data.sip_server_port);
            EXPECT_EQ(tree.data.stream_transport_mode, fast.data.stream_transport_mode);
            EXPECT_EQ(tree.data.enable_auth, fast.data.enable_auth);
            // ASSERT, because the loop indexes both lists by the first one's size. It leaves only
            // this lambda, and the remaining bodies are still checked.
            ASSERT_EQ(tree.data.channels.size(), fast.data.channels.size());
            for (size_t c = 0; c < tree.data.channels.size(); ++c) {
                EXPECT_EQ(tree.data.channels[c].channel_index, fast.data.channels[c].channel_index);
                EXPECT_EQ(tree.data.channels[c].channel_id, fast.data.channels[c].channel_id);
            }
        });
    EXPECT_GT(direct, 200u);
    // The registry's own reply, field by field.
    client::GetGBDeviceInfoResp r;
    // The comparison above shows only that the two readers agree. These lines hold the result
    // against the values written in the text, which would catch a mistake common to both.
    ASSERT_TRUE(client::ReadGBDeviceInfoReply(registry, r));
    EXPECT_EQ(r.code, 1000);
    EXPECT_EQ(r.data.sip_server_port, 5060);
    EXPECT_EQ(r.data.stream_transport_mode, "TCP");
    EXPECT_TRUE(r.data.enable_auth);
    ASSERT_EQ(r.data.channels.size(), 2u);
    EXPECT_EQ(r.data.channels[1].channel_index, 2);
    EXPECT_EQ(r.data.channels[1].channel_id, "disable");
}

TEST_F(FleetregClientTest, DigestChecksAreDecidedByTheRegistry)
{
    struct Case {
        const char *name;
        client::OnlineAuthParam p;
        bool accepted;
    };
    // The digest is nonsense on purpose: with authentication off for this device it must not
    // matter.
    client::OnlineAuthParam open = param("anything");
    open.DeviceID = "34020000001320000002";
    // This case and the next carry a correct digest and differ from the accepted one in a single
    // field, so the refusal can only come from that field.
    client::OnlineAuthParam unknown = param(right());
    unknown.DeviceID = "34020000001320000404";
    client::OnlineAuthParam onvif = param(right());
    onvif.access_protocol = "ONVIF";
    const Case cases[] = {
        {"MD5 by default", param(right()), true},
        {"MD5 named", param(right("MD5"), "MD5"), true},
        {"upper-case hex", param(upper(right())), true},
        {"SHA-256", param(right("SHA-256"), "SHA-256"), true},
        {"wrong password", param(qorv::test::sip_digest_response("", kDev, "3402000000", "guess", "REGISTER",
                                                                 "sip:34020000002000000001@3402000000", "n0nce-abc")),
         false},
        {"authentication off", open, true},
        {"unknown device", unknown, false},
        {"other access protocol", onvif, false},
    };
    std::vector<std::string> lines;
    // The observer holds a reference to lines, so it is removed before lines goes out of scope.
    // Only EXPECT is used in between, which does not return early and skip the removal.
    int obs = svc::log::AddObserver([&](int, const std::string &m) { lines.push_back(m); });
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fc.OnlineAuth(1, c.p), c.accepted);
    }
    svc::log::RemoveObserver(obs);
    // Neither the digest nor the nonce reaches the log.
    for (const auto &l : lines) {
        EXPECT_EQ(l.find(right()), std::string::npos) << l;
        EXPECT_EQ(l.find("n0nce-abc"), std::string::npos) << l;
    }
    // The body: "DeviceID" and the nine lower-case members, on the device's route.
    auto reqs = fleet->requests();
    ASSERT_FALSE(reqs.empty());
    const auto &r = reqs.front();
    EXPECT_EQ(r.path, "auth");
    EXPECT_EQ(r.device_id, kDev);
    std::vector<std::string> keys;
    for (auto it = r.json.begin(); it != r.json.end(); ++it) keys.push_back(it.key());
    // The sort is by byte value, which puts the capital D of "DeviceID" ahead of the lower-case
    // names in the expected list.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, std::vector<std::string>({"DeviceID", "access_protocol", "algorithm", "nonce", "realm", "response",
                                              "sip_server_ip", "sip_server_port", "uri", "user_name"}));
    EXPECT_EQ(r.json["access_protocol"], "T28181");
    EXPECT_EQ(r.json["sip_server_port"], 5060);
}

TEST_F(FleetregClientTest, TheBearerTokenCarriesTheGatewaysClaims)
{
    ASSERT_TRUE(fc.OnlineAuth(2, param(right())));
    auto reqs = fleet->requests();
    const std::string &auth = reqs.back().authorization;
    // rfind with position 0 can match only at the start, which makes it a prefix test. The seven
    // characters of "Bearer " are what substr(7) then drops.
    ASSERT_EQ(auth.rfind("Bearer ", 0), 0u);
    json claims;
    ASSERT_TRUE(svc::utils::JwtParseHMAC(auth.substr(7), kKey, claims).ok());
    EXPECT_EQ(claims["qorvIss"], "gbsignal");
    svc::utils::TimePoint iat, exp;
    ASSERT_TRUE(svc::utils::ParseRFC3339(claims["qorvIat"], iat));
    ASSERT_TRUE(svc::utils::ParseRFC3339(claims["qorvExp"], exp));
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(exp - iat).count(), 60);
    // expire_time is a Unix time, not RFC 3339 text, and lies later than qorvExp: with the
    // lifetime of 60 it is qorvIat + 180, two minutes after qorvExp.
    EXPECT_EQ(claims["expire_time"].get<int64_t>(), std::chrono::system_clock::to_time_t(iat) + 180);
}


// Tokens are reused within their second, but never across a change of the
// signing key or of the lifetime: the next call carries a token of the new
// ones at once.
TEST_F(FleetregClientTest, ASigningKeyOrLifetimeChangeTakesEffectAtOnce)
{
    gbsignal::config::ServiceConfig &c = gbsignal::config::GetConfig();
    // Asks for the header directly, without a request, so the calls follow each other fast enough
    // for the reuse within a second to come into play.
    auto token = [] {
        svc::utils::HeaderMap h;
        EXPECT_TRUE(client::addAuthorization(h).ok());
        return h["Authorization"].substr(7);
    };
    // This first call matters for the next one: it leaves a fresh token of the old key, which a
    // reuse that ignored the key would hand out again.
    const std::string first = token();
    json claims;
    ASSERT_TRUE(svc::utils::JwtParseHMAC(first, kKey, claims).ok());
    const std::string other = "another-interface-key";
    c.JWTKeyInterface.SetAll(other, other, other);
    const std::string second = token();
    c.JWTKeyInterface.Expire = 90;
    const std::string third = token();
    // Restored before the checks, not after them, because a failing ASSERT returns at once and
    // would leave the other key in place for the tests that follow.
    c.JWTKeyInterface.SetAll(kKey, kKey, kKey);
    c.JWTKeyInterface.Expire = 60;
    EXPECT_FALSE(svc::utils::JwtParseHMAC(second, kKey, claims).ok());
    ASSERT_TRUE(svc::utils::JwtParseHMAC(second, other, claims).ok());
    // This overwrites claims, so the times read below belong to the third token, the one made with
    // the lifetime of 90.
    ASSERT_TRUE(svc::utils::JwtParseHMAC(third, other, claims).ok());
    svc::utils::TimePoint iat, exp;
    ASSERT_TRUE(svc::utils::ParseRFC3339(claims["qorvIat"], iat));
    ASSERT_TRUE(svc::utils::ParseRFC3339(claims["qorvExp"], exp));
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(exp - iat).count(), 90);
    // Back on the first key, what is signed verifies with it again.
    EXPECT_TRUE(svc::utils::JwtParseHMAC(token(), kKey, claims).ok());
}
TEST_F(FleetregClientTest, DeviceInformationAndItsFailures)
{
    client::GetGBDeviceInfoResp r;
    ASSERT_TRUE(fc.GetGBDeviceInfo(3, kDev, r).ok());
    EXPECT_EQ(r.code, 1000);
    EXPECT_EQ(r.data.stream_transport_mode, "TCP");
    EXPECT_TRUE(r.data.enable_auth);
    ASSERT_EQ(r.data.channels.size(), 2u);
    EXPECT_EQ(r.data.channels[1].channel_index, 2);
    EXPECT_EQ(r.data.channels[1].channel_id, "disable");
    // The request has no parameters in its body and carries the JSON text null instead.
    EXPECT_EQ(fleet->requests().back().body, "null");

    // The registry's own refusal becomes an error holding its code and message, whereas the forced
    // status below gives an error with the HTTP status alone.
    EXPECT_EQ(fc.GetGBDeviceInfo(4, "34020000001320000404", r).text(), "FLEETREG:code:1002,msg:Device not exist");
    fleet->set_status_override(500);
    EXPECT_EQ(fc.GetGBDeviceInfo(5, kDev, r).text(), "http status 500");
    // OnlineAuth has only a yes or no to return, so a server failure counts as a refusal and never
    // lets a device in.
    EXPECT_FALSE(fc.OnlineAuth(5, param(right())));
}

TEST_F(FleetregClientTest, UnreachableOrSilentRegistryRefuses)
{
    // Nobody listens: connection refused.
    gbsignal::config::GetConfig().FLEETREGAddr = "127.0.0.1:" + std::to_string(qorv::test::free_tcp_port());
    EXPECT_FALSE(fc.OnlineAuth(6, param(right())));
    gbsignal::config::GetConfig().FLEETREGAddr = fleet->address();

    // The registry takes the request and never answers within the limit.
    client::SetHttpTimeoutsForTest(3, 1);
    size_t before = fleet->requests().size();
    fleet->hold();
    // Starts as true so that only the call's own refusal can make the last check pass. The thread
    // writes it and join() comes before the read, so the two do not race.
    bool result = true;
    std::thread t([&] { result = fc.OnlineAuth(7, param(right())); });
    // Waiting for the request to arrive proves that the connection worked, so the refusal comes
    // from the missing answer and not from a failed connect as above.
    ASSERT_TRUE(fleet->wait_requests(before + 1, 10000));
    t.join();  // ends by the client's own reply time-out while the stand-in still holds
    // Released only after the join: letting go earlier could give the client an answer and the
    // time-out would not be tested.
    fleet->release();
    EXPECT_FALSE(result);
}

TEST_F(FleetregClientTest, SchemesFollowTheGatewaysOwnCertificate)
{
    struct Case {
        const char *centre;
        const char *cert;
        const char *fleetreg;
        const char *alertdesk;
    };
    // The registry's scheme depends on the certificate path alone: empty gives http, set gives
    // https. The alarm address also turns to https when the centre is not "local", so the third
    // row, without a certificate, is the one where the two differ.
    const Case cases[] = {
        {"local", "", "http://", "http://"},
        {"local", "/etc/gb/cert.pem", "https://", "https://"},
        {"apollo", "", "http://", "https://"},
        {"apollo", "/etc/gb/cert.pem", "https://", "https://"},
    };
    gbsignal::config::ServiceConfig &c = gbsignal::config::GetConfig();
    const std::string saved = c.FLEETREGAddr;
    // These addresses are never contacted; the loop only builds URLs from them.
    c.FLEETREGAddr = "10.0.0.1:80";
    c.ALERTDESKAddr = "10.0.0.2:80";
    for (const auto &k : cases) {
        SCOPED_TRACE(std::string(k.centre) + " " + k.cert);
        c.ConfigurationCenter = k.centre;
        c.APIService.CertPath = k.cert;
        EXPECT_EQ(client::FleetregBaseURL(), std::string(k.fleetreg) + "10.0.0.1:80");
        EXPECT_EQ(client::AlertdeskReportURL(), std::string(k.alertdesk) + "10.0.0.2:80/v1/paas/alertdesk/alarm/report");
    }
    c.ConfigurationCenter.clear();
    c.APIService.CertPath.clear();
    c.FLEETREGAddr = saved;
}

}  // namespace
