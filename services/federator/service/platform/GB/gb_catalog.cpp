// The catalogue of a lower platform mirrored to the device-status
// exchange: the upload task (one Catalog query, the answers in many
// MESSAGEs, a finish notice by count or by silence), the subscription to
// its changes and the change notices of each Catalog NOTIFY.  Devices and
// organisation nodes leave under the platform device id
// "<platform>_<item>".
#include <algorithm>
#include <cstdlib>
#include <tuple>

#include "gb_manager.h"
#include "federator/utils/utils.h"
#include "log/line_limiter.h"
#include "log/log.h"
#include "msg.h"

namespace federator::gb {

namespace log = svc::log;
using sll = long long;
using ordered_json = nlohmann::ordered_json;
namespace m = gb28181::manscdp;

namespace {

// The type field of a GB28181 id (characters 11 to 13); ids of another
// length are taken for a camera's.
std::string typeCode(const std::string &id) { return id.size() == 20 ? id.substr(10, 3) : "132"; }

bool audioChannel(const std::string &code) { return code == "136" || code == "137"; }

// Front devices and their channels (111 to 199) are devices whatever the
// platform says of their status; platform, centre and organisation codes
// (200 and up) and civil codes are nodes.
bool deviceType(const std::string &id)
{
    // Ids of another length are never devices here, although typeCode treats them as a camera's;
    // classify relies on that difference. Non-digits make atoi return 0 or a shorter number, which
    // falls outside the range.
    if (id.size() != 20) return false;
    const int code = std::atoi(id.substr(10, 3).c_str());
    return code >= 111 && code <= 199;
}

// `platformID`: the platform the notice is about, for its share of the
// queue (empty: the payload's param.platform_id names it).
Error publish(const char *key, const ordered_json &payload, const std::string &platformID = "")
{
    // A missing sender is an ordinary error to the callers. For the finish notice that matters:
    // the task stays open and the notice is tried again later.
    driver::Sender *s = driver::GetSender();
    if (!s) return Error::New("mq: no sender");
    return s->sendMessage(driver::kStatusExchange, "topic", key, payload, platformID);
}

// The full set of channel keys is sent with blanks, though name and state are the only values
// filled in. The channel id is 0 throughout, as each device is published with a single channel.
ordered_json channelEntry(const std::string &name, int64_t state)
{
    return {{"channel_id", 0},   {"channel_name", name}, {"channel_state", state},         {"channel_ability", ordered_json::array()},
            {"device_type", ""}, {"manufacture", ""},    {"firmware", ""},                 {"model", ""},
            {"intelligent", ordered_json::array()}};
}

}  // namespace

PlatformGB28181::ItemKind PlatformGB28181::classify(const m::CatalogDeviceListItem &item)
{
    // The order of the tests matters: audio codes and 216 are settled before the status is looked
    // at. After that, a 20-character id with code 131 and no status is a device, one with 215 and
    // no status is a node, and a six-character id is a node without a status and a device with
    // one.
    const std::string code = typeCode(item.DeviceID);
    if (audioChannel(code)) return ItemKind::Audio;
    if (code == "216") return ItemKind::Org;
    // An item without status is a node, unless its id names a device.
    if (item.Status.empty() && !deviceType(item.DeviceID)) return ItemKind::Org;
    return ItemKind::Device;
}

driver::PlatformDeviceInfo PlatformGB28181::parseDeviceItem(const m::CatalogDeviceListItem &item)
{
    // Shared, because m_civilCodes is read below while parseOrganItem may add to it. Callers must
    // not hold m_mu when they come here.
    std::shared_lock<std::shared_mutex> g(m_mu);
    const std::string id = Info.PlatformID;
    std::string parent;
    const size_t slash = item.ParentID.find('/');
    if (slash != std::string::npos) {
        // Of a parent path the second segment is used: "A/B/C" and "A/B" both give "B".
        const size_t end = item.ParentID.find('/', slash + 1);
        parent = item.ParentID.substr(slash + 1, end == std::string::npos ? std::string::npos : end - slash - 1);
    } else if (item.ParentID == id) {
        // A device hung directly under the platform is moved under its civil-code node if that
        // node has already been seen. If the node comes later, the device has gone out under the
        // platform.
        parent = m_civilCodes.count(item.CivilCode) ? item.CivilCode : id;
    } else {
        parent = item.ParentID;
    }
    driver::PlatformDeviceInfo d;
    d.device_id = id + "_" + item.DeviceID;
    d.device_name = item.Name;
    d.status = msg::ItemOnline(item) ? 1 : 0;
    // PTZ types other than 1 and 2 are published as 0, and the "ptz" ability is added for type 1
    // alone.
    d.type = item.Info.PTZType == 1 || item.Info.PTZType == 2 ? item.Info.PTZType : 0;
    d.ability = {"talk"};
    if (item.Info.PTZType == 1) d.ability.push_back("ptz");
    // The platform's own id is the root and goes out bare; any other parent gets the platform
    // prefix, as its own entry does.
    d.parent_id = parent == id ? id : id + "_" + parent;
    return d;
}

bool PlatformGB28181::parseOrganItem(const m::CatalogDeviceListItem &item, bool duplicateCheck,
                                     driver::PlatformOrgInfo &out)
{
    // Exclusive, because both sets below are written. As in parseDeviceItem, the caller must not
    // hold m_mu already.
    std::unique_lock<std::shared_mutex> g(m_mu);
    const std::string id = Info.PlatformID;
    // The platform listing itself is not a node: it is the root that the others name as parent.
    if (item.DeviceID == id) return false;
    // An upload asks for this check, so a node repeated within its answers goes out once. An ADD
    // notice does not ask, and is passed on even for a node already seen.
    if (duplicateCheck && m_organs.count(item.DeviceID)) {
        log::Warnf("organ: %s already exist", item.DeviceID.c_str());
        return false;
    }
    std::string parent;
    if (!item.ParentID.empty()) {
        parent = item.ParentID == id ? id : id + "_" + item.ParentID;
    } else {
        // A civil-code node hangs under the code of the next higher level
        // when that arrived before it.
        if (m_civilCodes.size() < msg::kMaxCatalogItems) m_civilCodes.insert(item.DeviceID);
        parent = id;
        // Each level of a civil code adds two digits: "330102" looks for "3301" and, if that was
        // seen, hangs under it, otherwise under the platform. A code of two digits has no higher
        // level and stays there.
        if (item.DeviceID.size() > 2) {
            const std::string up = item.DeviceID.substr(0, item.DeviceID.size() - 2);
            if (m_civilCodes.count(up)) parent = id + "_" + up;
        }
    }
    // When the set is full the node is still published; it is just not remembered, so a repeat of
    // it would no longer be recognised.
    if (m_organs.size() < msg::kMaxCatalogItems) m_organs.insert(item.DeviceID);
    out.org_id = id + "_" + item.DeviceID;
    out.org_name = item.Name;
    out.parent_id = parent;
    return true;
}

// ---- the catalogue's bound ----

bool PlatformGB28181::keepCatalogItem(const std::string &itemID, int64_t limit)
{
    // An id already counted passes even at the limit, so repeats and later changes of kept items
    // are never refused. With a limit of 2, A and B enter, C is refused and A still passes. The
    // caller holds m_mu exclusively.
    if (m_catalogItems.count(itemID)) return true;
    if (static_cast<int64_t>(m_catalogItems.size()) >= limit) return false;
    m_catalogItems.insert(itemID);
    return true;
}

void PlatformGB28181::noteCatalogOverflow(const std::string &taskID, int64_t dropped, int64_t limit)
{
    // Callers pass their count without testing it, so zero is the normal case. The counters below
    // are guarded by m_mu, which the caller holds exclusively.
    if (dropped <= 0) return;
    m_catalogDropped += dropped;
    // The first drop and then each tenfold count: a few lines however long
    // a platform goes on.
    if (m_catalogDroppedLogged > 0 && m_catalogDropped < 10 * m_catalogDroppedLogged) return;
    // If the first drop is 5 items, a line is written at 5 and the next once the count reaches 50.
    // Should it jump to 70 by then, the following line waits for 700.
    m_catalogDroppedLogged = m_catalogDropped;
    log::Warnf("[catalog] platform: %s taskID: %s catalogue past its bound of %lld items: %lld items dropped",
               Info.Read().PlatformID.c_str(), taskID.c_str(), sll(limit), sll(m_catalogDropped));
}

// ---- the upload task ----

ordered_json PlatformGB28181::resourceNotice(const char *method, int64_t total) const
{
    // Called under the platform lock; the name has a lock of its own.
    const driver::PlatformFields f = Info.Read();
    return {{"method", method},
            {"param",
             {{"task_id", m_taskID},
              {"platform_id", f.PlatformID},
              {"platform_name", f.PlatformName},
              {"access_protocol", driver::kAccessGB28181},
              {"total_resource_count", total}}}};
}

Error PlatformGB28181::UpdatePlatformResource(int64_t task, const std::string &taskID)
{
    const std::string id = ID();
    log::Infof("[%lld] platform: %s taskID: %s recv api updatePlatformResource", sll(task), id.c_str(), taskID.c_str());
    {
        std::unique_lock<std::shared_mutex> g(m_mu);
        // One upload at a time: the tally, the node set and the task id belong to a single task,
        // and a second start would wipe the counts of the first.
        if (m_taskRunning) {
            log::Warnf("%lld platform:%s taskID:%s return because already run task:%s", sll(task), id.c_str(),
                       taskID.c_str(), m_taskID.c_str());
            return Error::New("task already run");
        }
        // Drops since the last tenfold line have not been logged yet; this writes the final figure
        // before the counters are cleared.
        if (m_catalogDropped > m_catalogDroppedLogged)
            log::Warnf("[catalog] platform: %s taskID: %s catalogue past its bound: %lld items dropped in all",
                       id.c_str(), m_taskID.c_str(), sll(m_catalogDropped));
        // The task is opened before the query is sent. An answer can arrive on another thread
        // while sendMESSAGE is still waiting, and handleRecvCatalog drops answers that find no
        // task running.
        m_taskID = taskID;
        m_taskRunning = true;
        m_tally = msg::CatalogTally();
        m_catalogDiscardNum = 0;
        m_organs.clear();
        // The catalogue is counted afresh against the SumNum of this task.
        m_catalogItems.clear();
        m_catalogSumNum = 0;
        m_catalogDropped = m_catalogDroppedLogged = 0;
        // Silence counts from the start of this task, not from the answers
        // of an earlier one.
        m_lastRecvCatalogTime = now();
    }
    const std::string body = m::EncodeCatalogReq(msg::GenManscdpSN(), id);
    // Sent with m_mu released, since the handlers of the answers need it.
    sip::SendBodyResult r = sendMESSAGE(task, body);
    if (r.err.ok() && r.status == 200)
        log::Infof("[%lld] taskID: %s send catalog req: %s recv status: %lld", sll(task), taskID.c_str(), body.c_str(),
                   sll(r.status));
    else
        log::Errorf("[%lld] taskID: %s send catalog req: %s recv: %s status: %lld failed: %s", sll(task),
                    taskID.c_str(), body.c_str(), r.body.c_str(), sll(r.status), r.err.ok() ? "<nil>" : r.err.c_str());
    // A failed query is logged but not returned. The task stays open, and checkCatalogTask closes
    // it with a finish notice once the timeout has passed.
    return Error();
}

bool PlatformGB28181::catalogTaskRunning(std::string *taskID) const
{
    std::shared_lock<std::shared_mutex> g(m_mu);
    // Filled in whether or not a task runs: after the end it is still the id of the last one.
    if (taskID) *taskID = m_taskID;
    return m_taskRunning;
}

void PlatformGB28181::checkCatalogTask(int64_t task, int64_t at)
{
    std::unique_lock<std::shared_mutex> g(m_mu);
    // Silence has to exceed the timeout: with 30 seconds, 30 changes nothing and 31 ends the task.
    if (!m_taskRunning || at - m_lastRecvCatalogTime <= m_env->updateResourceTimeout) return;
    // What arrived counts here, not what was announced: with SumNum 100, 80 items received and 3
    // discarded the total is 77. The lock is held through the publish, so no answer can change the
    // counts between the notice and endTask.
    const int64_t total = m_tally.Received() - m_catalogDiscardNum;
    ordered_json n = resourceNotice("platform_resource_finish", total);
    Error e = publish(driver::kKeyResource, n);
    if (e.failed()) {
        // Tried again at the next check: the task stays running meanwhile.
        log::Errorf("[%lld] %s taskID: %s send mq %s fail: %s", sll(task), Info.PlatformID.c_str(), m_taskID.c_str(),
                    n.dump().c_str(), e.c_str());
        return;
    }
    log::Infof("[%lld] %s taskID: %s send mq %s success", sll(task), Info.PlatformID.c_str(), m_taskID.c_str(),
               n.dump().c_str());
    endTask();
}

void PlatformGB28181::endTask()
{
    // Called with m_mu held exclusively. m_taskID stays for the log lines of late answers and
    // change notices, and m_catalogItems stays because change notices are bounded against the same
    // set.
    m_taskRunning = false;
    m_tally = msg::CatalogTally();
    m_catalogDiscardNum = 0;
    m_organs.clear();
}

void PlatformGB28181::handleRecvCatalog(int64_t task, const std::string &body)
{
    // Held for the whole answer, because m_mu is taken and released several times on the way.
    // Without it two answers, or an answer and a change notice, could interleave their items and
    // notices. It is taken before m_mu, and that order has to be kept.
    std::lock_guard<std::mutex> serial(m_catalogMu);
    std::string taskID;
    bool running = false;
    {
        std::unique_lock<std::shared_mutex> g(m_mu);
        // Set before the body is decoded, so an unreadable or empty answer also restarts the
        // silence count.
        m_lastRecvCatalogTime = now();
        taskID = m_taskID;
        running = m_taskRunning;
    }
    const std::string id = ID();
    if (!running) {
        // No upload asked for it (the last one finished or timed out): its
        // items would go out under a finished task's id.  Dropped; the
        // platform has its 200.
        static svc::log::LineLimiter limiter(10, 10);
        if (limiter.Admit("[catalog] unasked", "lines about catalogue answers with no query running"))
            log::Warnf("[catalog] platform: %s catalogue answer with no query running dropped (last task: %s)",
                       id.c_str(), log::LogField(taskID).c_str());
        return;
    }
    m::CatalogResp r;
    Error e = m::DecodeCatalogResp(body, &r);
    if (e.failed()) {
        static qorv::LogLimiter limit;
        log::Limitedf(log::kError, limit, "[catalog] %s unmarshal: %s failed: %s", id.c_str(),
                      log::LogField(body, 512).c_str(), e.c_str());
        return;
    }
    // A platform that announces nothing is not finished here: its task ends through the timeout in
    // checkCatalogTask.
    if (r.SumNum <= 0 || r.Items.empty()) {
        static qorv::LogLimiter limit;
        log::Limitedf(log::kWarn, limit, "taskID:%s recv catalog sumNum=0 or DeviceList nil", taskID.c_str());
        return;
    }
    // Which items the catalogue keeps: at most its SumNum (the largest
    // announced) and the configured maximum, whatever the platform sends.
    std::vector<char> kept(r.Items.size(), 0);
    int64_t over = 0;
    {
        std::unique_lock<std::shared_mutex> g(m_mu);
        // The limit can rise during a task but not fall: answers announcing 50 and then 80 give
        // 80, and with a configured maximum of 60 the limit becomes 60.
        m_catalogSumNum = std::max(m_catalogSumNum, r.SumNum);
        const int64_t limit = std::min(m_catalogSumNum, m_env->maxCatalogItems);
        // A refusal by the tally drops the whole answer, and all its items are added to the
        // dropped count.
        e = m_tally.Add(r);
        if (e.failed()) {
            // Past the bounds of one task: a platform that never stops sending.
            noteCatalogOverflow(taskID, static_cast<int64_t>(r.Items.size()), limit);
            return;
        }
        for (size_t i = 0; i < r.Items.size(); ++i) {
            const std::string &itemID = r.Items[i].DeviceID;
            // An item with an invalid id is let through without taking a place in the catalogue.
            // The loop below discards it, so it lowers the published total instead of being
            // counted as past the bound.
            kept[i] = !msg::ValidDeviceID(itemID) || keepCatalogItem(itemID, limit);
            if (!kept[i]) ++over;
        }
        noteCatalogOverflow(taskID, over, limit);
    }
    // The items are sorted into lists without m_mu, since parseOrganItem and parseDeviceItem take
    // it themselves.
    ordered_json orgs = ordered_json::array(), devs = ordered_json::array();
    std::vector<driver::RedisClient::DeviceState> records;
    int64_t discarded = 0;
    for (size_t i = 0; i < r.Items.size(); ++i) {
        const auto &item = r.Items[i];
        if (!kept[i]) continue;
        if (!msg::ValidDeviceID(item.DeviceID)) {
            ++discarded;
            static qorv::LogLimiter limit;
            log::Limitedf(log::kWarn, limit, "%s item with an invalid id discarded", taskID.c_str());
            continue;
        }
        switch (classify(item)) {
        case ItemKind::Audio:
            // Counted, so that the total in the notices leaves out items that are not published.
            ++discarded;
            log::Debugf("taskID[%s] recv audio channel: %s ignore", taskID.c_str(), item.DeviceID.c_str());
            break;
        case ItemKind::Org: {
            driver::PlatformOrgInfo o;
            if (parseOrganItem(item, true, o)) {
                orgs.push_back(driver::ToJSON(o));
            } else {
                // The platform's own entry and a repeated node both land here, and both lower the
                // total.
                ++discarded;
                static qorv::LogLimiter limit;
                log::Limitedf(log::kWarn, limit, "%s organID:%s discard, if not platfromID already exist",
                              taskID.c_str(), item.DeviceID.c_str());
            }
            break;
        }
        case ItemKind::Device: {
            driver::PlatformDeviceInfo d = parseDeviceItem(item);
            // The roster gets the prefixed id, the one the notices use, so the ids it hands back
            // later can be published as they are.
            m_env->cameras.Note(id, d.device_id, d.status);
            records.push_back({d.device_id, d.status});
            devs.push_back(driver::ToJSON(d));
            break;
        }
        }
    }
    // The answer's devices written to Redis together, before their notice.
    if (auto *redis = driver::GetRedisClient(); redis && !records.empty()) {
        // Failures come back per device. Each is logged, and the notice below still carries that
        // device.
        std::vector<std::pair<std::string, Error>> failed;
        redis->AddDevices(records, driver::kAccessGB28181, &failed);
        for (const auto &[dev, re] : failed)
            log::Errorf("%s platform:%s device:%s write redis failed:%s", taskID.c_str(), id.c_str(), dev.c_str(),
                        re.c_str());
    }
    std::unique_lock<std::shared_mutex> g(m_mu);
    m_catalogDiscardNum += discarded;
    // Counted from the announced sum, less the discards of the whole task: with SumNum 50, 2
    // discarded in earlier answers and 3 in this one, the total is 45.
    const int64_t total = r.SumNum - m_catalogDiscardNum;
    // One notice of the answer's nodes, then one of its devices: published
    // in this order on one channel, consumers see the nodes first.
    for (auto [method, key, list] : {std::make_tuple("org_resource_notice", "orgs", &orgs),
                                     std::make_tuple("device_resource_notice", "devices", &devs)}) {
        // An answer without nodes, or without devices, sends no notice for that list.
        if (list->empty()) continue;
        ordered_json n = resourceNotice(method, total);
        n["param"][key] = std::move(*list);
        e = publish(driver::kKeyResource, n);
        if (e.failed())
            log::Errorf("[catalog] platform: %s taskID: %s send mq %s failed: %s", id.c_str(), m_taskID.c_str(), method,
                        e.c_str());
        else
            log::Infof("[catalog] platform: %s taskID: %s send mq %s success", id.c_str(), m_taskID.c_str(), method);
    }
    // m_taskRunning is read again because m_mu was free while the items were handled, and
    // checkCatalogTask may have sent the finish notice in between. Without this a second one could
    // go out.
    if (!m_taskRunning || !m_tally.Complete(r.SumNum)) return;
    ordered_json fin = resourceNotice("platform_resource_finish", total);
    e = publish(driver::kKeyResource, fin);
    // The task stays open, so checkCatalogTask sends the finish notice once the platform has been
    // silent long enough.
    if (e.failed()) {
        log::Errorf("[catalog] platform: %s taskID: %s send mq %s fail: %s", id.c_str(), m_taskID.c_str(),
                    fin.dump().c_str(), e.c_str());
        return;
    }
    log::Infof("[catalog] platform: %s taskID: %s send mq %s success", id.c_str(), m_taskID.c_str(), fin.dump().c_str());
    endTask();
}

// ---- subscription and change notices ----

Error PlatformGB28181::SubscribeDeviceCatalog(const std::string &dev, int64_t expires)
{
    // Both forms go through SubscribeDeviceCatalogThen, so a subscription made by either is
    // recorded for renewal.
    return waitFor([&](std::function<void(Error)> done) { SubscribeDeviceCatalogThen(dev, expires, std::move(done)); });
}

void PlatformGB28181::SubscribeDeviceCatalogThen(const std::string &dev, int64_t expires,
                                                 std::function<void(Error)> done)
{
    const int64_t task = utils::GetTaskid();
    log::Infof("[api] taskid:%lld platform:%s device:%s recv SubscribeDeviceCatalog", sll(task), ID().c_str(),
               dev.c_str());
    // Zero is allowed: it is sent like any other duration, and noteSubscription then removes the
    // entry.
    if (expires < 0) return done(Error::New("invalid param"));
    subscribeThen(task, "SubscribeDeviceCatalog", m::EncodeCatalogReq(msg::GenManscdpSN(), dev), expires,
                  [this, dev, expires, done = std::move(done)](Error e) {
                      // The entry is written before the caller is told. RefreshSubscriptions later
                      // repeats the request with the same duration.
                      noteSubscription("catalog", dev, expires, e.ok());
                      done(e);
                  });
}

void PlatformGB28181::changeNotice(int64_t task, const char *key, const char *method, const char *listKey,
                                   const ordered_json &entry)
{
    driver::PlatformFields f = Info.Read();
    // Unlike resourceNotice this carries no task id and no total, because a change belongs to no
    // upload. The list always holds one entry, so several changes in one NOTIFY go out as separate
    // messages.
    ordered_json n = {{"method", method},
                      {"param",
                       {{"platform_id", f.PlatformID},
                        {"platform_name", f.PlatformName},
                        {"access_protocol", driver::kAccessGB28181},
                        {listKey, ordered_json::array({entry})}}}};
    Error e = publish(key, n);
    if (e.failed())
        log::Errorf("[%lld] platform: %s send mq %s failed: %s", sll(task), f.PlatformID.c_str(), n.dump().c_str(),
                    e.c_str());
    else
        log::Infof("[%lld] platform: %s send mq %s success", sll(task), f.PlatformID.c_str(), n.dump().c_str());
}

void PlatformGB28181::channelNotice(int64_t task, bool state, const std::string &deviceID, const std::string &name,
                                    int64_t value)
{
    ordered_json param = {{"device_id", deviceID}};
    // The state notice has a time key, sent blank; the name notice has none.
    if (state) param["time"] = "";
    param["video_channel"] = ordered_json::array({channelEntry(name, value)});
    ordered_json n = {{"method", state ? "channel_state_notice" : "channel_name_notice"},
                      {"request_id", ""},
                      {"param", std::move(param)}};
    // The platform is passed separately here because this payload has no param.platform_id for the
    // sender to find it by.
    Error e = publish(state ? driver::kKeyChannelState : driver::kKeyChannelName, n, ID());
    if (e.failed())
        log::Errorf("[%lld] platform: %s send mq %s failed: %s", sll(task), ID().c_str(), n.dump().c_str(), e.c_str());
    else
        log::Infof("[%lld] platform: %s send mq %s success", sll(task), ID().c_str(), n.dump().c_str());
}

void PlatformGB28181::handleDeviceStatusChanged(int64_t task, const m::CatalogDeviceListItem &item, bool online)
{
    const std::string dev = ID() + "_" + item.DeviceID;
    const int64_t state = online ? 1 : 0;
    // The roster is updated before the notices go out, and a failed publish does not undo it. If
    // the platform leaves later, this is the status its return is judged by.
    m_env->cameras.Note(ID(), dev, state);
    changeNotice(task, driver::kKeyDeviceChanged, "device_status_notice", "devices",
                 ordered_json{{"device_id", dev}, {"status", state}});
    channelNotice(task, true, dev, item.Name, state);
    if (auto *redis = driver::GetRedisClient()) {
        // Redis comes last, and a failure there is logged without affecting the notices already
        // sent.
        Error e = redis->SetDeviceStatus(dev, state);
        if (e.failed())
            log::Errorf("%lld platform:%s device:%s set status:%lld redis failed:%s", sll(task), ID().c_str(),
                        dev.c_str(), sll(state), e.c_str());
    }
}

void PlatformGB28181::handleRecvCatalogNotify(int64_t task, const std::string &body)
{
    // The lock that upload answers take, so a change is applied wholly before or wholly after an
    // answer, not in the middle of its items.
    std::lock_guard<std::mutex> serial(m_catalogMu);
    const std::string id = ID();
    // Every change notice a platform sends: its body only at debug, cut.
    log::Debugf("[sip] taskid[%lld] platform: %s recv catalog: %s", sll(task), id.c_str(),
                log::LogField(body, 512).c_str());
    m::CatalogResp n;
    Error e = m::DecodeCatalogNotify(body, &n);
    if (e.failed()) {
        static qorv::LogLimiter limit;
        log::Limitedf(log::kError, limit, "[%lld] %s unmarshal failed: %s", sll(task), id.c_str(), e.c_str());
        return;
    }
    if (n.SumNum <= 0 || n.Items.empty()) {
        static qorv::LogLimiter limit;
        log::Limitedf(log::kWarn, limit, "%lld platform:%s recv catalog sumNum==0 or DeviceList nil", sll(task),
                      id.c_str());
        return;
    }
    std::string taskID;
    // Used in log lines alone; changes are handled whether or not an upload is running.
    catalogTaskRunning(&taskID);
    // Changes name items of the catalogue and write their records: bounded
    // as the catalogue is, by the configured maximum (the catalogue may
    // grow past the SumNum of its last upload).
    std::vector<char> kept(n.Items.size(), 0);
    {
        std::unique_lock<std::shared_mutex> g(m_mu);
        int64_t over = 0;
        for (size_t i = 0; i < n.Items.size(); ++i) {
            const std::string &itemID = n.Items[i].DeviceID;
            // Counted in the same set as the upload, so a change to a known item passes even when
            // the catalogue is full; an id not seen before has to find room. Invalid ids take no
            // place and are dropped in the loop below.
            kept[i] = !msg::ValidDeviceID(itemID) || keepCatalogItem(itemID, m_env->maxCatalogItems);
            if (!kept[i]) ++over;
        }
        noteCatalogOverflow(taskID, over, m_env->maxCatalogItems);
    }
    for (size_t i = 0; i < n.Items.size(); ++i) {
        const auto &item = n.Items[i];
        if (!kept[i]) continue;
        if (!msg::ValidDeviceID(item.DeviceID)) {
            static qorv::LogLimiter limit;
            log::Limitedf(log::kWarn, limit, "[%lld] platform:%s change of an invalid id dropped", sll(task),
                          id.c_str());
            continue;
        }
        const std::string pid = id + "_" + item.DeviceID;
        const std::string &ev = item.Event;
        // What the item is, for the events that carry no status: civil
        // codes and the platform, centre and organisation codes (200 and
        // up) are nodes, everything else a device.
        const bool node = item.DeviceID.size() != 20 || typeCode(item.DeviceID) >= "200";
        // The item goes by its event: ADD, DEL, ON, OFF or UPDATE. Any other value, an empty one
        // included, falls through without a notice.
        if (ev == "ADD") {
            switch (classify(item)) {
            case ItemKind::Audio:
                log::Debugf("taskID[%s] recv audio channel: %s ignore", taskID.c_str(), item.DeviceID.c_str());
                break;
            case ItemKind::Org: {
                driver::PlatformOrgInfo o;
                // No duplicate check: a node the platform adds again is published again. False
                // therefore means that the item was the platform itself.
                if (parseOrganItem(item, false, o))
                    changeNotice(task, driver::kKeyOrgChanged, "org_add", "orgs", driver::ToJSON(o));
                else {
                    static qorv::LogLimiter limit;
                    log::Limitedf(log::kWarn, limit, "%lld organID:%s discard, if not platfromID already exist",
                                  sll(task), item.DeviceID.c_str());
                }
                break;
            }
            case ItemKind::Device: {
                driver::PlatformDeviceInfo d = parseDeviceItem(item);
                // Same order as in an upload, roster first, but the notice goes out before the
                // Redis record is written.
                m_env->cameras.Note(id, d.device_id, d.status);
                changeNotice(task, driver::kKeyDeviceChanged, "device_add", "devices", driver::ToJSON(d));
                if (auto *redis = driver::GetRedisClient()) {
                    Error re = redis->AddDevice(d.device_id, "", driver::kAccessGB28181, d.status);
                    if (re.failed())
                        log::Errorf("%s platform:%s device:%s write redis failed:%s", taskID.c_str(), id.c_str(),
                                    d.device_id.c_str(), re.c_str());
                }
                break;
            }
            }
        } else if (ev == "DEL") {
            // A DEL may come without a status, so the id alone decides: "330102" is a node for its
            // length, a 20-character id with code 215 a node, one with 132 a device. Comparing the
            // codes as text works because both sides have three characters.
            if (node) {
                changeNotice(task, driver::kKeyOrgChanged, "org_delete", "orgs",
                             ordered_json{{"org_id", pid}, {"org_name", item.Name}, {"parent_id", ""}});
            } else {
                // Taken out of the roster, so that the platform's next return does not bring a
                // deleted camera back online.
                m_env->cameras.Forget(id, pid);
                changeNotice(task, driver::kKeyDeviceChanged, "device_delete", "devices", ordered_json{{"device_id", pid}});
                if (auto *redis = driver::GetRedisClient()) {
                    Error re = redis->DeleteDevice(pid);
                    if (re.failed())
                        log::Errorf("%lld platform:%s device:%s write redis failed:%s", sll(task), id.c_str(),
                                    pid.c_str(), re.c_str());
                }
            }
        } else if (ev == "ON" || ev == "OFF") {
            // The event itself gives the status here; the item's own status field is not
            // consulted.
            handleDeviceStatusChanged(task, item, ev == "ON");
        } else if (ev == "UPDATE") {
            if (node) {
                changeNotice(task, driver::kKeyOrgChanged, "org_name_changed", "orgs",
                             ordered_json{{"org_id", pid}, {"org_name", item.Name}, {"parent_id", ""}});
            } else {
                // An UPDATE does not say what changed, so status and name are both sent: device
                // status, channel state, device name and channel name, four messages in that
                // order.
                handleDeviceStatusChanged(task, item, msg::ItemOnline(item));
                changeNotice(task, driver::kKeyDeviceChanged, "device_name_notice", "devices",
                             ordered_json{{"device_id", pid}, {"device_name", item.Name}});
                // The 0 fills the channel_state key that the entry always has; the real state went
                // out in the status notices just before.
                channelNotice(task, false, pid, item.Name, 0);
            }
        }
    }
}

}  // namespace federator::gb
