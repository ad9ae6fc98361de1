// The send queue of a connection and the shared file that bytes many
// connections send are written from once: TolmSendFile (the file),
// TolmFileRef (a counted range of it) and TolmSendQueue (the queue with its
// counters and its index of media messages).
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <list>
#include <memory>

class OstnetSharedPtrMessage;

// The buffers of `iov` from byte `skip` on, into `out` (room for `cnt`);
// how many there are.
int tolm_iov_rest(const struct iovec *iov, int cnt, size_t skip, struct iovec *out);

// Bytes that many connections send, written once into an append-only
// in-memory file (memfd) and sent from there with sendfile: the socket then
// holds a reference to the file's pages instead of a copy of the bytes (on
// loopback and on a NIC with scatter-gather), which saves the kernel's copy
// of every byte for every connection.
//
// A written byte never changes: a socket may still reference its page after
// the write returned.  What no queue needs any more is released by punching
// holes (the kernel keeps pages that sockets still reference alive until
// they are sent).  Queued entries hold a TolmFileRef on their range; the
// file keeps a count of references per region of TOLM_SEND_FILE_REGION bytes
// and releases, from the front, every region no reference covers once the
// file has been written past it.
//
// Thread: the thread that owns the connections queueing from it (a stream's
// worker); the last reference (the writer's or a queue's) closes it.
constexpr uint64_t TOLM_SEND_FILE_REGION = 256 * 1024;

class TolmSendFile {
public:
    // A new empty file; null when the system gives none (the caller then
    // sends from memory as before).
    static std::shared_ptr<TolmSendFile> create(const char *name);
    ~TolmSendFile();
    TolmSendFile(const TolmSendFile &) = delete;
    TolmSendFile &operator=(const TolmSendFile &) = delete;

    // Writes the buffers at the end; the offset of their first byte, or -1
    // (nothing written that counts: the end stays where it was).
    int64_t append(const struct iovec *iov, int cnt);
    int fd() const { return m_fd; }
    // Bytes written so far (the offset of the next append).
    uint64_t end() const { return m_end; }
    // The first offset not yet released.
    uint64_t released_up_to() const { return m_base_region * TOLM_SEND_FILE_REGION; }

    void acquire(uint64_t offset, uint64_t len);
    void release(uint64_t offset, uint64_t len);

private:
    explicit TolmSendFile(int fd) : m_fd(fd) {}
    // Releases region `r` when nothing references it and the file has been
    // written past it; then drops the released regions at the front.
    void release_if_unused(uint64_t r);
    void release_unused();

    // A region's count once its pages are released.
    static constexpr uint32_t kReleased = UINT32_MAX;

    int m_fd;
    uint64_t m_end = 0;
    uint64_t m_base_region = 0;    // the first region not released
    // References per region from m_base_region on (kReleased: released).  A
    // region is released as soon as it is free, even behind one that a slow
    // queue still holds, so one reader that never reads pins only the
    // regions it references, not everything written after them.
    std::deque<uint32_t> m_refs;
};

// A counted reference to a range of a TolmSendFile (empty: no file).
class TolmFileRef {
public:
    TolmFileRef() = default;
    TolmFileRef(std::shared_ptr<TolmSendFile> file, uint64_t offset, uint64_t len)
        : m_file(std::move(file)), m_offset(offset), m_len(len)
    {
        if (m_file) m_file->acquire(m_offset, m_len);
    }
    ~TolmFileRef() { reset(); }
    TolmFileRef(TolmFileRef &&o) noexcept : m_file(std::move(o.m_file)), m_offset(o.m_offset), m_len(o.m_len) {}
    TolmFileRef &operator=(TolmFileRef &&o) noexcept
    {
        if (this != &o) {
            reset();
            m_file = std::move(o.m_file);
            m_offset = o.m_offset;
            m_len = o.m_len;
        }
        return *this;
    }
    TolmFileRef(const TolmFileRef &) = delete;
    TolmFileRef &operator=(const TolmFileRef &) = delete;
    // Another reference to the same range.
    TolmFileRef share() const { return m_file ? TolmFileRef(m_file, m_offset, m_len) : TolmFileRef(); }
    // Makes the range `add` bytes longer at its end (bytes that adjoin it in
    // the file); only the regions it did not cover yet are counted again.
    void extend(uint64_t add);
    void reset()
    {
        if (m_file) m_file->release(m_offset, m_len);
        m_file.reset();
    }
    explicit operator bool() const { return m_file != nullptr; }
    TolmSendFile *file() const { return m_file.get(); }
    const std::shared_ptr<TolmSendFile> &shared_file() const { return m_file; }
    uint64_t offset() const { return m_offset; }
    uint64_t len() const { return m_len; }

private:
    std::shared_ptr<TolmSendFile> m_file;
    uint64_t m_offset = 0;
    uint64_t m_len = 0;
};

// The send queue of a connection: messages in the order they go out, with
// what they hold counted as they come and go, and an index of the media
// messages so that dropping them costs the number of media messages dropped,
// never a walk over the control answers in between.
//
// It reads like the std::list it replaced (begin/end/erase/front/pop_front/
// size/empty/clear, iterating gives the message pointers), so subclasses and
// tests that walk it keep working; every removal goes through it and keeps
// the counters right.  Removing does not delete the message: the caller does
// (before or after, the queue never looks at a removed message).
//
// Thread: the owning thread of its connection.
class TolmSendQueue {
    struct Entry {
        OstnetSharedPtrMessage *msg;
        uint64_t bytes;  // what it was counted with
        bool media;
        // Where the message's bytes are written from, when they are in a
        // TolmSendFile (the message's own bytes are the same).
        TolmFileRef file;
        // Messages the entry stands for: more than one for a run of media
        // messages that lie one after the other in `file` (join_back);
        // `msg` is then the run's first message and `file` covers them all.
        uint32_t messages = 1;
    };
    using List = std::list<Entry>;

public:
    // An iterator over the queued message pointers.
    template <class It, class Ref>
    class basic_iterator {
    public:
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = OstnetSharedPtrMessage *;
        using difference_type = std::ptrdiff_t;
        using pointer = value_type *;
        using reference = Ref;

        basic_iterator() = default;
        explicit basic_iterator(It it) : m_it(it) {}
        reference operator*() const { return m_it->msg; }
        basic_iterator &operator++()
        {
            ++m_it;
            return *this;
        }
        basic_iterator operator++(int)
        {
            basic_iterator t = *this;
            ++m_it;
            return t;
        }
        basic_iterator &operator--()
        {
            --m_it;
            return *this;
        }
        bool operator==(const basic_iterator &o) const { return m_it == o.m_it; }
        bool operator!=(const basic_iterator &o) const { return m_it != o.m_it; }
        It base() const { return m_it; }

    private:
        It m_it{};
    };
    using iterator = basic_iterator<List::iterator, OstnetSharedPtrMessage *&>;
    using const_iterator = basic_iterator<List::const_iterator, OstnetSharedPtrMessage *const &>;

    TolmSendQueue() = default;
    TolmSendQueue(const TolmSendQueue &) = delete;
    TolmSendQueue &operator=(const TolmSendQueue &) = delete;

    // Appends; `bytes` is what the message is counted with (payload plus
    // overhead), `media` whether drop_media may drop it.
    void push_back(OstnetSharedPtrMessage *msg, uint64_t bytes, bool media, TolmFileRef file = TolmFileRef());
    // Adds one more media message to the last entry when that entry is a
    // media run from `file` that ends at `offset` and has room for it (at
    // most TOLM_MAX_RUN_MESSAGES); `len` is the message's length, `bytes`
    // what it is counted with.  A message that is the first part of its
    // frame (first_part) joins only a run that started with a first part, so
    // that drop_media keeps exactly the rest of a frame already begun.  False:
    // nothing changed, the caller queues the message on its own.
    bool join_back(const TolmSendFile *file, uint64_t offset, uint64_t len, uint64_t bytes, bool first_part);
    void pop_front();
    // The front entry's file range (empty when it is written from memory),
    // taken over by the caller ahead of pop_front.
    TolmFileRef take_front_file() { return std::move(m_list.front().file); }
    iterator erase(iterator it);
    // Forgets every entry (the caller deletes the messages).
    void clear();
    // Deletes the queued media messages and returns how many.  With
    // keep_started_frame, the parts at the front of the media that continue
    // a frame whose first part already left the queue stay (a player must
    // never get half a frame).
    size_t drop_media(bool keep_started_frame);

    OstnetSharedPtrMessage *&front() { return m_list.front().msg; }
    OstnetSharedPtrMessage *front() const { return m_list.front().msg; }
    // Messages the front entry stands for (1 unless it is a run).
    uint32_t front_messages() const { return m_list.front().messages; }
    // Entries (a run is one), as opposed to size(), the messages.
    size_t entries() const { return m_list.size(); }
    iterator begin() { return iterator(m_list.begin()); }
    iterator end() { return iterator(m_list.end()); }
    const_iterator begin() const { return const_iterator(m_list.cbegin()); }
    const_iterator end() const { return const_iterator(m_list.cend()); }
    // Messages queued, each message of a run counted.
    size_t size() const { return m_messages; }
    bool empty() const { return m_list.empty(); }

    uint64_t bytes() const { return m_bytes; }
    size_t media_count() const { return m_media_messages; }
    size_t control_count() const { return m_messages - m_media_messages; }

private:
    void forget(List::iterator it);

    List m_list;
    // The media entries, oldest first.
    std::deque<List::iterator> m_media;
    uint64_t m_bytes = 0;
    size_t m_messages = 0;
    size_t m_media_messages = 0;
};

// Messages one run entry of the send queue may stand for.  A batch takes
// whole entries and stops once it holds MAX_IOV_NUM messages, so what is
// being written beside the queue stays below twice the batch size.
constexpr uint32_t TOLM_MAX_RUN_MESSAGES = 50;

// Memory a queued message holds beyond its payload: the message object, its
// payload block, the queue's entry and the allocator's headers.
constexpr uint64_t TOLM_QUEUED_MESSAGE_OVERHEAD = 160;
