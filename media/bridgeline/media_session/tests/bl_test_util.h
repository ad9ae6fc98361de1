// Shared pieces of bridgeline's session tests: a media source the test
// drives by hand, a feed for a source tested alone, and play tokens.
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

#include "base/tolm_log.h"
#include "bridge_feed.h"
#include "bridge_worker.h"
#include "media_source/media_source.h"
#include "platform/jwt_helper.h"
#include "infra/Logging/Logger.h"
#include "tolm/tolm_message.h"

namespace bltest {

inline ZuqEncodeInfo encode_info();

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
    // What each source's Start was given, in the order they started.
    std::vector<Brakmont::SessionInfo> started;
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
        std::lock_guard<std::mutex> g(m_log->mutex);
        m_log->started.push_back(info);
        m_log->cond.notify_all();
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

// Sources that note what they see in `log` (null: no source is made).
inline Brakmont::SourceFactory fake_sources(const std::shared_ptr<SourceLog> &log)
{
    if (!log) return [](int, const Brakmont::SessionInfo &, Brakmont::SourceFeed &) {
        return std::shared_ptr<Brakmont::MediaSource>();
    };
    return [log](int id, const Brakmont::SessionInfo &, Brakmont::SourceFeed &st) {
        return std::make_shared<FakeSource>(id, st, log);
    };
}

// The feed of a source tested alone: the stream hubs' feed on a worker that
// does not run (what the source delivers waits in its inbox), with the
// stream manager's task threads for its unitdesk requests when given.
struct TestFeed {
    Brakmont::BridgeWorker worker{7, nullptr, nullptr, nullptr};
    Brakmont::BridgeFeed feed;
    explicit TestFeed(const std::string &key = "key", Brakmont::MediaStreamManger *tasks = nullptr)
        : feed(&worker, key, 1, tasks)
    {
    }
    operator Brakmont::SourceFeed &() { return feed; }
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

// The process's log file in `dir` for one test: bridgeline's own lines are
// the media framework logger's, so that logger writes the file too (at
// INFO) while the object lives; its mode and level come back after.
class LogFileIn {
public:
    explicit LogFileIn(const std::string &dir)
        : m_mode(g_tolm_log->get_log_mode()), m_level(g_tolm_log->get_log_level())
    {
        m_set = Brakmont::Infra::CLogFile::instance()->setLogPath(dir.c_str(), "bridgeline.log") == 0;
        g_tolm_log->set_log_mode(TOLM_LOG_MODE_FILE);
        g_tolm_log->set_log_level(TOLM_LOG_LEVEL_INFO);
    }
    ~LogFileIn()
    {
        g_tolm_log->set_log_mode(m_mode);
        g_tolm_log->set_log_level(m_level);
    }
    LogFileIn(const LogFileIn &) = delete;
    LogFileIn &operator=(const LogFileIn &) = delete;
    bool set() const { return m_set; }

private:
    int m_mode, m_level;
    bool m_set = false;
};

}  // namespace bltest
