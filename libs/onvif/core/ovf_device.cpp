#include "core/ovf_device.h"

#include <csignal>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>

#include "core/ovf_call.h"
#include "core/ovf_event.h"
#include "core/ovf_ptz.h"
#include "core/ovf_venc.h"
#include "soap/devinfo.h"
#include "soap/ns1.h"
#include "soap/tds.h"
#include "soap/trt.h"

namespace {

void copy_text(char *dst, size_t size, const char *src)
{
    snprintf(dst, size, "%s", src ? src : "");
}

// The position of `token` among the first `count` entries, -1 when absent.
int token_position(const std::string *list, int count, const std::string &token)
{
    for (int j = 0; j < count; ++j)
        if (list[j] == token) return j;
    return -1;
}

// The number a "VideoSourceConfigurationToken<N>" token carries, else 0.
int source_conf_number(const std::string &token)
{
    int n = 0;
    return sscanf(token.c_str(), "VideoSourceConfigurationToken%d", &n) == 1 ? n : 0;
}

}  // namespace

void ovf_correct_uri(const char *device_ip, const char *uri, char *out, size_t size)
{
    if (!out || size == 0) return;
    out[0] = '\0';
    if (!uri || !device_ip || !device_ip[0]) return;
    const char *sep = strstr(uri, "://");
    if (!sep) return;
    const char *host = sep + 3;
    const char *slash = strchr(host, '/');
    if (!slash) return;
    std::string hostport(host, static_cast<size_t>(slash - host));
    if (hostport.size() > 39 || hostport.empty() || !isdigit(static_cast<unsigned char>(hostport[0]))) return;
    // Credentials in the authority ("user:pass@host") are not an address to rewrite.
    if (hostport.find('@') != std::string::npos) return;
    std::string h = hostport, port;
    size_t colon = hostport.find(':');
    if (colon != std::string::npos) {
        h = hostport.substr(0, colon);
        port = hostport.substr(colon + 1);
        for (char c : port)
            if (!isdigit(static_cast<unsigned char>(c))) return;
    }
    if (!ovf_ipAddRes(h.c_str()) || h == device_ip) return;
    std::string fixed(uri, static_cast<size_t>(host - uri));
    fixed += device_ip;
    if (!port.empty()) fixed += ":" + port;
    fixed += slash;
    if (fixed.size() >= size) return;
    memcpy(out, fixed.c_str(), fixed.size() + 1);
}

OvfNvcInfo::OvfNvcInfo(ovfTargetInfo_s *target, const char *device_addr)
{
    copy_text(m_ip, sizeof m_ip, target ? target->ip : "");
    copy_text(m_serviceAddr, sizeof m_serviceAddr, device_addr);
    copy_text(m_name, sizeof m_name, target ? target->name : "");
    snprintf(m_type, sizeof m_type, "%s",
             target && strstr(target->types, "tdn:NetworkVideoTransmitter") ? "IPC" : "DEVICE");
    m_target = target;
    if (!target) return;
    OvfCall c(target, "OvfNvcInfo");
    if (!c.s) return;
    _tds__GetDeviceInformation req{};
    _tds__GetDeviceInformationResponse resp{};
    int rc = zksoap_call___tds__GetDeviceInformation(c.s, device_addr, nullptr, &req, &resp);
    if (rc != 0 || ovf_has_fault(c.s)) {
        c.fail("GetDeviceInformation", rc);
        m_read = ovf_err_convert(c.s);
        return;
    }
    copy_text(m_hardware, sizeof m_hardware, resp.HardwareId);
    copy_text(m_serial, sizeof m_serial, resp.SerialNumber);
    copy_text(m_firmware, sizeof m_firmware, resp.FirmwareVersion);
    copy_text(m_manufacturer, sizeof m_manufacturer, resp.Manufacturer);
    copy_text(m_model, sizeof m_model, resp.Model);
    m_read = 0;
}

OvfNvcDevice::OvfNvcDevice(const ovfTargetInfo_s *target)
{
    m_target = target ? *target : ovfTargetInfo_s{};
    m_target.next = nullptr;
    copy_text(m_protocol, sizeof m_protocol, "onvif");
    m_userName[0] = m_password[0] = '\0';
    m_connectTid = 0;
}

OvfNvcDevice::~OvfNvcDevice()
{
    dropChannels();
    NvcDevice::disconnect();
    if (m_connectTid) NvcError::destroyError(m_connectTid);
    memset(m_target.password, 0, sizeof m_target.password);
    memset(m_password, 0, sizeof m_password);
}

void OvfNvcDevice::dropChannels()
{
    for (int i = 0; i < kDeviceMaxChannels; ++i) {
        delete m_channels[i];
        m_channels[i] = nullptr;
    }
    m_channelCnt = 0;
}

int OvfNvcDevice::setupServiceUrl(const char *address, const char *service_url)
{
    copy_text(m_target.ip, sizeof m_target.ip, address);
    copy_text(m_target.service_url, sizeof m_target.service_url, service_url);
    return 0;
}

int OvfNvcDevice::correct_XAddr_for_capabilities(const char *xaddr, char *out, int size)
{
    if (!out || size <= 0) return 0;
    out[0] = '\0';
    if (!xaddr || !strstr(xaddr, "http://")) return 0;
    ovf_correct_uri(m_target.ip, strstr(xaddr, "http://"), out, static_cast<size_t>(size));
    if (!out[0]) {
        // Not to be changed: the device's own address is kept as it came.
        const char *host = strstr(xaddr, "http://") + 7;
        size_t hl = strcspn(host, ":/");
        if (hl == strlen(m_target.ip) && strncmp(host, m_target.ip, hl) == 0 && strchr(host, '/'))
            snprintf(out, static_cast<size_t>(size), "%s", xaddr);
    }
    return 0;
}

int OvfNvcDevice::buildCapabilities()
{
    OvfCall c(&m_target, "buildCapabilities");
    if (!c.s) return -1;
    c.s->recv_timeout = 1000;
    _tds__GetCapabilities req{0};
    _tds__GetCapabilitiesResponse resp{};
    int rc = zksoap_call___tds__GetCapabilities(c.s, m_target.service_url, nullptr, &req, &resp);
    if (rc != 0 || ovf_has_fault(c.s)) {
        c.fail("GetCapabilities", rc);
        m_xaddrDevice = m_xaddrEvents = m_xaddrImaging = m_xaddrMedia = m_xaddrAnalytics = m_xaddrPtz =
            m_xaddrSearch = m_xaddrReplay = m_target.service_url;
        return ovf_err_convert(c.s);
    }
    const tt__Capabilities *cap = resp.Capabilities;
    if (!cap) return 0;
    memset(m_cap, 0, sizeof m_cap);
    auto take = [this](const char *xaddr, std::string &dst) {
        if (!xaddr) return;
        char fixed[256];
        correct_XAddr_for_capabilities(xaddr, fixed, sizeof fixed);
        dst = fixed[0] ? fixed : xaddr;
    };
    if (cap->Analytics) {
        m_cap[CAP_ANALYTICS_RULES] = cap->Analytics->RuleSupport ? 1 : 0;
        take(cap->Analytics->XAddr, m_xaddrAnalytics);
    }
    if (cap->Device) {
        m_cap[CAP_DEVICE] = 1;
        take(cap->Device->XAddr, m_xaddrDevice);
    }
    if (cap->Events && cap->Events->XAddr) {
        m_cap[CAP_EVENTS] = 1;
        take(cap->Events->XAddr, m_xaddrEvents);
    }
    if (cap->Imaging) {
        m_cap[CAP_IMAGING] = 1;
        take(cap->Imaging->XAddr, m_xaddrImaging);
    }
    if (cap->Media) {
        m_cap[CAP_MEDIA] = 1;
        take(cap->Media->XAddr, m_xaddrMedia);
    }
    if (cap->PTZ) {
        m_cap[CAP_PTZ] = 1;
        take(cap->PTZ->XAddr, m_xaddrPtz);
    }
    if (cap->Extension && cap->Extension->Search) {
        m_cap[CAP_RECORDING] = 1;
        take(cap->Extension->Search->XAddr, m_xaddrSearch);
    }
    if (cap->Extension && cap->Extension->Replay) {
        m_cap[CAP_RECORDING] = 1;
        take(cap->Extension->Replay->XAddr, m_xaddrReplay);
    }
    return 0;
}

const int *OvfNvcDevice::getCapabilities()
{
    buildCapabilities();
    return m_cap;
}

NvcInfo *OvfNvcDevice::getInfo()
{
    if (!m_info) {
        if (buildCapabilities() != 0) return nullptr;
        m_info = new OvfNvcInfo(&m_target, m_xaddrDevice.c_str());
    }
    return m_info;
}

int OvfNvcDevice::connect(const char *user, const char *password, int pre_connect)
{
    disconnect();
    dropChannels();
    m_connectTid = common_get_thread_id();
    if (user) {
        // Whole or not at all: a name or password cut short would be
        // another account's, or a wrong password the device counts.
        if (storeCredentials(user, password) != 0) return NVCERR_BADPARAM;
        if (ovf_target_set_credentials(&m_target, m_userName, m_password) != 0) return NVCERR_BADPARAM;
    }
    // Tokens are stamped with the device's clock, read first: a device
    // whose clock is off by more than its token window refuses ours.
    if (m_target.username[0]) ovf_sync_clock(&m_target);
    int rc = buildCapabilities();
    if (rc == NVCERR_WRONG_PASSWD && clockMovedSinceRead()) rc = buildCapabilities();
    if (rc != 0) {
        ZKLOG("buildCapabilities failed: %d\n", rc);
        return rc;
    }
    if (pre_connect) return 0;
    m_info = new OvfNvcInfo(&m_target, m_xaddrDevice.c_str());
    if (static_cast<OvfNvcInfo *>(m_info)->readResult() == NVCERR_WRONG_PASSWD && clockMovedSinceRead()) {
        delete m_info;
        m_info = new OvfNvcInfo(&m_target, m_xaddrDevice.c_str());
    }
    if (static_cast<OvfNvcInfo *>(m_info)->readResult() == NVCERR_WRONG_PASSWD) {
        // A device that answers GetCapabilities to anyone refuses the
        // credentials here: no profile is read with them.
        delete m_info;
        m_info = nullptr;
        return NVCERR_WRONG_PASSWD;
    }
    std::string manufacturer = m_info->getManufacture();
    for (char &ch : manufacturer) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    rc = mediaProfileParseVendor(manufacturer);
    if (rc != 0) rc = media2ProfileParse();
    if (rc != 0) rc = mediaProfileParse(0);
    if (rc != 0) {
        ZKLOG("no channels from the media profiles: %d\n", rc);
        delete m_info;
        m_info = nullptr;
        return rc;
    }
    // The log answers "not supported" until its ONVIF class replaces it.
    m_event = new OvfNvcEvent(&m_target, m_xaddrEvents.c_str());
    m_analytics = new OvfNvcAnalytics(&m_target, m_xaddrAnalytics.c_str(), m_xaddrMedia.c_str());
    m_user = new OvfNvcUser(&m_target, m_xaddrDevice.c_str());
    m_network = new OvfNvcNetwork(&m_target, m_xaddrDevice.c_str());
    m_log = new NvcLog();
    m_maintenance = new OvfNvcMaintenance(&m_target, m_xaddrDevice.c_str());
    return 0;
}

bool OvfNvcDevice::clockMovedSinceRead()
{
    // A refusal right after the clock was read is a wrong password unless
    // the clock has been set since: only then is the request worth another
    // try (a wrong password is not sent twice for nothing).
    int64_t before = m_target.clockOffset();
    if (ovf_sync_clock(&m_target) != 0) return false;
    int64_t d = m_target.clockOffset() - before;
    return d > 2 || d < -2;
}

int OvfNvcDevice::mediaProfileParseVendor(const std::string &manufacturer)
{
    // The whole text decides: "DAHUA TECHNOLOGY" is not "DAHUA".  The
    // other makers' hooks have nothing of their own to do (-1).
    if (manufacturer != "DAHUA" && manufacturer != "UNIVIEW") return -1;
    return mediaProfileParseUniview();
}

int OvfNvcDevice::mediaProfileParseUniview()
{
    if (m_xaddrMedia.empty()) return -1;
    OvfCall c(&m_target, "__mediaProfileParseUniview");
    if (!c.s) return -1;
    c.s->recv_timeout = 1000;
    // These recorders answer the video source list at their Media 2
    // address.
    const std::string media2_addr = m_xaddrMedia + "2";
    _trt__GetVideoSources vreq{};
    _trt__GetVideoSourcesResponse vresp{};
    int rc = zksoap_call___trt__GetVideoSources(c.s, media2_addr.c_str(), nullptr, &vreq, &vresp);
    if (rc != 0 || ovf_has_fault(c.s)) {
        c.fail("GetVideoSources", rc);
        return ovf_err_convert(c.s);
    }
    // Channel numbers are the recorder's inputs in its own order, also for
    // inputs that have no profile.
    std::vector<std::string> sources;
    for (int i = 0; i < vresp.__sizeVideoSources && vresp.VideoSources; ++i)
        if (vresp.VideoSources[i].token && vresp.VideoSources[i].token[0])
            sources.push_back(vresp.VideoSources[i].token);
    if (sources.empty()) return -1;
    ONVIF_RE_DIGEST_SOAP(c.s, &m_target);
    _trt__GetProfiles req{};
    _trt__GetProfilesResponse resp{};
    rc = zksoap_call___trt__GetProfiles(c.s, m_xaddrMedia.c_str(), nullptr, &req, &resp);
    if (rc != 0 || ovf_has_fault(c.s)) {
        c.fail("GetProfiles", rc);
        return ovf_err_convert(c.s);
    }
    std::vector<ProfileIn> in;
    for (int i = 0; i < resp.__sizeProfiles; ++i) {
        const tt__Profile &p = resp.Profiles[i];
        const tt__SourceConfiguration *vs = p.VideoSourceConfiguration;
        if (!vs || !vs->token || !vs->SourceToken || !p.token) continue;
        ProfileIn pi;
        pi.name = p.Name ? p.Name : "";
        pi.token = p.token;
        pi.vsConfToken = vs->token;
        pi.sourceToken = vs->SourceToken;
        if (p.VideoEncoderConfiguration && p.VideoEncoderConfiguration->token)
            pi.vencToken = p.VideoEncoderConfiguration->token;
        if (p.AudioEncoderConfiguration && p.AudioEncoderConfiguration->token)
            pi.aencToken = p.AudioEncoderConfiguration->token;
        in.push_back(pi);
    }
    return buildChannels(in, sources);
}

int OvfNvcDevice::buildChannels(const std::vector<ProfileIn> &in, const std::vector<std::string> &sources)
{
    const std::string media2_addr = m_xaddrMedia + "2";
    dropChannels();
    m_profiles.clear();
    // Fixed channel numbers: the sources' positions.
    int count = 0;
    for (const std::string &src : sources) {
        if (count >= kDeviceMaxChannels) break;
        m_vsTokenList[count++] = src;
    }
    // A channel with its recording search and, with a PTZ service, its PTZ
    // object (on the channel's first profile; focus on its video source).
    auto open_channel = [this](int ch, const std::string &source, const std::string &profile,
                               const std::string &vs_conf, const std::string &venc, const std::string &name,
                               bool with_ptz) {
        ChannelProfiles cp;
        cp.channel = ch;
        cp.videoSourceToken = source;
        cp.profileToken = profile;
        cp.configToken = vs_conf;
        cp.name = name;
        m_profiles[ch] = cp;
        auto *record = new OvfNvcRecord(&m_target, m_xaddrSearch.c_str(), source.c_str());
        NvcPTZ *ptz = with_ptz && m_cap[CAP_PTZ] ? new OvfNvcPTZ(&m_target, profile.c_str(), source.c_str(),
                                                                 m_xaddrPtz.c_str(), m_xaddrImaging.c_str())
                                                 : nullptr;
        m_channels[ch] = new OvfNvcChannel(&m_target, m_xaddrImaging.c_str(), m_xaddrMedia.c_str(), source.c_str(),
                                           venc.c_str(), profile.c_str(), ptz, record, vs_conf.c_str());
    };
    // One stream counter over the whole recorder: each stream's number is
    // its profile's place among the profiles of listed sources, which is
    // also the configuration its Media 2 encoder reads.
    int counter = 0;
    for (const ProfileIn &p : in) {
        const int ch = token_position(m_vsTokenList, count, p.sourceToken);
        if (ch < 0) continue;  // a source the device did not list
        ++counter;
        if (!m_channels[ch]) open_channel(ch, p.sourceToken, p.token, p.vsConfToken, p.vencToken, p.name, true);
        ChannelProfiles &cp = m_profiles[ch];
        StreamProfiles sp;
        sp.stream = counter - 1;
        sp.profileToken = p.token;
        sp.videoEncoderToken = p.vencToken;
        sp.audioEncoderToken = p.aencToken;
        sp.sourceConfNumber = source_conf_number(p.vsConfToken);
        if (m_channels[ch]->streamCount() >= kChannelMaxStreams) {
            ZKLOG("a fifth stream of channel %d (profile %s) left out\n", ch, p.token.c_str());
            continue;
        }
        auto *stream = new OvfNvcStream(&m_target, p.token.c_str(), m_xaddrMedia.c_str(), ch, m_xaddrReplay.c_str(),
                                        sp.sourceConfNumber);
        // Media 2 requests go to the Media 2 address, where these recorders
        // serve them.
        NvcVenc *venc = m_cap[CAP_MEDIA] ? new OvfNvcVenc2(&m_target, media2_addr.c_str(), p.token.c_str(),
                                                           p.vencToken.c_str(), p.aencToken.c_str(), sp.stream)
                                         : nullptr;
        if (m_channels[ch]->add(stream, venc, nullptr) != 0) {
            delete stream;
            delete venc;
            continue;
        }
        cp.streams.push_back(sp);
    }
    // A listed source without any profile keeps its channel number: a
    // placeholder channel whose one stream names the source (no PTZ and no
    // encoder: no profile drives them).
    for (int ch = 0; ch < count; ++ch) {
        if (m_channels[ch]) continue;
        const std::string &src = m_vsTokenList[ch];
        open_channel(ch, src, src, src, "", src, false);
        StreamProfiles sp;
        sp.profileToken = src;
        m_profiles[ch].streams.push_back(sp);
        m_channels[ch]->add(new OvfNvcStream(&m_target, src.c_str(), m_xaddrMedia.c_str(), ch, m_xaddrReplay.c_str(),
                                             0),
                            nullptr, nullptr);
    }
    m_channelCnt = count;
    return count > 0 ? 0 : -1;
}

int OvfNvcDevice::media2ProfileParse()
{
    if (m_xaddrMedia.empty()) return -1;
    OvfCall c(&m_target, "__media2ProfileParse");
    if (!c.s) return -1;
    c.s->recv_timeout = 1000;
    std::string media2 = m_xaddrMedia + "2";
    _ns1__GetProfiles req{};
    _ns1__GetProfilesResponse resp{};
    int rc = zksoap_call___ns1__GetProfiles(c.s, media2.c_str(), nullptr, &req, &resp);
    if (rc != 0 || ovf_has_fault(c.s)) {
        c.fail("GetProfiles (Media 2)", rc);
        return ovf_err_convert(c.s);
    }
    std::vector<ProfileIn> in;
    for (int i = 0; i < resp.__sizeProfiles; ++i) {
        const ns1__MediaProfile &p = resp.Profiles[i];
        if (!p.Configurations || !p.Configurations->VideoSource) {
            ZKLOG("profile without a video source: Media 2 parse refused\n");
            return NVCERR_FUNC_NOT_SUPPORT;
        }
        const tt__SourceConfiguration *vs = p.Configurations->VideoSource;
        if (!vs->token || !p.token) continue;
        ProfileIn pi;
        pi.name = p.Name ? p.Name : "";
        pi.token = p.token;
        pi.vsConfToken = vs->token;
        pi.sourceToken = vs->SourceToken ? vs->SourceToken : "";
        if (p.Configurations->VideoEncoder && p.Configurations->VideoEncoder->token)
            pi.vencToken = p.Configurations->VideoEncoder->token;
        if (p.Configurations->AudioEncoder && p.Configurations->AudioEncoder->token)
            pi.aencToken = p.Configurations->AudioEncoder->token;
        pi.replyIndex = i;
        in.push_back(pi);
    }
    return buildMedia2Channels(in);
}

int OvfNvcDevice::buildMedia2Channels(const std::vector<ProfileIn> &in)
{
    const std::string media2_addr = m_xaddrMedia + "2";
    dropChannels();
    m_profiles.clear();
    // The profile map: a channel per video source configuration, its first
    // profile the main stream and every further one the sub stream.
    int count = 0;
    for (const ProfileIn &p : in) {
        StreamProfiles sp;
        sp.profileToken = p.token;
        sp.videoEncoderToken = p.vencToken;
        sp.audioEncoderToken = p.aencToken;
        sp.sourceConfNumber = source_conf_number(p.vsConfToken);
        const int ch = token_position(m_vsTokenList, count, p.vsConfToken);
        if (ch >= 0) {
            sp.stream = 1;
            m_profiles[ch].streams.push_back(sp);
            continue;
        }
        if (count >= kDeviceMaxChannels) {
            ZKLOG("more than %d video sources: profile %s left out\n", kDeviceMaxChannels, p.token.c_str());
            continue;
        }
        m_vsTokenList[count] = p.vsConfToken;
        ChannelProfiles cp;
        cp.channel = count;
        cp.videoSourceToken = p.sourceToken;
        cp.profileToken = p.token;
        cp.configToken = p.vsConfToken;
        cp.name = p.name;
        sp.stream = 0;
        cp.streams.push_back(sp);
        m_profiles[count] = cp;
        ++count;
    }
    // Two or three video sources are the lenses of one camera: every stream
    // goes to channel 0 (each source still has its channel, for its PTZ and
    // recordings).  One source, or four and more (a recorder), keep a
    // channel each.
    const bool one_channel = count == 2 || count == 3;
    if (one_channel) zk_log("__media2ProfileParse", "Only One Channel...\n");
    // The objects, by video source.
    count = 0;
    for (const ProfileIn &p : in) {
        if (p.sourceToken.empty()) continue;
        int pos = token_position(m_vsTokenList, count, p.sourceToken);
        if (pos < 0) {
            if (count >= kDeviceMaxChannels) continue;
            pos = count++;
            m_vsTokenList[pos] = p.sourceToken;
            auto *record = new OvfNvcRecord(&m_target, m_xaddrSearch.c_str(), p.sourceToken.c_str());
            NvcPTZ *ptz = m_cap[CAP_PTZ] ? new OvfNvcPTZ(&m_target, p.token.c_str(), p.sourceToken.c_str(),
                                                         m_xaddrPtz.c_str(), m_xaddrImaging.c_str())
                                         : nullptr;
            m_channels[pos] = new OvfNvcChannel(&m_target, m_xaddrImaging.c_str(), m_xaddrMedia.c_str(),
                                                p.sourceToken.c_str(), p.vencToken.c_str(), p.token.c_str(), ptz,
                                                record, p.vsConfToken.c_str());
        }
        NvcChannel *owner = one_channel && m_channels[0] ? m_channels[0] : m_channels[pos];
        if (owner->streamCount() >= kChannelMaxStreams) {
            ZKLOG("a fifth stream of channel %d (profile %s) left out\n", one_channel ? 0 : pos, p.token.c_str());
            continue;
        }
        auto *stream = new OvfNvcStream(&m_target, p.token.c_str(), m_xaddrMedia.c_str(), pos, m_xaddrReplay.c_str(),
                                        source_conf_number(p.vsConfToken));
        // Without an audio encoder the video encoder's token stands in.
        const std::string &audio = p.aencToken.empty() ? p.vencToken : p.aencToken;
        NvcVenc *venc = m_cap[CAP_MEDIA] ? new OvfNvcVenc2(&m_target, media2_addr.c_str(), p.token.c_str(),
                                                           p.vencToken.c_str(), audio.c_str(), p.replyIndex)
                                         : nullptr;
        if (owner->add(stream, venc, nullptr) != 0) {
            delete stream;
            delete venc;
        }
    }
    m_channelCnt = count;
    return count > 0 ? 0 : -1;
}

int OvfNvcDevice::mediaProfileParse(int)
{
    if (m_xaddrMedia.empty()) return -1;
    OvfCall c(&m_target, "__mediaProfileParse");
    if (!c.s) return -1;
    c.s->recv_timeout = 1000;
    _trt__GetProfiles req{};
    _trt__GetProfilesResponse resp{};
    int rc = zksoap_call___trt__GetProfiles(c.s, m_xaddrMedia.c_str(), nullptr, &req, &resp);
    if (rc != 0 || ovf_has_fault(c.s)) {
        c.fail("GetProfiles", rc);
        return ovf_err_convert(c.s);
    }
    std::vector<ProfileIn> in;
    for (int i = 0; i < resp.__sizeProfiles; ++i) {
        const tt__Profile &p = resp.Profiles[i];
        const tt__SourceConfiguration *vs = p.VideoSourceConfiguration;
        if (!vs || !vs->token || !p.token) continue;
        ProfileIn pi;
        pi.name = p.Name ? p.Name : "";
        pi.token = p.token;
        pi.vsConfToken = vs->token;
        pi.sourceToken = vs->SourceToken ? vs->SourceToken : "";
        if (p.VideoEncoderConfiguration && p.VideoEncoderConfiguration->token)
            pi.vencToken = p.VideoEncoderConfiguration->token;
        if (p.AudioEncoderConfiguration && p.AudioEncoderConfiguration->token)
            pi.aencToken = p.AudioEncoderConfiguration->token;
        in.push_back(pi);
    }
    return buildNamedChannels(in);
}

namespace {

// The number behind "SubStream" in a profile name ("SubStream2" is 2),
// read where the word stands; false without one.
bool sub_stream_number(const std::string &name, int *n)
{
    size_t at = name.find("SubStream");
    return at != std::string::npos && sscanf(name.c_str() + at, "SubStream%d", n) == 1;
}

}  // namespace

int OvfNvcDevice::buildNamedChannels(const std::vector<ProfileIn> &in)
{
    // Recorders and cameras name their Media profiles after their streams:
    // one camera's "MainStream" with "SubStream" or "SubStream1",
    // "SubStream2"; a recorder's "MainStream" per input, each followed by
    // the "SubStream<N>" of input N.  Profiles named otherwise are grouped
    // by their video source configuration.
    std::map<int, ChannelProfiles> channels;
    auto channel_of = [](int ch, const ProfileIn &p) {
        ChannelProfiles cp;
        cp.channel = ch;
        cp.videoSourceToken = p.sourceToken;
        cp.profileToken = p.token;
        cp.configToken = p.vsConfToken;
        cp.name = p.name;
        return cp;
    };
    auto stream_of = [](const ProfileIn &p, int number) {
        StreamProfiles sp;
        sp.stream = number;
        sp.profileToken = p.token;
        sp.videoEncoderToken = p.vencToken;
        sp.audioEncoderToken = p.aencToken;
        sp.sourceConfNumber = source_conf_number(p.vsConfToken);
        return sp;
    };
    const bool one_camera =
        !in.empty() && (in[0].name == "MainStream" || in[0].name == "mainStream") && (in.size() == 2 || in.size() == 3);
    if (one_camera) {
        int n = 1;
        for (size_t i = 0; i < in.size(); ++i) {
            if (i > 0 && in.size() == 3) sub_stream_number(in[i].name, &n);
            auto it = channels.find(0);
            if (it == channels.end())
                channels[0] = channel_of(0, in[i]);
            else
                it->second.name = in[i].name;
            channels[0].streams.push_back(stream_of(in[i], n - 1));
            ++n;
        }
    } else {
        int next = 0, counter = 1;
        for (const ProfileIn &p : in) {
            if (p.name.find("MainStream") != std::string::npos) {
                if (next < kDeviceMaxChannels) {
                    channels[next] = channel_of(next, p);
                    channels[next].streams.push_back(stream_of(p, 0));
                    ++next;
                }
                counter = 1;
                continue;
            }
            int input = 0;
            if (!sub_stream_number(p.name, &input)) continue;
            auto it = channels.find(input - 1);
            if (it == channels.end()) continue;  // no main stream of that input yet
            ++counter;
            it->second.streams.push_back(stream_of(p, counter - 1));
        }
    }
    if (channels.empty()) {
        // By video source configuration: its first profile is the main
        // stream, every further one the sub stream.
        int count = 0;
        for (const ProfileIn &p : in) {
            int ch = -1;
            for (int j = 0; j < count && ch < 0; ++j)
                if (m_vsTokenList[j] == p.vsConfToken) ch = j;
            if (ch >= 0) {
                channels[ch].streams.push_back(stream_of(p, 1));
                continue;
            }
            if (count >= kDeviceMaxChannels) {
                ZKLOG("more than %d video sources: profile %s left out\n", kDeviceMaxChannels, p.token.c_str());
                continue;
            }
            m_vsTokenList[count] = p.vsConfToken;
            channels[count] = channel_of(count, p);
            channels[count].streams.push_back(stream_of(p, 0));
            ++count;
        }
    }
    return buildChannelsFrom(channels);
}

int OvfNvcDevice::buildChannelsFrom(const std::map<int, ChannelProfiles> &channels)
{
    dropChannels();
    m_profiles.clear();
    int count = 0;
    for (const auto &[ch, in] : channels) {
        if (ch < 0 || ch >= kDeviceMaxChannels) continue;
        ChannelProfiles cp = in;
        cp.streams.clear();
        auto *record = new OvfNvcRecord(&m_target, m_xaddrSearch.c_str(), in.videoSourceToken.c_str());
        NvcPTZ *ptz = m_cap[CAP_PTZ] ? new OvfNvcPTZ(&m_target, in.profileToken.c_str(), in.videoSourceToken.c_str(),
                                                     m_xaddrPtz.c_str(), m_xaddrImaging.c_str())
                                     : nullptr;
        const std::string first_venc = in.streams.empty() ? std::string() : in.streams[0].videoEncoderToken;
        m_channels[ch] = new OvfNvcChannel(&m_target, m_xaddrImaging.c_str(), m_xaddrMedia.c_str(),
                                           in.videoSourceToken.c_str(), first_venc.c_str(), in.profileToken.c_str(),
                                           ptz, record, in.configToken.c_str());
        for (const StreamProfiles &sp : in.streams) {
            if (m_channels[ch]->streamCount() >= kChannelMaxStreams) {
                ZKLOG("a fifth stream of channel %d (profile %s) left out\n", ch, sp.profileToken.c_str());
                continue;
            }
            auto *stream = new OvfNvcStream(&m_target, sp.profileToken.c_str(), m_xaddrMedia.c_str(), ch,
                                            m_xaddrReplay.c_str(), sp.sourceConfNumber);
            NvcVenc *venc = m_cap[CAP_MEDIA] ? new OvfNvcVenc(&m_target, m_xaddrMedia.c_str(), sp.profileToken.c_str(),
                                                              sp.videoEncoderToken.c_str(),
                                                              sp.audioEncoderToken.c_str())
                                             : nullptr;
            if (m_channels[ch]->add(stream, venc, nullptr) != 0) {
                delete stream;
                delete venc;
                continue;
            }
            cp.streams.push_back(sp);
        }
        m_profiles[ch] = cp;
        count = ch + 1;
    }
    m_channelCnt = count;
    return count > 0 ? 0 : -1;
}

int OvfNvc_Init()
{
    signal(SIGPIPE, SIG_IGN);
    return 0;
}
