/*
 * Runs a table of names through the storage path-part check: plain names pass, while empty text,
 * dot names, separators, wildcards, blanks and control characters fail.
 */
#include <gtest/gtest.h>
#include "storage/storage.h"
TEST(StorageSafeName, Table)
{
    using archivist::storage::IsSafePathPart;
    struct C { const char *s; bool ok; } cases[] = {
        {"34020000001320000001", true}, {"dev-1_a.b", true}, {"", false}, {".", false}, {"..", false},
        {"a/b", false}, {"*", false}, {"a\nb", false}, {"a b", false}, {"x\x01", false}, {"..a", true}};
    for (auto &c : cases) EXPECT_EQ(IsSafePathPart(c.s), c.ok) << c.s;
    // Length counts too: 129 otherwise acceptable characters are refused.
    EXPECT_FALSE(IsSafePathPart(std::string(129, 'a')));
}
