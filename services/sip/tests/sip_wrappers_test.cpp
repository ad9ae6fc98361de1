// Source-address stamping in the receive path, and the helpers that read
// the stamped Contacts back.
#include <gtest/gtest.h>

#include "sip_service.h"
#include "sip_test_util.h"

using namespace sip;
using sip::testutil::Parse;
using sip::testutil::Request;

namespace {

std::string contact_at(const osip_message_t *m, int pos)
{
    osip_contact_t *c = nullptr;
    osip_message_get_contact(m, pos, &c);
    if (!c || !c->url) return "";
    return std::string(c->url->username ? std::string(c->url->username) + "@" : "") + (c->url->host ? c->url->host : "") +
           ":" + (c->url->port ? c->url->port : "");
}

// Works on its own copy of the text and changes the first Contact line only. The text must have
// such a line: without one `p` is npos and erase or replace would throw.
std::string with_contact(std::string text, const std::string &contact)
{
    size_t p = text.find("Contact:");
    size_t e = text.find("\r\n", p);
    // Removing the line takes its CRLF along (the `+ 2`), since a blank line left behind would end
    // the headers early. Replacing keeps the CRLF that is already there.
    return contact.empty() ? text.erase(p, e + 2 - p) : text.replace(p, e - p, "Contact: " + contact);
}

TEST(SipStamp, RequestsAndAnswersGetTheSourceAddress)
{
    const char *host = "198.51.100.4";
    struct Case {
        const char *name;
        std::string text;
        std::string first, second;
    } cases[] = {
        {"BYE with host and port", with_contact(Request("BYE", "z9hG4bK1", "c", 2, "a", "b"), "<sip:d@192.168.1.10:5060>"),
         "d@198.51.100.4:6000", ""},
        {"REGISTER keeps its own and gains one",
         with_contact(Request("REGISTER", "z9hG4bK2", "c", 1, "a"), "<sip:d@192.168.1.10:5060>"), "d@192.168.1.10:5060",
         "placeholder@198.51.100.4:6000"},
        {"REGISTER without Contact gains none", with_contact(Request("REGISTER", "z9hG4bK3", "c", 1, "a"), ""), "", ""},
        {"MESSAGE without Contact gets one", with_contact(Request("MESSAGE", "z9hG4bK4", "c", 1, "a"), ""),
         "198.51.100.4:6000", ""},
        {"MESSAGE whose Contact has no port gets the source",
         with_contact(Request("MESSAGE", "z9hG4bK5", "c", 1, "a"), "<sip:d@10.0.0.1>"), "d@198.51.100.4:6000", ""},
        {"200 to INVITE whose Contact has no port gets the source",
         "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 1.2.3.4:5060;branch=z9hG4bK6\r\nFrom: <sip:a@b>;tag=1\r\nTo: <sip:c@d>;tag=2\r\n"
         "Call-ID: x\r\nCSeq: 1 INVITE\r\nContact: <sip:c@203.0.113.66>\r\nContent-Length: 0\r\n\r\n",
         "c@198.51.100.4:6000", ""},
        {"200 to INVITE",
         "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 1.2.3.4:5060;branch=z9hG4bK6\r\nFrom: <sip:a@b>;tag=1\r\nTo: <sip:c@d>;tag=2\r\n"
         "Call-ID: x\r\nCSeq: 1 INVITE\r\nContact: <sip:c@10.0.0.2:5070>\r\nContent-Length: 0\r\n\r\n",
         "c@198.51.100.4:6000", ""},
        {"200 to MESSAGE keeps its Contact",
         "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 1.2.3.4:5060;branch=z9hG4bK7\r\nFrom: <sip:a@b>;tag=1\r\nTo: <sip:c@d>;tag=2\r\n"
         "Call-ID: x\r\nCSeq: 1 MESSAGE\r\nContact: <sip:c@10.0.0.2:5070>\r\nContent-Length: 0\r\n\r\n",
         "c@10.0.0.2:5070", ""},
        {"180 to INVITE keeps its Contact",
         "SIP/2.0 180 Ringing\r\nVia: SIP/2.0/UDP 1.2.3.4:5060;branch=z9hG4bK8\r\nFrom: <sip:a@b>;tag=1\r\nTo: <sip:c@d>;tag=2\r\n"
         "Call-ID: x\r\nCSeq: 1 INVITE\r\nContact: <sip:c@10.0.0.2:5070>\r\nContent-Length: 0\r\n\r\n",
         "c@10.0.0.2:5070", ""},
    };
    for (auto &c : cases) {
        auto m = Parse(c.text);
        ASSERT_TRUE(m) << c.name;
        // Leaving a Contact alone is success too: the answers to MESSAGE and the 180 must also
        // return 0.
        ASSERT_EQ(0, SipStampSourceAddress(m.get(), "", host, 6000)) << c.name;
        EXPECT_EQ(c.first, contact_at(m.get(), 0)) << c.name;
        // Checked for every case, because a rewritten Contact must not also be added a second
        // time; only the REGISTER with a Contact ends up with two.
        EXPECT_EQ(c.second, contact_at(m.get(), 1)) << c.name;
    }
    // A null message and a null host are each refused with -1. The parsed message in the second
    // check is a temporary that lives until the call has returned.
    EXPECT_EQ(-1, SipStampSourceAddress(nullptr, "", host, 1));
    EXPECT_EQ(-1, SipStampSourceAddress(Parse(cases[0].text).get(), "", nullptr, 1));
}

TEST(SipStamp, AddressHelpersReadTheContacts)
{
    // The device's own Contact has no port here, which lets the first lookup below show the
    // default.
    auto reg = Parse(with_contact(Request("REGISTER", "z9hG4bK9", "c", 1, "a"), "<sip:d@10.0.0.5>"));
    // For a REGISTER the source address goes behind the existing Contact, so position 0 remains
    // the device's own and position 1 is the stamped one.
    SipStampSourceAddress(reg.get(), "", "203.0.113.7", 40000);
    std::string host;
    int64_t port = 0;
    ASSERT_TRUE(getAddrFromContact(reg.get(), 0, "d", &host, &port).ok());
    EXPECT_EQ("10.0.0.5", host);
    EXPECT_EQ(5060, port);  // no port: the default
    ASSERT_TRUE(getAddrFromContact(reg.get(), 1, "d", &host, &port).ok());
    EXPECT_EQ("203.0.113.7", host);
    EXPECT_EQ(40000, port);
    // Two Contacts occupy positions 0 and 1, so position 2 is the first one past the end.
    EXPECT_EQ("Get contact fail", getAddrFromContact(reg.get(), 2, "d", &host, &port).text());

    auto msg = Parse(with_contact(Request("MESSAGE", "z9hG4bK10", "c", 1, "a"), "<sip:d@10.0.0.1>"));
    // This MESSAGE was not stamped, so its Contact still has no port. getMessageTrueAddr fails on
    // it, where getAddrFromContact above filled in 5060.
    EXPECT_TRUE(getMessageTrueAddr(msg.get(), &host, &port).failed());
    auto none = Parse(with_contact(Request("MESSAGE", "z9hG4bK11", "c", 1, "a"), ""));
    EXPECT_EQ("contact field nil", getMessageTrueAddr(none.get(), &host, &port).text());
    std::string id;
    EXPECT_EQ("param is nil", getMessageBranch(nullptr, &id).text());
    // The branch is read from the Via, so the Contact that failed above does not matter here.
    ASSERT_TRUE(getMessageBranch(msg.get(), &id).ok());
    EXPECT_EQ("z9hG4bK10", id);
}

// A wire that looks, at the moment of sending, whether the request is
// already pending: an answer that came back at once would find it.
class CheckingWire : public stack::Wire {
public:
    // Keeps a reference only, so the manager must outlive the wire.
    explicit CheckingWire(OutgoRequestManager &m) : mgr(m) {}
    bool Send(const stack::Endpoint &, uint64_t, const std::string &bytes) override
    {
        auto msg = Parse(bytes);
        std::string id;
        // The branch is the id under which the test enters a request, so it is read back from the
        // bytes being sent and looked up. ACK is left out because SIP gives it no answer to wait
        // for.
        if (msg && stack::Method(msg.get()) != "ACK" && getMessageBranch(msg.get(), &id).ok())
            pending_at_send.push_back(mgr.GetRequest(id, nullptr) != nullptr);
        // Reports the send as done whatever the lookup found; the finding is judged later, from
        // `pending_at_send`.
        return true;
    }
    OutgoRequestManager &mgr;
    // One entry for each request looked up, in the order of sending.
    std::vector<bool> pending_at_send;
};

TEST(SipWrappers, WaitingRequestIsPendingBeforeItLeaves)
{
    OutgoRequestManager mgr;
    CheckingWire wire(mgr);
    // The test never moves this clock. A retransmission would add an entry of its own and upset
    // the count of three below.
    stack::ManualClock clock;
    // Declared after the manager, the wire and the clock, so it is destroyed before them, together
    // with the stack that was built on the wire and the clock.
    SipContext ctx;
    ctx.stack = std::make_unique<stack::Stack>(stack::Transport::Udp, "127.0.0.1", 5060, clock, wire);
    std::vector<std::shared_ptr<OutgoReqImpl>> reqs;
    // The step that each send function runs on the finished request before it leaves. It enters
    // the branch with the manager and returns 0 to go on or -1 to stop. `reqs` keeps the entered
    // objects alive after the step returns.
    auto enter = [&](const osip_message_t *m) {
        std::string id;
        if (getMessageBranch(m, &id).failed()) return -1;
        reqs.push_back(std::make_shared<OutgoReqImpl>(mgr));
        return reqs.back()->Enter(id).ok() ? 0 : -1;
    };
    const std::string from = "sip:34020000002000000001@127.0.0.1:5060", to = "sip:34020000001320000001@10.1.1.1:5062";
    EXPECT_EQ(0, SipSendMessageReq(&ctx, "<Query/>", from, to, enter, nullptr));
    EXPECT_GT(SipSendInviteReq(&ctx, from, to, nullptr, "s", "v=0\r\n", "2024-03-01T12:30:45", enter, nullptr), 0);
    // The subscribe call takes the receiver first, so `to` and `from` change places here.
    EXPECT_GT(SipSendSubscribeReq(&ctx, "<Query/>", to, from, 3600, enter, nullptr), 0);
    // The count is checked first, because the loop below would pass on an empty list.
    ASSERT_EQ(3u, wire.pending_at_send.size());
    for (bool b : wire.pending_at_send) EXPECT_TRUE(b);
    // A step that refuses stops the send: nothing leaves.
    EXPECT_EQ(-7, SipSendMessageReq(&ctx, "<Query/>", from, to, [](const osip_message_t *) { return -7; }, nullptr));
    EXPECT_EQ(3u, wire.pending_at_send.size());
}

}  // namespace

namespace {

// Counts the lines it is given; lines below `floor` are switched off.
class CountingLogger : public LoggerInterface {
public:
    explicit CountingLogger(int floor) : m_floor(floor) {}
    // Does not look at the level itself: a switched-off line that still arrived here would be
    // recorded, and the test would see that Enabled had not been asked.
    void Write(int level, const std::string &line) override { lines.emplace_back(level, line); }
    // A higher number is a more severe level, so with kWarn as the floor, warnings and errors
    // pass.
    bool Enabled(int level) const override { return level >= m_floor; }
    std::vector<std::pair<int, std::string>> lines;

private:
    int m_floor;
};

}  // namespace

TEST(SipModuleLogger, LinesBelowTheLevelAreNeitherFormattedNorWritten)
{
    // The test keeps its own shared reference, so it can read the lines while the module uses the
    // same logger.
    auto counting = std::make_shared<CountingLogger>(svc::log::kWarn);
    SetModuleLogger(counting);
    EXPECT_EQ(Log().get(), counting.get());
    Log()->Debugf("%s %d", "debug", 1);
    Log()->Infoln("info", 2);
    Log()->Warnf("%s %d", "warn", 3);
    Log()->Errorln("error", 4);
    // Stops the test before the indexes 0 and 1 are used on a shorter list.
    ASSERT_EQ(2u, counting->lines.size());
    EXPECT_EQ(counting->lines[0], std::make_pair(int(svc::log::kWarn), std::string("warn 3")));
    // The `ln` form puts a blank between its arguments, which gives "error 4".
    EXPECT_EQ(counting->lines[1], std::make_pair(int(svc::log::kError), std::string("error 4")));

    // Back to the default, which follows the framework logger's level.
    SetModuleLogger(nullptr);
    EXPECT_NE(Log().get(), counting.get());
    // The level is shared by the whole process, so it is remembered here and put back before the
    // checks.
    int before = svc::log::GetLevel();
    svc::log::SetLevel(svc::log::kWarn);
    std::vector<std::string> seen;
    int id = svc::log::AddObserver([&](int, const std::string &m) { seen.push_back(m); });
    Log()->Debugf("hidden %d", 5);
    Log()->Infoln("hidden", 6);
    Log()->Warnf("shown %d", 7);
    // The observer holds a reference to the local `seen`, so it must be gone before the test
    // returns. It is removed ahead of the ASSERT below, which leaves the function at once when it
    // fails.
    svc::log::RemoveObserver(id);
    svc::log::SetLevel(before);
    ASSERT_EQ(1u, seen.size());
    // Only a part of the line is compared, so text that the framework may add around it does not
    // matter.
    EXPECT_NE(seen[0].find("shown 7"), std::string::npos);
}
