// The request wire rules both HTTP servers read by: heads that parse or are
// refused, and the framings of a body that are refused.
#include <gtest/gtest.h>

#include <string>

#include "httpwire/http1.h"

namespace {

using httpwire::HeadResult;

// Runs each head through the parser and then looks at the fields of the first one, the case that
// uses decoding, trimming and lookup together.
TEST(HttpWire, HeadsThatParseAndHeadsThatAreRefused)
{
    struct Case {
        std::string head;
        HeadResult result;
    };
    // The second case covers an empty line before the request line and bare LF line ends. The
    // refused ones each break one rule, so a failure points at the check concerned.
    const Case cases[] = {
        {"GET /a?x=1&y=%41+b HTTP/1.1\r\nHost: h\r\nX-Pad:  v \r\n\r\n", HeadResult::kOk},
        {"\r\nGET / HTTP/1.0\n\n", HeadResult::kOk},
        // A blank before the colon would make another reader see another name.
        {"POST / HTTP/1.1\r\nTransfer-Encoding : chunked\r\n\r\n", HeadResult::kBad},
        {"POST / HTTP/1.1\r\nContent-Length\t: 2\r\n\r\n", HeadResult::kBad},
        {"POST / HTTP/1.1\r\nX: a\r\n folded\r\n\r\n", HeadResult::kBad},
        {"POST / HTTP/1.1\r\nNo colon\r\n\r\n", HeadResult::kBad},
        {"GET / HTTP/2.0\r\n\r\n", HeadResult::kBad},
        {"GET /a b HTTP/1.1\r\n\r\n", HeadResult::kBad},
        {"G(T / HTTP/1.1\r\n\r\n", HeadResult::kBad},
        {"GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", HeadResult::kBad},
    };
    // A new RequestHead for each case, since the parser appends to its pairs.
    for (const Case &c : cases) {
        httpwire::RequestHead h;
        EXPECT_EQ(httpwire::ParseRequestHead(c.head, h), c.result) << c.head;
    }
    httpwire::RequestHead h;
    ASSERT_EQ(httpwire::ParseRequestHead(cases[0].head, h), HeadResult::kOk);
    EXPECT_EQ(h.method, "GET");
    EXPECT_EQ(h.path, "/a");
    ASSERT_EQ(h.query.size(), 2u);
    // "%41+b" shows both decodings: %41 becomes A and '+' a blank.
    EXPECT_EQ(h.query[1].second, "A b");
    ASSERT_EQ(h.values("x-pad").size(), 1u);
    EXPECT_EQ(h.values("x-pad")[0], "v");
}

// Goes through the parser instead of calling BodyFraming with lists, so the header lookup and the
// trimming of values are covered as well.
TEST(HttpWire, BodyFramingRefusesEveryAmbiguousLength)
{
    struct Case {
        const char *headers;
        const char *version;
        int status;
        bool chunked;
        size_t length;
    };
    // The twenty nines get 400 and not 413, because the digit count is checked before the number
    // is compared with the bound. 1001 is one above the bound of 1000 used below.
    const Case cases[] = {
        {"", "HTTP/1.1", 0, false, 0},
        {"Content-Length: 5\r\n", "HTTP/1.1", 0, false, 5},
        {"Content-Length: 5\r\nContent-Length: 005\r\n", "HTTP/1.1", 0, false, 5},
        {"Content-Length: 5, 5\r\n", "HTTP/1.1", 0, false, 5},
        {"Transfer-Encoding: chunked\r\n", "HTTP/1.1", 0, true, 0},
        {"Content-Length: 5\r\nContent-Length: 6\r\n", "HTTP/1.1", 400, false, 0},
        {"Content-Length: 5, 6\r\n", "HTTP/1.1", 400, false, 0},
        {"Content-Length: +2\r\n", "HTTP/1.1", 400, false, 0},
        {"Content-Length: -1\r\n", "HTTP/1.1", 400, false, 0},
        {"Content-Length: 2x\r\n", "HTTP/1.1", 400, false, 0},
        {"Content-Length: \r\n", "HTTP/1.1", 400, false, 0},
        {"Content-Length: 99999999999999999999\r\n", "HTTP/1.1", 400, false, 0},
        {"Content-Length: 1001\r\n", "HTTP/1.1", 413, false, 0},
        {"Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", "HTTP/1.1", 400, false, 0},
        {"Transfer-Encoding: chunked\r\n", "HTTP/1.0", 400, false, 0},
        {"Transfer-Encoding: gzip\r\n", "HTTP/1.1", 400, false, 0},
        {"Transfer-Encoding: chunked, chunked\r\n", "HTTP/1.1", 400, false, 0},
        {"Transfer-Encoding: gzip, chunked\r\n", "HTTP/1.1", 501, false, 0},
    };
    for (const Case &c : cases) {
        std::string head = std::string("POST / ") + c.version + "\r\n" + c.headers + "\r\n";
        httpwire::RequestHead h;
        // The head itself must parse, so that a refusal in the table can only come from the
        // framing.
        ASSERT_EQ(httpwire::ParseRequestHead(head, h), HeadResult::kOk) << head;
        httpwire::Framing f = httpwire::BodyFraming(h, 1000);
        EXPECT_EQ(f.status, c.status) << c.headers;
        // For refused cases the last two columns are not compared.
        if (c.status == 0) {
            EXPECT_EQ(f.chunked, c.chunked) << c.headers;
            EXPECT_EQ(f.length, c.length) << c.headers;
        }
    }
}

// Feeds one body cut in two at every position, so each state of the decoder is interrupted
// somewhere. A cut at 6, for instance, parts the CR from the LF of the first size line.
TEST(HttpWire, ChunkedBodyInPieces)
{
    // Holds an extension, two chunks, a trailer line and the first bytes of a following request,
    // which must remain unused.
    const std::string wire = "5;x=1\r\nhello\r\n3\r\nabc\r\n0\r\nT: t\r\n\r\nNEXT";
    for (size_t cut = 0; cut <= wire.size(); ++cut) {
        httpwire::ChunkedDecoder d(100);
        std::string body;
        size_t used = 0;
        auto r = d.Feed(std::string_view(wire).substr(0, cut), used, body);
        size_t total = used;
        // Once the cut lies at or behind the end of the body, the first call is already done and
        // the second is skipped.
        if (r == httpwire::ChunkedDecoder::Result::kMore) {
            r = d.Feed(std::string_view(wire).substr(cut), used, body);
            total += used;
        }
        ASSERT_EQ(r, httpwire::ChunkedDecoder::Result::kDone) << cut;
        EXPECT_EQ(body, "helloabc") << cut;
        // `total` adds up both calls, as Feed counts from 0 each time.
        EXPECT_EQ(wire.substr(total), "NEXT") << cut;
    }
}

}  // namespace
