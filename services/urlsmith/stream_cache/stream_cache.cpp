/*
 * Keeps the records of handed-out streams in Redis as JSON text. StreamRecord builds a record,
 * Remember queues it once there is room, and the writer thread in run takes batches off the queue
 * and sends them through writeBatch. Read, Update and ScanChannel bypass the queue and go through
 * getRecord on a pooled connection. The queue, m_busy and m_stop are shared between callers and
 * the writer and are touched only under m_mu. The process-wide cache pointer has a mutex of its
 * own.
 */
#include "urlsmith/stream_cache/stream_cache.h"

#include <ctime>

#include "jsonint/json_int.h"
#include "log/log.h"
#include "loglimit/log_limiter.h"
#include "utils/json_fields.h"

namespace urlsmith::stream_cache {

using svc::Error;
using svc::database::RedisConn;
using svc::database::RedisReply;

// The ordered JSON type keeps this order of keys, and ToJSONText writes the same order by hand. A
// field added here has to be added there and in FromJSON as well, or the two encodings drift
// apart.
nlohmann::ordered_json StreamMetadata::ToJSON() const
{
    return {{"service_name", ServiceName},
            {"idc_id", IDCID},
            {"addr", Addr},
            {"lan_addr", LanAddr},
            {"http_ip", HTTPIP},
            {"http_port", HTTPPort},
            {"add_time", AddTime},
            {"update_time", UpdateTime},
            {"device",
             {{"device_id", Device.DeviceID},
              {"channel_id", Device.ChannelID},
              {"stream_type", Device.StreamType},
              {"access_protocol", Device.AccessProtocol},
              {"protocol_type", Device.ProtocolType},
              {"play_mode", Device.PlayMode}}}};
}

namespace {

// Printable ASCII without quote or backslash: written into JSON as it is.
bool plain(const std::string &s)
{
    // Bytes from 0x80 up, as in UTF-8 text, fail too and send the record down the slower path. An
    // empty string is plain.
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
    return true;
}

}  // namespace

std::string StreamMetadata::ToJSONText() const
{
    // The fast path copies these texts without escaping, so each text field of the record must be
    // listed here. The numbers need no check, since their digits never need escaping.
    const std::string *texts[] = {&ServiceName, &IDCID, &Addr, &LanAddr, &HTTPIP, &AddTime, &UpdateTime,
                                  &Device.DeviceID, &Device.AccessProtocol, &Device.ProtocolType, &Device.PlayMode};
    for (const std::string *t : texts)
        if (!plain(*t)) return svc::utils::MarshalJSON(ToJSON(), false);
    // Every text is plain: the same bytes without building the JSON tree.
    std::string out;
    out.reserve(320);
    // Both helpers end with a comma, which spares them knowing whether another member follows. The
    // closing step below relies on that.
    auto str = [&out](const char *key, const std::string &v) {
        out.append("\"").append(key).append("\":\"").append(v).append("\",");
    };
    auto num = [&out](const char *key, int64_t v) {
        out.append("\"").append(key).append("\":").append(std::to_string(v)).append(",");
    };
    out.append("{");
    str("service_name", ServiceName);
    str("idc_id", IDCID);
    str("addr", Addr);
    str("lan_addr", LanAddr);
    str("http_ip", HTTPIP);
    num("http_port", HTTPPort);
    str("add_time", AddTime);
    str("update_time", UpdateTime);
    out.append("\"device\":{");
    str("device_id", Device.DeviceID);
    num("channel_id", Device.ChannelID);
    num("stream_type", Device.StreamType);
    str("access_protocol", Device.AccessProtocol);
    str("protocol_type", Device.ProtocolType);
    str("play_mode", Device.PlayMode);
    // The comma left by the last member becomes the brace that closes "device"; the next append
    // closes the record. So "device" has to stay the last member and may not be empty.
    out.back() = '}';
    out.append("}");
    return out;
}

namespace {

// An absent or null member succeeds and leaves out at its default; only a value of another type
// makes the record undecodable. Older or shorter records thus still load.
bool text(const nlohmann::json &o, const char *k, std::string &out)
{
    const nlohmann::json *m = svc::utils::FindMember(o, k);
    if (!m || m->is_null()) return true;
    if (!m->is_string()) return false;
    out = m->get<std::string>();
    return true;
}

bool integer(const nlohmann::json &o, const char *k, int64_t &out)
{
    const nlohmann::json *m = svc::utils::FindMember(o, k);
    if (!m || m->is_null()) return true;
    return qorv::JsonToInt(*m, out);
}

std::string fullKey(const std::string &k) { return std::string(kKeyPrefix) + k; }

// The stream record of a handed-out stream was not stored.
// A Redis that is down fails every record of every viewer, and a full queue
// refuses them: one line an interval with the count, not one per viewer.
void logWriteFailure(const std::string &streamKey, const Error &err)
{
    // One limiter serves the whole process: callers of Remember and the writer thread share it, so
    // the key in a line is that of one failure among possibly many.
    static qorv::LogLimiter limit;
    svc::log::Limitedf(svc::log::kWarn, limit, "%s failed, [GetStreamCache]Write, key %s, %s", "cacheStream",
                       streamKey.c_str(), err.c_str());
}

}  // namespace

bool StreamMetadata::FromJSON(const std::string &s, StreamMetadata &r)
{
    // With exceptions turned off, malformed text gives a discarded value, which is not an object.
    // Broken text and valid JSON such as [1] therefore both end at the next check.
    nlohmann::json j = nlohmann::json::parse(s, nullptr, false);
    if (!j.is_object()) return false;
    // Decoding goes into a local record, so r is left untouched whenever false is returned. The
    // text {} is accepted and gives a record with all fields at their defaults.
    StreamMetadata m;
    bool ok = text(j, "service_name", m.ServiceName) && text(j, "idc_id", m.IDCID) && text(j, "addr", m.Addr) &&
              text(j, "lan_addr", m.LanAddr) && text(j, "http_ip", m.HTTPIP) && integer(j, "http_port", m.HTTPPort) &&
              text(j, "add_time", m.AddTime) && text(j, "update_time", m.UpdateTime);
    if (!ok) return false;
    if (const nlohmann::json *d = svc::utils::FindMember(j, "device"); d && !d->is_null()) {
        if (!d->is_object()) return false;
        ok = text(*d, "device_id", m.Device.DeviceID) && integer(*d, "channel_id", m.Device.ChannelID) &&
             integer(*d, "stream_type", m.Device.StreamType) && text(*d, "access_protocol", m.Device.AccessProtocol) &&
             text(*d, "protocol_type", m.Device.ProtocolType) && text(*d, "play_mode", m.Device.PlayMode);
        if (!ok) return false;
    }
    r = std::move(m);
    return true;
}

std::string StreamKey(const std::string &device, int64_t channel, const std::string &uuid, bool p2p)
{
    return p2p ? device + "_" + uuid : device + "_" + std::to_string(channel) + "_" + uuid;
}

std::string NowText()
{
    // Every record of one second carries the same text: formatted once.
    thread_local time_t last = -1;
    // The cached second and its text belong to the thread, so no lock is needed. The start value
    // of -1 makes the first call format.
    thread_local std::string text;
    const time_t t = time(nullptr);
    if (t != last) {
        struct tm tm {};
        localtime_r(&t, &tm);
        char buf[32];
        strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
        text = buf;
        last = t;
    }
    return text;
}

StreamCacheWrapper::StreamCacheWrapper(std::shared_ptr<svc::database::RedisPool> pool) : m_pool(std::move(pool))
{
    // The thread starts in the constructor's body, when the mutex, the condition variables and the
    // queue that run uses are already constructed.
    m_thread = std::thread([this] { run(); });
}

StreamCacheWrapper::~StreamCacheWrapper()
{
    {
        // The flag is set under the mutex so that the writer cannot miss it between testing its
        // predicate and going to sleep. A batch already on its way is finished before the join
        // returns, but records still queued are not written; Drain first if they matter.
        std::lock_guard<std::mutex> g(m_mu);
        m_stop = true;
    }
    m_cv.notify_all();
    m_room.notify_all();
    m_thread.join();
}

Error StreamCacheWrapper::Write(const std::string &streamKey, const StreamMetadata &record)
{
    // A direct write is a batch of one on the caller's own thread. writeBatch sizes errs to the
    // items, so front() exists.
    std::vector<std::pair<std::string, StreamMetadata>> one;
    one.emplace_back(streamKey, record);
    std::vector<Error> errs;
    writeBatch(one, errs);
    return errs.front();
}

// Every record still gets its own SELECT 0 and SET, in that order, but a
// batch goes out in one write and its replies are read back together: one
// round trip for the batch instead of two per record, so the writer keeps
// up with the request tasks.  Each record's failure is logged with its key.
void StreamCacheWrapper::writeBatch(const std::vector<std::pair<std::string, StreamMetadata>> &items,
                                    std::vector<Error> &errs)
{
    const char *tag = "[StreamCacheWrapper]Write";
    // run reuses the same vector for each batch, so this also clears the previous results. From
    // here errs[i] belongs to items[i].
    errs.assign(items.size(), Error());
    if (items.empty()) return;
    std::vector<std::string> keys;
    keys.reserve(items.size());
    for (const auto &item : items) keys.push_back(fullKey(item.first));
    RedisConn c = m_pool->Get();
    // Without a connection nothing was sent, so each item gets the connection's error and no
    // caller takes its record for stored.
    if (c.Err().failed()) {
        for (size_t i = 0; i < keys.size(); ++i) {
            svc::log::Errorf("%s failed, redis SELECT, key: %s, %s", tag, keys[i].c_str(), c.Err().c_str());
            errs[i] = c.Err();
        }
        return;
    }
    const std::string ttl = std::to_string(kWriteTTL);
    // Item i owns commands 2i and 2i+1, its SELECT and its SET. The reading of the replies below
    // depends on this layout.
    std::vector<std::vector<std::string>> commands;
    commands.reserve(2 * items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        commands.push_back({"SELECT", "0"});
        commands.push_back({"SET", keys[i], items[i].second.ToJSONText(), "EX", ttl});
    }
    std::vector<RedisReply> replies;
    const Error err = c.DoPipeline(commands, replies);
    if (err.ok()) return;
    // Replies missing after a transport failure count as that failure.
    for (size_t i = 0; i < items.size(); ++i) {
        // With 7 replies, item 3 finds its SELECT at 6 answered, while its SET at 7 is missing and
        // takes the transport error. A failed SELECT ends the pair, so an item reports one error
        // at most. Items whose two replies are good stay without an error even though the pipeline
        // failed.
        for (size_t k = 0; k < 2; ++k) {
            const size_t at = 2 * i + k;
            Error e;
            if (at >= replies.size()) e = err;
            else if (replies[at].type == RedisReply::kError) e = Error::New(replies[at].str);
            if (e.ok()) continue;
            svc::log::Errorf(k == 0 ? "%s failed, redis SELECT, key: %s, %s" : "%s failed, redis SET, key: %s, %s", tag,
                             keys[i].c_str(), e.c_str());
            errs[i] = e;
            break;
        }
    }
}

namespace {

// GET of one record: found and decoded, absent, or undecodable (logged,
// taken as absent).
Error getRecord(RedisConn &c, const char *tag, const std::string &key, StreamMetadata &out, bool &found)
{
    // Callers need both results: a failed Error means Redis could not answer, while success with
    // found false means there is no usable record.
    found = false;
    Error err = c.Err().failed() ? c.Err() : c.Do({"SELECT", "0"});
    if (err.failed()) {
        svc::log::Errorf("%s failed, redis SELECT, key %s, %s", tag, key.c_str(), err.c_str());
        return err;
    }
    RedisReply r;
    err = c.Do({"GET", key}, r);
    // A nil reply is the normal answer for an expired or unknown key, so it returns before the
    // conversion to text and is not logged.
    if (err.ok() && r.IsNil()) return Error();
    std::string text;
    if (err.ok()) err = r.String(text);
    if (err.failed()) {
        svc::log::Warnf("%s failed, redis GET, key %s, %s", tag, key.c_str(), err.c_str());
        return err;
    }
    if (!StreamMetadata::FromJSON(text, out)) {
        svc::log::Warnf("%s failed, json Unmarshal, key %s, %s", tag, key.c_str(), "not a stream record, skipped");
        return Error();
    }
    found = true;
    return Error();
}

}  // namespace

Error StreamCacheWrapper::Read(const std::string &streamKey, StreamMetadata &record, bool &found)
{
    RedisConn c = m_pool->Get();
    return getRecord(c, "[StreamCacheWrapper]Read", fullKey(streamKey), record, found);
}

Error StreamCacheWrapper::Update(const std::string &streamKey)
{
    const char *tag = "[StreamCacheWrapper]Update";
    const std::string key = fullKey(streamKey);
    RedisConn c = m_pool->Get();
    StreamMetadata m;
    bool found = false;
    Error err = getRecord(c, tag, key, m, found);
    // An absent or undecodable record ends here with success and nothing written, so a refresh
    // never creates a record.
    if (err.failed() || !found) return err;
    m.UpdateTime = NowText();
    // This relies on the SELECT that getRecord sent on the same connection. The SET restarts the
    // expiry at kUpdateTTL, and AddTime keeps the value that was read.
    err = c.Do({"SET", key, m.ToJSONText(), "EX", std::to_string(kUpdateTTL)});
    if (err.failed()) svc::log::Errorf("%s failed, redis SET, key: %s, %s", tag, key.c_str(), err.c_str());
    return err;
}

Error StreamCacheWrapper::ScanChannel(const std::string &device, int64_t channel,
                                      std::vector<std::pair<std::string, StreamMetadata>> &out)
{
    const char *tag = "[StreamCacheWrapper]ScanChannel";
    out.clear();
    // The closing underscore keeps channel 1 apart from channel 10: "d1_1_" is no prefix of
    // "d1_10_u".
    const std::string prefix = fullKey(device + "_" + std::to_string(channel) + "_");
    // The device id is the caller's text: glob characters match literally.
    std::string pattern;
    for (char ch : prefix) {
        // Device "cam[1]" on channel 0 gives "cam\[1\]_0_*" after the key prefix, which matches
        // the brackets themselves instead of a character class.
        if (ch == '*' || ch == '?' || ch == '[' || ch == ']' || ch == '\\') pattern.push_back('\\');
        pattern.push_back(ch);
    }
    pattern += "*";
    RedisConn c = m_pool->Get();
    Error err = c.Err().failed() ? c.Err() : c.Do({"SELECT", "0"});
    if (err.failed()) {
        svc::log::Errorf("%s failed, redis SELECT, key %s, %s", tag, prefix.c_str(), err.c_str());
        return err;
    }
    std::vector<std::string> keys;
    std::string cursor = "0";
    // Cursor "0" both starts a scan and marks its end, so the test has to come after the first
    // call. A page may be empty while the cursor is not "0", and the scan then goes on.
    do {
        RedisReply r;
        err = c.Do({"SCAN", cursor, "MATCH", pattern, "COUNT", "500"}, r);
        if (err.failed() || r.type != RedisReply::kArray || r.elements.size() != 2) {
            if (err.ok()) err = Error::New("unexpected SCAN reply");
            svc::log::Warnf("%s failed, redis SCAN, key %s, %s", tag, prefix.c_str(), err.c_str());
            return err;
        }
        cursor = r.elements[0].str;
        for (const auto &k : r.elements[1].elements)
            if (keys.size() < kMaxScanRecords) keys.push_back(k.str);
    } while (cursor != "0" && keys.size() < kMaxScanRecords);
    // A record that expired since the scan, fails to load or does not decode is left out, and the
    // call still succeeds with the others.
    for (const auto &k : keys) {
        StreamMetadata m;
        bool found = false;
        if (getRecord(c, tag, k, m, found).failed() || !found) continue;
        // Underscores in a device id make keys ambiguous: device "a_1" on channel 2 has the key
        // "a_1_2_u", which also matches the scan for device "a" on channel 1. The fields stored in
        // the record decide.
        if (m.Device.DeviceID != device || m.Device.ChannelID != channel) continue;
        out.emplace_back(k.substr(prefix.size()), std::move(m));
    }
    return Error();
}

Error StreamCacheWrapper::Enqueue(const std::string &streamKey, const StreamMetadata &record)
{
    {
        std::lock_guard<std::mutex> g(m_mu);
        if (m_queue.size() >= kMaxPending)
            return Error::New("stream cache write queue full, " + std::to_string(kMaxPending) + " records waiting");
        m_queue.emplace_back(streamKey, record);
        // The writer waits for the first record, then gathers more for a
        // moment: it needs waking only for the first and for a full batch.
        if (m_queue.size() != 1 && m_queue.size() != kWriteBatch) return Error();
    }
    // Notified after the lock is released, so the woken writer does not block on it at once. run
    // is the one waiter on m_cv. A queue that grew while a batch was out needs no signal, because
    // run tests its predicates before it sleeps.
    m_cv.notify_one();
    return Error();
}

Error StreamCacheWrapper::Remember(const std::string &streamKey, const StreamMetadata &record)
{
    {
        // A burst the writer is about to take in gets its moment; a Redis
        // that is stalled keeps the queue full and the wait ends.
        std::unique_lock<std::mutex> g(m_mu);
        // The outcome of the wait is ignored on purpose. The mutex is released before Enqueue
        // takes it again, so another caller may fill the place meanwhile, and Enqueue's own check
        // decides.
        m_room.wait_for(g, kRoomWait, [this] { return m_stop || m_queue.size() < kMaxPending; });
    }
    Error err = Enqueue(streamKey, record);
    if (err.failed()) logWriteFailure(streamKey, err);
    return err;
}

void StreamCacheWrapper::Drain()
{
    std::unique_lock<std::mutex> g(m_mu);
    // A batch being written has already left the queue, so an empty queue alone does not mean that
    // the work is done.
    m_idle.wait(g, [this] { return m_queue.empty() && !m_busy; });
}

void StreamCacheWrapper::run()
{
    std::vector<std::pair<std::string, StreamMetadata>> batch;
    std::vector<Error> errs;
    std::unique_lock<std::mutex> g(m_mu);
    for (;;) {
        m_cv.wait(g, [this] { return m_stop || !m_queue.empty(); });
        // A busy service fills a batch within the linger; a quiet one
        // writes each record at most kWriteLinger after it came.
        m_cv.wait_for(g, kWriteLinger, [this] { return m_stop || m_queue.size() >= kWriteBatch; });
        if (m_stop) return;
        // Whatever queued up while the last batch was out goes in the next.
        batch.clear();
        // With 300 records waiting, the batches are 128, 128 and 44 if nothing more arrives. The
        // leftovers keep the first wait from sleeping.
        while (!m_queue.empty() && batch.size() < kWriteBatch) {
            batch.push_back(std::move(m_queue.front()));
            m_queue.pop_front();
        }
        // One batch can free many places at once, so all waiting callers are woken, not just one.
        if (!batch.empty()) m_room.notify_all();
        // Set before the mutex is released, or Drain could see an empty queue and return while
        // this batch is still on its way. The mutex is not held during the round trip, so callers
        // can queue records meanwhile.
        m_busy = true;
        g.unlock();
        writeBatch(batch, errs);
        for (size_t i = 0; i < batch.size(); ++i)
            if (errs[i].failed()) logWriteFailure(batch[i].first, errs[i]);
        g.lock();
        m_busy = false;
        if (m_queue.empty()) m_idle.notify_all();
    }
}

StreamMetadata StreamRecord(const register_center::DUVHostNode &node, const std::string &device, int64_t channel,
                            const std::map<std::string, std::string> &o)
{
    auto opt = [&](const char *k) {
        auto it = o.find(k);
        return it == o.end() ? std::string() : it->second;
    };
    StreamMetadata m;
    m.ServiceName = node.ServiceName;
    m.IDCID = node.Region;
    m.Addr = node.Addr;
    m.LanAddr = node.LanAddr;
    m.HTTPIP = node.HTTPAddr;
    m.HTTPPort = node.HTTPPort;
    // Both times start out equal; Update later moves only UpdateTime.
    m.AddTime = m.UpdateTime = NowText();
    m.Device.DeviceID = device;
    m.Device.ChannelID = channel;
    // "2" gives 2. "2x" parses as 2 but uses one of its two characters, so it becomes 0. "abc" and
    // a number too large for the type throw and also become 0, so a bad option never keeps the
    // record from being built.
    try {
        size_t used = 0;
        const std::string st = opt("stream_type");
        m.Device.StreamType = st.empty() ? 0 : std::stoll(st, &used);
        if (used != st.size()) m.Device.StreamType = 0;
    } catch (const std::exception &) {
        m.Device.StreamType = 0;
    }
    m.Device.AccessProtocol = opt("access_protocol");
    m.Device.ProtocolType = opt("protocol_type");
    m.Device.PlayMode = opt("play_mode");
    return m;
}

namespace {
std::mutex g_mu;
std::shared_ptr<StreamCacheWrapper> g_cache;
}  // namespace

std::shared_ptr<StreamCacheWrapper> GetStreamCache()
{
    // The caller gets a reference of its own, so the wrapper stays alive through its call even if
    // SetStreamCache replaces it meanwhile.
    std::lock_guard<std::mutex> g(g_mu);
    return g_cache;
}

void SetStreamCache(std::shared_ptr<StreamCacheWrapper> cache)
{
    std::lock_guard<std::mutex> g(g_mu);
    // If this drops the last reference to the old wrapper, its destructor joins the writer thread
    // here, with g_mu held.
    g_cache = std::move(cache);
}

}  // namespace urlsmith::stream_cache
