// The record list of a device behind a lower platform: one RecordInfo
// query, its answer collected over as many MESSAGEs as the platform sends
// until the announced total is in or the time limit passes, sorted, and
// the first start remembered for replays.
#include <cstdio>

#include "gb_manager.h"
#include "federator/utils/utils.h"
#include "log/log.h"

namespace federator::gb {

namespace log = svc::log;
using sll = long long;
using ull = unsigned long long;

namespace {

// YYYYMMDDhhmmss to YYYY-MM-DDThh:mm:ss, digit for digit; anything else
// is the zero time.
std::string dashed(const std::string &t14)
{
    int64_t u = 0;
    if (!utils::ParseTime14UTC(t14, u)) return "0001-01-01T00:00:00";
    return t14.substr(0, 4) + "-" + t14.substr(4, 2) + "-" + t14.substr(6, 2) + "T" + t14.substr(8, 2) + ":" +
           t14.substr(10, 2) + ":" + t14.substr(12, 2);
}

// An item's time (YYYY-MM-DDThh:mm:ss; some platforms write a blank for
// the "T" or leave out leading zeros) back to fourteen digits; unreadable
// times are the zero time.
std::string undashed(const std::string &t)
{
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    char sep = 0;
    int n = 0;
    if (sscanf(t.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &y, &mo, &d, &sep, &h, &mi, &s, &n) != 7 ||
        static_cast<size_t>(n) != t.size() || (sep != 'T' && sep != ' ') || y < 1 || mo < 1 || mo > 12 || d < 1 ||
        d > 31 || h > 23 || mi > 59 || s > 60 || h < 0 || mi < 0 || s < 0)
        return "00010101000000";
    return svc::Sprintf("%04d%02d%02d%02d%02d%02d", y, mo, d, h, mi, s);
}

}  // namespace

Error PlatformGB28181::GetRecordList(const std::string &dev, const std::string &start, const std::string &end,
                                     driver::RecordsList &out)
{
    const int64_t task = utils::GetTaskid();
    const std::string id = ID();
    log::Infof("[api] taskid[%lld] GetRecordList platform: %s device: %s recv startTime: %s endTime: %s", sll(task),
               id.c_str(), dev.c_str(), start.c_str(), end.c_str());
    const uint64_t sn = NextSN();
    const std::string body = gb28181::manscdp::EncodeRecordListReq(sn, dev, "all", dashed(start), dashed(end));
    const std::string target = m_env->recordSource == "platform" ? id : dev;
    // Entered before the query leaves: an answer may overtake the 200.
    Collector<driver::RecordFile>::EntryPtr entry;
    Error e = m_env->records.Enter(sn, id, EndpointIP(), dev, task, entry);
    if (e.failed()) return e;
    e = sendDirect(task, target, body);
    Collector<driver::RecordFile>::Entry got;
    if (e.failed()) {
        m_env->records.WaitAndTake(entry, std::chrono::milliseconds(0), got);
        return e;
    }
    const bool complete =
        m_env->records.WaitAndTake(entry, std::chrono::seconds(m_env->recordListTimeout), got);
    if (!complete)
        log::Warnf("[%lld] platform: %s device: %s sn: [%llu] query record timeout %lld seconds", sll(task), id.c_str(),
                   dev.c_str(), ull(sn), sll(m_env->recordListTimeout));
    // Nothing at all within the time: a failure, not an empty list.
    if (!got.answered) return Error::New("record query timeout");
    log::Infof("[%lld] platform: %s device: %s sn: [%llu] recv cnt: %zu %s", sll(task), id.c_str(), dev.c_str(), ull(sn),
               got.items.size(), complete ? "complete" : "partial");
    out = driver::RecordsList();
    out.SumNum = got.sumNum;
    out.Files = std::move(got.items);
    if (!out.Files.empty()) {
        driver::SortRecordFiles(out.Files);
        const std::string key = dev + "_" + start;
        updateRecordStartTime(key, out.Files.front().StartTime);
        log::Infof("task:%lld update record start time key:%s value:%s", sll(task), key.c_str(),
                   out.Files.front().StartTime.c_str());
    }
    return Error();
}

void PlatformGB28181Manager::handleRecordListResp(int64_t task, const sip::IncomingRequestMsg &msg)
{
    gb28181::manscdp::RecordListResp r;
    Error e = gb28181::manscdp::DecodeRecordListResp(msg.Body, &r);
    if (e.failed()) {
        log::Errorf("[sip] unmarsh %s failed: %s", gb28181::manscdp::FilterCRLF(msg.Body.substr(0, 512)).c_str(),
                    e.c_str());
        return;
    }
    std::vector<driver::RecordFile> files;
    files.reserve(r.Items.size());
    for (const auto &i : r.Items) {
        driver::RecordFile f;
        f.FileName = i.Name;
        f.StartTime = undashed(i.StartTime);
        f.EndTime = undashed(i.EndTime);
        f.RecordType = i.Type;
        f.FileSize = i.FileSize;
        files.push_back(std::move(f));
    }
    Collector<driver::RecordFile>::EntryPtr which;
    e = m_env->records.Add(r.Common.SN, msg.EndpointIp, r.SumNum, std::move(files), &which);
    if (e.failed()) {
        log::Warnf("[sip] [%lld] device: %s sn: %llu from %s %s", sll(task), r.Common.DeviceID.c_str(),
                   ull(r.Common.SN), msg.EndpointIp.c_str(), e.c_str());
        return;
    }
    log::Infof("[sip] [%lld] platform: %s device: %s sn: [%llu] recv recordlist: %zu items sumNum: %lld", sll(which->task),
               which->platformID.c_str(), r.Common.DeviceID.c_str(), ull(r.Common.SN), r.Items.size(), sll(r.SumNum));
}

}  // namespace federator::gb
