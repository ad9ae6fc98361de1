// Branches, tags and Call-IDs come from per-thread pools of CSPRNG bytes:
// every value is fresh, across threads and across a fork.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "stack/sip_message.h"

namespace {

using sip::stack::RandomHex;

TEST(SipRandom, ValuesAreLowerHexOfTheAskedLength)
{
    for (size_t n : {1u, 8u, 16u, 63u, 64u, 65u, 300u, 5000u}) {
        std::string v = RandomHex(n);
        ASSERT_EQ(v.size(), 2 * n);
        for (char c : v) ASSERT_TRUE(isdigit((unsigned char)c) || (c >= 'a' && c <= 'f')) << v;
    }
    EXPECT_EQ(sip::stack::NewBranch().rfind("z9hG4bK", 0), 0u);
}

TEST(SipRandom, NoValueRepeatsAcrossThreads)
{
    // 64-bit values: a repeat among these means bytes were handed out twice.
    constexpr int kThreads = 4, kEach = 3000;
    std::vector<std::vector<std::string>> got(kThreads);
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) got[t].push_back(RandomHex(8));
        });
    for (auto &t : ts) t.join();
    std::set<std::string> all;
    for (auto &v : got) all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), (size_t)kThreads * kEach);
}

TEST(SipRandom, AForkedChildDoesNotRepeatItsParent)
{
    RandomHex(8);  // the pool holds unused bytes when the fork comes
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        std::string v = RandomHex(16);
        ssize_t w = write(fds[1], v.data(), v.size());
        _exit(w == (ssize_t)v.size() ? 0 : 1);
    }
    close(fds[1]);
    std::string parent = RandomHex(16);
    char buf[64];
    std::string child;
    for (ssize_t r; (r = read(fds[0], buf, sizeof buf)) > 0;) child.append(buf, (size_t)r);
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(child.size(), 32u);
    EXPECT_NE(child, parent);
}

}  // namespace
