// The fragmented-MP4 writer, byte by byte: the box layout of initialisation
// and media segments (ISO/IEC 14496-12), the sidx/moof/trun offsets and the
// sample payload order.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mov/fmp4-writer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A seekable memory sink, as the packager gives the writer.
struct Sink {
    Bytes data;
    uint64_t pos = 0;
    int fail_after = -1;  // writes allowed before failing (-1: never)

    static int read(void *p, void *d, uint64_t n)
    {
        auto *s = (Sink *)p;
        // Reads past the written bytes fail with 7, a number the write failure below does not use.
        if (s->pos + n > s->data.size()) return 7;
        memcpy(d, s->data.data() + s->pos, n);
        return 0;
    }
    static int write(void *p, const void *d, uint64_t n)
    {
        auto *s = (Sink *)p;
        // The counter stops at 0, so once a write has failed all later ones fail too. With
        // fail_after = 3 three writes succeed and the fourth returns 12.
        if (s->fail_after == 0) return 12;
        if (s->fail_after > 0) --s->fail_after;
        // Grows only when a write runs past the end. A size patched after a seek back overwrites
        // its four bytes in place and leaves the length alone.
        if (s->pos + n > s->data.size()) s->data.resize(s->pos + n);
        memcpy(s->data.data() + s->pos, d, n);
        s->pos += n;
        return 0;
    }
    static int seek(void *p, int64_t off)
    {
        ((Sink *)p)->pos = (uint64_t)off;
        return 0;
    }
    static int64_t tell(void *p) { return (int64_t)((Sink *)p)->pos; }
    // Takes the bytes written so far and restarts at 0.
    Bytes take()
    {
        Bytes out;
        out.swap(data);
        // Without this the next write would land at the old position, and the resize in write()
        // would put that many zero bytes in front of the new segment. The tests rely on offsets
        // that count from 0 after each take().
        pos = 0;
        return out;
    }
};

// The initialisers are positional and follow the field order of mov_buffer_t: read, write, seek,
// tell.
const mov_buffer_t kOps = {Sink::read, Sink::write, Sink::seek, Sink::tell};

// Big-endian u32 at an offset the caller must keep at least four bytes before the end, since
// operator[] does not check. Each byte is widened to uint32_t before its shift because a value
// such as 0x81 shifted by 24 does not fit a signed int.
uint32_t be32(const Bytes &b, size_t at)
{
    return ((uint32_t)b[at] << 24) | ((uint32_t)b[at + 1] << 16) | ((uint32_t)b[at + 2] << 8) | b[at + 3];
}
uint64_t be64(const Bytes &b, size_t at) { return ((uint64_t)be32(b, at) << 32) | be32(b, at + 4); }
// Takes the offset of the box, not of its type: the size fills the first four bytes and the type
// the next four.
std::string type_at(const Bytes &b, size_t at) { return std::string((const char *)b.data() + at + 4, 4); }

// A node of the parsed tree. Both `at` and `size` include the 8-byte header, so field offsets in
// the tests count from the size field: the first byte after a plain header is at + 8. Leaf boxes
// have no children.
struct Box {
    std::string type;
    size_t at = 0;    // offset of the box header
    size_t size = 0;
    std::vector<Box> children;
};

// Boxes whose children start right after the 8-byte header. stsd is left out because 8 more bytes
// precede its entries; walk() handles it separately. A type not named here is treated as a leaf.
bool is_container(const std::string &t)
{
    return t == "moov" || t == "trak" || t == "mdia" || t == "minf" || t == "stbl" || t == "mvex" ||
           t == "moof" || t == "traf" || t == "dinf";
}

// Walks boxes in [from, to); every size must fit its parent exactly.
std::vector<Box> walk(const Bytes &b, size_t from, size_t to)
{
    std::vector<Box> out;
    size_t at = from;
    while (at < to) {
        EXPECT_LE(at + 8, to);
        // EXPECT only records a failure and goes on, so the bounds are tested again to leave the
        // loop before be32() reads beyond the data.
        if (at + 8 > to) break;
        Box box;
        box.at = at;
        box.size = be32(b, at);
        box.type = type_at(b, at);
        EXPECT_GE(box.size, 8u) << box.type;
        EXPECT_LE(at + box.size, to) << box.type;
        // A size of 0 would keep `at` where it is and loop forever, and one beyond `to` would read
        // outside the parent. Boxes found before the bad one are still returned.
        if (box.size < 8 || at + box.size > to) break;
        // The child range ends at this box's own end, so an inner size that runs over is caught
        // one level down.
        if (is_container(box.type)) box.children = walk(b, at + 8, at + box.size);
        // stsd: version/flags, entry count, then the sample entry boxes.
        if (box.type == "stsd") box.children = walk(b, at + 16, at + box.size);
        out.push_back(box);
        at += box.size;
    }
    return out;
}

// Keeps file order, so comparing the result with a list checks order, count and the absence of
// extra boxes in one step.
std::vector<std::string> types(const std::vector<Box> &boxes)
{
    std::vector<std::string> t;
    for (const Box &b : boxes) t.push_back(b.type);
    return t;
}

// Finds the nth child of a type, counting from 0, or returns nullptr. The && lowers nth only on a
// type match: for "trak" with nth = 1 the first trak takes it to 0 and the second is returned,
// whatever lies between. The pointer refers into the parent's vector and dies with the tree.
const Box *child(const Box &b, const std::string &type, int nth = 0)
{
    for (const Box &c : b.children)
        if (c.type == type && nth-- == 0) return &c;
    return nullptr;
}

// 19 bytes handed over as codec configuration and expected back unchanged inside avcC.
const Bytes kAvcRecord = {0x01, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0x00, 0x04, 0x67, 0x42, 0xC0, 0x1E,
                          0x01, 0x00, 0x04, 0x68, 0xCE, 0x38, 0x80};
const Bytes kAsc = {0x12, 0x08};

// A writer with its sink and one or two tracks. Video is added first, so it gets index 0 and track
// id 1, audio index 1 and track id 2. The writer is given the address of `sink`, so an object of
// this type must stay where it was built.
struct Writer {
    Sink sink;
    fmp4_writer_t *w = nullptr;
    int video = -1;
    int audio = -1;
    // Without audio the `audio` index stays -1 and each fragment carries a single sidx.
    explicit Writer(bool with_audio = true)
    {
        w = fmp4_writer_create(&kOps, &sink, MOV_FLAG_SEGMENT);
        video = fmp4_writer_add_video(w, 0x21, 320, 240, kAvcRecord.data(), kAvcRecord.size());
        if (with_audio) audio = fmp4_writer_add_audio(w, 0x40, 1, 16, 44100, kAsc.data(), kAsc.size());
    }
    ~Writer()
    {
        // Destroying the writer flushes pending samples through the sink. That works here because
        // members are destroyed only after the destructor body has run.
        if (w) fmp4_writer_destroy(w);
    }
};

TEST(Fmp4Writer, InitSegmentHasTheBoxTreeOfBothTracks)
{
    Writer x;
    // The checks below tie the first trak to video and the second to audio, so the indices are
    // settled first.
    ASSERT_EQ(x.video, 0);
    ASSERT_EQ(x.audio, 1);
    ASSERT_EQ(fmp4_writer_init_segment(x.w), 0);
    const Bytes b = x.sink.take();
    const std::vector<Box> top = walk(b, 0, b.size());
    ASSERT_EQ(types(top), (std::vector<std::string>{"ftyp", "moov"}));
    // 8 header bytes, major brand and minor version, then four compatible brands: 8 + 4 + 4 + 16 =
    // 32.
    EXPECT_EQ(top[0].size, 32u);
    EXPECT_EQ(type_at(b, 4), "msdh");  // major brand
    const Box &moov = top[1];
    EXPECT_EQ(types(moov.children), (std::vector<std::string>{"mvhd", "trak", "trak", "mvex"}));
    const Box *mvhd = child(moov, "mvhd");
    EXPECT_EQ(mvhd->size, 108u);
    // Version 0 layout: header 8, version and flags 4, two 32-bit times 8, which puts the time
    // scale at 20.
    EXPECT_EQ(be32(b, mvhd->at + 20), 1000u);  // time scale
    // The last field of the 108-byte box. Two tracks use ids 1 and 2, so the next is 3.
    EXPECT_EQ(be32(b, mvhd->at + 104), 3u);    // next track id

    for (int t = 0; t < 2; ++t) {
        const Box *trak = child(moov, "trak", t);
        EXPECT_EQ(types(trak->children), (std::vector<std::string>{"tkhd", "mdia"}));
        EXPECT_EQ(child(*trak, "tkhd")->size, 92u);
        EXPECT_EQ(be32(b, child(*trak, "tkhd")->at + 20), (uint32_t)t + 1);  // track id
        const Box *mdia = child(*trak, "mdia");
        EXPECT_EQ(types(mdia->children), (std::vector<std::string>{"mdhd", "hdlr", "minf"}));
        EXPECT_EQ(child(*mdia, "mdhd")->size, 32u);
        const Box *hdlr = child(*mdia, "hdlr");
        // 32 bytes precede the name, and either name takes 12 characters plus the zero: 32 + 13 =
        // 45.
        EXPECT_EQ(hdlr->size, 45u);  // "VideoHandler" / "SoundHandler" and their zero byte
        EXPECT_EQ(b[hdlr->at + hdlr->size - 1], 0);
        const Box *minf = child(*mdia, "minf");
        const Box *stbl = child(*minf, "stbl");
        if (t == 0) {
            EXPECT_EQ(types(minf->children), (std::vector<std::string>{"vmhd", "dinf", "stbl"}));
            EXPECT_EQ(types(stbl->children),
                      (std::vector<std::string>{"stsd", "stts", "stss", "stsc", "stsz", "stco"}));
            const Box *avc1 = child(*child(*stbl, "stsd"), "avc1");
            ASSERT_NE(avc1, nullptr);
            // The visual sample entry takes 86 bytes including its header; avcC adds its own 8 and
            // the 19-byte record, 113 in all. The record therefore starts at 86 + 8 = 94.
            EXPECT_EQ(avc1->size, 86u + 8u + kAvcRecord.size());
            EXPECT_EQ(type_at(b, avc1->at + 86), "avcC");
            EXPECT_EQ(Bytes(b.begin() + (long)avc1->at + 94, b.begin() + (long)(avc1->at + avc1->size)), kAvcRecord);
            // Width and height are neighbouring 16-bit fields; the shift drops the height from the
            // low half.
            EXPECT_EQ(be32(b, avc1->at + 32) >> 16, 320u);  // width
        } else {
            EXPECT_EQ(types(minf->children), (std::vector<std::string>{"smhd", "dinf", "stbl"}));
            EXPECT_EQ(types(stbl->children), (std::vector<std::string>{"stsd", "stts", "stsc", "stsz", "stco"}));
            const Box *mp4a = child(*child(*stbl, "stsd"), "mp4a");
            ASSERT_NE(mp4a, nullptr);
            // 36 bytes of audio sample entry including its header, then the esds box.
            EXPECT_EQ(mp4a->size, 36u + 51u);
            EXPECT_EQ(be32(b, mp4a->at + 32), 0xAC440000u);  // 44100 in 16.16
            EXPECT_EQ(type_at(b, mp4a->at + 36), "esds");
            EXPECT_EQ(be32(b, mp4a->at + 36), 51u);
            // The AudioSpecificConfig in the decoder specific information.
            const size_t dsi = mp4a->at + 36 + 12 + 5 + 3 + 5 + 13;
            // The sum above steps over the esds header (12), the ES descriptor's tag and length
            // (5) and fields (3), and the decoder config's tag and length (5) and fields (13).
            // Here come tag 5 and a length spread over four bytes, whose last one holds the 2, so
            // the config begins at dsi + 5.
            EXPECT_EQ(b[dsi], 5);
            EXPECT_EQ(b[dsi + 4], 2);
            EXPECT_EQ(Bytes(b.begin() + (long)dsi + 5, b.begin() + (long)dsi + 7), kAsc);
        }
        // Sixteen bytes are header, version and flags, and an entry count with no entry after it:
        // samples are described by the fragments, not by moov. stsz has a sample size field as
        // well, hence 20. stss is not in the loop because the audio track has none.
        for (const char *empty : {"stts", "stsc", "stco"}) EXPECT_EQ(child(*stbl, empty)->size, 16u) << empty;
        EXPECT_EQ(child(*stbl, "stsz")->size, 20u);
    }
    const Box *mvex = child(moov, "mvex");
    EXPECT_EQ(types(mvex->children), (std::vector<std::string>{"trex", "trex"}));
    EXPECT_EQ(child(*mvex, "trex")->size, 32u);
}

TEST(Fmp4Writer, HevcTrackCarriesItsRecordInHvcC)
{
    Sink sink;
    fmp4_writer_t *w = fmp4_writer_create(&kOps, &sink, MOV_FLAG_SEGMENT);
    const Bytes record = {0x01, 0x01, 0x60, 0x00, 0x00, 0x00, 0x90, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x78, 0xF0, 0x00, 0xFC, 0xFD, 0xF8, 0xF8, 0x00, 0x00, 0x0F, 0x00};
    ASSERT_EQ(fmp4_writer_add_video(w, 0x23, 1920, 1080, record.data(), record.size()), 0);
    ASSERT_EQ(fmp4_writer_init_segment(w), 0);
    const Bytes b = sink.take();
    const std::vector<Box> top = walk(b, 0, b.size());
    ASSERT_EQ(types(top), (std::vector<std::string>{"ftyp", "moov"}));
    const Box *stbl = child(*child(*child(*child(top[1], "trak"), "mdia"), "minf"), "stbl");
    const Box *hvc1 = child(*child(*stbl, "stsd"), "hvc1");
    ASSERT_NE(hvc1, nullptr);
    EXPECT_EQ(type_at(b, hvc1->at + 86), "hvcC");
    // Header and 23-byte record, 31 in all.
    EXPECT_EQ(be32(b, hvc1->at + 86), 8u + record.size());
    EXPECT_EQ(Bytes(b.begin() + (long)hvc1->at + 94, b.begin() + (long)(hvc1->at + hvc1->size)), record);
    // Width is the last but one field of the 92-byte tkhd, in 16.16 fixed point.
    EXPECT_EQ(be32(b, child(*child(top[1], "trak"), "tkhd")->at + 84), 1920u << 16);
    EXPECT_EQ(be32(b, child(top[1], "mvhd")->at + 104), 2u);
    fmp4_writer_destroy(w);
}

TEST(Fmp4Writer, LoneKeyFrameSegmentIsByteExact)
{
    Writer x;
    fmp4_writer_init_segment(x.w);
    // Drops the init segment and rewinds, so the offsets below count from the start of the media
    // segment.
    x.sink.take();
    Bytes frame(1000, 0xAB);
    ASSERT_EQ(fmp4_writer_write(x.w, x.video, frame.data(), frame.size(), 0, 0, 1), 0);
    ASSERT_EQ(fmp4_writer_save_segment(x.w), 0);
    const Bytes b = x.sink.take();
    // styp 32, two sidx of 52, moof 104 and mdat 1008 add up to 1248. The fixed offsets below
    // follow from this: sidx at 32 and 84, moof at 136, mdat at 240.
    ASSERT_EQ(b.size(), 1248u);
    EXPECT_EQ(types(walk(b, 0, b.size())), (std::vector<std::string>{"styp", "sidx", "sidx", "moof", "mdat"}));
    // The two index boxes: first offsets 52 and 0, both referencing 1112 bytes.
    EXPECT_EQ(be64(b, 32 + 28), 52u);
    // The referenced size covers moof and mdat, 104 + 1008. The first offset counts from the end
    // of its own sidx, so the first box must skip the 52 bytes of the second, and the second skips
    // nothing.
    EXPECT_EQ(be32(b, 32 + 40), 1112u);
    EXPECT_EQ(be64(b, 84 + 28), 0u);
    EXPECT_EQ(be32(b, 84 + 40), 1112u);
    EXPECT_EQ(be32(b, 32 + 48), 0x81000000u);
    const size_t moof = 136;
    EXPECT_EQ(be32(b, moof), 104u);
    EXPECT_EQ(be32(b, moof + 8 + 12), 1u);  // mfhd sequence
    const size_t traf = moof + 24;
    // Header 8, tfhd 32, tfdt 16 and trun 24 make 80. With the moof header and a 16-byte mfhd
    // before it, the moof comes to 104.
    EXPECT_EQ(be32(b, traf), 80u);
    const size_t tfhd = traf + 8;
    EXPECT_EQ(be32(b, tfhd), 32u);
    // Default-base-is-moof (0x20000) plus sample description index, default duration, default size
    // and default flags (0x02 + 0x08 + 0x10 + 0x20 = 0x3A). Those four fields follow the track id
    // in this order, at 16, 20, 24 and 28.
    EXPECT_EQ(be32(b, tfhd + 8), 0x0002003Au);
    EXPECT_EQ(be32(b, tfhd + 16), 1u);           // sample description index
    EXPECT_EQ(be32(b, tfhd + 20), 0u);           // default duration
    EXPECT_EQ(be32(b, tfhd + 24), 1000u);        // default size
    // The default marks video samples as non-sync; the key frame is exempted by the first-sample
    // flags of the trun below.
    EXPECT_EQ(be32(b, tfhd + 28), 0x01010000u);  // default flags
    const size_t tfdt = tfhd + 32;
    EXPECT_EQ(type_at(b, tfdt), "tfdt");
    EXPECT_EQ(be32(b, tfdt + 12), 0u);
    const size_t trun = tfdt + 16;
    EXPECT_EQ(be32(b, trun), 24u);
    // Version 1 with only the data offset (0x1) and first-sample flags (0x4). Duration and size
    // come from the tfhd defaults, so the box has no per-sample fields.
    EXPECT_EQ(be32(b, trun + 8), 0x01000005u);
    EXPECT_EQ(be32(b, trun + 12), 1u);
    // Counted from the start of the moof: its 104 bytes plus the 8-byte mdat header. 136 + 112 =
    // 248 is where the payload byte is checked at the end.
    EXPECT_EQ(be32(b, trun + 16), 112u);
    EXPECT_EQ(be32(b, trun + 20), 0x02000000u);
    EXPECT_EQ(be32(b, 240), 1008u);
    EXPECT_EQ(b[248], 0xAB);
}

// Follows every trun of a moof to the payload it names.
struct TrunRun {
    uint32_t track;
    uint32_t count;
    size_t first_byte;  // absolute offset of its first sample
    uint32_t flags;
};

// Lists runs in file order, traf by traf. The data offset is added to the position of the moof
// because the fragments use it as their base. The top byte of the flags word is the version and is
// masked off.
std::vector<TrunRun> runs(const Bytes &b, const Box &moof)
{
    std::vector<TrunRun> out;
    for (const Box &traf : moof.children) {
        if (traf.type != "traf") continue;
        const uint32_t track = be32(b, child(traf, "tfhd")->at + 12);
        for (const Box &c : traf.children) {
            if (c.type != "trun") continue;
            out.push_back({track, be32(b, c.at + 12), moof.at + be32(b, c.at + 16), be32(b, c.at + 8) & 0xFFFFFF});
        }
    }
    return out;
}

TEST(Fmp4Writer, InterleavedSamplesGetOneRunPerStretchAndExactOffsets)
{
    Writer x;
    fmp4_writer_init_segment(x.w);
    x.sink.take();
    // video 0, audio 0, audio 23, video 40, audio 46, video 80 (bytes mark each sample)
    struct S {
        bool video;
        int64_t dts;
        uint8_t mark;
        size_t size;
    };
    // The payload offsets are 0, 300, 350, 400, 520 and 570. A run can only describe adjacent
    // bytes, so a sample of the other track ends it: video gets runs at 0, 400 and 570, audio one
    // of two samples at 300 and one at 520.
    const std::vector<S> samples = {{true, 0, 0x10, 300}, {false, 0, 0x20, 50},  {false, 23, 0x21, 50},
                                    {true, 40, 0x11, 120}, {false, 46, 0x22, 50}, {true, 80, 0x12, 130}};
    for (const S &s : samples) {
        Bytes d(s.size, s.mark);
        ASSERT_EQ(fmp4_writer_write(x.w, s.video ? x.video : x.audio, d.data(), d.size(), s.dts, s.dts,
                                    s.video && s.dts == 0 ? 1 : 0),
                  0);
    }
    ASSERT_EQ(fmp4_writer_save_segment(x.w), 0);
    const Bytes b = x.sink.take();
    const std::vector<Box> top = walk(b, 0, b.size());
    ASSERT_EQ(types(top), (std::vector<std::string>{"styp", "sidx", "sidx", "moof", "mdat"}));
    const Box &moof = top[3];
    EXPECT_EQ(types(moof.children), (std::vector<std::string>{"mfhd", "traf", "traf"}));
    const std::vector<TrunRun> r = runs(b, moof);
    // Video: [v0], [v40], [v80]; audio: [a0 a23], [a46].
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0].track, 1u);
    EXPECT_EQ(r[0].count, 1u);
    EXPECT_EQ(b[r[0].first_byte], 0x10);
    EXPECT_EQ(r[0].flags & 0x4, 0x4u);  // starts with the key frame
    EXPECT_EQ(b[r[1].first_byte], 0x11);
    EXPECT_EQ(b[r[2].first_byte], 0x12);
    EXPECT_EQ(r[3].track, 2u);
    EXPECT_EQ(r[3].count, 2u);
    EXPECT_EQ(b[r[3].first_byte], 0x20);
    // The second sample of a run has no offset of its own; it lies one sample size, 50 bytes,
    // behind the first.
    EXPECT_EQ(b[r[3].first_byte + 50], 0x21);
    EXPECT_EQ(b[r[4].first_byte], 0x22);
    // The payload holds the samples in arrival order, right behind the mdat header.
    const Box &mdat = top[4];
    EXPECT_EQ(mdat.size, 8u + 300 + 50 + 50 + 120 + 50 + 130);
    EXPECT_EQ(r[0].first_byte, mdat.at + 8);
    // Both index boxes reference moof and mdat together.
    EXPECT_EQ(be32(b, top[1].at + 40), (uint32_t)(moof.size + mdat.size));
    // The video index spans its decode times 0..80.
    EXPECT_EQ(be32(b, top[1].at + 44), 80u);
    // The duration runs from the first to the last decode time, 46 - 0. The last sample adds none
    // of its own.
    EXPECT_EQ(be32(b, top[2].at + 44), 46u);
}

TEST(Fmp4Writer, KeyFrameWithPendingSamplesMakesAFragmentInsideTheSegment)
{
    Writer x(false);
    fmp4_writer_init_segment(x.w);
    x.sink.take();
    Bytes d(100, 1);
    for (int64_t t : {0, 40, 80}) fmp4_writer_write(x.w, x.video, d.data(), d.size(), t, t, t == 0 ? 1 : 0);
    // The next key frame writes the first three as one fragment.
    fmp4_writer_write(x.w, x.video, d.data(), d.size(), 120, 120, 1);
    // Only the key frame at 120 is still pending here; the save writes it as the second fragment.
    // styp appears once, since it opens the segment and not each fragment.
    ASSERT_EQ(fmp4_writer_save_segment(x.w), 0);
    Bytes b = x.sink.take();
    std::vector<Box> top = walk(b, 0, b.size());
    EXPECT_EQ(types(top), (std::vector<std::string>{"styp", "sidx", "moof", "mdat", "sidx", "moof", "mdat"}));
    // Equal spacing and sizes: default duration 40, no per-sample fields.
    const Box *traf = child(top[2], "traf");
    // Taken from the decode time steps 40 - 0 and 80 - 40.
    EXPECT_EQ(be32(b, child(*traf, "tfhd")->at + 20), 40u);
    EXPECT_EQ(be32(b, child(*traf, "trun")->at + 8), 0x01000005u);
    EXPECT_EQ(be32(b, top[2].at + 20), 1u);
    EXPECT_EQ(be32(b, top[5].at + 20), 2u);
    // tfdt counts from the track's first sample.
    EXPECT_EQ(be32(b, child(*child(top[5], "traf"), "tfdt")->at + 12), 120u);

    // The next segment starts with styp again and goes on counting.
    fmp4_writer_write(x.w, x.video, d.data(), d.size(), 160, 160, 1);
    ASSERT_EQ(fmp4_writer_save_segment(x.w), 0);
    b = x.sink.take();
    // Assigning to `top` frees the boxes `traf` points into, so that pointer must not be used from
    // here on.
    top = walk(b, 0, b.size());
    ASSERT_EQ(types(top), (std::vector<std::string>{"styp", "sidx", "moof", "mdat"}));
    EXPECT_EQ(be32(b, top[2].at + 20), 3u);
    // Saving with nothing pending writes nothing.
    EXPECT_EQ(fmp4_writer_save_segment(x.w), 0);
    EXPECT_TRUE(x.sink.take().empty());
}

TEST(Fmp4Writer, AudioOnlyFragmentStillIndexesTheVideoTrack)
{
    Writer x;
    Bytes d(30, 7);
    fmp4_writer_write(x.w, x.audio, d.data(), d.size(), 5, 5, 0);
    fmp4_writer_write(x.w, x.audio, d.data(), d.size(), 28, 28, 0);
    ASSERT_EQ(fmp4_writer_save_segment(x.w), 0);
    const Bytes b = x.sink.take();
    const std::vector<Box> top = walk(b, 0, b.size());
    // No init segment was requested, and saving does not add one. There is one sidx per track,
    // samples or not, while only a track with samples gets a traf.
    ASSERT_EQ(types(top), (std::vector<std::string>{"styp", "sidx", "sidx", "moof", "mdat"}));
    EXPECT_EQ(be64(b, top[1].at + 20), 0u);  // video: earliest presentation 0
    EXPECT_EQ(be32(b, top[1].at + 44), 0u);  // and no duration
    EXPECT_EQ(be64(b, top[2].at + 20), 5u);
    EXPECT_EQ(types(top[3].children), (std::vector<std::string>{"mfhd", "traf"}));
    EXPECT_EQ(be32(b, child(*child(top[3], "traf"), "tfhd")->at + 12), 2u);
    // Audio samples are all sync samples, so the default says so and needs no exception for the
    // first one.
    EXPECT_EQ(be32(b, child(*child(top[3], "traf"), "tfhd")->at + 28), 0x02000000u);
}

TEST(Fmp4Writer, CompositionOffsetsAndLongDecodeTimes)
{
    Writer x(false);
    Bytes d(10, 3);
    // I P B: pts 80, 160, 120 around dts 0, 40, 80; a B frame shown before it is decoded would be negative.
    fmp4_writer_write(x.w, x.video, d.data(), d.size(), 80, 0, 1);
    fmp4_writer_write(x.w, x.video, d.data(), d.size(), 160, 40, 0);
    // The offset is pts - dts = 20 - 80 = -60, which needs the signed offsets of trun version 1.
    fmp4_writer_write(x.w, x.video, d.data(), d.size(), 20, 80, 0);
    // Far later: a 64-bit decode time.
    fmp4_writer_write(x.w, x.video, d.data(), d.size(), 3000000000LL, 3000000000LL, 1);
    ASSERT_EQ(fmp4_writer_save_segment(x.w), 0);
    const Bytes b = x.sink.take();
    const std::vector<Box> top = walk(b, 0, b.size());
    ASSERT_EQ(types(top), (std::vector<std::string>{"styp", "sidx", "moof", "mdat", "sidx", "moof", "mdat"}));
    const Box *trun = child(*child(top[2], "traf"), "trun");
    const uint32_t flags = be32(b, trun->at + 8) & 0xFFFFFF;
    EXPECT_EQ(flags & 0x800, 0x800u);
    // Offsets follow the first-sample flags: 80, 120, -60.
    const size_t first = trun->at + 24;
    // Size of one sample record: optional duration, optional size, then the composition offset,
    // which is last and therefore sits 4 bytes before the record's end. With neither option a
    // record takes 4 bytes, with both 12, so the checks hold for any layout the writer picks.
    const size_t per = (flags & 0x100 ? 4 : 0) + (flags & 0x200 ? 4 : 0) + 4;
    EXPECT_EQ((int32_t)be32(b, first + per - 4), 80);
    EXPECT_EQ((int32_t)be32(b, first + 2 * per - 4), 120);
    EXPECT_EQ((int32_t)be32(b, first + 3 * per - 4), -60);
    const Box *tfdt = child(*child(top[5], "traf"), "tfdt");
    // Header 8, version and flags 4 and a 64-bit time 8; the 32-bit form takes 16. The value would
    // still fit an unsigned 32-bit field, so the wide form is expected before 2^32 is reached.
    EXPECT_EQ(tfdt->size, 20u);
    EXPECT_EQ(b[tfdt->at + 8], 1);  // version 1
    EXPECT_EQ(be64(b, tfdt->at + 12), 3000000000ULL);
}

TEST(Fmp4Writer, BadTracksAndOutputFailuresAreReported)
{
    Writer x;
    Bytes d(10, 1);
    EXPECT_EQ(fmp4_writer_write(x.w, -1, d.data(), d.size(), 0, 0, 1), -2);
    // Tracks 0 and 1 exist, so 2 is the first index past the end.
    EXPECT_EQ(fmp4_writer_write(x.w, 2, d.data(), d.size(), 0, 0, 1), -2);
    // An output that fails: the result is latched and returned.
    fmp4_writer_write(x.w, x.video, d.data(), d.size(), 0, 0, 1);
    // Set after the sample was queued, so the failure falls into the save: three output writes
    // pass and the fourth fails.
    x.sink.fail_after = 3;
    // The sink's own number comes through unchanged, which sets output failures apart from the
    // negative -2 for a bad track.
    EXPECT_EQ(fmp4_writer_save_segment(x.w), 12);
}

TEST(Fmp4Writer, DestroyWritesThePendingSamples)
{
    // A bare sink instead of the Writer struct, because the output has to be read after the writer
    // is gone.
    Sink sink;
    fmp4_writer_t *w = fmp4_writer_create(&kOps, &sink, MOV_FLAG_SEGMENT);
    // The record's content plays no part here: no init segment is written, so it never reaches the
    // sink.
    ASSERT_EQ(fmp4_writer_add_video(w, 0x23, 640, 360, kAvcRecord.data(), kAvcRecord.size()), 0);
    Bytes d(64, 9);
    fmp4_writer_write(w, 0, d.data(), d.size(), 0, 0, 1);
    fmp4_writer_destroy(w);
    const Bytes b = sink.take();
    EXPECT_EQ(types(walk(b, 0, b.size())), (std::vector<std::string>{"styp", "sidx", "moof", "mdat"}));
}

}  // namespace
