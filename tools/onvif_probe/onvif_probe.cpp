// onvif_probe: the ONVIF library's command-line client.  Connects to one
// device and prints its capabilities, service addresses (corrected for a
// device behind address translation), identity, channels and streams with
// their live and snapshot URIs, optionally fetching a snapshot and pulling
// motion alarms from a PullPoint; or finds
// devices by WS-Discovery (multicast, or unicast probes over a range).
//
// The password is read from a file or from standard input, never from the
// command line (it would show in the process list); it is never printed.
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <future>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "core/ovf_device.h"
#include "core/ovf_search.h"
#include "core/ovf_stream.h"
#include "soap/tev.h"

namespace {

void usage()
{
    fprintf(stderr,
            "usage: onvif_probe --url DEVICE_SERVICE_URL --ip DEVICE_IP [--user U]\n"
            "                   [--password-file F | --password-stdin] [--pre-connect] [--snapshot FILE] [--pull]\n"
            "       onvif_probe --discover [--range FIRST-LAST] [--probe-port P] [--local-ip IP]\n"
            "                   [--timeout-ms N] [--interface IF]\n");
}

std::string read_password(const std::string &file, bool from_stdin)
{
    std::string pw;
    if (from_stdin) {
        std::getline(std::cin, pw);
    } else if (!file.empty()) {
        std::ifstream in(file);
        std::getline(in, pw);
    }
    while (!pw.empty() && (pw.back() == '\r' || pw.back() == '\n')) pw.pop_back();
    return pw;
}

int discover(const std::string &range, int probe_port, const std::string &local_ip, int timeout_ms,
             const std::string &ifname)
{
    OvfSearch s;
    ovfDiscoveryOptions opt;
    opt.probe_port = probe_port;
    opt.local_ip = local_ip.empty() ? nullptr : local_ip.c_str();
    std::string first, last;
    int mode = 0;
    if (!range.empty()) {
        size_t dash = range.find('-');
        first = range.substr(0, dash);
        last = dash == std::string::npos ? first : range.substr(dash + 1);
        mode = 1;
    }
    int n = s.search_ex(ifname.empty() ? nullptr : ifname.c_str(), mode, mode ? first.c_str() : "",
                        mode ? last.c_str() : "", timeout_ms, opt);
    printf("found %d\n", n < 0 ? 0 : n);
    for (int i = 0; i < s.getCnt(); ++i) {
        SearchedDevInfo_t info{};
        if (!s.getSearchedDevInfo(i, &info)) continue;
        printf("device host=%s port=%d path=%s mac=%s name=%s hardware=%s\n", info.host, info.port, info.path,
               info.mac, info.name, info.hardware);
    }
    return n > 0 ? 0 : 1;
}

// One motion-alarm pull on a new PullPoint, answered on the asynchronous
// client's thread.
int pull_alarms(NvcDevice &dev)
{
    NvcEvent *ev = dev.getEvent();
    std::string ref;
    if (!ev || ev->CreatePullPointSubscribe(ref) != 0) {
        printf("pullpoint failed: %d\n", NvcError::getObject()->getErrno());
        return 5;
    }
    if (Brakmont::Kirnet::CAsyncHttpClient::initSessionManager() != 0) return 5;
    Brakmont::Kirnet::CAsyncHttpClient client;
    auto answered = std::make_shared<std::promise<std::string>>();
    Brakmont::Kirnet::AsyncHttpCallback cb = [answered](const std::shared_ptr<const Brakmont::Kirnet::httpRequestT> &,
                                                        Brakmont::Kirnet::HttpResponsePtr &r) {
        answered->set_value(soap_http_text(r));
    };
    if (ev->PullMessages(ref.c_str(), &client, cb, "onvif_probe") != 0) {
        printf("pull failed\n");
        return 5;
    }
    std::future<std::string> f = answered->get_future();
    if (f.wait_for(std::chrono::seconds(70)) != std::future_status::ready) {
        printf("pull not answered\n");
        return 5;
    }
    std::vector<AlarmInfo_t> alarms;
    int rc = ev->HandlerAlarmInfo(f.get(), alarms);
    printf("alarms %zu (result %d)\n", alarms.size(), rc);
    for (const AlarmInfo_t &a : alarms)
        printf("alarm time=%s name=%s operation=%s state=%d\n", a.utc_time, a.name, a.property_operation, a.state);
    ev->Unsubscribe(ref.c_str());
    return rc == 0 ? 0 : 5;
}

int probe(const std::string &url, const std::string &ip, const std::string &user, const std::string &password,
          bool pre_connect, const std::string &snapshot_file, bool pull)
{
    ovfTargetInfo_s t{};
    if (url.size() >= sizeof t.service_url || ip.size() >= sizeof t.ip) {
        fprintf(stderr, "device URL or address too long\n");
        return 2;
    }
    OvfNvcDevice dev(&t);
    dev.setupServiceUrl(ip.c_str(), url.c_str());
    int rc = dev.connect(user.empty() ? nullptr : user.c_str(), password.c_str(), pre_connect ? 1 : 0);
    if (rc != 0) {
        printf("connect failed: %d %s\n", rc, soap_error_name(rc));
        return 3;
    }
    static const char *kCap[] = {"analytics_rules", "device", "events", "imaging", "media", "ptz", "recording"};
    const int *cap = dev.NvcDevice::getCapabilities();
    printf("capabilities");
    for (int i = 0; i < CAP_COUNT; ++i) printf(" %s=%d", kCap[i], cap[i]);
    printf("\n");
    printf("address device=%s\naddress events=%s\naddress imaging=%s\naddress media=%s\naddress analytics=%s\n"
           "address ptz=%s\naddress search=%s\naddress replay=%s\n",
           dev.deviceAddr().c_str(), dev.eventsAddr().c_str(), dev.imagingAddr().c_str(), dev.mediaAddr().c_str(),
           dev.analyticsAddr().c_str(), dev.ptzAddr().c_str(), dev.searchAddr().c_str(), dev.replayAddr().c_str());
    if (pre_connect) return 0;
    if (NvcInfo *info = dev.getInfo())
        printf("identity manufacturer=%s model=%s firmware=%s serial=%s hardware=%s\n", info->getManufacture(),
               info->getModel(), info->getFirmware(), info->getSn(), info->getHardware());
    if (NvcInfo *info = dev.getInfo()) {
        if (const char *name = info->getName()) printf("name %s\n", name);
        if (const SystemTime *t = info->getTime())
            printf("time %04d-%02d-%02d %02d:%02d:%02d zone=%+.2f ntp=%d server=%s\n", t->year, t->month, t->day,
                   t->hour, t->minute, t->second, static_cast<double>(t->timeZone), t->ntp, t->ntpServer);
    }
    if (NvcNetwork *net = dev.getNetwork()) {
        if (net->getNetworkCnt() > 0)
            if (const Network_t *n = net->getNetwork(0))
                printf("network %s dhcp=%d ip=%s mask=%s gateway=%s mac=%s\n", n->name, n->dhcp, n->ip, n->mask,
                       n->gateway, n->mac);
        char d1[16] = {}, d2[16] = {};
        if (net->getDns(d1, d2) == 0) printf("dns %s %s\n", d1, d2);
    }
    printf("channels %d\n", dev.getChannelCnt());
    int failures = 0;
    for (int c = 0; c < dev.getChannelCnt(); ++c) {
        NvcChannel *ch = dev.getChannel(c);
        if (!ch) continue;
        auto it = dev.profiles().find(c);
        printf("channel %d name=%s source=%s streams=%d\n", c, it == dev.profiles().end() ? "" : it->second.name.c_str(),
               it == dev.profiles().end() ? "" : it->second.videoSourceToken.c_str(), ch->streamCount());
        for (int st = 0; st < ch->streamCount(); ++st) {
            char rtsp[kStreamUrlSize] = {}, snap[kStreamUrlSize] = {};
            NvcStream *s = ch->stream(st);
            int r1 = s->get_rtsp_url(rtsp);
            int r2 = s->get_snapshot_url(snap);
            if (r1 != 0 || r2 != 0) ++failures;
            printf("stream %d/%d rtsp=%s snapshot=%s\n", c, st, r1 == 0 ? rtsp : "-", r2 == 0 ? snap : "-");
        }
    }
    if (!snapshot_file.empty()) {
        auto *s = dev.getChannel(0) ? dynamic_cast<OvfNvcStream *>(dev.getChannel(0)->stream(0)) : nullptr;
        char snap[kStreamUrlSize] = {};
        if (!s || s->get_snapshot_url(snap) != 0 || s->get_snapshot_data(snap, nullptr, nullptr, nullptr, nullptr) != 0) {
            printf("snapshot failed: %d\n", NvcError::getObject()->getErrno());
            return 4;
        }
        std::ofstream out(snapshot_file, std::ios::binary);
        out.write(s->snapshot().data(), static_cast<std::streamsize>(s->snapshot().size()));
        printf("snapshot bytes=%zu\n", s->snapshot().size());
    }
    if (failures) return 4;
    return pull ? pull_alarms(dev) : 0;
}

}  // namespace

int main(int argc, char **argv)
{
    OvfNvc_Init();
    Nvc_Init(stderr);
    std::string url, ip, user, password_file, snapshot, range, local_ip, ifname;
    bool password_stdin = false, pre = false, disc = false, pull = false;
    int probe_port = 3702, timeout_ms = 3000;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&](std::string &v) {
            if (i + 1 >= argc) return false;
            v = argv[++i];
            return true;
        };
        std::string num;
        bool ok = true;
        if (a == "--url") ok = next(url);
        else if (a == "--ip") ok = next(ip);
        else if (a == "--user") ok = next(user);
        else if (a == "--password-file") ok = next(password_file);
        else if (a == "--password-stdin") password_stdin = true;
        else if (a == "--pre-connect") pre = true;
        else if (a == "--pull") pull = true;
        else if (a == "--snapshot") ok = next(snapshot);
        else if (a == "--discover") disc = true;
        else if (a == "--range") ok = next(range);
        else if (a == "--local-ip") ok = next(local_ip);
        else if (a == "--interface") ok = next(ifname);
        else if (a == "--probe-port" && (ok = next(num))) probe_port = atoi(num.c_str());
        else if (a == "--timeout-ms" && (ok = next(num))) timeout_ms = atoi(num.c_str());
        else ok = false;
        if (!ok) {
            usage();
            return 2;
        }
    }
    if (disc) return discover(range, probe_port, local_ip, timeout_ms, ifname);
    if (url.empty() || ip.empty()) {
        usage();
        return 2;
    }
    std::string pw = read_password(password_file, password_stdin);
    int rc = probe(url, ip, user, pw, pre, snapshot, pull);
    std::fill(pw.begin(), pw.end(), '\0');
    return rc;
}
