// The plain writer of messages (WritePlainText): the requests the service
// sends leave as libosip2 would print them, byte for byte, and messages of
// any other shape are left to libosip2's printer.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "sip_peer.h"
#include "sip_test_util.h"
#include "sip_wrappers.h"
#include "stack/sip_text_parts.h"

using namespace sip;
using namespace sip::stack;
using sip::testutil::Parse;
using sip::testutil::UdpPeer;

namespace {

// libosip2's own text of the message (on a copy: its printer marks the
// message it prints).
std::string osip_text(const osip_message_t *m)
{
    // A failed copy gives an empty text, which no sent message equals, so the comparison that uses
    // it fails instead of reading a null message.
    MessagePtr c = Clone(m);
    return c ? ToText(c.get()) : "";
}

// libosip2's text of a URI.
std::string osip_uri_text(const osip_uri_t *u)
{
    char *s = nullptr;
    // An empty string stands both for a missing URI and for one the library cannot print, so a
    // caller needs no null test of its own.
    if (!u || osip_uri_to_str(u, &s) != 0 || !s) return "";
    std::string out = s;
    // The library allocated this text, so it is given back with osip_free, and only after `out`
    // holds its own copy.
    osip_free(s);
    return out;
}

// Every URI of the message (request, From, To, Contacts): UriText gives
// libosip2's text; how many it wrote itself is added to `straight`.
void expect_uris_as_libosip_prints_them(const osip_message_t *m, const std::string &name, int *straight)
{
    // An answer has no request URI, and From or To may be absent, so null entries are allowed in
    // this list and skipped in the loop below.
    std::vector<const osip_uri_t *> uris{m->req_uri, m->from ? m->from->url : nullptr, m->to ? m->to->url : nullptr};
    for (int i = 0; i < osip_list_size(&m->contacts); ++i)
        uris.push_back(static_cast<osip_contact_t *>(osip_list_get(&m->contacts, i))->url);
    // A `Contact: *` has no URI in libosip2, so the Contacts can add nulls to the list as well.
    for (const osip_uri_t *u : uris) {
        if (!u) continue;
        // This must hold whichever way UriText gets its text, by its own writing or through the
        // library.
        EXPECT_EQ(osip_uri_text(u), UriText(u)) << name;
        std::string own;
        // PutUri returns true when it wrote the URI itself, and that is what the count records.
        // With a null `straight` the && stops early and PutUri is not called at all.
        if (straight && text::PutUri(own, u)) ++*straight;
    }
}

struct Sent {
    std::string wire;       // what the peer received
    MessagePtr request;     // the request as the stack kept it
};

// The service is started once and shared through the static `s_ctx`, while the peer is an ordinary
// member and so is created anew for each test. Requests go from that one service to the port of
// the current test's peer.
class SipWireTextService : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Port 0 lets the system pick a free port, so the real number is known only after the
        // start; local_uri() asks the stack for it.
        ASSERT_EQ(0, SipStartService("127.0.0.1", 0, "GBService", Transport::Udp, &s_ctx));
    }
    static void TearDownTestSuite()
    {
        // This also runs after a failed start, when `s_ctx` may still be null. The service is
        // stopped first and the static reference dropped afterwards.
        if (s_ctx) SipStopService(s_ctx.get());
        s_ctx.reset();
    }
    std::string peer_uri(const std::string &user) { return "sip:" + user + "@127.0.0.1:" + std::to_string(peer.port); }
    // Valid only once the service runs, because both the context and the port come from it.
    std::string local_uri() { return "sip:34020000002000000001@127.0.0.1:" + std::to_string(s_ctx->stack->local_port()); }

    static std::shared_ptr<SipContext> s_ctx;
    UdpPeer peer;
};
std::shared_ptr<SipContext> SipWireTextService::s_ctx;

TEST_F(SipWireTextService, RequestsOfTheSetUpLeaveAsLibosipPrintsThem)
{
    // The set-up's requests (DeviceInfo and Catalog queries, the alarm and
    // catalogue subscriptions) and the other requests the service sends
    // outside a call, with bodies as devices get them: GBK bytes, long
    // texts, none.
    std::string gbk = "<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n<Query><Name>\xc9\xe3\xcf\xf1\xbb\xfa</Name></Query>\r\n";
    // Used by several cases below, so that MESSAGE, NOTIFY and SUBSCRIBE can be compared with the
    // same body.
    std::string catalog =
        "<?xml version=\"1.0\"?>\r\n<Query>\r\n<CmdType>Catalog</CmdType>\r\n<SN>17</SN>\r\n"
        "<DeviceID>34020000001320000001</DeviceID>\r\n</Query>\r\n";
    // `kind` selects the send function in the loop, and `expires` is handed on only for kind 2.
    // Each case has its text checked three ways: as received, as the plain writer gives it and as
    // libosip2 prints the kept request.
    struct Case {
        const char *name;
        int kind;  // 0 MESSAGE, 1 NOTIFY, 2 SUBSCRIBE
        std::string user, body;
        int expires;
    } cases[] = {
        {"DeviceInfo query", 0, "34020000001320000001",
         "<?xml version=\"1.0\"?>\r\n<Query>\r\n<CmdType>DeviceInfo</CmdType>\r\n<SN>1</SN>\r\n"
         "<DeviceID>34020000001320000001</DeviceID>\r\n</Query>\r\n",
         0},
        {"Catalog query", 0, "34020000001320000001", catalog, 0},
        {"GBK body", 0, "34020000001320000002", gbk, 0},
        {"long body", 0, "34020000001320000003", std::string(30000, 'x'), 0},
        {"no body", 0, "34020000001320000004", "", 0},
        {"NOTIFY", 1, "34020000001320000005", catalog, 0},
        {"catalogue subscription", 2, "34020000001320000006", catalog, 3600},
        {"alarm subscription, no expiry", 2, "34020000001320000007", catalog, 0},
        {"device id with dots and dashes", 0, "dev-1.a_b", catalog, 0},
    };
    // Each request is received right after it is sent, which pairs the datagram with its case.
    for (auto &c : cases) {
        stack::MessagePtr kept;
        // The subscribe call takes the peer's URI first and the local one second; the other two
        // take them the other way round. Swapping them would still compile, since both are
        // strings.
        int rc = c.kind == 2   ? SipSendSubscribeReq(s_ctx.get(), c.body, peer_uri(c.user), local_uri(), c.expires,
                                                     nullptr, &kept)
                 : c.kind == 1 ? SipSendNotifyReq(s_ctx.get(), c.body, local_uri(), peer_uri(c.user), nullptr, &kept)
                               : SipSendMessageReq(s_ctx.get(), c.body, local_uri(), peer_uri(c.user), nullptr, &kept);
        ASSERT_GE(rc, 0) << c.name;
        // The kept request is dereferenced below, so a missing one has to end the test here.
        ASSERT_TRUE(kept) << c.name;
        std::string wire = peer.Recv();
        ASSERT_FALSE(wire.empty()) << c.name;
        std::string plain;
        // The result is checked apart from the text: after a decline the library prints the
        // request, and the wire text alone would not show which of the two wrote it.
        EXPECT_TRUE(WritePlainText(kept.get(), &plain)) << c.name << ": the plain writer must take it";
        EXPECT_EQ(osip_text(kept.get()), wire) << c.name;
        EXPECT_EQ(plain, wire) << c.name;
        // For the 30000-byte body this shows that nothing was cut on the way. For the empty body
        // find returns 0, so the check passes without proving anything.
        EXPECT_NE(wire.find(c.body), std::string::npos) << c.name;
    }

    // A live view's INVITE (Subject, Date, Contact, SDP), to a peer of its
    // own: its retransmissions go there.
    UdpPeer camera;
    stack::MessagePtr kept;
    std::string sdp = "v=0\r\no=34020000002000000001 0 0 IN IP4 10.0.0.9\r\ns=Play\r\nc=IN IP4 10.0.0.9\r\n"
                      "t=0 0\r\nm=video 30000 RTP/AVP 96\r\na=recvonly\r\na=rtpmap:96 PS/90000\r\ny=0100000001\r\n";
    int cid = SipSendInviteReq(s_ctx.get(), local_uri(),
                               "sip:34020000001310000001@127.0.0.1:" + std::to_string(camera.port), nullptr,
                               "34020000001310000001:0100000001,34020000002000000001:0", sdp,
                               "2026-12-28T10:00:00.000", nullptr, &kept);
    // A successful INVITE gives a positive number, unlike the other sends above, where 0 is
    // accepted too.
    ASSERT_GT(cid, 0);
    ASSERT_TRUE(kept);
    // An empty receive needs no check of its own: the kept request prints as a non-empty text, so
    // the comparison below would fail.
    std::string wire = camera.Recv();
    std::string plain;
    EXPECT_TRUE(WritePlainText(kept.get(), &plain));
    EXPECT_EQ(osip_text(kept.get()), wire);
    EXPECT_EQ(plain, wire);
}

// Messages as peers may send them (parsed, then printed again): the plain
// writer either declines them or writes libosip2's bytes.
TEST(SipWireText, OtherShapesAreDeclinedOrWrittenAsLibosipPrintsThem)
{
    // These parts together make a message the plain writer takes. Most cases replace or add one
    // part, so the result can be laid to that part.
    const std::string head = "MESSAGE sip:34020000001320000001@10.0.0.1:5060 SIP/2.0\r\n";
    const std::string via = "Via: SIP/2.0/UDP 10.0.0.2:5060;rport;branch=z9hG4bK1\r\n";
    const std::string from = "From: <sip:34020000002000000001@3402000000>;tag=1\r\n";
    const std::string to = "To: <sip:34020000001320000001@3402000000>\r\n";
    const std::string rest = "Call-ID: 1@10.0.0.2\r\nCSeq: 20 MESSAGE\r\n";
    // Content-Length is counted from the body and comes last: `<Notify></Notify>` gives 17, no
    // body gives 0. Every part, `extra` included, must bring its own line end or be empty, or two
    // headers would run together.
    auto msg = [&](const std::string &h, const std::string &v, const std::string &f, const std::string &t,
                   const std::string &r, const std::string &extra, const std::string &body = "") {
        return h + v + f + t + r + extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    // A declined shape is no error; it marks where the library takes over. For URIs the cases set
    // the line so: sip and sips in either letter case and with parameters are taken, while im,
    // tel, a `?subject=x` part, an escaped user and a display name are declined.
    struct Case {
        const char *name;
        std::string text;
        bool plain;  // the plain writer takes it
    } cases[] = {
        {"plain", msg(head, via, from, to, rest, "Max-Forwards: 70\r\n"), true},
        {"answer", msg("SIP/2.0 200 OK\r\n", via, from, to, rest, ""), true},
        {"answer with a long reason", msg("SIP/2.0 486 Busy Here Right Now\r\n", via, from, to, rest, ""), true},
        {"several Vias with received and rport values",
         msg(head, via + "Via: SIP/2.0/UDP 192.168.0.9:5070;received=203.0.113.7;rport=40000;branch=z9hG4bK2\r\n",
             from, to, rest, ""),
         true},
        {"Via without port", msg(head, "Via: SIP/2.0/TCP host.example;branch=z9hG4bK3\r\n", from, to, rest, ""), true},
        {"Call-ID without host", msg(head, via, from, to, "Call-ID: abc\r\nCSeq: 2 MESSAGE\r\n", ""), true},
        {"Content-Type and body",
         msg(head, via, from, to, rest, "Content-Type: Application/MANSCDP+xml\r\n", "<Notify></Notify>"), true},
        {"odd header values",
         msg(head, via, from, to, rest, "Subject: 34020000001320000001:0,34020000002000000001:0\r\nX-A: a;b=c, \"d\"\t?\r\n"),
         true},
        {"display name", msg(head, via, "From: \"Cam 1\" <sip:a@b>;tag=1\r\n", to, rest, ""), false},
        {"URI parameters", msg(head, via, from, "To: <sip:a@b;transport=udp;lr;x=a.b~c_d-e>\r\n", rest, ""), true},
        {"URI with a password", msg(head, via, from, "To: <sip:a:secret~1@b>\r\n", rest, ""), true},
        {"request URI with parameters", msg("MESSAGE sip:a@b:5060;transport=udp SIP/2.0\r\n", via, from, to, rest, ""),
         true},
        {"sips URI and a host with an underscore", msg(head, via, from, "To: <sips:a~b@h_x.example>\r\n", rest, ""),
         true},
        {"upper-case scheme", msg(head, via, from, "To: <SIP:a@b>\r\n", rest, ""), true},
        {"another scheme", msg(head, via, from, "To: <im:a@b>\r\n", rest, ""), false},
        {"tel URI", msg(head, via, from, "To: <tel:+86-10-1234>\r\n", rest, ""), false},
        {"URI headers", msg(head, via, from, "To: <sip:a@b?subject=x>\r\n", rest, ""), false},
        {"token characters in parameters and the transport",
         msg(head, "Via: SIP/2.0/udp 10.0.0.2:5060;branch=z9hG4bK.!%*+`'~_-;x\r\n",
             "From: <sip:a@b>;tag=1;x-odd=!%*+`';flag\r\n", to, rest, ""),
         true},
        {"Call-ID with odd characters",
         msg(head, via, from, to, "Call-ID: a!%*+`'()/:?{}[]b@h~o_s-t.\r\nCSeq: 20 MESSAGE\r\n", ""), true},
        {"Call-ID with two @", msg(head, via, from, to, "Call-ID: a@b@c\r\nCSeq: 20 MESSAGE\r\n", ""), false},
        {"Call-ID with quotes", msg(head, via, from, to, "Call-ID: a\"<b>\"@c\r\nCSeq: 20 MESSAGE\r\n", ""), false},
        {"escaped user", msg(head, via, "From: <sip:a%20b@c>;tag=1\r\n", to, rest, ""), false},
        {"IPv6 host", msg(head, "Via: SIP/2.0/UDP [2001:db8::1]:5060;branch=z9hG4bK4\r\n", from, to, rest, ""), false},
        {"Record-Route", msg(head, via, from, to, rest, "Record-Route: <sip:proxy.example;lr>\r\n"), false},
        {"Route", msg(head, via, from, to, rest, "Route: <sip:proxy.example;lr>\r\n"), false},
        {"Authorization",
         msg(head, via, from, to, rest, "Authorization: Digest username=\"a\", realm=\"b\", nonce=\"c\", uri=\"sip:d\", response=\"e\"\r\n"),
         false},
        {"Content-Type parameter",
         msg(head, via, from, to, rest, "Content-Type: text/plain;charset=GB2312\r\n", "x"), false},
        {"bytes above ASCII in a header", msg(head, via, from, to, rest, "Subject: \xc9\xe3\r\n"), false},
        {"Via comment", msg(head, "Via: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK5 (proxy)\r\n", from, to, rest, ""),
         false},
        {"parameter with a quoted value", msg(head, via, "From: <sip:a@b>;tag=\"x y\"\r\n", to, rest, ""), false},
        {"long values",
         msg(head, "Via: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK" + std::string(3000, 'a') + "\r\n", from,
             "To: <sip:" + std::string(2000, 'b') + "@3402000000>\r\n", rest, "X-Long: " + std::string(5000, 'c') + "\r\n"),
         true},
        {"Contact star", msg(head, via, from, to, rest, "Contact: *\r\n"), false},
        {"header names in any case",
         msg(head, via, from, to, rest, "user-agent: GBService\r\nEXPIRES: 3600\r\nevent: presence\r\nSubJect: 1\r\n"
                                        "date: 2026-12-28T10:00:00.000\r\n"),
         true},
        {"empty header value", msg(head, via, from, to, rest, "Subject:\r\n"), false},
        {"empty body", msg(head, via, from, to, rest, "Content-Type: Application/MANSCDP+xml\r\n", ""), true},
        {"two Contacts", msg(head, via, from, to, rest, "Contact: <sip:a@1.2.3.4:5>\r\nContact: <sip:b@5.6.7.8>;expires=3\r\n"),
         true},
    };
    for (auto &c : cases) {
        MessagePtr m = Parse(c.text);
        // Even the declined shapes must parse, since the writer works on the parsed message and
        // not on the text.
        ASSERT_TRUE(m) << c.name;
        // The preset text tells an output left alone from one that was cleared or half written,
        // which an empty string could not do.
        std::string plain = "untouched";
        bool took = WritePlainText(m.get(), &plain);
        EXPECT_EQ(c.plain, took) << c.name;
        if (took) {
            EXPECT_EQ(osip_text(m.get()), plain) << c.name;
        } else {
            // A decline must leave the output as it was, so the writer may not append pieces to it
            // before it knows that it can finish.
            EXPECT_EQ("untouched", plain) << c.name;
        }
        // WireText must give the library's bytes for both kinds of case. It gets a copy because
        // printing may mark a message, and the temporary copy lives until the whole comparison is
        // done.
        EXPECT_EQ(osip_text(m.get()), WireText(Clone(m.get()).get())) << c.name;
        expect_uris_as_libosip_prints_them(m.get(), c.name, nullptr);
    }
    // A null message is declined before the null output is touched.
    EXPECT_FALSE(WritePlainText(nullptr, nullptr));
    EXPECT_EQ("", UriText(nullptr));
}

TEST(SipWireText, RandomValuesAreDeclinedOrWrittenAsLibosipPrintsThem)
{
    // Header values and URI parts drawn from every printable byte and a
    // few others (fixed seed): whatever the parser keeps, the plain writer
    // declines or matches libosip2's printer.
    std::mt19937 rng(36);
    // The `odd` set holds the characters that separate parts of a header or URI, as well as
    // quotes, blanks and bytes outside printable ASCII, so that one of them can change how a text
    // is parsed.
    const std::string plain = "abcXYZ019-._", odd = "~!*'()%;:@&=+$,/?#[] \t\"<>\\\x7f\x80\xc9\xff";
    // A word of plain characters, one in five with an odd one put in.
    auto word = [&](size_t max) {
        // Both bounds of the distribution are inclusive, hence the `- 1` for the indexes. The
        // standard does not fix how a distribution turns random numbers into values, so the same
        // seed can give other words with another library.
        std::uniform_int_distribution<size_t> len(1, max), p(0, plain.size() - 1), o(0, odd.size() - 1), five(0, 4);
        std::string s;
        for (size_t n = len(rng); n > 0; --n) s += plain[p(rng)];
        // The position may equal s.size(), which puts the odd byte at the end. A word can
        // therefore be one longer than `max`: word(2) gives one to three characters.
        if (five(rng) == 0) s.insert(std::uniform_int_distribution<size_t>(0, s.size())(rng), 1, odd[o(rng)]);
        return s;
    };
    int parsed = 0, taken = 0, uris_straight = 0;
    for (int i = 0; i < 3000; ++i) {
        // Nine words go into a message, each plain four times in five, so about 13 in 100 messages
        // (0.8 to the ninth power) have no odd byte at all: some 400 of the 3000.
        std::string text = "MESSAGE sip:" + word(6) + "@10.0.0.1:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0." + word(2) +
                           ":5060;rport;branch=z9hG4bK" + word(6) + "\r\nFrom: <sip:" + word(8) + "@b>;tag=" + word(4) +
                           "\r\nTo: <sip:c@" + word(5) + ">\r\nCall-ID: " + word(6) + "\r\nCSeq: 20 MESSAGE\r\nX-" +
                           word(3) + ": " + word(10) + "\r\nContent-Length: 0\r\n\r\n";
        MessagePtr m = Parse(text);
        // A text the parser refuses leaves no message to print, so it counts for nothing.
        if (!m) continue;
        ++parsed;
        // This comes before the plain writer is asked, so the URIs of messages it declines are
        // compared and counted too. The whole text serves as the name, which makes a failure show
        // its input.
        expect_uris_as_libosip_prints_them(m.get(), text, &uris_straight);
        std::string plain;
        if (!WritePlainText(m.get(), &plain)) continue;
        ++taken;
        // The first mismatch ends the test, so one fault does not fill the output with thousands
        // of failures.
        ASSERT_EQ(osip_text(m.get()), plain) << text;
    }
    // Both paths are exercised.
    EXPECT_GT(parsed, 300);
    // Lower bounds keep the test from passing on nothing, if the parser refused nearly every text
    // or the writer declined nearly every message. Exact counts would depend on the library's
    // distributions.
    EXPECT_GT(taken, 30);
    EXPECT_LT(taken, parsed);
    EXPECT_GT(uris_straight, parsed);      // most URIs written straight ...
    // The texts contain no Contact, so a message has at most three URIs: 1000 parsed messages
    // would give at most 3000. Staying below that limit shows that PutUri declined at least one.
    EXPECT_LT(uris_straight, 3 * parsed);  // ... and some by the library
}

}  // namespace
