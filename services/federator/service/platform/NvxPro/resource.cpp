/*
 * Reads a platform's domains, device groups and cameras over its HTTP routes, turns them into
 * organisations and devices with ids of this system, and publishes these in batches through the
 * sink. UpdatePlatformResource claims the single task slot and starts updateResource, which reads
 * everything, repairs parents, sends the organisations before the devices, sends a finish notice
 * and then fills the device table. One reader-writer lock guards the task id, the digest table and
 * the device table; the domain table has a mutex of its own, and no method here holds both at
 * once. Neither lock is held across a platform or sink call, since the methods that follow such
 * calls take the lock themselves.
 */
#include "resource.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>

#include "federator/utils/utils.h"
#include "log/log.h"
#include "utils/encoding.h"
#include "wrapper/answer_reader.h"

namespace federator::nvxpro {

namespace log = svc::log;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr const char *kTag = "[UpdatePlatformResource]";
// Cameras one listing takes (a platform claiming a total it does not hold,
// while repeating pages, is stopped here).
constexpr size_t kMaxCameras = 200000;

using Reader = AnswerReader;

// A null result stands for an absent key, so callers test the pointer before they read through it.
const json *member(const json &obj, const char *key) { return LenientMember(obj, key); }

}  // namespace

Error GetDomainRouteList(OpenAPIWrapper &w, int64_t task, std::vector<DomainRoute> &out)
{
    // Cleared first, so a failed call leaves the list empty instead of holding the routes of an
    // earlier one.
    out.clear();
    json resp;
    Error err = w.Call(task, "GET", "/device/domainRoute/v1.1", nullptr, resp, true);
    if (err.failed()) return err;
    Reader r;
    if (const json *l = r.list(resp, {"domainRouteInfos", "domainRouteList", "domainRoute"})) {
        for (const json &e : *l) {
            DomainRoute d;
            r.num(e, "domaintype", d.domaintype);
            r.num(e, "isAgent", d.isAgent);
            r.str(e, "domainCode", d.domainCode);
            r.str(e, "domainName", d.domainName);
            if (const json *ipInfo = member(e, "domainIPInfo")) {
                r.num(*ipInfo, "ipType", d.ipType);
                r.str(*ipInfo, "ip", d.ip);
            }
            r.num(e, "domainPort", d.domainPort);
            r.str(e, "superDomain", d.superDomain);
            r.num(e, "isLocalDomain", d.isLocalDomain);
            r.num(e, "isProgressionTransmit", d.isProgressionTransmit);
            r.str(e, "reserve", d.reserve);
            out.push_back(std::move(d));
        }
    }
    // Read errors gather in the reader and are looked at only after the loop, so `out` may hold
    // entries even when an error is returned. Callers must check the error before they use the
    // list.
    return r.err;
}

Error GetDeviceGroupInfos(OpenAPIWrapper &w, int64_t task, const std::string &domainCode,
                          std::vector<DeviceGroup> &out)
{
    out.clear();
    json resp;
    // The domain code becomes one path segment; unescaped, a "/", "?" or "#" in it would change
    // which route is asked.
    Error err = w.Call(task, "GET", "/device/devicegroup/0/" + svc::utils::PathEscape(domainCode), nullptr, resp,
                       true);
    if (err.failed()) return err;
    Reader r;
    if (const json *l = r.list(resp, {"deviceGroupInfos", "deviceGroupList", "deviceGroup"})) {
        for (const json &e : *l) {
            DeviceGroup g;
            r.str(e, "groupCode", g.groupCode);
            r.str(e, "groupName", g.groupName);
            r.str(e, "parentGroupCode", g.parentGroupCode);
            r.str(e, "domainCode", g.domainCode);
            r.num(e, "isExDomain", g.isExDomain);
            out.push_back(std::move(g));
        }
    }
    return r.err;
}

namespace {

// Fetches one page, with both indexes inclusive and counted from 1. Cameras are appended to
// `cams`, which is not cleared here, so a caller that tries again has to empty it first. `total`
// and `toIndex` are 0 when the answer does not carry them.
Error getDeviceListPage(OpenAPIWrapper &w, int64_t task, int seconds, int64_t from, int64_t to,
                        std::vector<CameraBrief> &cams, int64_t &total, int64_t &toIndex)
{
    json resp;
    Error err = w.CallWithin(seconds, task, "GET",
                       svc::Sprintf("/device/deviceList/v1.0?deviceType=2&fromIndex=%lld&toIndex=%lld",
                                    (long long)from, (long long)to),
                       nullptr, resp, true);
    if (err.failed()) return err;
    Reader r;
    const json *infos = member(resp, "cameraBriefInfos");
    total = 0;
    toIndex = 0;
    if (infos) {
        r.num(*infos, "total", total);
        if (const json *range = member(*infos, "indexRange")) r.num(*range, "toIndex", toIndex);
    }
    if (const json *l = r.list(resp, {"cameraBriefInfos", "cameraBriefInfoList", "cameraBriefInfo"})) {
        for (const json &e : *l) {
            CameraBrief c;
            r.str(e, "code", c.code);
            r.str(e, "name", c.name);
            r.str(e, "deviceGroupCode", c.deviceGroupCode);
            r.str(e, "domainCode", c.domainCode);
            r.num(e, "type", c.type);
            r.num(e, "status", c.status);
            cams.push_back(std::move(c));
        }
    }
    return r.err;
}

}  // namespace

// Walks the index ranges until one of the end conditions holds. A page that fails all its attempts
// is left out and the walk goes on behind it, so success does not mean that the listing is
// complete; only too many failed pages in a row, too many cameras or a bad page size fail the
// whole call.
Error GetDeviceList(OpenAPIWrapper &w, int64_t task, const PagingOptions &o, std::vector<CameraBrief> &out,
                    int64_t &total)
{
    out.clear();
    total = 0;
    const int64_t n = o.perQuery;
    if (n < 2) return Error::New("per_query_devices_num need > 1");
    int skippedInRow = 0;
    // Codes listed so far. They drop repeated cameras and also show when a page brought nothing
    // new.
    std::set<std::string> seen;
    for (int64_t from = 1;; from += n) {
        // With perQuery 100 the ranges are 1 to 100, 101 to 200 and so on. For a total of 250 the
        // third page asks for 201 to 300, and as 300 is past 250 the walk ends there.
        const int64_t to = from + n - 1;
        std::vector<CameraBrief> page;
        int64_t pageTotal = 0, pageTo = 0;
        Error err;
        // A page, its attempts included, has the time of one request: a
        // platform that answers a byte now and then cannot hold the listing
        // for several of them.
        const auto pageEnd = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(1, o.pageSeconds));
        // The attempts share the page's time. With 30 seconds, a first attempt that fails after 12
        // leaves 18 for the second, and once nothing is left no further attempt starts. The first
        // attempt is made in any case, and settings below 1 count as 1.
        for (int attempt = 0; attempt < std::max(1, o.pageAttempts); ++attempt) {
            const auto left =
                std::chrono::ceil<std::chrono::seconds>(pageEnd - std::chrono::steady_clock::now()).count();
            if (attempt > 0 && left <= 0) break;
            // A failed attempt may have appended some cameras before its error showed, so each
            // attempt starts from an empty page.
            page.clear();
            err = getDeviceListPage(w, task, (int)std::max<int64_t>(1, left), from, to, page, pageTotal, pageTo);
            if (err.ok()) break;
        }
        if (err.failed()) {
            log::Errorf("%lld GetDeviceList formIndex:%lld toIndex:%lld failed:%s", (long long)task, (long long)from,
                        (long long)to, err.c_str());
            // Only an unbroken run of failures counts, as a page that reads sets the count back to
            // 0. With the default of 3, two failed pages, a good one and two more failed ones do
            // not end the listing.
            if (++skippedInRow >= std::max(1, o.maxSkippedInRow)) return Error::New("too many failed pages");
            // Without a total read yet there is no end to page towards.
            if (total > 0 && to >= total) break;
            continue;
        }
        skippedInRow = 0;
        // The newest answer's total replaces the earlier one, so a platform whose camera count
        // changes during the walk moves the end of the walk with it.
        total = pageTotal;
        const bool empty = page.empty();
        size_t added = 0;
        for (auto &c : page) {
            if (!seen.insert(c.code).second) continue;  // a camera the platform gave already
            // Checked after the duplicate test, so repeated cameras do not use up the limit. One
            // distinct camera beyond it fails the listing instead of cutting it short.
            if (out.size() >= kMaxCameras) return Error::New("too many cameras");
            out.push_back(std::move(c));
            ++added;
        }
        // A platform that never reports reaching its total still ends once
        // the pages pass it, or when a page brings no camera new to the
        // listing (a total it does not hold, or pages that repeat, would
        // otherwise be paged towards for ever).
        if (pageTo >= total || to >= total || empty || added == 0) break;
    }
    // A difference is logged but does not fail the call: skipped pages and cameras given twice
    // both make the count differ from the claimed total.
    if (total != (int64_t)out.size())
        log::Warnf("%lld GetDeviceList platform claimed total:%lld, delivered %zu distinct cameras", (long long)task,
                   (long long)total, out.size());
    log::Infof("%lld GetDeviceList cameras:%zu total:%lld", (long long)task, out.size(), (long long)total);
    return Error();
}

// Works on its arguments alone, without locks or calls to the platform. Every id gets the platform
// id and "_" in front, so equal codes on two platforms stay apart.
Listing BuildListing(const std::string &platformID, const std::vector<DomainGroups> &domains,
                     const std::vector<CameraBrief> &cameras)
{
    Listing l;
    const std::string pre = platformID + "_";
    for (const auto &d : domains) {
        l.orgs.push_back({pre + d.route.domainCode, d.route.domainName, platformID});
        for (const auto &g : d.groups) {
            // Parent code "0" marks a group directly below its domain. On platform "p1", group
            // "g1" of domain "d1" with parent "0" becomes "p1_g1" under "p1_d1"; with parent "g0"
            // it hangs under "p1_g0".
            std::string parent = g.parentGroupCode == "0" ? pre + g.domainCode : pre + g.parentGroupCode;
            l.orgs.push_back({pre + g.groupCode, g.groupName, parent});
        }
    }
    for (const auto &c : cameras) {
        DeviceRecord r;
        r.real_sn = c.code;
        r.device_name = c.name;
        r.status = c.status;
        r.type = c.type == 2 ? 1 : (c.type == 3 ? 2 : 0);
        r.ability = {"talk"};
        if (c.type == 2) r.ability.push_back("ptz");
        // Keeps the text before the first "#", so "12#d1" gives "12". Without a "#", find returns
        // npos and substr keeps the whole code.
        std::string group = c.deviceGroupCode.substr(0, c.deviceGroupCode.find('#'));
        // Group "0" means the camera sits in the domain itself, the same rule as for the groups
        // above.
        r.parent_id = group == "0" ? pre + c.domainCode : pre + group;
        r.DomainCode = c.domainCode;
        // The digest depends on the camera code, in spite of the function's name, so a camera
        // keeps its device id from one mirroring to the next. The pair stored below is the way
        // back from the digest to the code.
        std::string digest = utils::GenRandString(c.code);
        l.digests.emplace_back(digest, c.code);
        r.device_id = pre + digest;
        l.devices.push_back(std::move(r));
    }
    return l;
}

// Needed because the cameras are listed for the whole platform, while a domain whose groups could
// not be read contributes no organisations. Such a domain's cameras would otherwise name a parent
// that is never published. Only devices are changed, and it has to run before the notices are
// built.
void FixDeviceParents(const std::string &platformID, Listing &l)
{
    std::set<std::string> orgs;
    for (const auto &o : l.orgs) orgs.insert(o.org_id);
    for (auto &d : l.devices)
        if (!orgs.count(d.parent_id)) d.parent_id = platformID;
}

std::vector<ordered_json> BatchNotices(const std::string &method, const NoticeHeader &h, const char *listKey,
                                       const std::vector<ordered_json> &entries, size_t batch)
{
    std::vector<ordered_json> out;
    // A step of 0 would never advance the loop below.
    if (batch == 0) batch = 1;
    for (size_t i = 0; i < entries.size(); i += batch) {
        ordered_json list = ordered_json::array();
        // The last batch takes what is left: 250 entries in batches of 100 give lists of 100, 100
        // and 50.
        for (size_t j = i; j < entries.size() && j < i + batch; ++j) list.push_back(entries[j]);
        out.push_back({{"method", method},
                       {"param",
                        {{"task_id", h.taskID},
                         {"platform_id", h.platformID},
                         {"platform_name", h.platformName},
                         {"access_protocol", "QuanLoNvxPro"},
                         {"total_resource_count", 0},
                         {listKey, std::move(list)}}}});
    }
    return out;
}

ordered_json FinishNotice(const NoticeHeader &h)
{
    return {{"method", "platform_resource_finish"},
            {"param",
             {{"task_id", h.taskID},
              {"platform_id", h.platformID},
              {"platform_name", h.platformName},
              {"access_protocol", "QuanLoNvxPro"},
              {"total_resource_count", 0}}}};
}

// Searches from the end, so "a#b#c" gives "c". A code that ends in "#" gives an empty string, just
// as one without any does.
std::string DomainCodeOfCamera(const std::string &cameraCode)
{
    size_t p = cameraCode.rfind('#');
    return p == std::string::npos ? std::string() : cameraCode.substr(p + 1);
}

// ---- PlatformResources ----

PlatformResources::PlatformResources(OpenAPIWrapper &wrapper, ResourceSink &sink, ResourceSettings s,
                                     std::shared_ptr<void> owner)
    : m_owner(std::move(owner)), m_wrapper(wrapper), m_sink(sink), m_settings(std::move(s))
{
}

// Returns once the work is handed over, so success means accepted and not finished; later failures
// show only in the log. An empty m_taskID means idle, so callers must pass a task id that is not
// empty.
Error PlatformResources::UpdatePlatformResource(int64_t task, const NoticeHeader &h)
{
    std::unique_lock<std::shared_mutex> g(m_lock);
    if (h.taskID == m_taskID) {
        log::Warnf("%lld %s platform:%s update task:%s already running", (long long)task, kTag, h.platformID.c_str(),
                   h.taskID.c_str());
        return Error();
    }
    if (!m_taskID.empty()) {
        log::Warnf("%lld %s platform:%s task busy, wait task:%s over, new task:%s", (long long)task, kTag,
                   h.platformID.c_str(), m_taskID.c_str(), h.taskID.c_str());
        return Error::New("task busy");
    }
    m_taskID = h.taskID;
    // Released before the hand-over because updateResource takes this lock itself, and a
    // shared_mutex cannot be locked twice by one thread.
    g.unlock();
    // The captured shared pointer keeps this object alive until the mirroring ends, and the header
    // is copied because the caller's may be gone by then. shared_from_this works only when the
    // object is owned by a shared_ptr.
    m_sink.RunTask([self = shared_from_this(), task, h] { self->updateResource(task, h); });
    return Error();
}

// Failing to read the domains or the cameras fails the whole reading and leaves `out` untouched;
// failing to read one domain's groups drops only that domain from the organisations.
Error PlatformResources::getOrgansAndDevices(int64_t task, const std::string &platformID, Listing &out)
{
    std::vector<DomainRoute> routes;
    Error err = GetDomainRouteList(m_wrapper, task, routes);
    if (err.failed()) return svc::Errorf("getDomainRoutes: err[%s]", err.c_str());
    std::vector<DomainGroups> kept;
    for (const auto &r : routes) {
        log::Infof("%lld %s platform:%s domainCode:%s", (long long)task, kTag, platformID.c_str(),
                   r.domainCode.c_str());
        {
            // Recorded before the groups are read, so HasDomain and DomainRouteOf know a domain
            // even when its groups then fail.
            std::lock_guard<std::mutex> g(m_mtxDomainCodes);
            m_domainCodes[r.domainCode] = r;
        }
        DomainGroups d{r, {}};
        err = GetDeviceGroupInfos(m_wrapper, task, r.domainCode, d.groups);
        if (err.failed()) {
            log::Errorf("%lld %s platform:%s domainCode:%s GetDeviceGroupInfos fail, err:%s", (long long)task, kTag,
                        platformID.c_str(), r.domainCode.c_str(), err.c_str());
            continue;
        }
        kept.push_back(std::move(d));
    }
    std::vector<CameraBrief> cams;
    int64_t total = 0;
    err = GetDeviceList(m_wrapper, task, m_settings.paging, cams, total);
    if (err.failed()) {
        log::Errorf("%lld GetDeviceList failed:%s", (long long)task, err.c_str());
        return svc::Errorf("GetDeviceList: err[%s]", err.c_str());
    }
    out = BuildListing(platformID, kept, cams);
    // Taken only now, after the slow platform calls, so lookups are not blocked while the listing
    // is read. The digests are merged in, and entries already present for other cameras stay.
    std::unique_lock<std::shared_mutex> g(m_lock);
    for (const auto &[digest, code] : out.digests) m_devicesIDMap[digest] = code;
    return Error();
}

// A batch that fails to publish is logged and the next one is still sent. The pause follows each
// batch, the last one included, which also spaces the organisations from the devices.
void PlatformResources::sendBatches(int64_t task, const NoticeHeader &h, const char *method, const char *listKey,
                                    const std::vector<ordered_json> &entries)
{
    const size_t batch = m_settings.batch > 0 ? (size_t)m_settings.batch : 1;
    auto notices = BatchNotices(method, h, listKey, entries, batch);
    for (size_t i = 0; i < notices.size(); ++i) {
        const size_t count = notices[i]["param"][listKey].size();
        Error err = m_sink.PublishResourceNotice(notices[i]);
        if (err.failed())
            log::Errorf("%s %lld,platform:%s,task:%s,sum:%zu,sentnum:%zu,send mq[%s:%zu] fail:%s", kTag, (long long)task,
                        h.platformID.c_str(), h.taskID.c_str(), entries.size(), i * batch, listKey, count, err.c_str());
        else
            log::Infof("%s %lld,platform:%s,task:%s,sum:%zu,sentnum:%zu,send mq[%s:%zu] ok", kTag, (long long)task,
                       h.platformID.c_str(), h.taskID.c_str(), entries.size(), i * batch, listKey, count);
        m_sink.SleepMs(m_settings.pauseMs);
    }
}

void PlatformResources::updateResource(int64_t task, NoticeHeader h)
{
    Listing l;
    Error err = getOrgansAndDevices(task, h.platformID, l);
    if (err.failed()) {
        // The finish notice goes out after a failed reading too, with no organisation or device
        // notices ahead of it and nothing in it that tells the failure.
        Error n = m_sink.PublishResourceNotice(FinishNotice(h));
        if (n.failed()) log::Errorf("%lld %s platform:%s task:%s send mq %s failed:%s", (long long)task, kTag,
                                    h.platformID.c_str(), h.taskID.c_str(), "platform_resource_finish", n.c_str());
        log::Errorf("%lld %s platform:%s task:%s getOrgansAndDevices fail, err:%s", (long long)task, kTag,
                    h.platformID.c_str(), h.taskID.c_str(), err.c_str());
        std::unique_lock<std::shared_mutex> g(m_lock);
        // The failure path has to free the slot as well; otherwise every later task with another
        // id would be answered with "task busy".
        m_taskID.clear();
        return;
    }
    FixDeviceParents(h.platformID, l);
    std::vector<ordered_json> orgs, devs;
    for (const auto &o : l.orgs) orgs.push_back(ToJSON(o));
    for (const auto &d : l.devices) devs.push_back(ToJSON(d));
    // Organisations go first, so that the parents have been sent by the time the devices naming
    // them follow.
    sendBatches(task, h, "org_resource_notice", "orgs", orgs);
    sendBatches(task, h, "device_resource_notice", "devices", devs);
    m_sink.SleepMs(500);
    Error n = m_sink.PublishResourceNotice(FinishNotice(h));
    if (n.failed()) log::Errorf("%lld %s platform:%s task:%s send mq %s failed:%s", (long long)task, kTag,
                                h.platformID.c_str(), h.taskID.c_str(), "platform_resource_finish", n.c_str());
    {
        // The block ends the lock before the loop below, because addDevice takes it again for each
        // record.
        std::unique_lock<std::shared_mutex> g(m_lock);
        m_taskID.clear();
    }
    for (const auto &d : l.devices) addDevice(task, d);
}

// The sink is told first and without the lock. Its failure is only logged and the record enters
// the table regardless, so the two can differ afterwards. An existing record with the same id is
// overwritten.
void PlatformResources::addDevice(int64_t task, const DeviceRecord &d)
{
    Error err = m_sink.AddDevice(d.device_id, d.status);
    if (err.failed())
        log::Errorf("[%lld] %s add device: %s redis failed: %s", (long long)task, kTag, d.device_id.c_str(), err.c_str());
    std::unique_lock<std::shared_mutex> g(m_lock);
    m_devices[d.device_id] = d;
}

// Removes the device record only. The digest entry stays, so CameraCodeOf still answers for this
// camera until EraseDigest is called.
void PlatformResources::delDevice(int64_t task, const std::string &deviceID)
{
    Error err = m_sink.DeleteDevice(deviceID);
    if (err.failed())
        log::Errorf("[%lld] %s del device: %s redis failed: %s", (long long)task, kTag, deviceID.c_str(), err.c_str());
    std::unique_lock<std::shared_mutex> g(m_lock);
    m_devices.erase(deviceID);
}

void PlatformResources::setDeviceStatus(int64_t task, const std::string &platformID, const std::string &deviceID,
                                        int64_t status)
{
    Error err = m_sink.SetDeviceStatus(deviceID, status);
    if (err.failed())
        log::Errorf("%lld platform:%s device:%s set status:%lld redis failed:%s", (long long)task, platformID.c_str(),
                    deviceID.c_str(), (long long)status, err.c_str());
    std::unique_lock<std::shared_mutex> g(m_lock);
    auto it = m_devices.find(deviceID);
    // An unknown device is not added to the table, though the sink has been given its status by
    // then.
    if (it != m_devices.end()) it->second.status = status;
}

void PlatformResources::clearDevices(int64_t task)
{
    // The ids are copied first because delDevice takes the lock exclusively and erases from the
    // map being walked. A device added after this copy is not removed.
    std::vector<std::string> ids;
    {
        std::shared_lock<std::shared_mutex> g(m_lock);
        for (const auto &kv : m_devices) ids.push_back(kv.first);
    }
    for (const auto &id : ids) delDevice(task, id);
}

void PlatformResources::EnterCode(const std::string &digest, const std::string &code)
{
    std::unique_lock<std::shared_mutex> g(m_lock);
    m_devicesIDMap[digest] = code;
}

std::string PlatformResources::DigestOfCode(const std::string &code) const
{
    std::shared_lock<std::shared_mutex> g(m_lock);
    // Walks the whole table, as it is keyed by digest, so the cost grows with the number of
    // cameras. If several digests hold the same code, the first in key order is returned.
    for (const auto &[digest, c] : m_devicesIDMap)
        if (c == code) return digest;
    return {};
}

void PlatformResources::EraseDigest(const std::string &digest)
{
    std::unique_lock<std::shared_mutex> g(m_lock);
    m_devicesIDMap.erase(digest);
}

bool PlatformResources::HasDomain(const std::string &code)
{
    std::lock_guard<std::mutex> g(m_mtxDomainCodes);
    return m_domainCodes.count(code) != 0;
}

bool PlatformResources::DomainRouteOf(const std::string &code, DomainRoute &out)
{
    std::lock_guard<std::mutex> g(m_mtxDomainCodes);
    auto it = m_domainCodes.find(code);
    if (it == m_domainCodes.end()) return false;
    // Copied under the lock, so the caller's route stays valid when the table changes later. `out`
    // is left as it was when the domain is unknown.
    out = it->second;
    return true;
}

std::vector<std::string> PlatformResources::DomainCodes()
{
    std::lock_guard<std::mutex> g(m_mtxDomainCodes);
    std::vector<std::string> out;
    for (const auto &[code, route] : m_domainCodes) out.push_back(code);
    return out;
}

bool PlatformResources::findDevice(const std::string &platformID, const std::string &digest, DeviceRecord &out) const
{
    std::shared_lock<std::shared_mutex> g(m_lock);
    // The key has to be put together exactly as BuildListing forms device_id, or no device would
    // be found.
    auto it = m_devices.find(platformID + "_" + digest);
    if (it == m_devices.end()) return false;
    out = it->second;
    return true;
}

std::string PlatformResources::CameraCodeOf(const std::string &digest) const
{
    std::shared_lock<std::shared_mutex> g(m_lock);
    auto it = m_devicesIDMap.find(digest);
    // An empty string means the digest is unknown, so callers have to test for it before they use
    // the code.
    return it == m_devicesIDMap.end() ? std::string() : it->second;
}

std::string PlatformResources::RunningTask() const
{
    std::shared_lock<std::shared_mutex> g(m_lock);
    return m_taskID;
}

size_t PlatformResources::DeviceCount() const
{
    std::shared_lock<std::shared_mutex> g(m_lock);
    return m_devices.size();
}

}  // namespace federator::nvxpro
