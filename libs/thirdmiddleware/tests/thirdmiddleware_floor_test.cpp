// The gateway's middleware library and the connection libraries under it
// stand on the ground floor: every header they include in quotes is their
// own, another library's under libs/, or (in tests) the test support; none
// comes from the servers' folders above them, and none of their targets links
// a library of those folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The folders a quoted include of `file` may resolve against.
std::vector<fs::path> allowedRoots(const fs::path &root, const fs::path &file)
{
    std::vector<fs::path> roots = {file.parent_path()};
    for (const auto &lib : fs::directory_iterator(root / "libs")) {
        if (!lib.is_directory()) continue;
        roots.push_back(lib.path());
        roots.push_back(lib.path() / "include");
    }
    return roots;
}

TEST(LibsFloor, QuotedIncludesResolveInsideLibs)
{
    const fs::path root = QORV_SOURCE_DIR;
    const std::regex quoted(R"re(^\s*#\s*include\s+"([^"]+)")re");
    int files = 0;
    for (const char *dir : {"libs/thirdmiddleware", "libs/amqp", "libs/redispool", "libs/error"}) {
        for (const auto &entry : fs::recursive_directory_iterator(root / dir)) {
            const fs::path &file = entry.path();
            if (file.extension() != ".cpp" && file.extension() != ".h") continue;
            ++files;
            const bool test = file.parent_path().filename() == "tests";
            std::ifstream in(file);
            std::string line;
            while (std::getline(in, line)) {
                std::smatch m;
                if (!std::regex_search(line, m, quoted)) continue;
                const std::string header = m[1];
                if (test && header.rfind("tests/support/", 0) == 0) continue;
                bool found = false;
                for (const fs::path &r : allowedRoots(root, file)) found = found || fs::exists(r / header);
                EXPECT_TRUE(found) << fs::relative(file, root).string() << " includes \"" << header
                                   << "\", which is not under libs/";
            }
        }
    }
    EXPECT_GT(files, 10);
}

// Code and comments of a CMake file (comments dropped).
std::string cmakeCode(const fs::path &file)
{
    std::ifstream in(file);
    std::string code, line;
    while (std::getline(in, line)) code += line.substr(0, line.find('#')) + "\n";
    return code;
}

TEST(LibsFloor, TargetsLinkNothingAbove)
{
    const fs::path root = QORV_SOURCE_DIR;
    // Every library defined under services/ and media/.
    const std::regex library(R"re(add_library\(\s*([A-Za-z0-9_]+))re");
    std::vector<std::string> above;
    for (const char *top : {"services", "media"})
        for (const auto &entry : fs::recursive_directory_iterator(root / top)) {
            if (entry.path().filename() != "CMakeLists.txt") continue;
            const std::string code = cmakeCode(entry.path());
            for (std::sregex_iterator it(code.begin(), code.end(), library), end; it != end; ++it)
                above.push_back((*it)[1]);
        }
    ASSERT_GT(above.size(), 10u);
    for (const char *dir : {"libs/thirdmiddleware", "libs/amqp", "libs/redispool", "libs/error"}) {
        const std::string code = cmakeCode(root / dir / "CMakeLists.txt");
        ASSERT_FALSE(code.empty()) << dir;
        for (const std::string &name : above)
            EXPECT_FALSE(std::regex_search(code, std::regex("(^|[^A-Za-z0-9_])" + name + "($|[^A-Za-z0-9_])")))
                << dir << "/CMakeLists.txt names " << name;
    }
}

}  // namespace
