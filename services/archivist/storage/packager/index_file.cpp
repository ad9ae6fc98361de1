#include "storage/packager/index_file.h"

#include <cinttypes>
#include <cstdio>

namespace archivist::storage {

std::string FormatIndexLine(const IFrameRecord &r)
{
    char buf[160];
    snprintf(buf, sizeof buf, "{\"size\":%" PRId64 ",\"offset\":%" PRId64 ",\"frame_timestamp\":%" PRIu64
                              ",\"system_framestamp\":%" PRId64 "}",
             r.Size, r.Offset, r.FrameTimestamp, r.SystemTimestamp);
    return buf;
}

namespace {

// Reads `"key":` then a decimal number (a leading "-" only when allowed).
bool readField(const std::string &line, size_t &pos, const char *key, bool allowMinus, bool &neg, uint64_t &value)
{
    std::string k = std::string("\"") + key + "\":";
    if (line.compare(pos, k.size(), k) != 0) return false;
    pos += k.size();
    neg = false;
    if (allowMinus && pos < line.size() && line[pos] == '-') {
        neg = true;
        ++pos;
    }
    size_t start = pos;
    value = 0;
    while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9') {
        uint64_t d = (uint64_t)(line[pos] - '0');
        if (value > (UINT64_MAX - d) / 10) return false;
        value = value * 10 + d;
        ++pos;
    }
    return pos > start && pos - start <= 20;
}

bool parseLine(const std::string &line, IFrameRecord &r)
{
    size_t pos = 0;
    if (line.empty() || line[pos++] != '{') return false;
    bool neg = false;
    uint64_t v = 0;
    if (!readField(line, pos, "size", false, neg, v) || v > (uint64_t)INT64_MAX) return false;
    r.Size = (int64_t)v;
    if (pos >= line.size() || line[pos++] != ',') return false;
    if (!readField(line, pos, "offset", false, neg, v) || v > (uint64_t)INT64_MAX) return false;
    r.Offset = (int64_t)v;
    if (pos >= line.size() || line[pos++] != ',') return false;
    if (!readField(line, pos, "frame_timestamp", false, neg, v)) return false;
    r.FrameTimestamp = v;
    if (pos >= line.size() || line[pos++] != ',') return false;
    if (!readField(line, pos, "system_framestamp", true, neg, v) || v > (uint64_t)INT64_MAX) return false;
    r.SystemTimestamp = neg ? -(int64_t)v : (int64_t)v;
    return pos + 1 == line.size() && line[pos] == '}';
}

}  // namespace

std::vector<IFrameRecord> ParseIndexFile(const std::string &data, size_t *consumed)
{
    std::vector<IFrameRecord> out;
    size_t pos = 0;
    while (pos < data.size()) {
        size_t nl = data.find('\n', pos);
        if (nl == std::string::npos) break;
        IFrameRecord r;
        if (!parseLine(data.substr(pos, nl - pos), r)) break;
        out.push_back(r);
        pos = nl + 1;
    }
    if (consumed) *consumed = pos;
    return out;
}

}  // namespace archivist::storage
