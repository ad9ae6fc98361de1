// A server session with a scripted subclass, shared by the server session's
// tests and its fuzz target: it records the answers and the client's frames,
// admits requests as told, and can stop the reading after a request.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "rtsp/rtsp_server_session.h"

namespace rtsp_test {

class ScriptedServerSession : public rtsp::RtspServerSession {
public:
    explicit ScriptedServerSession(const rtsp::RtspServerLimits &limits = rtsp::RtspServerLimits())
        : rtsp::RtspServerSession(1, limits)
    {
    }

    // What admit_request answers (RTSP_ADMIT_* or a negative status).
    int admit = rtsp::RTSP_ADMIT_YES;
    // Answer a DESCRIBE at once with this SDP (else it waits).
    bool describe_at_once = true;
    std::string sdp = "m=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\na=control:track0\n";
    // Stop the reading after a request of this method.
    std::string stop_after;
    // Answers the subclass's queue holds unwritten (not counting new ones
    // when `hold_answers` is false).
    bool hold_answers = false;
    // What a PLAY answers (0: played).
    int play_status = 0;
    std::string play_headers;
    std::string rtp_info = "url=rtsp://h/a/track0;seq=1;rtptime=0";

    struct Answer {
        std::string text;
        bool describe;
    };
    std::vector<Answer> answers;
    std::vector<std::pair<int, std::string>> frames;
    std::vector<std::string> methods;  // admitted, in order
    std::vector<std::pair<int, std::pair<int, int>>> setups;
    // The requests' texts are valid during the call only: uri and scale are
    // kept as copies below.
    std::vector<rtsp::RtspPlayRequest> plays;
    std::vector<std::string> play_uris;
    std::vector<std::string> play_scales;  // "" when none
    int pauses = 0;
    int teardowns = 0;

    int state() const { return m_state; }
    bool playing() const { return m_playing; }
    bool describe_pending() const { return m_describe_pending; }
    const std::string &describe_uri() const { return m_sdp_url; }
    // Sets up the state a finished SETUP leaves (for tests of PLAY alone).
    void set_up(const char *session)
    {
        m_state = rtsp::RTSP_STATE_SETUP;
        snprintf(m_session.session, sizeof(m_session.session), "%s", session);
    }

    std::string all_answers() const
    {
        std::string out;
        for (const Answer &a : answers) out += a.text;
        return out;
    }

protected:
    int admit_request(const char *method, const char *) override
    {
        if (admit == rtsp::RTSP_ADMIT_YES) methods.push_back(method);
        return admit;
    }
    int send_answer(const char *data, size_t size, bool describe) override
    {
        answers.push_back({std::string(data, size), describe});
        return 0;
    }
    size_t answers_unwritten() const override { return hold_answers ? answers.size() : 0; }
    int on_describe(const char *) override
    {
        if (describe_at_once) return reply_describe(200, sdp);
        return 0;
    }
    void on_setup(int track, int rtp, int rtcp) override
    {
        setups.push_back({track, {rtp, rtcp}});
    }
    void on_play(const rtsp::RtspPlayRequest &request, rtsp::RtspPlayAnswer *answer) override
    {
        plays.push_back(request);
        play_uris.push_back(request.uri ? request.uri : "");
        play_scales.push_back(request.scale ? request.scale : "");
        answer->status = play_status;
        answer->headers = play_headers;
        answer->rtp_info = rtp_info;
    }
    void on_pause() override { ++pauses; }
    void on_teardown() override { ++teardowns; }
    void on_client_frame(uint8_t channel, const uint8_t *data, size_t size) override
    {
        frames.emplace_back(channel, std::string(reinterpret_cast<const char *>(data), size));
    }
    bool keep_reading() const override
    {
        if (stop_after.empty() || methods.empty()) return true;
        return methods.back() != stop_after;
    }
};

}  // namespace rtsp_test
