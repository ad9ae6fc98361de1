/*
 * Fills a plain metadata struct by looking up fixed names in a decoded AMF0 object, each through
 * one helper that gives nothing for an absent or non-numeric property.
 */
#include "rtmp/rtmp_metadata.h"

#include "rtmp/rtmp_protocol_amf0.h"

namespace vrx {

namespace {

std::optional<double> number_of(VrxAmf0Object *obj, const char *name)
{
    VrxAmf0Any *v = obj->get_property(name);
    // A width sent as the string "1280" stays absent; no text is converted.
    if (v == nullptr || !v->is_number()) return std::nullopt;
    return v->to_number();
}

}  // namespace

std::optional<flv::FlvMetadata> read_flv_metadata(VrxAmf0Object *obj)
{
    if (obj == nullptr) return std::nullopt;
    flv::FlvMetadata m;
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

}  // namespace vrx
