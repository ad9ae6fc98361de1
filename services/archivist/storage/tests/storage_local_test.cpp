// The local disk manager and the local backend on test folders: weighted
// choice by free space, day folders, cleaning of the oldest day, writers'
// hold buffer and offsets, readers by range, deletion bounds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "storage/local/diskmanager/disk_manager.h"
#include "storage/local/local_client.h"
#include "tests/support/test_env.h"

namespace fs = std::filesystem;
using namespace archivist::storage;
using namespace archivist::storage::diskmanager;

namespace {

// The expected names and day folders are local times of this zone.
const bool g_zone = [] {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    return true;
}();

// 2024-03-05 08:15:00 in Asia/Shanghai.
constexpr int64_t kNowMs = 1709597700000LL;

std::chrono::system_clock::time_point fixedNow()
{
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(kNowMs));
}

TEST(LoadBalancer, SmoothWeightedOrder)
{
    LoadBalancer lb;
    EXPECT_EQ(lb.SelectBest(), "");
    lb.SetNodes({{"a", 5}, {"b", 1}, {"c", 1}});
    std::string seq;
    for (int i = 0; i < 14; ++i) seq += lb.SelectBest();
    EXPECT_EQ(seq, "aabacaaaabacaa");
    lb.SetNodes({{"x", 3}, {"y", 3}});
    seq.clear();
    for (int i = 0; i < 4; ++i) seq += lb.SelectBest();
    EXPECT_EQ(seq, "xyxy");
    lb.SetNodes({{"z0", 0}, {"z1", 0}});
    EXPECT_EQ(lb.SelectBest(), "z0");
    EXPECT_EQ(lb.SelectBest(), "z0");
}

class DiskTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (auto d : {"m1", "m2"}) fs::create_directories(m_tmp.file(d));
        qorv::test::write_file(m_tmp.file("hdisk.yaml"),
                               "hdisks:\n  - mount: " + m_tmp.file("m1") + "\n    node: /dev/sda\n    serial_num: SA\n" +
                                   "  - mount: " + m_tmp.file("m2") + "\n    node: /dev/sdb\n    serial_num: SB\n");
    }

    std::unique_ptr<LocalDiskManager> make()
    {
        DiskManagerOptions o;
        o.storageRootDir = m_tmp.file("record");
        o.clock = fixedNow;
        o.freeSpace = [this](const std::string &mount, int64_t &mb) {
            std::lock_guard<std::mutex> g(m_mu);
            auto it = m_free.find(mount);
            if (it == m_free.end() || it->second < 0) return Error::New("statfs failed");
            mb = it->second;
            return Error();
        };
        o.callbackOnDeleteOldestFiles = [this](const std::string &day) {
            std::lock_guard<std::mutex> g(m_mu);
            m_deletedDays.push_back(day);
            return m_callbackError;
        };
        o.startCheckTask = false;  // passes are run by the test
        return std::make_unique<LocalDiskManager>(o);
    }

    void setFree(const std::string &mount, int64_t mb)
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_free[m_tmp.file(mount)] = mb;
    }

    qorv::test::TempDir m_tmp{"disks"};
    std::mutex m_mu;
    std::map<std::string, int64_t> m_free;
    std::vector<std::string> m_deletedDays;
    Error m_callbackError;
};

TEST_F(DiskTest, PreparesFoldersAndLinksAndAllocatesByFreeSpace)
{
    setFree("m1", 500 * 1024);
    setFree("m2", 100 * 1024 + 1023);  // 100 whole GiB
    auto mgr = make();
    ASSERT_TRUE(mgr->DoDiskCheck(m_tmp.path()).ok());
    EXPECT_EQ(mgr->HdiskMinFree(), 100);
    for (auto s : {"m1/SA", "m1/SA/normal", "m1/SA/alarm", "m2/SB/normal"}) {
        struct stat st {};
        ASSERT_EQ(stat(m_tmp.file(s).c_str(), &st), 0) << s;
        EXPECT_EQ(st.st_mode & 0777, 0750u) << s;
    }
    EXPECT_EQ(fs::read_symlink(m_tmp.file("record/SA")).string(), m_tmp.file("m1/SA"));
    std::map<std::string, int> count;
    for (int i = 0; i < 600; ++i) {
        std::string link;
        ASSERT_TRUE(mgr->AllocateHdisk(link).ok());
        ++count[link];
    }
    EXPECT_EQ(count[m_tmp.file("record/SA")], 500);
    EXPECT_EQ(count[m_tmp.file("record/SB")], 100);

    local::LocalClient client(mgr.get(), fixedNow);
    std::string dir;
    ASSERT_TRUE(client.CalcRecordingDir("dev1", "1", "normal", dir).ok());
    EXPECT_TRUE(dir == m_tmp.file("record/SA/normal/20240305/dev1/1") ||
                dir == m_tmp.file("record/SB/normal/20240305/dev1/1"))
        << dir;
    EXPECT_TRUE(fs::is_directory(dir));
    for (std::string bad : {"../x", "a/../../b", "*", "d\x01"}) {
        EXPECT_TRUE(client.CalcRecordingDir(bad, "1", "normal", dir).failed()) << bad;
        EXPECT_TRUE(dir.empty());
    }
    EXPECT_TRUE(client.CalcRecordingDir("dev1", "..", "normal", dir).failed());
    EXPECT_TRUE(client.CalcRecordingDir("dev1", "1", "../normal", dir).failed());
}

TEST_F(DiskTest, RoomForAWriteIsAnyDisksFreeSpaceNow)
{
    setFree("m1", 0);
    setFree("m2", 0);
    auto mgr = make();
    ASSERT_TRUE(mgr->DoDiskCheck(m_tmp.path()).ok());
    local::LocalClient client(mgr.get(), fixedNow);
    struct Case {
        int64_t m1, m2;          // free MiB; -1: the query fails
        int64_t bytes;
        std::optional<bool> room;
    } cases[] = {
        {0, 0, 100, false},
        {1, 0, 100, true},         // 1 MiB: a 100-byte write and a hold buffer fit
        {0, 1, 600 << 10, false},  // 600 KiB and a 512 KiB hold buffer do not
        {0, 2, 600 << 10, true},
        {-1, 0, 100, false},       // the disk that answered is full
        {-1, -1, 100, std::nullopt},
    };
    for (const auto &c : cases) {
        setFree("m1", c.m1);
        setFree("m2", c.m2);
        EXPECT_EQ(client.HasRoomFor(c.bytes), c.room) << c.m1 << " " << c.m2 << " " << c.bytes;
    }
    // The query is the disks' own, not the balancer's pass: no pass ran.
    setFree("m1", 5);
    EXPECT_EQ(client.HasRoomFor(100), std::optional<bool>(true));
    local::LocalClient noDisks(nullptr, fixedNow, m_tmp.file("record"));
    EXPECT_EQ(noDisks.HasRoomFor(100), std::nullopt);
}

TEST_F(DiskTest, StartFailsWithoutConfigOrDisks)
{
    auto mgr = make();
    EXPECT_TRUE(mgr->DoDiskCheck(m_tmp.file("nowhere")).failed());
    qorv::test::write_file(m_tmp.file("hdisk.yaml"), "hdisk_min_free: 5\nhdisks: []\n");
    auto mgr2 = make();
    EXPECT_EQ(mgr2->DoDiskCheck(m_tmp.path()).text(), "no valid disk");
    qorv::test::write_file(m_tmp.file("hdisk.yaml"), "hdisks:\n  - mount: /x\n    serial_num: ../evil\n");
    auto mgr3 = make();
    EXPECT_EQ(mgr3->DoDiskCheck(m_tmp.path()).text(), "no valid disk");
}

TEST_F(DiskTest, CleansTheOldestDayOfEveryTypeButNeverToday)
{
    setFree("m1", 50 * 1024);
    setFree("m2", 60 * 1024);
    auto mgr = make();
    ASSERT_TRUE(mgr->DoDiskCheck(m_tmp.path()).ok());
    auto mk = [&](const std::string &p) { fs::create_directories(m_tmp.file("record/" + p)); };
    mk("SA/normal/20240301/dev/1");
    mk("SB/normal/20240302/dev/1");
    mk("SB/alarm/20240301/dev/1");
    mk("SA/splice/20240301/task/0/dev/0");
    mk("SA/normal/20240305/dev/1");  // today
    mk("SA/normal/0000stray");       // no date: must not block
    mk("SB/normal/19991399");        // no valid date either
    qorv::test::write_file(m_tmp.file("record/SA/normal/00000000"), "a plain file");

    // One disk answering above the threshold: nothing to clean.
    setFree("m2", 200 * 1024);
    EXPECT_FALSE(mgr->CheckAllHdisksStatus());
    // No disk answering: nothing is known, nothing is cleaned.
    setFree("m1", -1);
    setFree("m2", -1);
    EXPECT_FALSE(mgr->CheckAllHdisksStatus());
    std::string link;
    EXPECT_EQ(mgr->AllocateHdisk(link).text(), "no disk can be used");

    setFree("m1", 50 * 1024);
    setFree("m2", 60 * 1024);
    ASSERT_TRUE(mgr->CheckAllHdisksStatus());
    // The row deletion refusing: nothing goes.
    m_callbackError = Error::New("database down");
    mgr->DeleteOldestFiles();
    EXPECT_TRUE(fs::exists(m_tmp.file("record/SA/normal/20240301")));
    m_callbackError = Error();
    mgr->DeleteOldestFiles();
    EXPECT_FALSE(fs::exists(m_tmp.file("record/SA/normal/20240301")));
    EXPECT_FALSE(fs::exists(m_tmp.file("record/SB/alarm/20240301")));
    EXPECT_FALSE(fs::exists(m_tmp.file("record/SA/splice/20240301")));
    EXPECT_TRUE(fs::exists(m_tmp.file("record/SB/normal/20240302")));
    mgr->DeleteOldestFiles();
    EXPECT_FALSE(fs::exists(m_tmp.file("record/SB/normal/20240302")));
    // Only today's folder is left: it stays.
    mgr->DeleteOldestFiles();
    mgr->DeleteOldestFiles();
    EXPECT_TRUE(fs::exists(m_tmp.file("record/SA/normal/20240305/dev/1")));
    EXPECT_TRUE(fs::exists(m_tmp.file("record/SA/normal/0000stray")));
    EXPECT_TRUE(fs::exists(m_tmp.file("record/SA/normal/00000000")));
    EXPECT_EQ(m_deletedDays, (std::vector<std::string>{"20240301", "20240301", "20240302"}));
}

class LocalFileTest : public ::testing::Test {
protected:
    qorv::test::TempDir m_tmp{"lfile"};
    local::LocalClient m_client{nullptr, fixedNow, m_tmp.path()};
};

TEST_F(LocalFileTest, FrameFilesHoldUpTo512KiBAndFlushOnDemand)
{
    std::unique_ptr<FileWriter> w;
    std::string path = m_tmp.file("a.zuq");
    ASSERT_TRUE(m_client.NewFileWriter("a.zuq", path, {}, w).ok());
    EXPECT_EQ(w->GetCreateTimestamp(), kNowMs / 1000);
    EXPECT_EQ(w->GetOffset(), 0);
    std::string piece(100 * 1024, 'p');
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(w->Write(piece).ok());
    EXPECT_EQ(fs::file_size(path), 0u);
    EXPECT_EQ(w->GetOffset(), 5 * 100 * 1024);
    ASSERT_TRUE(w->Write(piece).ok());
    EXPECT_EQ(fs::file_size(path), 5u * 100 * 1024);
    ASSERT_TRUE(w->Flush().ok());
    EXPECT_EQ(fs::file_size(path), 6u * 100 * 1024);
    ASSERT_TRUE(w->Write(std::string(600 * 1024, 'q')).ok());
    EXPECT_EQ(fs::file_size(path), 12u * 100 * 1024);
    ASSERT_TRUE(w->WriteDone().ok());

    // An index file has no hold buffer.
    std::unique_ptr<FileWriter> q;
    ASSERT_TRUE(m_client.NewFileWriter("a.qdf", m_tmp.file("a.qdf"), {}, q).ok());
    ASSERT_TRUE(q->Write("line\n").ok());
    EXPECT_EQ(fs::file_size(m_tmp.file("a.qdf")), 5u);
}

// A finished frame file's hold buffer goes to the next frame file opened,
// however the writer ended, and nothing of the bytes it held before reaches
// the next file.
TEST_F(LocalFileTest, AFinishedFrameFilesHoldBufferGoesToTheNextOne)
{
    auto open = [&](const std::string &name) {
        std::unique_ptr<FileWriter> w;
        EXPECT_TRUE(m_client.NewFileWriter(name, m_tmp.file(name), {}, w).ok());
        return w;
    };
    auto a = open("a.zuq");
    ASSERT_TRUE(a->Write(std::string(300 * 1024, 'a')).ok());
    ASSERT_TRUE(a->WriteDone().ok());
    EXPECT_EQ(m_client.HoldBuffersMade(), 1u);

    // The next one starts from a's buffer with a's bytes still in it.
    auto b = open("b.zuq");
    EXPECT_EQ(m_client.HoldBuffersMade(), 1u);
    auto c = open("c.zuq");  // b still has it
    EXPECT_EQ(m_client.HoldBuffersMade(), 2u);
    ASSERT_TRUE(b->Write("bb").ok());
    ASSERT_TRUE(b->WriteDone().ok());
    EXPECT_EQ(qorv::test::read_file(m_tmp.file("b.zuq")), "bb");
    c->Abort();
    EXPECT_EQ(open("d.zuq")->Write("d").ok(), true);  // takes one, gives it back unwritten
    EXPECT_EQ(m_client.HoldBuffersMade(), 2u);

    // Index files have none; a writer whose file did not open takes none.
    auto q = open("a.qdf");
    std::unique_ptr<FileWriter> e;
    EXPECT_TRUE(IsFileExists(m_client.NewFileWriter("a.zuq", m_tmp.file("a.zuq"), {{kOptCreateNew, "1"}}, e)));
    EXPECT_EQ(m_client.HoldBuffersMade(), 2u);

    // Two open at once again take the two kept; a third is new.
    auto f = open("f.zuq"), g = open("g.zuq"), h = open("h.zuq");
    EXPECT_EQ(m_client.HoldBuffersMade(), 3u);
    ASSERT_TRUE(h->Write(std::string(1000, 'h')).ok());
    ASSERT_TRUE(h->WriteDone().ok());
    EXPECT_EQ(qorv::test::read_file(m_tmp.file("h.zuq")), std::string(1000, 'h'));
}

// The pool keeps only so many idle buffers: a node that closes many
// recordings at once does not hold their memory for good.
TEST(HoldBufferPool, KeepsAtMostItsBound)
{
    local::HoldBufferPool pool(2);
    std::vector<std::unique_ptr<uint8_t[]>> out;
    for (int i = 0; i < 3; ++i) out.push_back(pool.Take());
    EXPECT_EQ(pool.Made(), 3u);
    for (auto &b : out) pool.Give(std::move(b));
    pool.Give(nullptr);
    out.clear();
    for (int i = 0; i < 3; ++i) out.push_back(pool.Take());
    EXPECT_EQ(pool.Made(), 4u);  // two kept, one new
}

TEST_F(LocalFileTest, AWriterOnAnExistingFileCountsFromItsEnd)
{
    std::string path = m_tmp.file("b.zuq");
    std::unique_ptr<FileWriter> w1, w2, w3;
    ASSERT_TRUE(m_client.NewFileWriter("b.zuq", path, {}, w1).ok());
    ASSERT_TRUE(w1->Write(std::string(10, 'a')).ok());
    ASSERT_TRUE(w1->Write(std::string(20, 'b')).ok());
    EXPECT_EQ(w1->GetOffset(), 30);
    ASSERT_TRUE(w1->WriteDone().ok());
    ASSERT_TRUE(m_client.NewFileWriter("b.zuq", path, {}, w2).ok());
    EXPECT_EQ(w2->GetOffset(), 30);
    ASSERT_TRUE(w2->Write(std::string(5, 'c')).ok());
    EXPECT_EQ(w2->GetOffset(), 35);
    ASSERT_TRUE(w2->WriteDone().ok());
    EXPECT_EQ(qorv::test::read_file(path), std::string(10, 'a') + std::string(20, 'b') + "ccccc");
    EXPECT_TRUE(IsFileExists(m_client.NewFileWriter("b.zuq", path, {{kOptCreateNew, "1"}}, w3)));
    EXPECT_EQ(w3, nullptr);
}

TEST_F(LocalFileTest, ReadersByRangeAndWhole)
{
    std::string data(8192, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = (char)(i * 7);
    qorv::test::write_file(m_tmp.file("c.zuq"), data);
    std::unique_ptr<FileReader> r;
    ASSERT_TRUE(m_client.NewFileReader(m_tmp.file("c.zuq"), {}, r).ok());
    std::vector<uint8_t> buf(10000);
    ReadResult rr = r->Read(buf.data(), 1000);
    EXPECT_TRUE(IsDestBufferTooSmall(rr.err));
    EXPECT_EQ(rr.count, 8192);
    rr = r->Read(buf.data(), (int64_t)buf.size());
    ASSERT_TRUE(rr.err.ok());
    EXPECT_EQ(std::string((char *)buf.data(), rr.count), data);
    struct C { int64_t off, size, limit, want; } cases[] = {
        {0, 4096, 10000, 4096}, {4096, 4096, 10000, 4096}, {100, 10, 10000, 10},
        {8000, 1000, 10000, 192}, {9000, 10, 10000, 0}, {0, 5000, 300, 300}, {5, 0, 100, 0}};
    for (auto c : cases) {
        rr = r->ReadRange(c.off, c.size, buf.data(), c.limit);
        ASSERT_TRUE(rr.err.ok());
        ASSERT_EQ(rr.count, c.want) << c.off;
        if (c.want) {
            EXPECT_EQ(std::string((char *)buf.data(), rr.count), data.substr(c.off, c.want));
        }
    }
    r->Close();
    std::unique_ptr<FileReader> missing;
    ASSERT_TRUE(m_client.NewFileReader(m_tmp.file("none"), {}, missing).ok());
    EXPECT_TRUE(missing->ReadRange(0, 10, buf.data(), 10).err.failed());
    std::map<std::string, std::string> meta;
    EXPECT_EQ(r->GetObjectMetadata(meta).text(), "not support");
}

TEST_F(LocalFileTest, DeletesOnlyInsideTheTreeAndTheTaskFolderByItsId)
{
    std::string root = m_tmp.path();
    fs::create_directories(root + "/SA/splice/20240305/task1/0/dev/0");
    fs::create_directories(root + "/SA/splice/20240305/task2/0/dev/0");
    qorv::test::write_file(root + "/SA/splice/20240305/task1/0/dev/0/x.zuq", "z");
    qorv::test::write_file(root + "/SA/splice/20240305/task1/0/dev/0/x.qdf", "q");
    qorv::test::TempDir outside("outside");
    qorv::test::write_file(outside.file("keep"), "k");
    std::vector<std::string> paths{root + "/SA/splice/20240305/task1/0/dev/0/x.zuq",
                                   root + "/SA/splice/20240305/task1/0/dev/0/x.qdf", outside.file("keep"),
                                   root + "/SA/../../" + fs::path(outside.path()).filename().string() + "/keep"};
    // The two paths outside the tree stay, and the answer says so (the
    // caller keeps the rows that point at them).
    Error err = m_client.DeleteFiles(paths, {{kOptSpliceTaskID, "task1"}});
    EXPECT_EQ(err.text(), "2 of 4 paths not deleted, first " + outside.file("keep"));
    EXPECT_TRUE(fs::exists(outside.file("keep")));
    EXPECT_FALSE(fs::exists(root + "/SA/splice/20240305/task1"));
    EXPECT_TRUE(fs::exists(root + "/SA/splice/20240305/task2/0/dev/0"));
    // A task id that does not name the path's task folder, or a hostile
    // one, removes no folder, and the answer says the folder stayed.
    for (std::string id : {"task", "20240305", "..", "*", "task2/.."}) {
        EXPECT_TRUE(m_client.DeleteFiles({root + "/SA/splice/20240305/task2/0/dev/0/y.zuq"}, {{kOptSpliceTaskID, id}})
                        .failed())
            << id;
        EXPECT_TRUE(fs::exists(root + "/SA/splice/20240305/task2/0/dev/0")) << id;
    }
    ASSERT_TRUE(m_client.DeleteFiles({}, {{kOptSpliceTaskID, "task2"}}).ok());
    EXPECT_TRUE(fs::exists(root + "/SA/splice/20240305/task2"));
    // Files inside the tree that are gone, or that were there, are deleted.
    qorv::test::write_file(root + "/SA/splice/20240305/task2/0/dev/0/z.zuq", "z");
    EXPECT_TRUE(m_client.DeleteFiles({root + "/SA/splice/20240305/task2/0/dev/0/z.zuq",
                                      root + "/SA/splice/20240305/task2/0/dev/0/gone.qdf"},
                                     {{kOptSpliceTaskID, "task2"}})
                    .ok());
    EXPECT_FALSE(fs::exists(root + "/SA/splice/20240305/task2"));
}

// The write-back of a frame file is asked for on the client's own thread,
// for ranges that are already in the file, in whole pages while the file
// grows (a page still being appended to is never under write-back), and
// covering every byte of the file once it is done; index files get none.
TEST(LocalFileWriteback, FrameFilesAreSentToTheDiskWhileWrittenOnAThreadOfTheirOwn)
{
    struct Started {
        std::thread::id thread;
        int64_t offset, len, sizeThen;
        ino_t inode;
    };
    struct Case {
        const char *name;
        size_t existing;            // bytes already in the file
        std::vector<size_t> pieces; // written in this order
        bool flushEach;             // a Flush after every piece (as at key frames)
        size_t minStarts;           // write-backs asked for at least (0: none at all)
    };
    const std::vector<Case> cases = {
        {"a.zuq", 0, std::vector<size_t>(34, 100 * 1024), false, 3},
        {"b.zuq", 5000, std::vector<size_t>(40, 60001), true, 3},
        {"c.zuq", 0, {700 * 1024, 1, 3 * 1024 * 1024 + 7, 4095}, false, 2},
        {"d.zuq", 0, {1000}, false, 1},
        {"e.qdf", 0, std::vector<size_t>(30, 100 * 1024), false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qorv::test::TempDir tmp{"lwb"};
        std::mutex mu;
        std::vector<Started> started;
        const std::string path = tmp.file(c.name);
        std::string expect(c.existing, 'x');
        if (c.existing) qorv::test::write_file(path, expect);
        {
            local::LocalClient client{nullptr, fixedNow, tmp.path(), [&](int fd, int64_t offset, int64_t len) {
                                          struct stat st {};
                                          ASSERT_EQ(fstat(fd, &st), 0);
                                          std::lock_guard<std::mutex> g(mu);
                                          started.push_back(
                                              {std::this_thread::get_id(), offset, len, st.st_size, st.st_ino});
                                      }};
            std::unique_ptr<FileWriter> w;
            ASSERT_TRUE(client.NewFileWriter(c.name, path, {}, w).ok());
            for (size_t i = 0; i < c.pieces.size(); ++i) {
                std::string piece(c.pieces[i], (char)('a' + i % 26));
                ASSERT_TRUE(w->Write(piece).ok());
                if (c.flushEach) {
                    ASSERT_TRUE(w->Flush().ok());
                }
                expect += piece;
            }
            ASSERT_TRUE(w->WriteDone().ok());
        }  // the client ends after every range it queued was started
        // The stored bytes are the ones written.
        EXPECT_EQ(qorv::test::read_file(path), expect);
        struct stat file {};
        ASSERT_EQ(stat(path.c_str(), &file), 0);
        std::lock_guard<std::mutex> g(mu);
        EXPECT_GE(started.size(), c.minStarts);
        if (c.minStarts == 0) {
            EXPECT_TRUE(started.empty());
            continue;
        }
        int64_t next = (int64_t)c.existing / 4096 * 4096;
        for (size_t i = 0; i < started.size(); ++i) {
            const Started &r = started[i];
            SCOPED_TRACE(i);
            EXPECT_NE(r.thread, std::this_thread::get_id());
            EXPECT_EQ(r.inode, file.st_ino);
            EXPECT_EQ(r.offset, next);
            EXPECT_GT(r.len, 0);
            EXPECT_LE(r.offset + r.len, r.sizeThen);
            if (i + 1 < started.size()) {
                EXPECT_EQ((r.offset + r.len) % 4096, 0);
                EXPECT_GE(r.len, local::kLocalWritebackStep);
            }
            next = r.offset + r.len;
        }
        EXPECT_EQ(next, (int64_t)expect.size());
    }
}

// Recordings that split together finish together: while the write-back
// thread is held up and its queue is full of a growing file's hints, every
// file that finishes still gets its last range started, up to its end (a
// growing file's dropped hints are taken up by its next one, a finished
// file has none).
TEST(LocalFileWriteback, AFinishedFilesLastRangeIsStartedWhenTheQueueIsFull)
{
    qorv::test::TempDir tmp{"lwbfull"};
    std::mutex mu;
    std::condition_variable cv;
    bool held = false, release = false;
    std::map<ino_t, int64_t> startedTo;  // each file's highest range end started
    std::vector<std::string> finished;
    {
        local::LocalClient client{nullptr, fixedNow, tmp.path(), [&](int fd, int64_t offset, int64_t len) {
                                      struct stat st {};
                                      ASSERT_EQ(fstat(fd, &st), 0);
                                      std::unique_lock<std::mutex> g(mu);
                                      startedTo[st.st_ino] = std::max(startedTo[st.st_ino], offset + len);
                                      held = true;
                                      cv.notify_all();
                                      cv.wait(g, [&] { return release; });
                                  }};
        std::unique_ptr<FileWriter> first, growing;
        // Let go of the thread however this block ends (the client waits for it).
        const std::shared_ptr<void> letGo(nullptr, [&](void *) {
            std::lock_guard<std::mutex> g(mu);
            release = true;
            cv.notify_all();
        });
        // The thread takes the first file's first hint and is held in it.
        ASSERT_TRUE(client.NewFileWriter("first.zuq", tmp.file("first.zuq"), {}, first).ok());
        const std::string piece(local::kLocalHoldBufferSize, 'p');
        ASSERT_TRUE(first->Write(piece).ok());
        ASSERT_TRUE(first->Write(piece).ok());
        {
            std::unique_lock<std::mutex> g(mu);
            cv.wait(g, [&] { return held; });
        }
        // A growing file's hints fill the queue (more of them than it holds).
        ASSERT_TRUE(client.NewFileWriter("growing.zuq", tmp.file("growing.zuq"), {}, growing).ok());
        for (int i = 0; i < 100; ++i) ASSERT_TRUE(growing->Write(piece).ok());
        // Recordings finish while nothing is started.
        for (int i = 0; i < 8; ++i) {
            const std::string name = "done" + std::to_string(i) + ".zuq";
            std::unique_ptr<FileWriter> w;
            ASSERT_TRUE(client.NewFileWriter(name, tmp.file(name), {}, w).ok());
            ASSERT_TRUE(w->Write(std::string(1000 + 4096 * i, (char)('a' + i))).ok());
            ASSERT_TRUE(w->WriteDone().ok());
            finished.push_back(name);
        }
        ASSERT_TRUE(growing->WriteDone().ok());
        ASSERT_TRUE(first->WriteDone().ok());
        finished.push_back("growing.zuq");
        finished.push_back("first.zuq");
    }  // the client and its writers end after every range queued was started
    std::lock_guard<std::mutex> g(mu);
    for (const auto &name : finished) {
        SCOPED_TRACE(name);
        struct stat st {};
        ASSERT_EQ(stat(tmp.file(name).c_str(), &st), 0);
        EXPECT_EQ(startedTo[st.st_ino], st.st_size);
    }
}

}  // namespace
