// The request record and the tcUrl, host and string helpers.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "rtmp/rtmp_protocol_stack.h"

using namespace vrx;

// Checks the path from a connect URL to a request record and back: one free function splits a
// tcUrl into its parts, another builds one, and VrxRequest stores, cleans and copies them. The
// stream name does not come from the split; it is set separately and loses its token in strip().
// The tests share no state, and only the name lookup depends on the machine.
TEST(RtmpRequest, DiscoveryOfTcUrls)
{
    // The marker "<kept>" stands for an output the function must leave alone: schema without
    // "://", param without "?", host without a slash behind it. vhost defaults to the host, also
    // for an empty "vhost=". app keeps everything behind the slash, query included, and port is
    // 1935 unless the URL names one.
    struct Case {
        std::string tc_url;
        std::string schema, host, vhost, app, port, param;
    } cases[] = {
        {"rtmp://10.0.0.1:19350/live?token=abc", "rtmp", "10.0.0.1", "10.0.0.1", "live?token=abc", "19350",
         "?token=abc"},
        {"rtmp://10.0.0.1/live?vhost=v1", "rtmp", "10.0.0.1", "v1", "live?vhost=v1", "1935", "?vhost=v1"},
        {"rtmp://10.0.0.1/live", "rtmp", "10.0.0.1", "10.0.0.1", "live", "1935", "<kept>"},
        {"rtmp://host.example/live...vhost...v2", "rtmp", "host.example", "v2", "live...vhost...v2", "1935",
         "<kept>"},
        {"rtmp://h:1936/app,vhost,v3,k,x", "rtmp", "h", "v3", "app,vhost,v3,k,x", "1936", "<kept>"},
        {"rtmp://h/live?a=1&&vhost=v4&&b=2", "rtmp", "h", "v4", "live?a=1&&vhost=v4&&b=2", "1935",
         "?a=1&&vhost=v4&&b=2"},
        {"rtmp://h/live?vhost=", "rtmp", "h", "h", "live?vhost=", "1935", "?vhost="},
        {"tolm://10.1.1.1:9000/vod/cam?token=t", "tolm", "10.1.1.1", "10.1.1.1", "vod/cam?token=t", "9000",
         "?token=t"},
        {"10.0.0.1/live", "<kept>", "10.0.0.1", "10.0.0.1", "live", "1935", "<kept>"},
        {"rtmp://justhost", "rtmp", "<kept>", "<kept>", "justhost", "1935", "<kept>"},
    };
    for (auto &c : cases) {
        std::string schema = "<kept>", host = "<kept>", vhost, app, port, param = "<kept>";
        vrx_discovery_tc_url(c.tc_url, schema, host, vhost, app, port, param);
        EXPECT_EQ(schema, c.schema) << c.tc_url;
        EXPECT_EQ(host, c.host) << c.tc_url;
        EXPECT_EQ(vhost, c.vhost) << c.tc_url;
        EXPECT_EQ(app, c.app) << c.tc_url;
        EXPECT_EQ(port, c.port) << c.tc_url;
        EXPECT_EQ(param, c.param) << c.tc_url;
    }
}

TEST(RtmpRequest, GenerateTcUrl)
{
    // The vhost takes the place of the ip unless it is "__defaultVhost__", and the port is written
    // only when it is not 1935. param is appended as it stands, so it must bring its own "?".
    struct Case {
        std::string ip, vhost, app, port, param, expected;
    } cases[] = {
        {"10.0.0.1", "__defaultVhost__", "live", "1935", "", "rtmp://10.0.0.1/live"},
        {"10.0.0.1", "__defaultVhost__", "live", "19350", "?token=a", "rtmp://10.0.0.1:19350/live?token=a"},
        {"10.0.0.1", "v.example", "live", "1935", "", "rtmp://v.example/live"},
        {"10.0.0.1", "v.example", "app", "80", "?x", "rtmp://v.example:80/app?x"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(vrx_generate_tc_url(c.ip, c.vhost, c.app, c.port, c.param), c.expected);
    }
}

TEST(RtmpRequest, StripCleansNamesAndSplitsToken)
{
    VrxRequest req(1001);
    req.host = " 10.0.0.1/\t";
    req.vhost = "v1/\n";
    req.app = "/li ve/\r";
    req.stream = "/cam1?token=xyz/";
    // The outer slashes go before the token is split off: "/cam1?token=xyz/" is kept as
    // "cam1?token=xyz" in stream_with_params, then stream is cut to "cam1". Blanks go from the
    // middle too, so "/li ve/" gives "live".
    req.strip();
    EXPECT_EQ(req.host, "10.0.0.1");
    EXPECT_EQ(req.vhost, "v1");
    EXPECT_EQ(req.app, "live");
    EXPECT_EQ(req.stream, "cam1");
    EXPECT_EQ(req.stream_with_params, "cam1?token=xyz");
    EXPECT_EQ(req.token, "xyz");
    EXPECT_EQ(req.get_stream_url(), "v1/live/cam1");

    // A token counts only directly behind the "?", so "?x=1&token=abc" yields none, though the
    // query is still cut from stream. With nothing in front of the "?" the stream keeps its full
    // text. A stream_with_params that is already set is not overwritten, and the token is read
    // from it.
    struct Case {
        std::string stream, with_params, expected_stream, expected_with_params, expected_token;
    } cases[] = {
        {"cam1", "", "cam1", "cam1", ""},
        {"?token=abc", "", "?token=abc", "?token=abc", "abc"},
        {"cam1?x=1&token=abc", "", "cam1", "cam1?x=1&token=abc", ""},
        {"cam1", "cam1?token=given", "cam1", "cam1?token=given", "given"},
        {"cam1?token=", "", "cam1", "cam1?token=", ""},
    };
    for (auto &c : cases) {
        VrxRequest r;
        r.stream = c.stream;
        r.stream_with_params = c.with_params;
        r.strip();
        EXPECT_EQ(r.stream, c.expected_stream) << c.stream;
        EXPECT_EQ(r.stream_with_params, c.expected_with_params) << c.stream;
        EXPECT_EQ(r.token, c.expected_token) << c.stream;
    }
}

TEST(RtmpRequest, CopyAndUpdateAuth)
{
    VrxRequest req(7);
    req.tcUrl = "rtmp://h/live";
    req.pageUrl = "page";
    req.swfUrl = "swf";
    req.objectEncoding = 3;
    req.str_ext_protocal = "tolm";
    req.schema = "rtmp";
    req.vhost = "h";
    req.host = "h";
    req.port = "1935";
    req.app = "live";
    req.param = "?p";
    req.stream = "cam";
    req.stream_with_params = "cam?token=t";
    req.token = "t";
    req.duration = 30;
    req.args = VrxAmf0Any::object();
    req.args->set("k", VrxAmf0Any::str("v"));

    std::unique_ptr<VrxRequest> cp(req.copy());
    EXPECT_EQ(cp->log_handle, 7);
    EXPECT_EQ(cp->tcUrl, "rtmp://h/live");
    EXPECT_EQ(cp->pageUrl, "page");
    EXPECT_EQ(cp->swfUrl, "swf");
    EXPECT_EQ(cp->objectEncoding, 3);
    EXPECT_EQ(cp->schema, "rtmp");
    EXPECT_EQ(cp->vhost, "h");
    EXPECT_EQ(cp->port, "1935");
    EXPECT_EQ(cp->app, "live");
    EXPECT_EQ(cp->param, "?p");
    EXPECT_EQ(cp->stream, "cam");
    EXPECT_EQ(cp->duration, 30);
    // copy() leaves these three fields at their empty defaults; a caller that needs them must set
    // them on the copy.
    EXPECT_EQ(cp->str_ext_protocal, "");
    EXPECT_EQ(cp->stream_with_params, "");
    EXPECT_EQ(cp->token, "");
    ASSERT_NE(cp->args, nullptr);
    EXPECT_NE(cp->args, req.args);
    EXPECT_EQ(cp->args->ensure_property_string("k")->to_str(), "v");

    VrxRequest other;
    other.tcUrl = "rtmp://x/app";
    other.pageUrl = "p2";
    other.swfUrl = "s2";
    other.app = "app";
    // Only the URLs and args are taken over, app stays. other has no args, so the null replaces
    // the copy's own object; below, the same happens to req.
    cp->update_auth(&other);
    EXPECT_EQ(cp->tcUrl, "rtmp://x/app");
    EXPECT_EQ(cp->pageUrl, "p2");
    EXPECT_EQ(cp->swfUrl, "s2");
    EXPECT_EQ(cp->app, "live");
    EXPECT_EQ(cp->args, nullptr);
    req.update_auth(cp.get());
    EXPECT_EQ(req.args, nullptr);
}

TEST(RtmpRequest, StringHelpers)
{
    EXPECT_EQ(vrx_string_replace("a,b,,c", ",", "?"), "a?b??c");
    EXPECT_EQ(vrx_string_replace("x...y......z", "...", "?"), "x?y??z");
    // The result of a replacement is searched again together with what follows: "aaa" becomes
    // "aa", then "a".
    EXPECT_EQ(vrx_string_replace("aaa", "aa", "a"), "a");
    EXPECT_EQ(vrx_string_replace("abc", "b", "b"), "abc");
    EXPECT_EQ(vrx_string_replace("abc", "", "x"), "abc");
    // A replacement that contains the searched text must be stepped over, or "=" to "==" would
    // never end.
    EXPECT_EQ(vrx_string_replace("a=b", "=", "=="), "a==b");
    // The second argument is a set of characters, not a substring.
    EXPECT_EQ(vrx_string_remove(" a/b\tc\n", "/ \t\n"), "abc");
    EXPECT_EQ(vrx_string_trim_end("live///", "/"), "live");
    EXPECT_EQ(vrx_string_trim_end("///", "/"), "");
    EXPECT_EQ(vrx_string_trim_start("//live/", "/"), "live/");
    EXPECT_TRUE(vrx_string_ends_with("abc", "bc"));
    EXPECT_TRUE(vrx_string_ends_with("abc", ""));
    EXPECT_FALSE(vrx_string_ends_with("ab", "abc"));
    EXPECT_FALSE(vrx_string_ends_with("abc", "ab"));
}

TEST(RtmpRequest, DnsResolve)
{
    EXPECT_EQ(vrx_dns_resolve("10.1.2.3"), "10.1.2.3");
    EXPECT_EQ(vrx_dns_resolve("localhost"), "127.0.0.1");
    EXPECT_EQ(vrx_dns_resolve(""), "");
    // The empty string is the failure result; the "invalid" top-level domain is reserved and never
    // resolves.
    EXPECT_EQ(vrx_dns_resolve("no-such-host.invalid"), "");
}
