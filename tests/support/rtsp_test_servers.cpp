/*
 * Runs two Python RTSP servers as child processes and learns their ports from the text they print.
 * Each constructor turns its options into arguments, starts the child and waits for its ready
 * text. Ports are read only after that, so a failed start leaves m_port at 0 and ready() false.
 * URLs are built from that port, and received talk packets are read back from a file in the
 * server's folder.
 */
#include "tests/support/rtsp_test_servers.h"

#include <sys/stat.h>

#include <cstdlib>

namespace qorv::test {

namespace {

// Debian's python3 has the GObject bindings; a python3 earlier in PATH
// (a pyenv) may not.
const char *kPython = "/usr/bin/python3";

// Gives 0 when the key is absent. The first match counts and atoi stops at the first non-digit:
// for key "port" in "port=8554 x" it skips 4 + 1 characters and returns 8554.
int read_port(const std::string &out, const std::string &key)
{
    size_t p = out.find(key + "=");
    if (p == std::string::npos) return 0;
    return atoi(out.c_str() + p + key.size() + 1);
}

std::string write_secret(const TempDir &dir, const std::string &password)
{
    const std::string f = dir.file("password");
    write_file(f, password + "\n");
    chmod(f.c_str(), 0600);
    return f;
}

}  // namespace

GstRtspServer::GstRtspServer(const GstRtspOptions &o)
{
    std::vector<std::string> args = {kPython, source_dir() + "/tests/support/gst_rtsp_server.py", "--port",
                                     std::to_string(o.port),
                                     "--address", o.address};
    m_address = o.address;
    if (!o.mp4_file.empty()) args.insert(args.end(), {"--file", o.mp4_file});
    if (!o.talk_codec.empty()) args.insert(args.end(), {"--talk-out", talk_file(), "--talk-codec", o.talk_codec});
    if (o.talk_aac) args.insert(args.end(), {"--talk-aac-out", talk_aac_file()});
    // The packet time is passed only together with the RTP file, so talk_ptime_ms alone changes
    // nothing.
    if (o.talk_rtp && !o.talk_codec.empty()) {
        args.insert(args.end(), {"--talk-rtp-out", m_dir.file("talk.rtp")});
        if (o.talk_ptime_ms > 0) args.insert(args.end(), {"--talk-ptime", std::to_string(o.talk_ptime_ms)});
    }
    if (!o.user.empty())
        args.insert(args.end(), {"--user", o.user, "--password-file", write_secret(m_dir, o.password)});
    if (o.session_timeout_s > 0) args.insert(args.end(), {"--session-timeout", std::to_string(o.session_timeout_s)});
    m_child = std::make_unique<ChildProcess>(args);
    if (!m_child->wait_output("GST_RTSP_READY", 60000)) {
        m_error = "no ready line: " + m_child->out();
        return;
    }
    const std::string &out = m_child->out();
    m_basic_port = read_port(out, "basic_port");
    m_digest_port = read_port(out, "digest_port");
    // The leading blank keeps this from matching inside "basic_port=" or "digest_port=", where an
    // underscore stands before "port".
    m_port = read_port(out, " port");
}

GstRtspServer::~GstRtspServer()
{
    if (m_child) m_child->stop(3000);
}

std::string GstRtspServer::url(const std::string &mount, int port) const
{
    const std::string host = m_address.find(':') == std::string::npos ? m_address : "[" + m_address + "]";
    return "rtsp://" + host + ":" + std::to_string(port > 0 ? port : m_port) + mount;
}

std::vector<std::string> GstRtspServer::talk_rtp_packets() const
{
    const std::string all = read_file(m_dir.file("talk.rtp"));
    std::vector<std::string> out;
    size_t p = 0;
    while (p + 2 <= all.size()) {
        // Each record is a 16-bit big-endian length followed by the packet: bytes 0x01 0x02 mean
        // 258. The unsigned casts keep a byte of 0x80 or more from turning negative.
        const size_t n = (size_t)(unsigned char)all[p] << 8 | (unsigned char)all[p + 1];
        if (p + 2 + n > all.size()) break;  // still being written
        out.push_back(all.substr(p + 2, n));
        p += 2 + n;
    }
    return out;
}

const std::string &GstRtspServer::output()
{
    m_child->pump(0);
    return m_child->out();
}

ScriptedRtspServer::ScriptedRtspServer(const std::string &h264_file, const std::string &user,
                                       const std::string &password)
{
    std::vector<std::string> args = {kPython, source_dir() + "/tests/support/rtsp_scripted_server.py", "--port", "0",
                                     "--h264", h264_file};
    if (!user.empty()) args.insert(args.end(), {"--user", user, "--password-file", write_secret(m_dir, password)});
    m_child = std::make_unique<ChildProcess>(args);
    if (m_child->wait_output("RTSP401_READY", 30000)) m_port = read_port(m_child->out(), "port");
}

ScriptedRtspServer::~ScriptedRtspServer()
{
    if (m_child) m_child->stop(3000);
}

std::string ScriptedRtspServer::url(const std::string &path) const
{
    return "rtsp://127.0.0.1:" + std::to_string(m_port) + path;
}

bool ScriptedRtspServer::wait_output(const std::string &text, int ms) { return m_child->wait_output(text, ms); }

const std::string &ScriptedRtspServer::output()
{
    m_child->pump(0);
    return m_child->out();
}

}  // namespace qorv::test
