#include "net/tolm_read_area.h"

#include <sys/mman.h>
#include <unistd.h>

#include <vector>

namespace {
size_t page_size() { return (size_t)sysconf(_SC_PAGESIZE); }
size_t whole_pages(size_t bytes) { return (bytes + page_size() - 1) / page_size() * page_size(); }
}  // namespace

TolmReadArea::TolmReadArea(size_t size) : m_size(size)
{
    // Anonymous pages read as zero and are committed on first write.  A
    // page without access on either side turns a read or copy past the
    // area into a fault at once, as a heap buffer's sanitizer would.
    const size_t page = page_size();
    const size_t span = whole_pages(size) + 2 * page;
    void *p = mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return;
    char *base = static_cast<char *>(p);
    if (mprotect(base + page, whole_pages(size), PROT_READ | PROT_WRITE) != 0) {
        munmap(p, span);
        return;
    }
    m_data = base + page;
}

TolmReadArea::~TolmReadArea()
{
    if (m_data) munmap(m_data - page_size(), whole_pages(m_size) + 2 * page_size());
}

size_t TolmReadArea::resident_bytes() const
{
    if (!m_data) return 0;
    const size_t page = page_size();
    std::vector<unsigned char> pages(whole_pages(m_size) / page);
    if (mincore(m_data, whole_pages(m_size), pages.data()) != 0) return m_size;
    size_t n = 0;
    for (unsigned char p : pages) n += (p & 1) ? page : 0;
    return n;
}
