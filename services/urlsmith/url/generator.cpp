/*
 * Chooses media servers for a device and builds the URL that a player or publisher opens. GenURL,
 * GenStorageURL and GenRTMPPushURL check the device id, select a server through selectLevel and
 * assemble the URL from that server's fields; GenP2P returns the selection and a token without a
 * URL. A token is made before the URL that carries it, and a short one goes through
 * announcedShortToken, which has the server accept it first. The option map travels along the
 * whole path and may change on the way: secondLevelURL stores inner_addr in it for the token code
 * to read.
 */
#include "urlsmith/url/generator.h"

#include <cerrno>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "jsonint/json_int.h"
#include "log/log.h"
#include "urlsmith/config/config.h"
#include "utils/encoding.h"
#include "utils/play_mode.h"
#include "urlsmith/selector/selector.h"
#include "urlsmith/url/clients.h"

namespace urlsmith::url {

using register_center::DUVHostNode;
using svc::Error;

namespace {

std::string opt(const OptionMap &o, const std::string &k)
{
    auto it = o.find(k);
    return it == o.end() ? std::string() : it->second;
}

// Reads the whole text as a decimal number or gives 0: "25" is 25 and "-5" is -5, while "25x",
// "abc" and a value beyond 64 bits all become 0. errno is cleared first because strtoll sets it on
// overflow but never resets it.
int64_t lenientInt(const std::string &s)
{
    if (s.empty()) return 0;
    char *end = nullptr;
    errno = 0;
    long long v = std::strtoll(s.c_str(), &end, 10);
    return (errno != 0 || *end != '\0') ? 0 : v;
}

std::string hostPort(const std::string &host, int64_t port) { return host + ":" + std::to_string(port); }

}  // namespace

// ---- requests to media servers ----

Error GetURLFromDUV(const std::string &deviceID, int64_t channelID, svc::PlayMode mode,
                    const std::string &httpAddr, const std::string &token, const OptionMap &o, std::string &url,
                    std::string &innerURL)
{
    const auto key = [&] { return deviceID + "-" + std::to_string(channelID); };
    const config::RequestSettings s = config::RequestSnapshot();
    // Talk is the fallback for a mode not matched below. Each tag must begin with the eight
    // characters "[remote]", since the failure log cuts them off with substr(8):
    // "[remote]GetLiveURL" becomes "GetLiveURL".
    std::string route = "get_talk_url", tag = "[remote]GetTalkURL";
    if (mode == svc::PlayMode::live) route = "get_live_url", tag = "[remote]GetLiveURL";
    else if (mode == svc::PlayMode::vod) route = "get_vod_url", tag = "[remote]GetVodURL";
    else if (mode == svc::PlayMode::down) route = "get_download_url", tag = "[remote]GetDownloadURL";

    nlohmann::ordered_json req;
    req["device_id"] = deviceID;
    req["channel_id"] = channelID;
    req["access_mode"] = opt(o, "access_protocol");
    req["protocol_type"] = opt(o, "protocol_type");
    std::string tenant;
    // In local mode no lookup is made and tenant_id goes out empty. Otherwise a failed lookup,
    // already logged by GetTenantID, ends the request before the media server hears of it.
    if (!s.LocalMode) {
        Error err = GetTenantID(deviceID, tenant);
        if (err.failed()) return err;
    }
    std::string linkKey;
    if (Error err = CreateSessionLinkKey(linkKey); err.failed()) {
        svc::log::Warnf("%s failed, %s, %s", tag.c_str(), key().c_str(), err.c_str());
        return err;
    }
    req["link_key"] = linkKey;
    const std::string inner = opt(o, "inner_addr");
    // A value of a single character counts as no address and is sent as empty text.
    req["inner_addr"] = inner.size() > 1 ? inner : std::string();
    req["user_id"] = opt(o, "user_id");
    req["tenant_id"] = tenant;
    int64_t expire = s.URL.ExpireSeconds;
    // Just live requests let the option replace the configured lifetime. Text that isn't a number,
    // such as "1h", is sent as 0 here rather than failing.
    if (mode == svc::PlayMode::live && !opt(o, "url_expire_seconds").empty()) expire = lenientInt(opt(o, "url_expire_seconds"));
    req["url_expire_seconds"] = expire;
    req["url_once"] = s.URL.EnableOnce;
    req["url_token"] = token;
    // When URLs are made locally, this request serves to announce the token, and the server is
    // told not to build a URL.
    req["need_create_url"] = !s.URL.EnableLocalCreateURL;
    if (svc::IsRecording(mode)) {
        // Both kinds send the same keys, with those of the other kind blank or 0: by time the span
        // is filled in, by anything else file and start_pos. record_type also needs vod mode and
        // the option to be present.
        const bool byTime = opt(o, "play_type") == "time";
        req["start_time"] = byTime ? opt(o, "start_time") : "";
        req["end_time"] = byTime ? opt(o, "end_time") : "";
        req["record_type"] = (byTime && mode == svc::PlayMode::vod && o.count("record_type")) ? opt(o, "record_type") : "";
        req["file"] = byTime ? "" : opt(o, "file_path");
        req["start_pos"] = byTime ? 0 : lenientInt(opt(o, "start_pos"));
        req[mode == svc::PlayMode::vod ? "vod_type" : "download_type"] = opt(o, "play_type");
    } else if (mode == svc::PlayMode::live) {
        req["stream_type"] = lenientInt(opt(o, "stream_type"));
    }

    nlohmann::json reply;
    // Kept: sent twice, the server learns the same token twice.
    Error err = PostJSON(httpAddr, "/v1/paas/media/device/" + route, req, &reply, nullptr, true);
    if (err.ok()) {
        // The server's own verdict: only code 1000 means it took the token.
        const auto code = reply.find("code");
        if (code == reply.end() || qorv::JsonInt<int64_t>(*code) != 1000) {
            const std::string msg = reply.value("msg", std::string());
            err = svc::Errorf("media server refused the request, code %s, msg %s",
                              code == reply.end() ? "none" : code->dump().c_str(), msg.substr(0, 200).c_str());
        }
    }
    if (err.failed()) {
        svc::log::Warnf("%s failed, [GetDUVClient]%s, key %s, %s", tag.c_str(), tag.substr(8).c_str(), key().c_str(),
                        err.c_str());
        return err;
    }
    url.clear();
    innerURL.clear();
    // An absent or non-text URL is left empty and the call still succeeds, because a caller that
    // only announces a token needs none. secondLevelURL tests for the empty URL itself.
    if (auto d = reply.find("data"); d != reply.end() && d->is_object()) {
        if (auto u = d->find("url"); u != d->end() && u->is_string()) url = u->get<std::string>();
        if (auto u = d->find("inner_url"); u != d->end() && u->is_string()) innerURL = u->get<std::string>();
    }
    if (svc::log::GetLevel() <= svc::log::kDebug)
        svc::log::Debugf("%s success, %s, httpAddr %s", tag.c_str(), key().c_str(), httpAddr.c_str());
    return Error();
}

Error GetVodURLFromVODSERVE(const std::string &httpAddr, const std::string &playType, const std::string &request,
                            std::string &reply)
{
    const char *tag = "[remote]GetVodURLFromVODSERVE";
    const char *path = nullptr, *op = nullptr;
    if (playType == "file") path = "/v1/paas/vodserve/vod/get_url_by_file", op = "GetVodURLByFile";
    else if (playType == "time") path = "/v1/paas/vodserve/vod/get_url_by_time", op = "GetVodURLByTime";
    else if (playType == "splice") path = "/v1/paas/vodserve/splice/get_play_url", op = "GetVodURLBySplice";
    // An unknown play type is a success that leaves reply untouched.
    if (!path) return Error();
    Error err = PostRaw(httpAddr, path, request, &reply);
    if (err.failed()) svc::log::Warnf("%s failed, [vodserveClient]%s, %s", tag, op, err.c_str());
    return err;
}

// ---- addresses ----

Error getFirstLevelDUVPlayAddr(const DUVHostNode &n, const std::string &networkType, std::string &addr)
{
    // Only "WAN" yields Addr; "LAN", "CLAN" and an empty type all give the LAN address. addr is
    // written after both checks, so a failure leaves it alone.
    const std::string &host = networkType == "WAN" ? n.Addr : n.LanAddr;
    if (host.empty()) return Error::New("first level duv addr is empty");
    if (n.TCPPort < 1) return Error::New("first level duv tcp port is empty");
    addr = hostPort(host, n.TCPPort);
    return Error();
}

Error getMTSHTTPAddr(const DUVHostNode &n, std::string &addr)
{
    if (n.HTTPAddr.empty()) return Error::New("duv local http ip is empty");
    if (n.HTTPPort < 1) return Error::New("duv local http port is empty");
    addr = hostPort(n.HTTPAddr, n.HTTPPort);
    return Error();
}

Error getSecondLevelDUVPlayAddr(const DUVHostNode &n, const OptionMap &o, std::string &addr)
{
    // The default is the reverse of the first level's: here only "CLAN" takes LanAddr, and an
    // empty or unknown type takes Addr.
    const std::string &host = opt(o, "network_type") == "CLAN" ? n.LanAddr : n.Addr;
    if (host.empty()) return Error::New("second level duv addr is empty");
    const std::string p = opt(o, "protocol_type");
    // TCPPort serves each protocol not listed below, such as WS, HLS or an unknown name.
    int64_t port = n.TCPPort;
    if (p == "WSS" || p == "HTTPS_FLV" || p == "HTTPS_HLS") port = n.TLSPort;
    else if (p == "TOLM") port = n.WS.TOLMPort;
    else if (p == "RTMP") port = n.PLAYHUB.RTMPPort;
    else if (p == "RTSP") port = n.PLAYHUB.RTSPPort;
    else if (p == "WS_FLV") port = n.FLV.WSTCPPort;
    else if (p == "WSS_FLV") port = n.FLV.WSSTCPPort;
    // The port is checked after the choice and there is no falling back: with TCPPort 80 and
    // RTMPPort 0, an RTMP request fails.
    if (port < 1) return Error::New("second level duv port is empty");
    addr = hostPort(host, port);
    return Error();
}

namespace {

// A device id as it stands in a URL: one path segment, escaped, so that no
// id can add a query ("?token="), a fragment, a segment ("../") or a line.
std::string idSegment(const std::string &deviceID) { return svc::utils::PathEscape(deviceID); }

// "." and ".." would stay dot segments even escaped: no URL is made for them.
Error checkDeviceID(const std::string &deviceID)
{
    if (deviceID == "." || deviceID == "..") return Error::New("invalid device id");
    return Error();
}

}  // namespace

// Looks up scheme and suffix by protocol and joins the parts. For HLS, device cam1 and token T,
// the scheme is http and the URL ends in /cam1.m3u8?token=T: the suffix follows the escaped id and
// precedes the query.
std::string createPlayURL(const std::string &addr, const std::string &deviceID, svc::PlayMode mode,
                          const std::string &token, const std::string &p)
{
    static const std::map<std::string, std::pair<const char *, const char *>> forms = {
        {"WS", {"ws", ""}},          {"WSS", {"wss", ""}},          {"RTMP", {"rtmp", ""}},
        {"RTSP", {"rtsp", ""}},      {"HLS", {"http", ".m3u8"}},    {"HTTPS_HLS", {"https", ".m3u8"}},
        {"HTTP_FLV", {"http", ".flv"}}, {"HTTPS_FLV", {"https", ".flv"}}, {"WS_FLV", {"ws", ".flv"}},
        {"WSS_FLV", {"wss", ".flv"}}, {"WEBRTC", {"webrtc", ".rtc"}}, {"WEBRTC_HTTP", {"http", ".rtc"}},
        {"WEBRTC_HTTPS", {"https", ".rtc"}},
    };
    // A protocol missing from the table, TOLM among them, gets the tolm scheme and no suffix.
    auto it = forms.find(p);
    const char *scheme = it == forms.end() ? "tolm" : it->second.first;
    const char *suffix = it == forms.end() ? "" : it->second.second;
    return std::string(scheme) + "://" + addr + "/" + svc::PlayModeText(mode) + "/" + idSegment(deviceID) + suffix +
           "?token=" + token;
}

// ---- generator ----

namespace {

// Runs one selector and keeps the head of its list. An empty list is turned into an error, so that
// on success callers can dereference node at once.
Error selectLevel(bool first, const std::string &deviceID, int64_t channelID, svc::PlayMode mode,
                  const OptionMap &o, HostPtr &node)
{
    // The key is formatted only for a line that is written.
    const auto key = [&] { return deviceID + "-" + std::to_string(channelID) + "-" + svc::PlayModeText(mode); };
    selector::HostList list;
    auto &sel = first ? selector::FirstLevelSelector() : selector::SecondLevelSelector();
    Error err = sel.SelectDUV(deviceID, channelID, mode, o, list);
    if (err.failed()) {
        svc::log::Warnf(first ? "%s firstLevelDUVSelector.SelectDUV failed, %s, %s"
                              : "%s secondLevelDUVSelector.SelectDUV failed, %s, %s",
                        "[urlGenerator]select", key().c_str(), err.c_str());
        return err;
    }
    if (list.empty()) return Error::New(first ? "first level duvList is empty" : "second level duvList is empty");
    node = list.front();
    if (svc::log::GetLevel() <= svc::log::kDebug)
        svc::log::Debugf("%s success, %s, duv addr %s, lan addr %s, payload %g", "[urlGenerator]select",
                         key().c_str(), node->Addr.c_str(), node->LanAddr.c_str(), node->Payload);
    return Error();
}

// A short token, announced to (and accepted by) the server at `node`.
Error announcedShortToken(const std::string &deviceID, int64_t channelID, svc::PlayMode mode,
                          const DUVHostNode &node, const OptionMap &o, std::string &token, std::string *url,
                          std::string *innerURL)
{
    std::string httpAddr;
    // The address is checked first, so a server without one costs no token. The token has to exist
    // before the announcement, because the request carries it as url_token.
    Error err = getMTSHTTPAddr(node, httpAddr);
    if (err.failed()) return err;
    if ((err = CreateShortToken(o, token)).failed()) return err;
    // The URLs arrive in locals and reach the caller after the server has accepted the token.
    // Callers that build the URL themselves pass null for both.
    std::string u, iu;
    err = GetURLFromDUV(deviceID, channelID, mode, httpAddr, token, o, u, iu);
    if (err.failed()) return err;
    if (url) *url = u;
    if (innerURL) *innerURL = iu;
    return Error();
}

Error firstLevelURL(const std::string &deviceID, int64_t channelID, svc::PlayMode mode, OptionMap &o,
                    const config::RequestSettings &s, HostPtr &node, std::string &url)
{
    Error err = selectLevel(true, deviceID, channelID, mode, o, node);
    if (err.failed()) return err;
    const std::string net = opt(o, "network_type");
    std::string token;
    // Two settings give four cases. Made locally, a short token is announced to the server, while
    // a JWT carries its claims itself and is announced to nobody. Made by the server, a short
    // token works and a JWT ends in "not support" below.
    if (s.URL.EnableLocalCreateURL) {
        err = s.URL.EnableShortToken ? announcedShortToken(deviceID, channelID, mode, *node, o, token, nullptr, nullptr)
                                     : CreateJWTMediaToken(deviceID, channelID, mode, o, token);
        if (err.failed()) return err;
        const std::string &host = net == "WAN" ? node->Addr : node->LanAddr;
        if (host.empty()) return Error::New("first level duv addr is empty");
        if (node->TCPPort < 1) return Error::New("first level duv tcp port is empty");
        url = "tolm://" + hostPort(host, node->TCPPort) + "/" + svc::PlayModeText(mode) + "/" + idSegment(deviceID) +
              "?token=" + token;
        return Error();
    }
    if (!s.URL.EnableShortToken) return Error::New("not support");
    std::string pub, inner;
    if ((err = announcedShortToken(deviceID, channelID, mode, *node, o, token, &pub, &inner)).failed()) return err;
    url = net == "CLAN" ? inner : pub;
    return Error();
}

Error secondLevelURL(const std::string &deviceID, int64_t channelID, svc::PlayMode mode, OptionMap &o,
                     const config::RequestSettings &s, HostPtr &node, std::string &url)
{
    HostPtr first;
    // The first-level server is chosen just for its address, which the second level needs as its
    // source; the caller receives the second-level server in node.
    Error err = selectLevel(true, deviceID, channelID, mode, o, first);
    if (err.failed()) return err;
    if ((err = selectLevel(false, deviceID, channelID, mode, o, node)).failed()) return err;
    std::string innerAddr;
    // "LAN" is fixed here whatever network the player is on, because this address is used between
    // the two servers.
    if ((err = getFirstLevelDUVPlayAddr(*first, "LAN", innerAddr)).failed()) return err;
    // This must come before any token is made: CreateJWTMediaToken copies inner_addr into its
    // claims and GetURLFromDUV sends it in the request. Set later, the second level would not
    // learn where to pull from. The entry stays in the caller's map and replaces one already
    // there.
    o["inner_addr"] = innerAddr;
    std::string token;
    if (s.URL.EnableLocalCreateURL) {
        err = s.URL.EnableShortToken ? announcedShortToken(deviceID, channelID, mode, *node, o, token, nullptr, nullptr)
                                     : CreateJWTMediaToken(deviceID, channelID, mode, o, token);
        if (err.failed()) return err;
        std::string addr;
        if ((err = getSecondLevelDUVPlayAddr(*node, o, addr)).failed()) return err;
        url = createPlayURL(addr, deviceID, mode, token, opt(o, "protocol_type"));
        return Error();
    }
    if (!s.URL.EnableShortToken) return Error::New("not support");
    std::string pub, inner;
    if ((err = announcedShortToken(deviceID, channelID, mode, *node, o, token, &pub, &inner)).failed()) return err;
    url = opt(o, "network_type") == "CLAN" ? inner : pub;
    // An accepted announcement can still come back without the URL wanted here, for instance
    // without inner_url for a "CLAN" player.
    if (url.empty()) return Error::New("media server made no url");
    return Error();
}

}  // namespace

// Hands over the selector's whole list instead of its head and leaves an empty one to the caller.
// The device id isn't checked for dot segments, as no URL is built from it.
Error GenP2P(const std::string &deviceID, int64_t channelID, svc::PlayMode mode, OptionMap &o,
             std::vector<HostPtr> &list, std::string &token)
{
    const std::string key = deviceID + "-" + std::to_string(channelID) + "-" + svc::PlayModeText(mode);
    selector::HostList out;
    Error err = selector::FirstLevelSelector().SelectDUV(deviceID, channelID, mode, o, out);
    if (err.failed()) {
        svc::log::Warnf("%s failed, [GetFirstLevelSelector]SelectDUV, %s, %s", "[urlGenerator]GenP2P", key.c_str(),
                        err.c_str());
        return err;
    }
    if ((err = CreateP2PToken(deviceID, o, token)).failed()) {
        svc::log::Warnf("%s failed, %s, %s", "[urlGenerator]GenP2P", key.c_str(), err.c_str());
        return err;
    }
    // The list is replaced last, so a failed selection or token leaves the caller's list as it
    // was.
    list.assign(out.begin(), out.end());
    return Error();
}

Error GenStorageURL(const std::string &deviceID, int64_t channelID, svc::PlayMode mode, OptionMap &o,
                    const std::string &request, std::string &reply, HostPtr &node, std::string &url)
{
    const char *tag = "[urlGenerator]GenStorageURL";
    const std::string net = opt(o, "network_type");
    const std::string proto = opt(o, "protocol_type");
    const std::string key = deviceID + "-" + std::to_string(channelID) + "-" + svc::PlayModeText(mode) + "-" + proto;
    const config::RequestSettings s = config::RequestSnapshot();
    // Cleared before the first check, so that a refusal can't leave the values of an earlier call
    // in place.
    node.reset();
    url.clear();
    Error err = checkDeviceID(deviceID);
    if (err.failed()) return err;
    const char *road = "doCreateSecondLevelURL";
    // Protocol is tested before network: a "WS" player on "LAN" is served through this branch,
    // while an "HLS" player on "LAN" is refused below.
    if (proto == "WS" || proto == "WSS" || proto == "TOLM") {
        road = "doRemoteCreateURLFromVODSERVE";
        std::string httpAddr;
        err = selectLevel(true, deviceID, channelID, mode, o, node);
        // Each step runs only if those before it succeeded, so node is dereferenced only once it
        // is set, and the first error reaches the shared exit.
        if (err.ok()) err = getMTSHTTPAddr(*node, httpAddr);
        if (err.ok()) {
            err = GetVodURLFromVODSERVE(httpAddr, opt(o, "play_type"), request, reply);
            if (err.failed())
                svc::log::Warnf("%s failed, %s, httpAddr %s, %s", "[urlGenerator]doRemoteCreateURLFromVODSERVE",
                                key.c_str(), httpAddr.c_str(), err.c_str());
        }
    } else if (net == "LAN") {
        err = Error::New("second level url not support NetworkTypeLan");
    } else {
        err = secondLevelURL(deviceID, channelID, mode, o, s, node, url);
    }
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s, %s", tag, key.c_str(), err.c_str());
        node.reset();
        url.clear();
        return err;
    }
    svc::log::Debug(tag, road, key, "success");
    return Error();
}

Error GenRTMPPushURL(const std::string &deviceID, int64_t channelID, svc::PlayMode mode, OptionMap &o,
                     HostPtr &node, std::string &url)
{
    const std::string key = deviceID + "-" + std::to_string(channelID);
    node.reset();
    url.clear();
    // The selection is held in a local and copied to node at the end, so a missing address or port
    // never shows the caller a server.
    HostPtr n;
    Error err = checkDeviceID(deviceID);
    if (err.failed()) return err;
    err = selectLevel(true, deviceID, channelID, mode, o, n);
    if (err.ok()) {
        const std::string net = opt(o, "network_type");
        // "LAN" and "CLAN" share the LAN address; an empty or unknown type falls to Addr.
        const std::string &host = (net == "LAN" || net == "CLAN") ? n->LanAddr : n->Addr;
        if (host.empty()) err = Error::New("duv addr is empty");
        else if (n->DEVGATE.RTMPPort < 1) err = Error::New("duv rtmp port is empty");
        else url = "rtmp://" + hostPort(host, n->DEVGATE.RTMPPort) + "/live/" + idSegment(deviceID);
    }
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s, %s", "[urlGenerator]GenRTMPPushURL", key.c_str(), err.c_str());
        url.clear();
        return err;
    }
    node = n;
    return Error();
}

Error GenURL(const std::string &deviceID, int64_t channelID, svc::PlayMode mode, OptionMap &o, HostPtr &node,
             std::string &url)
{
    const char *tag = "[urlGenerator]GenURL";
    const std::string net = opt(o, "network_type");
    const std::string proto = opt(o, "protocol_type");
    const auto key = [&] {
        return deviceID + "-" + std::to_string(channelID) + "-" + svc::PlayModeText(mode) + "-" + proto;
    };
    // One snapshot decides both the road and how the URL is made, so a configuration change midway
    // can't mix the two.
    const config::RequestSettings s = config::RequestSnapshot();
    const char *road = "doCreateSecondLevelURL";
    node.reset();
    url.clear();
    Error err = checkDeviceID(deviceID);
    if (err.failed()) return err;
    // The order of the branches matters. TOLM on "LAN" is taken first, whatever the first-level
    // setting says, so the later "LAN" refusal meets other protocols only. A TOLM talk over "UBRA"
    // skips the first-level branch and gets a second-level URL.
    if (proto == "TOLM" && net == "LAN") {
        road = "doCreateInternalURL";
        err = selectLevel(true, deviceID, channelID, mode, o, node);
        std::string token, addr;
        if (err.ok()) err = CreateJWTMediaToken(deviceID, channelID, mode, o, token);
        if (err.ok()) err = getFirstLevelDUVPlayAddr(*node, "LAN", addr);
        if (err.ok())
            url = "tolm://" + addr + "/" + svc::PlayModeText(mode) + "/" + idSegment(deviceID) + "?token=" + token;
    } else if (proto == "TOLM" && s.EnableTolmUseFirstLevelDUV &&
               !(mode == svc::PlayMode::talk && opt(o, "access_protocol") == "UBRA")) {
        road = "doCreateFirstLevelURL";
        err = firstLevelURL(deviceID, channelID, mode, o, s, node, url);
    } else if (net == "LAN") {
        err = Error::New("second level url not support NetworkTypeLan");
    } else {
        err = secondLevelURL(deviceID, channelID, mode, o, s, node, url);
    }
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s, %s", tag, key().c_str(), err.c_str());
        // A server may have been selected before a later step failed, so node is dropped together
        // with the URL.
        node.reset();
        url.clear();
        return err;
    }
    if (svc::log::GetLevel() <= svc::log::kDebug) svc::log::Debug(tag, road, key(), "success");
    return Error();
}

}  // namespace urlsmith::url
