#include "record_query.h"
#include "gbsignal/utils/log_ints.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "gb_device.h"
#include "gbsignal/config/config.h"
#include "gbsignal/utils/utils.h"
#include "log/log.h"
#include "utils/time_format.h"

namespace gb28181 {

namespace log = svc::log;
namespace global = gbsignal::global;
namespace utils = gbsignal::utils;
using svc::Error;

namespace {
using gbsignal::utils::ull;
using gbsignal::utils::sll;

int64_t requestTimeout()
{
    auto &c = gbsignal::config::GetConfig();
    std::shared_lock lk(c.lock);
    int64_t t = c.GBOptionParam.RequestTimeout;
    return t > 0 ? t : gbsignal::config::kDefaultRequestTimeout;
}

}  // namespace

bool Unix14(const std::string &text, int64_t *out) { return svc::utils::ParseTime14Local(text, *out); }

std::string NormalizeRecordTime(uint64_t tag, const std::string &deviceTime)
{
    // Gaps: "-", "-", then "T" or a blank (devices write both), ":", ":".
    static const char seps[] = {'-', 0, '-', 0, 'T', ' ', ':', 0, ':', 0};
    int v[6] = {0, 0, 0, 0, 0, 0};
    size_t i = 0;
    const std::string &s = deviceTime;
    for (int k = 0; k < 6; ++k) {
        if (k > 0) {
            if (i >= s.size()) break;
            char c = s[i];
            const char *gap = seps + (k - 1) * 2;
            if (c != gap[0] && !(gap[1] && c == gap[1])) break;
            ++i;
        }
        size_t digits = 0;
        long long x = 0;
        while (i < s.size() && isdigit(static_cast<unsigned char>(s[i])) && digits < 9) {
            x = x * 10 + (s[i] - '0');
            ++i;
            ++digits;
        }
        if (digits == 0) break;
        v[k] = static_cast<int>(x);
    }
    std::string iso = svc::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", v[0], v[1], v[2], v[3], v[4], v[5]);
    return utils::ConvertTimeFormat(tag, iso, utils::kISO, utils::kDateTimeCompact);
}

// ------------------------------------------------------------------ sessions

bool RecordSessionImpl::finish(const char *why)
{
    // Whoever takes the query out of the table releases the waiter.
    if (!RecordSessions().Delete(m_sn)) return false;
    {
        std::lock_guard lk(m_mtx);
        m_done = true;
    }
    m_cv.notify_all();
    (void)why;
    return true;
}

void RecordSessionImpl::AppendRecord(const manscdp::RecordListResp &answer)
{
    std::vector<gbsignal::framework::RecordFile> files;
    for (auto &it : answer.Items) {
        gbsignal::framework::RecordFile f;
        f.FileName = it.Name;
        f.StartTime = NormalizeRecordTime(m_tag, it.StartTime);
        f.EndTime = NormalizeRecordTime(m_tag, it.EndTime);
        f.RecordType = it.Type;
        f.FileSize = it.FileSize;
        files.push_back(std::move(f));
    }
    bool complete;
    size_t have;
    {
        std::lock_guard lk(m_mtx);
        if (m_done) return;
        for (auto &f : files) {
            // A device cannot make one query hold more than any answer may.
            if (m_records.RecordList.Files.size() >= manscdp::kMaxItems) break;
            m_records.RecordList.Files.push_back(std::move(f));
        }
        m_records.SumNum = answer.SumNum;
        have = m_records.RecordList.Files.size();
        complete = static_cast<int64_t>(have) >= answer.SumNum ||
                   have >= manscdp::kMaxItems;
    }
    if (!complete) {
        log::Debugf("tag:%llu,sessID:%llu,record sum:%lld,continue to receive[%zu]", ull(m_tag), ull(m_sn),
                    sll(answer.SumNum), have);
        return;
    }
    if (finish("complete"))
        log::Infof("%s tag:%llu,received finished", "[RecordSessionImpl]AppendRecord", ull(m_tag));
    else
        log::Infof("%s tag:%llu,recv:%zu finished,sess not exist, delete fail", "[RecordSessionImpl]AppendRecord",
                   ull(m_tag), have);
}

gbsignal::framework::RecordsList RecordSessionImpl::Wait(std::chrono::milliseconds timeout)
{
    std::unique_lock lk(m_mtx);
    if (!m_cv.wait_for(lk, timeout, [this] { return m_done; })) {
        size_t have = m_records.RecordList.Files.size();
        lk.unlock();
        if (finish("timeout"))
            log::Infof("%s tag:%llu,received:%zu timeout", "[RecordSessionImpl]Wait", ull(m_tag), have);
        else
            log::Infof("%s tag:%llu,received:%zu,delete fail:sess not exist", "[RecordSessionImpl]Wait", ull(m_tag),
                       have);
        lk.lock();
        // The completing part has taken the query out; it marks it done at once.
        m_cv.wait(lk, [this] { return m_done; });
    }
    return m_records;
}

Error RecordSessionManager::Add(uint64_t sn, std::shared_ptr<RecordSessionImpl> s)
{
    std::lock_guard lk(m_mtx);
    if (!m_sessions.emplace(sn, std::move(s)).second) return global::ErrSessionAlreadyExist;
    return {};
}

bool RecordSessionManager::Delete(uint64_t sn)
{
    std::lock_guard lk(m_mtx);
    return m_sessions.erase(sn) > 0;
}

std::shared_ptr<RecordSessionImpl> RecordSessionManager::Get(uint64_t sn)
{
    std::lock_guard lk(m_mtx);
    auto it = m_sessions.find(sn);
    return it == m_sessions.end() ? nullptr : it->second;
}

size_t RecordSessionManager::Size()
{
    std::lock_guard lk(m_mtx);
    return m_sessions.size();
}

RecordSessionManager &RecordSessions()
{
    static RecordSessionManager m;
    return m;
}

void HandleRecordsResp(const std::string &sender, const std::string &body, const RecordAnswerCheck &fromAsked)
{
    const char *name = "[deviceManager]handleRecordsResp";
    manscdp::RecordListResp r;
    Error err = manscdp::DecodeRecordListResp(body, &r);
    if (err.failed()) {
        if (utils::MayLogUnauthenticated(name))
            log::Warnf("%s marshal [%s] fail:%s", name, utils::LogField(body, utils::kLoggedBodyPrefix).c_str(),
                       err.c_str());
        return;
    }
    auto s = RecordSessions().Get(r.Common.SN);
    if (!s) {
        log::Warnf("%s (sessionID)msgSN:%llu get fail:%s", name, ull(r.Common.SN),
                   global::ErrSessionNotExist.c_str());
        return;
    }
    // Only the device that was asked (itself or one of its channels), from
    // where it registered, may answer.
    if (!fromAsked || !fromAsked(s->deviceId())) {
        log::Warnf("%s msgSN:%llu,answer from %s,not the device asked, ignored", name, ull(r.Common.SN),
                   utils::LogField(sender).c_str());
        return;
    }
    s->AppendRecord(r);
}

// ------------------------------------------------------------------ adjuster

std::string RecordAdjuster::getRecordStartTime(const std::string &queryStart) const
{
    std::shared_lock lk(m_mtx);
    auto it = m_mapRecordStartTime.find(queryStart);
    return it == m_mapRecordStartTime.end() ? std::string() : it->second;
}

void RecordAdjuster::setRecordStartTime(uint64_t tag, const std::string &queryStart, const std::string &recordStart)
{
    const char *name = "[RecordAdjuster]setRecordStartTime";
    int64_t q = 0, r = 0;
    if (!Unix14(queryStart, &q)) {
        log::Warnf("%s tag:%llu,query:%s,err:%s", name, ull(tag), queryStart.c_str(), "not a 14-digit time");
        return;
    }
    if (!Unix14(recordStart, &r)) {
        log::Warnf("%s tag:%llu,record:%s,err:%s", name, ull(tag), recordStart.c_str(), "not a 14-digit time");
        return;
    }
    std::unique_lock lk(m_mtx);
    if (r < q) {
        m_mapRecordStartTime[queryStart] = queryStart;
        log::Warnf("tag:%llu,[query] > [record] starttime,this is a big trouble", ull(tag));
    } else {
        m_mapRecordStartTime[queryStart] = recordStart;
    }
}

// ------------------------------------------------------------------ the query

Error gbDeviceImpl::GetRecordList(uint64_t tag, const fw::RecordQueryParam &param, fw::RecordsList &out)
{
    gbVideoChannel chn;
    Error err = findChannelByIDX(param.ChannelID, &chn);
    if (err.failed()) return err;
    uint64_t sn = fw::NewTag();
    log::Infof("%s tag:%llu,%s,%s,msgSN:%llu,st:%s,et:%s query started", "[gbDeviceImpl]GetRecordList", ull(tag),
               m_id.c_str(), chn.id.c_str(), ull(sn), param.StartTime.c_str(), param.EndTime.c_str());
    std::string st = utils::ConvertTimeFormat(tag, param.StartTime, utils::kDateTimeCompact, utils::kISO);
    std::string et = utils::ConvertTimeFormat(tag, param.EndTime, utils::kDateTimeCompact, utils::kISO);
    auto session = std::make_shared<RecordSessionImpl>(sn, tag, m_id);
    err = RecordSessions().Add(sn, session);
    if (err.failed()) {
        log::Warnf("tag:%llu,add session fail:%s", ull(tag), err.c_str());
        return err;
    }
    err = sendMESSAGE(tag, manscdp::EncodeRecordListReq(sn, chn.id, "all", st, et), true);
    if (err.failed()) {
        RecordSessions().Delete(sn);
        return err;
    }
    out = session->Wait(std::chrono::seconds(requestTimeout()));
    auto &files = out.RecordList.Files;
    if (!files.empty()) {
        // Files whose start did not read go last; the others by start time.
        auto mid = std::stable_partition(files.begin(), files.end(),
                                         [](const fw::RecordFile &f) { return f.StartTime.size() == 14; });
        std::vector<fw::RecordFile> known(files.begin(), mid);
        fw::SortRecordFiles(known);
        std::copy(known.begin(), known.end(), files.begin());
        if (!files.front().StartTime.empty()) {
            m_recordAdjuster.setRecordStartTime(tag, param.StartTime, files.front().StartTime);
            log::Infof("tag:%llu,starttime query[%s],record[%s]", ull(tag), param.StartTime.c_str(),
                       files.front().StartTime.c_str());
        }
    }
    return {};
}

}  // namespace gb28181
