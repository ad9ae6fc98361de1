// Record queries: the recordings a device holds for a channel and range,
// and the days of a range on which it holds any.
#include <algorithm>

#include "gbsignal/service/restful/call.h"
#include "gbsignal/service/restful/handlers.h"
#include "utils/time_format.h"

namespace gbsignal::restful {

namespace log = svc::log;
using svc::Error;
using Json = nlohmann::ordered_json;

namespace {

// Answers two questions about a device's recordings: the files in a range, and which days of a
// range have any. Both handlers take the same path: Call reads the body, finds the device through
// the driver, GetRecordList fills a RecordsList, and the files become JSON. The result is given
// its empty shape before the body is read, so an early return still carries the expected members.
// c.ok() has to run before the reply on each path that counts as success. record_result builds
// both the empty and the filled shape of the file list, treating a null pointer like an empty list
// and giving JSON null for it.
Json record_result(const std::vector<framework::RecordFile> *files, int64_t channel)
{
    Json r;
    size_t n = files ? files->size() : 0;
    r["totalPage"] = n > 0 ? 1 : 0;
    r["totalFile"] = n;
    r["cntFilePerPage"] = n;
    if (n == 0) {
        r["recordlist"] = nullptr;
        return r;
    }
    Json list = Json::array();
    for (const auto &f : *files) {
        // A start of 20240102030405 gives the date 20240102. A start under eight characters gives
        // an empty date, while starttime below still carries it unchanged.
        Json i;
        // A start the device layer could not read has no day to cut.
        i["date"] = f.StartTime.size() >= 8 ? f.StartTime.substr(0, 8) : "";
        i["filename"] = f.FileName;
        i["fullpath"] = "";
        i["type"] = f.RecordType;
        // The channel is the one asked for, repeated in each entry, and is not taken from the file
        // record.
        i["channelid"] = channel;
        i["starttime"] = f.StartTime;
        i["endtime"] = f.EndTime;
        list.push_back(i);
    }
    r["recordlist"] = list;
    return r;
}

}  // namespace

// Start and end go to the device as the caller wrote them, with no parsing here, unlike in
// getRecordDateList. An answer without files is reported as an error of its own, so callers can
// tell it from a failed query.
Reply getRecordList(const Driver &driver, const std::string &deviceId, const std::string &body)
{
    Call c("[api]getRecordList", deviceId, body);
    std::string start, end;
    int64_t channel = 0, page = 0, perPage = 0;
    Json result = record_result(nullptr, 0);
    if (!c.read([&](Fields &f) {
            Fields param = f.Obj("param");
            param.Str("starttime", start);
            param.Str("endtime", end);
            param.Int("channelid", channel);
            param.Int("page", page);
            param.Int("cntFilePerPage", perPage);
        }))
        return c.reply(&result);
    // The casts to long long match %lld on platforms where int64_t is a different type.
    std::string req = svc::Sprintf("{StartTime:%s EndTime:%s ChannelID:%lld Page:%lld CntFilePerPage:%lld}",
                                   start.c_str(), end.c_str(), (long long)channel, (long long)page,
                                   (long long)perPage);
    std::shared_ptr<framework::Device> dev;
    if (!c.find(driver, dev, req, "%s dev:%s,req:%s,err:%s")) return c.reply(&result);
    // The same tag goes to the device call and into the log lines below, which lets one query be
    // followed through the log.
    uint64_t tag = framework::NewTag();
    framework::RecordQueryParam q{channel, start, end};
    framework::RecordsList records;
    Error err = dev->GetRecordList(tag, q, records);
    if (err.failed()) {
        log::Errorf("%s tag:%llu,dev:%s,chn:%lld,st:%s,et:%s fail:%s", c.name, (unsigned long long)tag,
                    deviceId.c_str(), (long long)channel, start.c_str(), end.c_str(), err.c_str());
        // Only the message is replaced; the code stays as c.error already holds it.
        c.error.message = err.text();
        return c.reply(&result);
    }
    const auto &files = records.RecordList.Files;
    if (files.empty()) {
        log::Warnf("%s tag:%llu,sum:%lld,0 the channel no record", c.name, (unsigned long long)tag,
                   (long long)records.SumNum);
        // Both code and message are set here: the query itself worked, and -2 marks the empty
        // answer.
        c.error = {-2, "Record no exist"};
        return c.reply(&result);
    }
    result = record_result(&files, channel);
    log::Infof("%s tag:%llu,sum:%lld,%zu finished", c.name, (unsigned long long)tag, (long long)records.SumNum,
               files.size());
    c.ok();
    return c.reply(&result);
}

// One entry per day of the range (a day being each 86400 s from its start,
// so a range that starts at midnight gives calendar days): 1 when the
// device holds a recording that overlaps that day, else 0.
Reply getRecordDateList(const Driver &driver, const std::string &deviceId, const std::string &body)
{
    Call c("[api]getRecordDateList", deviceId, body);
    int64_t channel = 0;
    std::string start, end;
    Json result;
    result["date_list"] = nullptr;
    // The %.0s in the format takes the request body as its argument but prints none of it, which
    // keeps the body out of this log line.
    if (!c.read(
            [&](Fields &f) {
                Fields param = f.Obj("param");
                param.Int("channel_id", channel);
                param.Str("start_time", start);
                param.Str("end_time", end);
            },
            "%s device[%s] request json unmarshal failed, err[%.0s%s]"))
        return c.reply(&result);
    int64_t st = 0, et = 0;
    if (!svc::utils::ParseTime14Local(start, st) || !svc::utils::ParseTime14Local(end, et)) {
        // A range that does not read holds no day.
        log::Warnf("%s device[%s] range %s-%s does not read", c.name, deviceId.c_str(), start.c_str(), end.c_str());
        c.ok();
        return c.reply(&result);
    }
    int64_t d = et - st;
    // Rounds up to whole days: 172800 s give 2, and 90000 s give 1 plus 1 for the remaining 3600
    // s, so a part day still gets an entry.
    int64_t n = d / 86400 + (d % 86400 != 0 ? 1 : 0);
    // Reached when start equals end, or when the end lies a day or more before the start. The
    // reply is a success with a null date_list, and no device is looked up.
    if (n <= 0) {
        c.ok();
        return c.reply(&result);
    }
    std::vector<int> days(static_cast<size_t>(n), 0);
    // Division truncates toward zero, so an end less than a day before the start still gives n =
    // 1: for d = -5 the quotient is 0 and the remainder adds 1. Such a range answers a single 0
    // without asking the device.
    if (d > 0) {
        std::shared_ptr<framework::Device> dev;
        if (!c.find(driver, dev, start + "-" + end, "%s device[%s] range:%s,err:%s")) return c.reply(&result);
        uint64_t tag = framework::NewTag();
        framework::RecordsList records;
        Error err = dev->GetRecordList(tag, {channel, start, end}, records);
        if (err.failed()) {
            log::Errorf("%s tag:%llu,dev:%s,chn:%lld,st:%s,et:%s fail:%s", c.name, (unsigned long long)tag,
                        deviceId.c_str(), (long long)channel, start.c_str(), end.c_str(), err.c_str());
            c.error.message = err.text();
            return c.reply(&result);
        }
        for (const auto &f : records.RecordList.Files) {
            int64_t fs = 0, fe = 0;
            // A recording without a readable start cannot be placed on a day and is skipped.
            if (!svc::utils::ParseTime14Local(f.StartTime, fs)) continue;
            // An unreadable end, or one before the start, shrinks the recording to its start
            // second, so it marks just the day it began.
            if (!svc::utils::ParseTime14Local(f.EndTime, fe) || fe < fs) fe = fs;
            // Clipped to the range, then every day it touches.
            if (fe < st || fs >= et) continue;
            // Offsets are seconds from st, and et itself is outside the range, hence et - 1. For a
            // range of two days from midnight, a recording from 23:00 to 01:00 gives a = 82800 and
            // b = 90000, so indexes 0 and 1 are both set.
            int64_t a = std::max(fs, st) - st, b = std::min(fe, et - 1) - st;
            for (int64_t i = a / 86400; i <= b / 86400 && i < n; ++i) days[static_cast<size_t>(i)] = 1;
        }
        log::Infof("%s tag:%llu,dev:%s,chn:%lld,days:%lld,records:%zu", c.name, (unsigned long long)tag,
                   deviceId.c_str(), (long long)channel, (long long)n, records.RecordList.Files.size());
    }
    Json list = Json::array();
    for (int v : days) list.push_back(v);
    result["date_list"] = list;
    c.ok();
    return c.reply(&result);
}

}  // namespace gbsignal::restful
