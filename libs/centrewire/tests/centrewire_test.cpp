// The configuration centre's protocol core: the request forms byte for byte,
// the answers as the centre writes them, the follow state's decisions and
// the rule by which namespaces are taken in; then the forms and readers
// against the fake centre of the test support over a real socket.
#include <gtest/gtest.h>

#include <httplib.h>

#include <map>
#include <string>
#include <vector>

#include "centrewire/centre.h"
#include "tests/support/fake_config_center.h"

using namespace centrewire;

namespace {

// Covers both spellings of a blank, the four punctuation marks that stay, bytes above 0x7F and the
// empty text.
TEST(CentreForms, UrlEncodingOfEachFamily)
{
    EXPECT_EQ(url_encode("a b/c~d.e_f-g", Blank::Plus), "a+b%2Fc~d.e_f-g");
    EXPECT_EQ(url_encode("a b/c~d.e_f-g", Blank::Percent), "a%20b%2Fc~d.e_f-g");
    // Of the nine characters only x and 1 stay plain; the other seven become three characters
    // each.
    EXPECT_EQ(url_encode("[{\"x\":1}]", Blank::Plus), "%5B%7B%22x%22%3A1%7D%5D");
    // One character of three UTF-8 bytes: encoding works byte by byte, and each byte has its high
    // bit set, which a signed char would turn negative.
    EXPECT_EQ(url_encode("\xe4\xb8\xad", Blank::Plus), "%E4%B8%AD");
    EXPECT_EQ(url_encode("", Blank::Plus), "");
}

TEST(CentreForms, NotificationsText)
{
    // No entries must still give a complete JSON array, since the text is sent as a query value.
    EXPECT_EQ(notifications_text({}), "[]");
    EXPECT_EQ(notifications_text({{"global.jwt.interface", -1}, {"paas.jwt.stream", 12}}),
              "[{\"namespaceName\":\"global.jwt.interface\",\"notificationId\":-1},"
              "{\"namespaceName\":\"paas.jwt.stream\",\"notificationId\":12}]");
    // A name is a JSON string: a quote in it cannot break the list.
    EXPECT_EQ(notifications_text({{"a\"b", 1}}), "[{\"namespaceName\":\"a\\\"b\",\"notificationId\":1}]");
}

TEST(CentreForms, PathsOfEachStyle)
{
    // The fields are given in declaration order: blank, encode_cluster, encode_release_key. This
    // style therefore leaves the cluster raw and encodes the release key.
    const RequestStyle media{Blank::Plus, false, true};
    const RequestStyle gateway{Blank::Plus, false, false};
    const RequestStyle services{Blank::Percent, true, true};
    const std::string notes = notifications_text({{"common", -1}});
    // One expected text serves all three styles, because the list contains no blank, the only
    // character on which they differ here.
    const std::string enc = "%5B%7B%22namespaceName%22%3A%22common%22%2C%22notificationId%22%3A-1%7D%5D";
    EXPECT_EQ(notifications_path(media, "service.paas.playhub", "default", notes),
              "/notifications/v2?appId=service.paas.playhub&cluster=default&notifications=" + enc);
    // The slash in the cluster shows the flag at work: this style writes c%2F1, while the gateway
    // style below leaves c/1.
    EXPECT_EQ(notifications_path(services, "app one", "c/1", notes),
              "/notifications/v2?appId=app%20one&cluster=c%2F1&notifications=" + enc);
    EXPECT_EQ(notifications_path(gateway, "app one", "c/1", notes),
              "/notifications/v2?appId=app+one&cluster=c/1&notifications=" + enc);

    // The rows share the same arguments, so a difference between the paths comes from the style
    // alone. The blank in "app 1", the slash in "c/1" and the plus in "r+1" each react to one
    // field of RequestStyle.
    struct Case {
        const char *name;
        RequestStyle style;
        const char *path;
    };
    const Case cases[] = {
        {"media", media, "/configs/app+1/c/1/paas.jwt.stream?releaseKey=r%2B1"},
        {"gateway", gateway, "/configs/app+1/c/1/paas.jwt.stream?releaseKey=r+1"},
        {"services", services, "/configs/app%201/c%2F1/paas.jwt.stream?releaseKey=r%2B1"},
    };
    for (const Case &k : cases)
        EXPECT_EQ(configs_path(k.style, "app 1", "c/1", "paas.jwt.stream", "r+1"), k.path) << k.name;
    // A first fetch has no release key yet; the parameter is still sent, with an empty value.
    EXPECT_EQ(configs_path(media, "a", "default", "x", ""), "/configs/a/default/x?releaseKey=");
}

TEST(CentreAnswers, Notifications)
{
    // Five elements: n1 and n3 are well formed, while n2 lacks its id, the third has a number as
    // its name and the fourth is no object. That makes two entries and three malformed. The extra
    // "messages" member is ignored.
    NotificationsReply r = parse_notifications(
        "[{\"namespaceName\":\"n1\",\"notificationId\":7,\"messages\":{\"details\":{\"n1\":7}}},"
        "{\"namespaceName\":\"n2\"},{\"namespaceName\":3,\"notificationId\":1},\"x\","
        "{\"namespaceName\":\"n3\",\"notificationId\":9007199254740993}]");
    ASSERT_TRUE(r.parsed);
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[0].namespace_name, "n1");
    EXPECT_EQ(r.entries[0].notification_id, 7);
    // This is 2^53 + 1, which a double cannot hold, so an id read by way of floating point would
    // come out as 9007199254740992.
    EXPECT_EQ(r.entries[1].notification_id, 9007199254740993LL);
    EXPECT_EQ(r.malformed, 3u);
    // Mixes text that is not JSON ("" and "[") with valid JSON of the wrong type; both must leave
    // parsed false.
    for (const char *bad : {"", "{}", "[", "null", "{\"namespaceName\":\"n\"}"})
        EXPECT_FALSE(parse_notifications(bad).parsed) << bad;
    // An empty list is a valid answer, distinct from an unreadable one.
    EXPECT_TRUE(parse_notifications("[]").parsed);
}

TEST(CentreAnswers, Configuration)
{
    // The port stands before the address on purpose: sorted keys would come out the other way
    // round, so the key check below notices a lost order. The members n and o are not strings and
    // must come back as JSON text.
    ConfigReply r = parse_config(
        "{\"appId\":\"app\",\"cluster\":\"default\",\"namespaceName\":\"saas.redis\",\"configurations\":"
        "{\"saas.redis.port\":\"6379\",\"saas.redis.addr\":\"h\",\"n\":5,\"o\":{\"a\":[1,true]},\"plus\":\"a+b%41\"},"
        "\"releaseKey\":\"r2\"}");
    ASSERT_TRUE(r.parsed);
    EXPECT_TRUE(r.belongs_to("app", "default"));
    EXPECT_FALSE(r.belongs_to("app", "other"));
    EXPECT_FALSE(r.belongs_to("x", "default"));
    EXPECT_EQ(r.namespace_name.value, "saas.redis");
    EXPECT_EQ(r.release_key.value, "r2");
    ASSERT_TRUE(r.has_configurations);
    // The centre's order, values as sent; the body is not URL-decoded.
    std::vector<std::string> keys;
    for (const Property &p : r.configurations) keys.push_back(p.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"saas.redis.port", "saas.redis.addr", "n", "o", "plus"}));
    EXPECT_EQ(r.configurations[2].value, "5");
    // The value "5" alone does not show whether the centre sent a number or a string; the flag
    // does.
    EXPECT_FALSE(r.configurations[2].text);
    EXPECT_EQ(r.configurations[3].value, "{\"a\":[1,true]}");
    EXPECT_EQ(r.configurations[4].value, "a+b%41");
    // A parser's key list: present keys in the list's order.
    std::vector<Property> picked = r.pick({"saas.redis.auth", "saas.redis.addr", "saas.redis.port"});
    // Three keys are asked for and saas.redis.auth is absent, so two remain, with the address
    // first as in the key list and not as in the body.
    ASSERT_EQ(picked.size(), 2u);
    EXPECT_EQ(picked[0].key, "saas.redis.addr");
    EXPECT_EQ(picked[1].value, "6379");

    struct Case {
        const char *name;
        const char *body;
        // The expected flags, in the order of the values in each row below.
        bool parsed, app_present, app_text, has_conf;
    };
    const Case cases[] = {
        {"not json", "{", false, false, false, false},
        {"array", "[]", false, false, false, false},
        {"no app id", "{\"cluster\":\"default\"}", true, false, false, false},
        {"app id not text", "{\"appId\":1,\"configurations\":[]}", true, true, false, false},
        {"configurations not an object", "{\"appId\":\"a\",\"configurations\":\"x\"}", true, true, true, false},
        {"empty configurations", "{\"appId\":\"a\",\"configurations\":{}}", true, true, true, true},
    };
    // The rows go from unreadable text to an empty but valid object, so each flag is seen both set
    // and unset.
    for (const Case &k : cases) {
        ConfigReply c = parse_config(k.body);
        EXPECT_EQ(c.parsed, k.parsed) << k.name;
        EXPECT_EQ(c.app_id.present, k.app_present) << k.name;
        EXPECT_EQ(c.app_id.text, k.app_text) << k.name;
        EXPECT_EQ(c.has_configurations, k.has_conf) << k.name;
        // Holds for every row because none has both members as text: the one with a cluster lacks
        // the app id, and those with app id "a" lack the cluster.
        EXPECT_FALSE(c.belongs_to("a", "default")) << k.name;
    }
}

TEST(CentreAnswers, Statuses)
{
    EXPECT_EQ(config_status(200), ConfigStatus::Changed);
    EXPECT_EQ(config_status(304), ConfigStatus::Unchanged);
    EXPECT_EQ(config_status(404), ConfigStatus::Missing);
    EXPECT_EQ(config_status(500), ConfigStatus::Failed);
    // 0 is no HTTP status; like other unlisted numbers it falls to Failed.
    EXPECT_EQ(config_status(0), ConfigStatus::Failed);
    EXPECT_EQ(poll_status(200), PollStatus::Changed);
    EXPECT_EQ(poll_status(304), PollStatus::Unchanged);
    // The same 404 is Missing for a configuration but a plain failure for a poll.
    EXPECT_EQ(poll_status(404), PollStatus::Failed);
}

// Walks one FollowState through following, choosing what to fetch, committing and remembering
// release keys; each step builds on the state left by the one before.
TEST(CentreFollow, IdsMoveOnlyByCommitAndReleaseKeysAreRemembered)
{
    FollowState s;
    s.follow("paas.jwt.stream");
    s.follow("common");
    // Following a name again must neither list it twice nor change its id.
    s.follow("common");
    // "common" comes first although it was followed second: the list is in name order.
    EXPECT_EQ(s.notifications_text(), "[{\"namespaceName\":\"common\",\"notificationId\":-1},"
                                      "{\"namespaceName\":\"paas.jwt.stream\",\"notificationId\":-1}]");
    // One followed name, one unknown name and one empty name, so the two calls of to_fetch below
    // give different counts: 1 without adopting and 2 with it.
    NotificationsReply reply = parse_notifications(
        "[{\"namespaceName\":\"paas.jwt.stream\",\"notificationId\":4},{\"namespaceName\":\"other\","
        "\"notificationId\":2},{\"namespaceName\":\"\",\"notificationId\":3}]");
    std::vector<Notification> followed = s.to_fetch(reply, false);
    ASSERT_EQ(followed.size(), 1u);
    EXPECT_EQ(followed[0].notification_id, 4);
    EXPECT_EQ(s.to_fetch(reply, true).size(), 2u);  // the empty name never
    // Nothing moved before the commit: a failed fetch is asked for again.
    EXPECT_EQ(s.notification_id("paas.jwt.stream"), -1);
    s.commit(followed[0]);
    EXPECT_EQ(s.notification_id("paas.jwt.stream"), 4);
    // This name was never passed to follow; the commit alone makes it followed.
    s.commit({"other", 2});
    EXPECT_TRUE(s.follows("other"));
    // Asking for an unknown id gives -1 and does not start following the name.
    EXPECT_EQ(s.notification_id("never"), -1);

    EXPECT_EQ(s.release_key("common"), "");
    s.set_release_key("common", "r1");
    s.set_release_key("paas.jwt.stream", "r2");
    // Replaces the key r1 but keeps the place of "common" in taken(), which stays first.
    s.set_release_key("common", "r3");
    EXPECT_EQ(s.release_key("common"), "r3");
    EXPECT_EQ(s.taken(), (std::vector<std::string>{"common", "paas.jwt.stream"}));
    s.forget_release_key("common");
    EXPECT_EQ(s.release_key("common"), "");
    // Forgetting empties the key only; both names are still listed as taken.
    EXPECT_EQ(s.taken().size(), 2u);
}

// take_in is a template that gets the name through name_of, so a struct with nothing but a name is
// enough.
struct Ns {
    std::string name;
};

TEST(CentreTakeIn, HandlersInOrderStoppingAtTheFirstFailure)
{
    std::vector<std::string> seen, skipped;
    std::map<std::string, int> results = {{"a", 0}, {"b", -1}, {"c", 0}};
    // The return type is spelled out so that nullptr becomes an empty std::function, which take_in
    // recognises as "no handler".
    auto handlers = [&](const std::string &name) -> std::function<int(const Ns &)> {
        auto it = results.find(name);
        if (it == results.end()) return nullptr;
        // r is copied into the handler because `it` is local to the lookup and gone when the
        // handler runs; `seen` belongs to the test and can be held by reference.
        return [&, r = it->second](const Ns &ns) {
            seen.push_back(ns.name);
            return r;
        };
    };
    // begin and failed stay empty at first, which take_in allows by testing them before the call.
    // name_of and is_failure are called without such a test and must be set.
    NamespaceRule<Ns, int> rule;
    rule.name_of = [](const Ns &ns) { return ns.name; };
    rule.is_failure = [](int r) { return r != 0; };
    rule.skipped = [&](size_t, const Ns &ns) { skipped.push_back(ns.name); };
    // a returns 0, x has no handler and is skipped, b returns -1 and ends the walk, so c never
    // runs. The extra parentheses keep the macro from splitting its arguments at the commas.
    EXPECT_EQ((take_in<Ns, int>({{"a"}, {"x"}, {"b"}, {"c"}}, handlers, rule)), -1);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(skipped, (std::vector<std::string>{"x"}));
    // Once set, this result replaces the handler's own: b is at index 0 of its list, so -1 becomes
    // 100.
    rule.failed = [](size_t index, const Ns &, int) { return 100 + (int)index; };
    EXPECT_EQ((take_in<Ns, int>({{"b"}}, handlers, rule)), 100);
    // `seen` still holds the names from both earlier calls; without the clear the count below
    // would include them.
    seen.clear();
    EXPECT_EQ((take_in<Ns, int>({{"a"}, {"c"}}, handlers, rule)), 0);
    EXPECT_EQ(seen.size(), 2u);
}

// The forms and readers against the fake centre, over a real socket.
TEST(CentreWithFakeCentre, FormsAreUnderstoodAndAnswersRead)
{
    qorv::test::FakeConfigCenter center("service.paas.playhub", "default");
    ASSERT_EQ(center.start(), 0);
    center.set_poll_timeout_ms(200);
    // The plus and the blank in the value would show up any URL decoding of the body on its way
    // through parse_config.
    center.set_namespace("paas.jwt.stream", {{"paas.jwt.stream.secret.current", "a+b c"}});
    center.set_namespace("common", {{"k", "v"}});
    httplib::Client cli("127.0.0.1", center.port());
    // The read timeout of 10 seconds is far longer than the 200 ms poll timeout set on the centre,
    // so a held poll can be answered before the client gives up.
    cli.set_read_timeout(10, 0);

    // Runs the whole exchange once per style, to show that the centre understands each of the
    // three request forms.
    for (const RequestStyle &style : {RequestStyle{Blank::Plus, false, true}, RequestStyle{Blank::Percent, true, true},
                                      RequestStyle{Blank::Plus, false, false}}) {
        // A new state per style starts again at id -1 with no release keys; one carried over would
        // already be current, and the first poll would have nothing to report.
        FollowState s;
        s.follow("paas.jwt.stream");
        s.follow("common");
        auto poll = cli.Get(notifications_path(style, center.app_id(), center.cluster(), s.notifications_text()));
        // The result is empty if the request itself failed, so it must be tested before the status
        // and body are read through it.
        ASSERT_TRUE(poll);
        ASSERT_EQ(poll_status(poll->status), PollStatus::Changed);
        NotificationsReply reply = parse_notifications(poll->body);
        ASSERT_TRUE(reply.parsed);
        std::vector<Notification> fetch = s.to_fetch(reply, false);
        // Both namespaces are followed at -1, so the centre is expected to announce both in a
        // single answer.
        ASSERT_EQ(fetch.size(), 2u);
        for (const Notification &n : fetch) {
            auto got = cli.Get(configs_path(style, center.app_id(), center.cluster(), n.namespace_name,
                                            s.release_key(n.namespace_name)));
            ASSERT_TRUE(got);
            ASSERT_EQ(config_status(got->status), ConfigStatus::Changed);
            ConfigReply conf = parse_config(got->body);
            ASSERT_TRUE(conf.belongs_to(center.app_id(), center.cluster()));
            EXPECT_EQ(conf.namespace_name.value, n.namespace_name);
            // Stored only after the answer has been checked to belong to this app id and cluster.
            // The key feeds the repeated request below, and the commit feeds the next poll.
            s.set_release_key(n.namespace_name, conf.release_key.value);
            s.commit(n);
            if (n.namespace_name == "paas.jwt.stream") {
                ASSERT_EQ(conf.configurations.size(), 1u);
                EXPECT_EQ(conf.configurations[0].value, "a+b c");
            }
            EXPECT_EQ(s.notification_id(n.namespace_name), center.notification_id(n.namespace_name));
            // The same release again: unchanged.
            auto again = cli.Get(configs_path(style, center.app_id(), center.cluster(), n.namespace_name,
                                              s.release_key(n.namespace_name)));
            ASSERT_TRUE(again);
            // Same path as before except for the release key, which is now the one just received
            // instead of empty; that alone turns Changed into Unchanged.
            EXPECT_EQ(config_status(again->status), ConfigStatus::Unchanged);
        }
        // Every id current: the poll is held and ends unchanged.
        auto held = cli.Get(notifications_path(style, center.app_id(), center.cluster(), s.notifications_text()));
        ASSERT_TRUE(held);
        // The list sent now carries the committed ids rather than -1, which is what separates this
        // poll from the first one of the round.
        EXPECT_EQ(poll_status(held->status), PollStatus::Unchanged);
    }
    center.stop();
}

}  // namespace
