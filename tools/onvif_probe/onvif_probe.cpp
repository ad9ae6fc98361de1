// onvif_probe: the ONVIF library's command-line client.  Connects to one
// device and prints its capabilities, service addresses (corrected for a
// device behind address translation), identity, clock, network settings,
// channels and streams with their live and snapshot URIs and encoder
// settings; optionally prints replay URIs, sets the clock, DNS servers,
// the first interface's address and a stream's encoder, moves PTZ (continuous, absolute, presets, tours),
// fetches a snapshot and pulls motion alarms from a PullPoint; or finds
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

#include <utility>
#include <vector>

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
            "                   [--replay] [--set-time 'YYYY-MM-DD HH:MM:SS' --zone HOURS] [--set-dns A[,B]]\n"
            "                   [--set-network IP,MASK,GATEWAY]\n"
            "                   [--set-encoder C/S=WIDTH,HEIGHT,FPS,KBITS] [--ptz-channel N]\n"
            "                   [PTZ actions, run in order: --move PAN,TILT,ZOOM[,SECONDS] --stop\n"
            "                    --absolute PAN,TILT,ZOOM --position --presets --preset-add NUMBER,NAME\n"
            "                    --preset-goto NUMBER --preset-remove NUMBER --tours --tour-create\n"
            "                    --tour-add TOUR,PRESET,SECONDS --tour-start --tour-stop TOUR --tour-del INDEX]\n"
            "                   (speeds 0..250; pan 0..3600, tilt -1800..1800, zoom 0..128)\n"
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

struct Options {
    bool pre_connect = false, pull = false, replay = false;
    std::string snapshot_file, set_time, set_dns, set_encoder, set_network;
    float zone = 0;
    bool zone_given = false;
    int ptz_channel = 0;
    std::vector<std::pair<std::string, std::string>> ptz;  // action, argument
};

// Comma-separated numbers: exactly `n` of them (or `n - 1` when the last
// is optional), else false.
bool numbers(const std::string &text, size_t n, std::vector<double> &out, bool last_optional = false)
{
    out.clear();
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) {
        char *end = nullptr;
        double v = strtod(part.c_str(), &end);
        if (part.empty() || *end) return false;
        out.push_back(v);
    }
    return out.size() == n || (last_optional && out.size() + 1 == n);
}

void print_encoders(OvfNvcDevice &dev)
{
    for (int c = 0; c < dev.getChannelCnt(); ++c) {
        NvcChannel *ch = dev.getChannel(c);
        for (int st = 0; ch && st < ch->streamCount(); ++st) {
            NvcVenc *v = ch->venc(st);
            if (!v) continue;
            const VencParam_t *p = v->NvcVenc::getParam();  // as read at connect
            const VencAbility_t *a = v->getAbility();
            printf("encoder %d/%d %dx%d fps=%d kbit=%d gop=%d quality=%d codec=%d rc=%d range fps=%d-%d kbit=%d-%d\n",
                   c, st, p->width, p->height, p->framerate, p->kbitrate, p->gop, p->quality, p->videoType, p->rcMode,
                   a->framerateMin, a->framerateMax, a->kbitrateMin, a->kbitrateMax);
        }
    }
}

int set_encoder(OvfNvcDevice &dev, const std::string &spec)
{
    int c = -1, st = -1;
    char rest[64] = {};
    std::vector<double> v;
    if (sscanf(spec.c_str(), "%d/%d=%63s", &c, &st, rest) != 3 || !numbers(rest, 4, v)) {
        fprintf(stderr, "--set-encoder wants C/S=WIDTH,HEIGHT,FPS,KBITS\n");
        return 2;
    }
    NvcChannel *ch = dev.getChannel(c);
    NvcVenc *enc = ch ? ch->venc(st) : nullptr;
    if (!enc) {
        printf("encoder %d/%d: none\n", c, st);
        return 6;
    }
    VencParam_t p = *enc->NvcVenc::getParam();
    p.width = static_cast<int>(v[0]);
    p.height = static_cast<int>(v[1]);
    p.framerate = static_cast<int>(v[2]);
    p.kbitrate = static_cast<int>(v[3]);
    int rc = enc->setParam(&p);
    const VencParam_t *now = enc->getParam();
    printf("encoder set %d/%d result=%d now %dx%d fps=%d kbit=%d\n", c, st, rc, now->width, now->height,
           now->framerate, now->kbitrate);
    return rc == 0 ? 0 : 6;
}

int set_clock(NvcInfo *info, const std::string &when, float zone)
{
    SystemTime t{};
    if (sscanf(when.c_str(), "%d-%d-%d %d:%d:%d", &t.year, &t.month, &t.day, &t.hour, &t.minute, &t.second) != 6) {
        fprintf(stderr, "--set-time wants 'YYYY-MM-DD HH:MM:SS'\n");
        return 2;
    }
    t.timeZone = zone;  // the record's own zone: the date and time are read in it
    int rc = info ? info->setTime(&t, true) : NVCERR_FUNC_NOT_SUPPORT;
    printf("time set result=%d\n", rc);
    if (rc != 0) return 6;
    if (const SystemTime *n = info->getTime())
        printf("time %04d-%02d-%02d %02d:%02d:%02d zone=%+.2f\n", n->year, n->month, n->day, n->hour, n->minute,
               n->second, static_cast<double>(n->timeZone));
    return 0;
}

// The first interface's address, mask and gateway (its DHCP flag kept).
int set_network(NvcNetwork *net, const std::string &spec)
{
    std::stringstream in(spec);
    std::string ip, mask, gw;
    if (!std::getline(in, ip, ',') || !std::getline(in, mask, ',') || !std::getline(in, gw) || ip.size() > 15 ||
        mask.size() > 15 || gw.size() > 15) {
        fprintf(stderr, "--set-network wants IP,MASK,GATEWAY\n");
        return 2;
    }
    const Network_t *cur = net && net->getNetworkCnt() > 0 ? net->getNetwork(0) : nullptr;
    if (!cur) {
        printf("network set: no interface read\n");
        return 6;
    }
    Network_t n = *cur;
    snprintf(n.ip, sizeof n.ip, "%s", ip.c_str());
    snprintf(n.mask, sizeof n.mask, "%s", mask.c_str());
    snprintf(n.gateway, sizeof n.gateway, "%s", gw.c_str());
    int rc = net->setNetwork(0, &n);
    const Network_t *now = rc == 0 && net->getNetworkCnt() > 0 ? net->getNetwork(0) : nullptr;
    printf("network set result=%d now ip=%s mask=%s gateway=%s\n", rc, now ? now->ip : "-", now ? now->mask : "-",
           now ? now->gateway : "-");
    return rc == 0 ? 0 : 6;
}

void print_presets(NvcPTZ *ptz)
{
    int n = ptz->presetGetCnt();
    printf("presets %d\n", n);
    for (int i = 0; i < n; ++i)
        if (const NvcPreset_t *p = ptz->presetGet(i)) printf("preset %d number=%d token=%s name=%s\n", i, p->presetNo,
                                                             p->token, p->name);
}

void print_tours(NvcPTZ *ptz)
{
    int n = ptz->patrolGetInfoFromIPC();
    printf("tours %d\n", n);
    for (int i = 0; i < n; ++i) {
        const NvcPatrolGroup_t *g = ptz->patrolGetGroup(i);
        if (!g) continue;
        printf("tour %d token=%s name=%s state=%d spots=", i, g->token, g->name, g->state);
        for (int j = 0; j < g->spotCnt; ++j) printf("%s%d/%d", j ? "," : "", g->spots[j].presetNo, g->spots[j].stayTime);
        printf("\n");
    }
}

// One PTZ action: 0 done, 2 bad argument, 6 refused.
int ptz_action(NvcPTZ *ptz, const std::string &what, const std::string &arg)
{
    std::vector<double> v;
    int rc;
    auto i = [&v](size_t k) { return static_cast<int>(v[k]); };
    if (what == "move" && numbers(arg, 4, v, true))
        rc = ptz->move(static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2]),
                       v.size() > 3 ? i(3) : 0);
    else if (what == "stop")
        rc = ptz->stop();
    else if (what == "absolute" && numbers(arg, 3, v))
        rc = ptz->absolutePositionMove(i(0), i(1), i(2));
    else if (what == "position") {
        int p = 0, t = 0, z = 0;
        rc = ptz->absolutePositionGet(p, t, z);
        if (rc == 0) printf("position pan=%d tilt=%d zoom=%d\n", p, t, z);
    } else if (what == "presets") {
        print_presets(ptz);
        rc = ptz->presetGetCnt() < 0 ? -1 : 0;
    } else if (what == "preset-add") {
        size_t comma = arg.find(',');
        if (comma == std::string::npos || !numbers(arg.substr(0, comma), 1, v)) return 2;
        rc = ptz->presetAdd(i(0), arg.substr(comma + 1).c_str());
    } else if ((what == "preset-goto" || what == "preset-remove") && numbers(arg, 1, v)) {
        if (ptz->presetGetCnt() < 0) return 6;
        int at = -1;
        for (int k = 0; k < ptz->presetGetCnt() && at < 0; ++k)
            if (ptz->presetGet(k)->presetNo == i(0)) at = k;
        rc = what == "preset-goto" ? ptz->presetLocate_presetNo(i(0)) : at < 0 ? -4 : ptz->presetRemove(at);
    } else if (what == "tours") {
        print_tours(ptz);
        rc = 0;
    } else if (what == "tour-create") {
        rc = ptz->patrolCreate();
        if (rc >= 0) printf("tour created id=%d\n", rc);
        rc = rc < 0 ? rc : 0;
    } else if (what == "tour-add" && numbers(arg, 3, v))
        rc = ptz->patrolAddPreset(i(0), i(1), i(2));
    else if (what == "tour-start")
        rc = ptz->patrolStart();
    else if (what == "tour-stop" && numbers(arg, 1, v))
        rc = ptz->patrolStop(i(0));
    else if (what == "tour-del" && numbers(arg, 1, v))
        rc = ptz->patrolDel(i(0));
    else
        return 2;
    printf("ptz %s%s%s result=%d\n", what.c_str(), arg.empty() ? "" : " ", arg.c_str(), rc);
    return rc < 0 ? 6 : 0;
}

int probe(const std::string &url, const std::string &ip, const std::string &user, const std::string &password,
          const Options &o)
{
    const bool pre_connect = o.pre_connect;
    const std::string &snapshot_file = o.snapshot_file;
    const bool pull = o.pull;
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
    print_encoders(dev);
    if (o.replay) {
        // The replay URI of each channel's first recording.
        for (int c = 0; c < dev.getChannelCnt(); ++c) {
            NvcChannel *ch = dev.getChannel(c);
            char token[128] = {}, uri[kStreamUrlSize] = {};
            int64_t from = 0, until = 0;
            if (ch && !ch->stream(0)) {
                // A channel of a one-camera device whose streams are on
                // channel 0: nothing to replay here.
                printf("replay %d: no stream\n", c);
                continue;
            }
            if (!ch || !ch->record() ||
                ch->record()->findRecordings(&from, &until, 0, token, sizeof token) != 0 ||
                ch->stream(0)->get_replay_rtsp_url(uri, token) != 0) {
                printf("replay %d: none (%d)\n", c, NvcError::getObject()->getErrno());
                ++failures;
                continue;
            }
            printf("replay %d recording=%s from=%lld until=%lld uri=%s\n", c, token, static_cast<long long>(from),
                   static_cast<long long>(until), uri);
        }
    }
    if (failures) return 4;
    int rc2 = 0;
    if (!o.set_time.empty() && (rc2 = set_clock(dev.getInfo(), o.set_time, o.zone)) != 0) return rc2;
    if (!o.set_dns.empty()) {
        std::string first = o.set_dns.substr(0, o.set_dns.find(','));
        std::string second = o.set_dns.find(',') == std::string::npos ? "" : o.set_dns.substr(o.set_dns.find(',') + 1);
        NvcNetwork *net = dev.getNetwork();
        int r = net ? net->setDns(false, first.c_str(), second.empty() ? nullptr : second.c_str()) : -3;
        char d1[16] = {}, d2[16] = {};
        if (r == 0) net->getDns(d1, d2);
        printf("dns set result=%d now %s %s\n", r, d1, d2);
        if (r != 0) return 6;
    }
    if (!o.set_network.empty() && (rc2 = set_network(dev.getNetwork(), o.set_network)) != 0) return rc2;
    if (!o.set_encoder.empty() && (rc2 = set_encoder(dev, o.set_encoder)) != 0) return rc2;
    if (!o.ptz.empty()) {
        NvcChannel *ch = dev.getChannel(o.ptz_channel);
        NvcPTZ *ptz = ch ? ch->ptz() : nullptr;
        if (!ptz) {
            printf("ptz: channel %d has none\n", o.ptz_channel);
            return 6;
        }
        for (const auto &a : o.ptz)
            if ((rc2 = ptz_action(ptz, a.first, a.second)) != 0) {
                if (rc2 == 2) fprintf(stderr, "bad argument for --%s: %s\n", a.first.c_str(), a.second.c_str());
                return rc2;
            }
    }
    return pull ? pull_alarms(dev) : 0;
}

}  // namespace

int main(int argc, char **argv)
{
    OvfNvc_Init();
    Nvc_Init(stderr);
    std::string url, ip, user, password_file, range, local_ip, ifname;
    bool password_stdin = false, disc = false;
    Options o;
    static const char *kPtzWithArg[] = {"move", "absolute", "preset-add", "preset-goto", "preset-remove", "tour-add",
                                        "tour-stop", "tour-del"};
    static const char *kPtzPlain[] = {"stop", "position", "presets", "tours", "tour-create", "tour-start"};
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
        else if (a == "--pre-connect") o.pre_connect = true;
        else if (a == "--pull") o.pull = true;
        else if (a == "--replay") o.replay = true;
        else if (a == "--snapshot") ok = next(o.snapshot_file);
        else if (a == "--set-time") ok = next(o.set_time);
        else if (a == "--set-dns") ok = next(o.set_dns);
        else if (a == "--set-network") ok = next(o.set_network);
        else if (a == "--set-encoder") ok = next(o.set_encoder);
        else if (a == "--zone" && (ok = next(num))) {
            char *end = nullptr;
            o.zone = strtof(num.c_str(), &end);
            ok = *end == '\0' && o.zone >= -12.75f && o.zone <= 14.0f;
            o.zone_given = true;
        } else if (a == "--ptz-channel" && (ok = next(num)))
            o.ptz_channel = atoi(num.c_str());
        else if (a == "--discover") disc = true;
        else if (a == "--range") ok = next(range);
        else if (a == "--local-ip") ok = next(local_ip);
        else if (a == "--interface") ok = next(ifname);
        else if (a == "--probe-port" && (ok = next(num))) probe_port = atoi(num.c_str());
        else if (a == "--timeout-ms" && (ok = next(num))) timeout_ms = atoi(num.c_str());
        else {
            ok = false;
            for (const char *w : kPtzWithArg)
                if (a == std::string("--") + w && (ok = next(num))) o.ptz.emplace_back(w, num);
            for (const char *w : kPtzPlain)
                if (a == std::string("--") + w && (ok = true)) o.ptz.emplace_back(w, "");
        }
        if (!ok) {
            usage();
            return 2;
        }
    }
    if (disc) return discover(range, probe_port, local_ip, timeout_ms, ifname);
    if (url.empty() || ip.empty() || (!o.set_time.empty() && !o.zone_given)) {
        usage();
        return 2;
    }
    std::string pw = read_password(password_file, password_stdin);
    int rc = probe(url, ip, user, pw, o);
    std::fill(pw.begin(), pw.end(), '\0');
    return rc;
}
