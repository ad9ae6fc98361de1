// Send-queue entries written from a TolmSendFile (sendfile) beside entries
// written from memory: the bytes and their order on the wire, partial writes,
// closing, and the release of the file's ranges once no queue holds them.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "config/tolm_config.h"
#include "net/tolm_connection.h"
#include "net/tolm_server.h"
#include "net/tolm_worker.h"
#include "net_test_util.h"
#include "tolm/ostnet_message.h"

using namespace nettest;

namespace {

// A message holding `bytes`.
OstnetSharedPtrMessage *message_of(const std::string &bytes)
{
    char *b = new char[bytes.size() > 0 ? bytes.size() : 1];
    memcpy(b, bytes.data(), bytes.size());
    auto *m = new OstnetSharedPtrMessage();
    m->create(b, (int)bytes.size());
    m->set_data_type(0x0102);
    return m;
}

// Appends `bytes` to the file; its offset.
uint64_t append(TolmSendFile &f, const std::string &bytes)
{
    iovec v{const_cast<char *>(bytes.data()), bytes.size()};
    int64_t at = f.append(&v, 1);
    EXPECT_GE(at, 0);
    return (uint64_t)at;
}

std::string pattern(size_t n, int seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = (char)('a' + (i * 7 + (size_t)seed) % 26);
    return s;
}

// Bytes of the file that hold memory (not released).
uint64_t allocated(const TolmSendFile &f)
{
    struct stat st {};
    if (fstat(f.fd(), &st) != 0) return 0;
    return (uint64_t)st.st_blocks * 512u;
}

std::string read_file(const TolmSendFile &f, uint64_t off, size_t len)
{
    std::string s(len, '\0');
    ssize_t n = pread(f.fd(), s.data(), len, (off_t)off);
    s.resize(n > 0 ? (size_t)n : 0);
    return s;
}

// Until the peer's socket has bytes to read (the writer is waiting for
// room only while nothing was read yet).
void wait_readable(int fd, int timeout_ms)
{
    struct pollfd p{fd, POLLIN, 0};
    (void)poll(&p, 1, timeout_ms);
}

// Runs the connection's send passes, reading its peer `reader`, until all it
// queued is written (the worker's write-readiness event given whenever the
// socket was full); appends what arrived, at most `expected` bytes in all, to
// `got`.
void write_out(TestConn *conn, int reader, size_t expected, std::string &got)
{
    char buf[65536];
    for (int rounds = 0; rounds < 200000 && (conn->is_sending() || conn->get_send_queue_size() > 0); rounds++) {
        conn->send_timer();
        ASSERT_GE(conn->get_fd(), 0);
        ssize_t n = recv(reader, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) got.append(buf, (size_t)n);
        else if (conn->is_sending()) wait_readable(reader, 1000);
        if (!conn->is_writable()) conn->on_write();
    }
    if (got.size() < expected) got += read_some(reader, expected - got.size(), 5000);
}

}  // namespace

class TolmSendFileTest : public ::testing::Test {
protected:
    // A connection of type C on end `a` of the pair (which it now owns),
    // driven by this fixture's worker.
    template <class C> C *attach(TcpPair &tp, const std::shared_ptr<ConnProbe> &probe)
    {
        auto *c = new C(tp.a, &server, probe);
        tp.a = -1;
        c->set_worker(&worker);
        return c;
    }

    TolmConfig config;

    TolmServer server{config};
    TolmWorker worker{3000, false};  // not started: the test thread drives it
};

// What one queue holds, in order: memory or a range of the file.
struct QueuedPiece {
    bool from_file;
    size_t len;
};

class TolmSendFileOrder : public TolmSendFileTest, public ::testing::WithParamInterface<std::vector<QueuedPiece>> {
};

TEST_P(TolmSendFileOrder, EveryByteGoesOutOnceInQueueOrderThroughPartialWrites)
{
    TcpPair tp;
    ASSERT_TRUE(make_tcp_pair(&tp, 8192, 8192));
    auto probe = std::make_shared<ConnProbe>();
    auto *conn = attach<TestConn>(tp, probe);
    auto file = TolmSendFile::create("test");
    ASSERT_NE(file, nullptr);
    // Bytes in the file nobody queues sit between the queued ranges of some
    // cases, so that ranges that do not adjoin are written apart.
    append(*file, "unqueued lead");
    std::string expect;
    int seed = 0;
    for (const QueuedPiece &p : GetParam()) {
        std::string bytes = pattern(p.len, seed++);
        expect += bytes;
        if (!p.from_file) {
            ASSERT_EQ(conn->add_send_data(message_of(bytes), TolmFileRef()), 0);
            continue;
        }
        uint64_t at = append(*file, bytes);
        if (seed % 3 == 0) append(*file, "gap");
        ASSERT_EQ(conn->add_send_data(message_of(bytes), TolmFileRef(file, at, bytes.size())), 0);
    }
    std::string got;
    write_out(conn, tp.b, expect.size(), got);
    ASSERT_EQ(got.size(), expect.size());
    EXPECT_TRUE(got == expect) << "the bytes on the wire differ from the queued ones";
    EXPECT_EQ(conn->get_sent_bytes(), expect.size());
    conn->destroy();
}

INSTANTIATE_TEST_SUITE_P(
    Queues, TolmSendFileOrder,
    ::testing::Values(
        // Adjoining ranges only (one call writes them).
        std::vector<QueuedPiece>{{true, 1200}, {true, 60012}, {true, 7}, {true, 60012}},
        // Memory and ranges interleaved, small answers in between.
        std::vector<QueuedPiece>{{false, 40}, {true, 30000}, {false, 3}, {true, 12}, {true, 90000}, {false, 500}},
        // One range far larger than the socket's buffers (many partial writes).
        std::vector<QueuedPiece>{{false, 16}, {true, 3 * 1024 * 1024}, {false, 16}},
        // Memory first, then more pieces than one batch holds.
        []() {
            std::vector<QueuedPiece> v;
            for (int i = 0; i < 2 * MAX_IOV_NUM + 3; i++) v.push_back({i % 4 != 1, (size_t)(100 + i * 37)});
            return v;
        }()),
    // Named by shape: the default name prints the pieces' bytes, padding
    // included, and differs between the listing and the run.
    [](const ::testing::TestParamInfo<std::vector<QueuedPiece>> &i) {
        size_t files = 0;
        for (const QueuedPiece &p : i.param) files += p.from_file ? 1 : 0;
        return "Case" + std::to_string(i.index) + "_" + std::to_string(i.param.size()) + "Pieces" +
               std::to_string(files) + "Ranges";
    });

TEST_F(TolmSendFileTest, RangesAreReleasedOnlyOnceNoQueueHoldsThemAndTheFileIsWrittenPast)
{
    auto file = TolmSendFile::create("test");
    ASSERT_NE(file, nullptr);
    const uint64_t R = TOLM_SEND_FILE_REGION;
    const std::string r0 = pattern(R, 1), r1 = pattern(R, 2), r2 = pattern(R / 2, 3);
    uint64_t a0 = append(*file, r0);
    uint64_t a1 = append(*file, r1);
    {
        TolmFileRef held(file, a0 + R / 2, R);  // covers the end of region 0 and the start of region 1
        TolmFileRef other(file, a1, 100);
        other.reset();
        EXPECT_EQ(file->released_up_to(), 0u) << "a held range was released";
        uint64_t a2 = append(*file, r2);
        TolmFileRef third(file, a2, r2.size());
        third.reset();
        EXPECT_EQ(file->released_up_to(), 0u);
        EXPECT_EQ(read_file(*file, a0 + R / 2, R), r0.substr(R / 2) + r1.substr(0, R / 2));
        EXPECT_GE(allocated(*file), 2 * R);
    }
    // Regions 0 and 1 are written past and free; region 2 is being filled.
    EXPECT_EQ(file->released_up_to(), 2 * R);
    EXPECT_LT(allocated(*file), 2 * R) << "the released regions still hold memory";
    EXPECT_EQ(read_file(*file, 0, 16), std::string(16, '\0'));
    EXPECT_EQ(read_file(*file, 2 * R, r2.size()), r2) << "the region being filled was released";
}

// A player whose socket never drains keeps its ranges; everything written
// after them that nobody holds must still give its memory back, or one
// stalled reader makes the file grow with the stream.
TEST_F(TolmSendFileTest, AHeldRangeKeepsOnlyItsOwnRegionsNotEverythingAfterIt)
{
    auto file = TolmSendFile::create("test");
    ASSERT_NE(file, nullptr);
    const uint64_t R = TOLM_SEND_FILE_REGION;
    const std::string first = pattern(R, 4);
    TolmFileRef stalled(file, append(*file, first), 100);
    constexpr int kRegions = 16;
    for (int i = 0; i < kRegions; i++) {
        TolmFileRef frame(file, append(*file, pattern(R, i)), R);
        // taken by every other player and let go
    }
    EXPECT_EQ(file->released_up_to(), 0u) << "the held front region was released";
    EXPECT_EQ(read_file(*file, 0, 100), first.substr(0, 100));
    // The held region and the one being filled, at most.
    EXPECT_LE(allocated(*file), 3 * R) << "free regions behind a held one kept their memory";
    stalled.reset();
    // Every region is written whole and free now.
    EXPECT_EQ(file->released_up_to(), (uint64_t)(kRegions + 1) * R);
}

TEST_F(TolmSendFileTest, ClosingAConnectionMidWriteAndDroppingMediaReleaseTheirRanges)
{
    auto file = TolmSendFile::create("test");
    ASSERT_NE(file, nullptr);
    const uint64_t R = TOLM_SEND_FILE_REGION;
    TcpPair tp;
    ASSERT_TRUE(make_tcp_pair(&tp, 8192, 8192));
    auto probe = std::make_shared<ConnProbe>();
    auto *conn = attach<TestConn>(tp, probe);
    // A range much larger than the socket takes: the first write is partial
    // and the batch stays with the connection.
    const std::string big = pattern(3 * R, 5);
    uint64_t at = append(*file, big);
    ASSERT_EQ(conn->add_send_data(message_of(big), TolmFileRef(file, at, big.size())), 0);
    conn->send_timer();
    ASSERT_TRUE(conn->is_sending());
    // Another queued behind it.
    const std::string more = pattern(R, 6);
    uint64_t at2 = append(*file, more);
    ASSERT_EQ(conn->add_send_data(message_of(more), TolmFileRef(file, at2, more.size())), 0);
    append(*file, pattern(R, 7));  // written past both
    EXPECT_EQ(file->released_up_to(), 0u);
    conn->conn_close();
    conn->destroy();
    EXPECT_EQ(file->released_up_to(), 5 * R) << "a closed connection kept its ranges";

    // A queue dropping its media lets their ranges go.
    TolmSendQueue q;
    const std::string frame = pattern(R, 8);
    uint64_t f1 = append(*file, frame);
    append(*file, pattern(R, 9));
    OstnetSharedPtrMessage *m = message_of(frame);
    q.push_back(m, frame.size(), true, TolmFileRef(file, f1, frame.size()));
    EXPECT_EQ(file->released_up_to(), 5 * R);
    EXPECT_EQ(q.drop_media(false), 1u);
    EXPECT_EQ(file->released_up_to(), 7 * R);
}

TEST_F(TolmSendFileTest, RangeOfAnotherLengthThanItsMessageIsSentFromMemory)
{
    TcpPair tp;
    ASSERT_TRUE(make_tcp_pair(&tp));
    auto probe = std::make_shared<ConnProbe>();
    auto *conn = attach<TestConn>(tp, probe);
    auto file = TolmSendFile::create("test");
    ASSERT_NE(file, nullptr);
    uint64_t at = append(*file, "FILE-BYTES");
    ASSERT_EQ(conn->add_send_data(message_of("memory"), TolmFileRef(file, at, 10)), 0);
    conn->send_timer();
    EXPECT_EQ(read_some(tp.b, 6, 5000), "memory");
    conn->destroy();
}

// ---- media parts that join the run at the end of the queue ----

namespace {

// The test connection with the queue's own view: entries and media dropping.
class RunConn : public TestConn {
public:
    using TestConn::TestConn;
    size_t queue_entries() const { return m_send_queue.entries(); }
    void drop_frames() { drop_queued_frames(); }
};

// One piece of a queue built with add_send_file_part: a media part from the
// file (adjoining the previous one unless `gap`), or an answer from memory.
struct RunPiece {
    enum Kind { kPart, kPartAfterGap, kAnswer } kind;
    size_t len;
    int part = 0;  // its place in its frame
};

struct RunCase {
    const char *name;
    std::vector<RunPiece> pieces;
    size_t entries;  // what the queue should hold them in
    size_t sndbuf;   // the socket's buffers (small: many partial writes)
};

std::vector<RunPiece> parts(size_t n, size_t len)
{
    std::vector<RunPiece> v;
    for (size_t i = 0; i < n; i++) v.push_back({RunPiece::kPart, len, 0});
    return v;
}

std::vector<RunPiece> operator+(std::vector<RunPiece> a, const std::vector<RunPiece> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Printed by name (the default prints the object's bytes).
void PrintTo(const RunCase &c, std::ostream *os) { *os << c.name; }

}  // namespace

class TolmSendFileRuns : public TolmSendFileTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(TolmSendFileRuns, AdjoiningPartsShareAnEntryAndGoOutOnceInOrderCountedAsMessages)
{
    const RunCase &c = GetParam();
    TcpPair tp;
    ASSERT_TRUE(make_tcp_pair(&tp, (int)c.sndbuf, (int)c.sndbuf));
    auto probe = std::make_shared<ConnProbe>();
    auto *conn = attach<RunConn>(tp, probe);
    auto file = TolmSendFile::create("test");
    ASSERT_NE(file, nullptr);
    append(*file, "unqueued lead");
    std::string expect;
    uint64_t bytes = 0;
    size_t media = 0;
    int seed = 0;
    for (const RunPiece &p : c.pieces) {
        std::string b = pattern(p.len, seed++);
        expect += b;
        bytes += p.len + TOLM_QUEUED_MESSAGE_OVERHEAD;
        if (p.kind == RunPiece::kAnswer) {
            ASSERT_EQ(conn->add_send_data(b.data(), (int)b.size(), 0x0201), 0);
            continue;
        }
        if (p.kind == RunPiece::kPartAfterGap) append(*file, "gap");
        std::unique_ptr<OstnetSharedPtrMessage> m(message_of(b));
        uint64_t at = append(*file, b);
        ASSERT_EQ(conn->add_send_file_part(*m, p.part, p.part + 1, 0x0102, file, at), 0);
        media++;
    }
    EXPECT_EQ(conn->get_send_queue_size(), c.pieces.size()) << "each part counts as a message";
    EXPECT_EQ(conn->get_queued_media_count(), media);
    EXPECT_EQ(conn->get_queued_control_count(), c.pieces.size() - media);
    EXPECT_EQ(conn->get_queued_bytes(), bytes);
    EXPECT_EQ(conn->queue_entries(), c.entries);

    std::string got;
    write_out(conn, tp.b, expect.size(), got);
    ASSERT_EQ(got.size(), expect.size());
    EXPECT_TRUE(got == expect) << "the bytes on the wire differ from the queued ones";
    EXPECT_EQ(conn->get_sent_bytes(), expect.size());
    EXPECT_EQ(conn->get_queued_bytes(), 0u);
    conn->destroy();
}

INSTANTIATE_TEST_SUITE_P(
    Queues, TolmSendFileRuns,
    ::testing::Values(
        // One frame after another: runs of at most TOLM_MAX_RUN_MESSAGES.
        RunCase{"Adjoining", parts(2 * TOLM_MAX_RUN_MESSAGES + 20, 1000), 3, 8192},
        // An answer ends a run; the parts after it start the next.
        RunCase{"AnswerBetween", parts(5, 3000) + std::vector<RunPiece>{{RunPiece::kAnswer, 40}} + parts(4, 900), 3,
                8192},
        // Bytes nobody queued between two parts: two runs.
        RunCase{"GapInTheFile",
                parts(3, 500) + std::vector<RunPiece>{{RunPiece::kPartAfterGap, 700}} + parts(2, 300), 2, 8192},
        // Frames of chunk-sized parts far larger than the socket takes.
        RunCase{"LargerThanTheSocket", parts(40, 60000), 1, 8192},
        // A frame of three parts, then the parts of frames that follow.
        RunCase{"MultiPartFrames",
                std::vector<RunPiece>{{RunPiece::kPart, 60000, 0}, {RunPiece::kPart, 60000, 1},
                                      {RunPiece::kPart, 17, 2}} +
                    parts(3, 4000),
                1, 65536}),
    [](const ::testing::TestParamInfo<RunCase> &i) { return std::string(i.param.name); });

// A run is written whole or not at all from the queue's point of view: what
// arrives while it is being written goes behind it, and a batch holds no
// more messages than it would hold single ones.
TEST_F(TolmSendFileTest, PartsQueuedWhileARunIsBeingWrittenFollowIt)
{
    TcpPair tp;
    ASSERT_TRUE(make_tcp_pair(&tp, 8192, 8192));
    auto probe = std::make_shared<ConnProbe>();
    auto *conn = attach<RunConn>(tp, probe);
    auto file = TolmSendFile::create("test");
    ASSERT_NE(file, nullptr);
    std::string expect;
    int seed = 0;
    auto queue_parts = [&](int n) {
        for (int i = 0; i < n; i++) {
            std::string b = pattern(20000, seed++);
            expect += b;
            std::unique_ptr<OstnetSharedPtrMessage> m(message_of(b));
            ASSERT_EQ(conn->add_send_file_part(*m, 0, 1, 0x0102, file, append(*file, b)), 0);
        }
    };
    queue_parts(3 * TOLM_MAX_RUN_MESSAGES);
    ASSERT_EQ(conn->queue_entries(), 3u);
    ASSERT_EQ(conn->do_real_send(), 0);
    ASSERT_TRUE(conn->is_sending()) << "the socket took all of it";
    // One batch: MAX_IOV_NUM messages, the first run, out of the queue.
    EXPECT_EQ(conn->get_send_queue_size(), (size_t)(3 * TOLM_MAX_RUN_MESSAGES - MAX_IOV_NUM));
    // They adjoin the last run still queued, not the one being written.
    queue_parts(7);
    EXPECT_EQ(conn->get_send_queue_size(), (size_t)(3 * TOLM_MAX_RUN_MESSAGES - MAX_IOV_NUM + 7));
    std::string got;
    write_out(conn, tp.b, expect.size(), got);
    ASSERT_EQ(got.size(), expect.size());
    EXPECT_TRUE(got == expect);
    conn->destroy();
}

// Dropping media keeps exactly the rest of a frame whose first part already
// left (a player must never get half a frame) and lets the ranges of the
// dropped runs go.
TEST_F(TolmSendFileTest, DroppingMediaKeepsTheRestOfAStartedFrameAndReleasesTheDroppedRuns)
{
    auto file = TolmSendFile::create("test");
    ASSERT_NE(file, nullptr);
    const uint64_t R = TOLM_SEND_FILE_REGION;
    auto probe = std::make_shared<ConnProbe>();
    auto *conn = new RunConn(-1, &server, probe);
    conn->set_worker(&worker);
    // Parts 1 and 2 of a frame whose part 0 was written already, then two
    // whole frames of two parts each, all adjoining in the file.
    const std::vector<std::pair<int, int>> queued = {{1, 3}, {2, 3}, {0, 2}, {1, 2}, {0, 2}, {1, 2}};
    for (size_t i = 0; i < queued.size(); i++) {
        std::string b = pattern(R / 2, (int)i);
        std::unique_ptr<OstnetSharedPtrMessage> m(message_of(b));
        ASSERT_EQ(conn->add_send_file_part(*m, queued[i].first, queued[i].second, 0x0102, file, append(*file, b)), 0);
    }
    append(*file, pattern(R, 99));  // written past them all
    EXPECT_EQ(conn->queue_entries(), 2u) << "a frame's first part started a run inside a continuing one";
    EXPECT_EQ(conn->get_send_queue_size(), 6u);
    EXPECT_EQ(file->released_up_to(), 0u);
    conn->drop_frames();
    EXPECT_EQ(conn->get_send_queue_size(), 2u) << "the rest of the started frame must stay, nothing else";
    EXPECT_EQ(conn->get_queued_media_count(), 2u);
    EXPECT_EQ(conn->get_queued_bytes(), 2 * (R / 2 + TOLM_QUEUED_MESSAGE_OVERHEAD));
    // The kept parts hold region 0; regions 1 and 2 (the dropped frames) are free.
    EXPECT_EQ(file->released_up_to(), 0u);
    EXPECT_LE(allocated(*file), 2 * R) << "the dropped runs kept their memory";
    conn->destroy();
    // All four regions (the one written past them included) are free now.
    EXPECT_EQ(file->released_up_to(), 4 * R);
}

// The bounds count every part of a run: the message bound is passed at the
// same part as with one entry per message, and the connection is closed.
TEST_F(TolmSendFileTest, TheMessageBoundCountsEveryPartOfARun)
{
    auto file = TolmSendFile::create("test");
    ASSERT_NE(file, nullptr);
    auto probe = std::make_shared<ConnProbe>();
    auto *conn = new RunConn(-1, &server, probe);
    conn->set_worker(&worker);
    std::string b = "x";
    std::unique_ptr<OstnetSharedPtrMessage> m(message_of(b));
    for (size_t i = 0; i < TOLM_MAX_QUEUED_MESSAGES; i++) {
        ASSERT_EQ(conn->add_send_file_part(*m, 0, 1, 0x0102, file, append(*file, b)), 0) << i;
    }
    EXPECT_FALSE(conn->is_queue_overflow());
    EXPECT_EQ(conn->get_send_queue_size(), TOLM_MAX_QUEUED_MESSAGES);
    EXPECT_EQ(conn->add_send_file_part(*m, 0, 1, 0x0102, file, append(*file, b)), -1);
    EXPECT_TRUE(conn->is_queue_overflow());
    EXPECT_EQ(conn->get_send_queue_size(), TOLM_MAX_QUEUED_MESSAGES);
    conn->destroy();
}
