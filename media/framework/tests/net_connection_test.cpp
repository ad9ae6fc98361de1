// The connection base class on real sockets: left-over input, the shared
// read areas, batched writes, partial writes, time-outs and the queue cap.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <memory>
#include <vector>

#include "config/tolm_config.h"
#include "net/socket_utils.h"
#include "net/tolm_connection.h"
#include "net/tolm_read_area.h"
#include "net/tolm_server.h"
#include "net/tolm_worker.h"
#include "net_test_util.h"
#include "tolm/ostnet_message.h"

using namespace nettest;

namespace {

struct SockPair {
    int a = -1, b = -1;
    SockPair()
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
            a = sv[0];
            b = sv[1];
            fcntl(a, F_SETFL, fcntl(a, F_GETFL) | O_NONBLOCK);
        }
    }
    ~SockPair()
    {
        if (b >= 0) close(b);
    }
    // `a` belongs to the connection once handed to it.
};

// Parser of fixed 4-byte messages that keeps an incomplete tail.
int parse_fixed4(TestConn *c, char *data, int len)
{
    if (c->move_left_data_to_new_buffer(&data, &len) != 0) return -1;
    c->record(data, len);
    int full = len / 4 * 4;
    return c->save_left_data_to_buffer(data + full, len - full);
}

// Parser that keeps everything it sees as left-over.
int parse_keep_all(TestConn *c, char *data, int len)
{
    if (c->move_left_data_to_new_buffer(&data, &len) != 0) return -1;
    return c->save_left_data_to_buffer(data, len);
}

bool wait_readable(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

}  // namespace

class ConnectionTest : public ::testing::Test {
protected:
    TolmConfig config;
    TolmServer server{config};
    TolmWorker worker{3000, false};  // not started: the test thread drives it
};

TEST_F(ConnectionTest, LeftOverTailIsPlacedInFrontOfTheNextRead)
{
    struct Case {
        std::vector<std::string> writes;
        std::vector<std::string> seen;  // what the parser sees per read
        int left_after;
    };
    const Case cases[] = {
        {{"ABCDEFGH"}, {"ABCDEFGH"}, 0},                       // ends exactly: no left-over
        {{"ABCDEFGHIJK", "LM"}, {"ABCDEFGHIJK", "IJKLM"}, 1},  // 3-byte tail in front of the next data
        {{"AB", "CD", "EFG"}, {"AB", "ABCD", "EFG"}, 3},
    };
    for (const Case &c : cases) {
        SockPair sp;
        auto probe = std::make_shared<ConnProbe>();
        auto *conn = new TestConn(sp.a, &server, probe);
        conn->set_worker(&worker);
        conn->parser = parse_fixed4;
        for (const std::string &w : c.writes) {
            ASSERT_EQ(write(sp.b, w.data(), w.size()), (ssize_t)w.size());
            ASSERT_TRUE(wait_readable(conn->get_fd(), 1000));
            conn->on_event_poll(TOLM_EPOLL_READ, conn);
        }
        {
            std::lock_guard<std::mutex> l(probe->mu);
            EXPECT_EQ(probe->chunks, c.seen);
        }
        EXPECT_EQ(conn->get_left_data_size(), c.left_after);
        EXPECT_EQ(probe->closes.load(), 0);
        conn->destroy();
    }
}

TEST_F(ConnectionTest, ReadThatFillsTheWholeAreaIsFollowedByAnotherRead)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_GE(fcntl(p[1], F_SETPIPE_SZ, 1048576), 512100) << "pipe cannot hold the test data";
    fcntl(p[0], F_SETFL, fcntl(p[0], F_GETFL) | O_NONBLOCK);
    std::string data(512100, 'x');
    for (size_t i = 0; i < data.size(); i++) data[i] = (char)('a' + i % 26);
    ASSERT_EQ(write(p[1], data.data(), data.size()), (ssize_t)data.size());

    auto probe = std::make_shared<ConnProbe>();
    auto *conn = new TestConn(p[0], &server, probe);
    conn->set_worker(&worker);
    conn->on_event_poll(TOLM_EPOLL_READ, conn);
    {
        std::lock_guard<std::mutex> l(probe->mu);
        ASSERT_EQ(probe->chunks.size(), 2u);
        EXPECT_EQ(probe->chunks[0].size(), 512000u);
        EXPECT_EQ(probe->chunks[1].size(), 100u);
    }
    EXPECT_EQ(probe->all_data(), data);
    EXPECT_EQ(conn->get_recv_bytes(), 512100u);
    conn->destroy();
    close(p[1]);
}

// Pages of [begin, begin + bytes) that hold memory now.
static size_t resident_bytes(const char *begin, size_t bytes)
{
    const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    const uintptr_t lo = (uintptr_t)begin & ~(page - 1);
    const uintptr_t hi = ((uintptr_t)begin + bytes + page - 1) & ~(page - 1);
    std::vector<unsigned char> pages((hi - lo) / page);
    if (mincore((void *)lo, hi - lo, pages.data()) != 0) return hi - lo;
    size_t n = 0;
    for (unsigned char p : pages) n += (p & 1) ? page : 0;
    return n;
}

// A worker's whole area (the room for left-overs in front of the read area).
static size_t worker_area_resident(TolmWorker &w)
{
    int size = 0;
    char *area = w.get_comm_read_buf(&size);
    if (!area) return 0;
    return resident_bytes(area - TOLM_WORKER_READ_OFFSET, TOLM_WORKER_READ_BUF_SIZE);
}

TEST_F(ConnectionTest, ReadAreasHoldMemoryOnlyWhereReadsReach)
{
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    // Started workers with no connection: their areas cost nothing, however
    // many a server starts.
    std::vector<std::unique_ptr<TolmWorker>> idle;
    for (int i = 0; i < 4; i++) {
        idle.push_back(std::make_unique<TolmWorker>(3000 + i, false));
        ASSERT_EQ(idle.back()->init(), 0);
    }
    for (auto &w : idle) {
        EXPECT_EQ(worker_area_resident(*w), 0u);
        EXPECT_EQ(w->read_area_resident_bytes(), 0u);
    }
    int server_size = 0;
    char *server_area = server.get_comm_read_buf(&server_size);
    ASSERT_NE(server_area, nullptr);
    EXPECT_EQ(resident_bytes(server_area - TOLM_SERVER_READ_OFFSET, TOLM_SERVER_READ_BUF_SIZE), 0u);

    // A connection's reads and its left-over in front reach a few pages.
    SockPair sp;
    auto probe = std::make_shared<ConnProbe>();
    auto *conn = new TestConn(sp.a, &server, probe);
    conn->set_worker(&worker);
    conn->parser = parse_fixed4;
    for (const std::string &w : {std::string(1001, 'a'), std::string(3003, 'b')}) {
        ASSERT_EQ(write(sp.b, w.data(), w.size()), (ssize_t)w.size());
        ASSERT_TRUE(wait_readable(conn->get_fd(), 1000));
        conn->on_event_poll(TOLM_EPOLL_READ, conn);
    }
    EXPECT_EQ(conn->get_recv_bytes(), 4004u);
    EXPECT_EQ(conn->get_left_data_size(), 0);
    const size_t used = worker_area_resident(worker);
    EXPECT_GE(used, page);
    EXPECT_LE(used, 3 * page);
    EXPECT_EQ(worker.read_area_resident_bytes(), used);
    conn->destroy();
    for (auto &w : idle) w->stop();
}

// A copy that runs past the read area, or in front of it, faults at once.
TEST(ReadAreaDeathTest, BytesPastEitherEndFault)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    TolmReadArea area(3 * page + 100);
    ASSERT_NE(area.data(), nullptr);
    volatile char *p = area.data();
    p[0] = 1;
    p[area.size() - 1] = 1;
    EXPECT_EQ(p[0], 1);
    // The area's last page ends at 4 pages; the next one is the guard.
    EXPECT_DEATH(p[4 * page] = 1, "");
    EXPECT_DEATH(p[-1] = 1, "");
}

TEST_F(ConnectionTest, LeftOverLimits)
{
    std::vector<char> big(MAX_FRAME_LEN + 1, 'z');
    auto probe = std::make_shared<ConnProbe>();
    SockPair sp;
    auto *conn = new TestConn(sp.a, &server, probe);

    // On the server thread the tail must fit in front of the server's area.
    EXPECT_EQ(conn->save_left_data_to_buffer(big.data(), 512000), 0);
    EXPECT_EQ(conn->save_left_data_to_buffer(big.data(), 512001), -1);

    // On a worker: at most MAX_FRAME_LEN, and tail plus new data as well.
    conn->set_worker(&worker);
    EXPECT_EQ(conn->save_left_data_to_buffer(big.data(), MAX_FRAME_LEN), 0);
    EXPECT_EQ(conn->get_left_data_size(), MAX_FRAME_LEN);
    EXPECT_EQ(conn->save_left_data_to_buffer(big.data(), MAX_FRAME_LEN + 1), -1);

    struct Case {
        int tail, fresh, result;
    };
    const Case cases[] = {{MAX_FRAME_LEN - 10, 10, 0}, {MAX_FRAME_LEN - 10, 11, -1}, {3, 5, 0}};
    for (const Case &c : cases) {
        ASSERT_EQ(conn->save_left_data_to_buffer(big.data(), c.tail), 0);
        int size = 0;
        char *area = conn->get_comm_read_buf(&size);
        ASSERT_EQ(size, 512000);
        memset(area, 'n', (size_t)c.fresh);
        char *data = area;
        int len = c.fresh;
        EXPECT_EQ(conn->move_left_data_to_new_buffer(&data, &len), c.result) << c.tail << "+" << c.fresh;
        if (c.result == 0) {
            EXPECT_EQ(data, area - c.tail);
            EXPECT_EQ(len, c.tail + c.fresh);
            EXPECT_EQ(conn->get_left_data_size(), 0);
            EXPECT_EQ(data[c.tail - 1], 'z');
            EXPECT_EQ(data[c.tail], 'n');
        }
    }
    conn->destroy();
}

// Feeds `total` bytes through the real read path into a parser that keeps
// everything: up to MAX_FRAME_LEN the connection stays open, beyond it closes.
static void feed_keep_all(TolmServer *server, TolmWorker *worker, size_t total, bool expect_closed)
{
    SockPair sp;
    auto probe = std::make_shared<ConnProbe>();
    auto *conn = new TestConn(sp.a, server, probe);
    conn->set_worker(worker);
    conn->parser = parse_keep_all;
    int peer = sp.b;
    std::thread writer([peer, total] {
        std::vector<char> chunk(65536, 'q');
        size_t sent = 0;
        while (sent < total) {
            size_t n = std::min(chunk.size(), total - sent);
            ssize_t w = send(peer, chunk.data(), n, MSG_NOSIGNAL);
            if (w <= 0) break;
            sent += (size_t)w;
        }
    });
    while (conn->get_fd() >= 0 && conn->get_recv_bytes() < total) {
        if (wait_readable(conn->get_fd(), 2000)) conn->on_event_poll(TOLM_EPOLL_READ, conn);
        else break;
    }
    writer.join();
    EXPECT_EQ(conn->get_recv_bytes(), total);
    if (expect_closed) {
        EXPECT_EQ(probe->closes.load(), 1);
        EXPECT_LT(conn->get_fd(), 0);
    } else {
        EXPECT_EQ(probe->closes.load(), 0);
        EXPECT_EQ(conn->get_left_data_size(), (int)total);
    }
    conn->destroy();
}

TEST_F(ConnectionTest, LeftOverOf4194304BytesIsKept)
{
    feed_keep_all(&server, &worker, MAX_FRAME_LEN, false);
}

TEST_F(ConnectionTest, LeftOverOf4194305BytesClosesTheConnection)
{
    feed_keep_all(&server, &worker, MAX_FRAME_LEN + 1, true);
}

TEST_F(ConnectionTest, FiftyOneMessagesGoOutAsBatchesOfFiftyAndOne)
{
    SockPair sp;
    auto probe = std::make_shared<ConnProbe>();
    auto *conn = new TestConn(sp.a, &server, probe);
    conn->set_worker(&worker);
    std::string expect;
    for (int i = 0; i < 51; i++) {
        char msg[16];
        snprintf(msg, sizeof(msg), "msg%03d;", i);
        expect += msg;
        ASSERT_EQ(conn->add_send_data(msg, (int)strlen(msg), 0x0102), 0);
    }
    EXPECT_EQ(conn->send_timer(), 0);
    {
        std::lock_guard<std::mutex> l(probe->mu);
        EXPECT_EQ(probe->batch_queue_before, (std::vector<size_t>{51, 1}));
        EXPECT_EQ(probe->batch_queue_after, (std::vector<size_t>{1, 0}));
    }
    EXPECT_EQ(read_some(sp.b, expect.size(), 1000), expect);
    EXPECT_EQ(conn->get_sent_bytes(), expect.size());
    EXPECT_EQ(worker.get_sent_bytes(), expect.size());
    EXPECT_TRUE(conn->is_writable());
    EXPECT_FALSE(conn->is_sending());
    conn->destroy();
}

TEST_F(ConnectionTest, PartialWriteFinishesBeforeNewerMessages)
{
    TcpPair tp;
    ASSERT_TRUE(make_tcp_pair(&tp, 8192, 8192));
    auto probe = std::make_shared<ConnProbe>();
    auto *conn = new TestConn(tp.a, &server, probe);
    tp.a = -1;  // owned by the connection
    conn->set_worker(&worker);

    std::string big(4 * 1024 * 1024, '\0');
    for (size_t i = 0; i < big.size(); i++) big[i] = (char)('A' + i % 23);
    ASSERT_EQ(conn->add_send_data(big.data(), (int)big.size(), 0x0102), 0);
    conn->send_timer();
    ASSERT_TRUE(conn->is_sending()) << "the socket took the whole batch at once";
    EXPECT_FALSE(conn->is_writable());

    ASSERT_EQ(conn->add_send_data("NEWER", 5, 0x0102), 0);
    conn->send_timer();
    EXPECT_EQ(conn->get_send_queue_size(), 1u) << "a newer message went out while not writable";

    std::string got;
    char buf[65536];
    for (int rounds = 0; rounds < 100000 && (conn->is_sending() || conn->get_send_queue_size() > 0); rounds++) {
        ssize_t n = recv(tp.b, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) got.append(buf, (size_t)n);
        else std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (!conn->is_writable()) conn->on_write();  // the worker's write-readiness event
        conn->send_timer();
        ASSERT_GE(conn->get_fd(), 0);
    }
    got += read_some(tp.b, big.size() + 5 - got.size(), 5000);
    ASSERT_EQ(got.size(), big.size() + 5);
    EXPECT_TRUE(got.compare(0, big.size(), big) == 0);
    EXPECT_EQ(got.substr(big.size()), "NEWER");
    conn->destroy();
}

TEST(ConnectionTimeoutTest, ThirtySecondRuleWithShortenedTimeouts)
{
    struct Case {
        int recv_timeout, send_timeout;
        bool peer_sends, conn_sends, closes;
    };
    // Receives nothing although it keeps sending; sends nothing although it
    // keeps receiving; and a control that stays open.
    const Case cases[] = {
        {200, 60000, false, true, true},
        {60000, 200, true, false, true},
        {60000, 60000, false, false, false},
    };
    TolmConfig config;
    TolmServer server{config};
    TolmWorker worker(3100, false);
    ASSERT_EQ(worker.init(), 0);
    // The peers stay open to the end: closing the control's peer would end
    // the control connection before the count below is taken.
    std::vector<std::unique_ptr<SockPair>> peers;
    for (const Case &c : cases) {
        peers.push_back(std::make_unique<SockPair>());
        SockPair &sp = *peers.back();
        auto probe = std::make_shared<ConnProbe>();
        // The server loop is not running here: bring its clock up to date,
        // the connection's clocks start from it.
        server.set_current_ms((uint64_t)get_system_ms());
        auto *conn = new TestConn(sp.a, &server, probe);
        conn->set_timeouts(c.recv_timeout, c.send_timeout);
        if (c.conn_sends) conn->keep_alive = [](TestConn *t) { t->add_send_data("k", 1, 0x0401); };
        auto t0 = std::chrono::steady_clock::now();
        worker.add_new_conn(conn);
        bool closed = wait_for(
            [&] {
                if (c.peer_sends) send(sp.b, "p", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                char buf[256];
                while (recv(sp.b, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
                }
                return probe->destroyed.load();
            },
            c.closes ? 3000 : 600);
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        EXPECT_EQ(closed, c.closes) << c.recv_timeout << "/" << c.send_timeout;
        if (c.closes) {
            EXPECT_GE(elapsed.count(), 190);
            EXPECT_EQ(probe->closes.load(), 1);
        }
    }
    EXPECT_TRUE(wait_for([&] { return worker.get_conn_count() == 1; }, 1000));
    worker.stop();
}

TEST_F(ConnectionTest, SendQueueCapClosesAConnectionWhosePeerStopsReading)
{
    SockPair sp;
    auto probe = std::make_shared<ConnProbe>();
    auto *conn = new TestConn(sp.a, &server, probe);
    conn->set_worker(&worker);
    // One shared 1 MiB payload queued many times counts 1 MiB and the
    // message's own objects each time.
    OstnetSharedPtrMessage frame;
    const int mib = 1024 * 1024;
    ASSERT_EQ(frame.create(new char[mib](), mib), 0);
    frame.set_data_type(0x0102);
    const int fit = (int)(TOLM_MAX_QUEUED_BYTES / ((uint64_t)mib + TOLM_QUEUED_MESSAGE_OVERHEAD));
    for (int i = 0; i < fit; i++) ASSERT_EQ(conn->add_send_data(frame.copy()), 0) << i;
    EXPECT_EQ(conn->add_send_data(frame.copy()), -1);
    conn->send_timer();
    EXPECT_EQ(probe->closes.load(), 1);
    EXPECT_LT(conn->get_fd(), 0);
    conn->destroy();
}

TEST_F(ConnectionTest, ErrorAndHangUpEventsClose)
{
    SockPair sp;
    auto probe = std::make_shared<ConnProbe>();
    auto *conn = new TestConn(sp.a, &server, probe);
    conn->set_worker(&worker);
    close(sp.b);
    sp.b = -1;
    conn->on_event_poll(TOLM_EPOLL_READ | TOLM_EPOLL_ERROR, conn);
    EXPECT_EQ(probe->closes.load(), 1) << "a read of 0 closes once; the error byte finds no socket";
    EXPECT_EQ(conn->send_timer(), -1);
    conn->destroy();
}

// Each bound of the send queue refuses the message that would pass it,
// every later one as well, and the next send pass closes the connection.
TEST_F(ConnectionTest, EachQueueBoundClosesTheConnectionAtItsNextSendPass)
{
    struct Case {
        const char *name;
        int type;         // what is queued
        size_t accepted;  // how many fit
    };
    const Case cases[] = {
        {"control answers (pongs)", 0x0402, TOLM_MAX_QUEUED_CONTROLS},
        {"messages (media)", 0x0102, TOLM_MAX_QUEUED_MESSAGES},
    };
    for (const Case &c : cases) {
        SockPair sp;
        auto probe = std::make_shared<ConnProbe>();
        auto *conn = new TestConn(sp.a, &server, probe);
        conn->set_worker(&worker);
        const char pong[8] = {0x04, 0x02, 0, 0, 0, 0, 0, 0};
        for (size_t i = 0; i < c.accepted; i++) ASSERT_EQ(conn->add_send_data(pong, 8, c.type), 0) << c.name << i;
        EXPECT_FALSE(conn->is_queue_overflow()) << c.name;
        EXPECT_EQ(conn->add_send_data(pong, 8, c.type), -1) << c.name;
        EXPECT_TRUE(conn->is_queue_overflow()) << c.name;
        // Nothing more is taken, media or not: the connection is finished.
        EXPECT_EQ(conn->add_send_data(pong, 8, 0x0102), -1) << c.name;
        EXPECT_EQ(conn->add_send_data(pong, 8, 0x0402), -1) << c.name;
        EXPECT_EQ(conn->get_send_queue_size(), c.accepted) << c.name;
        EXPECT_EQ(conn->get_queued_bytes(), c.accepted * (8 + TOLM_QUEUED_MESSAGE_OVERHEAD)) << c.name;
        EXPECT_EQ(conn->send_timer(), -1) << c.name;
        EXPECT_EQ(probe->closes.load(), 1) << c.name;
        conn->destroy();
    }
}

// A peer that sends requests and never reads its answers: the connection
// that queues an answer per request and ignores the result is closed by the
// framework during the read, its queue never past the bound of answers.
TEST_F(ConnectionTest, PeerThatAsksWithoutReadingIsClosedWhileReading)
{
    TcpPair tp;
    ASSERT_TRUE(make_tcp_pair(&tp, 4096, 4096));
    auto probe = std::make_shared<ConnProbe>();
    auto *conn = new TestConn(tp.a, &server, probe);
    tp.a = -1;  // the connection's now
    conn->set_worker(&worker);
    std::atomic<size_t> most_controls{0};
    conn->parser = [&](TestConn *c, char *, int len) {
        const char pong[8] = {0x04, 0x02, 0, 0, 0, 0, 0, 0};
        for (int i = 0; i < len; i++) c->add_send_data(pong, 8, 0x0402);  // result ignored on purpose
        if (c->get_queued_control_count() > most_controls) most_controls = c->get_queued_control_count();
        return 0;
    };
    fcntl(tp.b, F_SETFL, fcntl(tp.b, F_GETFL) | O_NONBLOCK);
    std::string flood(64 * 1024, 'p');
    size_t sent = 0;
    for (int round = 0; round < 1000 && probe->closes.load() == 0; round++) {
        ssize_t n = send(tp.b, flood.data(), flood.size(), MSG_NOSIGNAL);
        if (n > 0) sent += (size_t)n;
        conn->on_event_poll(TOLM_EPOLL_READ, conn);
    }
    EXPECT_EQ(probe->closes.load(), 1);
    EXPECT_LE(most_controls.load(), TOLM_MAX_QUEUED_CONTROLS);
    EXPECT_GT(sent, TOLM_MAX_QUEUED_CONTROLS);
    EXPECT_LT(conn->get_fd(), 0);
    EXPECT_EQ(conn->send_timer(), -1);
    conn->destroy();
}

// Dropping the media keeps every other message in its order, leaves the rest
// of a frame whose first part already left, and keeps the counts right also
// when messages were taken out in between by iterator.
TEST(SendQueueTest, DroppingMediaKeepsControlsInOrderAndTheCountsRight)
{
    TolmSendQueue q;
    std::vector<OstnetSharedPtrMessage *> all;
    auto add = [&](int type, int part, bool media) {
        auto *m = new OstnetSharedPtrMessage();
        m->create(new char[4](), 4);
        m->set_data_type(type);
        m->set_part(part, 3);
        q.push_back(m, 10, media);
        all.push_back(m);
        return m;
    };
    // A frame whose first part was written already: its two last parts lead.
    add(7, 1, true);
    add(7, 2, true);
    add(1, 0, false);
    add(7, 0, true);
    OstnetSharedPtrMessage *taken = add(7, 1, true);
    add(2, 0, false);
    add(7, 2, true);
    add(3, 0, false);
    EXPECT_EQ(q.size(), 8u);
    EXPECT_EQ(q.media_count(), 5u);
    EXPECT_EQ(q.control_count(), 3u);
    EXPECT_EQ(q.bytes(), 80u);
    // Taken out by iterator (as a subclass walking the queue does).
    for (auto it = q.begin(); it != q.end(); ++it) {
        if (*it == taken) {
            delete *it;
            q.erase(it);
            break;
        }
    }
    EXPECT_EQ(q.media_count(), 4u);
    EXPECT_EQ(q.drop_media(true), 2u);
    std::vector<std::pair<int, int>> left;
    for (OstnetSharedPtrMessage *m : q) left.emplace_back(m->get_data_type(), m->get_part_index());
    const std::vector<std::pair<int, int>> want = {{7, 1}, {7, 2}, {1, 0}, {2, 0}, {3, 0}};
    EXPECT_EQ(left, want);
    EXPECT_EQ(q.bytes(), 50u);
    EXPECT_EQ(q.media_count(), 2u);
    // Without keeping the started frame every media message goes.
    EXPECT_EQ(q.drop_media(false), 2u);
    EXPECT_EQ(q.size(), 3u);
    EXPECT_EQ(q.media_count(), 0u);
    while (!q.empty()) {
        delete q.front();
        q.pop_front();
    }
    EXPECT_EQ(q.bytes(), 0u);
}
