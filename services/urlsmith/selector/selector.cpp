/*
 * Turns one URL request into a list of media servers. Start builds one policy and hands it to both
 * selectors, whose SelectDUV maps the request's protocol to a server kind and calls the policy
 * with it. The policy settles on a region, fetches that region's table of the kind from the
 * register centre, and picks from it by hash ring or as a capped list; a request that names a
 * server address gets that one record instead. SelectDUV uses the policy pointer unchecked, so
 * Start must have run before the first request.
 */
#include "urlsmith/selector/selector.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "log/log.h"
#include "urlsmith/selector/consistent_ring.h"
#include "utils/play_mode.h"

namespace urlsmith::selector {

using svc::Error;

// Absent and present-but-empty look the same to callers, which is why the code below tests for an
// empty string and not for a missing key.
std::string Opt(const OptionMap &options, const std::string &key)
{
    auto it = options.find(key);
    return it == options.end() ? std::string() : it->second;
}

namespace {

int64_t maxAssigned()
{
    // Reads the live configuration under its lock at each call, unlike the policy tables, which
    // are filled from a snapshot; a changed limit therefore applies from the next P2P request.
    const config::ServiceConfig &c = config::GetConfig();
    std::shared_lock<std::shared_mutex> g(c.lock);
    return c.DUVMaxAssigned;
}

}  // namespace

Error SelectDUVByConsistent(const HostTable &table, const std::string &key, HostList &out)
{
    // The ring of 20 points per server is rebuilt for every call (so the
    // choice follows the current table), its points computed on the fly.
    const std::string *member =
        ConsistentPick(table.begin(), table.end(), [](const auto &e) -> const std::string & { return e.first; }, key, 20);
    // A null pick means there was nothing to choose from, as with an empty table; the caller gets
    // an error and `out` keeps its old content.
    if (!member) {
        Error err = Error::New("empty circle");
        svc::log::Warnf("%s failed, name %s, %s", "[common]SelectDUVByConsistent", key.c_str(), err.c_str());
        return err;
    }
    // The ring yields just the server's name, so the record is fetched by a second lookup.
    auto it = table.find(*member);
    if (it == table.end()) return svc::Errorf("%s [Consistent]Add", key.c_str());
    // The list shares the table's record and holds no copy, so whoever receives it must not alter
    // it. Compare SelectP2PMTSByLoad, which builds new records.
    out = {it->second};
    return Error();
}

// Takes servers in the table's own iteration order; no load figure is read. The size is compared
// before each copy, so with limit 2 and five servers the first two are returned, limit 0 gives an
// empty list, and a negative limit never equals the size.
HostList SelectP2PMTSByLoad(const HostTable &table, int64_t limit)
{
    HostList out;
    for (const auto &[name, h] : table) {
        if (static_cast<int64_t>(out.size()) == limit) break;
        // A new record is built because sortP2PMTSByOperator later reorders the addresses in
        // place, which must not touch the register centre's shared record. Fields not copied here
        // keep their defaults, so a new field that P2P callers need has to be added to this list.
        auto n = std::make_shared<DUVHostNode>();
        n->Region = h->Region;
        n->ServiceName = h->ServiceName;
        n->AddrType = h->AddrType;
        n->NodeType = h->NodeType;
        n->TCPPort = h->TCPPort;
        n->P2P.UDPPort = h->P2P.UDPPort;
        n->P2P.Addr = h->P2P.Addr;
        out.push_back(std::move(n));
    }
    return out;
}

// ---- mix ----

Error mixSelectPolicy::doSelectDUV(const std::string &kind, const std::string &deviceID, int64_t channelID,
                                   const OptionMap &options, HostList &out)
{
    const char *tag = "[mixSelectPolicy]doSelectDUV";
    const std::string region = Opt(options, "idc_id");
    // A lambda, so that the text is built when a log line asks for it and not on each request.
    const auto name = [&] { return deviceID + "-" + std::to_string(channelID); };
    HostTable table;
    Error err = m_rc.GetRegionDUVList(region, kind, table);
    if (err.failed()) {
        svc::log::Warn(tag, "failed,", name(), "duvServiceName", kind, "region", region, err);
        return err;
    }
    // The ring key is the device id alone; the channel appears in the log text but has no
    // influence on the choice.
    err = SelectDUVByConsistent(table, deviceID, out);
    if (err.ok() && svc::log::GetLevel() <= svc::log::kDebug)
        svc::log::Debug(tag, "success,", name(), "duvServiceName", kind, "region", region);
    return err;
}

// First and second level take the same path; they differ in the kind that the selector passes in.
Error mixSelectPolicy::SelectFirstLevelDUV(const std::string &kind, const std::string &deviceID, int64_t channelID,
                                           const OptionMap &options, HostList &out)
{
    return doSelectDUV(kind, deviceID, channelID, options, out);
}

Error mixSelectPolicy::SelectSecondLevelDUV(const std::string &kind, const std::string &deviceID, int64_t channelID,
                                            const OptionMap &options, HostList &out)
{
    return doSelectDUV(kind, deviceID, channelID, options, out);
}

Error mixSelectPolicy::SelectP2PMTS(const std::string &kind, const std::string &deviceID, const OptionMap &options,
                                    HostList &out)
{
    const char *tag = "[mixSelectPolicy]SelectP2PMTS";
    const std::string region = Opt(options, "idc_id");
    HostTable table;
    Error err = m_rc.GetRegionDUVList(region, kind, table);
    if (err.failed()) {
        svc::log::Warn(tag, "failed,", deviceID, "duvServiceName", kind, "region", region, err);
        return err;
    }
    svc::log::Debug(tag, "success,", deviceID, "duvServiceName", kind, "region", region);
    // An empty table is no error here: the result is success with an empty list, whereas the ring
    // selection fails on one. Callers that need a server must check the list.
    out = SelectP2PMTSByLoad(table, maxAssigned());
    return Error();
}

Error mixSelectPolicy::SelectDUVByIP(const std::string &ip, const std::string &kind, const std::string &accessProtocol,
                                     const OptionMap &options, HostList &out)
{
    const char *tag = "[mixSelectPolicy]SelectDUVByIP";
    const std::string region = Opt(options, "idc_id");
    HostPtr h;
    Error err = m_rc.GetDUV(ip, region, kind, accessProtocol, h);
    if (err.failed()) {
        svc::log::Warn(tag, "failed, duvServiceName", kind, "region", region, accessProtocol, ip, err);
        return err;
    }
    svc::log::Debug(tag, "success, duvServiceName", kind, "region", region, accessProtocol, ip);
    out = {h};
    return Error();
}

// ---- public cloud ----

void publicCloudSelectPolicy::Init()
{
    // Turns the configuration's rows around, from IDC to provinces into province to IDCs: an IDC
    // listing provinces X and Y is appended under both. Rows are appended and the tables are not
    // cleared first, so a second call would double them.
    const config::Settings s = config::Snapshot();
    for (const auto &e : s.IDCProvinces)
        for (const auto &p : e.Provices) {
            idcProvinceLookupTable[p].push_back(e.IDCID);
            svc::log::Info("[publicCloudSelectPolicy]Init", "province", p, e.IDCID);
        }
    for (const auto &e : s.IDCDevices) {
        // Repeats are kept and act as weights: a device listed with IDCs a, a, b has three slots,
        // two of them a.
        idcDeviceLookupTable[e.DeviceID].push_back(e.IDCID);
        svc::log::Info("[publicCloudSelectPolicy]Init", "device", e.DeviceID, e.IDCID);
    }
}

Error publicCloudSelectPolicy::selectRegion(const std::string &kind, const std::string &deviceID,
                                            const std::string &deviceIP, std::string &region, bool &centre)
{
    const char *tag = "[publicCloudSelectPolicy]selectRegion";
    std::string desc = svc::Sprintf("duvServiceName %s, deviceID %s, deviceIP %s", kind.c_str(), deviceID.c_str(),
                                    deviceIP.c_str());
    // The hash depends on the device id alone, so a device keeps its region for as long as the
    // candidate list it indexes stays the same.
    const uint32_t h = Crc32(deviceID);
    // A region assigned to the device itself comes before any address lookup, and the list of
    // living regions is not consulted on this path. The emptiness test also protects the modulo
    // from a zero divisor.
    if (auto it = idcDeviceLookupTable.find(deviceID); it != idcDeviceLookupTable.end() && !it->second.empty()) {
        region = it->second[h % it->second.size()];
        centre = false;
        svc::log::Debugf("%s %s, find device assgined region, region %s", tag, desc.c_str(), region.c_str());
        return Error();
    }
    std::string province;
    Error err = m_geo ? m_geo->GetProvince(deviceIP, province) : Error::New("city database create failed");
    if (err.failed()) {
        svc::log::Warnf("%s failed, GetProvince, %s, %s", tag, desc.c_str(), err.c_str());
        // A failed lookup does not fail the request. It goes on with an empty province, which
        // leads to the centre region unless the configuration has a row under an empty name.
        province.clear();
    }
    desc += ", province " + province;
    auto pit = idcProvinceLookupTable.find(province);
    if (pit == idcProvinceLookupTable.end()) {
        svc::log::Debugf("%s, not find province in config, only try select from CENTER, %s", tag, desc.c_str());
        region = register_center::kCenterRegion;
        centre = true;
        return Error();
    }
    std::vector<std::string> living;
    err = m_rc.GetRegionList(kind, living);
    if (err.failed()) {
        svc::log::Warnf("%s failed, [GetRegisterCenter]GetRegionList, %s, %s", tag, desc.c_str(), err.c_str());
        return err;
    }
    // The province's IDCs that are living, each once, in the living order.
    const std::set<std::string> configured(pit->second.begin(), pit->second.end());
    // With IDCs b, a, a configured and c, a, b, a living, this becomes a, b: c is not configured,
    // and the second a is skipped so that it gets no extra weight.
    std::vector<std::string> valid;
    for (const auto &r : living)
        if (configured.count(r) && std::find(valid.begin(), valid.end(), r) == valid.end()) valid.push_back(r);
    if (valid.empty()) {
        // Without this return the modulo below would divide by zero.
        if (living.empty()) return Error::New("duvTable is empty, service register failed");
        region = living[h % living.size()];
        // Set although the region may be any living one, not necessarily the centre: what the flag
        // decides in SelectP2PMTS is that the addresses stay unsorted by carrier.
        centre = true;
        svc::log::Debugf("%s, not find livingRegionList, try select from CENTER or other region, %s", tag, desc.c_str());
        return Error();
    }
    // With a hash of 7 and two valid regions, 7 % 2 = 1 picks the second. A region that joins or
    // leaves can therefore move devices between the others.
    region = valid[h % valid.size()];
    centre = false;
    svc::log::Debugf("%s, find livingRegionList, select from %s, %s", tag, region.c_str(), desc.c_str());
    return Error();
}

void publicCloudSelectPolicy::sortP2PMTSByOperator(HostList &list, const std::string &deviceIP)
{
    std::string carrier;
    Error err = m_geo ? m_geo->GetOperator(deviceIP, carrier) : Error::New("city database create failed");
    // Carrier order is a preference, so a failed lookup leaves the list as it was and the request
    // still succeeds.
    if (err.failed()) {
        svc::log::Warnf("%s failed, GetOperator, use unsorted duvTable, deviceIP %s, %s",
                        "[publicCloudSelectPolicy]sortP2PMTSByOperator", deviceIP.c_str(), err.c_str());
        return;
    }
    for (auto &h : list) {
        auto &addrs = h->P2P.Addr;
        auto it = std::find_if(addrs.begin(), addrs.end(), [&](const auto &a) { return a.Operator == carrier; });
        // Either no address belongs to the carrier, or the first one already does; both leave the
        // record untouched.
        if (it == addrs.end() || it == addrs.begin()) continue;
        // The records are this request's own copies (SelectP2PMTSByLoad).
        auto copy = std::const_pointer_cast<DUVHostNode>(h);
        auto &mine = copy->P2P.Addr;
        auto pos = mine.begin() + (it - addrs.begin());
        // Moves the match to the front and shifts those before it by one, so the rest keep their
        // order, which a swap would not do: for carrier unicom, telecom, mobile, unicom becomes
        // unicom, telecom, mobile.
        std::rotate(mine.begin(), pos, pos + 1);
    }
}

Error publicCloudSelectPolicy::SelectP2PMTS(const std::string &kind, const std::string &deviceID,
                                            const OptionMap &options, HostList &out)
{
    const char *tag = "[publicCloudSelectPolicy]SelectP2PMTS";
    const std::string deviceIP = Opt(options, "device_ip");
    const std::string desc =
        svc::Sprintf("%s, duvServiceName %s, deviceIP %s", deviceID.c_str(), kind.c_str(), deviceIP.c_str());
    std::string region;
    bool centre = false;
    Error err = selectRegion(kind, deviceID, deviceIP, region, centre);
    if (err.failed()) {
        svc::log::Warnf("%s failed, selectRegion, %s, %s", tag, desc.c_str(), err.c_str());
        return err;
    }
    HostTable table;
    err = m_rc.GetRegionDUVList(region, kind, table);
    if (err.failed()) return err;
    out = SelectP2PMTSByLoad(table, maxAssigned());
    // The fallback region was not chosen for the device's province, and its servers are returned
    // in table order without a carrier lookup.
    if (centre) {
        svc::log::Debugf("%s, select from CENTER, %s", tag, desc.c_str());
        return Error();
    }
    svc::log::Debugf("%s, select from other region %s, %s", tag, region.c_str(), desc.c_str());
    sortP2PMTSByOperator(out, deviceIP);
    return Error();
}

// ---- selectors ----

void LevelSelector::Start(std::shared_ptr<duvSelectPolicyInterface> policy,
                          const std::vector<config::protocolDUV> &configured)
{
    const char *tag = m_first ? "[FirstLevelSelectorWrapper]Start" : "[SecondLevelSelectorWrapper]Start";
    selectPolicy = std::move(policy);
    // The built-in rows go in before the configured ones, and emplace below keeps an existing row,
    // so a configured "P2P" pair cannot redirect P2P at the first level. Among configured
    // duplicates the first wins.
    if (m_first) {
        duvLookupTable["P2P"] = "DUV";
        duvLookupTable["PublicCloud"] = "DEVGATE";
        duvLookupTable["T28181"] = "PSGATE";
    }
    for (const auto &e : configured) {
        duvLookupTable.emplace(e.Protocol, e.DUV);
        svc::log::Info(tag, e.Protocol, e.DUV);
    }
    // Several protocols may name the same kind; the set makes sure its monitor is started once.
    std::set<std::string> kinds;
    for (const auto &[p, kind] : duvLookupTable) kinds.insert(kind);
    for (const auto &kind : kinds) m_rc.StartLoadDUV(kind);
}

Error LevelSelector::SelectDUV(const std::string &deviceID, int64_t channelID, svc::PlayMode mode,
                               const OptionMap &options, HostList &out)
{
    if (!m_first) {
        const char *tag = "[SecondLevelSelectorWrapper]SelectDUV";
        const std::string protocol = Opt(options, "protocol_type");
        // The description is formatted only for a line that is written.
        const auto desc = [&] {
            return svc::Sprintf("%s-%lld-%s, protocolType %s", deviceID.c_str(), static_cast<long long>(channelID),
                                svc::PlayModeText(mode), protocol.c_str());
        };
        auto it = duvLookupTable.find(protocol);
        // A row with an empty kind is refused just like a missing row.
        if (it == duvLookupTable.end() || it->second.empty()) {
            Error err = Error::New(kErrPlayProtocolNotSupported);
            svc::log::Warn(tag, "failed,", desc(), err);
            return err;
        }
        Error err = selectPolicy->SelectSecondLevelDUV(it->second, deviceID, channelID, options, out);
        if (err.failed()) svc::log::Warn(tag, "SelectSecondLevelDUV failed,", desc(), "duvServiceName", it->second, err);
        else if (svc::log::GetLevel() <= svc::log::kDebug)
            svc::log::Debug(tag, "success,", desc(), "duvServiceName", it->second);
        return err;
    }
    const char *tag = "[FirstLevelSelectorWrapper]SelectDUV";
    const std::string duvIP = Opt(options, "inner_ip");
    const std::string protocol = Opt(options, "access_protocol");
    std::string kind;
    if (auto it = duvLookupTable.find(protocol); it != duvLookupTable.end()) kind = it->second;
    const auto desc = [&] {
        return svc::Sprintf("%s-%lld-%s, deviceAccessProtocol %s, duvIP %s", deviceID.c_str(),
                            static_cast<long long>(channelID), svc::PlayModeText(mode), protocol.c_str(),
                            duvIP.c_str());
    };
    Error err;
    // Tested before the server address, so a P2P request ignores "inner_ip" and gets a list of
    // transports.
    if (kind == "DUV") {
        err = selectPolicy->SelectP2PMTS(kind, deviceID, options, out);
        if (err.failed()) svc::log::Warn(tag, "SelectP2PMTS failed,", desc(), err);
        return err;
    }
    // A named server is looked up even when the protocol has no row; the kind is then passed on
    // empty.
    if (!duvIP.empty()) {
        if (kind.empty()) svc::log::Debug(tag, "no first level duv is configured to this access protocol, may be extgate");
        err = selectPolicy->SelectDUVByIP(duvIP, kind, protocol, options, out);
        if (err.failed()) svc::log::Warn(tag, "SelectDUVByIP failed,", desc(), err);
        return err;
    }
    if (!kind.empty()) {
        // This kind serves talk alone; other play modes of the same protocol go to DEVGATE. The
        // built-in "PublicCloud" row names DEVGATE too, so its monitor runs whatever the
        // configured rows say.
        if (kind == "UBRA_VOICE" && mode != svc::PlayMode::talk) kind = "DEVGATE";
        err = selectPolicy->SelectFirstLevelDUV(kind, deviceID, channelID, options, out);
        if (err.failed()) svc::log::Warn(tag, "SelectFirstLevelDUV failed,", desc(), "duvServiceName", kind, err);
        else if (svc::log::GetLevel() <= svc::log::kDebug)
            svc::log::Debug(tag, "success,", desc(), "duvServiceName", kind);
        return err;
    }
    err = Error::New(kErrAccessProtocolNotSupported);
    svc::log::Warn(tag, "failed,", desc(), err);
    return err;
}

LevelSelector &FirstLevelSelector()
{
    // Allocated once and never deleted, so request threads still running at process exit do not
    // meet a destroyed selector.
    static LevelSelector *s = new LevelSelector(true, register_center::GetRegisterCenter());
    return *s;
}

LevelSelector &SecondLevelSelector()
{
    static LevelSelector *s = new LevelSelector(false, register_center::GetRegisterCenter());
    return *s;
}

void Start(std::shared_ptr<Geolocation> geo)
{
    const config::Settings s = config::Snapshot();
    std::shared_ptr<duvSelectPolicyInterface> policy;
    if (s.LocalMode) policy = std::make_shared<mixSelectPolicy>(register_center::GetRegisterCenter());
    else policy = std::make_shared<publicCloudSelectPolicy>(register_center::GetRegisterCenter(), std::move(geo));
    // Must come before the selectors receive the policy: Init fills the IDC tables, which requests
    // then read without a lock. Both selectors share this one policy object.
    policy->Init();
    FirstLevelSelector().Start(policy, s.AssignFirstLevelProtocols);
    SecondLevelSelector().Start(policy, s.AssignSecondLevelProtocols);
    svc::log::Info("[duv_selector]Start", "successfully");
}

}  // namespace urlsmith::selector
