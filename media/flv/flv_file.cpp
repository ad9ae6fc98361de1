/*
 * Moves FLV bytes between memory and POSIX descriptors in two layers. The file objects own a
 * descriptor and loop until a request is complete, fails or meets the end of the file. The encoder
 * and decoders borrow an open file object, which must stay open and alive while they use it. The
 * position lives in the descriptor, so the order of calls is the file layout: file header, first
 * previous tag size, then tag header, payload and previous tag size for each tag. The payload
 * tests at the end work on memory alone.
 */
#include "flv/flv_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/tolm_log.h"

namespace flv {

void flv_tag_header(uint8_t type, uint32_t data_size, uint32_t timestamp, uint8_t out[kFlvTagHeaderSize])
{
    out[0] = (uint8_t)(type & 0x1F);
    out[1] = (uint8_t)(data_size >> 16);
    out[2] = (uint8_t)(data_size >> 8);
    out[3] = (uint8_t)data_size;
    // The low 24 bits go first and the top byte last, so timestamp 0x01020304 is stored as 02 03
    // 04 01.
    out[4] = (uint8_t)(timestamp >> 16);
    out[5] = (uint8_t)(timestamp >> 8);
    out[6] = (uint8_t)timestamp;
    out[7] = (uint8_t)(timestamp >> 24);
    out[8] = out[9] = out[10] = 0;
}

// ---- file objects ----

FileWriter::~FileWriter()
{
    close();
}

int FileWriter::open(const std::string &path)
{
    // Opening over a live descriptor would lose the old one, so the caller has to close first; the
    // open file is left untouched.
    if (is_open()) {
        TOLM_LOG_ERROR(0, "file %s already opened. ret=%d", m_path.c_str(), kFlvFileAlreadyOpen);
        return kFlvFileAlreadyOpen;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
    if (fd < 0) {
        TOLM_LOG_ERROR(0, "open file %s failed. ret=%d", path.c_str(), kFlvFileOpenFailed);
        return kFlvFileOpenFailed;
    }
    m_fd = fd;
    m_path = path;
    return 0;
}

int FileWriter::close()
{
    // Closing twice is not an error, so the destructor can follow an explicit close.
    if (m_fd < 0) return 0;
    // EINTR counts as closed and is not retried: Linux has already released the number, and
    // another thread may have been given it since.
    if (::close(m_fd) != 0 && errno != EINTR) {
        TOLM_LOG_ERROR(0, "close file %s failed. ret=%d", m_path.c_str(), kFlvFileCloseFailed);
        m_fd = -1;  // a failed close still releases the descriptor on Linux
        return kFlvFileCloseFailed;
    }
    m_fd = -1;
    return 0;
}

int64_t FileWriter::tellg() const
{
    return m_fd < 0 ? -1 : (int64_t)::lseek(m_fd, 0, SEEK_CUR);
}

// Loops over partial writes: if the first call takes 60 of 100 bytes, the next asks for 40 from
// offset 60. *written is set on both outcomes, and a count of 0 succeeds without touching the
// descriptor.
int FileWriter::write(const void *buffer, size_t count, size_t *written)
{
    size_t done = 0;
    while (done < count) {
        const ssize_t n = m_fd < 0 ? -1 : ::write(m_fd, (const char *)buffer + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            TOLM_LOG_ERROR(0, "write to file %s failed. ret=%d", m_path.c_str(), kFlvFileWriteFailed);
            if (written) *written = done;
            return kFlvFileWriteFailed;
        }
        done += (size_t)n;
    }
    if (written) *written = done;
    return 0;
}

FileReader::~FileReader()
{
    close();
}

int FileReader::open(const std::string &path)
{
    if (is_open()) {
        TOLM_LOG_ERROR(0, "file %s already opened. ret=%d", m_path.c_str(), kFlvFileAlreadyOpen);
        return kFlvFileAlreadyOpen;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        TOLM_LOG_ERROR(0, "open file %s failed. ret=%d", path.c_str(), kFlvFileOpenFailed);
        return kFlvFileOpenFailed;
    }
    m_fd = fd;
    m_path = path;
    return 0;
}

int FileReader::close()
{
    if (m_fd < 0) return 0;
    const int r = ::close(m_fd);
    m_fd = -1;
    if (r != 0 && errno != EINTR) {
        TOLM_LOG_ERROR(0, "close file %s failed. ret=%d", m_path.c_str(), kFlvFileCloseFailed);
        return kFlvFileCloseFailed;
    }
    return 0;
}

int64_t FileReader::tellg() const
{
    return m_fd < 0 ? -1 : (int64_t)::lseek(m_fd, 0, SEEK_CUR);
}

int64_t FileReader::skip(int64_t offset)
{
    return m_fd < 0 ? -1 : (int64_t)::lseek(m_fd, offset, SEEK_CUR);
}

int64_t FileReader::lseek(int64_t offset)
{
    return m_fd < 0 ? -1 : (int64_t)::lseek(m_fd, offset, SEEK_SET);
}

int64_t FileReader::filesize() const
{
    if (m_fd < 0) return -1;
    struct stat st;
    return fstat(m_fd, &st) == 0 ? (int64_t)st.st_size : -1;
}

int FileReader::read(void *buffer, size_t count, size_t *nread)
{
    size_t done = 0;
    while (done < count) {
        const ssize_t n = m_fd < 0 ? -1 : ::read(m_fd, (char *)buffer + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            TOLM_LOG_ERROR(0, "read from file %s failed. ret=%d", m_path.c_str(), kFlvFileReadFailed);
            if (nread) *nread = done;
            return kFlvFileReadFailed;
        }
        // With 4 bytes left of 11 wanted, *nread is 4 and the code is the same as when nothing was
        // left.
        if (n == 0) {
            if (nread) *nread = done;
            return kFlvFileEof;
        }
        done += (size_t)n;
    }
    if (nread) *nread = done;
    return 0;
}

// ---- encoder ----

int FlvEncoder::initialize(FileWriter *writer)
{
    if (writer == nullptr || !writer->is_open()) {
        TOLM_LOG_WARN(0, "stream is not open for decoder. ret=%d", kFlvStreamNotOpen);
        return kFlvStreamNotOpen;
    }
    m_file = writer;
    return 0;
}

int FlvEncoder::write_header()
{
    static const char header[9] = {'F', 'L', 'V', 1, 0, 0, 0, 0, 9};
    return write_header(header);
}

int FlvEncoder::write_header(const char header[9])
{
    if (m_file == nullptr) return kFlvStreamNotOpen;
    static const char zero[4] = {0, 0, 0, 0};
    int ret = m_file->write(header, 9, nullptr);
    // The four zero bytes stand for the size of the tag before the first one, and follow only if
    // the header itself went out.
    if (ret == 0) ret = m_file->write(zero, 4, nullptr);
    if (ret != 0) TOLM_LOG_ERROR(0, "write flv header failed. ret=%d", ret);
    return ret;
}

int FlvEncoder::write_typed(uint8_t type, int64_t timestamp, const char *data, int size, const char *what)
{
    if (m_file == nullptr) return kFlvStreamNotOpen;
    // The sign is tested before the cast, since a negative size would turn into a huge unsigned
    // one. A null payload is accepted with size 0 and otherwise gets the same code as an oversized
    // one.
    if (size < 0 || (uint32_t)size > kFlvMaxTagData || (data == nullptr && size > 0)) {
        TOLM_LOG_ERROR(0, "write flv %s tag failed. ret=%d", what, kFlvTagTooLarge);
        return kFlvTagTooLarge;
    }
    uint8_t header[kFlvTagHeaderSize];
    // Timestamps are reduced to 31 bits, so they wrap to 0 at 2147483648 and stay non-negative for
    // readers that take the field as signed.
    flv_tag_header(type, (uint32_t)size, (uint32_t)(timestamp & 0x7FFFFFFF), header);
    const int ret = write_tag(header, kFlvTagHeaderSize, data, size);
    if (ret != 0) TOLM_LOG_ERROR(0, "write flv %s tag failed. ret=%d", what, ret);
    return ret;
}

int FlvEncoder::write_metadata(const char *data, int size)
{
    return write_typed(18, 0, data, size, "data");
}

int FlvEncoder::write_audio(int64_t timestamp, const char *data, int size)
{
    return write_typed(8, timestamp, data, size, "audio");
}

int FlvEncoder::write_video(int64_t timestamp, const char *data, int size)
{
    return write_typed(9, timestamp, data, size, "video");
}

int FlvEncoder::write_tag(const uint8_t *header, int header_size, const char *data, int size)
{
    if (m_file == nullptr) return kFlvStreamNotOpen;
    int ret = m_file->write(header, (size_t)header_size, nullptr);
    if (ret != 0) {
        TOLM_LOG_ERROR(0, "write flv tag header failed. ret=%d", ret);
        return ret;
    }
    if (size > 0 && (ret = m_file->write(data, (size_t)size, nullptr)) != 0) {
        TOLM_LOG_ERROR(0, "write flv tag failed. ret=%d", ret);
        return ret;
    }
    // Big-endian total of header and payload: 11 + 300 = 311 is written as 00 00 01 37. It lets a
    // reader step backwards from tag to tag.
    const uint32_t prev = (uint32_t)(header_size + size);
    const uint8_t t[4] = {(uint8_t)(prev >> 24), (uint8_t)(prev >> 16), (uint8_t)(prev >> 8), (uint8_t)prev};
    if ((ret = m_file->write(t, 4, nullptr)) != 0) TOLM_LOG_ERROR(0, "write flv previous tag size failed. ret=%d", ret);
    return ret;
}

// ---- decoders ----

int FlvDecoder::initialize(FileReader *reader)
{
    if (reader == nullptr || !reader->is_open()) {
        TOLM_LOG_WARN(0, "stream is not open for decoder. ret=%d", kFlvStreamNotOpen);
        return kFlvStreamNotOpen;
    }
    m_file = reader;
    return 0;
}

// Consumes the nine bytes alone, so read_previous_tag_size has to be called before the first
// read_tag_header.
int FlvDecoder::read_header(char header[9])
{
    if (m_file == nullptr) return kFlvStreamNotOpen;
    int ret = m_file->read(header, 9, nullptr);
    if (ret != 0) return ret;
    if (header[0] != 'F' || header[1] != 'L' || header[2] != 'V') {
        TOLM_LOG_WARN(0, "flv header must start with FLV. ret=%d", kFlvNotFlvHeader);
        return kFlvNotFlvHeader;
    }
    return 0;
}

int FlvDecoder::read_tag_header(char *type, int32_t *data_size, uint32_t *time)
{
    if (m_file == nullptr) return kFlvStreamNotOpen;
    uint8_t h[kFlvTagHeaderSize];
    int ret = m_file->read(h, sizeof h, nullptr);
    if (ret != 0) {
        // End of file is how a tag loop normally finishes, so it is passed up without a log line.
        if (ret != kFlvFileEof) TOLM_LOG_ERROR(0, "read flv tag header failed. ret=%d", ret);
        return ret;
    }
    *type = (char)(h[0] & 0x1F);
    *data_size = (int32_t)(((uint32_t)h[1] << 16) | ((uint32_t)h[2] << 8) | h[3]);
    *time = ((uint32_t)h[7] << 24) | ((uint32_t)h[4] << 16) | ((uint32_t)h[5] << 8) | h[6];
    return 0;
}

int FlvDecoder::read_tag_data(char *data, int32_t size)
{
    if (m_file == nullptr) return kFlvStreamNotOpen;
    if (size <= 0) return 0;
    int ret = m_file->read(data, (size_t)size, nullptr);
    if (ret != 0 && ret != kFlvFileEof) TOLM_LOG_ERROR(0, "read flv tag data failed. ret=%d", ret);
    return ret;
}

int FlvDecoder::read_previous_tag_size(char previous_tag_size[4])
{
    if (m_file == nullptr) return kFlvStreamNotOpen;
    int ret = m_file->read(previous_tag_size, 4, nullptr);
    if (ret != 0 && ret != kFlvFileEof) TOLM_LOG_ERROR(0, "read flv previous tag size failed. ret=%d", ret);
    return ret;
}

int FlvVodStreamDecoder::initialize(FileReader *reader)
{
    if (reader == nullptr || !reader->is_open()) {
        TOLM_LOG_WARN(0, "stream is not open for decoder. ret=%d", kFlvStreamNotOpen);
        return kFlvStreamNotOpen;
    }
    m_file = reader;
    return 0;
}

int FlvVodStreamDecoder::read_header_ext(char header[13])
{
    if (m_file == nullptr) return kFlvStreamNotOpen;
    return m_file->read(header, 13, nullptr);
}

// Walks tag by tag from the current position until a video or audio type repeats. With the first
// tag at 13, a script tag of 100 data bytes ends at 128; a video tag of 50 then runs to 193 and an
// audio tag of 7 to 215, so *start is 128 and *size 87. A script tag lying between the two is
// inside the span. If the file ends before a type repeats, the code of the read is returned and
// the outputs stay unset.
int FlvVodStreamDecoder::read_sequence_header_summary(int64_t *start, int *size)
{
    if (m_file == nullptr) return kFlvStreamNotOpen;
    bool video = false, audio = false;
    int64_t first = -1, last = -1;
    for (;;) {
        uint8_t h[kFlvTagHeaderSize];
        int ret = m_file->read(h, sizeof h, nullptr);
        if (ret != 0) return ret;
        const int type = h[0] & 0x1F;
        const int64_t data_size = ((int64_t)h[1] << 16) | ((int64_t)h[2] << 8) | h[3];
        if (type != 8 && type != 9) {
            if (m_file->skip(data_size + 4) < 0) return kFlvFileSeekFailed;
            continue;
        }
        // With one kind of media the second such tag already repeats, and the span is the first
        // one alone.
        if ((type == 9 && video) || (type == 8 && audio)) break;
        (type == 9 ? video : audio) = true;
        const int64_t at = m_file->tellg();
        if (first < 0) first = at - kFlvTagHeaderSize;
        last = at + data_size + 4;
        if (m_file->skip(data_size + 4) < 0) return kFlvFileSeekFailed;
    }
    if (first > 0) {
        if (m_file->lseek(first) < 0) return kFlvFileSeekFailed;
        *start = first;
        *size = (int)(last - first);
    }
    return 0;
}

int FlvVodStreamDecoder::lseek(int64_t offset)
{
    if (m_file == nullptr) return kFlvStreamNotOpen;
    const int64_t size = m_file->filesize();
    // An offset equal to the size has nothing left to read: with 1000 bytes, 999 is the last one
    // accepted.
    if (offset >= size) {
        TOLM_LOG_WARN(0, "flv fast decoder seek overflow file, size=%ld, offset=%ld, ret=%d", (long)size, (long)offset,
                      kFlvFileEof);
        return kFlvFileEof;
    }
    if (m_file->lseek(offset) < 0) {
        TOLM_LOG_WARN(0, "flv fast decoder seek error, size=%ld, offset=%ld, ret=%d", (long)size, (long)offset,
                      kFlvFileSeekFailed);
        return kFlvFileSeekFailed;
    }
    return 0;
}

bool FlvCodec::video_is_keyframe(const char *data, int size)
{
    // The first payload byte holds the frame type in its high half and the codec in the low one:
    // 0x17 is a key frame (1) of H.264 (7).
    return size > 0 && (((uint8_t)data[0] >> 4) & 0x0F) == 1;
}

bool FlvCodec::video_is_h264(const char *data, int size)
{
    return size > 0 && ((uint8_t)data[0] & 0x0F) == 7;
}

bool FlvCodec::video_is_sequence_header(const char *data, int size)
{
    // The size test comes before data[1] is read. Packet type 0 marks the decoder configuration,
    // so 17 00 matches and 17 01, a coded key frame, does not.
    return video_is_h264(data, size) && size >= 2 && video_is_keyframe(data, size) && data[1] == 0;
}

bool FlvCodec::audio_is_aac(const char *data, int size)
{
    return size > 0 && (((uint8_t)data[0] >> 4) & 0x0F) == 10;
}

bool FlvCodec::audio_is_sequence_header(const char *data, int size)
{
    return audio_is_aac(data, size) && size >= 2 && data[1] == 0;
}

}  // namespace flv
