// The byte-level kernel of the RTMP stack: the big-endian byte cursor on
// which every AMF0 value, packet and handshake block is read and written,
// static AMF0 and integer helpers over raw byte arrays, the FLV tag-header
// tests and a cached wall clock.
//
// The stack depends only on the framework logger and OpenSSL, so that the
// player-facing server, the own-device transport and the RTMP client library
// can all link it.
#pragma once

#include <cstdint>
#include <string>

namespace vrx {

// A cursor over a byte array that it does not own.
//
// Every reader and writer needs its bytes to be there; callers ask
// require() first.  A call that finds too few bytes anyway reads 0 (a
// destination of read_bytes is zero-filled) or writes nothing, and leaves the
// position where it was, so a broken caller never touches memory outside the
// array.
//
// Thread ownership: one cursor belongs to the thread that parses or builds
// the bytes it is bound to.
class VrxStream {
public:
    VrxStream();
    virtual ~VrxStream();

    // Binds the cursor to bytes[0, size) with the position at the start;
    // -1 when bytes is null or size is not positive.
    virtual int initialize(char *bytes, int size);
    virtual char *data();
    virtual int size();
    // Offset of the position from the start.
    virtual int pos();
    // True when nothing is bound or the position has reached the end.
    virtual bool empty();
    // True when n is positive and at least n bytes remain.
    virtual bool require(int n);
    // Moves the position by n, forwards or backwards; a move that would leave
    // the array stops at its start or end.
    virtual void skip(int n);

    virtual int8_t read_1bytes();
    virtual int16_t read_2bytes();
    // The 24-bit value as a non-negative number.
    virtual int32_t read_3bytes();
    virtual int32_t read_4bytes();
    virtual int64_t read_8bytes();
    virtual std::string read_string(int len);
    virtual void read_bytes(char *dest, int n);

    virtual void write_1bytes(int8_t value);
    virtual void write_2bytes(int16_t value);
    virtual void write_4bytes(int32_t value);
    virtual void write_3bytes(int32_t value);
    virtual void write_8bytes(int64_t value);
    // The text's bytes, without a length.
    virtual void write_string(const std::string &value);
    virtual void write_bytes(const char *src, int n);

private:
    char *m_bytes = nullptr;
    int m_size = 0;
    int m_pos = 0;
};

// Static AMF0 and big-endian integer helpers over raw byte arrays; the AMF0
// values go through the bounded codec of flv/flv_amf.h.  Every
// function that takes a size returns the number of bytes used, or -1 when
// the size is too small or the marker is wrong; with_marker says that the
// AMF0 marker precedes the value and is counted.
//
// Thread ownership: no state; callable from any thread.
class AmfSerializer {
public:
    static int ReadByte(const uint8_t *buf, int size, uint8_t *value);
    static int WriteByte(uint8_t *buf, int size, uint8_t value);
    static int ReadWord(const uint8_t *buf, int size, uint16_t *value);
    static int WriteWord(uint8_t *buf, int size, uint16_t value);
    static int Read3Byte(const uint8_t *buf, int size, uint32_t *value);
    static int Write3Byte(uint8_t *buf, int size, uint32_t value);
    static int ReadDWord(const uint8_t *buf, int size, uint32_t *value);
    static int WriteDWord(uint8_t *buf, int size, uint32_t value);
    static int ReadQWord(const uint8_t *buf, int size, uint64_t *value);
    static int WriteQWord(uint8_t *buf, int size, uint64_t value);
    static int ReadDouble(const uint8_t *buf, int size, double *value);
    static int WriteDouble(uint8_t *buf, int size, double value);

    static int ReadNumber(const uint8_t *buf, int size, double *value, bool with_marker);
    static int WriteNumber(uint8_t *buf, int size, double value, bool with_marker);
    static int ReadBool(const uint8_t *buf, int size, bool *value, bool with_marker);
    static int WriteBool(uint8_t *buf, int size, bool value, bool with_marker);
    // The reader points *text into buf (the bytes are not NUL-terminated; an
    // empty text points at a static "") and stores the length.
    static int ReadString(const uint8_t *buf, int size, const char **text, int *length, bool with_marker);
    // A negative length means the text's C-string length; a text longer than
    // 65535 bytes does not fit the 16-bit length and fails.
    static int WriteString(uint8_t *buf, int size, const char *text, int length, bool with_marker);
    static int ReadLongString(const uint8_t *buf, int size, const char **text, int *length, bool with_marker);
    static int WriteLongString(uint8_t *buf, int size, const char *text, int length, bool with_marker);
    static int WriteNull(uint8_t *buf, int size);
    static int WriteObjectHeader(uint8_t *buf, int size);
    static int WriteObjectEnd(uint8_t *buf, int size);
    // The encoded size (marker included) of the simple value at buf, or -1
    // for containers, unknown markers and values that do not fit in size.
    static int SkeepValue(const uint8_t *buf, int size);
};

// Process-wide cached wall clock.  vrx_update_system_time_ms reads the clock
// (microseconds); a forward jump of more than 300 s moves the start-up time by
// the same jump, so uptimes survive a clock step.
int64_t vrx_update_system_time_ms();
int64_t vrx_get_system_time_ms();
int64_t vrx_get_system_startup_time_ms();
bool vrx_is_little_endian();

namespace _vrx_internal {
// Feeds one clock reading (microseconds) into the cache as the update does;
// a reading of 0 or less is a failed read and changes nothing.
void vrx_apply_system_time_us(int64_t now_us);
// Forgets the cache (both values back to 0).
void vrx_reset_system_time();
}  // namespace _vrx_internal

}  // namespace vrx

// Tests over the first bytes of an FLV audio or video tag body; each is false
// when the data is shorter than the bytes it looks at.
// Thread ownership: no state; callable from any thread.
class VrxFlvCodec {
public:
    static bool video_is_h264(const char *data, int size);
    static bool video_is_h265(const char *data, int size);
    static bool video_h264_is_keyframe(const char *data, int size);
    static bool video_h264_is_sequence_header_and_key_frame(const char *data, int size);
    static bool video_h264_is_spspps(const char *data, int size);
    static bool video_h265_is_keyframe(const char *data, int size);
    static bool video_h265_is_sequence_header(const char *data, int size);
    static bool audio_is_aac(const char *data, int size);
    static bool audio_is_sequence_header(const char *data, int size);
};
