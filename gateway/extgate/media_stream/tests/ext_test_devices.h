// The device layer of extgate's media server tests: it answers the device
// commands (a command can be made to fail for a device) and, for every live
// stream it is asked to play, feeds ffmpeg-made H.264 and AAC frames at their
// pace from a thread of its own into the media server, as a camera driver
// does: as elementary frames, or (by the device id's first word) as RTP
// packets of a program stream ("RTPPS") or as its bare bytes ("BAREPS").
// It records the commands and the talk audio it got.
//
// Threads: the media server's workers call it; the tests read it; one lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "extgate_seams.h"
#include "tests/support/test_media.h"
#include "tools/ps_camera/ps_camera.h"

namespace exttest {

// A device command as the device layer received it.
struct Command {
    std::string device;
    std::string method;
    nlohmann::json request;
};

// The device layer: answers the commands and, for every live stream it is
// asked to play, feeds ffmpeg-made H.264 and AAC frames at their pace from
// a thread of its own into the media server, as a camera driver does.
class FakeDevices : public extgate::DeviceCommandPort {
public:
    ~FakeDevices() override { stop_all(); }

    void set_sink(extgate::MediaSessionSink *sink) { m_sink = sink; }

    int sendCmd(const std::string &device_id, const std::string &method, const std::string &request,
                std::string &reply) override
    {
        Command c{device_id, method, nlohmann::json::parse(request, nullptr, false)};
        std::string sid = c.request.is_object() ? c.request["param"].value("session_id", std::string()) : "";
        int result = 0;
        {
            std::lock_guard<std::mutex> l(m_mutex);
            m_commands.push_back(c);
            auto f = m_fail.find(method);
            if (f != m_fail.end() && f->second == device_id) result = 1;
        }
        m_cond.notify_all();
        if (result != 0) {
            reply = "{\"code\":1003,\"msg\":\"refused by the test\"}";
            return result;
        }
        if (method == "play_start") start_feed(sid, device_id);
        if (method == "realtime_stop") stop_feed(sid);
        if (method == "get_talk_url") reply = "rtsp://camera.test/talk";
        return 0;
    }

    int sendTalkAudioFrame(const std::string &device_id, const std::string &session_id, const uint8_t *data,
                           uint32_t length, uint64_t timestamp) override
    {
        (void)device_id;
        std::lock_guard<std::mutex> l(m_mutex);
        m_talk.push_back({session_id, std::vector<uint8_t>(data, data + length), timestamp});
        m_cond.notify_all();
        return 0;
    }

    // The device's stream of `sid` stops (its camera went away) and starts
    // again from a key frame (it came back).
    void pause_stream(const std::string &sid) { stop_feed(sid); }
    void resume_stream(const std::string &sid, const std::string &device) { start_feed(sid, device); }

    void fail(const std::string &method, const std::string &device)
    {
        std::lock_guard<std::mutex> l(m_mutex);
        m_fail[method] = device;
    }

    std::vector<Command> commands(const std::string &device) const
    {
        std::lock_guard<std::mutex> l(m_mutex);
        std::vector<Command> out;
        for (const auto &c : m_commands)
            if (c.device == device) out.push_back(c);
        return out;
    }
    std::vector<std::string> methods(const std::string &device) const
    {
        std::vector<std::string> out;
        for (const auto &c : commands(device)) out.push_back(c.method);
        return out;
    }
    size_t count(const std::string &device, const std::string &method) const
    {
        size_t n = 0;
        for (const auto &c : commands(device)) n += c.method == method;
        return n;
    }
    bool wait_command(const std::string &device, const std::string &method, size_t n, int timeout_ms)
    {
        std::unique_lock<std::mutex> l(m_mutex);
        return m_cond.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] {
            size_t k = 0;
            for (const auto &c : m_commands) k += c.device == device && c.method == method;
            return k >= n;
        });
    }

    struct Talk {
        std::string session;
        std::vector<uint8_t> data;
        uint64_t timestamp;
    };
    std::vector<Talk> talk() const
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_talk;
    }
    bool wait_talk(size_t n, int timeout_ms)
    {
        std::unique_lock<std::mutex> l(m_mutex);
        return m_cond.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return m_talk.size() >= n; });
    }
    int feeds_running() const
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return (int)m_feeds.size();
    }

    void stop_all()
    {
        std::map<std::string, std::shared_ptr<Feed>> feeds;
        {
            std::lock_guard<std::mutex> l(m_mutex);
            feeds.swap(m_feeds);
        }
        for (auto &kv : feeds) kv.second->stop();
    }

    // The frames every feed sends, in order.
    static const std::vector<qorv::test::MediaFrame> &media()
    {
        static const std::vector<qorv::test::MediaFrame> all = [] {
            qorv::test::H264Params vp;
            vp.duration_ms = 4000;
            qorv::test::AacParams ap;
            ap.duration_ms = 4000;
            return qorv::test::interleave(qorv::test::h264_frames(vp), qorv::test::aac_frames(ap));
        }();
        return all;
    }

private:
    struct Feed {
        std::atomic<bool> stopping{false};
        std::thread thread;
        void stop()
        {
            stopping = true;
            if (thread.joinable()) thread.join();
        }
    };

    // How a device hands its stream over, by the device id's first word:
    // "RTPPS" RTP packets of a program stream, "BAREPS" the program stream's
    // bytes, anything else elementary frames.
    void start_feed(const std::string &sid, const std::string &device)
    {
        auto feed = std::make_shared<Feed>();
        extgate::MediaSessionSink *sink = m_sink;
        const int style = device.rfind("RTPPS", 0) == 0 ? 1 : device.rfind("BAREPS", 0) == 0 ? 2 : 0;
        feed->thread = std::thread([feed, sink, sid, style] {
            // The stream's feed, opened once as a driver's channel does.
            std::shared_ptr<extgate::MediaStreamFeed> to = sink->OpenFeed("live", sid);
            if (!to) return;
            qorv::test::PsCameraOptions opt;
            opt.payload_type = 99;
            opt.audio_stream_type = 0x0F;
            qorv::test::PsCamera cam(opt);
            extgate::TOLMMediaMetaData md;
            md.video_codec = 1;
            md.audio_codec = 3;  // AAC
            md.width = 320;
            md.height = 240;
            md.audio_sample_rate = 16000;
            md.frame_rate = 25.0;
            to->Metadata(md, 0);
            const auto &all = media();
            auto t0 = std::chrono::steady_clock::now();
            uint64_t base = 0;
            while (!feed->stopping) {
                for (const auto &f : all) {
                    if (feed->stopping) return;
                    auto due = t0 + std::chrono::milliseconds(base + f.timestamp_ms);
                    while (!feed->stopping && std::chrono::steady_clock::now() < due)
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    if (style == 1) {
                        for (const auto &pkt : cam.rtp_packets(f, base))
                            to->Frame(extgate::MEDIA_DATA_RTP_PS, 0, pkt.data(), (int32_t)pkt.size(), 0, nullptr);
                        continue;
                    }
                    if (style == 2) {
                        std::vector<uint8_t> ps = cam.ps_pack(f, base);
                        // Handed over in two pieces, as a device's buffers cut it.
                        size_t half = ps.size() / 2;
                        to->Frame(extgate::MEDIA_DATA_PS, 0, ps.data(), (int32_t)half, 0, nullptr);
                        to->Frame(extgate::MEDIA_DATA_PS, 0, ps.data() + half, (int32_t)(ps.size() - half), 0,
                                  nullptr);
                        continue;
                    }
                    int kind = f.kind == qorv::test::MediaKind::H264 ? (f.key ? 1 : 2) : 5;
                    to->Frame(extgate::MEDIA_DATA_ES_FRAME, kind, f.data.data(), (int32_t)f.data.size(),
                              base + f.timestamp_ms, nullptr);
                }
                base += all.back().timestamp_ms + 40;
            }
        });
        std::shared_ptr<Feed> old;
        {
            std::lock_guard<std::mutex> l(m_mutex);
            old = m_feeds[sid];
            m_feeds[sid] = feed;
        }
        if (old) old->stop();
    }

    void stop_feed(const std::string &sid)
    {
        std::shared_ptr<Feed> f;
        {
            std::lock_guard<std::mutex> l(m_mutex);
            auto it = m_feeds.find(sid);
            if (it == m_feeds.end()) return;
            f = it->second;
            m_feeds.erase(it);
        }
        f->stop();
    }

    extgate::MediaSessionSink *m_sink = nullptr;
    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<Command> m_commands;
    std::map<std::string, std::string> m_fail;
    std::map<std::string, std::shared_ptr<Feed>> m_feeds;
    std::vector<Talk> m_talk;
};


}  // namespace exttest
