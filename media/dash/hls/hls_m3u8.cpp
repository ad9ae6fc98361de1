/*
 * Keeps the list of finished segments of one stream and turns it into playlist text on request.
 * Each added segment goes to the back of a deque, may settle the target duration, and then pushes
 * old entries off the front, whose count and discontinuity marks move into the two sequence
 * numbers. Rendering is const and reads that state without changing it, asking the caller's hook
 * for each URI. Adding to a live playlist, setting the map and ending the playlist take a new
 * stamp, so a caller can tell whether rendered text is still current.
 */
#include "hls/hls_m3u8.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <map>

#include "base/tolm_log.h"
#include "base/tolm_time.h"

namespace {

// Cuts the name at "?token=", so a token never reaches the log; a name without one is returned
// whole.
std::string without_query(const std::string &name)
{
    const size_t q = name.find("?token=");
    return q == std::string::npos ? name : name.substr(0, q);
}

}  // namespace

HlsM3u8::HlsM3u8(int fragment_ms, int window_ms, int log_id, bool fmp4, int max_entries)
    : m_log_id(log_id), m_max_entries(max_entries > 0 ? max_entries : 0), m_version(fmp4 ? 7 : 3), m_fmp4(fmp4)
{
    if (fragment_ms <= 0) fragment_ms = 1000;
    // The division rounds up: a 10000 ms window of 3000 ms fragments gives 3 + 1 = 4 entries. Zero
    // means no window limit, though m_max_entries may still cap the list.
    m_max_entry_count = window_ms > 0 ? window_ms / fragment_ms + (window_ms % fragment_ms ? 1 : 0) : 0;
    changed();
}

void HlsM3u8::changed()
{
    // One counter for every playlist of the process: a stamp never names two
    // states, not even of two playlists.
    static std::atomic<uint64_t> s_last{0};
    m_stamp = s_last.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool HlsM3u8::can_drop_oldest() const
{
    // The order of the tests is the rule. An ended playlist keeps every entry, and the hard cap is
    // tested before the three-target rule and so overrides it.
    if (m_end_list || m_entries.empty()) return false;
    const int count = (int)m_entries.size();
    if (m_max_entries > 0 && count > m_max_entries) return true;  // the packager no longer keeps it
    if (m_max_entry_count == 0 || count <= m_max_entry_count) return false;
    // A live window must keep at least three target durations.
    const int64_t rest = m_window_duration - m_entries.front().duration;
    // With a 4 s target, a count of 2 and five 4 s entries, the rest is 16000, then 12000, and two
    // entries leave; the next rest of 8000 is below 12000, so three stay.
    return rest >= 3 * target_duration() * 1000;
}

int HlsM3u8::hls_m3u8_add(const std::string &name, int64_t pts, int64_t duration, int discontinuity)
{
    if (m_end_list) return 0;  // a finished playlist does not change any more
    if (duration < 0) duration = 0;
    TOLM_LOG_INFO(m_log_id, "hls_m3u8_add segment, name:%s, duration:%" PRId64 ", pts:%" PRId64,
                  without_query(name).c_str(), duration, pts);
    // EXTINF rounded to the nearest second must not exceed the target.
    const int64_t rounded = (duration + 500) / 1000;
    if (!m_target_fixed) {
        const int64_t first = (duration + 999) / 1000;
        // The first segment rounds up: a choice of 4 s with a first segment of 4200 ms gives 5.
        // Later ones round to the nearest second, so against a target of 4, 4499 ms passes and
        // 4500 ms is warned about but still listed.
        m_target_s = m_chosen_target_s > first ? m_chosen_target_s : first;
        m_target_fixed = true;
    } else if (rounded > m_target_s) {
        TOLM_LOG_WARN(m_log_id, "segment %s of %" PRId64 " ms is longer than the target duration %" PRId64 " s",
                      without_query(name).c_str(), duration, m_target_s);
    }
    HlsSegment s;
    s.pts = pts;
    s.duration = duration;
    s.discontinuity = discontinuity;
    s.name = name;
    s.token_expire = TolmTime::now().to_utc_second() + kTokenLifetime;
    // Each entry keeps the map name current when it was added, so a later codec change does not
    // alter the entries already listed.
    s.map_uri = m_map_uri;
    m_entries.push_back(std::move(s));
    m_window_duration += duration;
    while (can_drop_oldest()) {
        // Read the mark before the entry is popped: its tag leaves the text with it, and only this
        // counter still accounts for it.
        if (m_entries.front().discontinuity) ++m_discontinuity_sequence;
        m_window_duration -= m_entries.front().duration;
        m_entries.pop_front();
        ++m_media_sequence;
    }
    changed();
    return 0;
}

void HlsM3u8::hls_m3u8_set_target_duration(int seconds)
{
    if (!m_target_fixed && seconds > 0) m_chosen_target_s = seconds;
}

int HlsM3u8::hls_m3u8_set_x_map(const std::string &uri)
{
    m_map_uri = uri;
    changed();
    return 0;
}

void HlsM3u8::hls_m3u8_set_end_list()
{
    m_end_list = true;
    changed();
}

int HlsM3u8::hls_m3u8_playlist(const UriHook &uri_hook, std::string &out) const
{
    std::string text;
    text.reserve(256 + m_entries.size() * 160);
    char line[512];
    int n = snprintf(line, sizeof(line),
                     "#EXTM3U\n#EXT-X-VERSION:%d\n#EXT-X-TARGETDURATION:%" PRId64 "\n#EXT-X-MEDIA-SEQUENCE:%" PRId64
                     "\n#EXT-X-DISCONTINUITY-SEQUENCE:%" PRId64 "\n%s",
                     m_version, target_duration(), m_media_sequence, m_discontinuity_sequence,
                     m_version < 7 ? "#EXT-X-ALLOW-CACHE:NO\n" : "");
    if (n <= 0 || (size_t)n >= sizeof(line)) {
        TOLM_LOG_ERROR(m_log_id, "hls_m3u8_playlist snprintf error, ret:%d", n);
        return -1;
    }
    text.append(line, (size_t)n);

    // The map token lives as long as the newest segment that needs it.
    std::map<std::string, int64_t> map_expiry;
    if (m_fmp4) {
        for (const HlsSegment &s : m_entries) {
            // A new map name starts at 0 here, so the loop leaves the latest expiry among the
            // entries that share it.
            int64_t &e = map_expiry[s.map_uri];
            if (s.token_expire > e) e = s.token_expire;
        }
    }
    auto uri = [&uri_hook](const std::string &name, int64_t expire) {
        return uri_hook ? uri_hook(name, expire) : name;
    };
    const std::string *current_map = nullptr;
    for (const HlsSegment &s : m_entries) {
        if (s.discontinuity) text += "#EXT-X-DISCONTINUITY\n";
        // The map line is written for the first entry and again only when the name differs from
        // the last one written.
        if (m_fmp4 && !s.map_uri.empty() && (current_map == nullptr || *current_map != s.map_uri)) {
            text += "#EXT-X-MAP:URI=\"";
            text += uri(s.map_uri, map_expiry[s.map_uri]);
            text += "\"\n";
            current_map = &s.map_uri;
        }
        n = snprintf(line, sizeof(line), "#EXTINF:%.3f,\n", (double)s.duration / 1000.0);
        if (n > 0 && (size_t)n < sizeof(line)) text.append(line, (size_t)n);
        text += uri(s.name, s.token_expire);
        text += '\n';
        if (text.size() >= kTextCapacity) {
            TOLM_LOG_ERROR(m_log_id, "hls_m3u8_playlist too long, entries:%d", (int)m_entries.size());
            return -1;
        }
    }
    if (m_end_list) text += "#EXT-X-ENDLIST\n";
    if (text.size() >= kTextCapacity) return -1;
    // Only a complete text reaches the caller; the error returns above leave `out` as it was.
    out.swap(text);
    return 0;
}
