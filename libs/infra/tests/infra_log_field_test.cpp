/*
 * Runs a table of texts and limits through logField and compares each result in full.
 */
#include <gtest/gtest.h>

#include <string>

#include "infra/Utils/LogField.h"

namespace {

TEST(InfraLogField, ControlBytesAreEscapedAndLongTextsCut)
{
    struct Case {
        std::string in;
        size_t limit;
        std::string out;
    };
    // The explicit length 4 keeps the NUL inside the fourth text. A cut text reports its full
    // size: "abcdef" at limit 3 keeps "abc" and names 6 bytes.
    const Case cases[] = {
        {"ptz_move_start", 256, "ptz_move_start"},
        {"x\r\n2026-01-01 INFO forged", 256, "x\\r\\n2026-01-01 INFO forged"},
        {"\x1b[31mred\t", 256, "\\x1b[31mred\\t"},
        {std::string("a\0b\x7f", 4), 256, "a\\x00b\\x7f"},
        {"back\\slash", 256, "back\\\\slash"},
        {"caf\xc3\xa9", 256, "caf\xc3\xa9"},  // bytes above ASCII stay
        {"abcdef", 3, "abc...(6 bytes)"},
        {"", 256, ""},
    };
    for (const Case &c : cases) EXPECT_EQ(Brakmont::Infra::logField(c.in, c.limit), c.out) << c.in;
}

}  // namespace
