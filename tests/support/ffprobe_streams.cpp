/*
 * Turns ffprobe's JSON text into ProbedStream records and looks tracks up by type. The two small
 * readers supply an empty string or 0 when a member is absent or of another JSON type, so only the
 * overall shape of the document can make the parse fail.
 */
#include "tests/support/ffprobe_streams.h"

#include <nlohmann/json.hpp>

namespace qorv::test {

namespace {

std::string text_of(const nlohmann::json &o, const char *key)
{
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A number written in quotes is a string to the JSON library, so "channels": "2" reads as 0 while
// "channels": 2 reads as 2.
int int_of(const nlohmann::json &o, const char *key)
{
    auto it = o.find(key);
    return it != o.end() && it->is_number_integer() ? it->get<int>() : 0;
}

}  // namespace

bool parse_ffprobe_streams(const std::string &json, std::vector<ProbedStream> *out, std::string *error)
{
    out->clear();
    auto fail = [&](const std::string &why) {
        if (error) *error = why;
        return false;
    };
    // The false argument turns exceptions off: malformed text comes back as a discarded value,
    // tested on the next line.
    nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return fail("not a JSON object");
    auto streams = j.find("streams");
    if (streams == j.end() || !streams->is_array()) return fail("no \"streams\" list");
    for (const nlohmann::json &s : *streams) {
        if (!s.is_object()) return fail("a stream that is not an object");
        ProbedStream p;
        p.type = text_of(s, "codec_type");
        p.codec = text_of(s, "codec_name");
        p.width = int_of(s, "width");
        p.height = int_of(s, "height");
        p.sample_rate = text_of(s, "sample_rate");
        p.channels = int_of(s, "channels");
        out->push_back(std::move(p));
    }
    return true;
}

const ProbedStream *find_probed_stream(const std::vector<ProbedStream> &streams, const std::string &type)
{
    for (const ProbedStream &s : streams)
        if (s.type == type) return &s;
    return nullptr;
}

}  // namespace qorv::test
