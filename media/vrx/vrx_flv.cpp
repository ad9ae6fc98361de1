/*
 * Reads and writes FLV files tag by tag behind a handle that owns a file reader, a file writer and
 * their codecs. Opening for read or for write readies one pair, and the open check in the read and
 * write calls turns away a handle of the other kind. A reading caller takes the file header once,
 * then alternates tag header and tag data, because each call leaves the file where the next one
 * starts.
 */
#include "vrx_flv.h"

#include <new>

#include "flv/flv_file.h"

namespace vrx {

namespace {

struct FlvContext {
    flv::FileReader reader;
    flv::FileWriter writer;
    flv::FlvEncoder encoder;
    flv::FlvDecoder decoder;
};

FlvContext *context(vrx_flv_t flv)
{
    return static_cast<FlvContext *>(flv);
}

}  // namespace

extern "C" {

vrx_flv_t vrx_flv_open_read(const char *file)
{
    if (file == nullptr) return nullptr;
    FlvContext *c = new (std::nothrow) FlvContext();
    if (c == nullptr) return nullptr;
    // The decoder gets the address of the reader beside it, so a context stays where it was
    // allocated and is not copied.
    if (c->reader.open(file) != 0 || c->decoder.initialize(&c->reader) != 0) {
        delete c;
        return nullptr;
    }
    return c;
}

vrx_flv_t vrx_flv_open_write(const char *file)
{
    if (file == nullptr) return nullptr;
    FlvContext *c = new (std::nothrow) FlvContext();
    if (c == nullptr) return nullptr;
    if (c->writer.open(file) != 0 || c->encoder.initialize(&c->writer) != 0) {
        delete c;
        return nullptr;
    }
    return c;
}

void vrx_flv_close(vrx_flv_t flv)
{
    delete context(flv);
}

int vrx_flv_read_header(vrx_flv_t flv, char header[9])
{
    FlvContext *c = context(flv);
    if (c == nullptr || !c->reader.is_open()) return flv::kFlvFileNotOpen;
    int ret = c->decoder.read_header(header);
    if (ret != 0) return ret;
    // Four bytes of previous tag size follow the 9-byte header; reading them here puts the file at
    // offset 13, on the first tag header.
    char previous[4];
    return c->decoder.read_previous_tag_size(previous);
}

int vrx_flv_read_tag_header(vrx_flv_t flv, char *ptype, int32_t *pdata_size, uint32_t *ptime)
{
    FlvContext *c = context(flv);
    if (c == nullptr || !c->reader.is_open()) return flv::kFlvFileNotOpen;
    // Leaves the file at the tag's data: the caller next reads *pdata_size bytes with
    // vrx_flv_read_tag_data.
    return c->decoder.read_tag_header(ptype, pdata_size, ptime);
}

int vrx_flv_read_tag_data(vrx_flv_t flv, char *data, int32_t size)
{
    FlvContext *c = context(flv);
    if (c == nullptr || !c->reader.is_open()) return flv::kFlvFileNotOpen;
    int ret = c->decoder.read_tag_data(data, size);
    if (ret != 0) return ret;
    // An error in these trailing four bytes is returned although data is already filled.
    char previous[4];
    return c->decoder.read_previous_tag_size(previous);
}

int vrx_flv_write_header(vrx_flv_t flv, char header[9])
{
    FlvContext *c = context(flv);
    if (c == nullptr || !c->writer.is_open()) return flv::kFlvFileNotOpen;
    return c->encoder.write_header(header);
}

int vrx_flv_write_tag(vrx_flv_t flv, char type, int32_t time, char *data, int size)
{
    FlvContext *c = context(flv);
    if (c == nullptr || !c->writer.is_open()) return flv::kFlvFileNotOpen;
    if (type == 8) return c->encoder.write_audio(time, data, size);
    if (type == 9) return c->encoder.write_video(time, data, size);
    // Whatever is neither audio (8) nor video (9) is written as metadata, and its time is not
    // passed on.
    return c->encoder.write_metadata(data, size);
}

int vrx_flv_size_tag(int data_size)
{
    return flv::FlvEncoder::size_tag(data_size);
}

int64_t vrx_flv_tellg(vrx_flv_t flv)
{
    FlvContext *c = context(flv);
    return c == nullptr ? -1 : c->reader.tellg();
}

void vrx_flv_lseek(vrx_flv_t flv, int64_t offset)
{
    FlvContext *c = context(flv);
    if (c != nullptr) c->reader.lseek(offset);
}

bool vrx_flv_is_eof(int error_code)
{
    return error_code == flv::kFlvFileEof;
}

bool vrx_flv_is_sequence_header(char *data, int32_t size)
{
    return flv::FlvCodec::video_is_sequence_header(data, size);
}

bool vrx_flv_is_keyframe(char *data, int32_t size)
{
    return flv::FlvCodec::video_is_keyframe(data, size);
}

}  // extern "C"

}  // namespace vrx
