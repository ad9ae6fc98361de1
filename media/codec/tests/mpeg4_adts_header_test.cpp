// The plain ADTS header reader: each field as written, only length and
// syncword checked, nothing behind the header read.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "codec/mpeg4_aac.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The defaults describe an LC, 44100 Hz, stereo header without CRC. The case tables fill this
// struct by position, so a changed member order would shift their values.
struct Fields {
    int id = 0;  // 0 MPEG-4, 1 MPEG-2
    int layer = 0;
    bool crc = false;
    int profile = 1;
    int index = 4;
    int channels = 2;
    int frame_length = 20;
};

// Packs the fields at their ADTS bit positions. The 13 bits of frame_length are split 2, 8 and 3
// over bytes 3 to 5: 300 gives 0, 0x25 and the top three bits (100) of 0x9F. Profile, index and
// layer are not masked, so a value wider than its field would spill into its neighbours.
Bytes header(const Fields &f, size_t size = 7)
{
    Bytes h = {0xFF, (uint8_t)(0xF0 | (f.id << 3) | (f.layer << 1) | (f.crc ? 0 : 1)),
               (uint8_t)((f.profile << 6) | (f.index << 2) | (f.channels >> 2)),
               (uint8_t)(((f.channels & 3) << 6) | ((f.frame_length >> 11) & 3)), (uint8_t)(f.frame_length >> 3),
               (uint8_t)(((f.frame_length & 7) << 5) | 0x1F), 0xFC};
    // The length field is independent of `size`: a header may claim 8191 bytes while only 7 exist.
    h.resize(size, 0x21);
    return h;
}

TEST(Mpeg4AdtsHeader, ReadsEachFieldAsWritten)
{
    struct Case {
        const char *what;
        Fields f;
        int result;
    };
    // The CRC case passes just 7 bytes and still expects 9, so the result tells where the payload
    // begins, not that the bytes up to there are present.
    const Case cases[] = {
        {"LC 44100 stereo", {0, 0, false, 1, 4, 2, 20}, 7},
        {"with CRC the header is 9 bytes", {0, 0, true, 1, 11, 1, 300}, 9},
        {"MPEG-2 id", {1, 0, false, 1, 3, 1, 20}, 7},
        {"main profile, 8 channels", {0, 0, false, 0, 3, 7, 20}, 7},
        {"channel configuration 0 stays 0", {0, 0, false, 1, 4, 0, 20}, 7},
        {"index 13 is read, not judged", {0, 0, false, 1, 13, 1, 20}, 7},
        {"index 15", {0, 0, false, 1, 15, 1, 20}, 7},
        {"layer 3 is read, not judged", {0, 3, false, 1, 4, 1, 20}, 7},
        {"largest frame length", {0, 0, false, 1, 4, 1, 8191}, 7},
        {"frame length shorter than the header", {0, 0, false, 1, 4, 1, 2}, 7},
    };
    for (const auto &c : cases) {
        const Bytes h = header(c.f);
        mpeg4_adts_header_t a;
        ASSERT_EQ(mpeg4_aac_adts_header_load(h.data(), h.size(), &a), c.result) << c.what;
        EXPECT_EQ(a.layer, c.f.layer) << c.what;
        EXPECT_EQ(a.protection_absent, c.f.crc ? 0 : 1) << c.what;
        EXPECT_EQ(a.profile, c.f.profile) << c.what;
        EXPECT_EQ(a.sampling_frequency_index, c.f.index) << c.what;
        EXPECT_EQ(a.channel_configuration, c.f.channels) << c.what;
        EXPECT_EQ(a.header_length, c.result) << c.what;
        EXPECT_EQ(a.frame_length, c.f.frame_length) << c.what;
        // The frame-length reader agrees.
        EXPECT_EQ(mpeg4_aac_adts_frame_length(h.data(), h.size()), c.f.frame_length) << c.what;
    }
}

TEST(Mpeg4AdtsHeader, RefusesShortInputAndMissingSyncword)
{
    const Bytes good = header({});
    struct Case {
        const char *what;
        Bytes bytes;
    };
    Bytes no_sync = good;
    // Each variant breaks one half of the 12-bit syncword 0xFFF and leaves the other half intact,
    // so both comparisons are exercised.
    no_sync[0] = 0xFE;
    Bytes half_sync = good;
    half_sync[1] = 0xE1;
    const Case cases[] = {
        {"empty", {}},
        {"six bytes", Bytes(good.begin(), good.begin() + 6)},
        {"first byte not 0xFF", no_sync},
        {"second nibble not 0xF", half_sync},
    };
    for (const auto &c : cases) {
        mpeg4_adts_header_t a;
        // A nonzero start value makes the clearing visible; without it the check below would read
        // an uninitialised field.
        a.profile = 3;
        EXPECT_EQ(mpeg4_aac_adts_header_load(c.bytes.data(), c.bytes.size(), &a), -1) << c.what;
        EXPECT_EQ(a.profile, 0) << c.what << ": the record is cleared";
        EXPECT_EQ(mpeg4_aac_adts_frame_length(c.bytes.data(), c.bytes.size()), -1) << c.what;
    }
    // The claimed length of 7 is enough for a header, so the refusal has to come from the null
    // pointers.
    EXPECT_EQ(mpeg4_aac_adts_header_load(nullptr, 7, nullptr), -1);
}

TEST(Mpeg4AdtsHeader, TheFullReaderJudgesWhatThePlainOneLeaves)
{
    struct Case {
        const char *what;
        Fields f;
        int plain;
        int full;
    };
    const Case cases[] = {
        {"LC stereo", {0, 0, false, 1, 4, 2, 20}, 7, 7},
        {"index 13", {0, 0, false, 1, 13, 1, 20}, 7, -1},
        // No program config element behind the header: the full reader
        // says 7 as well, but has looked for one.
        {"channel configuration 0", {0, 0, false, 1, 4, 0, 20}, 7, 7},
    };
    for (const auto &c : cases) {
        // Channel configuration 0 makes the full reader look behind the header, hence the 13
        // filler bytes. 0x21 begins with the bits 001, while a program config element begins with
        // 101, so none is found.
        const Bytes h = header(c.f, 20);
        mpeg4_adts_header_t a;
        mpeg4_aac_t aac;
        EXPECT_EQ(mpeg4_aac_adts_header_load(h.data(), h.size(), &a), c.plain) << c.what;
        EXPECT_EQ(mpeg4_aac_adts_load(h.data(), h.size(), &aac), c.full) << c.what;
        if (c.full > 0) {
            // ADTS stores the audio object type less one: LC is 1 in the header and 2 in the full
            // record.
            EXPECT_EQ(aac.profile, a.profile + 1) << c.what;
            EXPECT_EQ(aac.sampling_frequency_index, a.sampling_frequency_index) << c.what;
            EXPECT_EQ(aac.channel_configuration, a.channel_configuration) << c.what;
            EXPECT_EQ(aac.sampling_frequency, mpeg4_aac_audio_frequency_to(a.sampling_frequency_index)) << c.what;
        }
    }
}

}  // namespace
