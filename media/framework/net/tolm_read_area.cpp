#include "net/tolm_read_area.h"

#include <sys/mman.h>
#include <unistd.h>

#include <vector>

TolmReadArea::TolmReadArea(size_t size) : m_size(size)
{
    // Anonymous pages read as zero and are committed on first write.
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p != MAP_FAILED) m_data = static_cast<char *>(p);
}

TolmReadArea::~TolmReadArea()
{
    if (m_data) munmap(m_data, m_size);
}

size_t TolmReadArea::resident_bytes() const
{
    if (!m_data) return 0;
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    std::vector<unsigned char> pages((m_size + page - 1) / page);
    if (mincore(m_data, m_size, pages.data()) != 0) return m_size;
    size_t n = 0;
    for (unsigned char p : pages) n += (p & 1) ? page : 0;
    return n;
}
