#include "flv/flv_metadata.h"

#include "rtmp/rtmp_protocol_amf0.h"

namespace flv {

namespace {

std::optional<double> number_of(vrx::VrxAmf0Object *obj, const char *name)
{
    vrx::VrxAmf0Any *v = obj->get_property(name);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    return v->to_number();
}

}  // namespace

FlvMetadata read_flv_metadata(vrx::VrxAmf0Object *obj)
{
    FlvMetadata m;
    if (obj == nullptr) return m;
    m.duration = number_of(obj, "duration");
    m.width = number_of(obj, "width");
    m.height = number_of(obj, "height");
    m.framerate = number_of(obj, "framerate");
    m.videocodecid = number_of(obj, "videocodecid");
    m.videodatarate = number_of(obj, "videodatarate");
    m.audiocodecid = number_of(obj, "audiocodecid");
    m.audiodatarate = number_of(obj, "audiodatarate");
    m.audiosamplerate = number_of(obj, "audiosamplerate");
    m.audiosamplesize = number_of(obj, "audiosamplesize");
    return m;
}

int metadata_int(double v)
{
    if (!(v == v)) return 0;  // NaN
    if (v >= 2147483647.0) return 2147483647;
    if (v <= -2147483648.0) return -2147483647 - 1;
    return (int)v;
}

}  // namespace flv
