#include "net/tolm_send_queue.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "tolm/ostnet_message.h"

// The buffers of `iov` from byte `skip` on, into `out` (room for `cnt`);
// how many there are.
int tolm_iov_rest(const struct iovec *iov, int cnt, size_t skip, struct iovec *out)
{
    int k = 0;
    for (int i = 0; i < cnt; i++) {
        if (skip >= iov[i].iov_len) {
            skip -= iov[i].iov_len;
            continue;
        }
        out[k].iov_base = (char *)iov[i].iov_base + skip;
        out[k].iov_len = iov[i].iov_len - skip;
        skip = 0;
        k++;
    }
    return k;
}

// ---- the send file ----

std::shared_ptr<TolmSendFile> TolmSendFile::create(const char *name)
{
    int fd = ::memfd_create(name ? name : "send file", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::shared_ptr<TolmSendFile>(new TolmSendFile(fd));
}

TolmSendFile::~TolmSendFile()
{
    if (m_fd >= 0) ::close(m_fd);
}

int64_t TolmSendFile::append(const struct iovec *iov, int cnt)
{
    if (iov == nullptr || cnt <= 0 || cnt > IOV_MAX) return -1;
    size_t want = 0;
    for (int i = 0; i < cnt; i++) want += iov[i].iov_len;
    const uint64_t at = m_end;
    size_t done = 0;
    struct iovec rest[IOV_MAX];
    while (done < want) {
        // The part not written yet.
        int k = tolm_iov_rest(iov, cnt, done, rest);
        ssize_t n = ::pwritev(m_fd, rest, k, (off_t)(at + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;  // the bytes written past m_end are never referenced
        done += (size_t)n;
    }
    // Nothing is released here: the caller has yet to reference these bytes.
    // Each region is looked at again when the last range in it is let go.
    m_end = at + want;
    return (int64_t)at;
}

void TolmSendFile::acquire(uint64_t offset, uint64_t len)
{
    if (len == 0) return;
    uint64_t first = offset / TOLM_SEND_FILE_REGION;
    uint64_t last = (offset + len - 1) / TOLM_SEND_FILE_REGION;
    if (first < m_base_region) {
        // Released already: cannot happen while a reference keeps the range.
        first = m_base_region;
        if (last < first) return;
    }
    while (m_base_region + m_refs.size() <= last) m_refs.push_back(0);
    for (uint64_t r = first; r <= last; r++) {
        uint32_t &n = m_refs[r - m_base_region];
        // Released already: cannot happen while a reference keeps the range.
        if (n != kReleased) n++;
    }
}

void TolmSendFile::release(uint64_t offset, uint64_t len)
{
    if (len == 0) return;
    uint64_t first = offset / TOLM_SEND_FILE_REGION;
    uint64_t last = (offset + len - 1) / TOLM_SEND_FILE_REGION;
    for (uint64_t r = first < m_base_region ? m_base_region : first; r <= last; r++) {
        uint64_t i = r - m_base_region;
        if (i < m_refs.size() && m_refs[i] > 0 && m_refs[i] != kReleased) m_refs[i]--;
        release_if_unused(r);
    }
    release_unused();
}

void TolmSendFile::release_if_unused(uint64_t r)
{
    // Only regions the file has been written past: bytes of the region
    // being filled may still be taken by a queue.
    if (r < m_base_region || r >= m_end / TOLM_SEND_FILE_REGION) return;
    const uint64_t i = r - m_base_region;
    if (i < m_refs.size() && m_refs[i] != 0) return;
    ::fallocate(m_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, (off_t)(r * TOLM_SEND_FILE_REGION),
                (off_t)TOLM_SEND_FILE_REGION);
    if (i < m_refs.size()) m_refs[i] = kReleased;
    else if (i == 0) m_base_region++;  // never referenced, at the front
}

void TolmSendFile::release_unused()
{
    const uint64_t current = m_end / TOLM_SEND_FILE_REGION;
    while (m_base_region < current) {
        if (!m_refs.empty() && m_refs.front() == kReleased) {
            m_refs.pop_front();
            m_base_region++;
        } else if (m_refs.empty() || m_refs.front() == 0) {
            release_if_unused(m_base_region);
        } else {
            break;
        }
    }
}

// ---- the send queue ----

void TolmFileRef::extend(uint64_t add)
{
    if (!m_file || add == 0) return;
    const uint64_t end = m_offset + m_len;
    // The first byte of the first region the range does not hold yet.
    const uint64_t from = m_len == 0 ? m_offset : ((end - 1) / TOLM_SEND_FILE_REGION + 1) * TOLM_SEND_FILE_REGION;
    if (end + add > from) m_file->acquire(from, end + add - from);
    m_len += add;
}

void TolmSendQueue::push_back(OstnetSharedPtrMessage *msg, uint64_t bytes, bool media, TolmFileRef file)
{
    m_list.push_back(Entry{msg, bytes, media, std::move(file), 1});
    m_bytes += bytes;
    m_messages++;
    if (media) {
        m_media.push_back(std::prev(m_list.end()));
        m_media_messages++;
    }
}

bool TolmSendQueue::join_back(const TolmSendFile *file, uint64_t offset, uint64_t len, uint64_t bytes,
                              bool first_part)
{
    if (m_list.empty() || file == nullptr) return false;
    Entry &e = m_list.back();
    if (!e.media || e.file.file() != file || e.file.offset() + e.file.len() != offset ||
        e.messages >= TOLM_MAX_RUN_MESSAGES)
        return false;
    // A run that begins inside a frame holds only the rest of that frame.
    if (first_part && (e.msg == nullptr || e.msg->get_part_index() != 0)) return false;
    e.file.extend(len);
    e.bytes += bytes;
    e.messages++;
    m_bytes += bytes;
    m_messages++;
    m_media_messages++;
    return true;
}

void TolmSendQueue::forget(List::iterator it)
{
    m_bytes -= it->bytes <= m_bytes ? it->bytes : m_bytes;
    m_messages -= it->messages <= m_messages ? it->messages : m_messages;
    if (!it->media) return;
    m_media_messages -= it->messages <= m_media_messages ? it->messages : m_media_messages;
    // Removals are nearly always at the front (writing) or walk the queue
    // from the front; a search from the front finds those at once.
    if (!m_media.empty() && m_media.front() == it) {
        m_media.pop_front();
        return;
    }
    if (!m_media.empty() && m_media.back() == it) {
        m_media.pop_back();
        return;
    }
    for (auto m = m_media.begin(); m != m_media.end(); ++m) {
        if (*m == it) {
            m_media.erase(m);
            return;
        }
    }
}

void TolmSendQueue::pop_front()
{
    if (m_list.empty()) return;
    forget(m_list.begin());
    m_list.pop_front();
}

TolmSendQueue::iterator TolmSendQueue::erase(iterator it)
{
    forget(it.base());
    return iterator(m_list.erase(it.base()));
}

void TolmSendQueue::clear()
{
    m_list.clear();
    m_media.clear();
    m_bytes = 0;
    m_messages = 0;
    m_media_messages = 0;
}

size_t TolmSendQueue::drop_media(bool keep_started_frame)
{
    size_t kept = 0;
    if (keep_started_frame) {
        while (kept < m_media.size() && m_media[kept]->msg && m_media[kept]->msg->get_part_index() != 0) kept++;
    }
    size_t dropped = 0;
    for (size_t i = kept; i < m_media.size(); i++) {
        List::iterator it = m_media[i];
        m_bytes -= it->bytes <= m_bytes ? it->bytes : m_bytes;
        m_messages -= it->messages <= m_messages ? it->messages : m_messages;
        m_media_messages -= it->messages <= m_media_messages ? it->messages : m_media_messages;
        dropped += it->messages;
        delete it->msg;
        m_list.erase(it);
    }
    m_media.resize(kept);
    return dropped;
}
