// The rewriting of a body's declared encoding before it is converted: the
// device gateway's form (GB2312 only) and the platform gateway's (GB18030
// as well), first declaration found in the fixed order, first occurrence.
#include <gtest/gtest.h>

#include "sip_service.h"

namespace {

TEST(EncodingDeclaration, RewritesTheFirstKnownDeclaration)
{
    struct Case {
        std::string body;
        bool gb18030;
        std::string want;
    };
    const std::string head = "<?xml version=\"1.0\" ";
    const std::vector<Case> cases = {
        {head + "encoding=\"GB2312\"?><a/>", false, head + "encoding=\"UTF-8\"?><a/>"},
        {head + "encoding=\"gb2312\"?><a/>", false, head + "encoding=\"UTF-8\"?><a/>"},
        {head + "encoding=\"GB18030\"?><a/>", false, head + "encoding=\"GB18030\"?><a/>"},
        {head + "encoding=\"GB18030\"?><a/>", true, head + "encoding=\"UTF-8\"?><a/>"},
        {head + "encoding=\"gb18030\"?><a/>", true, head + "encoding=\"UTF-8\"?><a/>"},
        {head + "encoding=\"GBK\"?><a/>", true, head + "encoding=\"GBK\"?><a/>"},
        // GB2312 is looked for first, wherever it stands; one occurrence only.
        {head + "encoding=\"GB18030\"?><a n='encoding=\"GB2312\"' m='encoding=\"GB2312\"'/>", true,
         head + "encoding=\"GB18030\"?><a n='encoding=\"UTF-8\"' m='encoding=\"GB2312\"'/>"},
        {"", true, ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(sip::ReplaceDeclaredEncodingToUtf8(c.body, c.gb18030), c.want) << c.body << " " << c.gb18030;
        if (!c.gb18030) {
            EXPECT_EQ(sip::ReplaceStrGb2312ToUtf8(c.body), c.want);
        }
    }
}

}  // namespace
