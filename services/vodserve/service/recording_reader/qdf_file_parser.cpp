#include "service/recording_reader/qdf_file_parser.h"

#include <cerrno>
#include <cstdlib>

#include "service/recording_reader/date_time.h"
#include "storage/packager/index_file.h"
#include "utils/vod_time.h"

namespace vodserve::recording_reader {

svc::Error QdfFileParser::Parse(const std::string &startTime, const std::string &name, const std::string &data,
                                std::vector<IFrameRecord> &out) const
{
    out.clear();
    size_t dot = name.find('.');
    if (dot == std::string::npos || name.find('.', dot + 1) != std::string::npos)
        return svc::Errorf("invalid qdf file name %s", name.c_str());
    std::string base = name.substr(0, dot), check;
    bool byArchivist = utils::Convert14DigitsToDateTime(base, check);
    int64_t deviceSeconds = 0;
    if (!byArchivist) {
        errno = 0;
        char *end = nullptr;
        long long v = base.empty() ? 0 : strtoll(base.c_str(), &end, 10);
        if (base.empty() || errno != 0 || *end != '\0' || base[0] == '+' || base[0] == ' ')
            return svc::Errorf("invalid qdf file name %s, ", name.c_str());
        deviceSeconds = v;
    }
    int64_t startSeconds = 0;
    if (!ParseDateTime(startTime, startSeconds))
        return svc::Errorf("parsing time \"%s\": invalid start time", startTime.c_str());

    std::vector<archivist::storage::IFrameRecord> lines = archivist::storage::ParseIndexFile(data);
    out.reserve(lines.size() > 1000 ? lines.size() : 1000);
    if (lines.empty()) return svc::Error();
    const int64_t baseTs = static_cast<int64_t>(lines[0].FrameTimestamp);
    for (const auto &l : lines) {
        IFrameRecord r;
        r.Size = l.Size;
        r.Offset = l.Offset;
        r.FrameTimestamp = l.FrameTimestamp;
        int64_t d = static_cast<int64_t>(l.FrameTimestamp) - baseTs;
        r.SystemTimestamp = byArchivist ? l.SystemTimestamp : deviceSeconds * 1000 + d;
        int64_t ms = startSeconds * 1000 + d;
        int64_t sec = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
        r.DateTimestamp = FormatDateTime(sec);
        out.push_back(std::move(r));
    }
    return svc::Error();
}

}  // namespace vodserve::recording_reader
