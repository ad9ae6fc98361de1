// Components 2 and 3 of the root keys, read from their protected file.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keldagent/service/rpc/root_key_components.h"
#include "tests/support/test_env.h"

namespace {

using keld::rpc::LoadRootKeyComponents;

// Both texts are 128 letters and digits, the form the loader accepts. Their contents differ, so
// swapped outputs would show.
const std::string kA = std::string(64, 'A') + std::string(64, '7');
const std::string kB = std::string(100, 'z') + std::string(28, 'Q');

// chmod() after writing sets exactly the wanted mode bits, whatever the umask removed when the
// file was created.
std::string Write(qorv::test::TempDir &dir, const std::string &name, const std::string &text, mode_t mode)
{
    const std::string path = dir.file(name);
    EXPECT_TRUE(qorv::test::write_file(path, text));
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
}

TEST(KeldRootKeyComponents, ReadsTwoLines)
{
    qorv::test::TempDir dir("keld-components");
    // Lines may end in LF or CRLF, the last one may have no end, blank lines are skipped and white
    // space around a component is cut. The first component goes to c2, the second to c3.
    for (const std::string &text : {kA + "\n" + kB + "\n", kA + "\r\n" + kB, "\n  " + kA + " \n\n" + kB + "\t\n\n"}) {
        const std::string path = Write(dir, "c", text, 0600);
        std::string c2, c3;
        svc::Error err = LoadRootKeyComponents(path, c2, c3);
        ASSERT_TRUE(err.ok()) << err.text();
        EXPECT_EQ(c2, kA);
        EXPECT_EQ(c3, kB);
    }
    // Group may read it.
    const std::string path = Write(dir, "g", kA + "\n" + kB + "\n", 0640);
    std::string c2, c3;
    EXPECT_TRUE(LoadRootKeyComponents(path, c2, c3).ok());
}

TEST(KeldRootKeyComponents, RefusesBadFiles)
{
    qorv::test::TempDir dir("keld-components");
    struct Case {
        const char *name;
        std::string text;
        mode_t mode;
    };
    // The first row has a good text, so only the read bit for others in 0644 can refuse it.
    // "short" and "long" miss the length by one, with 127 and 129 characters. The row with "-"
    // still has 128, so only the character is at fault.
    const std::vector<Case> cases = {
        {"open to others", kA + "\n" + kB + "\n", 0644},
        {"one line", kA + "\n", 0600},
        {"three lines", kA + "\n" + kB + "\n" + kA + "\n", 0600},
        {"short", kA.substr(1) + "\n" + kB + "\n", 0600},
        {"long", kA + "x\n" + kB + "\n", 0600},
        {"not alphanumeric", kA + "\n" + kB.substr(1) + "-\n", 0600},
        {"empty", "", 0600},
    };
    for (const Case &c : cases) {
        const std::string path = Write(dir, c.name, c.text, c.mode);
        // Filled beforehand to show that a failed load clears both outputs.
        std::string c2 = "old", c3 = "old";
        svc::Error err = LoadRootKeyComponents(path, c2, c3);
        ASSERT_TRUE(err.failed()) << c.name;
        EXPECT_TRUE(c2.empty() && c3.empty()) << c.name;
        // The component texts never reach an error.
        EXPECT_EQ(err.text().find(kA.substr(0, 20)), std::string::npos) << c.name;
        EXPECT_EQ(err.text().find(kB.substr(0, 20)), std::string::npos) << c.name;
    }
    std::string c2, c3;
    EXPECT_TRUE(LoadRootKeyComponents(dir.file("missing"), c2, c3).failed());
    EXPECT_TRUE(LoadRootKeyComponents("", c2, c3).failed());
    EXPECT_TRUE(LoadRootKeyComponents(dir.path(), c2, c3).failed());
    // A link is not followed: the file it names could be anyone's.
    const std::string real = Write(dir, "real", kA + "\n" + kB + "\n", 0600);
    ASSERT_EQ(symlink(real.c_str(), dir.file("link").c_str()), 0);
    // The target has good text and mode 0600, so the refusal is due to the link alone.
    EXPECT_TRUE(LoadRootKeyComponents(dir.file("link"), c2, c3).failed());
}

}  // namespace
