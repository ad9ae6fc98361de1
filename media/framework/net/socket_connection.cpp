/*
 * Carries a protocol's bytes over one socket, on the server's thread or a worker's. Reads land in
 * an area borrowed from the owning thread; parse_message consumes them, and a tail saved with
 * save_left_data_to_buffer is put in front of a later read. Messages to send are queued, gathered
 * by do_real_send into one batch and written until the socket takes no more; the rest waits for
 * write readiness. send_timer drives the sending, closes after a queue overflow and, on a worker,
 * checks the timeouts. A negative m_fd means closed, so it is tested again after steps that may
 * close the connection.
 */
#include "net/socket_connection.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/tolm_log.h"
#include "base/tolm_time.h"
#include "net/socket_utils.h"
#include "net/tolm_read_area.h"
#include "securec.h"
#include "tolm/ostnet_message.h"
#include "tolm/tolm_message.h"

// The shared read areas: a connection's unparsed tail goes back in front of
// its next read, so the room a thread keeps in front must hold the longest
// tail it allows, and a whole read must fit behind that room.
static_assert(TOLM_WORKER_READ_OFFSET >= MAX_FRAME_LEN,
              "a worker's read buffer must have room for the longest left-over in front of a read");
static_assert(TOLM_WORKER_READ_OFFSET + TOLM_READ_AREA_SIZE <= TOLM_WORKER_READ_BUF_SIZE,
              "a worker's read area must fit behind the left-over room");
static_assert(TOLM_SERVER_READ_OFFSET + TOLM_READ_AREA_SIZE <= TOLM_SERVER_READ_BUF_SIZE,
              "the server's read area must fit behind the left-over room");
static_assert(TOLM_HEADER_SIZE + (int64_t)TOLM_MAX_JSON_PAYLOAD_LEN <= TOLM_SERVER_READ_OFFSET,
              "a handshake split across reads must fit the server thread's left-over room");

namespace {

// Connection ids, process-wide; 0 is never handed out.
std::atomic<uint64_t> g_next_conn_id{1};

// One scatter write to a socket (or, for tests and pipes, any descriptor);
// MSG_NOSIGNAL: a peer that went away must not kill the process.
ssize_t send_iov(int fd, struct iovec *iov, int k)
{
    struct msghdr mh;
    memset_s(&mh, sizeof(mh), 0, sizeof(mh));
    mh.msg_iov = iov;
    mh.msg_iovlen = (size_t)k;
    ssize_t n;
    do {
        n = ::sendmsg(fd, &mh, MSG_NOSIGNAL);
        // sendmsg works on sockets only; a pipe or file answers ENOTSOCK and is written with
        // writev, which has no flag to hold back SIGPIPE.
        if (n < 0 && errno == ENOTSOCK) n = ::writev(fd, iov, k);
    } while (n < 0 && errno == EINTR);
    return n;
}

}  // namespace

SocketConnection::SocketConnection(int fd, int log_handle, int conn_type, OwnerRef<TolmServer> server)
    : m_fd(fd),
      m_log_handle(log_handle),
      m_server(server),
      m_conn_type(conn_type),
      m_conn_id(g_next_conn_id.fetch_add(1, std::memory_order_relaxed))
{
    // The three times start from the same reading, so a connection that has not yet received or
    // sent anything has its timeouts counted from its creation.
    uint64_t now = m_server.face() ? m_server.face()->owner_clock_ms() : get_system_ms();
    m_last_recv_ms = now;
    m_last_send_ms = now;
    m_create_ms = now;
    memset_s(m_iovs, sizeof(m_iovs), 0, sizeof(m_iovs));
    std::string peer;
    if (fd >= 0) peer = mask_ip(tarnel_get_peer_ip(fd), get_peer_port_by(fd));
    // Anyone may connect as often as he likes: the lines of a connection's
    // life are limited (one per interval, with the count left out).
    TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_INFO, m_log_handle, TOLM_FRAME_LOG_MS, "new connection, peer flag: %s, fd:%d",
                     peer.c_str(), fd);
}

// The worker comes first, so once one is set its clock, read area and engine are used instead of
// the server's. The result is null when neither is there, and callers have to test for that.
ConnectionOwner *SocketConnection::owner() const { return m_worker.face() ? m_worker.face() : m_server.face(); }

SocketConnection::~SocketConnection()
{
    // Frees both places a message can be in: the queue, and the batch already taken out of it.
    free_send_queue();
    free_saved_msgs();
    delete[] m_left_buf;
    m_left_buf = nullptr;
    m_left_size = 0;
    m_left_capacity = 0;
    // A connection deleted with its socket still open (server shutdown, the
    // server's 10 s limit after a subclass failed to close) must not leak it.
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_INFO, m_log_handle, TOLM_FRAME_LOG_MS, "TolmConnection destruction success:%p",
                     (void *)this);
}

int SocketConnection::get_conn_fd() { return m_fd; }

uint64_t SocketConnection::get_current_ms() const
{
    if (ConnectionOwner *o = owner()) return o->owner_clock_ms();
    return get_system_ms();
}

void SocketConnection::on_event_poll(uint32_t events, IEpollHandler *handler)
{
    if (handler != this) {
        TOLM_LOG_ERROR(m_log_handle, "tolm connection event for another handler, fd:%d", m_fd);
        return;
    }
    if (events & TOLM_EPOLL_READ) {
        // The flag is remembered because the read itself may hand the connection over; a change is
        // how this thread learns that it must stop.
        bool handed = m_handed_over;
        // A hand-over during the read: the connection belongs to a worker now
        // and this thread must not touch it again.
        if (on_read() == TOLM_READ_HANDED_OVER) return;
        if (m_handed_over != handed) return;
        // A connection that was not handed over sends what its parse has queued right away,
        // without waiting for the next timer call.
        if (m_fd >= 0 && !handed) send_timer();
    }
    // The read above may have closed the socket, so m_fd is tested again before each further
    // event.
    if ((events & TOLM_EPOLL_WRITE) && m_fd >= 0) on_write();
    if ((events & TOLM_EPOLL_ERROR) && m_fd >= 0) on_error();
}

// ---- default virtual operations ----

void SocketConnection::check_keep_alive() {}

int SocketConnection::get_conn_type() { return m_conn_type; }

bool SocketConnection::check_timeout() { return false; }

// ---- reading ----

char *SocketConnection::get_comm_read_buf(int *size)
{
    // The area belongs to the thread and not to the connection: its content lasts until the next
    // read into it, so bytes needed later have to be saved first.
    if (ConnectionOwner *o = owner()) return o->owner_read_area(size);
    if (size) *size = 0;
    return nullptr;
}

int SocketConnection::on_read()
{
    TolmAutoLock lock(m_lock);
    for (;;) {
        if (m_fd < 0) return -1;
        int size = 0;
        char *buf = get_comm_read_buf(&size);
        if (!buf || size <= 0) return -1;
        ssize_t n;
        do {
            n = ::read(m_fd, buf, (size_t)size);
        } while (n < 0 && errno == EINTR);
        // Nothing more to read for now, which is no error; the connection stays open.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        if (n <= 0) {
            // errno is kept at once, since the logging calls may change it. A read of 0 bytes
            // means that the peer has closed; it takes the same path, with errno logged as 0.
            int err = errno;
            if (n < 0)
                TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS,
                                 "tolm connection on read error, fd:%d, errno:%d, ret:%d, ", m_fd, err, (int)n);
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS,
                             "tolm connection on read error, close, fd:%d, ret:%d, errno:%d, ", m_fd, (int)n,
                             n < 0 ? err : 0);
            conn_close();
            return -1;
        }
        m_recv_bytes += (uint64_t)n;
        // Remembered for the same reason as in on_event_poll: parse_message can hand the
        // connection over, and the loop must then not read on.
        bool handed = m_handed_over;
        int ret = parse_message(buf, (int)n);
        if (ret < 0) {
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS,
                             "tolm connection on read parse message, close, fd:%d, ", m_fd);
            conn_close();
            return -1;
        }
        // Handed to a worker by this parse: the worker reads the rest.
        if (m_handed_over != handed) return TOLM_READ_HANDED_OVER;
        if (m_queue_overflow) {
            // The peer asks faster than it reads its answers: stop reading it.
            TOLM_LOG_ERROR(m_log_handle, "send queue overflow, fd:%d, conn close", m_fd);
            conn_close();
            return -1;
        }
        m_last_recv_ms = get_current_ms();
        // A read that did not fill the area has most likely drained the socket, so a further call
        // just to get EAGAIN is spared. A full read goes round again.
        if (n < size) return 0;
    }
}

int SocketConnection::save_left_data_to_buffer(const char *data, int len)
{
    if (len < 0 || (len > 0 && !data)) return -1;
    if (len == 0) {
        // The buffer itself is kept for the next tail; only its size says whether it holds
        // anything.
        m_left_size = 0;
        return 0;
    }
    // The tail goes back in front of the next read, so it must fit into the
    // room the owning thread keeps there.
    int limit = m_worker ? MAX_FRAME_LEN : TOLM_SERVER_READ_OFFSET;
    if (len > limit) {
        TOLM_LOG_ERROR(m_log_handle,
                       "left data too long, m_priv_read_buf_pos:%d, left data len:%d , MAX_FRAME_LEN:%d, conn will close",
                       len, len, MAX_FRAME_LEN);
        return -1;
    }
    // get_left_data hands out m_left_buf itself, so the tail to save may lie inside the buffer it
    // is saved to. Such a tail is shifted with memmove, because memcpy_s refuses ranges that
    // overlap.
    bool inside = m_left_buf && data >= m_left_buf && data < m_left_buf + m_left_capacity;
    if (len > m_left_capacity) {
        // The capacity doubles until the tail fits: from nothing, a tail of 5 bytes goes 1, 2, 4,
        // 8. It is then capped at MAX_FRAME_LEN, and memcpy_s fails if the capped buffer is too
        // small.
        int cap = m_left_capacity > 0 ? m_left_capacity : 1;
        while (cap < len) cap *= 2;
        if (cap > MAX_FRAME_LEN) cap = MAX_FRAME_LEN;
        char *nb = new (std::nothrow) char[cap];
        if (!nb) return -1;
        if (memcpy_s(nb, (size_t)cap, data, (size_t)len) != EOK) {
            delete[] nb;
            return -1;
        }
        // The old buffer is released only after the copy, since the data may have been read from
        // it.
        delete[] m_left_buf;
        m_left_buf = nb;
        m_left_capacity = cap;
    } else if (inside) {
        memmove(m_left_buf, data, (size_t)len);
    } else if (memcpy_s(m_left_buf, (size_t)m_left_capacity, data, (size_t)len) != EOK) {
        return -1;
    }
    m_left_size = len;
    return 0;
}

// Joins the saved tail and the new bytes without moving the new ones: the tail is copied into the
// room in front of them. With 10 bytes saved and 100 read, the data pointer goes back by 10 and
// the length becomes 110. With nothing saved, both stay as they are.
int SocketConnection::move_left_data_to_new_buffer(char **data, int *len)
{
    if (!data || !len || !*data || *len < 0) return -1;
    if (m_left_size == 0) return 0;
    int size = 0;
    char *area = get_comm_read_buf(&size);
    int front = m_worker ? TOLM_WORKER_READ_OFFSET : TOLM_SERVER_READ_OFFSET;
    // Room in front of the data: the thread's reserve plus whatever the data
    // pointer has moved into the read area.
    if (area && *data >= area && *data <= area + size) front += (int)(*data - area);
    else front = 0;
    // Data from outside the read area has a front of 0, so a saved tail is refused there instead
    // of being written over unknown memory. Tail and new bytes together must also stay within
    // MAX_FRAME_LEN.
    if (m_left_size > MAX_FRAME_LEN || (int64_t)m_left_size + (int64_t)*len > MAX_FRAME_LEN || m_left_size > front) {
        TOLM_LOG_ERROR(m_log_handle,
                       "left data too long, m_priv_read_buf_pos:%d, left data len:%d , MAX_FRAME_LEN:%d, conn will close",
                       *len, m_left_size, MAX_FRAME_LEN);
        return -1;
    }
    char *dst = *data - m_left_size;
    if (memcpy_s(dst, (size_t)m_left_size, m_left_buf, (size_t)m_left_size) != EOK) return -1;
    *data = dst;
    *len += m_left_size;
    // The tail is now part of the caller's data; left in place, it would be put in front of the
    // next read a second time.
    m_left_size = 0;
    return 0;
}

void SocketConnection::get_left_data(char **data, int *len)
{
    // The pointer goes to the connection's own buffer, not to a copy: the caller must not free it,
    // and a later save can move or overwrite it.
    if (data) *data = m_left_buf;
    if (len) *len = m_left_size;
}

// ---- sending ----

int SocketConnection::add_send_data(const char *data, int len, int type)
{
    // The type decides whether a message counts as media or as a control answer in the queue, so a
    // message without one stops the process.
    if (type == 0) {
        TOLM_LOG_ERROR(m_log_handle, "add_send_data: message type 0 (m_data_type must be set)");
        abort();
    }
    if (len < 0 || (len > 0 && !data)) return -1;
    // The caller keeps its data; the message gets a copy. An empty message still gets an
    // allocation of one byte.
    char *bytes = new (std::nothrow) char[len > 0 ? len : 1];
    if (!bytes) return -1;
    if (len > 0 && memcpy_s(bytes, (size_t)len, data, (size_t)len) != EOK) {
        delete[] bytes;
        return -1;
    }
    OstnetSharedPtrMessage *msg = new (std::nothrow) OstnetSharedPtrMessage();
    if (!msg) {
        delete[] bytes;
        return -1;
    }
    // Once create has succeeded, the bytes belong to the message; up to then they are released
    // here by hand.
    if (msg->create(bytes, len) != 0) {
        delete[] bytes;
        delete msg;
        return -1;
    }
    msg->set_data_type(type);
    return add_send_data(msg);
}

bool SocketConnection::is_media_message(const OstnetSharedPtrMessage &msg) const
{
    return msg.get_data_type() == TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME;
}

int SocketConnection::add_send_data(OstnetSharedPtrMessage *msg) { return add_send_data(msg, TolmFileRef()); }

// Takes over msg in all cases: it is queued, or deleted when it is refused. After -1 the caller
// must not use or delete it.
int SocketConnection::add_send_data(OstnetSharedPtrMessage *msg, TolmFileRef file)
{
    if (!msg) return -1;
    if (file && file.len() != (uint64_t)(msg->data_len() > 0 ? msg->data_len() : 0)) {
        // A range that does not hold the message would put other bytes on
        // the wire: send the message's own.
        TOLM_LOG_ERROR(m_log_handle, "send file range of %llu bytes for a message of %d, sent from memory",
                       (unsigned long long)file.len(), msg->data_len());
        file.reset();
    }
    if (m_queue_overflow) {
        // Refused without a word: the overflow was logged once already.
        delete msg;
        return -1;
    }
    // Each message is charged a fixed overhead on top of its bytes, so that many tiny or empty
    // messages also run into the byte bound.
    uint64_t n = (msg->data_len() > 0 ? (uint64_t)msg->data_len() : 0) + TOLM_QUEUED_MESSAGE_OVERHEAD;
    bool media = is_media_message(*msg);
    if (!queue_has_room(n, media)) {
        delete msg;
        return -1;
    }
    m_send_queue.push_back(msg, n, media, std::move(file));
    return 0;
}

bool SocketConnection::queue_has_room(uint64_t n, bool media)
{
    const char *bound = nullptr;
    // The byte bound may be reached exactly but not passed, while the two counts refuse as soon as
    // they are reached. Control messages have a bound of their own, which media does not use up.
    if (m_send_queue.bytes() + n > TOLM_MAX_QUEUED_BYTES) bound = "bytes";
    else if (m_send_queue.size() >= TOLM_MAX_QUEUED_MESSAGES) bound = "messages";
    else if (!media && m_send_queue.control_count() >= TOLM_MAX_QUEUED_CONTROLS) bound = "control answers";
    if (!bound) return true;
    TOLM_LOG_ERROR(m_log_handle,
                   "send queue too long, fd:%d, queued bytes:%llu, messages:%zu, controls:%zu, bound:%s, conn will "
                   "close",
                   m_fd, (unsigned long long)m_send_queue.bytes(), m_send_queue.size(), m_send_queue.control_count(),
                   bound);
    // The flag stays set and refuses all later messages. The close itself is left to on_read and
    // send_timer, which look at the flag.
    m_queue_overflow = true;
    return false;
}

int SocketConnection::add_send_file_part(OstnetSharedPtrMessage &msg, int part, int parts, int type,
                                       const std::shared_ptr<TolmSendFile> &file, uint64_t offset)
{
    const uint64_t len = msg.data_len() > 0 ? (uint64_t)msg.data_len() : 0;
    // A part whose bytes lie within the file may extend the last queue entry instead of becoming a
    // message of its own. Then no copy is made, and its bytes go out from the file.
    if (file && offset + len <= file->end()) {
        // Whether it is media is the type's matter, as for a copy of it.
        OstnetSharedPtrMessage probe;
        probe.set_data_type(type);
        // Only media is joined; a part of another type goes on as a copy, where it is counted as a
        // control message.
        if (is_media_message(probe)) {
            if (m_queue_overflow) return -1;
            const uint64_t n = len + TOLM_QUEUED_MESSAGE_OVERHEAD;
            // The bounds as for a message of its own.
            if (!queue_has_room(n, true)) return -1;
            if (m_send_queue.join_back(file.get(), offset, len, n, part == 0)) return 0;
        }
    }
    OstnetSharedPtrMessage *copy = msg.copy();
    if (copy == nullptr) return 0;
    copy->set_part(part, parts);
    copy->set_data_type(type);
    TolmFileRef range;
    if (file) range = TolmFileRef(file, offset, len);
    return add_send_data(copy, std::move(range));
}

void SocketConnection::free_saved_msgs()
{
    // The batch's ranges sit at the indexes of its messages: only those are
    // looked at (the whole array is many cache lines of a cold connection).
    if (m_batch_files > 0) {
        // Message i of the batch and file range i belong together, so the ranges have to be
        // released before the message list is cleared.
        const size_t used = m_saved_messages.size() < (size_t)MAX_IOV_NUM ? m_saved_messages.size() : MAX_IOV_NUM;
        for (size_t i = 0; i < used; i++) m_iov_files[i].reset();
        m_batch_files = 0;
    }
    for (OstnetSharedPtrMessage *m : m_saved_messages) delete m;
    m_saved_messages.clear();
}

void SocketConnection::free_send_queue()
{
    for (OstnetSharedPtrMessage *m : m_send_queue) delete m;
    m_send_queue.clear();
}

// Touches the queue only. A batch that is partly written lives in m_saved_messages and still goes
// out to its end, so the peer does not get a message cut in half.
void SocketConnection::drop_queued_frames() { m_send_queue.drop_media(true); }

void SocketConnection::flush_send_queue()
{
    // The number of batches per call is limited, so that one connection with a long queue cannot
    // hold the thread. A socket that takes no more clears m_writable and ends the loop sooner.
    for (int i = 0; i < TOLM_MAX_SEND_BATCHES && m_fd >= 0 && m_writable && (m_sending || !m_send_queue.empty());
         ++i) {
        do_real_send();
    }
}

int SocketConnection::do_real_send()
{
    if (m_fd < 0) return -1;
    // The unfinished batch goes first: its remaining bytes must reach the socket before those of a
    // newer message.
    if (m_sending) {
        if (write_continue() < 0) {
            TOLM_LOG_ERROR(m_log_handle, "send message write continue data failed, fd:%d, conn close", m_fd);
            conn_close();
            return -1;
        }
        if (m_nnleft > 0) {
            m_writable = false;
            monitor_writeable();
            return 0;
        }
        m_sending = false;
        free_saved_msgs();
    }
    if (m_send_queue.empty()) return 0;
    // A new batch starts from zero. Leftovers here would mix old counts with new buffers and send
    // wrong bytes, so the process stops instead.
    if (!m_saved_messages.empty() || m_bytes != 0 || m_nnleft != 0 || m_vecs_cnt != 0) {
        TOLM_LOG_ERROR(m_log_handle, "do_real_send: batch not empty (m_saved_messages/m_bytes/m_nnleft/m_vecs_cnt)");
        abort();
    }
    m_partial_writes = 0;
    // Whole entries, up to MAX_IOV_NUM buffers or messages (a run counts
    // its messages), so that a run does not take more of the queue out of
    // its counts than as many single messages would.
    size_t batch_messages = 0;
    // An entry is taken whole, so the last run can carry the count beyond MAX_IOV_NUM; the number
    // of buffers cannot pass it, as each entry uses one.
    while (m_vecs_cnt < MAX_IOV_NUM && batch_messages < (size_t)MAX_IOV_NUM && !m_send_queue.empty()) {
        OstnetSharedPtrMessage *msg = m_send_queue.front();
        batch_messages += m_send_queue.front_messages();
        // The range is taken out before pop_front removes the entry that holds it.
        TolmFileRef file = m_send_queue.take_front_file();
        m_send_queue.pop_front();
        // A run's range is longer than its first message.
        int len = file ? (int)file.len() : (msg->data_len() > 0 ? msg->data_len() : 0);
        if (file) {
            m_iov_files[m_vecs_cnt] = std::move(file);
            m_batch_files++;
        }
        // For a run, iov_len covers all its messages while iov_base points to the first one's
        // memory only. Such an entry must go out through its file range, never from memory, which
        // is why m_batch_files picks the writer in do_writev.
        m_iovs[m_vecs_cnt].iov_base = msg->data();
        m_iovs[m_vecs_cnt].iov_len = (size_t)len;
        m_vecs_cnt++;
        m_bytes += len;
        m_saved_messages.push_back(msg);
    }
    m_nnleft = m_bytes;
    int written = 0;
    if (do_writev(&written) < 0) {
        TOLM_LOG_ERROR(m_log_handle, "send message data failed, fd:%d, conn close", m_fd);
        conn_close();
        return -1;
    }
    if (m_nnleft == 0) {
        m_vecs_cnt = 0;
        m_bytes = 0;
        free_saved_msgs();
    } else {
        // Messages and ranges stay in place until the rest is written, because the buffers still
        // point into them.
        m_sending = true;
        m_writable = false;
        monitor_writeable();
    }
    return 0;
}

int SocketConnection::write_continue()
{
    int written = 0;
    return do_writev(&written);
}

int SocketConnection::writev_async(int fd, struct iovec *iov, int cnt, int left, int bytes)
{
    if (fd < 0 || !iov || cnt < 0 || cnt > MAX_IOV_NUM || left < 0 || bytes < left) return -1;
    struct iovec rest[MAX_IOV_NUM];
    // The caller's vector stays unchanged; the rest is worked out anew from the counts. With 1000
    // bytes in all and 400 left, the first 600 are skipped.
    int k = tolm_iov_rest(iov, cnt, (size_t)(bytes - left), rest);
    if (k == 0 || left == 0) return 0;
    ssize_t n = send_iov(fd, rest, k);
    if (n < 0) {
        // A full socket counts as 0 bytes written, so that do_writev keeps the batch for later; -1
        // is left for real errors.
        if (errno == EAGAIN || errno == EWOULDBLOCK) n = 0;
        else return -1;
    }
    if ((int)n < left || m_partial_writes > 0) {
        m_partial_writes++;
        TOLM_LOG_DEBUG(m_log_handle, "total bytes: %d, writev should send %d bytes, actually send: %d, this is the %d times",
                       bytes, left, (int)n, m_partial_writes);
    }
    return (int)n;
}

int SocketConnection::write_batch_with_files(int left, int bytes)
{
    if (m_fd < 0 || left < 0 || bytes < left || m_vecs_cnt < 0 || m_vecs_cnt > MAX_IOV_NUM) return -1;
    // Where the unwritten rest starts.
    size_t skip = (size_t)(bytes - left);
    int i = 0;
    while (i < m_vecs_cnt && skip >= m_iovs[i].iov_len) {
        skip -= m_iovs[i].iov_len;
        i++;
    }
    int total = 0;
    while (i < m_vecs_cnt && total < left) {
        size_t want = 0;
        ssize_t n;
        int next = i;
        if (m_iov_files[i]) {
            // Adjoining ranges of one file go out with one call.
            TolmSendFile *f = m_iov_files[i].file();
            // sendfile is given an offset of its own and leaves the file's position alone, so
            // connections that share the descriptor do not disturb each other.
            off_t off = (off_t)(m_iov_files[i].offset() + skip);
            want = m_iov_files[i].len() - skip;
            uint64_t at = m_iov_files[i].offset() + m_iov_files[i].len();
            next = i + 1;
            // The run goes on only while the next range is of the same file and starts exactly
            // where the last one ended.
            while (next < m_vecs_cnt && m_iov_files[next] && m_iov_files[next].file() == f &&
                   m_iov_files[next].offset() == at) {
                want += m_iov_files[next].len();
                at += m_iov_files[next].len();
                next++;
            }
            do {
                n = ::sendfile(m_fd, f->fd(), &off, want);
            } while (n < 0 && errno == EINTR);
        } else {
            struct iovec rest[MAX_IOV_NUM];
            int k = 0;
            while (next < m_vecs_cnt && !m_iov_files[next]) {
                rest[k].iov_base = (char *)m_iovs[next].iov_base + skip;
                rest[k].iov_len = m_iovs[next].iov_len - skip;
                want += rest[k].iov_len;
                // The skip applies to the first buffer only; the following ones go out from their
                // start.
                skip = 0;
                k++;
                next++;
            }
            n = send_iov(m_fd, rest, k);
        }
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
            n = 0;
        }
        total += (int)n;
        // Going on after a short write would put later bytes in the place of missing ones. The
        // next call finds the place again from what is left.
        if ((size_t)n < want) break;  // the socket is full
        skip = 0;
        i = next;
    }
    if (total < left || m_partial_writes > 0) {
        m_partial_writes++;
        TOLM_LOG_DEBUG(m_log_handle, "total bytes: %d, writev should send %d bytes, actually send: %d, this is the %d times",
                       bytes, left, total, m_partial_writes);
    }
    return total;
}

int SocketConnection::do_writev(int *written)
{
    // One file range in the batch is enough to need the mixed writer; a batch purely from memory
    // goes out with a single call.
    int n = m_batch_files > 0 ? write_batch_with_files(m_nnleft, m_bytes)
                              : writev_async(m_fd, m_iovs, m_vecs_cnt, m_nnleft, m_bytes);
    if (n < 0) return -1;
    if (written) *written = n;
    if (n > 0) {
        m_sent_bytes += (uint64_t)n;
        if (m_worker.face()) m_worker.face()->owner_count_sent((uint64_t)n);
        // Set only when the socket took bytes, so the send timeout in send_timer measures real
        // progress and not attempts.
        m_last_send_ms = get_current_ms();
    }
    m_nnleft -= n;
    // The batch is through: its counts are reset here, while do_real_send releases the messages.
    if (m_nnleft <= 0) {
        m_nnleft = 0;
        m_vecs_cnt = 0;
        m_bytes = 0;
    }
    return 0;
}

int SocketConnection::writev(struct iovec *iov, int cnt, int *written)
{
    (void)iov;
    (void)cnt;
    return do_writev(written);
}

int SocketConnection::monitor_writeable()
{
    // Write readiness is asked for only after a short write, so callers clear m_writable first.
    if (m_writable) {
        TOLM_LOG_ERROR(m_log_handle, "monitor_writeable while m_writable, fd:%d", m_fd);
        return -1;
    }
    if (m_worker) {
        EpollEngine *e = m_worker.face()->owner_engine();
        return e ? e->epoll_monitor_write(this) : -1;
    }
    // The server thread does not watch write readiness: the worker applies
    // it after the hand-over.
    m_need_monitor_write = true;
    return 0;
}

int SocketConnection::send_timer()
{
    int batches = 0;
    while (m_fd >= 0 && m_writable && (m_sending || !m_send_queue.empty()) && batches < TOLM_MAX_SEND_BATCHES) {
        do_real_send();
        batches++;
    }
    // The closing that queue_has_room left open, done after the loop above has sent what it could.
    if (m_fd >= 0 && m_queue_overflow) {
        TOLM_LOG_ERROR(m_log_handle, "send queue overflow, fd:%d, conn close", m_fd);
        conn_close();
    }
    if (m_worker) {
        // Catches up on the watch that monitor_writeable could only note down while there was no
        // worker.
        if (m_need_monitor_write && m_fd >= 0) {
            m_need_monitor_write = false;
            EpollEngine *e = m_worker.face()->owner_engine();
            if (e) e->epoll_monitor_write(this);
        }
        if (m_fd >= 0) {
            check_timeout();
            // check_timeout can be overridden and may close the connection, so the socket is
            // tested again before the keep-alive.
            if (m_fd >= 0) check_keep_alive();
        }
        if (m_fd >= 0) {
            uint64_t now = m_worker.face()->owner_clock_ms();
            // The limit itself is still allowed: last received at 10000 ms with a timeout of 5000,
            // the connection closes from 15001 on. Either direction alone is enough.
            if (m_last_recv_ms + (uint64_t)m_recv_timeout < now || m_last_send_ms + (uint64_t)m_send_timeout < now) {
                TOLM_LOG_ERROR(m_log_handle,
                               "tolm connection on send. timeout, fd:%d, cur_ms:%llu, m_last_send_ms:%llu, "
                               "m_send_timeout:%d, m_last_recv_ms:%llu, m_recv_timeout:%d",
                               m_fd, (unsigned long long)now, (unsigned long long)m_last_send_ms, m_send_timeout,
                               (unsigned long long)m_last_recv_ms, m_recv_timeout);
                conn_close();
            }
        }
    }
    return m_fd < 0 ? -1 : 0;
}

// ---- socket ----

void SocketConnection::clear_fd()
{
    if (m_fd >= 0) {
        ConnectionOwner *o = owner();
        EpollEngine *e = o ? o->owner_engine() : nullptr;
        // Taken out of the engine while the descriptor is still open; after the close its number
        // can be given to another socket.
        if (e) e->epoll_del_conn(this);
        ::close(m_fd);
        m_fd = -1;
    }
    // Also ends the sending loops, which go on only while m_writable is set.
    m_writable = false;
}

void SocketConnection::on_write()
{
    if (m_worker) {
        EpollEngine *e = m_worker.face()->owner_engine();
        if (e) e->epoll_unmonitor_write(this);
    }
    // Only marks the socket as ready; the bytes go out with the next send_timer or
    // flush_send_queue.
    m_writable = true;
}

void SocketConnection::on_error()
{
    TOLM_LOG_ERROR(m_log_handle, "tolm connection on error, fd:%d", m_fd);
    conn_close();
}
