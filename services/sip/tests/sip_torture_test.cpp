// Hand-written torture messages in the manner of RFC 4475: the well-formed
// ones parse and reach the transaction layer, the malformed ones are
// refused by the stack without harm.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>

#include "sip_test_util.h"

using namespace sip::stack;

namespace {

std::vector<std::pair<std::string, std::string>> load(const std::string &sub)
{
    std::vector<std::pair<std::string, std::string>> out;
    std::string dir = std::string(QORV_SIP_FIXTURES) + "/torture/" + sub;
    DIR *d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() < 5 || n.substr(n.size() - 4) != ".sip") continue;
        std::ifstream f(dir + "/" + n, std::ios::binary);
        out.emplace_back(n, std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()));
    }
    closedir(d);
    return out;
}

TEST(SipTorture, WellFormedMessagesParse)
{
    auto cases = load("valid");
    ASSERT_GE(cases.size(), 10u);
    for (auto &c : cases) {
        MessagePtr m = ParseMessage(c.second.data(), c.second.size());
        EXPECT_TRUE(m) << c.first;
        if (!m) continue;
        EXPECT_FALSE(CallId(m.get()).empty()) << c.first;
        EXPECT_FALSE(ToText(m.get()).empty()) << c.first;
    }
}

TEST(SipTorture, MalformedMessagesAreRefused)
{
    auto cases = load("invalid");
    ASSERT_GE(cases.size(), 10u);
    for (auto &c : cases) EXPECT_FALSE(ParseMessage(c.second.data(), c.second.size())) << c.first;
}

TEST(SipTorture, TheStackAnswersWellFormedRequestsAndIgnoresTheRest)
{
    ManualClock clock;
    sip::testutil::CaptureWire wire;
    Stack st(Transport::Udp, "127.0.0.1", 5060, clock, wire);
    size_t requests = 0;
    for (auto &c : load("valid")) {
        st.Receive(c.second.data(), c.second.size(), Endpoint{"192.0.2.9", 5060});
        MessagePtr m = ParseMessage(c.second.data(), c.second.size());
        if (m && MSG_IS_REQUEST(m.get())) ++requests;
    }
    size_t events = 0;
    while (auto ev = st.EventWait(0)) {
        ++events;
        std::lock_guard<Stack> g(st);
        if (ev->type == CALL_INVITE)
            st.CallSendAnswer(ev->tid, 486, nullptr);
        else
            st.MessageSendAnswer(ev->tid, 400, nullptr);
    }
    EXPECT_GE(events, 1u);
    // Every well-formed request got one final answer (wsinv names a dialog
    // we do not hold: 481 from the stack; the others from the user).
    size_t finals = 0;
    for (auto &sent : wire.Take()) {
        int status = sip::testutil::StatusOf(sent.bytes);
        if (status >= 200) ++finals;
    }
    EXPECT_EQ(requests, finals);
    for (auto &c : load("invalid")) st.Receive(c.second.data(), c.second.size(), Endpoint{"192.0.2.9", 5060});
    EXPECT_FALSE(st.EventWait(0));
}

}  // namespace
