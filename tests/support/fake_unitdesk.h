// A stand-in for unitdesk, the device-management service, for tests.
//
// It serves, over plain HTTP on a free port of 127.0.0.1 with a deep listen
// queue (a burst of connections is taken, not dropped), the routes the
// media transports use:
//
//   POST /v1/paas/unitdesk/device/send_cmd?device_id=...[&access_protocol=...]
//     body {"method", "request_id", "param": {...}}
//     200 {"method", "request_id", "error": {"errorcode", "message"},
//          "result": {...}}
//
// Answers by method, unless the test scripts another one:
//   "set_realtime_addr", "set_playback_addr", "set_download_addr":
//       result {"trans_proto", "ssrc" (decimal text), "start_time"} from
//       set_media() (default "udp", "0"; start_time echoes the request's);
//   "set_talk_addr": result from set_talk() (client_addr, client_port,
//       trans_proto, ssrc, audio_codec, rtp_payload, setup_type,
//       flow_direction);
//   "get_rtsp_addr": result {"rtsp_url", "device_username",
//       "device_password", "das_ip", "das_port", "das_idc_id",
//       "rtsp_transport", "start_time", "end_time"} from set_source() (the
//       times echo the request's);
// and on POST /v1/paas/unitdesk/video_source/query_one (body {"device_id"};
// the method is "get_url" unless the body names another):
//   "get_url": {"code": 1000, "message", "data": {"source_url",
//       "rtsp_transport"}} from set_source().
// "keep_alive", "realtime_stop", "playback_stop", "talk_stop" and every
// other method: errorcode 0 and an empty result.
// Any other route gets 404, a body that is not a JSON object
// gets 400 (and is still recorded).
//
// When a bearer secret is set, the "Authorization: Bearer <JWT>" head must
// verify under it (HS256, integer expire_time or qorvExp); otherwise 401.
//
// Every request is recorded.  A script runs only for requests that passed
// the body and bearer checks.  A per-method callback runs after the answer is
// decided and before it is sent (for example to start the camera simulator
// on "play_start" towards the address of the earlier "set_realtime_addr").
//
// Threads: the server answers on its own pool threads; callbacks run there.
// Every public method may be called from any thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace qorv::test {

struct UnitdeskRequest {
    std::string path;
    std::string device_id;        // query field device_id
    std::string access_protocol;  // query field access_protocol ("" when absent)
    std::string authorization;    // the Authorization head as sent
    std::string content_type;
    std::string body;             // as received
    bool json_ok = false;         // body parsed as a JSON object
    std::string method;           // body.method
    std::string request_id;       // body.request_id
    nlohmann::json param = nlohmann::json::object();
};

struct UnitdeskAnswer {
    int status = 200;
    int errorcode = 0;
    std::string message;
    nlohmann::json result = nlohmann::json::object();
    // When not empty: sent as the body instead of the JSON answer.
    std::string raw_body;
    // Milliseconds to wait before answering (a slow unitdesk).
    int delay_ms = 0;
    // When not null: sent as the whole body (answers whose form is not the
    // send_cmd one, such as get_url's).
    nlohmann::json top;
};

// Where a device's media lies, as get_rtsp_addr and get_url answer it.
struct UnitdeskSourceAnswer {
    std::string rtsp_url;
    std::string username;
    std::string password;
    std::string das_ip = "127.0.0.1";
    int das_port = 0;
    std::string das_idc_id = "idc-test";
    std::string rtsp_transport = "tcp";
    std::string source_url;
};

// The fields of the "set_talk_addr" result.
struct UnitdeskTalkAnswer {
    std::string client_addr = "127.0.0.1";
    int client_port = -1;
    std::string trans_proto = "udp";
    std::string ssrc = "0";
    std::string audio_codec = "g711a";
    int rtp_payload = 8;
    std::string setup_type = "passive";
    std::string flow_direction = "recvonly";
};

class FakeUnitdesk {
public:
    using Script = std::function<UnitdeskAnswer(const UnitdeskRequest &)>;
    using Callback = std::function<void(const UnitdeskRequest &)>;

    FakeUnitdesk();
    ~FakeUnitdesk();
    FakeUnitdesk(const FakeUnitdesk &) = delete;
    FakeUnitdesk &operator=(const FakeUnitdesk &) = delete;

    // Binds a free port (or `port` when above 0) and starts serving: 0, or -1.
    int start(int port = 0);
    void stop();
    int port() const { return m_port; }
    std::string host() const { return "127.0.0.1"; }

    // Default answers of the media-address methods.
    void set_media(const std::string &trans_proto, uint32_t ssrc);
    void set_talk(const UnitdeskTalkAnswer &talk);
    // The answers of get_rtsp_addr and get_url.
    void set_source(const UnitdeskSourceAnswer &source);
    // Replaces the answer of one method (all later requests of it).
    void script(const std::string &method, Script answer);
    // A non-zero errorcode for one method.
    void fail(const std::string &method, int errorcode, const std::string &message = "refused");
    // An HTTP status other than 200 for one method (empty body).
    void fail_status(const std::string &method, int status);
    // Back to the default answer of one method.
    void clear_script(const std::string &method);
    // The answer the stand-in gives when nothing is scripted (a script that
    // handles only some requests falls back to it).
    UnitdeskAnswer standard_answer(const UnitdeskRequest &req) const;
    // Called with every request of the method (after the answer is chosen).
    void on(const std::string &method, Callback cb);
    // Checks bearer tokens under this secret ("" turns the check off).
    void set_bearer_secret(const std::string &secret);

    std::vector<UnitdeskRequest> requests() const;
    std::vector<UnitdeskRequest> requests(const std::string &method) const;
    int count(const std::string &method) const;
    // The methods in arrival order.
    std::vector<std::string> methods() const;
    // The last request of a method (an empty record when none).
    UnitdeskRequest last(const std::string &method) const;
    // Waits until `n` requests of the method arrived; false on time-out.
    bool wait_for(const std::string &method, int n, int timeout_ms) const;
    int rejected_auth() const;
    void clear_requests();

private:
    UnitdeskAnswer default_answer(const UnitdeskRequest &req) const;
    void install_routes();

    int m_port = -1;
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;

    mutable std::mutex m_lock;
    mutable std::condition_variable m_arrived;
    std::vector<UnitdeskRequest> m_requests;
    std::map<std::string, Script> m_scripts;
    std::map<std::string, Callback> m_callbacks;
    std::string m_trans_proto = "udp";
    uint32_t m_ssrc = 0;
    UnitdeskTalkAnswer m_talk;
    UnitdeskSourceAnswer m_source;
    std::string m_bearer_secret;
    int m_rejected_auth = 0;
};

}  // namespace qorv::test
