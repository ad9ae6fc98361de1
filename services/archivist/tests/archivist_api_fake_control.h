// The recording core as the API routes see it, for the tests: it records
// what the routes ask of it and answers from tables the test sets.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "service/api/task_control.h"

namespace archivist::apitest {

using svc::Error;

// Filled by position in the record({...}) calls below, so the order of the fields matters:
// storageDays stands before allDay here, though StartRecording receives them the other way round.
struct Call {
    std::string op, device, channel;
    int64_t streamType = 0, storageDays = 0;
    bool allDay = false;
    std::vector<api::TimeSection> sections;
};

// The recording core as the routes see it.
class FakeControl : public api::TaskControl {
public:
    void StartRecording(const std::string &d, const std::string &c, int64_t st, bool allDay,
                        const std::vector<api::TimeSection> &ts, int64_t days) override
    {
        record({"start", d, c, st, days, allDay, ts});
    }
    void StopRecording(const std::string &d, const std::string &c) override { record({"stop", d, c}); }
    bool CheckOneRecordingTaskExists(const std::string &d, const std::string &c) override
    {
        // Looks up device and channel joined by a dash, so a test must put "B-1" into existing for
        // channel 1 of device B.
        std::lock_guard<std::mutex> g(mu);
        return existing.count(d + "-" + c) > 0;
    }
    void CheckRecordingTasksExits(std::vector<api::CheckRecordingTasksExitsReqChannel> &l) override
    {
        std::lock_guard<std::mutex> g(mu);
        // Answers in place, which keeps the order and any repeated channels of the request.
        for (auto &e : l) e.Exists = existing.count(e.DeviceID + "-" + e.ChannelID) > 0;
    }
    Error SpliceDeviceRecordStart(const api::SpliceTaskParams &p, std::string &id, int64_t &status) override
    {
        std::lock_guard<std::mutex> g(mu);
        // Leaves id and status untouched and stores nothing. Accepted tasks go into splices, not
        // calls, so waitCalls and callsOf do not see them.
        if (p.RecordList.empty()) return Error::New("no record");
        splices.push_back(p);
        id = "0123456789abcdef0123456789abcdef";
        status = api::kSpliceTaskRunning;
        return Error();
    }
    Error StopSpliceTask(const std::string &id) override
    {
        // Must come before the lock: record() takes mu itself, and a std::mutex locked twice by
        // one thread is undefined behaviour. A stop is recorded even when the answer is a refusal.
        record({"stop_splice", id, ""});
        std::lock_guard<std::mutex> g(mu);
        return stillRunning.count(id) ? Error::New("splice task still stopping") : Error();
    }
    std::string RegisterKeyName() override { return "PAAS:ARCHIVIST:RECORDER:test-node"; }
    void StartChecking(const std::string &d, const std::string &c, const std::string &id) override
    {
        // The row id shares the channel field, giving "3/17" for row 17 of channel 3.
        record({"check_start", d, c + "/" + id});
    }
    void StopChecking(const std::string &d, const std::string &c, const std::string &id) override
    {
        record({"check_stop", d, c + "/" + id});
    }
    Error CheckAndUpdateUnfinishedRecoringEndTime(const std::string &d, const std::string &c) override
    {
        record({"repair_latest", d, c});
        return Error();
    }
    Error UpdateUnfinishedRecordings(const std::string &d, const std::string &c, const std::string &s,
                                     const std::string &e, const std::string &t, int64_t &count) override
    {
        record({"repair_window", d, c + "|" + s + "|" + e + "|" + t});
        // An arbitrary count that a test can recognise in the reply's total.
        count = 42;
        return Error();
    }
    // This and the getters below lend pointers that the test set; FakeControl frees none of them,
    // and they are null by default.
    storage::Client *StorageClient() override { return storage; }
    storage::Client *RemoteClient() override { return remote; }
    storage::ql::iamClientWrapper *IAM() override { return iam; }
    storage::diskmanager::LocalDiskManager *DiskManager() override { return disks; }
    svc::mq::MqSender *MQ() override { return mq; }

    void record(Call c)
    {
        std::lock_guard<std::mutex> g(mu);
        calls.push_back(std::move(c));
        cv.notify_all();
    }
    // Waits (on the calls themselves) until `n` calls of `op` were made.
    std::vector<Call> waitCalls(const std::string &op, size_t n)
    {
        std::unique_lock<std::mutex> lk(mu);
        auto pick = [&] {
            std::vector<Call> v;
            for (const auto &c : calls)
                if (c.op == op) v.push_back(c);
            return v;
        };
        // The predicate runs with mu held. After 30 s the wait ends anyway, and the result may
        // then be short, so callers check its size.
        cv.wait_for(lk, std::chrono::seconds(30), [&] { return pick().size() >= n; });
        return pick();
    }
    std::vector<Call> callsOf(const std::string &op)
    {
        std::lock_guard<std::mutex> g(mu);
        std::vector<Call> v;
        for (const auto &c : calls)
            if (c.op == op) v.push_back(c);
        return v;
    }
    // Forgets what was asked but keeps existing and stillRunning, so answers set by one test carry
    // over to later ones on the same object.
    void clear()
    {
        std::lock_guard<std::mutex> g(mu);
        calls.clear();
        splices.clear();
    }

    // Guards calls, splices, existing and stillRunning. A test that changes the two sets while an
    // API is running has to hold it.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Call> calls;
    std::vector<api::SpliceTaskParams> splices;
    std::set<std::string> existing;
    std::set<std::string> stillRunning;  // splice tasks that do not stop
    storage::Client *storage = nullptr;
    storage::Client *remote = nullptr;
    storage::ql::iamClientWrapper *iam = nullptr;
    storage::diskmanager::LocalDiskManager *disks = nullptr;
    svc::mq::MqSender *mq = nullptr;
};

}  // namespace archivist::apitest
