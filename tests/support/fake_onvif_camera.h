// The fake ONVIF camera (fake_onvif_camera.py) started in a private folder
// on a free port: SOAP 1.2 over HTTP with WS-Security UsernameToken digest
// (and HTTP Digest) checked, the device, media, media 2, PTZ, imaging,
// event, search, replay and analytics services, snapshots behind HTTP
// Digest, and a WS-Discovery responder.  It prints one "REQ <service>
// <Operation> auth=... key=value ..." line per request, which tests wait
// on to see what the client sent; a Media or Media 2 request's line ends
// with the path it was sent to ("path=/onvif/media_service" or, for the
// Media 2 address, "path=/onvif/media_service2").  The password goes to a 0600 file of the
// folder, never onto a command line.
//
// Threads: made and used by the test's own thread (see ChildProcess).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace qorv::test {

struct FakeOnvifOptions {
    std::string user = "admin";
    std::string password;
    int channels = 1;
    int cameras = 1;                 // cameras served by the one process, each on a port
    std::vector<int> channel_list;   // channels of each camera in turn (overrides `channels`)
    bool discovery = false;          // unicast WS-Discovery responder on a port of its own
    std::string multicast_if;        // also answers multicast probes on this local address
    std::string bind = "127.0.0.1";
    std::string advertise_ip = "127.0.0.1";  // the host of its XAddrs
    std::string snapshot_host;       // host of the snapshot URI (default: advertise_ip)
    std::string rtsp_base = "rtsp://127.0.0.1:8554";
    std::string rtsp_path = "h264";  // mount of the stream URIs ("talk": the back-channel mount)
    int max_skew_s = 300;            // UsernameToken Created tolerance
    long clock_offset_s = 0;         // the camera's clock ahead of the machine's (negative: behind)
    bool local_time_only = false;    // GetSystemDateAndTime without UTCDateTime
    bool allow_nonce_reuse = false;  // accept one token for a whole session (onvif-util sends so)
    std::vector<std::string> launcher;  // run under this command (e.g. ip netns exec NS)
    // More arguments of fake_onvif_camera.py (e.g. "--camera-manufacturer",
    // "4=UNIVIEW", "--camera-unprofiled", "4=2").
    std::vector<std::string> extra;
};

class FakeOnvifCamera {
public:
    explicit FakeOnvifCamera(const FakeOnvifOptions &o);
    ~FakeOnvifCamera();
    bool ready() const { return m_port > 0; }
    const std::string &error() const { return m_error; }
    int port() const { return m_port; }
    int discovery_port() const { return m_discovery_port; }
    std::string device_url() const;
    // The ports of all the cameras (the first is port()).
    const std::vector<int> &ports() const { return m_ports; }
    std::string service_url(const std::string &name) const;  // ".../onvif/<name>"
    // Waits until the output from `from` on holds `text`.
    bool wait_output(const std::string &text, int ms, size_t from = 0);
    const std::string &output();
    size_t mark();  // the output's current length, for wait_output's `from`
    // The first REQ line of `op` from `from` on ("" when none yet).
    std::string request_line(const std::string &op, size_t from = 0);
    // Sends the camera process a signal (SIGSTOP: a camera that stops
    // answering with its connections still open; SIGCONT: back).
    void signal(int sig) { if (m_child) m_child->signal(sig); }

private:
    FakeOnvifOptions m_opt;
    TempDir m_dir{"onvifcam"};
    std::unique_ptr<ChildProcess> m_child;
    int m_port = 0, m_discovery_port = 0;
    std::vector<int> m_ports;
    std::string m_error;
};

}  // namespace qorv::test
