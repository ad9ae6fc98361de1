#include <gtest/gtest.h>

#include "infra/Utils/UrlLog.h"

namespace {

TEST(InfraUrlForLog, DropsUserInformationQueryAndFragment)
{
    struct Case {
        const char *in, *out;
    };
    const Case cases[] = {
        {"rtsp://admin:secret@10.0.0.5:554/live?token=abc", "rtsp://10.0.0.5:554/live"},
        {"http://u@host/p#frag", "http://host/p"},
        {"/v1/a/7?access_token=x&Token=y", "/v1/a/7"},
        {"https://host/a@b", "https://host/a@b"},  // an "@" in the path is no user information
        {"rtsp://a:b@c@host/x", "rtsp://host/x"},
        {"plain", "plain"},
        {"", ""},
    };
    for (const Case &c : cases) EXPECT_EQ(Brakmont::Infra::urlForLog(c.in), c.out) << c.in;
}

}  // namespace
