// The answers the stack writes as text are, byte for byte, the answers
// libosip2 builds and prints from the same request: a table of requests
// with hostile and unusual header values (each row says whether the text
// writer takes it or leaves it to the library), and random requests made
// from pieces of those.
#include <gtest/gtest.h>

#include <random>

#include "sip_test_util.h"
#include "stack/sip_answer_text.h"

using namespace sip::stack;
using sip::testutil::Parse;

namespace {

// A REGISTER from a device with the header lines given (each without its
// line end), so that a row changes one line only.
struct Lines {
    // One field may hold several header lines: request() adds only the last line end, so the lines
    // before it carry their own "\r\n" inside the string.
    std::string via = "Via: SIP/2.0/UDP 10.1.1.1:5062;rport=5062;received=10.1.1.1;branch=z9hG4bK1a2b3c";
    std::string from = "From: <sip:34020000001320000001@3402000000>;tag=r7919";
    std::string to = "To: <sip:34020000001320000001@3402000000>";
    std::string call_id = "Call-ID: reg7920@127.0.0.1";
    std::string cseq = "CSeq: 2 REGISTER";
    // Goes straight in front of Content-Length, so a last line without its "\r\n" would run into
    // that header.
    std::string extra;  // more lines, each ending "\r\n"
};

// The method goes into the request line only. The CSeq line names its own, so a caller that passes
// another method has to change l.cseq to match.
std::string request(const Lines &l, const std::string &method = "REGISTER")
{
    std::string s = method + " sip:34020000002000000001@127.0.0.1:5060 SIP/2.0\r\n";
    s += l.via + "\r\n" + l.from + "\r\n" + l.to + "\r\n" + l.call_id + "\r\n" + l.cseq + "\r\n";
    s += "Contact: <sip:34020000001320000001@10.1.1.1:5062>\r\nMax-Forwards: 70\r\nExpires: 3600\r\n";
    s += l.extra;
    s += "Content-Length: 0\r\n\r\n";
    return s;
}

// What the stack sends today for each kind of answer of the gateway.
struct Kind {
    const char *name;
    int status;
    // Copied to AnswerSpec::via_port. The kinds cover 0, the lowest port 1, the 5062 that the
    // default Via already names, and 40000, which differs from it.
    int via_port;
    std::vector<std::pair<const char *, std::string>> headers;
};

// A name tells which answer the status and headers are modelled on, not which request is used:
// compare_kinds makes every kind, the INVITE and MESSAGE ones too, from the same request text, and
// request() is called here for REGISTER only. A new kind needs no other change, since the expected
// count is taken from the size of this table.
const Kind kKinds[] = {
    {"401 challenge", 401, 5062, {{"WWW-Authenticate", "Digest realm=\"3402000000\",nonce=\"a1B2c3D4e5F6g7H8\""}}},
    {"200 to REGISTER", 200, 40000,
     {{"Contact", "<sip:34020000002000000001@127.0.0.1:5060>"}, {"Date", "2026-12-28T10:30:00.123"}}},
    {"200 to MESSAGE", 200, 5062, {}},
    {"400 without a port", 400, 0, {}},
    {"503", 503, 1, {}},
    {"an unknown status", 599, 5062, {}},
    {"100 to an INVITE (no tag)", 100, 0, {}},
    {"487 to a cancelled INVITE", 487, 0, {}},
    {"408", 408, 0, {}},
};

std::string osip_text(const osip_message_t *req, const AnswerSpec &spec)
{
    MessagePtr m = BuildAnswer(req, spec);
    return m ? ToText(m.get()) : std::string("<none>");
}

// Compares both answers of every kind for one request; returns how many
// kinds the writer took.
int compare_kinds(const std::string &text, const std::string &row)
{
    // Both tests parse the text themselves before they call this, so a null here is reported as a
    // failure and not passed over as a refused request.
    MessagePtr req = Parse(text);
    if (!req) {
        ADD_FAILURE() << row << ": does not parse";
        return 0;
    }
    // Counts answers, not kinds: nine kinds, each with two tags, give 18 when the writer takes
    // everything and 0 when it takes nothing. A number between means that the kind or the tag
    // changed the choice.
    int taken = 0;
    for (const Kind &k : kKinds) {
        // The spec only gets a pointer into this vector, so it is filled before the tag loop and
        // has to outlive each spec made in it.
        std::vector<AnswerHeader> hs;
        for (auto &[n, v] : k.headers) hs.push_back({n, v});
        for (const char *tag : {"", "9fe1c0a2"}) {
            AnswerSpec spec;
            spec.status = k.status;
            spec.to_tag = tag;
            spec.user_agent = "GBService";
            spec.via_port = k.via_port;
            spec.headers = hs.data();
            spec.header_count = hs.size();
            // The four bytes show that the writer appends. After a taken answer the text from
            // offset 4 on must be the whole answer; a writer that replaced the string would lose
            // its first four bytes there and not match.
            std::string written = "keep";
            bool took = WriteAnswerText(req.get(), spec, written);
            std::string want = osip_text(req.get(), spec);
            if (took) {
                ++taken;
                EXPECT_EQ(want, written.substr(4)) << row << " / " << k.name << " / tag '" << tag << "'";
            } else {
                EXPECT_EQ("keep", written) << row << " / " << k.name << ": a refused answer leaves the text alone";
            }
            // Checked on both paths: callers of AnswerText must get the library's bytes whether or
            // not the text writer takes the request.
            EXPECT_EQ(want, AnswerText(req.get(), spec)) << row << " / " << k.name << " / tag '" << tag << "'";
        }
    }
    return taken;
}

// Each row is checked twice over: the bytes must equal the library's on either path, and the count
// must show that the path was the one the row names. A change that lets the writer take more
// requests therefore also needs the row's flag turned.
TEST(SipAnswerText, EveryAnswerIsTheLibrarysBytes)
{
    struct Row {
        const char *name;
        Lines lines;
        bool written;  // the text writer takes it (else the library's path)
    };
    // Starts each row from fresh default lines, so a change made for one row cannot reach the
    // next.
    auto with = [](auto change) {
        Lines l;
        change(l);
        return l;
    };
    // The long Call-ID row uses it on both sides of the @, which makes a value of 6001 characters.
    const std::string longv(3000, 'a');
    Row rows[] = {
        {"a device's REGISTER", Lines{}, true},
        {"no rport, no received", with([](Lines &l) { l.via = "Via: SIP/2.0/UDP 10.1.1.1:5062;branch=z9hG4bK77"; }),
         true},
        {"Via without port", with([](Lines &l) { l.via = "Via: SIP/2.0/UDP 10.1.1.1;branch=z9hG4bK77"; }), true},
        {"Via with blanks and compact form",
         with([](Lines &l) { l.via = "v:  SIP/2.0/UDP   10.1.1.1:5062 ; branch=z9hG4bK77 ;rport"; }), true},
        {"lower-case transport", with([](Lines &l) { l.via = "Via: SIP/2.0/udp 10.1.1.1:5062;branch=z9hG4bK7"; }),
         true},
        {"several Vias in lines",
         with([](Lines &l) {
             l.via = "Via: SIP/2.0/UDP 10.1.1.1:5062;branch=z9hG4bK1\r\nVia: SIP/2.0/TCP proxy.example.com:5070;"
                     "branch=z9hG4bK2;received=192.0.2.1\r\nVia: SIP/2.0/UDP 192.0.2.9;branch=z9hG4bK3";
         }),
         true},
        {"several Vias in one line",
         with([](Lines &l) {
             // The row does not spell out whether the answer keeps one line or splits it in two;
             // it only demands the form the library prints.
             l.via = "Via: SIP/2.0/UDP 10.1.1.1:5062;branch=z9hG4bK1, SIP/2.0/UDP 192.0.2.2:5060;branch=z9hG4bK2";
         }),
         true},
        {"Record-Route and Route",
         with([](Lines &l) {
             // Whichever of these lines the library copies into an answer or leaves out, the
             // writer has to do the same.
             l.extra = "Record-Route: <sip:proxy.example.com;lr>\r\nRecord-Route: <sip:192.0.2.1:5070;lr>\r\n"
                       "Route: <sip:edge.example.com;lr>\r\n";
         }),
         true},
        {"a long branch", with([&](Lines &l) { l.via = "Via: SIP/2.0/UDP 10.1.1.1:5062;branch=z9hG4bK" + longv; }),
         true},
        {"a long tag", with([&](Lines &l) { l.from = "From: <sip:3402@3402000000>;tag=" + longv; }), true},
        {"a long Call-ID", with([&](Lines &l) { l.call_id = "Call-ID: " + longv + "@" + longv; }), true},
        {"Call-ID without host", with([](Lines &l) { l.call_id = "Call-ID: abcdef0123"; }), true},
        {"Call-ID with odd characters", with([](Lines &l) { l.call_id = "Call-ID: a!%*+`'()/:?{}[]b@h~o_s-t."; }),
         true},
        {"Call-ID with quotes and angles", with([](Lines &l) { l.call_id = "Call-ID: a\"<b>\"@c"; }), false},
        {"Call-ID with two @", with([](Lines &l) { l.call_id = "Call-ID: a@b@c"; }), false},
        {"From without angle brackets", with([](Lines &l) { l.from = "From: sip:3402@3402000000;tag=r1"; }), true},
        {"To with a tag already", with([](Lines &l) { l.to = "To: <sip:3402@3402000000>;tag=theirs"; }), true},
        {"From with several parameters",
         with([](Lines &l) { l.from = "From: <sip:3402@3402000000>;tag=r1;x-odd=!%*+`';flag"; }), true},
        {"From with a quoted parameter", with([](Lines &l) { l.from = "From: <sip:3402@h>;tag=r1;p=\"a b;c\""; }),
         false},
        {"a quoted display name", with([](Lines &l) { l.from = "From: \"Cam 1\" <sip:3402@3402000000>;tag=r1"; }),
         false},
        {"a bare display name", with([](Lines &l) { l.to = "To: Camera <sip:3402@3402000000>"; }), false},
        {"URI with port and parameters",
         with([](Lines &l) { l.to = "To: <sip:3402@192.0.2.4:5080;transport=udp;lr;x=a.b~c_d-e>"; }), true},
        {"URI with a password", with([](Lines &l) { l.to = "To: <sip:3402:secret@192.0.2.4>"; }), true},
        {"URI without user", with([](Lines &l) { l.to = "To: <sip:192.0.2.4>"; }), true},
        {"escaped digits in the user (read as digits)",
         with([](Lines &l) { l.from = "From: <sip:34%30%32@3402000000>;tag=r1"; }), true},
        {"an escaped blank in the user", with([](Lines &l) { l.from = "From: <sip:a%20b@3402000000>;tag=r1"; }), false},
        {"user with reserved characters", with([](Lines &l) { l.from = "From: <sip:a&b=c+d$,;?/@h>;tag=r1"; }), false},
        {"URI headers", with([](Lines &l) { l.to = "To: <sip:3402@h?subject=x&priority=urgent>"; }), false},
        {"sips URI", with([](Lines &l) { l.to = "To: <sips:3402@h.example.com>"; }), true},
        {"a host with an underscore",
         with([](Lines &l) { l.via = "Via: SIP/2.0/UDP cam_1.example:5062;branch=z9hG4bK7"; l.to = "To: <sip:3402@h_x>"; }),
         true},
        {"upper-case scheme", with([](Lines &l) { l.to = "To: <SIP:3402@h.example.com>"; }), true},
        {"mixed-case sips scheme", with([](Lines &l) { l.from = "From: <SiPs:3402@h.example.com>;tag=r1"; }), true},
        {"another scheme", with([](Lines &l) { l.to = "To: <im:3402@h.example.com>"; }), false},
        {"tel URI", with([](Lines &l) { l.to = "To: <tel:+86-10-1234>"; }), false},
        {"IPv6 host in the Via", with([](Lines &l) { l.via = "Via: SIP/2.0/UDP [2001:db8::1]:5062;branch=z9hG4bK9"; }),
         false},
        {"IPv6 host in the URI", with([](Lines &l) { l.to = "To: <sip:3402@[2001:db8::1]:5060>"; }), false},
        {"Via with a comment", with([](Lines &l) { l.via = "Via: SIP/2.0/UDP 10.1.1.1:5062;branch=z9hG4bK9 (cam)"; }),
         false},
        {"Via parameter with odd characters",
         with([](Lines &l) { l.via = "Via: SIP/2.0/UDP 10.1.1.1:5062;branch=z9hG4bK.!%*+`'~_-;x"; }), true},
        {"Via parameter quoted", with([](Lines &l) { l.via = "Via: SIP/2.0/UDP 10.1.1.1:5062;branch=z9;x=\"a,b\""; }),
         false},
        {"CSeq with blanks and leading zeros", with([](Lines &l) { l.cseq = "CSeq:   007   REGISTER"; }), true},
        {"a lower-case header name", with([](Lines &l) { l.cseq = "cseq: 3 REGISTER"; }), true},
        {"odd characters in a tag", with([](Lines &l) { l.from = "From: <sip:3402@h>;tag=a/b"; }), false},
    };
    int written = 0;
    for (const Row &r : rows) {
        const std::string text = request(r.lines);
        // Ends the whole test at the first row the parser refuses, since such a row has no answers
        // to compare.
        ASSERT_TRUE(Parse(text)) << r.name;
        const int taken = compare_kinds(text, r.name);
        // Every kind of answer goes the same way for one request.
        EXPECT_EQ(r.written ? 2 * (int)std::size(kKinds) : 0, taken) << r.name;
        // Adds one per row, however many of its answers were taken.
        written += taken > 0;
    }
    // Keeps the table itself useful: even if rows were turned to false to suit a weaker writer, at
    // least 21 must still go through it.
    EXPECT_GT(written, 20);
}

// No path is expected for a single request here, as the pieces combine too freely to say. Only the
// bytes are compared, and the totals at the end show that both paths were used.
TEST(SipAnswerText, RandomRequestsGiveTheLibrarysBytes)
{
    // Header values put together from pieces, odd ones among them; a
    // request the parser refuses is skipped.
    const std::vector<std::string> hosts = {"10.1.1.1", "cam.example.com", "a-b.c", "[::1]", "h_x", "1.2.3.4"};
    // The empty piece leaves the port out; ":99999" is above the highest port, 65535.
    const std::vector<std::string> ports = {"", ":5060", ":1", ":65535", ":0", ":99999"};
    const std::vector<std::string> users = {"3402", "a.b", "a%20b", "a+b", "", "x~y_z-1", "a:pw"};
    // Used in the Via, inside the From URI, and after the From and To addresses, so ";tag=1" can
    // give From a second tag or To a tag of its own.
    const std::vector<std::string> params = {"", ";tag=1", ";lr", ";a=b", ";tag=x!y", ";x=\"q\"", ";a=b;c", ";%41=1"};
    const std::vector<std::string> ids = {"abc", "a@b", "1.2@h", "x(y)", "a!b%c", "q\"x", "a@b@c", "p:q/r"};
    // The fixed seed gives the same numbers in each run, and taking a remainder avoids the
    // library's distributions, whose results differ between implementations. The order of the pick
    // calls within one expression is still the compiler's choice, so an index may stand for
    // another request in another build.
    std::mt19937 rnd(20261228);
    auto pick = [&](const std::vector<std::string> &v) { return v[rnd() % v.size()]; };
    int compared = 0, taken = 0;
    for (int i = 0; i < 3000; ++i) {
        Lines l;
        // Picked ahead because the From line uses it twice: the test for an empty user and the
        // text must see the same value.
        std::string user = pick(users);
        l.via = "Via: SIP/2.0/UDP " + pick(hosts) + pick(ports) + ";branch=z9hG4bK" + std::to_string(i) + pick(params);
        if (rnd() % 3 == 0) l.via += "\r\nVia: SIP/2.0/TCP " + pick(hosts) + pick(ports) + ";branch=z9hG4bKb" + pick(params);
        l.from = "From: <sip:" + (user.empty() ? "" : user + "@") + pick(hosts) + pick(ports) + pick(params) + ">;tag=f" +
                 std::to_string(i) + pick(params);
        // One To in four gets a quoted display name. An empty user keeps its @ here and gives
        // "<sip:@host", while the From line drops both.
        l.to = "To: " + std::string(rnd() % 4 ? "" : "\"N\" ") + "<sip:" + pick(users) + "@" + pick(hosts) + pick(ports) +
               ">" + pick(params);
        l.call_id = "Call-ID: " + pick(ids);
        std::string text = request(l);
        if (!Parse(text)) continue;
        ++compared;
        // A request counts once if any of its 18 answers was taken. The row name carries the full
        // text, so a failure can be repeated without the generator.
        taken += compare_kinds(text, "random " + std::to_string(i) + ":\n" + text) > 0;
    }
    // Enough of both paths were tried.
    EXPECT_GT(compared, 1000);
    EXPECT_GT(taken, 100);
    // The difference is the requests of which the writer took no answer at all, that is, those
    // left wholly to the library.
    EXPECT_GT(compared - taken, 100);
}

}  // namespace
