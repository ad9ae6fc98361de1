// The file object, the single-task thread and the thread pool.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "infra/File.h"
#include "infra/Logging/Logger.h"
#include "infra/SingleThread.h"
#include "tests/support/socket_wait.h"
#include "tests/support/test_env.h"

using namespace Brakmont::Infra;
using qorv::test::read_file;
using qorv::test::wait_for;
using qorv::test::write_file;

namespace {

// Gives each test a temporary directory and points the process-wide log file into it, so that a
// test can assert on the messages its calls logged.
class InfraFilePoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = std::make_unique<qorv::test::TempDir>("infra-file");
        setLogPath(dir->path().c_str(), "infra.log");
    }
    // Runs before the fixture's members are destroyed, so the log is reset while its directory
    // still exists.
    void TearDown() override { CLogFile::instance()->reset(); }
    std::string logText()
    {
        // Lines may still be buffered, so the file is read only after a flush.
        CLogFile::instance()->flush();
        return read_file(CLogFile::instance()->currentPath());
    }
    std::unique_ptr<qorv::test::TempDir> dir;
};

TEST_F(InfraFilePoolTest, OpenFlagsTruncateAppendOrAreRefused)
{
    std::string path = dir->file("a.txt");
    ASSERT_TRUE(write_file(path, "old content"));
    {
        CFile f;
        // Flag 1 empties an existing file: "old content" is gone and only "new" is left after the
        // block, where f has been destroyed.
        ASSERT_EQ(f.open(path.c_str(), 1), 0);
        EXPECT_EQ(f.write("new", 3), 3);
        EXPECT_EQ(f.open(path.c_str(), 1), -1);  // already open: the first stays
        EXPECT_TRUE(f.valid());
    }
    EXPECT_EQ(read_file(path), "new");
    {
        CFile f;
        // Flag 2 keeps the content and appends. Although the position is set to 0 before the
        // write, "+tail" lands after "new", which makes the 3 + 5 = 8 bytes read back below.
        ASSERT_EQ(f.open(path.c_str(), 2), 0);
        ASSERT_EQ(f.seek(0, CFile::seekBegin), 0);
        EXPECT_EQ(f.writeWithoutLock("+tail", 5), 5);  // appending ignores the position
        f.flush();
        ASSERT_EQ(f.seek(0, CFile::seekBegin), 0);
        // Zero-filled so that the 8 bytes read are followed by a NUL and can be compared as a C
        // string.
        char buf[32] = {0};
        EXPECT_EQ(f.read(buf, sizeof buf), 8);
        EXPECT_EQ(std::string(buf), "new+tail");
        EXPECT_EQ(f.read(buf, sizeof buf), 0);  // at the end
    }
    CFile f;
    EXPECT_EQ(f.open(path.c_str(), 3), -1);
    EXPECT_NE(logText().find("invalid openFlags 3"), std::string::npos);
    // The refused open left f without a file, so read, write and seek must all report -1.
    EXPECT_EQ(f.read(nullptr, 1), -1);
    EXPECT_EQ(f.write("x", 1), -1);
    EXPECT_EQ(f.seek(0, CFile::seekEnd), -1);
}

TEST_F(InfraFilePoolTest, StatDirectoriesAndPathHelpers)
{
    std::string sub = dir->file("sub");
    EXPECT_EQ(CFile::makeDirectory(sub.c_str()), 0);
    EXPECT_EQ(CFile::makeDirectory(sub.c_str()), -1);
    EXPECT_NE(logText().find("create directory failed: File exists"), std::string::npos);
    FileInfo info;
    ASSERT_EQ(CFile::stat(sub.c_str(), info), 0);
    // fileType is 1 for a directory, 0 for a regular file and -1 for anything else, such as the
    // socket below; stat itself still succeeds for that one.
    EXPECT_EQ(info.fileType, 1);
    EXPECT_EQ(std::string(info.path), sub);
    std::string file = sub + "/f";
    ASSERT_TRUE(write_file(file, "12345"));
    ASSERT_EQ(CFile::stat(file.c_str(), info), 0);
    EXPECT_EQ(info.fileType, 0);
    EXPECT_EQ(info.size, 5);
    // A socket is neither.
    std::string sockPath = dir->file("s");
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", sockPath.c_str());
    // Binding alone creates the socket's entry in the file system; no listen is needed for stat to
    // find it.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(CFile::stat(sockPath.c_str(), info), 0);
    EXPECT_EQ(info.fileType, -1);
    close(fd);
    EXPECT_EQ(CFile::stat(dir->file("missing").c_str(), info), -1);
    EXPECT_EQ(CFile::access(file.c_str(), R_OK), 0);
    EXPECT_EQ(CFile::rename(file.c_str(), (sub + "/g").c_str()), 0);
    EXPECT_EQ(CFile::access(file.c_str(), F_OK), -1);
    EXPECT_EQ(CFile::removeDirectory(sub.c_str()), -1);  // not empty
    EXPECT_EQ(CFile::remove((sub + "/g").c_str()), 0);
    EXPECT_EQ(CFile::removeDirectory(sub.c_str()), 0);
    EXPECT_EQ(CFile::rename(nullptr, "x"), -1);
}

TEST_F(InfraFilePoolTest, JobsRunUntilTheyReportDone)
{
    CSingleThread worker;
    std::atomic<int> forever{0}, third{0};
    // A job that returns 0 stays attached and is run again, so this one counts up for as long as
    // the worker lives.
    worker.attach([&] {
        ++forever;
        return 0;
    });
    // Returns 0, 0 and then -1 on its third run; the negative result takes it off the worker,
    // which brings the job count from 2 to 1.
    worker.attach([&] { return ++third == 3 ? -1 : 0; });
    ASSERT_TRUE(wait_for([&] { return worker.getJobsNum() == 1; }, 10000));
    EXPECT_EQ(third.load(), 3);
    // Waits for at least three further runs of the endless job. A finished job that was still
    // being called would show up in third by then.
    int seen = forever.load();
    ASSERT_TRUE(wait_for([&] { return forever.load() > seen + 2; }, 10000));
    EXPECT_EQ(third.load(), 3);
}

TEST_F(InfraFilePoolTest, AThrowingJobIsCaughtLoggedAndDropped)
{
    CSingleThread worker;
    std::atomic<int> calls{0}, after{0};
    // The return type is spelled out because a body that only throws would be deduced as void,
    // while a job reports its state as an int.
    worker.attach([&]() -> int {
        ++calls;
        throw std::runtime_error("camera went away");
    });
    worker.attach([&] {
        ++after;
        return 0;
    });
    // The count of 1 shows that the throwing job is gone, and after passing 2 shows that the
    // worker's thread outlived the exception and still serves its other job.
    ASSERT_TRUE(wait_for([&] { return worker.getJobsNum() == 1 && after.load() > 2; }, 10000));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_NE(logText().find("job threw, dropped: camera went away"), std::string::npos);
}

TEST_F(InfraFilePoolTest, PoolPicksTheLeastLoadedWorker)
{
    CThreadPool pool;
    pool.run([] { return 0; });  // not started: dropped
    EXPECT_NE(logText().find("Invalid Run Task, Because ThreadNum == 0"), std::string::npos);
    EXPECT_EQ(pool.start(0), -1);
    EXPECT_EQ(pool.start(-1), -1);
    ASSERT_EQ(pool.start(2), 0);
    // A running pool refuses another start; it takes one again only after stop, as checked at the
    // end.
    EXPECT_EQ(pool.start(4), -1);
    // Ties go to the first worker; then the lighter one takes the next.
    std::atomic<bool> release{false};
    // Keeps its place on a worker until release is set, so the loads stay fixed while they are
    // compared. The three runs take them from 0/0 to 1/0, 1/1 and 2/1.
    auto held = [&] { return release.load() ? -1 : 0; };
    pool.run(held);
    EXPECT_EQ(pool.jobsOf(0), 1);
    EXPECT_EQ(pool.jobsOf(1), 0);
    pool.run(held);
    EXPECT_EQ(pool.jobsOf(1), 1);
    pool.run(held);
    EXPECT_EQ(pool.jobsOf(0), 2);
    release = true;
    // Jobs leave only when their next run returns -1, so the counts fall to zero some time after
    // release is set.
    ASSERT_TRUE(wait_for([&] { return pool.jobsOf(0) == 0 && pool.jobsOf(1) == 0; }, 10000));
    pool.stop();
    EXPECT_EQ(pool.threadNum(), 0);
    EXPECT_EQ(pool.start(1), 0);  // again after stop
    EXPECT_EQ(CThreadPool::instance(), CThreadPool::instance());
}

}  // namespace
