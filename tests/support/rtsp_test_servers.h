// The RTSP servers of the RTSP client's end-to-end tests, started in a
// private folder on free ports: GStreamer's RTSP and ONVIF server
// (gst_rtsp_server.py, real encoders) and the scripted server of our own
// (rtsp_scripted_server.py: Digest SHA-256/-sess/qop, silent and closing
// servers, clock ranges).  Each waits for its ready line; the password is
// written to a 0600 file of the folder, never put on a command line.
//
// Threads: made and used by the test's own thread (see ChildProcess).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace qorv::test {

struct GstRtspOptions {
    std::string mp4_file;         // served as /file when not empty
    std::string talk_codec;       // "pcmu", "pcma" or "aac": serves /talk and /talkonly
    bool talk_aac = false;        // serves /talkaac (AAC back channel alone)
    // With talk_codec: serves /talkrtp, whose back channel's RTP packets are
    // kept whole (talk_rtp_packets()); its SDP asks for this many ms per
    // packet (a=ptime), none when 0.
    bool talk_rtp = false;
    int talk_ptime_ms = 0;
    std::string user, password;   // serves /secure on a Basic and a Digest server
    int session_timeout_s = 0;    // 0: GStreamer's 60 s
    std::string address = "127.0.0.1";  // of the open mounts; "::1" serves them over IPv6
    int port = 0;                 // of the open mounts; 0: a free one (a restart passes the old one)
};

class GstRtspServer {
public:
    explicit GstRtspServer(const GstRtspOptions &o);
    ~GstRtspServer();
    // Whether it printed its ready line (false: `error()` says why).
    bool ready() const { return m_port > 0; }
    const std::string &error() const { return m_error; }
    int port() const { return m_port; }
    int basic_port() const { return m_basic_port; }
    int digest_port() const { return m_digest_port; }
    // rtsp://127.0.0.1:port/mount (rtsp://[::1]:port/mount on IPv6)
    std::string url(const std::string &mount, int port = 0) const;
    // What the back channel received so far.
    std::string talk_file() const { return m_dir.file("talk.out"); }
    std::string talk_aac_file() const { return m_dir.file("talk-aac.out"); }
    // The RTP packets /talkrtp's back channel received so far, whole.
    std::vector<std::string> talk_rtp_packets() const;
    const std::string &output();

private:
    TempDir m_dir{"gstrtsp"};
    std::unique_ptr<ChildProcess> m_child;
    int m_port = 0, m_basic_port = 0, m_digest_port = 0;
    std::string m_address;
    std::string m_error;
};

class ScriptedRtspServer {
public:
    // `h264_file`: the Annex-B stream it serves; user/password for /auth-*.
    ScriptedRtspServer(const std::string &h264_file, const std::string &user, const std::string &password);
    ~ScriptedRtspServer();
    bool ready() const { return m_port > 0; }
    int port() const { return m_port; }
    std::string url(const std::string &path) const;
    // Waits until its output holds `text` (its REQUEST and RANGE lines).
    bool wait_output(const std::string &text, int ms);
    const std::string &output();

private:
    TempDir m_dir{"rtspscript"};
    std::unique_ptr<ChildProcess> m_child;
    int m_port = 0;
};

}  // namespace qorv::test
