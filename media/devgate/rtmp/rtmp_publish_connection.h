// RtmpPublishConnection: a device that pushes its stream to devgate by RTMP
// publish.  One is made for every socket the RTMP listener accepts.  The
// protocol engine (RtmpPublishSession) does the byte and command level; this
// class gives it the socket's send queue, the server's push records and
// one-time tokens and the hand-over to the stream's worker, joins the
// stream's Source as its device side, and does what the Source asks of an
// RTMP device: key-frame requests over RTMP, playback control relayed
// through unitdesk ("play_record"), playback notices made from the device's
// custom data, and the stream-status reports to mix_business.
//
// Threads: created and read by the server thread until the device is
// identified; then owned, run and deleted by the stream's worker.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "devgate_connection.h"
#include "rtmp_device_control.h"
#include "rtmp_publish_session.h"

class DevgateServer;

class TolmServer;
class TolmWorker;
class OstnetSharedPtrMessage;
class HttpClientResp;

namespace devgate {

// Where the stream-status reports go and what they say of this server.
struct RtmpReportTarget {
    std::string mix_business_ip;
    uint16_t mix_business_port = 0;
    std::string service_ip;   // modules.rtmp lan address
    uint16_t service_port = 0;
    std::string idc_id;
};

// Interval between two stream-status reports of one device.
constexpr uint64_t RTMP_STATUS_REPORT_MS = 15000;
constexpr const char *RTMP_STATUS_REPORT_PATH = "/v3/inner/rtmp/stream_status_report";

class RtmpPublishConnection : public DevgateConnection, public RtmpPublishHost {
public:
    // The status reports go where the configuration of `server` says.
    RtmpPublishConnection(int fd, int log_handle, ::DevgateServer *server);
    ~RtmpPublishConnection() override;

    // ---- framework connection ----
    int start(::TolmWorker *worker) override;
    void conn_close() override;
    int parse_message(char *data, int len) override;
    // Messages the stream routes to the device side: nothing goes to the
    // device over RTMP (the Source relays what matters by the calls below).
    int on_message(OstnetSharedPtrMessage *msg, bool is_key_frame) override;
    // Never times out by itself (the base's receive/send time-outs apply).
    bool check_timeout() override;
    bool check_and_enable_vod_down_talk_readable() override;
    int notify_device_client_online() override;
    int notify_device_client_offline() override;
    int process_http_client_resp(HttpClientResp *resp) override;

    // ---- devgate's device hooks ----
    int notify_device_vod_play_or_pause(const std::string &speed) override;
    int ReportEvent(const std::string &status, const std::string &status_desc) override;
    int SendEventReport(const std::string &body) override;
    int send_vod_cmd_msg(OstnetSharedPtrMessage *msg, int type, DevgateConnection *from) override;
    int send_insert_key_frame_req() override;

    // ---- playback commands to the device through unitdesk ----
    int send_vod_start_play(int position);
    int send_vod_pause();
    int send_vod_speed(int speed);
    int send_vod_stop();
    int send_vod_start_time(uint64_t time_ms);
    int process_custom_data(const std::string &text);
    bool is_current_stream() const { return true; }

    // ---- RtmpPublishHost ----
    void flush_to_device() override { flush_send_queue(); }
    int send_to_client(char *buf, int len, bool key_frame, int type) override;
    int send_to_device(const char *data, int len) override;
    uint64_t received_bytes() override { return get_recv_bytes(); }
    int push_record_exists(const std::string &stream_name) override;
    int consume_device_token(const std::string &token, const std::string &device_id) override;
    int consume_push_token(const std::string &stream_name, const std::string &token) override;
    int on_identified(const RtmpPublishIdentity &identity) override;
    void on_publishing_message() override;
    int on_custom_data(const std::string &text) override { return process_custom_data(text); }

    // Where reports go; read from the configuration at construction, may be
    // replaced (tests).
    void set_report_target(const RtmpReportTarget &target) { m_report_target = target; }
    const RtmpReportTarget &get_report_target() const { return m_report_target; }
    RtmpPublishSession &session() { return *m_session; }

private:
    int send_play_record(int status, int speed, int frame, const std::string &start_time);

    std::unique_ptr<RtmpPublishSession> m_session;
    RtmpReportTarget m_report_target;
    uint64_t m_last_report_ms = 0;
    bool m_reported_once = false;
};

}  // namespace devgate
