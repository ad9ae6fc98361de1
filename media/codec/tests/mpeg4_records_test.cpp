// The codec configuration records: Annex B to length-prefixed conversion,
// AVC and HEVC decoder configuration records, ADTS to AudioSpecificConfig,
// and the parameter sets of key frames found by their start codes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "codec/mpeg4_aac.h"
#include "codec/mpeg4_avc.h"
#include "codec/mpeg4_bits.h"
#include "codec/mpeg4_hevc.h"
#include "codec/video_extradata.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Baseline SPS (id 0) and PPS (id 0); an SPS of id 1; a High-profile SPS
// (id 0, 4:2:0, 8 bits); real libx265 parameter sets.
const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80, 0xBF, 0xE5, 0x84, 0x00, 0x00,
                    0x03, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xCA};
// The 20 bytes of kSps plus three more, so it has the same id and replaces kSps with a set of
// another size.
const Bytes kSpsLonger = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80, 0xBF, 0xE5, 0x84, 0x00, 0x00,
                          0x03, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xCA, 0x3C, 0x48, 0x96};
// The id follows the level byte as an Exp-Golomb value: 0x4D starts with 010, which is 1, while
// the 0xDA of kSps starts with a single 1, which is 0.
const Bytes kSpsId1 = {0x67, 0x42, 0xC0, 0x1E, 0x4D, 0x02, 0x80};
// 0xAC is 1 010 1 1 00: id 0, chroma format 1 (4:2:0), then two zero values for the luma and
// chroma bit depths above 8.
const Bytes kSpsHigh = {0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9, 0x40, 0x50, 0x05, 0xBB, 0x01, 0x10};
const Bytes kPps = {0x68, 0xCE, 0x38, 0x80};
// The low five bits of the first byte give the H.264 type: 5 for this slice, 9 for kAud and 6 for
// kSei.
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x33, 0xFF};
const Bytes kAud = {0x09, 0xF0};
const Bytes kSei = {0x06, 0x05, 0x01, 0xAA, 0x80};
// H.265 keeps the type in bits 1 to 6 of the first byte: 0x40 is 32 (VPS), 0x42 is 33 (SPS) and
// 0x44 is 34 (PPS). The 00 00 03 sequences are emulation prevention and must stay in the stored
// units.
const Bytes kVps = {0x40, 0x01, 0x0c, 0x02, 0xff, 0xff, 0x04, 0x08, 0x00, 0x00, 0x03, 0x00, 0x9e, 0x08,
                    0x00, 0x00, 0x03, 0x00, 0x00, 0x78, 0x00, 0x00, 0x95, 0x98, 0xac, 0xc0, 0x48};
const Bytes kHSps = {0x42, 0x01, 0x02, 0x04, 0x08, 0x00, 0x00, 0x03, 0x00, 0x9e, 0x08, 0x00, 0x00,
                     0x03, 0x00, 0x00, 0x78, 0x00, 0x00, 0x90, 0x00, 0x55, 0x90, 0x06, 0x03, 0xbf,
                     0x2c, 0xac, 0xc5, 0x66, 0x92, 0x4c, 0xaf, 0x01, 0x6e, 0x04, 0x04, 0x00, 0x08,
                     0x00, 0x00, 0x03, 0x00, 0x08, 0x00, 0x00, 0x03, 0x00, 0xc8, 0x40};
const Bytes kHPps = {0x44, 0x01, 0xc1, 0x72, 0x86, 0x0c, 0x46, 0x24};
const Bytes kHIdr = {0x26, 0x01, 0xAF, 0x09, 0x40};  // IDR_W_RADL
const Bytes kHAud = {0x46, 0x01, 0x50};

// Annex B from units; `four` picks the 4-byte start code per unit.
Bytes annexb(std::initializer_list<std::pair<const Bytes *, bool>> units)
{
    Bytes out;
    for (const auto &[u, four] : units) {
        // The extra zero directly follows the unit before, so a splitter has to count it to the
        // start code and not to that unit.
        if (four) out.push_back(0);
        out.insert(out.end(), {0, 0, 1});
        out.insert(out.end(), u->begin(), u->end());
    }
    return out;
}

// The expected converter output: a 4-byte big-endian size ahead of each unit, with the unit's
// bytes unchanged. The 20 bytes of kSps get the prefix 00 00 00 14.
Bytes length_prefixed(std::initializer_list<const Bytes *> units)
{
    Bytes out;
    for (const Bytes *u : units) {
        const uint32_t n = (uint32_t)u->size();
        out.insert(out.end(), {(uint8_t)(n >> 24), (uint8_t)(n >> 16), (uint8_t)(n >> 8), (uint8_t)n});
        out.insert(out.end(), u->begin(), u->end());
    }
    return out;
}

// The expected record for one SPS and one PPS. The low two bits of 0xFF are the length size less
// one (3, so 4-byte prefixes) and the low five bits of 0xE1 are the SPS count. Profile,
// compatibility and level are copied from SPS bytes 1 to 3, so `sps` needs at least four bytes.
// With kSps and kPps the record has 8 + 20 + 3 + 4 = 35 bytes.
Bytes avc_record(const Bytes &sps, const Bytes &pps, const Bytes &extension = {})
{
    Bytes r = {0x01, sps[1], sps[2], sps[3], 0xFF, 0xE1, (uint8_t)(sps.size() >> 8), (uint8_t)sps.size()};
    r.insert(r.end(), sps.begin(), sps.end());
    r.insert(r.end(), {0x01, (uint8_t)(pps.size() >> 8), (uint8_t)pps.size()});
    r.insert(r.end(), pps.begin(), pps.end());
    r.insert(r.end(), extension.begin(), extension.end());
    return r;
}

TEST(Mpeg4Avc, AccessUnitBecomesLengthPrefixedAndFillsTheRecord)
{
    const Bytes au = annexb({{&kSps, true}, {&kPps, true}, {&kIdr, false}});
    auto avc = std::make_unique<mpeg4_avc_t>();
    Bytes out(256);
    const int n = mpeg4_annexbtomp4(avc.get(), au.data(), au.size(), out.data(), out.size());
    // A failed conversion returns 0 and leaves an empty vector here, so the comparison below fails
    // instead of matching leftover buffer contents.
    out.resize(n > 0 ? (size_t)n : 0);
    EXPECT_EQ(out, length_prefixed({&kSps, &kPps, &kIdr}));
    EXPECT_EQ(avc->nb_sps, 1);
    EXPECT_EQ(avc->nb_pps, 1);
    EXPECT_EQ(avc->profile, 0x42);
    EXPECT_EQ(avc->compatibility, 0xC0);
    EXPECT_EQ(avc->level, 0x1E);
    EXPECT_EQ(avc->key_frame, 1);

    uint8_t rec[128];
    const int r = mpeg4_avc_decoder_configuration_record_save(avc.get(), rec, sizeof(rec));
    ASSERT_GT(r, 0);
    EXPECT_EQ(Bytes(rec, rec + r), avc_record(kSps, kPps));

    // The record reads back into the same parameter sets.
    auto back = std::make_unique<mpeg4_avc_t>();
    // The reader returns the bytes it consumed; equality with r shows that it read the record to
    // its end.
    EXPECT_EQ(mpeg4_avc_decoder_configuration_record_load(rec, (size_t)r, back.get()), r);
    ASSERT_EQ(back->nb_sps, 1);
    EXPECT_EQ(Bytes(back->sps[0].data, back->sps[0].data + back->sps[0].bytes), kSps);
    // The prefix size is read from the record as the coded 3 plus one.
    EXPECT_EQ(back->nalu, 4);
}

TEST(Mpeg4Avc, HighProfileRecordCarriesTheChromaAndBitDepthOfItsSps)
{
    // The parameter sets alone (no IDR), as the packager converts them.
    const Bytes sets = annexb({{&kSpsHigh, true}, {&kPps, true}});
    auto avc = std::make_unique<mpeg4_avc_t>();
    Bytes out(256);
    ASSERT_GT(mpeg4_annexbtomp4(avc.get(), sets.data(), sets.size(), out.data(), out.size()), 0);
    // Without an IDR the key-frame flag stays 0. The extension must depend on the profile and the
    // SPS alone, which is why this input has no slice.
    EXPECT_EQ(avc->key_frame, 0);
    uint8_t rec[128];
    const int r = mpeg4_avc_decoder_configuration_record_save(avc.get(), rec, sizeof(rec));
    ASSERT_GT(r, 0);
    // 4:2:0 8 bits: FD F8 F8 00, whatever the key-frame state.
    EXPECT_EQ(Bytes(rec, rec + r), avc_record(kSpsHigh, kPps, {0xFD, 0xF8, 0xF8, 0x00}));
    // Without room for the extension the record ends before it.
    const int short_r = mpeg4_avc_decoder_configuration_record_save(avc.get(), rec, (size_t)r - 4);
    // The full record has 8 + 12 + 3 + 4 + 4 = 31 bytes. With a capacity of 27 the writer drops
    // the whole four-byte extension and still reports success.
    EXPECT_EQ(short_r, r - 4);
}

TEST(Mpeg4Avc, SameIdReplacesAndMovesTheBytesBehind)
{
    // SPS 0 is stored first, with the PPS and SPS 1 after it, so that a change of its size affects
    // both. Each update returns the type of the unit it stored, 7 or 8.
    auto avc = std::make_unique<mpeg4_avc_t>();
    ASSERT_EQ(h264_update_avc(avc.get(), kSps.data(), kSps.size()), 7);
    ASSERT_EQ(h264_update_avc(avc.get(), kPps.data(), kPps.size()), 8);
    ASSERT_EQ(h264_update_avc(avc.get(), kSpsId1.data(), kSpsId1.size()), 7);
    // A longer SPS of id 0 replaces the first and moves PPS and SPS 1.
    ASSERT_EQ(h264_update_avc(avc.get(), kSpsLonger.data(), kSpsLonger.size()), 7);
    // The counts show a replacement: an appended set would give three SPS.
    ASSERT_EQ(avc->nb_sps, 2);
    ASSERT_EQ(avc->nb_pps, 1);
    // Growing from 20 to 23 bytes shifts the sets behind by three. The data pointers of the PPS
    // and SPS 1 have to follow, or they would show bytes from the middle of another set.
    EXPECT_EQ(Bytes(avc->sps[0].data, avc->sps[0].data + avc->sps[0].bytes), kSpsLonger);
    EXPECT_EQ(Bytes(avc->sps[1].data, avc->sps[1].data + avc->sps[1].bytes), kSpsId1);
    EXPECT_EQ(Bytes(avc->pps[0].data, avc->pps[0].data + avc->pps[0].bytes), kPps);
    // A shorter one again.
    ASSERT_EQ(h264_update_avc(avc.get(), kSps.data(), kSps.size()), 7);
    // Shrinking takes the opposite direction, with the same demand on the pointers of the sets
    // behind.
    EXPECT_EQ(Bytes(avc->sps[0].data, avc->sps[0].data + avc->sps[0].bytes), kSps);
    EXPECT_EQ(Bytes(avc->pps[0].data, avc->pps[0].data + avc->pps[0].bytes), kPps);
    EXPECT_EQ(Bytes(avc->sps[1].data, avc->sps[1].data + avc->sps[1].bytes), kSpsId1);
}

TEST(Mpeg4Avc, RefusedUnitsFailTheConversion)
{
    struct Case {
        const char *what;
        Bytes au;
        size_t out_size;
        int expect;  // -1: any failure (0), else the exact size
    };
    // An SPS of id 32 ("000001 00001" after level) cannot be stored.
    const Bytes sps_id32 = {0x67, 0x42, 0xC0, 0x1E, 0x04, 0x20, 0x80};
    // 32 leading zero bits in the id.
    const Bytes sps_ue_overflow = {0x67, 0x42, 0xC0, 0x1E, 0x00, 0x00, 0x00, 0x00, 0x01};
    const Bytes no_start = {0x65, 0x88, 0x84, 0x00};
    // The first case needs (4 + 20) + (4 + 4) + (4 + 6) = 42 bytes, so with 40 the parameter sets
    // fit and the slice does not. The last case gives 6: the empty unit is not written, the two
    // trailing zeros are dropped, and 0x65 0x88 gets its 4-byte prefix.
    std::vector<Case> cases = {
        {"output too small for the slice", annexb({{&kSps, true}, {&kPps, true}, {&kIdr, false}}), 40, -1},
        {"sps id 32", annexb({{&sps_id32, true}, {&kIdr, true}}), 256, -1},
        {"ue with 32 zeros", annexb({{&sps_ue_overflow, true}}), 256, -1},
        {"no start code", no_start, 256, 0},
        {"empty units between start codes, trailing zeros", Bytes{0, 0, 1, 0, 0, 1, 0x65, 0x88, 0, 0}, 256, 6},
    };
    for (const Case &c : cases) {
        // A fresh record for each case keeps parameter sets of one case out of the next.
        auto avc = std::make_unique<mpeg4_avc_t>();
        Bytes out(c.out_size);
        const int n = mpeg4_annexbtomp4(avc.get(), c.au.data(), c.au.size(), out.data(), out.size());
        // The converter reports a refused unit as 0, the same result as for input without a start
        // code. The -1 in the table merely marks the cases where 0 means failure.
        if (c.expect < 0) {
            EXPECT_EQ(n, 0) << c.what;
        }
        else {
            EXPECT_EQ(n, c.expect) << c.what;
        }
    }
    // The record writer refuses a record without parameter sets.
    auto empty = std::make_unique<mpeg4_avc_t>();
    uint8_t rec[64];
    EXPECT_EQ(mpeg4_avc_decoder_configuration_record_save(empty.get(), rec, sizeof(rec)), -1);
}

// Unlike the AVC conversion, which leaves SPS and PPS in the output, the HEVC one moves VPS, SPS
// and PPS into the record. The access unit delimiter and the slice remain in the sample.
TEST(Mpeg4Hevc, ParameterSetsGoToTheRecordAndSlicesToTheSample)
{
    const Bytes au = annexb({{&kHAud, true}, {&kVps, true}, {&kHSps, true}, {&kHPps, true}, {&kHIdr, false}});
    auto hevc = std::make_unique<mpeg4_hevc_t>();
    Bytes out(256);
    const int n = hevc_annexbtomp4(hevc.get(), au.data(), au.size(), out.data(), out.size());
    out.resize(n > 0 ? (size_t)n : 0);
    EXPECT_EQ(out, length_prefixed({&kHAud, &kHIdr}));
    EXPECT_EQ(hevc->numOfNalus, 3);
    // The converter uses this field as a key-frame marker. The record has two bits for it, and the
    // low two bits of 4 (binary 100) are zero, so the marker does not reach the written byte.
    EXPECT_EQ(hevc->constantFrameRate, 4);  // an IRAP picture was converted
    EXPECT_EQ(mpeg4_hevc_has_parameter_sets(hevc.get()), 1);
    EXPECT_EQ(hevc->general_profile_idc, 4);   // from the VPS, emulation prevention removed
    EXPECT_EQ(hevc->general_level_idc, 0x78);  // 4.0
    EXPECT_EQ(hevc->numTemporalLayers, 2);

    uint8_t rec[256];
    const int r = mpeg4_hevc_decoder_configuration_record_save(hevc.get(), rec, sizeof(rec));
    // The fixed part of the record is 23 bytes; the parameter-set arrays start at rec[23].
    ASSERT_GT(r, 23);
    EXPECT_EQ(rec[0], 1);
    EXPECT_EQ(rec[21] & 3, 3);         // lengthSizeMinusOne
    EXPECT_EQ(rec[21] >> 6, 0);        // constantFrameRate low bits: the marker stays out
    EXPECT_EQ(rec[22], 3);             // VPS, SPS, PPS arrays
    EXPECT_EQ(rec[23], 0x80 | 32);     // complete VPS array first
    // Each array costs five bytes besides its unit: one for the type, two for the count and two
    // for the length. The total is 23 + 15 + 27 + 50 + 8 = 123.
    EXPECT_EQ(r, 23 + 3 * 5 + (int)(kVps.size() + kHSps.size() + kHPps.size()));
    // A capacity of 40 holds the fixed part but not the VPS array, which ends at byte 55. This
    // writer reports that as 0, while the AVC writer returns -1 for an empty record, so callers
    // must not share one error check.
    EXPECT_EQ(mpeg4_hevc_decoder_configuration_record_save(hevc.get(), rec, 40), 0);  // does not fit

    // Only parameter sets: nothing written, which is what the caller expects.
    const Bytes sets = annexb({{&kVps, true}, {&kHSps, true}, {&kHPps, true}});
    EXPECT_EQ(hevc_annexbtomp4(hevc.get(), sets.data(), sets.size(), out.data(), out.size()), 0);
    // The sets arrive a second time in the same record, and the count stays 3 instead of growing
    // to 6.
    EXPECT_EQ(hevc->numOfNalus, 3);
}

TEST(Mpeg4Hevc, WithoutVpsTheConstraintFlagsKeepTheirResetValue)
{
    const Bytes sets = annexb({{&kHSps, true}, {&kHPps, true}});
    auto hevc = std::make_unique<mpeg4_hevc_t>();
    Bytes out(64);
    hevc_annexbtomp4(hevc.get(), sets.data(), sets.size(), out.data(), out.size());
    uint8_t rec[256];
    ASSERT_GT(mpeg4_hevc_decoder_configuration_record_save(hevc.get(), rec, sizeof(rec)), 23);
    // Bytes 6 to 11 are the constraint flags. kHSps carries flags that start with 9E 08, yet they
    // do not appear here: the record takes them from the VPS.
    EXPECT_EQ(Bytes(rec + 6, rec + 12), (Bytes{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    // The writer accepts an incomplete collection and still gives a record, so a caller that needs
    // all three sets has to ask this function.
    EXPECT_EQ(mpeg4_hevc_has_parameter_sets(hevc.get()), 0);
}

// The picture format of the record comes from the SPS: libx265 parameter
// sets of three formats, each against the first 19 bytes of the record
// ffmpeg writes into an MP4 for the same stream (profile, tier, level,
// chroma format and bit depths), then the 8-bit sets from above.
TEST(Mpeg4Hevc, ChromaFormatAndBitDepthsComeFromTheSps)
{
    // Each case has its own three sets and the record start they must lead to. The units differ in
    // length between cases, so reusing one record also exercises replacement by other sizes.
    struct Case {
        const char *name;
        Bytes vps, sps, pps;
        Bytes head;  // record bytes 0 to 18
    } cases[] = {
        {"main10 4:2:0 10 bits",
         {0x40, 0x01, 0x0c, 0x01, 0xff, 0xff, 0x02, 0x20, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00, 0x00, 0x03, 0x00,
          0x00, 0x03, 0x00, 0x1e, 0x95, 0x98, 0x09},
         {0x42, 0x01, 0x01, 0x02, 0x20, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03,
          0x00, 0x1e, 0xa0, 0x20, 0x81, 0x04, 0xd9, 0x65, 0x66, 0x92, 0x4c, 0xaf, 0x01, 0x68, 0x08, 0x00,
          0x00, 0x03, 0x00, 0x08, 0x00, 0x00, 0x03, 0x00, 0xc8, 0x40},
         {0x44, 0x01, 0xc1, 0x72, 0xb4, 0x22, 0x40},
         {0x01, 0x02, 0x20, 0x00, 0x00, 0x00, 0x90, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1e, 0xf0, 0x00, 0xfc, 0xfd,
          0xfa, 0xfa}},
        {"rext 4:2:2 10 bits",
         {0x40, 0x01, 0x0c, 0x01, 0xff, 0xff, 0x04, 0x08, 0x00, 0x00, 0x03, 0x00, 0x9d, 0x08, 0x00, 0x00, 0x03,
          0x00, 0x00, 0x1e, 0x95, 0x98, 0x09},
         {0x42, 0x01, 0x01, 0x04, 0x08, 0x00, 0x00, 0x03, 0x00, 0x9d, 0x08, 0x00, 0x00, 0x03, 0x00, 0x00,
          0x1e, 0xb0, 0x20, 0x81, 0x04, 0xd9, 0x65, 0x66, 0x92, 0x4c, 0xaf, 0x01, 0x68, 0x08, 0x00, 0x00,
          0x03, 0x00, 0x08, 0x00, 0x00, 0x03, 0x00, 0xc8, 0x40},
         {0x44, 0x01, 0xc1, 0x72, 0xb4, 0x22, 0x40},
         {0x01, 0x04, 0x08, 0x00, 0x00, 0x00, 0x9d, 0x08, 0x00, 0x00, 0x00, 0x00, 0x1e, 0xf0, 0x00, 0xfc, 0xfe,
          0xfa, 0xfa}},
        {"rext 4:4:4 12 bits",
         {0x40, 0x01, 0x0c, 0x01, 0xff, 0xff, 0x04, 0x08, 0x00, 0x00, 0x03, 0x00, 0x98, 0x08, 0x00, 0x00, 0x03,
          0x00, 0x00, 0x1e, 0x95, 0x98, 0x09},
         {0x42, 0x01, 0x01, 0x04, 0x08, 0x00, 0x00, 0x03, 0x00, 0x98, 0x08, 0x00, 0x00, 0x03, 0x00, 0x00,
          0x1e, 0x90, 0x04, 0x10, 0x20, 0x8a, 0x52, 0xca, 0xcd, 0x24, 0x99, 0x5e, 0x02, 0xd0, 0x10, 0x00,
          0x00, 0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x01, 0x90, 0x80},
         {0x44, 0x01, 0xc1, 0x72, 0x86, 0x0c, 0x42, 0x24},
         {0x01, 0x04, 0x08, 0x00, 0x00, 0x00, 0x98, 0x08, 0x00, 0x00, 0x00, 0x00, 0x1e, 0xf0, 0x00, 0xfc, 0xff,
          0xfc, 0xfc}},
    };
    auto hevc = std::make_unique<mpeg4_hevc_t>();
    Bytes out(512);
    uint8_t rec[512];
    for (const Case &c : cases) {
        // The same record is reused: nothing of the stream before may stay.
        const Bytes au = annexb({{&c.vps, true}, {&c.sps, true}, {&c.pps, true}, {&kHIdr, false}});
        // The slice is what makes the result positive (4 + 5 = 9 bytes); parameter sets alone
        // would give 0.
        ASSERT_GT(hevc_annexbtomp4(hevc.get(), au.data(), au.size(), out.data(), out.size()), 0) << c.name;
        const int r = mpeg4_hevc_decoder_configuration_record_save(hevc.get(), rec, sizeof(rec));
        ASSERT_GT(r, 23) << c.name;
        // The last three bytes are the chroma format and the two bit depths less 8, below set
        // reserved bits. FD FA FA is format 1 (4:2:0) at 10 bits, FE is 4:2:2, and FF FC FC is
        // 4:4:4 at 12 bits.
        EXPECT_EQ(Bytes(rec, rec + 19), c.head) << c.name;
    }
    // The sets above are RExt 4:4:4 at 8 bits.
    const Bytes au = annexb({{&kVps, true}, {&kHSps, true}, {&kHPps, true}, {&kHIdr, false}});
    ASSERT_GT(hevc_annexbtomp4(hevc.get(), au.data(), au.size(), out.data(), out.size()), 0);
    ASSERT_GT(mpeg4_hevc_decoder_configuration_record_save(hevc.get(), rec, sizeof(rec)), 23);
    EXPECT_EQ(Bytes(rec + 16, rec + 19), (Bytes{0xff, 0xf8, 0xf8}));
    // An SPS cut before its bit depths cannot be read: the record says
    // 4:2:0 8 bits rather than values of an earlier stream.
    const Bytes ten = annexb({{&cases[0].vps, true}, {&cases[0].sps, true}, {&cases[0].pps, true}, {&kHIdr, false}});
    // Loads 10-bit values first, so that there is something stale to find. The chroma byte is FD
    // both before and after the cut SPS; the depth bytes, FA against F8, tell the difference.
    ASSERT_GT(hevc_annexbtomp4(hevc.get(), ten.data(), ten.size(), out.data(), out.size()), 0);
    // Sixteen bytes end just before the level byte 0x78, well ahead of the chroma format. The VPS
    // stays whole, so the rest of the record can still be filled.
    const Bytes cut(kHSps.begin(), kHSps.begin() + 16);
    const Bytes broken = annexb({{&kVps, true}, {&cut, true}, {&kHPps, true}, {&kHIdr, false}});
    ASSERT_GT(hevc_annexbtomp4(hevc.get(), broken.data(), broken.size(), out.data(), out.size()), 0);
    ASSERT_GT(mpeg4_hevc_decoder_configuration_record_save(hevc.get(), rec, sizeof(rec)), 23);
    EXPECT_EQ(Bytes(rec + 16, rec + 19), (Bytes{0xfd, 0xf8, 0xf8}));
}

// Builds a whole frame whose size equals its length field, so frame_length must be at least 7 or
// the header itself is cut. With `crc` set, the two bytes behind the header are plain filler and
// not a computed checksum.
Bytes adts(int profile, int index, int channels, bool crc, int frame_length = 20)
{
    Bytes h = {0xFF, (uint8_t)(0xF0 | (crc ? 0 : 1)),
               (uint8_t)((profile << 6) | (index << 2) | (channels >> 2)),
               (uint8_t)(((channels & 3) << 6) | ((frame_length >> 11) & 3)), (uint8_t)(frame_length >> 3),
               (uint8_t)(((frame_length & 7) << 5) | 0x1F), 0xFC};
    h.resize((size_t)frame_length, 0x21);
    return h;
}

TEST(Mpeg4Aac, AdtsHeadersGiveTheirConfiguration)
{
    struct Case {
        const char *what;
        Bytes header;
        int result;
        // The expected config is 5 bits of object type, 4 of rate index and 4 of channel
        // configuration, then three zero bits. LC, index 4, mono is 00010 0100 0001 000, which is
        // 12 08.
        Bytes asc;
        // A speaker count, not the coded configuration: the two differ for configuration 7, which
        // means 8 channels.
        int channels;
        uint32_t rate;
    };
    std::vector<Case> cases = {
        {"LC 44100 mono", adts(1, 4, 1, false), 7, {0x12, 0x08}, 1, 44100},
        {"LC 16000 stereo", adts(1, 8, 2, false), 7, {0x14, 0x10}, 2, 16000},
        {"LC 8000 mono with CRC: the CRC belongs to the header", adts(1, 11, 1, true), 9, {0x15, 0x88}, 1, 8000},
        {"configuration 7 is 8 channels", adts(1, 3, 7, false), 7, {0x11, 0xB8}, 8, 48000},
        {"index 13", adts(1, 13, 1, false), -1, {}, 0, 0},
        {"index 15", adts(1, 15, 1, false), -1, {}, 0, 0},
        {"bad syncword", Bytes{0xFF, 0x01, 0x50, 0x80, 0x02, 0x1F, 0xFC}, -1, {}, 0, 0},
        {"six bytes", Bytes{0xFF, 0xF1, 0x50, 0x80, 0x02, 0x1F}, -1, {}, 0, 0},
    };
    for (const Case &c : cases) {
        mpeg4_aac_t aac{};
        EXPECT_EQ(mpeg4_aac_adts_load(c.header.data(), c.header.size(), &aac), c.result) << c.what;
        if (c.result < 0) continue;
        EXPECT_EQ(aac.channels, c.channels) << c.what;
        EXPECT_EQ(aac.sampling_frequency, c.rate) << c.what;
        uint8_t asc[8];
        const int n = mpeg4_aac_audio_specific_config_save(&aac, asc, sizeof(asc));
        // The guard turns a result of -1 into an empty range instead of one that ends before it
        // starts.
        EXPECT_EQ(Bytes(asc, asc + (n > 0 ? n : 0)), c.asc) << c.what;
        // The config needs two bytes; with room for one the writer must fail and not cut it short.
        EXPECT_EQ(mpeg4_aac_audio_specific_config_save(&aac, asc, 1), -1) << c.what;
        EXPECT_EQ(mpeg4_aac_adts_frame_length(c.header.data(), c.header.size()), 20) << c.what;
    }
    EXPECT_EQ(mpeg4_aac_audio_frequency_to(4), 44100u);
    EXPECT_EQ(mpeg4_aac_audio_frequency_to(13), 0u);
    EXPECT_EQ(mpeg4_aac_audio_frequency_from(16000), 8);
    // Rates are matched exactly. 44000 is not rounded to 44100.
    EXPECT_EQ(mpeg4_aac_audio_frequency_from(44000), -1);
}

TEST(Mpeg4Aac, AudioSpecificConfigGivesAdtsHeaders)
{
    struct Case {
        const char *what;
        Bytes asc;
        int result;
        int profile, index, channels;
    };
    // In the explicit cases index 15 announces a 24-bit rate that starts in the last seven bits of
    // the second byte. 0x0FA0 shifted left by one, plus the next bit 0, is 8000, which maps to
    // index 11. 0x181C shifted left by one, plus 1, is 12345, which has no index and so cannot go
    // into an ADTS header.
    std::vector<Case> cases = {
        {"LC 44100 mono", {0x12, 0x08}, 0, 2, 4, 1},
        {"LC 16000 stereo", {0x14, 0x10}, 0, 2, 8, 2},
        // FFmpeg's encoder signals SBR explicitly behind the core config.
        {"LC 44100 mono with sync extension", {0x12, 0x08, 0x56, 0xE5, 0x00}, 0, 2, 4, 1},
        {"explicit 8000 Hz", {0x17, 0x80, 0x0F, 0xA0, 0x08}, 0, 2, 11, 1},
        {"explicit 12345 Hz has no index", {0x17, 0x80, 0x18, 0x1C, 0x88}, -1, 0, 0, 0},
        {"one byte", {0x12}, -1, 0, 0, 0},
        {"object type 0", {0x00, 0x08}, -1, 0, 0, 0},
    };
    for (const Case &c : cases) {
        mpeg4_aac_t aac{};
        EXPECT_EQ(mpeg4_aac_audio_specific_config_load(c.asc.data(), c.asc.size(), &aac), c.result) << c.what;
        if (c.result != 0) continue;
        EXPECT_EQ(aac.profile, c.profile) << c.what;
        EXPECT_EQ(aac.sampling_frequency_index, c.index) << c.what;
        EXPECT_EQ(aac.channels, c.channels) << c.what;
        // The ADTS header made from it reads back the same.
        uint8_t h[7];
        ASSERT_EQ(mpeg4_aac_adts_save(&aac, 100, h, sizeof(h)), 7) << c.what;
        Bytes frame(h, h + 7);
        // The header was written for 100 payload bytes, so the frame is filled up to the 107 bytes
        // it claims.
        frame.resize(107, 0);
        mpeg4_aac_t back{};
        EXPECT_EQ(mpeg4_aac_adts_load(frame.data(), frame.size(), &back), 7) << c.what;
        EXPECT_EQ(back.profile, c.profile) << c.what;
        EXPECT_EQ(back.sampling_frequency_index, c.index) << c.what;
        EXPECT_EQ(back.channel_configuration, c.channels) << c.what;
        EXPECT_EQ(mpeg4_aac_adts_frame_length(frame.data(), frame.size()), 107) << c.what;
        // The length field counts the header too: 8191 + 7 = 8198 does not fit its 13 bits.
        EXPECT_EQ(mpeg4_aac_adts_save(&aac, 0x1FFF, h, sizeof(h)), -1) << c.what;
    }
}

TEST(Mpeg4Bits, ReadsAndWritesStayInsideTheBuffer)
{
    uint8_t buf[2] = {0, 0};
    mpeg4_bits_t w;
    mpeg4_bits_init_writer(&w, buf, sizeof(buf));
    // After 3 + 8 bits the buffer holds 101 11111 and 111 00000, which are the BF and E0 checked
    // below. Five bits are left, so the 6-bit write must fail without storing a part of its value.
    EXPECT_EQ(mpeg4_bits_write_n(&w, 0x5, 3), 0);
    EXPECT_EQ(mpeg4_bits_write_n(&w, 0xFF, 8), 0);
    EXPECT_EQ(mpeg4_bits_write_n(&w, 0x3F, 6), -1);  // one bit too many
    EXPECT_EQ(w.error, -1);
    EXPECT_EQ(buf[0], 0xBF);
    EXPECT_EQ(buf[1], 0xE0);
    mpeg4_bits_t r;
    mpeg4_bits_init(&r, buf, sizeof(buf));
    EXPECT_EQ(mpeg4_bits_read_n(&r, 3), 5u);
    // A refused read returns 0, which is also a legal value; the error field tells them apart.
    EXPECT_EQ(mpeg4_bits_read_n(&r, 14), 0u);  // only 13 left
    EXPECT_EQ(r.error, -1);
    // The refused read did not advance, and the set error does not block a read that fits: the 13
    // bits are eight ones and five zeros.
    EXPECT_EQ(mpeg4_bits_read_n(&r, 13), 0xFFu << 5);
}

TEST(VideoExtradata, ParameterSetsAreFoundWhereverTheyStand)
{
    struct Case {
        const char *what;
        int codec;
        Bytes frame;
        int result;
        Bytes expect;
    };
    // The expected output has 4-byte start codes throughout, even for frames that use 3-byte ones,
    // so the finder writes its own and does not copy a span of the frame.
    const Bytes sets264 = annexb({{&kSps, true}, {&kPps, true}});
    const Bytes sets265 = annexb({{&kVps, true}, {&kHSps, true}, {&kHPps, true}});
    std::vector<Case> cases = {
        {"SPS PPS IDR", 1, annexb({{&kSps, true}, {&kPps, true}, {&kIdr, true}}), 0, sets264},
        {"AUD and SEI first, 3-byte start codes", 1,
         annexb({{&kAud, true}, {&kSei, false}, {&kSps, false}, {&kPps, false}, {&kIdr, false}}), 0, sets264},
        {"IDR before the sets", 1, annexb({{&kIdr, true}, {&kSps, true}, {&kPps, true}}), 0, sets264},
        {"no PPS", 1, annexb({{&kAud, true}, {&kSps, true}, {&kIdr, true}}), -1, {}},
        {"no parameter set at all", 1, annexb({{&kIdr, true}}), -1, {}},
        {"H.265 with AUD first", 2,
         annexb({{&kHAud, true}, {&kVps, true}, {&kHSps, true}, {&kHPps, true}, {&kHIdr, true}}), 0, sets265},
        {"H.265 without VPS", 2, annexb({{&kHSps, true}, {&kHPps, true}, {&kHIdr, true}}), -1, {}},
        {"other codec", 3, annexb({{&kSps, true}, {&kPps, true}}), -1, {}},
        {"four bytes", 1, Bytes{0, 0, 0, 1}, -1, {}},
    };
    for (const Case &c : cases) {
        uint8_t out[1024];
        // `len` is the capacity on entry and the result size on return, so it has to be set again
        // before each call.
        int len = sizeof(out);
        EXPECT_EQ(find_video_extradata(c.codec, c.frame.data(), (int)c.frame.size(), out, &len), c.result)
            << c.what;
        if (c.result == 0) {
            EXPECT_EQ(Bytes(out, out + len), c.expect) << c.what;
        }
        else {
            // A failure leaves the capacity untouched, so the caller can use the same variable for
            // another try.
            EXPECT_EQ(len, (int)sizeof(out)) << c.what;
        }
    }
    // A capacity of 12 bytes, or one too small for the result.
    const Bytes frame = annexb({{&kSps, true}, {&kPps, true}, {&kIdr, true}});
    uint8_t out[64];
    int len = 12;
    EXPECT_EQ(find_video_extradata(1, frame.data(), (int)frame.size(), out, &len), -1);
    // The two sets need 4 + 20 + 4 + 4 = 32 bytes, so 31 is the largest capacity that must fail.
    // It catches a bounds check that is off by one.
    len = (int)sets264.size() - 1;
    EXPECT_EQ(find_video_extradata(1, frame.data(), (int)frame.size(), out, &len), -1);
    EXPECT_EQ(len, (int)sets264.size() - 1);
}

}  // namespace
