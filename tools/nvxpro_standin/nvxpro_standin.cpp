// nvxpro_standin: a vendor NvxPro video platform on a developer machine, for
// the demo's federator road.  It serves the platform's northbound REST API
// over HTTPS (the tests' fake platform, tests/support/fake_nvxpro.h) with one
// domain and the cameras named; their live URLs are the RTSP URL given (a
// camera behind the platform), their playbacks a recording of its own (the
// tests' scripted RTSP server, which takes clock ranges, serving an H.264
// stream made with ffmpeg), and talk audio sent to the platform's intercom
// is written, RTP headers taken off, to a file.  Once the gateway has
// registered its event callback, the platform reports each camera's state
// there (one camera-change event each), posting to the address exactly as
// registered, so the gateway's token for this platform travels with it.
// With -alarm-every S it then reports a trip-line alarm of each camera
// every S seconds (as a camera watching a door would).
//
//   nvxpro_standin -port P -user U -password-file F -stream-url rtsp://...
//                  -cameras CODE[,CODE...] -ca-out FILE [-talk-out FILE]
//                  [-width W -height H] [-alarm-every S]
//
// Camera codes are "<code>#<domain code>", all of domain "D1" (e.g.
// "CAM1#D1").  The certificate the platform serves is written to -ca-out
// (the gateway trusts it); the password comes from a file, never the
// command line.  Prints "nvxpro_standin: listening on 127.0.0.1:P" once it
// serves; stops on SIGINT or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/fake_nvxpro.h"
#include "tests/support/rtsp_test_servers.h"
#include "tests/support/test_env.h"
#include "tests/support/test_media.h"

namespace {

using nlohmann::json;

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

int usage()
{
    fprintf(stderr, "usage: nvxpro_standin -port P -user U -password-file F -stream-url URL -cameras CODE[,CODE...] "
                    "-ca-out FILE [-talk-out FILE] [-width W -height H] [-alarm-every S]\n");
    return 2;
}

// The RTP payload of a datagram ("" when it is no RTP packet).
std::string rtp_payload(const std::string &p)
{
    if (p.size() < 12 || ((unsigned char)p[0] >> 6) != 2) return "";
    const size_t header = 12 + (size_t)(p[0] & 0x0f) * 4;
    return p.size() > header ? p.substr(header) : "";
}

}  // namespace

int main(int argc, char **argv)
{
    int port = 0, width = 352, height = 288, alarm_every = 0;
    std::string user, password_file, stream_url, cameras, ca_out, talk_out;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "-port") port = atoi(v.c_str());
        else if (a == "-user") user = v;
        else if (a == "-password-file") password_file = v;
        else if (a == "-stream-url") stream_url = v;
        else if (a == "-cameras") cameras = v;
        else if (a == "-ca-out") ca_out = v;
        else if (a == "-talk-out") talk_out = v;
        else if (a == "-width") width = atoi(v.c_str());
        else if (a == "-height") height = atoi(v.c_str());
        else if (a == "-alarm-every") alarm_every = atoi(v.c_str());
        else return usage();
    }
    if (argc % 2 == 0 || port <= 0 || port > 65535 || user.empty() || password_file.empty() ||
        stream_url.rfind("rtsp://", 0) != 0 || cameras.empty() || ca_out.empty() || width < 16 || width > 1920 ||
        height < 16 || height > 1080 || alarm_every < 0)
        return usage();
    std::string password;
    {
        std::ifstream in(password_file);
        std::getline(in, password);
    }
    if (password.empty()) {
        fprintf(stderr, "nvxpro_standin: no password in %s\n", password_file.c_str());
        return 2;
    }
    json list = json::array();
    for (size_t at = 0; at <= cameras.size();) {
        size_t comma = cameras.find(',', at);
        if (comma == std::string::npos) comma = cameras.size();
        const std::string code = cameras.substr(at, comma - at);
        if (code.size() < 4 || code.substr(code.size() - 3) != "#D1") {
            fprintf(stderr, "nvxpro_standin: camera code %s is not <code>#D1\n", code.c_str());
            return 2;
        }
        list.push_back({{"code", code}, {"name", code.substr(0, code.size() - 3)}, {"deviceGroupCode", "0#D1"},
                        {"domainCode", "D1"}, {"type", 2}, {"status", 1}});
        at = comma + 1;
    }

    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    signal(SIGPIPE, SIG_IGN);

    // The platform's recording: a minute of pictures, played from its start
    // for any span asked.
    qorv::test::H264Params hp;
    hp.width = width;
    hp.height = height;
    hp.duration_ms = 60000;
    const std::string h264 = qorv::test::make_h264_file(hp);
    if (h264.empty()) {
        fprintf(stderr, "nvxpro_standin: the recording could not be made (ffmpeg)\n");
        return 1;
    }
    qorv::test::ScriptedRtspServer recorder(h264, "", "");
    if (!recorder.ready()) {
        fprintf(stderr, "nvxpro_standin: the recording's RTSP server did not start: %s\n", recorder.output().c_str());
        return 1;
    }

    qorv::test::FakeNvxPro platform(user, password);
    if (platform.start(port) != 0) {
        fprintf(stderr, "nvxpro_standin: cannot serve on 127.0.0.1:%d\n", port);
        return 1;
    }
    if (!qorv::test::write_file(ca_out, qorv::test::read_file(platform.ca_file()))) {
        fprintf(stderr, "nvxpro_standin: cannot write the certificate to %s\n", ca_out.c_str());
        return 1;
    }
    if (!talk_out.empty() && platform.listen_talk() != 0) {
        fprintf(stderr, "nvxpro_standin: no UDP port for the intercom\n");
        return 1;
    }
    json domains = json::array({json{{"domainCode", "D1"}, {"domainName", "demo"},
                                     {"domainIPInfo", {{"ipType", 0}, {"ip", "127.0.0.1"}}}}});
    platform.set_resources(domains, {{"D1", json::array()}}, list);
    platform.set_stream_url(stream_url);
    platform.set_playback_url(recorder.url("/play/nvxrec"));
    // Every day has a recording (the platform's clock is UTC): the record
    // list of any day names one.
    char day[16];
    const time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    strftime(day, sizeof day, "%Y%m%d", &utc);
    platform.set_records(json::array({{{"recordFileName", "nvxrec"},
                                       {"recordType", 0},
                                       {"recordTime", {{"startTime", std::string(day) + "000000"},
                                                       {"endTime", std::string(day) + "235959"}}}}}));
    printf("nvxpro_standin: listening on 127.0.0.1:%d (recording %s)\n", platform.port(),
           recorder.url("/play/nvxrec").c_str());
    fflush(stdout);

    // The change event the platform posts for a camera (its state now).
    auto cameraState = [](const json &c) {
        const std::string code = c["code"].get<std::string>();
        return "<Content><Total>1</Total><UserCameraInfoChange><NotifyType>2</NotifyType><OperType>3</OperType>"
               "<DomainCode>D1</DomainCode><CodeId>" + code + "</CodeId><CameraBriefInfoAll><Code>" + code +
               "</Code><Name>" + c["name"].get<std::string>() + "</Name><DeviceGroupCode>0#D1</DeviceGroupCode>"
               "<DomainCode>D1</DomainCode><Type>2</Type><Status>1</Status></CameraBriefInfoAll>"
               "</UserCameraInfoChange></Content>";
    };
    // A trip-line alarm of a camera, as the platform reports it (its clock
    // is UTC).
    auto cameraAlarm = [](const json &c, time_t when) {
        char at[16];
        struct tm utc;
        gmtime_r(&when, &utc);
        strftime(at, sizeof at, "%Y%m%d%H%M%S", &utc);
        return "<Content><AlarmEventId>" + std::to_string((long long)when) + "</AlarmEventId><AlarmInCode>" +
               c["code"].get<std::string>() + "</AlarmInCode><DevDomainCode>D1</DevDomainCode>"
               "<AlarmType>ALARM_TRIP_LINE</AlarmType><OccurTime>" + at + "</OccurTime></Content>";
    };
    std::string reported;  // the callback address the cameras were reported to
    time_t alarmed = 0;    // when the last alarms were reported
    size_t written = 0;
    while (!g_stop) {
        const std::string callback = platform.callback_url();
        if (!callback.empty() && callback != reported) {
            reported = callback;
            for (const json &c : list) {
                const int status = platform.post_event("10310", cameraState(c));
                printf("nvxpro_standin: camera %s reported to the gateway's callback: HTTP %d\n",
                       c["code"].get<std::string>().c_str(), status);
            }
            fflush(stdout);
        }
        const time_t now = time(nullptr);
        if (alarm_every > 0 && !reported.empty() && now - alarmed >= alarm_every) {
            alarmed = now;
            for (const json &c : list) {
                const int status = platform.post_event("10013", cameraAlarm(c, now));
                printf("nvxpro_standin: alarm of camera %s reported to the gateway's callback: HTTP %d\n",
                       c["code"].get<std::string>().c_str(), status);
            }
            fflush(stdout);
        }
        // Talk audio, as it arrives; the recording server's lines are read
        // so that its pipe never fills.
        if (!talk_out.empty() && platform.wait_talk_packets(written + 1, 200)) {
            const std::vector<std::string> got = platform.talk_packets();
            std::string audio;
            for (size_t i = written; i < got.size(); ++i) audio += rtp_payload(got[i]);
            written = got.size();
            std::ofstream(talk_out, std::ios::app | std::ios::binary) << audio;
        } else if (talk_out.empty()) {
            usleep(200000);
        }
        recorder.output();
    }
    return 0;
}
