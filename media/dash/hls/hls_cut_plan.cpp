#include "hls/hls_cut_plan.h"

namespace {

int whole_seconds_up(int64_t ms) { return (int)((ms + 999) / 1000); }

}  // namespace

HlsCutPlan::HlsCutPlan(int fragment_ms) : m_fragment_ms(fragment_ms > 0 ? fragment_ms : 1000) {}

bool HlsCutPlan::key_frame_cuts(int64_t start, int64_t dts)
{
    if (m_last_key != kUnset && dts > m_last_key) {
        m_key_interval = dts - m_last_key;
        if (m_target_s == 0 && m_key_interval > m_longest_interval) m_longest_interval = m_key_interval;
    }
    m_last_key = dts;
    if (start == kUnset) return false;
    const int64_t d = dts - start;
    if (d <= 0) return false;
    // Until the first cut the target is what the intervals seen so far ask.
    int target = m_target_s;
    if (target == 0) {
        const int fragment_s = whole_seconds_up(m_fragment_ms);
        const int key_s = whole_seconds_up(m_longest_interval);
        target = fragment_s > key_s ? fragment_s : key_s;
    }
    // The next key frame would come too late for this segment.
    const bool cut = d >= m_fragment_ms || (m_key_interval > 0 && d + m_key_interval > limit_of(target));
    if (cut && m_target_s == 0) m_target_s = target;
    return cut;
}

bool HlsCutPlan::over_limit(int64_t start, int64_t frame_end) const
{
    if (m_target_s == 0 || start == kUnset) return false;
    return frame_end - start > limit_ms();
}
