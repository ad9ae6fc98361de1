/*
 * Writes and reads index lines, and rebuilds them from a frame file's raw bytes. FormatIndexLine
 * and parseLine must agree on key order and spacing, since the parser compares literal text rather
 * than reading general JSON. FrameFileScanner takes input cut at arbitrary places, keeps an
 * unfinished frame for the next Feed, and yields through IndexFile the text that ParseIndexFile
 * accepts.
 */
#include "storage/packager/index_file.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace archivist::storage {

std::string FormatIndexLine(const IFrameRecord &r)
{
    // The fixed text takes 59 characters and the four numbers at most 20 each, so 139 and the
    // terminator fit.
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
        // Tests for overflow before multiplying: after 1844674407370955161 a 5 still fits into 64
        // bits, a 6 is refused.
        if (value > (UINT64_MAX - d) / 10) return false;
        value = value * 10 + d;
        ++pos;
    }
    // Needs at least one digit; the upper limit also stops long runs of leading zeros.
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
    // The magnitude is held to INT64_MAX, so negating it below cannot overflow.
    if (!readField(line, pos, "system_framestamp", true, neg, v) || v > (uint64_t)INT64_MAX) return false;
    r.SystemTimestamp = neg ? -(int64_t)v : (int64_t)v;
    // The brace must be the last character, so trailing text, even a carriage return, makes the
    // line invalid.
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
    // Points just after the last accepted line feed, or is 0 when the first line was already bad.
    if (consumed) *consumed = pos;
    return out;
}

bool FrameFileScanner::Feed(const uint8_t *data, size_t len)
{
    if (m_broken) return false;
    m_pending.append(reinterpret_cast<const char *>(data), len);
    size_t pos = 0;
    const auto *p = reinterpret_cast<const uint8_t *>(m_pending.data());
    // Frames of more than 64 MiB do not occur; such a length is not a frame.
    constexpr uint64_t kMaxFrame = 64u << 20;
    // 17 bytes are the fixed header: magic 0-2, type 3, data length 4-7, time 8-15, extension
    // length 16, numbers big-endian.
    while (m_pending.size() - pos >= 17) {
        const uint8_t *h = p + pos;
        if (h[0] != 'z' || h[1] != 'u' || h[2] != 'q') {
            m_broken = true;
            break;
        }
        uint64_t dataLen = (uint64_t)h[4] << 24 | (uint64_t)h[5] << 16 | (uint64_t)h[6] << 8 | h[7];
        uint64_t ts = 0;
        for (int i = 8; i < 16; ++i) ts = ts << 8 | h[i];
        // Checked before waiting for the frame's data; otherwise a wrong length could make
        // m_pending collect up to 4 GiB.
        if (dataLen > kMaxFrame) {
            m_broken = true;
            break;
        }
        // With 8 extension bytes and 1000 data bytes the frame takes 1025.
        uint64_t total = 17 + (uint64_t)h[16] + dataLen;
        if (m_pending.size() - pos < total) break;
        if (m_frames == 0) m_first = ts;
        // Only this type gets an index record, but the others still advance m_whole, so later
        // offsets stay right.
        if (h[3] == 250) {
            IFrameRecord r;
            r.Size = (int64_t)total;
            r.Offset = m_whole;
            r.FrameTimestamp = ts;
            // A hostile frame file can put any time in a frame: the offset
            // from the first frame is held to what the date can still take.
            const uint64_t since = ts >= m_first ? ts - m_first : 0;
            const uint64_t room = m_firstSystemMs >= 0 ? (uint64_t)(INT64_MAX - m_firstSystemMs) : (uint64_t)INT64_MAX;
            // With a start of 1000, a first frame at 500 and this one at 740, the result is 1240.
            // A frame older than the first gets the start time itself.
            r.SystemTimestamp = m_firstSystemMs + (int64_t)std::min(since, room);
            m_index.push_back(r);
        }
        m_last = ts;
        m_frames++;
        m_whole += (int64_t)total;
        pos += (size_t)total;
    }
    // Erased once after the loop, because `p` points into this string while frames are read. Index
    // records found before a bad frame are kept.
    m_pending.erase(0, pos);
    if (m_broken) m_pending.clear();
    return !m_broken;
}

std::string FrameFileScanner::IndexFile() const
{
    std::string out;
    for (const auto &r : m_index) out += FormatIndexLine(r) + "\n";
    return out;
}

}  // namespace archivist::storage
