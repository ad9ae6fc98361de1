// What ffprobe says of a stream's tracks: the output of
// `ffprobe -v error -show_streams -of json URL` read into one record per
// track, so that a test checks codecs, picture size and audio format
// without walking the JSON itself.  A member ffprobe leaves out reads as
// empty or 0.
#pragma once

#include <string>
#include <vector>

namespace qorv::test {

struct ProbedStream {
    std::string type;         // "codec_type": "video", "audio", ...
    std::string codec;        // "codec_name": "h264", "aac", "pcm_alaw", ...
    int width = 0;            // "width"
    int height = 0;           // "height"
    std::string sample_rate;  // "sample_rate", as ffprobe writes it ("8000")
    int channels = 0;         // "channels"
};

// The tracks of ffprobe's JSON; false (with `error`) when the text is not
// such an output.
bool parse_ffprobe_streams(const std::string &json, std::vector<ProbedStream> *out, std::string *error = nullptr);

// The first track of `type`, or nullptr.
const ProbedStream *find_probed_stream(const std::vector<ProbedStream> &streams, const std::string &type);

}  // namespace qorv::test
