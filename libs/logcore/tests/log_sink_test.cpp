// The writer under the loggers: the owner's rotation rules, whole lines from
// many threads, gathered lines, taking the file over, the console and the
// level threshold.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logcore/log_sink.h"
#include "tests/support/test_env.h"

using qorv::logcore::FilePolicy;
using qorv::logcore::FileState;
using qorv::logcore::LevelGate;
using qorv::logcore::LogSink;
using qorv::test::read_file;
using qorv::test::TempDir;

namespace {

// Files "<dir>/<name>-<n>.log", a new one when the open one holds `limit`
// bytes; records what the sink asked.
class NumberedFiles : public FilePolicy {
public:
    NumberedFiles(std::string dir, std::string name, int64_t limit)
        : m_dir(std::move(dir)), m_name(std::move(name)), m_limit(limit)
    {
    }
    // Looks only at the bytes already in the file and ignores the coming line's size, so a file
    // may end above the limit by part of one line. With no file open it names one at once. The
    // number moves on even if the open then fails. The sink calls this under its lock, so m_next
    // needs none of its own.
    std::string Roll(const FileState &state, size_t) override
    {
        if (state.open && state.written < m_limit) return "";
        return path(m_next++);
    }
    // Reached only after a successful open, so the list holds real files in the order they were
    // written. A file named directly in Claim is listed too, though Roll never gave it out.
    void Opened(const std::string &path) override { opened.push_back(path); }
    std::string path(int n) const { return m_dir + "/" + m_name + "-" + std::to_string(n) + ".log"; }
    std::vector<std::string> opened;

private:
    std::string m_dir, m_name;
    int64_t m_limit;
    int m_next = 0;
};

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::vector<std::string> files_in(const std::string &dir)
{
    std::vector<std::string> out;
    // Directory order is unspecified, hence the sort. It sorts as text, so "mt-10.log" comes
    // before "mt-2.log"; use the policy's opened list where writing order matters.
    for (const auto &e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The sink expects the line end to be part of the line. Without gather the line is in the file
// when this returns, so a test may read it back at once.
void put(LogSink &sink, const std::string &line, bool gather = false)
{
    const std::string l = line + "\n";
    sink.Write(l.data(), l.size(), true, qorv::logcore::kNoConsole, gather);
}

}  // namespace

TEST(LogSink, NoOwnerNoFile)
{
    LogSink sink;
    EXPECT_FALSE(sink.Write("x\n", 2, true, qorv::logcore::kNoConsole));
    EXPECT_FALSE(sink.IsOpen());
    EXPECT_EQ(sink.CurrentFile(), "");
    EXPECT_EQ(sink.WriteRaw("x", 1), 0u);
}

TEST(LogSink, TheOwnersRulesNameAndRotateTheFiles)
{
    TempDir dir("logsink");
    LogSink sink;
    auto policy = std::make_shared<NumberedFiles>(dir.path(), "app", 20);
    ASSERT_TRUE(sink.Claim(policy));
    EXPECT_FALSE(sink.IsOpen()) << "the first file is named by the first line";
    for (int i = 0; i < 5; ++i) put(sink, "line " + std::to_string(i) + " padding");  // 15 bytes each
    EXPECT_EQ(policy->opened, (std::vector<std::string>{policy->path(0), policy->path(1), policy->path(2)}));
    EXPECT_EQ(read_file(policy->path(0)), "line 0 padding\nline 1 padding\n");
    EXPECT_EQ(read_file(policy->path(1)), "line 2 padding\nline 3 padding\n");
    EXPECT_EQ(read_file(policy->path(2)), "line 4 padding\n");
    EXPECT_EQ(sink.CurrentFile(), policy->path(2));
    EXPECT_EQ(sink.Written(), 15);
    EXPECT_EQ(sink.WriteRaw("raw\n", 4), 4u);
    EXPECT_EQ(read_file(policy->path(2)), "line 4 padding\nraw\n");
}

TEST(LogSink, AFileThatCannotBeOpenedKeepsTheOldOneOrDropsTheLine)
{
    TempDir dir("logsink");
    // A path below a plain file cannot be opened whatever the user's rights, so this fails even
    // for root.
    ASSERT_TRUE(qorv::test::write_file(dir.file("blocker"), "x"));
    LogSink sink;
    // Every file of this policy lies under a plain file: none opens.
    auto nowhere = std::make_shared<NumberedFiles>(dir.file("blocker"), "no", 1);
    // Claim installs the new policy, fails to open the file and puts the previous owner back,
    // which is none here.
    EXPECT_FALSE(sink.Claim(nowhere, nowhere->path(0)));
    EXPECT_EQ(sink.Owner(), nullptr) << "a failed claim changes nothing";
    // Without a first file nothing is opened yet, so the same policy is accepted. The failure
    // comes at the first line, which has no older file to fall back on.
    ASSERT_TRUE(sink.Claim(nowhere));
    put(sink, "dropped");
    EXPECT_FALSE(sink.IsOpen());

    auto good = std::make_shared<NumberedFiles>(dir.path(), "ok", 1 << 20);
    ASSERT_TRUE(sink.Claim(good, good->path(7)));
    EXPECT_EQ(sink.CurrentFile(), good->path(7));
    put(sink, "kept");
    EXPECT_EQ(read_file(good->path(7)), "kept\n");
}

// A face that claims the file takes it over: the old owner's file is closed
// with its lines, and every line from then on goes to the new owner's file.
TEST(LogSink, ClaimTakesTheFileOverAndReleaseOnlyByItsOwner)
{
    TempDir dir("logsink");
    LogSink sink;
    auto first = std::make_shared<NumberedFiles>(dir.path(), "first", 1 << 20);
    auto second = std::make_shared<NumberedFiles>(dir.path(), "second", 1 << 20);
    ASSERT_TRUE(sink.Claim(first));
    put(sink, "one", true);  // gathered: must still end in the first file
    // The new file is opened first, then the old one is closed, and closing writes the gathered
    // "one" to the old descriptor. A switch that skipped this would put it in the second file or
    // lose it.
    ASSERT_TRUE(sink.Claim(second, second->path(0)));
    put(sink, "two");
    EXPECT_EQ(read_file(first->path(0)), "one\n");
    EXPECT_EQ(read_file(second->path(0)), "two\n");
    sink.Release(first.get());  // not the owner: nothing happens
    EXPECT_TRUE(sink.IsOpen());
    // Closing keeps the owner, whose Roll would name the next file; Release below drops the owner
    // as well.
    sink.CloseFile(second.get());
    EXPECT_FALSE(sink.IsOpen());
    EXPECT_EQ(sink.Owner(), second);
    sink.Release(second.get());
    EXPECT_EQ(sink.Owner(), nullptr);
}

TEST(LogSink, GatheredLinesGoOutTogetherBehindTheLinesBeforeThem)
{
    TempDir dir("logsink");
    LogSink sink;
    auto policy = std::make_shared<NumberedFiles>(dir.path(), "g", 1 << 20);
    ASSERT_TRUE(sink.Claim(policy, policy->path(0)));
    const uint64_t before = sink.FileWrites();
    // These come to 1190 bytes, far below kGatherBytes, so size forces no write. The single write
    // counted below also needs the loop and the urgent line to be done within kGatherDelay of the
    // first line.
    for (int i = 0; i < 100; ++i) put(sink, "gathered " + std::to_string(i), true);
    put(sink, "urgent");
    EXPECT_EQ(sink.FileWrites() - before, 1u) << "101 lines in one write";
    auto lines = lines_of(read_file(policy->path(0)));
    ASSERT_EQ(lines.size(), 101u);
    EXPECT_EQ(lines[0], "gathered 0");
    EXPECT_EQ(lines.back(), "urgent");
    put(sink, "waiting", true);
    sink.Flush();
    EXPECT_EQ(lines_of(read_file(policy->path(0))).back(), "waiting");
    // From here the gather mark is ignored, so the next line can be read back without a flush.
    sink.SetWriteThrough(true);
    put(sink, "through", true);
    EXPECT_EQ(lines_of(read_file(policy->path(0))).back(), "through");
}

// Lines of many threads reach the file whole and each thread's in its own
// order, across rotations, with gathered and urgent lines mixed.
TEST(LogSink, ManyWritersWriteWholeLines)
{
    TempDir dir("logsink");
    LogSink sink;
    // The threads write 863120 bytes in all, so a limit of 32768 gives about 26 files and many
    // switches while lines are waiting.
    auto policy = std::make_shared<NumberedFiles>(dir.path(), "mt", 32 * 1024);
    ASSERT_TRUE(sink.Claim(policy));
    constexpr int kThreads = 8, kPerThread = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&sink, t] {
            // Two lines in three may wait. The padding runs from 20 to 69 characters depending on
            // i, so a cut or mixed line cannot match the text rebuilt from its own numbers.
            for (int i = 0; i < kPerThread; ++i)
                put(sink, "t" + std::to_string(t) + " i" + std::to_string(i) + " " + std::string(20 + i % 50, 'x'),
                    i % 3 != 0);
        });
    }
    for (auto &th : threads) th.join();
    // The last lines may still be gathered, and the files are read right after this.
    sink.Flush();
    std::vector<int> next(kThreads, 0);
    size_t total = 0;
    const auto files = files_in(dir.path());
    EXPECT_GE(files.size(), 3u);
    std::vector<std::string> ordered = policy->opened;  // in the order written
    ASSERT_EQ(ordered.size(), files.size());
    for (const auto &f : ordered) {
        for (const auto &line : lines_of(read_file(f))) {
            int t = -1, i = -1;
            ASSERT_EQ(sscanf(line.c_str(), "t%d i%d", &t, &i), 2) << line;
            // Checked before t is used as an index into next.
            ASSERT_TRUE(t >= 0 && t < kThreads) << line;
            // next carries over from file to file, so a lost, repeated or swapped line fails here
            // even at a rotation.
            ASSERT_EQ(i, next[t]) << line;
            ASSERT_EQ(line, "t" + std::to_string(t) + " i" + std::to_string(i) + " " + std::string(20 + i % 50, 'x'));
            ++next[t];
            ++total;
        }
    }
    // Catches lines missing from a thread's end, which the order check cannot notice.
    EXPECT_EQ(total, (size_t)kThreads * kPerThread);
}

TEST(LogSink, ConsoleTargets)
{
    TempDir dir("logsink");
    LogSink sink;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    sink.Write("out\n", 4, false, qorv::logcore::kStdout);
    sink.Write("err\n", 4, false, qorv::logcore::kStderr);
    // Meant for the file, but no policy owns one yet, so it falls back to standard error. The same
    // flag on "filed" below prints nothing because that line reaches a file.
    sink.Write("nofile\n", 7, true, qorv::logcore::kStderrWithoutFile);
    auto policy = std::make_shared<NumberedFiles>(dir.path(), "c", 1 << 20);
    ASSERT_TRUE(sink.Claim(policy, policy->path(0)));
    sink.Write("filed\n", 6, true, qorv::logcore::kStderrWithoutFile);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "out\n");
    EXPECT_EQ(err, "err\nnofile\n");
    EXPECT_EQ(read_file(policy->path(0)), "filed\n");
}

TEST(LogSink, LevelGateInBothOrders)
{
    // Each order has a row where level equals threshold, which must pass: 2 >= 2 in one, 3 <= 3 in
    // the other.
    const struct {
        LevelGate::Order order;
        int threshold;
        int level;
        bool passes;
    } cases[] = {
        {LevelGate::kSevereIsHigh, 2, 1, false}, {LevelGate::kSevereIsHigh, 2, 2, true},
        {LevelGate::kSevereIsHigh, 2, 5, true},  {LevelGate::kSevereIsHigh, 6, 5, false},
        {LevelGate::kVerboseIsHigh, 3, 4, false}, {LevelGate::kVerboseIsHigh, 3, 3, true},
        {LevelGate::kVerboseIsHigh, 3, 1, true},  {LevelGate::kVerboseIsHigh, 0, 1, false},
    };
    for (const auto &c : cases) {
        // Built with 0 and then set, so the rows test the value from Set: severity 1 would pass a
        // threshold of 0 but must fail against 2.
        LevelGate gate(c.order, 0);
        gate.Set(c.threshold);
        EXPECT_EQ(gate.Get(), c.threshold);
        EXPECT_EQ(gate.Passes(c.level), c.passes) << c.order << " " << c.threshold << " " << c.level;
    }
}
