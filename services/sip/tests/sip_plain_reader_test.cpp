// Our reader of plain messages (ReadPlain) against libosip2's parser: where
// ours takes a message, every field of the structure and the printed text
// are the library's; the shapes devices send on the onboarding path are
// taken; anything it is not sure of is left to the library.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "sip_osip_dump.h"
#include "sip_test_util.h"
#include "stack/sip_plain_reader.h"

using namespace sip::stack;
using sip::testutil::ReadingDifference;

namespace {

// Texts are put together from these constants and the builders below, damaged in one chosen place
// by replace or in random places, and handed to ReadingDifference, which must return "" whether
// the two readings agree or ours declined the text. Because a declined text passes that check too,
// the tests also track what was taken, per row or as a count. Messages go through a table of rows,
// then fixture files, then random changes. Addresses take a path of their own, where ReadNameAddr
// is held against osip_from_parse field by field. The tests share only constants, so they can run
// in any order.
const std::string kRuri = "sip:34020000002000000001@127.0.0.1:5060";
const std::string kVia = "Via: SIP/2.0/UDP 127.0.0.1:40001;rport;branch=z9hG4bK4e20.1a2b3c4d00000007\r\n";
const std::string kDev = "34020000001320000001";

// The head must already end in CRLF, since the length line is glued straight onto it.
// Content-Length thus comes last in the header block and counts bytes, not characters: an empty
// body gives "Content-Length: 0", the blank line and nothing after it. Rows that edit the length
// rely on this exact spelling.
std::string with_length(std::string head, const std::string &body)
{
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The auth argument is either empty or complete header lines with their CRLF, because it is
// spliced in between Contact and Max-Forwards. A missing CRLF would join it to Max-Forwards and
// change what the row tests.
std::string register_text(const std::string &auth)
{
    return with_length("REGISTER " + kRuri + " SIP/2.0\r\n" + kVia + "From: <sip:" + kDev +
                           "@3402000000>;tag=r17\r\nTo: <sip:" + kDev + "@3402000000>\r\nCall-ID: reg17@127.0.0.1\r\n"
                           "CSeq: 2 REGISTER\r\nContact: <sip:" + kDev + "@127.0.0.1:40001>\r\n" + auth +
                           "Max-Forwards: 70\r\nExpires: 3600\r\n",
                       "");
}

// The rows change this line by searching for pieces of it, such as the quote, comma and blank
// before realm, or "algorithm=MD5". Respacing or reordering it makes those searches fail or moves
// the added parameters elsewhere.
const std::string kDigest =
    "Authorization: Digest username=\"34020000001320000001\", realm=\"3402000000\", nonce=\"aB3dE5fG7hJ9kL1m\", "
    "uri=\"sip:34020000002000000001@127.0.0.1:5060\", response=\"0123456789abcdef0123456789abcdef\", "
    "algorithm=MD5\r\n";

// As with auth above, extra holds whole lines ending in CRLF. It lands after Max-Forwards and
// before Content-Length, so the computed length stays right whatever is added.
std::string message_text(const std::string &body, const std::string &extra = "")
{
    return with_length("MESSAGE " + kRuri + " SIP/2.0\r\n" + kVia + "From: <sip:" + kDev +
                           "@3402000000>;tag=m17\r\nTo: <sip:34020000002000000001@3402000000>\r\nCall-ID: "
                           "msg17.3@127.0.0.1\r\nCSeq: 3 MESSAGE\r\nContent-Type: Application/MANSCDP+xml\r\n"
                           "Max-Forwards: 70\r\n" + extra,
                       body);
}

// An answer to one of the gateway's requests as a device writes it back.
std::string answer_text(int status, const std::string &method, const std::string &extra = "",
                        const std::string &body = "")
{
    // The reason phrase is "OK" for whatever status is given, so answer_text(100, "INVITE") begins
    // "SIP/2.0 100 OK" and the Trying row has to replace that piece. The CSeq method is the
    // request's, as an answer repeats it.
    return with_length("SIP/2.0 " + std::to_string(status) + " OK\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;rport=5060;"
                       "branch=z9hG4bK0f1e2d3c4b5a69788796a5b4c3d2e1f0;received=127.0.0.1\r\nFrom: "
                       "<sip:34020000002000000001@127.0.0.1:5060>;tag=9a8b7c6d\r\nTo: <sip:" + kDev +
                           "@127.0.0.1:40001>;tag=b42\r\nCall-ID: 5d2c9f00aa11bb22cc33dd44ee55ff66@127.0.0.1\r\n"
                           "CSeq: 20 " + method + "\r\n" + extra,
                       body);
}

const std::string kKeepalive =
    "<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n<Notify>\r\n<CmdType>Keepalive</CmdType>\r\n<SN>5</SN>\r\n"
    "<DeviceID>34020000001320000001</DeviceID>\r\n<Status>OK</Status>\r\n</Notify>\r\n";
// The name is four bytes above 0x7F that are not valid UTF-8. In a body they must not stop our
// reader, while the row with such bytes in a Subject header expects the text to be left to the
// library.
const std::string kCatalog =
    "<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n<Response>\r\n<CmdType>Catalog</CmdType>\r\n<SN>2</SN>\r\n"
    "<DeviceID>34020000001320000001</DeviceID>\r\n<SumNum>1</SumNum>\r\n<DeviceList Num=\"1\">\r\n<Item><DeviceID>"
    "34020000001310000001</DeviceID><Name>\xc3\xc5\xbf\xda</Name><Status>ON</Status></Item>\r\n</DeviceList>\r\n"
    "</Response>\r\n";
const std::string kSdp =
    "v=0\r\no=34020000001320000001 0 0 IN IP4 127.0.0.1\r\ns=Play\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=video 15060 RTP/AVP 96\r\na=sendonly\r\na=rtpmap:96 PS/90000\r\ny=0100000001\r\n";

struct Row {
    std::string name;
    // Held as a std::string and passed on with its size, so a row can carry a NUL: the X-A row
    // gives the length 8 explicitly, as the literal would otherwise end at its sixth character.
    std::string text;
    bool taken;  // our reader must take it (else it must leave it)
};

// Each row's reading: equal to the library's where taken, and taken or
// left as the row says.
void expect_rows(const std::vector<Row> &rows)
{
    // The ASSERT_TRUE below returns from this helper, which therefore has to be void, and the
    // remaining rows are then not run. The EXPECT checks let the loop go on, with the row's name
    // telling which one failed.
    for (const Row &r : rows) {
        bool taken = false;
        EXPECT_EQ("", ReadingDifference(r.text.data(), r.text.size(), &taken)) << r.name;
        // Without this check a reader that declined everything would pass, because a declined text
        // also gives an empty difference.
        EXPECT_EQ(r.taken, taken) << r.name;
        // Through ParseMessage both ways give the same answer.
        MessagePtr whole = ParseMessage(r.text.data(), r.text.size());
        // The library's reading is made separately, since ParseMessage may have answered by either
        // way. A message from ParseMessage requires one from the library with the same dump; when
        // ParseMessage gives none, nothing more is compared.
        MessagePtr lib = ParseWithLibrary(r.text.data(), r.text.size());
        if (whole) {
            ASSERT_TRUE(lib) << r.name;
            EXPECT_EQ(sip::testutil::DumpMessage(lib.get()), sip::testutil::DumpMessage(whole.get())) << r.name;
        }
    }
}

std::string replace(std::string s, const std::string &from, const std::string &to)
{
    // Only the first occurrence is changed, so a search text must be long enough to hit the right
    // place. For example " SIP/2.0\r\n" matches the request line but not the Via, where "SIP/2.0"
    // is followed by "/UDP".
    size_t at = s.find(from);
    if (at == std::string::npos) {
        // A search that finds nothing fails the test instead of passing quietly. Otherwise a row
        // expected to be taken would succeed on the unedited text and show nothing about its
        // shape.
        ADD_FAILURE() << "no " << from;
    } else {
        s.replace(at, from.size(), to);
    }
    return s;
}

}  // namespace

TEST(SipPlainReader, TheOnboardingShapesAreReadAsLibosipReadsThem)
{
    // Both base texts are also rows of their own and must be taken. So when a variant made from
    // them is left to the library, the edit is the cause and not something in the base.
    std::string reg = register_text("");
    std::string msg = message_text(kKeepalive);
    // The edits stay in the start line and headers, so the computed Content-Length still fits the
    // body. The exceptions are the rows about the length itself: one adds the four bytes of "tail"
    // after the body, another cuts three bytes off its end. When our reader learns a new shape,
    // its row has to move from false to true, and the comparison with the library then covers its
    // fields.
    std::vector<Row> rows = {
        {"REGISTER", reg, true},
        {"REGISTER with its digest answer", register_text(kDigest), true},
        {"REGISTER, digest with qop", register_text(replace(kDigest, "algorithm=MD5",
                                                            "algorithm=MD5, cnonce=\"0a4f113b\", opaque=\"5ccc\", "
                                                            "qop=auth, nc=00000001")),
         true},
        {"digest without blanks after commas", register_text(replace(kDigest, "\", realm", "\",realm")), true},
        {"REGISTER logging out", replace(reg, "Expires: 3600", "Expires: 0"), true},
        {"keepalive MESSAGE", msg, true},
        {"Catalog answer, GB2312 body", message_text(kCatalog), true},
        {"MESSAGE, User-Agent with blanks", message_text(kKeepalive, "User-Agent:   IP Camera V5.5  \r\n"), true},
        {"200 to our MESSAGE", answer_text(200, "MESSAGE"), true},
        {"200 to our SUBSCRIBE", answer_text(200, "SUBSCRIBE", "Contact: <sip:" + kDev + "@127.0.0.1:40001>\r\n"
                                             "Expires: 3600\r\n"),
         true},
        {"200 to our INVITE, SDP", answer_text(200, "INVITE", "Contact: <sip:" + kDev + "@127.0.0.1:40001>\r\n"
                                               "Content-Type: APPLICATION/SDP\r\n", kSdp),
         true},
        {"100 Trying", replace(answer_text(100, "INVITE"), "100 OK", "100 Trying"), true},
        {"the test peers' request", sip::testutil::Request("MESSAGE", "z9hG4bKa1", "c1@x", 4, "f1", "", kKeepalive), true},
        {"URI parameters and header parameters",
         replace(replace(msg, kRuri, kRuri + ";transport=udp;lr"), ";tag=m17", ";tag=m17;x;y=1"), true},
        {"sips, no user, upper-case parameter names",
         replace(msg, "MESSAGE " + kRuri, "MESSAGE sips:gw.example-1.cn;Transport=UDP"), true},
        {"lower-case header names", replace(replace(msg, "From:", "from:"), "CSeq:", "CSEQ:"), true},
        {"no blank after the colon", replace(msg, "Call-ID: ", "Call-ID:"), true},
        {"two Vias", replace(msg, kVia, kVia + "Via: SIP/2.0/TCP 10.0.0.1;branch=z9hG4bKx\r\n"), true},
        {"Call-ID without host", replace(msg, "msg17.3@127.0.0.1", "msg17.3"), true},
        {"Content-Length without blank, tab before the value", replace(reg, "Content-Length: 0", "Content-Length:\t0"),
         true},

        // Left to the library: shapes it reads in ways of its own.
        {"display name", replace(msg, "From: <", "From: \"Cam 1\" <"), false},
        {"token display name", replace(msg, "From: <", "From: sipp <"), false},
        {"From without brackets", replace(msg, "From: <sip:" + kDev + "@3402000000>", "From: sip:" + kDev + "@3402000000"),
         false},
        {"compact forms", replace(replace(msg, "From:", "f:"), "Call-ID:", "i:"), false},
        {"folded line", replace(msg, "Max-Forwards: 70", "Max-Forwards:\r\n 70"), false},
        {"bare line feeds", "MESSAGE " + kRuri + " SIP/2.0\nVia: SIP/2.0/UDP 1.2.3.4\nContent-Length: 0\n\n", false},
        {"two Vias on one line", replace(msg, kVia, replace(kVia, "\r\n", ", SIP/2.0/UDP 10.0.0.1\r\n")), false},
        {"Via comment", replace(msg, kVia, replace(kVia, "\r\n", " (cam)\r\n")), false},
        // The library splits these at their commas into headers of their own.
        {"comma in a header the library splits", replace(msg, "Max-Forwards: 70", "Max-Forwards: 70\r\nP-Early-Media: sendrecv, gated"), false},
        {"comma in Supported", replace(msg, "Max-Forwards: 70", "Max-Forwards: 70\r\nSupported: timer, 100rel"), false},
        {"quoted tag", replace(msg, ";tag=m17", ";tag=\"m17\""), false},
        {"escaped user", replace(msg, "sip:" + kDev + "@3402000000>;tag=m17", "sip:34%2002@3402000000>;tag=m17"), false},
        {"password", replace(msg, "MESSAGE " + kRuri, "MESSAGE sip:u:pw@127.0.0.1"), false},
        {"URI headers", replace(msg, "To: <sip:34020000002000000001@3402000000>", "To: <sip:a@b?subject=x>"), false},
        {"IPv6 host", replace(msg, "MESSAGE " + kRuri, "MESSAGE sip:a@[::1]:5060"), false},
        {"tel URI", replace(msg, "MESSAGE " + kRuri, "MESSAGE tel:+861012345"), false},
        {"two Contacts on one line", replace(reg, "Contact: <sip:" + kDev + "@127.0.0.1:40001>",
                                             "Contact: <sip:a@b>, <sip:c@d>"),
         false},
        {"star Contact", replace(reg, "Contact: <sip:" + kDev + "@127.0.0.1:40001>", "Contact: *"), false},
        {"Content-Type with charset", replace(msg, "MANSCDP+xml", "MANSCDP+xml;charset=GB2312"), false},
        {"leading zero length", replace(reg, "Content-Length: 0", "Content-Length: 00"), false},
        {"no Content-Length", replace(reg, "Content-Length: 0\r\n", ""), false},
        {"Route header", replace(msg, "Max-Forwards", "Route: <sip:p@1.2.3.4;lr>\r\nMax-Forwards"), false},
        {"WWW-Authenticate", answer_text(401, "REGISTER", "WWW-Authenticate: Digest realm=\"3402000000\", nonce=\"x\"\r\n"),
         false},
        {"Basic authorization", register_text("Authorization: Basic dXNlcjpwYXNz\r\n"), false},
        {"digest with an escaped quote", register_text(replace(kDigest, "username=\"3402", "username=\"\\\"3402")),
         false},
        {"digest with a parameter of its own", register_text(replace(kDigest, "algorithm=MD5", "algorithm=MD5, x=1")),
         false},
        {"digest with quoted algorithm", register_text(replace(kDigest, "algorithm=MD5", "algorithm=\"MD5\"")), false},
        {"digest username twice", register_text(replace(kDigest, "algorithm=MD5", "username=\"x\"")), false},
        {"SIP/1.0", replace(msg, " SIP/2.0\r\n", " SIP/1.0\r\n"), false},
        {"no reason phrase", replace(answer_text(200, "MESSAGE"), "200 OK", "200 "), false},
        {"lower-case method", replace(msg, "MESSAGE sip", "message sip"), false},
        {"GBK byte in a header", replace(msg, "Max-Forwards: 70", "Subject: \xc9\xe3"), false},
        {"NUL in the header block", replace(msg, "Max-Forwards: 70", std::string("X-A: a\0b", 8)), false},
        {"header without colon", replace(msg, "Max-Forwards: 70", "Max-Forwards 70"), false},
        {"blank before the colon", replace(msg, "Max-Forwards:", "Max-Forwards :"), false},
        {"empty header value", replace(msg, "Max-Forwards: 70", "X-Empty:"), false},
        {"two From", replace(msg, "Max-Forwards: 70", "From: <sip:a@b>;tag=2"), false},
        {"two CSeq", replace(msg, "Max-Forwards: 70", "CSeq: 4 MESSAGE"), false},
        {"CSeq of 11 digits", replace(msg, "CSeq: 3 MESSAGE", "CSeq: 12345678901 MESSAGE"), false},
        {"CSeq with two blanks", replace(msg, "CSeq: 3 MESSAGE", "CSeq: 3  MESSAGE"), false},
        {"trailing blank on a Via", replace(msg, kVia, replace(kVia, "\r\n", " \r\n")), false},
        {"port of six digits", replace(msg, "127.0.0.1:5060 SIP", "127.0.0.1:650600 SIP"), false},
        {"empty parameter", replace(msg, ";rport;", ";;"), false},
        {"empty Call-ID host", replace(msg, "msg17.3@127.0.0.1", "msg17.3@"), false},
        {"body longer than its length", message_text(kKeepalive) + "tail", false},
        {"body shorter than its length", message_text(kKeepalive).substr(0, message_text(kKeepalive).size() - 3),
         false},
        {"the shortest URI in brackets", replace(msg, "To: <sip:34020000002000000001@3402000000>", "To: <sip:a>"), false},
        {"cut in the header block", msg.substr(0, 100), false},
        {"empty", "", false},
    };
    expect_rows(rows);
}

TEST(SipPlainReader, TheTortureMessagesAreReadAsLibosipReadsThem)
{
    int files = 0;
    for (const char *sub : {"valid", "invalid"}) {
        std::string dir = std::string(QORV_SIP_FIXTURES) + "/torture/" + sub;
        DIR *d = opendir(dir.c_str());
        // The test must stop here when the directory can't be opened, since readdir below needs a
        // valid handle.
        ASSERT_TRUE(d) << dir;
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            // The size is tested first because for "." the subtraction would wrap round and substr
            // would throw. With five as the least, "a.sip" is read and a bare ".sip" is not.
            if (n.size() < 5 || n.substr(n.size() - 4) != ".sip") continue;
            std::ifstream f(dir + "/" + n, std::ios::binary);
            // The braces keep this a variable. With parentheses the line could be parsed as the
            // declaration of a function.
            std::string text{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
            ++files;
            // Framed as ParseMessage frames it, and whole.
            Framing fr;
            // The fields of fr are looked at only after FindFraming returned 1. The sum then keeps
            // the compared range inside the text: 400 header bytes and a declared body of 200 in a
            // file of 500 bytes make 600, so this comparison is skipped.
            if (FindFraming(text.data(), text.size(), text.size(), fr) == 1 && fr.has_length &&
                fr.header_bytes + fr.body_bytes <= text.size()) {
                EXPECT_EQ("", ReadingDifference(text.data(), fr.header_bytes + fr.body_bytes)) << n;
            }
            // The whole file is compared as well, so bytes after the declared body, or a body cut
            // short, reach both readers.
            EXPECT_EQ("", ReadingDifference(text.data(), text.size())) << n;
        }
        closedir(d);
    }
    // An empty or misplaced set of files would otherwise pass without a single comparison.
    EXPECT_GT(files, 20);
}

// The onboarding shapes with random bytes put in, taken out or changed:
// whatever our reader still takes must read as the library reads it.
TEST(SipPlainReader, ChangedBytesAreReadAsLibosipReadsThemOrLeftToIt)
{
    // Requests and answers are both here, with and without a body, so the changes reach the start
    // lines of both kinds as well as the Authorization, Contact and Content-Type headers.
    const std::vector<std::string> seeds = {
        register_text(""), register_text(kDigest), message_text(kKeepalive), message_text(kCatalog),
        answer_text(200, "SUBSCRIBE", "Contact: <sip:" + kDev + "@127.0.0.1:40001>\r\nExpires: 3600\r\n"),
        answer_text(200, "INVITE", "Content-Type: APPLICATION/SDP\r\n", kSdp)};
    static const char kBytes[] = " \t;=\",<>@:%/.?_-~+0aAZ\r\n\\()[]*!'`";
    // The seed is fixed and the raw numbers are reduced with %, not passed through a standard
    // distribution, whose results differ between libraries. A failing input therefore comes back
    // on the next run.
    std::mt19937 rng(36);
    // Each count must end above 3000 of the 30000 rounds, a tenth. If nearly all inputs were
    // declined, the comparison would have little to work on; if nearly all were taken, the changes
    // would hardly be testing the refusals.
    int taken = 0, left = 0;
    for (int i = 0; i < 30000; ++i) {
        std::string s = seeds[rng() % seeds.size()];
        // Changes land in the header block most of the time.
        int changes = 1 + (int)(rng() % 3);
        for (int c = 0; c < changes; ++c) {
            // Positions run from 0 to half the current size, so a text of 400 bytes is changed at
            // 0 to 200. The size is read again for each change, because the one before may have
            // lengthened or shortened the text.
            size_t at = rng() % (s.size() / 2 + 1);
            // The array's size includes the closing NUL, and the minus one keeps that byte from
            // being drawn.
            char b = kBytes[rng() % (sizeof kBytes - 1)];
            switch (rng() % 3) {
            case 0:
                s.insert(s.begin() + (long)at, b);
                break;
            case 1:
                // Erasing needs an existing byte, whereas inserting may also happen at the very
                // end. As the position is at most half the size, this test matters only for an
                // empty text.
                if (at < s.size()) s.erase(at, 1);
                break;
            default:
                if (at < s.size()) s[at] = b;
                break;
            }
        }
        // Framed as the stack frames it, when it can be.
        Framing fr;
        // The full size stands when no framing is found or the body is incomplete, so such inputs
        // are compared too and not dropped.
        size_t len = s.size();
        if (FindFraming(s.data(), s.size(), s.size(), fr) == 1 && fr.has_length &&
            fr.header_bytes + fr.body_bytes <= s.size())
            len = fr.header_bytes + fr.body_bytes;
        bool took = false;
        std::string diff = ReadingDifference(s.data(), len, &took);
        // Stops at the first difference and prints exactly the bytes that were compared, so the
        // input can be made into a row of the table.
        ASSERT_EQ("", diff) << "input:\n" << s.substr(0, len);
        (took ? taken : left)++;
    }
    // Both ways are exercised.
    EXPECT_GT(taken, 3000);
    EXPECT_GT(left, 3000);
}

namespace {

// osip_from_parse's reading of an address ("" when it refuses it).
std::string library_address(const std::string &text)
{
    // The structure is allocated by osip_from_init and belongs to this function, so it is freed
    // whether or not the parse succeeds. It is dumped only after a successful parse.
    osip_from_t *f = nullptr;
    if (osip_from_init(&f) != 0) return "";
    std::string out;
    if (osip_from_parse(f, text.c_str()) == 0) sip::testutil::dump_detail::name_addr(out, "address", f);
    osip_from_free(f);
    return out;
}

// Ours: "" when declined, the same fields as the library's when taken.
void expect_address(const std::string &text, int *taken)
{
    // On success ReadNameAddr hands over a structure the caller must release with osip_from_free.
    // On refusal the pointer must still be null, or there would be something left to free. A
    // refused text is not shown to the library, because declining is allowed for any address.
    osip_from_t *f = nullptr;
    bool ok = ReadNameAddr(text, &f);
    if (!ok) {
        EXPECT_EQ(nullptr, f) << text;
        return;
    }
    // Counted through the pointer so that a caller can compare the value before and after a call
    // to learn whether this address was taken.
    ++*taken;
    std::string own;
    // The label has to be the same "address" that library_address uses, since the two dumps are
    // compared as text.
    sip::testutil::dump_detail::name_addr(own, "address", f);
    osip_from_free(f);
    EXPECT_EQ(library_address(text), own) << text;
}

}  // namespace

// The addresses our requests are built from (the service's local and
// endpoint URIs, and the shapes a caller may give) read as the library's
// osip_from_parse reads them, or left to it.
TEST(SipPlainReader, AddressesAreReadAsLibosipReadsThem)
{
    // Hides the Row of the message tests inside this function. It needs no name, as the address
    // itself is short enough to identify a failure.
    struct Row {
        std::string text;
        bool taken;
    } rows[] = {
        {"sip:34020000001320000001@192.168.1.64:5060", true},
        {"sip:34020000001320000001@3402000000", true},
        {"sip:gw.example-1.cn", true},
        {"sips:a_b.c-d~e@host", true},
        {"<sip:34020000001320000001@10.0.0.1:5060>", true},
        {"<sip:34020000001320000001@10.0.0.1:5060;transport=udp>;tag=abc;x", true},
        {"sip:a@b;transport=udp", false},  // a bare URI's parameters are the header's
        {"\"Cam\" <sip:a@b>", false},
        {"Cam <sip:a@b>", false},
        {"sip:a@[::1]:5060", false},
        {"sip:a%20b@host", false},
        {"sip:u:pw@host", false},
        {"sip:a@b?subject=x", false},
        {"tel:+8610", false},
        {"sip:a@b:123456", false},
        {"<sip:a@b", false},
        {"", false},
        {"<", false},
        {"sip:", false},
        {"sip:@host", false},
        {"sip:a@", false},
        {"sip:a@b:", false},
    };
    int taken = 0;
    osip_from_t *none = nullptr;
    // A default string_view has a null data pointer as well as no length, which the row with an
    // empty string does not cover.
    EXPECT_FALSE(ReadNameAddr(std::string_view(), &none));
    EXPECT_EQ(nullptr, none);
    for (const Row &r : rows) {
        int before = taken;
        expect_address(r.text, &taken);
        EXPECT_EQ(r.taken, taken > before) << r.text;
    }
    // Random users, hosts and ports from the characters around the plain
    // ones.
    std::mt19937 rng(7);
    static const char kPlainBytes[] = "aZ09-._~", kOddBytes[] = "+!%:;@<>=\"[] ";
    // Gives 0 to max characters, about one in eight of them from the odd set. The generator is
    // captured by reference so that its state moves on; a copy would give the same draws again.
    auto word = [&](size_t max) {
        std::string w;
        for (size_t n = rng() % (max + 1); n > 0; --n)
            w += rng() % 8 ? kPlainBytes[rng() % (sizeof kPlainBytes - 1)] : kOddBytes[rng() % (sizeof kOddBytes - 1)];
        return w;
    };
    // One round may give "sip:a0@Z9:5060", another the same in angle brackets with up to four
    // characters behind them, where header parameters stand. Either word can be empty and the port
    // runs from 0 to 99999. What should be taken is not known beforehand, so only agreement with
    // the library is checked.
    for (int i = 0; i < 5000; ++i) {
        std::string t = std::string(rng() % 2 ? "sip:" : "sips:") + word(6) + (rng() % 2 ? "@" : "") + word(6);
        if (rng() % 2) t += ":" + std::to_string(rng() % 100000);
        if (rng() % 3 == 0) t = "<" + t + ">" + word(4);
        expect_address(t, &taken);
    }
    // The table above accounts for six of these, so at least 495 of the 5000 random addresses must
    // have been taken and compared.
    EXPECT_GT(taken, 500);
}
