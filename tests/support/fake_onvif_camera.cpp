/*
 * Runs a Python ONVIF camera as a child process and lets a test talk to it through what the child
 * prints. The constructor turns the options into arguments, waits for the ready line and reads the
 * ports from the output. That growing output is the shared state: mark() gives a position in it,
 * from which wait_output() and request_line() can search.
 */
#include "tests/support/fake_onvif_camera.h"

#include <sys/stat.h>

#include <cstdlib>

namespace qorv::test {

namespace {

int read_port(const std::string &out, const std::string &key)
{
    // The leading space keeps "port" from matching inside " discovery_port="; the 2 added below
    // skips that space and the "=". A missing key gives 0.
    size_t p = out.find(" " + key + "=");
    if (p == std::string::npos) return 0;
    return atoi(out.c_str() + p + key.size() + 2);
}

}  // namespace

FakeOnvifCamera::FakeOnvifCamera(const FakeOnvifOptions &o) : m_opt(o)
{
    const std::string pw = m_dir.file("password");
    write_file(pw, o.password + "\n");
    chmod(pw.c_str(), 0600);
    std::string channels = std::to_string(o.channels);
    // An explicit list replaces the count: {1, 3} is passed as "1,3".
    if (!o.channel_list.empty()) {
        channels.clear();
        for (int n : o.channel_list) channels += (channels.empty() ? "" : ",") + std::to_string(n);
    }
    // The launcher's words come first, so it runs python3 as its own arguments; the PATH search
    // below is on only then.
    std::vector<std::string> args = o.launcher;
    args.insert(args.end(), {"/usr/bin/python3", source_dir() + "/tests/support/fake_onvif_camera.py", "--port", "0",
                             "--bind", o.bind, "--advertise-ip", o.advertise_ip, "--user", o.user, "--password-file",
                             pw, "--rtsp-base", o.rtsp_base, "--rtsp-path", o.rtsp_path, "--channels", channels,
                             "--max-skew", std::to_string(o.max_skew_s), "--cameras", std::to_string(o.cameras)});
    if (o.discovery) args.insert(args.end(), {"--discovery-port", "0"});
    if (!o.multicast_if.empty()) args.insert(args.end(), {"--multicast-if", o.multicast_if});
    if (!o.snapshot_host.empty()) args.insert(args.end(), {"--snapshot-host", o.snapshot_host});
    if (o.clock_offset_s != 0) args.insert(args.end(), {"--clock-offset", std::to_string(o.clock_offset_s)});
    if (o.local_time_only) args.push_back("--local-time-only");
    if (o.allow_nonce_reuse) args.push_back("--allow-nonce-reuse");
    args.insert(args.end(), o.extra.begin(), o.extra.end());
    ChildOptions co;
    co.search_path = !o.launcher.empty();
    m_child = std::make_unique<ChildProcess>(args, co);
    if (!m_child->wait_output("ONVIF_FAKE_READY", 60000)) {
        // After this the ports are not read, so a test should look at the error first.
        m_error = "no ready line: " + m_child->out();
        return;
    }
    m_port = read_port(m_child->out(), "port");
    m_discovery_port = read_port(m_child->out(), "discovery_port");
    const std::string &out = m_child->out();
    size_t p = out.find(" ports=");
    // " ports=81,82" gives 81 and 82: strtol stops at the comma, which is stepped over, and
    // anything but a digit ends the loop.
    for (const char *c = p == std::string::npos ? "" : out.c_str() + p + 7; *c >= '0' && *c <= '9';) {
        char *end = nullptr;
        m_ports.push_back(static_cast<int>(strtol(c, &end, 10)));
        c = *end == ',' ? end + 1 : end;
    }
}

FakeOnvifCamera::~FakeOnvifCamera()
{
    if (m_child) m_child->stop(3000);
}

std::string FakeOnvifCamera::device_url() const
{
    return service_url("device_service");
}

std::string FakeOnvifCamera::service_url(const std::string &name) const
{
    return "http://" + m_opt.advertise_ip + ":" + std::to_string(m_port) + "/onvif/" + name;
}

bool FakeOnvifCamera::wait_output(const std::string &text, int ms, size_t from)
{
    return m_child->wait_output(text, ms, from);
}

const std::string &FakeOnvifCamera::output()
{
    m_child->pump(0);
    return m_child->out();
}

size_t FakeOnvifCamera::mark()
{
    return output().size();
}

std::string FakeOnvifCamera::request_line(const std::string &op, size_t from)
{
    const std::string &out = output();
    // The space before and " auth=" after make the operation match as a whole word, not as the
    // start of a longer name.
    const std::string key = " " + op + " auth=";
    for (size_t p = out.find("REQ ", from); p != std::string::npos; p = out.find("REQ ", p + 1)) {
        size_t e = out.find('\n', p);
        std::string line = out.substr(p, e == std::string::npos ? std::string::npos : e - p);
        if (line.find(key) != std::string::npos) return line;
    }
    return "";
}

}  // namespace qorv::test
