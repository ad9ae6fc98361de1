// FLV files over POSIX descriptors: plain file writer and reader objects,
// the FLV encoder and decoder (header, tags, previous tag sizes), a decoder
// for serving recorded files (the header with the first previous tag size,
// the span of the leading sequence headers, seeking) and the codec tests on
// tag payloads.  The one place that lays out an FLV tag header; the
// muxer's minimal file writer (flv_writer_t) writes through it.
//
// Results are 0 or one of the codes below, passed up unchanged.  Short
// reads and writes are completed by further calls; end of file is its own
// code.  A descriptor 0 is a descriptor like any other.
//
// Thread ownership: a file object, an encoder or a decoder is used by one
// thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace flv {

enum FlvFileCode {
    kFlvFileAlreadyOpen = 1041,
    kFlvFileOpenFailed = 1042,
    kFlvFileCloseFailed = 1043,
    kFlvFileReadFailed = 1044,
    kFlvFileWriteFailed = 1045,
    kFlvFileEof = 1046,
    // A payload of 2^24 bytes or more: its size does not fit a tag.
    kFlvTagTooLarge = 1047,
    kFlvFileSeekFailed = 1049,
    kFlvFileNotOpen = 1050,
    kFlvNotFlvHeader = 3036,
    kFlvStreamNotOpen = 3037,
};

constexpr int kFlvTagHeaderSize = 11;
constexpr uint32_t kFlvMaxTagData = 0xFFFFFF;

// The 11-byte tag header: type (low 5 bits), data size, timestamp low 24
// bits and its extended byte, stream id 0.
void flv_tag_header(uint8_t type, uint32_t data_size, uint32_t timestamp, uint8_t out[kFlvTagHeaderSize]);

class FileWriter {
public:
    FileWriter() = default;
    virtual ~FileWriter();
    FileWriter(const FileWriter &) = delete;
    FileWriter &operator=(const FileWriter &) = delete;
    // Creates or truncates the file (mode 0664).
    virtual int open(const std::string &path);
    virtual int close();
    virtual bool is_open() const { return m_fd >= 0; }
    virtual int64_t tellg() const;
    // All `count` bytes, or kFlvFileWriteFailed.
    virtual int write(const void *buffer, size_t count, size_t *written);
    const std::string &path() const { return m_path; }

private:
    std::string m_path;
    int m_fd = -1;
};

class FileReader {
public:
    FileReader() = default;
    virtual ~FileReader();
    FileReader(const FileReader &) = delete;
    FileReader &operator=(const FileReader &) = delete;
    virtual int open(const std::string &path);
    virtual int close();
    virtual bool is_open() const { return m_fd >= 0; }
    virtual int64_t tellg() const;
    virtual int64_t skip(int64_t offset);
    // The absolute offset reached, or -1.
    virtual int64_t lseek(int64_t offset);
    virtual int64_t filesize() const;
    // All `count` bytes; kFlvFileEof when the file ends before any byte,
    // also when it ends part-way (what was read is counted in *nread).
    virtual int read(void *buffer, size_t count, size_t *nread);
    const std::string &path() const { return m_path; }

private:
    std::string m_path;
    int m_fd = -1;
};

class FlvEncoder {
public:
    virtual ~FlvEncoder() = default;
    // kFlvStreamNotOpen unless the writer is open.  The writer is borrowed.
    virtual int initialize(FileWriter *writer);
    // "FLV", version 1, no type flags, data offset 9, then the first
    // previous tag size (0).
    virtual int write_header();
    virtual int write_header(const char header[9]);
    virtual int write_metadata(const char *data, int size);
    virtual int write_audio(int64_t timestamp, const char *data, int size);
    virtual int write_video(int64_t timestamp, const char *data, int size);
    // The header, the payload and the previous tag size (header + payload).
    virtual int write_tag(const uint8_t *header, int header_size, const char *data, int size);
    // The file bytes one tag of that payload takes.
    static int size_tag(int data_size) { return data_size + kFlvTagHeaderSize + 4; }

private:
    int write_typed(uint8_t type, int64_t timestamp, const char *data, int size, const char *what);
    FileWriter *m_file = nullptr;
};

class FlvDecoder {
public:
    virtual ~FlvDecoder() = default;
    virtual int initialize(FileReader *reader);
    // Nine bytes that must begin "FLV" (kFlvNotFlvHeader).
    virtual int read_header(char header[9]);
    virtual int read_tag_header(char *type, int32_t *data_size, uint32_t *time);
    virtual int read_tag_data(char *data, int32_t size);
    virtual int read_previous_tag_size(char previous_tag_size[4]);

private:
    FileReader *m_file = nullptr;
};

// Serving a recorded file: the header, the span of its first video and
// first audio tag, seeking.
class FlvVodStreamDecoder {
public:
    virtual ~FlvVodStreamDecoder() = default;
    virtual int initialize(FileReader *reader);
    // The nine header bytes and the first previous tag size.
    virtual int read_header_ext(char header[13]);
    // After read_header_ext: the offset and size of the span from the first
    // of the leading video and audio tags to the end of the second (script
    // tags skipped); the file is left at the span's start.
    virtual int read_sequence_header_summary(int64_t *start, int *size);
    virtual int lseek(int64_t offset);

private:
    FileReader *m_file = nullptr;
};

// Tests on an FLV tag payload; false for an empty one.
struct FlvCodec {
    static bool video_is_keyframe(const char *data, int size);
    static bool video_is_sequence_header(const char *data, int size);
    static bool audio_is_sequence_header(const char *data, int size);
    static bool video_is_h264(const char *data, int size);
    static bool audio_is_aac(const char *data, int size);
};

}  // namespace flv
