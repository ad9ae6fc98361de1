// Shared pieces of bridgeline's session tests: polling workers standing in
// for the service shell's receiver and sender threads, a media source the
// test drives by hand, and play tokens.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media_session/io_workers.h"
#include "media_session/media_stream.h"
#include "media_source/media_source.h"
#include "platform/jwt_helper.h"
#include "tolm/tolm_message.h"

namespace bltest {

inline ZuqEncodeInfo encode_info();

// One thread polling its objects every few milliseconds; the list is copied
// under the lock and the objects are called without it, so an object may
// remove itself (a session closing on its own thread).
template <typename Obj, typename Base>
class PollWorker : public Base {
public:
    explicit PollWorker(int id) : m_id(id)
    {
        m_thread = std::thread([this] {
            while (!m_stop.load()) {
                std::vector<std::shared_ptr<Obj>> objs;
                {
                    std::lock_guard<std::mutex> g(m_mutex);
                    objs = m_objs;
                }
                for (auto &o : objs) o->OnEvent();
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
        });
    }
    ~PollWorker() override
    {
        m_stop.store(true);
        m_thread.join();
    }
    void add(const std::shared_ptr<Obj> &o)
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_objs.push_back(o);
    }
    void del(const std::shared_ptr<Obj> &o)
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_objs.erase(std::remove(m_objs.begin(), m_objs.end(), o), m_objs.end());
    }
    size_t size()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_objs.size();
    }
    int LogId() const override { return m_id; }

private:
    int m_id;
    std::mutex m_mutex;
    std::vector<std::shared_ptr<Obj>> m_objs;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

class TestReadWorker : public PollWorker<Brakmont::IOReader, Brakmont::ReadWorker> {
public:
    TestReadWorker() : PollWorker(11) {}
    void AddReadSessionConn(const std::shared_ptr<Brakmont::IOReader> &r) override { add(r); }
    void DelReadSessionConn(const std::shared_ptr<Brakmont::IOReader> &r) override { del(r); }
};

class TestWriteWorker : public PollWorker<Brakmont::IOWriter, Brakmont::WriteWorker> {
public:
    TestWriteWorker() : PollWorker(10) {}
    void AddWriteSessionConn(const std::shared_ptr<Brakmont::IOWriter> &w) override { add(w); }
    void DelWriteSessionConn(const std::shared_ptr<Brakmont::IOWriter> &w) override { del(w); }
};

class TestWorkers : public Brakmont::SessionWorkers {
public:
    Brakmont::WriteWorker *GetOvqSender() override { return &sender; }
    Brakmont::ReadWorker *GetOvqReceiver() override { return &receiver; }
    TestWriteWorker sender;
    TestReadWorker receiver;
};

// What the fake sources of a test saw.
struct SourceLog {
    std::mutex mutex;
    std::condition_variable cond;
    int created = 0;
    int destroyed = 0;
    int notified = 0;
    std::vector<std::string> speeds;
    std::vector<std::pair<uint64_t, uint64_t>> seeks;
    std::vector<std::vector<unsigned char>> talk;
    std::vector<uint64_t> talk_ts;
    std::vector<std::string> answers;  // "method status body"
    std::vector<Brakmont::MediaStream *> streams;
    int speed_result = 0;

    // Waits for a state the source records or the test's objects reach
    // (the predicate runs under the log's lock, woken by each record and
    // looked at again every few milliseconds).
    template <typename Pred>
    bool wait(Pred pred, int ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        std::unique_lock<std::mutex> g(mutex);
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            cond.wait_for(g, std::chrono::milliseconds(5));
        }
        return true;
    }
};

class FakeSource : public Brakmont::MediaSource {
public:
    FakeSource(int logId, Brakmont::SourceFeed &stream, std::shared_ptr<SourceLog> log)
        : MediaSource(logId, stream), m_log(std::move(log))
    {
        std::lock_guard<std::mutex> g(m_log->mutex);
        m_log->created++;
        m_log->streams.push_back(dynamic_cast<Brakmont::MediaStream *>(&stream));
        m_log->cond.notify_all();
    }
    ~FakeSource() override
    {
        std::lock_guard<std::mutex> g(m_log->mutex);
        m_log->destroyed++;
        m_log->cond.notify_all();
    }
    int Start(const Brakmont::SessionInfo &info) override
    {
        m_sessionInfo = info;
        m_state.store(Brakmont::SOURCE_STATE_RUNNING);
        return 0;
    }
    int GetSourceStatus() override { return m_state.load(); }
    void End() { m_state.store(Brakmont::SOURCE_STATE_ENDED); }
    int PushCmdPlaySpeed(const std::string &speed, int) override
    {
        std::lock_guard<std::mutex> g(m_log->mutex);
        m_log->speeds.push_back(speed);
        m_log->cond.notify_all();
        return m_log->speed_result;
    }
    int PushCmdPlayStartTime(uint64_t a, uint64_t b) override
    {
        std::lock_guard<std::mutex> g(m_log->mutex);
        m_log->seeks.emplace_back(a, b);
        m_log->cond.notify_all();
        return 0;
    }
    int PushFrame(int, const unsigned char *data, int len, uint64_t ts) override
    {
        std::lock_guard<std::mutex> g(m_log->mutex);
        m_log->talk.emplace_back(data, data + len);
        m_log->talk_ts.push_back(ts);
        m_log->cond.notify_all();
        return 0;
    }
    void NotifyDestroy() override
    {
        std::lock_guard<std::mutex> g(m_log->mutex);
        m_log->notified++;
        m_log->cond.notify_all();
    }
    void HandleHttpResponse(unsigned int, const Brakmont::Kirnet::HttpResponsePtr &resp,
                            const std::string &method) override
    {
        std::lock_guard<std::mutex> g(m_log->mutex);
        m_log->answers.push_back(method + " " + std::to_string(resp->statusCode) + " " + resp->body);
        m_log->cond.notify_all();
    }
    // One frame of the device, packed as the sources pack theirs.
    int Emit(uint32_t frameType, const std::string &bytes, uint64_t ts)
    {
        TolmFrameData msg;
        msg.set_encoder_info(encode_info());
        msg.set_frame_info(frameType, reinterpret_cast<const unsigned char *>(bytes.data()), (uint32_t)bytes.size(),
                           0, ts);
        auto f = Brakmont::StreamFrame::FromMessage(msg, Brakmont::STREAM_FRAME_INDEX_MEDIA, (int)frameType, ts);
        return m_stream.OnFrameFromSource(f);
    }

private:
    std::shared_ptr<SourceLog> m_log;
};

// Encoding information good enough for the Zuq packer.
inline ZuqEncodeInfo encode_info()
{
    ZuqEncodeInfo info{};
    info.infoType = ZUQ_INFO_VIDEO | ZUQ_INFO_AUDIO;
    info.VideoInfo.codecType = 1;
    info.VideoInfo.frameRateNum = 25;
    info.VideoInfo.frameRateDen = 1;
    info.VideoInfo.width = 640;
    info.VideoInfo.height = 360;
    info.AudioInfo.codecType = 1;
    info.AudioInfo.channelNum = 1;
    info.AudioInfo.sampleRate = 2;
    info.AudioInfo.bitWidth = 2;
    return info;
}

// A play JWT under `secret` for `device`; expire_time in seconds from now
// (negative: passed); empty texts are left out.
inline std::string play_token(const std::string &secret, const std::string &device, const std::string &play_mode,
                              const std::string &access_mode, long expire_in = 600, const std::string &link_key = "")
{
    std::string claims = "{\"device_id\":\"" + device + "\",\"channel_id\":1,\"stream_type\":0,\"expire_time\":" +
                         std::to_string((long)time(nullptr) + expire_in);
    if (!play_mode.empty()) claims += ",\"play_mode\":\"" + play_mode + "\"";
    if (!access_mode.empty()) claims += ",\"access_mode\":\"" + access_mode + "\"";
    if (!link_key.empty()) claims += ",\"link_key\":\"" + link_key + "\"";
    claims += "}";
    char *t = generate_jwt_token(0, claims.c_str(), secret.c_str(), (int)secret.size());
    std::string out = t ? t : "";
    jwt_token_free(t);
    return out;
}

}  // namespace bltest
