/*
 * Forwards the three recording lookups to the process-wide query client and hands back its error
 * and list unchanged, adding no sorting or filtering of its own.
 */
#include "service/recording_reader/recording_source.h"

namespace vodserve::recording_reader {

namespace {

// Holds no state, so one instance can serve many sessions; whether calls may overlap rests
// entirely on the query client behind it.
class queryerSource : public RecordingSource {
public:
    svc::Error ByTime(const std::string &d, const std::string &c, const std::string &s, const std::string &e,
                      const std::string &t, std::vector<Recording> &out) override
    {
        return recording_queryer::GetRecordingQueryer().QueryRecordingsV2(d, c, s, e, t, out);
    }
    svc::Error ByFile(const std::string &d, const std::string &c, const std::string &f,
                      std::vector<Recording> &out) override
    {
        return recording_queryer::GetRecordingQueryer().QueryRecordingsV2ByFile(d, c, f, out);
    }
    svc::Error BySpliceTask(const std::string &task, std::vector<Recording> &out) override
    {
        return recording_queryer::GetRecordingQueryer().QueryRecordingsBySpliceTask(task, out);
    }
};

}  // namespace

std::shared_ptr<RecordingSource> QueryerSource() { return std::make_shared<queryerSource>(); }

}  // namespace vodserve::recording_reader
