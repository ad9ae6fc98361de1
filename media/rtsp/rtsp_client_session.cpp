#include "rtsp/rtsp_client_session.h"

namespace rtsp {

// The session's working state; filled in by the implementation.
struct RtspClientSession::Impl {};
struct RtspClientSession::Pending {};

bool client_event_is_final(int code)
{
    return code == kEventClosed || code == kEventRequestFailed || code == kEventAuthFailed ||
           code == kEventTimeout || code == kEventRedirect;
}

bool MediaMetaData::operator==(const MediaMetaData &o) const
{
    return video_codec == o.video_codec && audio_codec == o.audio_codec && video_width == o.video_width &&
           video_height == o.video_height && audio_channels == o.audio_channels &&
           audio_sample_rate == o.audio_sample_rate && audio_sample_bits == o.audio_sample_bits &&
           duration == o.duration && video_framerate == o.video_framerate;
}

bool parse_rtsp_url(const std::string &text, RtspUrl *out)
{
    (void)text;
    (void)out;
    return false;
}

std::string redact_url(const std::string &url) { return url; }

RtspClientSession::RtspClientSession(const ClientOptions &options, Sink &sink, int log_id)
    : m_options(options), m_sink(sink), m_log_id(log_id)
{
    m_url_ok = parse_rtsp_url(options.url, &m_url);
}

RtspClientSession::~RtspClientSession() = default;

void RtspClientSession::start(uint64_t) {}
void RtspClientSession::on_tcp_bytes(const uint8_t *, size_t) {}
void RtspClientSession::on_tcp_closed() {}
void RtspClientSession::on_udp_datagram(int, bool, const uint8_t *, size_t) {}
void RtspClientSession::on_tick(uint64_t) {}
int RtspClientSession::pause() { return -12; }
int RtspClientSession::play() { return -12; }
int RtspClientSession::seek_npt(int64_t) { return -12; }
int RtspClientSession::seek_clock(const std::string &) { return -12; }
int RtspClientSession::scale(double) { return -12; }
int RtspClientSession::speed(double) { return -12; }
int RtspClientSession::teardown() { return -12; }
int RtspClientSession::send_media_packet(int, bool, const uint8_t *, size_t) { return -12; }

}  // namespace rtsp
