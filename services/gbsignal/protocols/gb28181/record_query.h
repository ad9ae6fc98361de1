// Record queries towards GB28181 devices: one MANSCDP RecordInfo query per
// request, whose answer a device splits over several MESSAGEs, each with
// part of the items and the announced total SumNum.  Pending queries live
// in one process-wide table keyed by the query's SN; an answer completes a
// query only when its SN is registered and it comes from the device that
// was asked, from that device's registered address.
//
// The query's waiter is released exactly once, by the last part that
// brings the count to SumNum or by the time-out, whichever comes first; a
// late part finds no query and is dropped.
//
// Threads: answers arrive on SIP worker tasks, the query waits on the
// caller's task; the table and each session have their own locks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "gbsignal/service/framework/device.h"
#include "manscdp/manscdp.h"

namespace gb28181 {

// Unix seconds of a 14-digit local time (YYYYMMDDhhmmss); false when the
// text is not such a time.
bool Unix14(const std::string &text, int64_t *out);

// A device's item time ("2023-1-5T8:3:0", or with a blank for the "T") as
// 14 digits; the empty text when it does not read as a time.
std::string NormalizeRecordTime(uint64_t tag, const std::string &deviceTime);

class RecordSessionImpl {
public:
    RecordSessionImpl(uint64_t sn, uint64_t tag, std::string deviceId)
        : m_sn(sn), m_tag(tag), m_deviceId(std::move(deviceId))
    {
    }
    const std::string &deviceId() const { return m_deviceId; }
    // Adds one answer's items; completes the query when SumNum is reached.
    void AppendRecord(const manscdp::RecordListResp &answer);
    // Blocks until complete or `timeout`; gives what arrived (files in the
    // device's order).
    gbsignal::framework::RecordsList Wait(std::chrono::milliseconds timeout);

private:
    bool finish(const char *why);
    uint64_t m_sn, m_tag;
    std::string m_deviceId;
    std::mutex m_mtx;
    std::condition_variable m_cv;
    bool m_done = false;
    gbsignal::framework::RecordsList m_records;
};

class RecordSessionManager {
public:
    // "Session already exist" when the SN is registered.
    svc::Error Add(uint64_t sn, std::shared_ptr<RecordSessionImpl> s);
    bool Delete(uint64_t sn);
    // Null when absent.
    std::shared_ptr<RecordSessionImpl> Get(uint64_t sn);
    size_t Size();

private:
    std::mutex m_mtx;
    std::unordered_map<uint64_t, std::shared_ptr<RecordSessionImpl>> m_sessions;
};
RecordSessionManager &RecordSessions();

// A RecordInfo answer (already answered 200), matched to its query by SN.
// `sender` is the From user: cameras and recorders answer from the id of
// the channel asked as well as from their own.  `fromAsked(asked)` says
// whether the message came from the device `asked` (the query's device):
// from its registered address, and from its own id or one of its channels'.
// Answers from anyone else are dropped.
using RecordAnswerCheck = std::function<bool(const std::string &asked)>;
void HandleRecordsResp(const std::string &sender, const std::string &body, const RecordAnswerCheck &fromAsked);

}  // namespace gb28181
