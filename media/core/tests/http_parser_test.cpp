// The incremental HTTP/RTSP message parser: messages cut at every byte,
// pipelining, chunked bodies, folding, the size caps, malformed input, and a
// comparison with node's llhttp on a table of requests.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "net/http_parser.h"
#include "tests/support/test_env.h"

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Lets unique_ptr release parser handles through http_parser_destroy(), so a test that leaves
// early at a failed ASSERT still frees its parser.
struct ParserDeleter {
    void operator()(http_parser_t *p) const { http_parser_destroy(p); }
};
using ParserPtr = std::unique_ptr<http_parser_t, ParserDeleter>;

// Every parser made here carries the parameter 7, which one test reads back. An invalid mode gives
// an empty pointer; the tests of refused modes call http_parser_create() directly.
ParserPtr make_parser(int mode) { return ParserPtr(http_parser_create(mode, 7)); }

// What a parser reports about one message.
struct Parsed {
    // This and the other negative start values mark what was not filled in, so an unfinished
    // message cannot be mistaken for one with version 0.0 or an empty body.
    int rc = -100;
    std::string method, uri, reason;
    int status = 0;
    std::string protocol;
    int major = -1, minor = -1;
    Headers headers;
    std::string body;
    int64_t content_length = -2;
    // Bytes the parser holds behind the finished message, as handed back through its length
    // argument.
    size_t leftover = 0;

    // The split tests rest on this comparison. A field added to Parsed has to be added here too,
    // or differences in it will go unnoticed.
    bool operator==(const Parsed &o) const
    {
        return rc == o.rc && method == o.method && uri == o.uri && reason == o.reason && status == o.status &&
               protocol == o.protocol && major == o.major && minor == o.minor && headers == o.headers &&
               body == o.body && content_length == o.content_length && leftover == o.leftover;
    }
};

// gtest uses this to print both sides when two results differ; without it a failed comparison
// would show raw bytes.
std::ostream &operator<<(std::ostream &os, const Parsed &p)
{
    os << "rc=" << p.rc << " method=" << p.method << " uri=" << p.uri << " status=" << p.status
       << " reason=" << p.reason << " proto=" << p.protocol << "/" << p.major << "." << p.minor
       << " body=[" << p.body << "] len=" << p.content_length << " left=" << p.leftover << " headers:";
    for (auto &h : p.headers) os << " [" << h.first << "=" << h.second << "]";
    return os;
}

// Copies everything out of the parser, so the result outlives it. The getters are read for a
// finished message alone; with any other code the result holds rc and the start values, and two
// failures with the same code compare equal.
Parsed collect(http_parser_t *p, int rc, size_t leftover)
{
    Parsed out;
    out.rc = rc;
    if (rc != HTTP_PARSER_DONE) return out;
    out.leftover = leftover;
    // Getters that do not apply to the kind of message return null, such as the method of a
    // response. The string then stays empty, since assigning a null pointer to it would be
    // undefined.
    if (const char *m = http_get_request_method(p)) out.method = m;
    if (const char *u = http_get_request_uri(p)) out.uri = u;
    if (const char *r = http_get_status_reason(p)) out.reason = r;
    out.status = http_get_status_code(p);
    // Room for a protocol name of 16 characters and its final zero.
    char proto[17] = {0};
    if (http_get_version(p, proto, &out.major, &out.minor) == 0) out.protocol = proto;
    for (int i = 0; i < http_get_header_count(p); ++i) {
        const char *n = nullptr, *v = nullptr;
        EXPECT_EQ(http_get_header(p, i, &n, &v), 0);
        out.headers.emplace_back(n, v);
    }
    out.content_length = http_get_content_length(p);
    size_t count = 0;
    const char *c = static_cast<const char *>(http_get_content_partial(p, &count));
    if (c) {
        // Taken with an explicit count, so a zero byte inside the body would not shorten it.
        out.body.assign(c, count);
        // A complete body is always followed by a zero byte.
        EXPECT_EQ(c[count], '\0');
    }
    return out;
}

// Feeds `msg` in the pieces given by the cut offsets (ascending), then,
// unless the message completed, a call with length 0.
Parsed feed_pieces(int mode, const std::string &msg, const std::vector<size_t> &cuts)
{
    // The cuts are offsets into msg. For a message of 10 bytes and cuts {3, 7} the parser gets the
    // ranges 0-3, 3-7 and 7-10, the last from the total size added to the list.
    ParserPtr p = make_parser(mode);
    size_t prev = 0;
    int rc = HTTP_PARSER_MORE;
    size_t n = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(msg.size());
    for (size_t end : ends) {
        n = end - prev;
        // A call with length 0 tells the parser that the input has ended, so an empty piece must
        // be skipped and not passed on.
        if (n == 0) continue;
        // The length argument works both ways: it goes in as the size of the piece and comes back
        // as the number of unparsed bytes, so it is set again for each piece.
        rc = http_parser_input(p.get(), msg.data() + prev, &n);
        prev = end;
        if (rc == HTTP_PARSER_ERROR) return collect(p.get(), rc, 0);
    }
    // Messages whose body runs to the end of the connection finish here. One that still lacks
    // bytes keeps its unfinished code, which the caller then sees in rc.
    if (rc != HTTP_PARSER_DONE) {
        n = 0;
        rc = http_parser_input(p.get(), nullptr, &n);
    }
    return collect(p.get(), rc, n);
}

// With no cuts the whole message goes in as a single call; this is the reference the split results
// are compared with.
Parsed feed_whole(int mode, const std::string &msg) { return feed_pieces(mode, msg, {}); }

// One complete message, with nothing behind it, and the mode to parse it in. The name appears in
// failure output.
struct SplitCase {
    const char *name;
    int mode;
    std::string msg;
};

std::vector<SplitCase> split_cases()
{
    // ParsedFieldsOfTheSplitCases picks entries by index (1, 2, 3, 5, 7 and 8), so new entries
    // belong at the end. Lengths must match the bodies: the 26 covers the JSON text and its CRLF,
    // and the chunk size A covers the ten characters of " pedia in ".
    return {
        {"get", HTTP_PARSER_REQUEST, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"post_length", HTTP_PARSER_REQUEST,
         "POST /v1/paas/media/device/get_live_url HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
         "application/json\r\nContent-Length: 26\r\n\r\n{\"device_id\":\"X\",\"ch\":1}\r\n"},
        {"chunked", HTTP_PARSER_REQUEST,
         "POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4;ext=1\r\nWiki\r\nA\r\n pedia in \r\n"
         "0\r\nX-Trailer: yes\r\n\r\n"},
        {"chunked_lf_lines", HTTP_PARSER_REQUEST,
         "PUT /x HTTP/1.0\nTransfer-Encoding: Chunked\n\n3 comment\r\nabc\r\n0\n\n"},
        {"folded", HTTP_PARSER_REQUEST, "GET / HTTP/1.1\r\nX-Long: one\r\n two\r\n\tthree\r\nY: z\r\n\r\n"},
        {"rtsp_describe", HTTP_PARSER_REQUEST,
         "DESCRIBE rtsp://127.0.0.1:8554/live/cam?token=abc RTSP/1.0\r\nCSeq: 2\r\nAccept: "
         "application/sdp\r\nUser-Agent: LibVLC/3.0\r\n\r\n"},
        {"response_length", HTTP_PARSER_RESPONSE,
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\nSet-Cookie: a=b\r\n\r\n"
         "{\"code\":1}\n"},
        {"response_chunked", HTTP_PARSER_RESPONSE,
         "HTTP/1.1 404 Not Found Here\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"},
        {"response_until_eof", HTTP_PARSER_RESPONSE, "HTTP/1.0 200 OK\r\nServer: t\r\n\r\nbody to the end"},
        {"rtsp_response", HTTP_PARSER_RESPONSE,
         "RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: 12345678;timeout=60\r\nContent-Length: 4\r\n\r\nv=0\n"},
    };
}

// Feeds a request one byte at a time. The message counts as finished at the LF of the blank line,
// not sooner and without a further call.
TEST(HttpParser, OneBytePerCallReturnsMoreUntilTheLastLf)
{
    const std::string msg = "GET /a HTTP/1.1\r\nHost: example\r\n\r\n";
    ParserPtr p = make_parser(HTTP_PARSER_REQUEST);
    for (size_t i = 0; i < msg.size(); ++i) {
        // Set anew for every byte, since the call overwrites it with the count of unparsed bytes.
        size_t n = 1;
        int rc = http_parser_input(p.get(), msg.data() + i, &n);
        if (i + 1 < msg.size()) {
            ASSERT_EQ(rc, HTTP_PARSER_MORE) << "at byte " << i;
        } else {
            ASSERT_EQ(rc, HTTP_PARSER_DONE);
            EXPECT_EQ(n, 0u);
        }
    }
    EXPECT_STREQ(http_get_request_method(p.get()), "GET");
    EXPECT_STREQ(http_get_request_uri(p.get()), "/a");
    char proto[17];
    int major = 0, minor = 0;
    ASSERT_EQ(http_get_version(p.get(), proto, &major, &minor), 0);
    EXPECT_STREQ(proto, "HTTP");
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 1);
    // The message spells the name "Host"; lookup does not depend on letter case.
    EXPECT_STREQ(http_get_header_by_name(p.get(), "host"), "example");
    EXPECT_EQ(http_get_content_length(p.get()), 0);
    // The value given in make_parser() travels through the parser untouched.
    EXPECT_EQ(http_parser_get_param(p.get()), 7u);
}

TEST(HttpParser, EverySplitPointParsesTheSame)
{
    for (const SplitCase &c : split_cases()) {
        SCOPED_TRACE(c.name);
        Parsed whole = feed_whole(c.mode, c.msg);
        // The reference has to be a finished message. Otherwise every cut could fail in the same
        // way and still compare equal.
        ASSERT_EQ(whole.rc, HTTP_PARSER_DONE) << whole;
        // Offsets 0 and size would leave an empty piece and repeat the uncut run, so the cuts lie
        // strictly inside the message.
        for (size_t i = 1; i < c.msg.size(); ++i) {
            Parsed split = feed_pieces(c.mode, c.msg, {i});
            ASSERT_EQ(split, whole) << "cut at " << i;
        }
        std::vector<size_t> every;
        // All inner offsets together make pieces of one byte each.
        for (size_t i = 1; i < c.msg.size(); ++i) every.push_back(i);
        ASSERT_EQ(feed_pieces(c.mode, c.msg, every), whole) << "one byte per call";
    }
}

// Two cuts can put a piece boundary on both sides of a chunk's size line, data or CRLF. The number
// of runs grows with the square of the length, so the message is kept short.
TEST(HttpParser, EveryPairOfSplitPointsOfAChunkedBody)
{
    const std::string msg =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n1;x\r\nd\r\n0\r\nT: 1\r\n\r\n";
    Parsed whole = feed_whole(HTTP_PARSER_RESPONSE, msg);
    ASSERT_EQ(whole.rc, HTTP_PARSER_DONE);
    // Chunks of 3 and 1 bytes join to "abcd"; the extension ";x" and the trailer "T: 1" are not
    // part of the body.
    EXPECT_EQ(whole.body, "abcd");
    for (size_t i = 1; i < msg.size(); ++i) {
        for (size_t j = i + 1; j < msg.size(); ++j) {
            ASSERT_EQ(feed_pieces(HTTP_PARSER_RESPONSE, msg, {i, j}), whole) << i << "," << j;
        }
    }
}

// The split tests show that all cuts give the same result; this one checks that the result is also
// right.
TEST(HttpParser, ParsedFieldsOfTheSplitCases)
{
    auto cases = split_cases();
    Parsed post = feed_whole(cases[1].mode, cases[1].msg);
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.uri, "/v1/paas/media/device/get_live_url");
    EXPECT_EQ(post.body, "{\"device_id\":\"X\",\"ch\":1}\r\n");
    EXPECT_EQ(post.content_length, 26);

    Parsed chunked = feed_whole(cases[2].mode, cases[2].msg);
    EXPECT_EQ(chunked.body, "Wiki pedia in ");
    // The length of the decoded body, 4 + 10, without size lines or line ends. The message itself
    // states no length.
    EXPECT_EQ(chunked.content_length, 14);

    Parsed lf = feed_whole(cases[3].mode, cases[3].msg);
    // Lines ended by LF alone are read here, and the word behind the chunk size "3" is ignored.
    EXPECT_EQ(lf.body, "abc");
    EXPECT_EQ(lf.major, 1);
    EXPECT_EQ(lf.minor, 0);

    Parsed rtsp = feed_whole(cases[5].mode, cases[5].msg);
    EXPECT_EQ(rtsp.method, "DESCRIBE");
    EXPECT_EQ(rtsp.uri, "rtsp://127.0.0.1:8554/live/cam?token=abc");
    EXPECT_EQ(rtsp.protocol, "RTSP");
    EXPECT_EQ(rtsp.headers.size(), 3u);

    Parsed resp = feed_whole(cases[7].mode, cases[7].msg);
    EXPECT_EQ(resp.status, 404);
    EXPECT_EQ(resp.reason, "Not Found Here");
    EXPECT_EQ(resp.body, "hello world");

    Parsed eof = feed_whole(cases[8].mode, cases[8].msg);
    EXPECT_EQ(eof.body, "body to the end");
    // No length was sent, so the parser reports the bytes it had received when the input ended.
    EXPECT_EQ(eof.content_length, 15);
}

// An RTSP client's connection: replies to its requests and the server's own
// requests in one byte stream, read by one parser.
TEST(HttpParser, EitherModeTakesRepliesAndRequestsInTurn)
{
    const std::string stream =
        "RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: DESCRIBE, SETUP\r\n\r\n"
        "GET_PARAMETER rtsp://h/s RTSP/1.0\r\nCSeq: 7\r\nSession: 12345678\r\n\r\n"
        "RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\nWWW-Authenticate: Basic realm=\"r\"\r\n\r\n"
        "ANNOUNCE rtsp://h/s RTSP/1.0\r\nCSeq: 8\r\nContent-Length: 4\r\n\r\nv=0\n";
    // What each message in the stream must report, in stream order. A null method stands for a
    // reply, and status 0 for a request.
    struct Expect {
        int mode;
        int status;
        const char *method;
        const char *cseq;
        const char *body;
    } expected[] = {
        {HTTP_PARSER_RESPONSE, 200, nullptr, "1", ""},
        {HTTP_PARSER_REQUEST, 0, "GET_PARAMETER", "7", ""},
        {HTTP_PARSER_RESPONSE, 401, nullptr, "2", ""},
        {HTTP_PARSER_REQUEST, 0, "ANNOUNCE", "8", "v=0\n"},
    };
    // Whole, and byte by byte.
    for (bool bytewise : {false, true}) {
        SCOPED_TRACE(bytewise ? "byte by byte" : "whole");
        ParserPtr p = make_parser(HTTP_PARSER_ANY);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(http_parser_get_message_mode(p.get()), HTTP_PARSER_ANY);
        size_t fed = 0;
        for (const Expect &e : expected) {
            int rc = HTTP_PARSER_MORE;
            size_t n = 0;
            // In the whole run the first round hands over the entire stream. Later rounds pass
            // length 0, which makes the parser go on with bytes it already holds.
            if (fed == stream.size() || !bytewise) {
                n = fed < stream.size() ? stream.size() - fed : 0;
                rc = http_parser_input(p.get(), stream.data() + fed, &n);
                fed = stream.size();
            }
            // Feeds single bytes until the current message is complete, leaving the next one
            // unfed. In the whole run fed already equals the stream size, so this loop is skipped.
            while (rc != HTTP_PARSER_DONE && fed < stream.size()) {
                n = 1;
                rc = http_parser_input(p.get(), stream.data() + fed++, &n);
                ASSERT_NE(rc, HTTP_PARSER_ERROR);
            }
            ASSERT_EQ(rc, HTTP_PARSER_DONE) << e.cseq;
            // Before any input the parser reports the mode it was created with; now it names the
            // kind of message just read.
            EXPECT_EQ(http_parser_get_message_mode(p.get()), e.mode);
            EXPECT_EQ(http_get_status_code(p.get()), e.status);
            if (e.method) {
                EXPECT_STREQ(http_get_request_method(p.get()), e.method);
            } else {
                EXPECT_EQ(http_get_request_method(p.get()), nullptr);
            }
            EXPECT_STREQ(http_get_header_by_name(p.get(), "cseq"), e.cseq);
            EXPECT_STREQ(static_cast<const char *>(http_get_content(p.get())), e.body);
            // Must come before the next call: it releases this message and makes the parser ready
            // for one of either kind.
            http_parser_clear_parsed_data(p.get());
        }
        EXPECT_EQ(http_parser_buffered(p.get()), 0u);
    }
    EXPECT_EQ(http_parser_create(3, 0), nullptr);
}

TEST(HttpParser, PipelinedRequestsAreParsedOneAfterAnother)
{
    const std::string first = "GET /one HTTP/1.1\r\nHost: a\r\n\r\n";
    const std::string second = "POST /two HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz";
    const std::string both = first + second;
    ParserPtr p = make_parser(HTTP_PARSER_REQUEST);
    size_t n = both.size();
    ASSERT_EQ(http_parser_input(p.get(), both.data(), &n), HTTP_PARSER_DONE);
    // The parser stops at the end of the first message and reports the rest as unparsed, though it
    // has taken those bytes into its buffer.
    EXPECT_EQ(n, second.size());
    EXPECT_STREQ(http_get_request_uri(p.get()), "/one");
    // The empty body is followed by a zero byte although the next request's
    // bytes come right behind it.
    EXPECT_STREQ(static_cast<const char *>(http_get_content(p.get())), "");

    http_parser_clear_parsed_data(p.get());
    // Clearing the parsed data drops the finished message and keeps what follows it, so the second
    // request need not be sent again.
    EXPECT_EQ(http_parser_buffered(p.get()), second.size());
    n = 0;
    // No new data is passed. The call parses what is buffered, and since that holds a full request
    // it finishes at once.
    ASSERT_EQ(http_parser_input(p.get(), nullptr, &n), HTTP_PARSER_DONE);
    EXPECT_EQ(n, 0u);
    EXPECT_STREQ(http_get_request_method(p.get()), "POST");
    EXPECT_STREQ(http_get_request_uri(p.get()), "/two");
    EXPECT_STREQ(static_cast<const char *>(http_get_content(p.get())), "xyz");
    http_parser_clear_parsed_data(p.get());
    EXPECT_EQ(http_parser_buffered(p.get()), 0u);
}

// Runs the cut through both messages. Removing chunk lines moves bytes inside the body, and the
// start of the next request must survive that wherever the input was divided.
TEST(HttpParser, PipelinedAfterChunkedBodyKeepsTheNextMessage)
{
    const std::string first = "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n";
    const std::string second = "GET /next HTTP/1.1\r\n\r\n";
    const std::string both = first + second;
    for (size_t cut = 1; cut < both.size(); ++cut) {
        ParserPtr p = make_parser(HTTP_PARSER_REQUEST);
        size_t n = cut;
        int rc = http_parser_input(p.get(), both.data(), &n);
        // A cut inside the first message leaves it unfinished, and the remaining bytes complete it
        // with the second one behind.
        if (rc != HTTP_PARSER_DONE) {
            n = both.size() - cut;
            rc = http_parser_input(p.get(), both.data() + cut, &n);
        } else {
            // The first message was complete before the cut. Its parsed data has not been cleared,
            // so the extra bytes are added behind it: the call reports the same message again and
            // more returns the full size of the second.
            size_t more = both.size() - cut;
            rc = http_parser_input(p.get(), both.data() + cut, &more);
            n = more;
        }
        ASSERT_EQ(rc, HTTP_PARSER_DONE) << cut;
        ASSERT_EQ(n, second.size()) << cut;
        EXPECT_STREQ(static_cast<const char *>(http_get_content(p.get())), "ab");
        http_parser_clear_parsed_data(p.get());
        n = 0;
        ASSERT_EQ(http_parser_input(p.get(), nullptr, &n), HTTP_PARSER_DONE) << cut;
        EXPECT_STREQ(http_get_request_uri(p.get()), "/next");
    }
}

// Chunked coding takes precedence over the stated length of 99, so the message ends at the zero
// chunk and reports 4.
TEST(HttpParser, ChunkedBodyOfFourLetters)
{
    Parsed r = feed_whole(HTTP_PARSER_REQUEST,
                          "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 99\r\n\r\n4\r\nWiki\r\n0\r\n\r\n");
    ASSERT_EQ(r.rc, HTTP_PARSER_DONE) << r;
    EXPECT_EQ(r.body, "Wiki");
    EXPECT_EQ(r.content_length, 4);
}

TEST(HttpParser, FoldedHeaderJoinsWithSpaces)
{
    ParserPtr p = make_parser(HTTP_PARSER_REQUEST);
    const std::string msg = "GET / HTTP/1.1\r\nX-A: one\r\n   two  \r\n\tthree\r\nX-Empty:\r\n  late\r\n\r\n";
    size_t n = msg.size();
    ASSERT_EQ(http_parser_input(p.get(), msg.data(), &n), HTTP_PARSER_DONE);
    // The CRLF and the leading blanks of each continuation become spaces.
    EXPECT_STREQ(http_get_header_by_name(p.get(), "x-a"), "one     two     three");
    // The value begins on the continuation line, so the spaces that come from folding are at its
    // front and are trimmed.
    EXPECT_STREQ(http_get_header_by_name(p.get(), "X-Empty"), "late");
    EXPECT_EQ(http_get_header_count(p.get()), 2);
}

// Values are trimmed of blanks on both sides, and names and the word "Close" match in any letter
// case. A header that was not sent gives a null pointer.
TEST(HttpParser, HeaderAccess)
{
    ParserPtr p = make_parser(HTTP_PARSER_RESPONSE);
    const std::string msg =
        "HTTP/1.1 302 Found\r\nContent-Length:   0  \r\nConnection: Close\r\nLocation: http://h/x\r\n"
        "Content-Encoding: gzip\r\nSet-Cookie: s=1\r\nX-Num: 1234\r\nX-Neg: -17\r\nX-Text: abc\r\n"
        "Content-Type: text/plain\r\n\r\n";
    size_t n = msg.size();
    ASSERT_EQ(http_parser_input(p.get(), msg.data(), &n), HTTP_PARSER_DONE);
    EXPECT_EQ(http_get_status_code(p.get()), 302);
    EXPECT_STREQ(http_get_status_reason(p.get()), "Found");
    EXPECT_EQ(http_get_request_method(p.get()), nullptr);
    EXPECT_STREQ(http_get_header_by_name(p.get(), "content-length"), "0");
    EXPECT_EQ(http_get_connection(p.get()), 1);
    EXPECT_STREQ(http_get_location(p.get()), "http://h/x");
    EXPECT_STREQ(http_get_content_encoding(p.get()), "gzip");
    EXPECT_STREQ(http_get_cookie(p.get()), "s=1");
    EXPECT_STREQ(http_get_content_type(p.get()), "text/plain");
    EXPECT_EQ(http_get_transfer_encoding(p.get()), nullptr);
    int v = 0;
    EXPECT_EQ(http_get_header_by_name2(p.get(), "X-NUM", &v), 0);
    EXPECT_EQ(v, 1234);
    EXPECT_EQ(http_get_header_by_name2(p.get(), "x-neg", &v), 0);
    EXPECT_EQ(v, -17);
    // The return code says that the header exists, not that it holds a number. Text without digits
    // gives 0, which cannot be told apart from a real 0.
    EXPECT_EQ(http_get_header_by_name2(p.get(), "x-text", &v), 0);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(http_get_header_by_name2(p.get(), "x-missing", &v), -1);
    EXPECT_EQ(http_get_header_by_name(p.get(), "x-missing"), nullptr);
    const char *name = nullptr, *value = nullptr;
    EXPECT_EQ(http_get_header(p.get(), 0, &name, &value), 0);
    EXPECT_STREQ(name, "Content-Length");
    // The message has nine headers, so valid indexes run from 0 to 8. Both ends are checked with
    // the first index past the last and with -1.
    EXPECT_EQ(http_get_header(p.get(), 9, &name, &value), 22);
    EXPECT_EQ(http_get_header(p.get(), -1, &name, &value), 22);
}

// Without a length the status and the protocol decide where a response ends. Codes 204, 304 and
// 100 end at the blank line, and a 200 over HTTP runs until the input ends. A Content-Length of -1
// counts as not given, while -7 gives an empty body.
TEST(HttpParser, ResponseBodiesWithoutLength)
{
    struct Case {
        const char *msg;
        // The code after the bytes went in and before the end of input is signalled.
        // HTTP_PARSER_BODY means that the parser would take more body.
        int rc_before_eof;
        const char *body;
    } cases[] = {
        {"HTTP/1.1 204 No Content\r\nServer: x\r\n\r\n", HTTP_PARSER_DONE, ""},
        {"HTTP/1.1 304 Not Modified\r\n\r\n", HTTP_PARSER_DONE, ""},
        {"HTTP/1.1 100 Continue\r\n\r\n", HTTP_PARSER_DONE, ""},
        {"HTTP/1.1 200 OK\r\n\r\npartial", HTTP_PARSER_BODY, "partial"},
        {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nrest", HTTP_PARSER_BODY, "rest"},
        {"HTTP/1.1 200 OK\r\nContent-Length: -7\r\n\r\n", HTTP_PARSER_DONE, ""},
        {"HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", HTTP_PARSER_DONE, "ok"},
        // An RTSP reply without Content-Length has no body (RFC 2326 4.3).
        {"RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: 12345678\r\n\r\n", HTTP_PARSER_DONE, ""},
        {"rtsp/1.0 401 Unauthorized\r\nCSeq: 2\r\nWWW-Authenticate: Basic realm=\"r\"\r\n\r\n", HTTP_PARSER_DONE, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.msg);
        ParserPtr p = make_parser(HTTP_PARSER_RESPONSE);
        size_t n = strlen(c.msg);
        int rc = http_parser_input(p.get(), c.msg, &n);
        ASSERT_EQ(rc, c.rc_before_eof);
        if (rc == HTTP_PARSER_BODY) {
            // While the end is still open, the length is the number of body bytes received so far.
            EXPECT_EQ(http_get_content_length(p.get()), (int64_t)strlen(c.body));
            n = 0;
            // Length 0 marks the end of the connection, and for a body of open length that is what
            // completes the message.
            ASSERT_EQ(http_parser_input(p.get(), nullptr, &n), HTTP_PARSER_DONE);
        }
        EXPECT_STREQ(static_cast<const char *>(http_get_content(p.get())), c.body);
        EXPECT_EQ(http_get_content_length(p.get()), (int64_t)strlen(c.body));
    }
}

// A body with a stated length is finished by its last byte alone. Signalling the end of input
// after 5 of 10 bytes leaves it unfinished.
TEST(HttpParser, BodyStillArrivingReturnsTwo)
{
    ParserPtr p = make_parser(HTTP_PARSER_REQUEST);
    const std::string head = "POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\n01234";
    size_t n = head.size();
    ASSERT_EQ(http_parser_input(p.get(), head.data(), &n), HTTP_PARSER_BODY);
    size_t count = 0;
    const char *c = static_cast<const char *>(http_get_content_partial(p.get(), &count));
    EXPECT_EQ(std::string(c, count), "01234");
    // With a Content-Length the getter gives the stated size, even while just five bytes are
    // there.
    EXPECT_EQ(http_get_content_length(p.get()), 10);
    n = 0;
    EXPECT_EQ(http_parser_input(p.get(), nullptr, &n), HTTP_PARSER_BODY);
    // Seven bytes for a gap of five: "56789" completes the body and "GE" is reported as belonging
    // to the next message.
    n = 7;
    ASSERT_EQ(http_parser_input(p.get(), "56789GE", &n), HTTP_PARSER_DONE);
    EXPECT_EQ(n, 2u);
    EXPECT_STREQ(static_cast<const char *>(http_get_content(p.get())), "0123456789");
}

// Each row has one defect and the error code for the part it is in: first line, header block or
// chunk framing. Two different Content-Length values and a transfer coding other than chunked
// count as header errors, because the end of the body would be uncertain.
TEST(HttpParser, MalformedInputIsRefusedAndStaysRefused)
{
    struct Case {
        int mode;
        const char *msg;
        int error;
    } cases[] = {
        {HTTP_PARSER_REQUEST, "GET /a\r\n\r\n", HTTP_PARSER_E_FIRST_LINE},
        {HTTP_PARSER_REQUEST, "GET HTTP/1.1\r\n\r\n", HTTP_PARSER_E_FIRST_LINE},
        {HTTP_PARSER_REQUEST, "GET /a HTTP\r\n\r\n", HTTP_PARSER_E_FIRST_LINE},
        {HTTP_PARSER_REQUEST, "GET /a FOO/x.y\r\n\r\n", HTTP_PARSER_E_FIRST_LINE},
        {HTTP_PARSER_REQUEST, "G(T /a HTTP/1.1\r\n\r\n", HTTP_PARSER_E_FIRST_LINE},
        {HTTP_PARSER_REQUEST, "GET /a\x01 HTTP/1.1\r\n\r\n", HTTP_PARSER_E_FIRST_LINE},
        {HTTP_PARSER_REQUEST, "GET /a HTTP/1.1\rX\n\r\n", HTTP_PARSER_E_FIRST_LINE},
        {HTTP_PARSER_REQUEST, "GET /a HTTP/1.1\r\nNoColon\r\n\r\n", HTTP_PARSER_E_HEADER},
        {HTTP_PARSER_REQUEST, "GET /a HTTP/1.1\r\n: empty-name\r\n\r\n", HTTP_PARSER_E_HEADER},
        {HTTP_PARSER_REQUEST, "GET /a HTTP/1.1\r\nBad Name: x\r\n\r\n", HTTP_PARSER_E_HEADER},
        {HTTP_PARSER_REQUEST, "GET /a HTTP/1.1\r\n folded-first: x\r\n\r\n", HTTP_PARSER_E_HEADER},
        {HTTP_PARSER_REQUEST, "GET /a HTTP/1.1\r\nA: b\rc\r\n\r\n", HTTP_PARSER_E_HEADER},
        {HTTP_PARSER_REQUEST, "POST /a HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", HTTP_PARSER_E_HEADER},
        {HTTP_PARSER_REQUEST, "POST /a HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
         HTTP_PARSER_E_HEADER},
        {HTTP_PARSER_REQUEST, "POST /a HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", HTTP_PARSER_E_HEADER},
        {HTTP_PARSER_REQUEST, "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", HTTP_PARSER_E_CHUNK},
        {HTTP_PARSER_REQUEST, "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n\r\n", HTTP_PARSER_E_CHUNK},
        {HTTP_PARSER_REQUEST, "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabX\r\n",
         HTTP_PARSER_E_CHUNK},
        {HTTP_PARSER_REQUEST, "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2x\r\nab\r\n", HTTP_PARSER_E_CHUNK},
        {HTTP_PARSER_RESPONSE, "HTTP/1.1 20 OK\r\n\r\n", HTTP_PARSER_E_FIRST_LINE},
        {HTTP_PARSER_RESPONSE, "HTTP/1.1 2000 OK\r\n\r\n", HTTP_PARSER_E_FIRST_LINE},
        {HTTP_PARSER_RESPONSE, "HTTP/1.1 abc OK\r\n\r\n", HTTP_PARSER_E_FIRST_LINE},
        {HTTP_PARSER_RESPONSE, "HTTPXX/1.1 200 OK\r\n\r\n", HTTP_PARSER_E_FIRST_LINE},
        {HTTP_PARSER_RESPONSE, "HTTP 200 OK\r\n\r\n", HTTP_PARSER_E_FIRST_LINE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.msg);
        ParserPtr p = make_parser(c.mode);
        size_t n = strlen(c.msg);
        ASSERT_EQ(http_parser_input(p.get(), c.msg, &n), HTTP_PARSER_ERROR);
        EXPECT_EQ(http_parser_get_error(p.get()), c.error);
        // A malformed parser stays malformed until it is cleared.
        n = 2;
        EXPECT_EQ(http_parser_input(p.get(), "\r\n", &n), HTTP_PARSER_ERROR);
        // Getters give nothing for a refused message, even where the method itself was well
        // formed.
        EXPECT_EQ(http_get_request_method(p.get()), nullptr);
        // Unlike http_parser_clear_parsed_data(), which keeps unparsed bytes for the next message,
        // this is used to reset the parser after an error.
        http_parser_clear(p.get());
        // The reply is a 204 because it has no body and is therefore finished by its blank line.
        const char *ok = c.mode == HTTP_PARSER_REQUEST ? "GET / HTTP/1.1\r\n\r\n" : "HTTP/1.1 204 x\r\n\r\n";
        n = strlen(ok);
        EXPECT_EQ(http_parser_input(p.get(), ok, &n), HTTP_PARSER_DONE);
    }
}

// The method ends at the first blank and the protocol starts after the last one that separates
// words, so whatever is between them is the URI, spaces included. Blank lines before a message and
// blanks after the version are ignored.
TEST(HttpParser, LenientFormsThatAreAccepted)
{
    struct Case {
        const char *msg;
        const char *method;
        const char *uri;
    } cases[] = {
        {"\r\n\r\nGET /after-blank-lines HTTP/1.1\r\n\r\n", "GET", "/after-blank-lines"},
        {"GET /with space inside HTTP/1.1\r\n\r\n", "GET", "/with space inside"},
        {"GET\t/tabs\tHTTP/1.1  \r\n\r\n", "GET", "/tabs"},
        {"OPTIONS * RTSP/1.0\nCSeq: 1\n\n", "OPTIONS", "*"},
        {"GET_PARAMETER rtsp://h/s RTSP/1.0\r\nCSeq: 9\r\n\r\n", "GET_PARAMETER", "rtsp://h/s"},
    };
    for (const Case &c : cases) {
        Parsed r = feed_whole(HTTP_PARSER_REQUEST, c.msg);
        ASSERT_EQ(r.rc, HTTP_PARSER_DONE) << c.msg;
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.uri, c.uri);
    }
}

// The limit must apply to the running total and not to a single call: each piece is 1 KiB, and the
// line has no end the parser could wait for.
TEST(HttpParser, HeaderBlockCapHoldsWhenFedInPieces)
{
    ParserPtr p = make_parser(HTTP_PARSER_REQUEST);
    std::string head = "GET / HTTP/1.1\r\n";
    size_t n = head.size();
    ASSERT_EQ(http_parser_input(p.get(), head.data(), &n), HTTP_PARSER_MORE);
    // One endless header line, 1 KiB at a time.
    std::string piece(1024, 'a');
    // Gives the first piece a header name and its colon. In later pieces the same two characters
    // just fall inside the value.
    piece[0] = 'X';
    piece[1] = ':';
    int rc = HTTP_PARSER_MORE;
    size_t fed = head.size();
    // The second condition ends the loop at four times the limit, so a parser without a limit
    // would fail the test instead of growing for ever.
    while (rc == HTTP_PARSER_MORE && fed < 4 * HTTP_PARSER_MAX_HEADER_SIZE) {
        n = piece.size();
        rc = http_parser_input(p.get(), piece.data(), &n);
        fed += piece.size();
    }
    ASSERT_EQ(rc, HTTP_PARSER_ERROR);
    EXPECT_EQ(http_parser_get_error(p.get()), HTTP_PARSER_E_HEADER_TOO_LARGE);
    // The refusal has to come in the very piece that crosses the limit, hence a tolerance of one
    // piece.
    EXPECT_LE(fed, (size_t)HTTP_PARSER_MAX_HEADER_SIZE + piece.size());
}

// The limit is inclusive and counts the whole block, from the first line to the final blank line.
// The value is padded so that first line, header and tail add up to exactly that size.
TEST(HttpParser, HeaderBlockAtTheCapIsAccepted)
{
    std::string msg = "GET / HTTP/1.1\r\nX: ";
    const std::string tail = "\r\n\r\n";
    msg += std::string(HTTP_PARSER_MAX_HEADER_SIZE - msg.size() - tail.size(), 'v') + tail;
    ASSERT_EQ(msg.size(), (size_t)HTTP_PARSER_MAX_HEADER_SIZE);
    EXPECT_EQ(feed_whole(HTTP_PARSER_REQUEST, msg).rc, HTTP_PARSER_DONE);
    std::string over = msg;
    // The first line takes 16 bytes and "X: " three more, so offset 20 lies within the value. The
    // message stays well formed and is one byte too long.
    over.insert(20, "v");
    ParserPtr p = make_parser(HTTP_PARSER_REQUEST);
    size_t n = over.size();
    EXPECT_EQ(http_parser_input(p.get(), over.data(), &n), HTTP_PARSER_ERROR);
    EXPECT_EQ(http_parser_get_error(p.get()), HTTP_PARSER_E_HEADER_TOO_LARGE);
}

TEST(HttpParser, HeaderCountCap)
{
    // Builds headers H0, H1 and so on with distinct names, so the last name shows that none was
    // dropped or replaced.
    auto request_with = [](int count) {
        std::string msg = "GET / HTTP/1.1\r\n";
        for (int i = 0; i < count; ++i) msg += "H" + std::to_string(i) + ": v\r\n";
        return msg + "\r\n";
    };
    Parsed ok = feed_whole(HTTP_PARSER_REQUEST, request_with(HTTP_PARSER_MAX_HEADERS));
    ASSERT_EQ(ok.rc, HTTP_PARSER_DONE);
    EXPECT_EQ(ok.headers.size(), (size_t)HTTP_PARSER_MAX_HEADERS);
    EXPECT_EQ(ok.headers.back().first, "H" + std::to_string(HTTP_PARSER_MAX_HEADERS - 1));

    ParserPtr p = make_parser(HTTP_PARSER_REQUEST);
    // One header more than the limit; it is refused as a whole rather than parsed with the surplus
    // left out.
    std::string over = request_with(HTTP_PARSER_MAX_HEADERS + 1);
    size_t n = over.size();
    EXPECT_EQ(http_parser_input(p.get(), over.data(), &n), HTTP_PARSER_ERROR);
    EXPECT_EQ(http_parser_get_error(p.get()), HTTP_PARSER_E_TOO_MANY_HEADERS);
}

// No body bytes are sent in the table, so a refusal must come from the announced size. Chunk sizes
// are hexadecimal: 65 is 101 and exceeds the cap of 100, while 32 is 50 and fits. A length equal
// to the cap is accepted. The long digit strings do not fit in 64 bits and must be refused as too
// large rather than wrap to a small number.
TEST(HttpParser, BodyCapRefusesBeforeBuffering)
{
    struct Case {
        const char *msg;
        size_t cap;
        int rc;
        int error;
    } cases[] = {
        {"POST / HTTP/1.1\r\nContent-Length: 101\r\n\r\n", 100, HTTP_PARSER_ERROR, HTTP_PARSER_E_BODY_TOO_LARGE},
        {"POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n", 100, HTTP_PARSER_BODY, HTTP_PARSER_OK},
        {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999999\r\n\r\n", 0, HTTP_PARSER_ERROR,
         HTTP_PARSER_E_BODY_TOO_LARGE},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n65\r\n", 100, HTTP_PARSER_ERROR,
         HTTP_PARSER_E_BODY_TOO_LARGE},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffffffffff\r\n", 0, HTTP_PARSER_ERROR,
         HTTP_PARSER_E_BODY_TOO_LARGE},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n32\r\n", 100, HTTP_PARSER_MORE, HTTP_PARSER_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.msg);
        ParserPtr p = make_parser(HTTP_PARSER_REQUEST);
        http_parser_set_max_content(p.get(), c.cap);
        size_t n = strlen(c.msg);
        EXPECT_EQ(http_parser_input(p.get(), c.msg, &n), c.rc);
        EXPECT_EQ(http_parser_get_error(p.get()), c.error);
    }

    // Chunks that add up to more than the cap.
    ParserPtr p = make_parser(HTTP_PARSER_REQUEST);
    http_parser_set_max_content(p.get(), 100);
    std::string msg = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    // 28 in hexadecimal is 40. Two chunks make 80 and are within the cap; the third would make
    // 120, so the sum is what has to be checked.
    for (int i = 0; i < 3; ++i) msg += "28\r\n" + std::string(40, 'x') + "\r\n";
    size_t n = msg.size();
    EXPECT_EQ(http_parser_input(p.get(), msg.data(), &n), HTTP_PARSER_ERROR);
    EXPECT_EQ(http_parser_get_error(p.get()), HTTP_PARSER_E_BODY_TOO_LARGE);
}

// The cap used by parsers that were given none of their own. The response states no length, so the
// limit is met by counting: 11 body bytes against 10.
TEST(HttpParser, ProcessWideContentCap)
{
    EXPECT_EQ(http_get_max_size(), (size_t)HTTP_PARSER_DEFAULT_MAX_CONTENT);
    http_set_max_size(10);
    EXPECT_EQ(http_get_max_size(), 10u);
    ParserPtr p = make_parser(HTTP_PARSER_RESPONSE);
    const char *msg = "HTTP/1.1 200 OK\r\n\r\n0123456789A";
    size_t n = strlen(msg);
    EXPECT_EQ(http_parser_input(p.get(), msg, &n), HTTP_PARSER_ERROR);
    EXPECT_EQ(http_parser_get_error(p.get()), HTTP_PARSER_E_BODY_TOO_LARGE);
    // 0 brings back the default. The setting belongs to the whole process, so leaving it at 10
    // would make later tests fail. The checks above are EXPECT, not ASSERT, so that this line is
    // reached even when one fails.
    http_set_max_size(0);
    EXPECT_EQ(http_get_max_size(), (size_t)HTTP_PARSER_DEFAULT_MAX_CONTENT);
}

TEST(HttpParser, ManyTinyChunksKeepTheBufferSmall)
{
    ParserPtr p = make_parser(HTTP_PARSER_REQUEST);
    std::string head = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    size_t n = head.size();
    ASSERT_EQ(http_parser_input(p.get(), head.data(), &n), HTTP_PARSER_MORE);
    // 27 bytes on the wire for one byte of body, so 20000 chunks are 540000 raw bytes and 20000
    // decoded ones.
    const std::string chunk = "1;some-extension=value\r\nz\r\n";
    std::string expected;
    for (int i = 0; i < 20000; ++i) {
        n = chunk.size();
        ASSERT_EQ(http_parser_input(p.get(), chunk.data(), &n), HTTP_PARSER_MORE);
        expected += 'z';
    }
    // Only the decoded bytes are kept, not the raw chunk lines.
    EXPECT_LE(http_parser_buffered(p.get()), head.size() + expected.size() + chunk.size());
    n = 5;
    ASSERT_EQ(http_parser_input(p.get(), "0\r\n\r\n", &n), HTTP_PARSER_DONE);
    EXPECT_EQ(http_get_content_length(p.get()), (int64_t)expected.size());
    // Built from the bare pointer, so it also depends on the zero byte behind the finished body.
    EXPECT_EQ(std::string(static_cast<const char *>(http_get_content(p.get()))), expected);
}

TEST(HttpParser, LargeBodyInManyPieces)
{
    // The 17 extra bytes keep the size from being a multiple of the 64 KiB piece, so the last
    // piece is a short one.
    const size_t body_len = 3 * 1024 * 1024 + 17;
    std::string body(body_len, '\0');
    // The letters repeat every 26 bytes, and 65536 leaves a remainder of 16 when divided by 26. A
    // lost, doubled or misplaced piece therefore shows in the comparison.
    for (size_t i = 0; i < body_len; ++i) body[i] = (char)('a' + i % 26);
    std::string msg = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_len) + "\r\n\r\n" + body;
    ParserPtr p = make_parser(HTTP_PARSER_RESPONSE);
    size_t pos = 0;
    int rc = HTTP_PARSER_MORE;
    while (pos < msg.size()) {
        size_t n = std::min<size_t>(65536, msg.size() - pos);
        rc = http_parser_input(p.get(), msg.data() + pos, &n);
        // The size is worked out again from the unchanged pos, because the call has replaced n
        // with the count of unparsed bytes.
        pos += std::min<size_t>(65536, msg.size() - pos);
        if (pos < msg.size()) {
            ASSERT_NE(rc, HTTP_PARSER_ERROR);
        }
    }
    ASSERT_EQ(rc, HTTP_PARSER_DONE);
    size_t count = 0;
    const char *c = static_cast<const char *>(http_get_content_partial(p.get(), &count));
    ASSERT_EQ(count, body_len);
    EXPECT_TRUE(memcmp(c, body.data(), body_len) == 0);
}

// Misuse has to give an error code or an empty result, not a crash. A null buffer is accepted with
// length 0 alone, the form that signals the end of input.
TEST(HttpParser, BadArgumentsAndUnparsedGetters)
{
    EXPECT_EQ(http_parser_create(5, 0), nullptr);
    EXPECT_EQ(http_parser_destroy(nullptr), 0);
    ParserPtr p = make_parser(HTTP_PARSER_REQUEST);
    size_t n = 3;
    EXPECT_EQ(http_parser_input(p.get(), nullptr, &n), HTTP_PARSER_ERROR);
    EXPECT_EQ(http_parser_input(p.get(), "GET", nullptr), HTTP_PARSER_ERROR);
    EXPECT_EQ(http_get_request_method(p.get()), nullptr);
    EXPECT_EQ(http_get_content(p.get()), nullptr);
    EXPECT_EQ(http_get_header_count(p.get()), 0);
    EXPECT_EQ(http_get_header_by_name(p.get(), "Host"), nullptr);
    char proto[17];
    // No message has been parsed yet, so the call fails; null pointers for the numbers are passed
    // on purpose.
    EXPECT_EQ(http_get_version(p.get(), proto, nullptr, nullptr), -1);
    EXPECT_EQ(http_get_request_method(nullptr), nullptr);
    EXPECT_EQ(http_get_status_code(nullptr), 0);
}

// Three kinds of answer: a phrase, an empty text for gaps such as 419 or 512 that lie between
// known codes, and "unknown" for codes past the end of their hundred, such as 104 or 209, or
// outside the range. The texts are compared exactly, so changing a phrase means changing this
// table.
TEST(HttpParser, ReasonPhrases)
{
    struct Case {
        int code;
        const char *text;
    } cases[] = {
        {100, "Continue"},
        {102, "Processing"},
        {103, "Early Hints"},
        {104, "unknown"},
        {200, "OK"},
        {208, "Already Reported"},
        {209, "unknown"},
        {301, "Move Permanently"},
        {308, "Permanent Redirect"},
        {404, "Not Found"},
        {418, "I'm a teapot"},
        {419, ""},
        {427, ""},
        {430, ""},
        {431, "Request Header Fields Too Large"},
        {432, "unknown"},
        {500, "Internal Server Error"},
        {512, ""},
        {513, "Message Too Large"},
        {514, "unknown"},
        {600, "unknown"},
        {0, "unknown"},
        {-1, "unknown"},
    };
    for (const Case &c : cases) EXPECT_STREQ(http_reason_phrase(c.code), c.text) << c.code;
}

// ---- Comparison with node's llhttp ----

std::string to_hex(const std::string &s)
{
    static const char *digits = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: with a signed char a byte such as 0xff would give a negative
    // index into digits.
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Reverses to_hex() two digits at a time, so "0a" becomes one LF. A single digit left at the end
// is dropped, and a character that is no hexadecimal digit at the start of a pair makes std::stoi
// throw.
std::string from_hex(const std::string &h)
{
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out += (char)std::stoi(h.substr(i, 2), nullptr, 16);
    return out;
}

// Reads one message in hexadecimal per line from its first argument and writes one JSON object per
// line, in the same order, to its second. Method, URL, headers and body are gathered from llhttp's
// callbacks, which may deliver long header blocks in several parts. Trailers are left out, as our
// parser does not list them among the headers either. The raw string passes the backslashes on to
// node unchanged.
const char *kNodeScript = R"JS(
const fs = require('fs');
const { HTTPParser, methods } = require('_http_common');
// node's method table lists the HTTP methods only; learn the numbers llhttp
// gives the RTSP ones.
const names = Object.assign({}, methods);
for (const m of ['DESCRIBE', 'ANNOUNCE', 'SETUP', 'PLAY', 'PAUSE', 'TEARDOWN', 'GET_PARAMETER',
                 'SET_PARAMETER', 'REDIRECT', 'RECORD']) {
  const q = new HTTPParser();
  q.initialize(HTTPParser.REQUEST, {});
  q[HTTPParser.kOnHeadersComplete] = (maj, min, h, method) => { if (names[method] === undefined) names[method] = m; };
  q.execute(Buffer.from(m + ' rtsp://h/ RTSP/1.0\r\n\r\n'));
}
const lines = fs.readFileSync(process.argv[2], 'utf8').split('\n').filter(l => l.length > 0);
const out = [];
for (const line of lines) {
  const buf = Buffer.from(line, 'hex');
  const p = new HTTPParser();
  p.initialize(HTTPParser.REQUEST, {});
  const r = { ok: true, complete: false, method: '', url: '', headers: [], body: '' };
  let headers = [];
  const bodies = [];
  let inTrailer = false;
  // Called for long header blocks before they complete, and for trailers.
  p[HTTPParser.kOnHeaders] = (h, url) => { if (!inTrailer) { headers = headers.concat(h); r.url += url; } };
  p[HTTPParser.kOnHeadersComplete] = (maj, min, h, method, url) => {
    inTrailer = true;
    if (h) headers = headers.concat(h);
    if (url) r.url += url;
    r.method = names[method] || '';
  };
  p[HTTPParser.kOnBody] = (b) => { bodies.push(Buffer.from(b)); };
  p[HTTPParser.kOnMessageComplete] = () => { if (!r.complete) { r.complete = true; } };
  const res = p.execute(buf);
  if (res instanceof Error) r.ok = false;
  r.headers = headers;
  r.body = Buffer.concat(bodies).toString('hex');
  out.push(JSON.stringify(r));
}
fs.writeFileSync(process.argv[3], out.join('\n') + '\n');
)JS";

// A request and how the two parsers are expected to relate. By default they must agree in full,
// and the last two flags are read just when differs is set.
struct DiffCase {
    std::string msg;
    // When set, our parser and llhttp are known to differ on purpose:
    // whether each side takes the message whole is asserted instead.
    bool differs = false;
    bool we_accept = false;
    bool llhttp_accepts = false;
};

std::vector<DiffCase> diff_cases()
{
    // Rows without flags must give the same outcome on both sides, including the two that are cut
    // short, where neither side may report an error or a finished message. In the rows with flags,
    // the order is differs, we_accept, llhttp_accepts, and a flag left out is false. No message
    // may be empty, since the script skips empty lines and results would then pair with the wrong
    // case.
    std::vector<DiffCase> v = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n"},
        {"GET /path?x=1&y=%20 HTTP/1.0\r\nUser-Agent: curl/8\r\nAccept: */*\r\n\r\n"},
        {"POST /v1/paas/playhub/disconnect HTTP/1.1\r\nAuthorization: Bearer abc.def.ghi\r\n"
         "Content-Length: 15\r\nContent-Type: application/json\r\n\r\n{\"user_id\":\"u\"}"},
        {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
        {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;name=value\r\nhello\r\n0\r\nT: x\r\n\r\n"},
        {"PUT /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n"},
        {"DELETE /item/7 HTTP/1.1\r\nX-Empty:\r\nX-Spaces:    padded   \r\n\r\n"},
        {"DESCRIBE rtsp://127.0.0.1/live/s?token=t RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\n\r\n"},
        {"OPTIONS rtsp://127.0.0.1:554/live RTSP/1.0\r\nCSeq: 1\r\n\r\n"},
        {"SETUP rtsp://h/live/s/trackID=0 RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n"},
        {"PLAY rtsp://h/live/s RTSP/1.0\r\nCSeq: 4\r\nSession: 1234\r\nRange: npt=0.000-\r\n\r\n"},
        {"POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nab"},  // incomplete body
        {"GET /incomplete HTTP/1.1\r\nHost: x\r\n"},          // incomplete header block
        {"GET /a HTTP/1.1\r\nNo colon here\r\n\r\n"},
        {"GET /a HTTP/1.1\r\n: x\r\n\r\n"},
        {"GET /a HTTP/1.1\r\nBad Name: x\r\n\r\n"},
        {"GET /a HTTP/1.1\r\nA: b\x01\r\n\r\n"},
        {"GET /a HTTP/1.1\r\nA: b\rc\r\n\r\n"},
        {"G@T /a HTTP/1.1\r\n\r\n"},
        {"GET /a HTTP/9\r\n\r\n"},
        {"GET /a HTTP/1.1\rX\r\n\r\n"},
        {"POST /x HTTP/1.1\r\nContent-Length: abc\r\n\r\n"},
        {"POST /x HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
        {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n"},
        {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcde\r\n0\r\n\r\n"},
        {"POST /x HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n"},
        {"GET /a HTTP/1.1\r\nA: b\x7f\r\n\r\n"},
        // Deliberate differences.
        {"GET /a HTTP/1.1\nHost: lf-only\n\n", true, true, false},     // LF alone ends a line
        {"GET /a\r\n\r\n", true, false, true},                       // no HTTP/0.9 requests
        {"GET /a HTTP/1.1\r\nX: one\r\n two\r\n\r\n", true, true},       // folding is joined
        {"GET /with space HTTP/1.1\r\n\r\n", true, true},                // blanks stay in the URI
        {"FROBNICATE /a HTTP/1.1\r\n\r\n", true, true},                  // any token is a method
        {"POST /x HTTP/1.1\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n", true,
         true},                                                          // chunked wins over the length
        {"POST /x HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", true, true},  // same length twice
    };
    return v;
}

// Writes the cases and the script to a temporary directory, runs node once for all of them, and
// then parses each case here for comparison with its line of output.
TEST(HttpParser, AgreesWithNodeLlhttp)
{
    // A missing program gives a non-zero exit code, and the test is skipped instead of failing on
    // machines without node.
    if (qorv::test::run_command("node --version > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "node is not installed: no comparison with llhttp";
    }
    qorv::test::TempDir dir("http-diff");
    ASSERT_FALSE(dir.path().empty());
    std::vector<DiffCase> cases = diff_cases();
    std::string input;
    // In hexadecimal each message takes one line, although it contains CR, LF and bytes that are
    // not valid text.
    for (const DiffCase &c : cases) input += to_hex(c.msg) + "\n";
    ASSERT_TRUE(qorv::test::write_file(dir.file("cases.txt"), input));
    ASSERT_TRUE(qorv::test::write_file(dir.file("llhttp.js"), kNodeScript));
    ASSERT_EQ(qorv::test::run_command("node " + dir.file("llhttp.js") + " " + dir.file("cases.txt") + " " +
                                      dir.file("out.txt")),
              0);
    std::istringstream lines(qorv::test::read_file(dir.file("out.txt")));
    std::string line;
    size_t index = 0;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        ASSERT_LT(index, cases.size());
        // Results carry no name, so the position alone ties a line to its case.
        const DiffCase &c = cases[index++];
        SCOPED_TRACE(c.msg);
        cJSON *j = cJSON_Parse(line.c_str());
        ASSERT_NE(j, nullptr) << line;
        bool node_ok = cJSON_IsTrue(cJSON_GetObjectItem(j, "ok"));
        bool node_complete = cJSON_IsTrue(cJSON_GetObjectItem(j, "complete"));
        // Returns a copy, because the text belongs to the JSON tree and goes away with it. A
        // missing key gives an empty string.
        auto text = [j](const char *key) {
            const char *v = cJSON_GetStringValue(cJSON_GetObjectItem(j, key));
            return std::string(v ? v : "");
        };
        std::string node_method = text("method");
        std::string node_url = text("url");
        std::string node_body = from_hex(text("body"));
        Headers node_headers;
        cJSON *h = cJSON_GetObjectItem(j, "headers");
        // Names and values alternate in one flat array: ["Host", "a"] becomes a single pair.
        for (int i = 0; i + 1 < cJSON_GetArraySize(h); i += 2) {
            const char *name = cJSON_GetStringValue(cJSON_GetArrayItem(h, i));
            const char *value = cJSON_GetStringValue(cJSON_GetArrayItem(h, i + 1));
            node_headers.emplace_back(name ? name : "", value ? value : "");
        }
        // Everything needed has been copied by now. Freeing the tree here means the early continue
        // statements below cannot leak it.
        cJSON_Delete(j);

        ParserPtr p = make_parser(HTTP_PARSER_REQUEST);
        size_t n = c.msg.size();
        // One call and no end-of-input signal, as the script also makes a single execute() call.
        // An incomplete request thus stays unfinished on both sides.
        int rc = http_parser_input(p.get(), c.msg.data(), &n);
        Parsed ours = collect(p.get(), rc, n);
        // For a known difference just the verdicts are compared. Fields may legitimately differ,
        // or be missing on the side that refuses.
        if (c.differs) {
            EXPECT_EQ(node_ok && node_complete, c.llhttp_accepts);
            EXPECT_EQ(rc == HTTP_PARSER_DONE, c.we_accept);
            continue;
        }
        // An unfinished message is not an error, so this compares refusal alone; completeness is
        // checked separately below.
        EXPECT_EQ(rc != HTTP_PARSER_ERROR, node_ok) << "rc " << rc;
        if (!node_ok) continue;
        EXPECT_EQ(rc == HTTP_PARSER_DONE, node_complete) << "rc " << rc;
        // Nothing was collected from an unfinished message, so there are no fields to compare.
        if (rc != HTTP_PARSER_DONE) continue;
        EXPECT_EQ(ours.method, node_method);
        EXPECT_EQ(ours.uri, node_url);
        EXPECT_EQ(ours.headers, node_headers);
        EXPECT_EQ(ours.body, node_body);
    }
    // Fewer output lines than cases would end the loop early without a failure; this count catches
    // that.
    EXPECT_EQ(index, cases.size());
}

}  // namespace
