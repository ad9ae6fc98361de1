/*
 * Holds bytes for a consumer and wraps POSIX file descriptors. Bytes enter the buffer at the back,
 * through append or through grow pulling from a reader, and leave from the front through erase.
 * The file writer and the file reader each keep one descriptor, -1 while closed; open must succeed
 * before data can move, and the destructor calls close.
 */
#include "rtmp/rtmp_kernel_buffer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

VrxBuffer::VrxBuffer() = default;

VrxBuffer::~VrxBuffer() = default;

int VrxBuffer::length()
{
    return (int)m_data.size();
}

char *VrxBuffer::bytes()
{
    // The pointer goes into the vector's own storage, so fetch it again after append, grow or
    // erase.
    return m_data.empty() ? nullptr : m_data.data();
}

void VrxBuffer::erase(int n)
{
    if (n <= 0) {
        return;
    }
    // Keeps the iterator below from passing the end: with 10 bytes held, n = 12 empties the
    // buffer, while n = 4 moves the last 6 to the front.
    if ((size_t)n >= m_data.size()) {
        m_data.clear();
        return;
    }
    m_data.erase(m_data.begin(), m_data.begin() + n);
}

void VrxBuffer::append(const char *bytes, int n)
{
    if (bytes == nullptr || n <= 0) {
        return;
    }
    m_data.insert(m_data.end(), bytes, bytes + n);
}

int VrxBuffer::grow(IVrxBufferReader *reader, int required_size)
{
    if (required_size < 0 || reader == nullptr) {
        return -1;
    }
    char chunk[4096];
    // The target is the total held, not the amount to add: with 100 bytes held and 3000 required,
    // one full read ends the loop at 4196. Bytes gained before a failed read stay in the buffer.
    while (length() < required_size) {
        ssize_t nread = 0;
        int ret = reader->read(chunk, sizeof(chunk), &nread);
        if (ret != 0) {
            return ret;
        }
        if (nread <= 0 || (size_t)nread > sizeof(chunk)) {
            return -1;
        }
        append(chunk, (int)nread);
    }
    return 0;
}

VrxFileWriter::VrxFileWriter() = default;

VrxFileWriter::~VrxFileWriter()
{
    close();
}

int VrxFileWriter::open(const std::string &path)
{
    // A second open would overwrite the first descriptor and leak it.
    if (m_fd >= 0) {
        return -1;
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
    if (fd < 0) {
        return -1;
    }
    m_fd = fd;
    m_path = path;
    return 0;
}

void VrxFileWriter::close()
{
    if (m_fd < 0) {
        return;
    }
    if (::close(m_fd) == 0 || errno == EBADF) {
        m_fd = -1;
    }
}

bool VrxFileWriter::is_open()
{
    return m_fd >= 0;
}

int64_t VrxFileWriter::tellg()
{
    return m_fd >= 0 ? (int64_t)::lseek(m_fd, 0, SEEK_CUR) : -1;
}

int VrxFileWriter::write(const void *buf, size_t count, ssize_t *pnwrite)
{
    // One system call, so the stored count may be less than count.
    ssize_t n = ::write(m_fd, buf, count);
    if (n < 0) {
        return -1;
    }
    if (pnwrite != nullptr) {
        *pnwrite = n;
    }
    return 0;
}

VrxFileReader::VrxFileReader() = default;

VrxFileReader::~VrxFileReader()
{
    close();
}

int VrxFileReader::open(const std::string &path)
{
    if (m_fd >= 0) {
        return -1;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    m_fd = fd;
    m_path = path;
    return 0;
}

void VrxFileReader::close()
{
    if (m_fd < 0) {
        return;
    }
    if (::close(m_fd) == 0 || errno == EBADF) {
        m_fd = -1;
    }
}

bool VrxFileReader::is_open()
{
    return m_fd >= 0;
}

int64_t VrxFileReader::tellg()
{
    return m_fd >= 0 ? (int64_t)::lseek(m_fd, 0, SEEK_CUR) : -1;
}

void VrxFileReader::skip(int64_t size)
{
    if (m_fd >= 0) {
        (void)::lseek(m_fd, (off_t)size, SEEK_CUR);
    }
}

int64_t VrxFileReader::lseek(int64_t offset)
{
    return m_fd >= 0 ? (int64_t)::lseek(m_fd, (off_t)offset, SEEK_SET) : -1;
}

int64_t VrxFileReader::filesize()
{
    if (m_fd < 0) {
        return -1;
    }
    // Measuring moves the file offset to the end, so it is saved here and put back afterwards for
    // the next read.
    off_t cur = ::lseek(m_fd, 0, SEEK_CUR);
    off_t end = ::lseek(m_fd, 0, SEEK_END);
    (void)::lseek(m_fd, cur, SEEK_SET);
    return (int64_t)end;
}

int VrxFileReader::read(void *buf, size_t count, ssize_t *pnread)
{
    ssize_t n = ::read(m_fd, buf, count);
    if (n <= 0) {
        return -1;
    }
    if (pnread != nullptr) {
        *pnread = n;
    }
    return 0;
}
