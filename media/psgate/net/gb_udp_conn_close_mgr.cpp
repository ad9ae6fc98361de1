/*
 * Holds the UDP sockets of closed streams until their camera falls silent, so that a local port
 * goes back to the pool without late media still arriving on it. Records come in through Add, or
 * at Init from the Redis set left by an earlier run, whose ports are bound again. From then on one
 * thread calls CheckAll once per interval; it drains each record under check, closes those silent
 * for too long and then updates Redis and the pool. GetUdpConnInfo lets a returning stream take
 * over a socket that is still being fed. The record list is shared between callers and the thread
 * under m_mutex, while Redis calls made by CheckAll happen after that lock is dropped.
 */
#include "gb_udp_conn_close_mgr.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "base/tolm_log.h"
#include "base/tolm_utils.h"
#include "net/tolm_connection.h"
#include "port_manager.h"
#include "tolm_connector.h"
#include "securec.h"

namespace {

// Payloads are thrown away, so a datagram longer than this may be cut by recvfrom without harm.
constexpr int kReadPacketSize = 2048;
constexpr int kHeldSocketRecvBuffer = 524288;
// A held socket still fed this long after its close is worth a log line.
constexpr uint32_t kLongHeldSeconds = 120;
// How recent the last datagram must be for a take-over.
constexpr uint32_t kTakeOverRecentSeconds = 2;
constexpr uint32_t kSizeWarnIntervalSeconds = 10;

// Whole seconds, the unit of closeTime, lastRecvTime and the silence limit; all comparisons below
// therefore have a granularity of one second.
uint32_t unix_now()
{
    return static_cast<uint32_t>(time(nullptr));
}

// A decimal port text, 0..65535; false for anything else.
bool parse_port(const std::string &text, uint32_t &out)
{
    // Five digits at most keep v at or below 99999, so the sum cannot overflow; "65536" gets
    // through here and is refused by the range check below. Leading zeros are accepted: "0080"
    // gives 80.
    if (text.empty() || text.size() > 5)
        return false;
    uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    if (v > 65535)
        return false;
    out = v;
    return true;
}

// Keeps empty parts: "a::b" gives "a", "" and "b", and an empty text gives one empty part.
// InitUsedPortInfo relies on this, since a member with an empty peer address must still count six
// fields.
std::vector<std::string> split(const std::string &text, char sep)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t pos = text.find(sep, start);
        if (pos == std::string::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

}  // namespace

// The order and types here must match UDP_INFO_ARGS exactly, as the two are joined only at the log
// call.
#define UDP_INFO_FMT                                                                                   \
    "streamUuid:%s, fd:%d, localPort:%u, ip:%s, closeTime:%u, lastRecvTime:%u, isInRedis:%d, " \
    "startCheck:%d"
// The argument is evaluated several times, so pass a plain pointer. uuid_log_form() returns a
// temporary whose c_str() lives just until the end of the full expression, so use this directly
// inside a call and do not store the pointers.
#define UDP_INFO_ARGS(i)                                                                              \
    (i)->uuid_log_form().c_str(), (i)->fd, (unsigned)(i)->localPort, (i)->localIp.c_str(), (i)->closeTime, \
        (i)->lastRecvTime, (i)->isInRedis, (i)->startCheck

// The text stored in the Redis set. InitUsedPortInfo reads the fields back by position, 0 for the
// local port up to 5 for the local address, so both must change together. Srem needs the identical
// text, so no field used here may change while the record is in the set.
std::string UdpConnInfo::member() const
{
    return std::to_string(localPort) + ":" + streamName + ":" + streamUuid + ":" + peerIp + ":" +
           std::to_string(peerPort) + ":" + localIp;
}

std::string UdpConnInfo::uuid_log_form() const { return mask_token_text(streamUuid); }

// Same layout as member(), for logs. The uuid is masked in its own field and also wherever it
// occurs inside the stream name.
std::string UdpConnInfo::member_log_form() const
{
    std::string name = streamName;
    // An empty search text matches at every position, so without this test the loop below would
    // not end.
    if (!streamUuid.empty()) {
        const std::string masked = uuid_log_form();
        // The search goes on behind the inserted mask, so the replacement itself is not scanned
        // again and the loop ends even if the mask contained the uuid.
        for (size_t p = name.find(streamUuid); p != std::string::npos; p = name.find(streamUuid, p + masked.size()))
            name.replace(p, streamUuid.size(), masked);
    }
    return std::to_string(localPort) + ":" + name + ":" + uuid_log_form() + ":" + peerIp + ":" +
           std::to_string(peerPort) + ":" + localIp;
}

GBUdpConnCloseMgr::GBUdpConnCloseMgr() = default;

GBUdpConnCloseMgr::~GBUdpConnCloseMgr()
{
    {
        // The flag is set under the mutex that Run waits with. Otherwise the store and the notify
        // could fall between its test of the flag and its going to sleep, and the stop would be
        // noticed only after a full interval.
        std::lock_guard<std::mutex> g(m_sleep_mutex);
        m_stop.store(true);
        m_sleep_cond.notify_all();
    }
    if (m_threadStarted)
        m_thread.release();
    TolmAutoLock lock(m_mutex);
    for (auto &info : m_udpConnInfos) {
        if (info->fd > 0)
            close(info->fd);
    }
    m_udpConnInfos.clear();
}

GBUdpConnCloseMgr *GBUdpConnCloseMgr::get_instance()
{
    // Created once, on first use, and not deleted at process exit, so its destructor does not run
    // then and other threads may still call it during shutdown.
    static GBUdpConnCloseMgr *keeper = new GBUdpConnCloseMgr();
    return keeper;
}

int GBUdpConnCloseMgr::Init(const GBUdpConnCloseSettings &settings)
{
    {
        TolmAutoLock lock(m_mutex);
        // A second call changes nothing and returns 0, whatever the first call returned; its
        // settings are ignored.
        if (m_inited)
            return 0;
        m_inited = true;
    }
    m_portPool = settings.portPool ? settings.portPool : PortManager::get_instance();

    int ret = m_redisPool.init(m_id, settings.redisHost, settings.redisPort, settings.redisPassword, 0, 4, 10);
    if (ret == 0) {
        // Takes a connection once as a trial, since an initialised pool does not prove that the
        // server can be reached. Without Redis the keeper still runs, but its records do not
        // outlive the process.
        RedisConnection *conn = m_redisPool.get_connection();
        if (conn != nullptr) {
            m_redisPool.release(conn);
            m_isRedisOk = 1;
        } else {
            TOLM_LOG_ERROR(m_id, "m_redisPool.get_connection test redis_conn:%p", (void *)conn);
        }
    } else {
        TOLM_LOG_ERROR(m_id, "m_redisPool.init_redis:%d", ret);
    }

    // Address, listen port and MAC make up the key, so a restarted process finds its own set only
    // if all three are unchanged.
    std::string mac = settings.hostMac.empty() ? getFirstETHMac() : settings.hostMac;
    char key[512] = {0};
    snprintf_s(key, sizeof(key), sizeof(key) - 1, "PAAS_PSGATE_USED_PORT_SET:%s:%u:%s", settings.tolmLanIp.c_str(),
               (unsigned)settings.tolmListenPort, mac.c_str());
    m_usedPortSetKey = key;
    TOLM_LOG_INFO(m_id, "init redis m_usedPortSetKey:%s", m_usedPortSetKey.c_str());

    // Zero or negative settings fall back to defaults. These values and the clock must be in place
    // before InitUsedPortInfo, which calls Now(), and before the thread starts reading them.
    m_silenceSeconds = settings.silenceSeconds > 0 ? settings.silenceSeconds : 30;
    m_checkIntervalMs = settings.checkIntervalMs > 0 ? settings.checkIntervalMs : 1000;
    m_clock = settings.clock;
    int width = static_cast<int>(settings.listenEnd) - static_cast<int>(settings.listenStart);
    // Half of the port range, at least 1: a range of 30000 to 30100 gives 50, and CheckAll warns
    // from 50 held records on.
    m_pirntLogPortNumThreshold = width / 2 >= 1 ? width / 2 : 1;

    ret = InitUsedPortInfo();
    if (ret != 0)
        TOLM_LOG_ERROR(m_id, "m_redisPool.init_used_port_info:%d", ret);

    m_stop.store(false);
    m_threadStarted = m_thread.create(&GBUdpConnCloseMgr::Run, this);
    if (!m_threadStarted)
        TOLM_LOG_ERROR(m_id, "GBUdpConnCloseMgr thread create error");
    // This is the result of restoring the records; failures of the Redis pool or of the thread
    // start are only logged.
    return ret;
}

// Rebuilds the records from the Redis set and binds their ports again. Returns 0 when Redis is
// off, as there is nothing to restore, and -1 when the set cannot be read; a single bad member is
// skipped and does not fail the call.
int GBUdpConnCloseMgr::InitUsedPortInfo()
{
    if (!m_isRedisOk) {
        TOLM_LOG_INFO(m_id, "InitUsedPortInfo. m_isRedisOk:%d", m_isRedisOk);
        return 0;
    }
    RedisConnection *conn = m_redisPool.get_connection();
    if (conn == nullptr) {
        TOLM_LOG_ERROR(m_id, "init_used_port_info.get_connection test redis_conn:%p", (void *)conn);
        return -1;
    }
    unsigned int cnt = 0;
    if (!conn->Scard(m_usedPortSetKey, cnt)) {
        TOLM_LOG_ERROR(m_id, "key:%s, cnt:%d, scard failed", m_usedPortSetKey.c_str(), (int)cnt);
        m_redisPool.release(conn);
        return -1;
    }
    std::vector<std::string> members;
    conn->Smembers(m_usedPortSetKey, members);
    TOLM_LOG_INFO(m_id, "init_used_port_info Smembers key:%s, size:%d", m_usedPortSetKey.c_str(),
                  (int)members.size());

    uint32_t now = Now();
    for (const std::string &member : members) {
        std::vector<std::string> f = split(member, ':');
        if (f.size() != 6)
            continue;  // damaged member: left for a later look
        uint32_t local_port = 0;
        uint32_t peer_port = 0;
        if (!parse_port(f[0], local_port) || !parse_port(f[4], peer_port))
            continue;
        // Port 0 names no usable socket, so the member is deleted from the set. The record is
        // filled in just to get the masked text for the log.
        if (local_port < 1 || peer_port < 1) {
            UdpConnInfo dropped;
            dropped.localPort = static_cast<uint16_t>(local_port);
            dropped.streamName = f[1];
            dropped.streamUuid = f[2];
            dropped.peerIp = f[3];
            dropped.peerPort = static_cast<uint16_t>(peer_port);
            dropped.localIp = f[5];
            conn->Srem(m_usedPortSetKey, member, dropped.member_log_form());
            continue;
        }
        if (f[5].empty())
            continue;
        auto info = std::make_unique<UdpConnInfo>();
        info->id = m_id;
        info->localPort = static_cast<uint16_t>(local_port);
        info->streamName = f[1];
        info->streamUuid = f[2];
        info->peerIp = f[3];
        info->peerPort = static_cast<uint16_t>(peer_port);
        info->localIp = f[5];
        // The real close time was not stored. Starting both clocks now gives the camera a full
        // silence period before the port is released.
        info->closeTime = info->lastRecvTime = now;
        // The member was just read from the set, so CheckAll need not add it again.
        info->isInRedis = 1;
        info->startCheck = 1;
        // The new socket has no connected peer yet. Until ReadPacket hears from the recorded peer
        // and connects it, GetUdpConnInfo passes this record over.
        info->peerConnected = 0;
        // On failure the record is freed here and its member stays in the set, so a later start
        // can try it again.
        if (UdpListen(info.get()) != 0) {
            TOLM_LOG_ERROR(m_id, "init_used_port_info  udp_listen," UDP_INFO_FMT, UDP_INFO_ARGS(info.get()));
            continue;
        }
        TOLM_LOG_INFO(m_id, "init_used_port_info  add used udp port," UDP_INFO_FMT, UDP_INFO_ARGS(info.get()));
        TolmAutoLock lock(m_mutex);
        m_udpConnInfos.push_back(std::move(info));
    }
    m_redisPool.release(conn);
    return 0;
}

// Opens a non-blocking socket on the record's local address and port. info->fd is written only
// once the bind has succeeded; each failure after creation closes the descriptor first.
int GBUdpConnCloseMgr::UdpListen(UdpConnInfo *info)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        TOLM_LOG_ERROR(m_id, "udp_listen failed, create, errno=%d, %s", errno, strerror(errno));
        return -1;
    }
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        TOLM_LOG_ERROR(m_id, "udp_listen set_socket_noblock ip:%s, port:%u error", info->localIp.c_str(),
                       (unsigned)info->localPort);
        close(fd);
        return -1;
    }
    int size = kHeldSocketRecvBuffer;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    TOLM_LOG_INFO(m_id, "udp_listen, create fd:%d, ip:%s, port:%u,", fd, info->localIp.c_str(),
                  (unsigned)info->localPort);
    sockaddr_in addr;
    memset_s(&addr, sizeof(addr), 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(info->localPort);
    if (inet_pton(AF_INET, info->localIp.c_str(), &addr.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        TOLM_LOG_ERROR(m_id, "udp_listen bind ip:%s, port:%u error", info->localIp.c_str(),
                       (unsigned)info->localPort);
        close(fd);
        return -1;
    }
    info->fd = fd;
    return 0;
}

void *GBUdpConnCloseMgr::Run(void *arg)
{
    auto *self = static_cast<GBUdpConnCloseMgr *>(arg);
    TOLM_LOG_INFO(self->m_id, "GBUdpConnCloseMgr::run id:%lu", (unsigned long)TolmThread::get_tid());
    while (!self->m_stop.load()) {
        {
            // One wait per pass; a stopping keeper is woken at once.
            std::unique_lock<std::mutex> g(self->m_sleep_mutex);
            self->m_sleep_cond.wait_for(g, std::chrono::milliseconds(self->m_checkIntervalMs),
                                        [self] { return self->m_stop.load(); });
        }
        if (self->m_stop.load())
            break;
        self->CheckAll();
    }
    return nullptr;
}

// Takes ownership of info in all cases: a record with the same uuid, port and descriptor as a
// listed one is freed, so the caller must not touch the pointer afterwards.
void GBUdpConnCloseMgr::Add(UdpConnInfo *info)
{
    std::unique_ptr<UdpConnInfo> owned(info);
    if (!owned)
        return;
    TolmAutoLock lock(m_mutex);
    for (auto &e : m_udpConnInfos) {
        if (e->streamUuid == owned->streamUuid && e->localPort == owned->localPort && e->fd == owned->fd)
            return;
    }
    TOLM_LOG_INFO(m_id, "GBUdpConnCloseMgr::add," UDP_INFO_FMT, UDP_INFO_ARGS(owned.get()));
    m_udpConnInfos.push_back(std::move(owned));
}

uint32_t GBUdpConnCloseMgr::Now() const { return m_clock ? m_clock() : unix_now(); }

// Turns checking on or off for the records with this descriptor and port, and returns whether
// there was one. Both clocks restart, so the silence period counts from this call and not from
// when the record was added.
bool GBUdpConnCloseMgr::SetStartCheck(int fd, uint16_t port, int value)
{
    TolmAutoLock lock(m_mutex);
    bool found = false;
    uint32_t now = Now();
    for (auto &e : m_udpConnInfos) {
        if (e->fd != fd || e->localPort != port)
            continue;
        e->startCheck = value;
        e->closeTime = e->lastRecvTime = now;
        found = true;
        TOLM_LOG_INFO(m_id, "GBUdpConnCloseMgr::set_startCheck," UDP_INFO_FMT, UDP_INFO_ARGS(e.get()));
    }
    return found;
}

bool GBUdpConnCloseMgr::GetUdpConnInfo(const std::string &streamName, UdpConnInfo &out)
{
    TolmAutoLock lock(m_mutex);
    uint32_t now = Now();
    for (auto &e : m_udpConnInfos) {
        if (e->streamName != streamName || !e->peerConnected)
            continue;
        TOLM_LOG_INFO(m_id, "streamName:%s, closeTime:%lu, lastRecvTime:%lu, new:%lu", streamName.c_str(),
                      (unsigned long)e->closeTime, (unsigned long)e->lastRecvTime, (unsigned long)now);
        // Closed for longer than the silence limit, yet fed within the last two seconds. With a
        // limit of 30 and closeTime 100, the first match is at 131, and lastRecvTime must then be
        // at least 130.
        if (e->closeTime + static_cast<uint32_t>(m_silenceSeconds) < now &&
            e->lastRecvTime + kTakeOverRecentSeconds > now) {
            // Check now skips this record, so the keeper no longer reads datagrams meant for the
            // new owner nor closes the socket. The record stays in the list, and the caller's copy
            // carries the same descriptor number.
            e->startCheck = 0;
            TOLM_LOG_INFO(m_id, "GBUdpConnCloseMgr::get_udp_conn_info," UDP_INFO_FMT, UDP_INFO_ARGS(e.get()));
            out = *e;
            return true;
        }
    }
    return false;
}

// Goes through the whole list instead of stopping at the first match, so that each holder of the
// port is logged.
bool GBUdpConnCloseMgr::IsPortUsed(uint16_t port)
{
    TolmAutoLock lock(m_mutex);
    bool used = false;
    for (auto &e : m_udpConnInfos) {
        if (e->localPort != port)
            continue;
        used = true;
        TOLM_LOG_INFO(m_id, "GBUdpConnCloseMgr::is_port_used," UDP_INFO_FMT, UDP_INFO_ARGS(e.get()));
    }
    return used;
}

size_t GBUdpConnCloseMgr::Size()
{
    TolmAutoLock lock(m_mutex);
    return m_udpConnInfos.size();
}

// Drains a held socket.  Only the stream's own camera (the recorded peer)
// keeps the socket held: datagrams of anyone else are read off and dropped,
// so a sender spraying the media ports cannot keep ports out of the pool,
// and ICMP errors (a peer that went away) are read off and ignored.
void GBUdpConnCloseMgr::ReadPacket(UdpConnInfo *info, uint32_t now)
{
    char buf[kReadPacketSize];
    // Reads until the socket is empty, because a pass comes just once per interval and a backlog
    // would otherwise make old datagrams look like fresh ones.
    while (info->fd > 0) {
        sockaddr_in from;
        socklen_t from_len = sizeof(from);
        ssize_t ret = recvfrom(info->fd, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &from_len);
        if (ret < 0) {
            int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK)
                return;
            if (err == EINTR)
                continue;
            if (is_soft_udp_error(err)) {
                ++m_dropped;
                continue;
            }
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_id, 10000, "read_packet error, fd:%d, errno:%d, ret:%d, localPort:%d,",
                             info->fd, err, (int)ret, (int)info->localPort);
            return;
        }
        char ip[INET_ADDRSTRLEN] = {0};
        // A socket whose peer was never known counts whatever it gets.
        const bool peer_known = !info->peerIp.empty() && info->peerPort != 0;
        bool from_peer = !peer_known;
        if (from_len >= sizeof(sockaddr_in) && from.sin_family == AF_INET) {
            inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
            if (peer_known) from_peer = ntohs(from.sin_port) == info->peerPort && info->peerIp == ip;
        }
        if (!from_peer) {
            ++m_dropped;
            continue;
        }
        // Once connected, the kernel itself filters out other senders, and GetUdpConnInfo may
        // offer the socket. If connect fails, the datagram still counts and the next one from the
        // peer tries again.
        if (peer_known && !info->peerConnected && connect(info->fd, reinterpret_cast<sockaddr *>(&from), from_len) == 0)
            info->peerConnected = 1;
        info->lastRecvTime = now;
    }
}

// Drains one record and returns true when it is due for closing. Records with checking off are
// neither read nor closed.
bool GBUdpConnCloseMgr::Check(UdpConnInfo *info, uint32_t now)
{
    if (!info->startCheck)
        return false;
    ++m_startCheckPortNum;
    uint32_t before = info->lastRecvTime;
    ReadPacket(info, now);
    // With a limit of 30 and the last datagram at 100, the record stays at 130 and goes at 131.
    // Adding on the right, not subtracting, matters: the values are unsigned, and a clock set back
    // would make now - lastRecvTime wrap to a huge number.
    bool need_close = now > info->lastRecvTime + static_cast<uint32_t>(m_silenceSeconds);
    bool still_fed = info->lastRecvTime != before && now > info->closeTime + kLongHeldSeconds;
    if (need_close || still_fed || g_tolm_log->enabled(TOLM_LOG_LEVEL_DEBUG)) {
        TOLM_LOG_INFO(m_id, "GBUdpConnCloseMgr::check," UDP_INFO_FMT ", cur_second:%d, needClose:%d, ",
                      UDP_INFO_ARGS(info), (int)now, need_close ? 1 : 0);
    }
    return need_close;
}

void GBUdpConnCloseMgr::CheckAll()
{
    // (member, its log form)
    std::vector<std::pair<std::string, std::string>> to_add;
    // Work for Redis and the pool is gathered here and done after the lock is released, so a slow
    // server does not block callers of Add or IsPortUsed.
    std::vector<std::pair<std::string, std::string>> to_remove;
    std::vector<uint16_t> to_return;
    {
        TolmAutoLock lock(m_mutex);
        uint32_t now = Now();
        // Taken before the loop, so the warning below also counts records closed in this pass.
        int size = static_cast<int>(m_udpConnInfos.size());
        m_startCheckPortNum = 0;
        for (auto it = m_udpConnInfos.begin(); it != m_udpConnInfos.end();) {
            UdpConnInfo *info = it->get();
            if (!Check(info, now)) {
                if (!info->isInRedis) {
                    to_add.emplace_back(info->member(), info->member_log_form());
                    info->isInRedis = 1;
                }
                ++it;
                continue;
            }
            // The texts must be copied now, as the erase below frees the record.
            to_remove.emplace_back(info->member(), info->member_log_form());
            TOLM_LOG_INFO(m_id, "GBUdpConnCloseMgr::check to close_udp," UDP_INFO_FMT " ", UDP_INFO_ARGS(info));
            if (info->fd > 0)
                close(info->fd);
            // The socket is closed before the port is queued for return, so whoever gets the port
            // next can bind it.
            info->fd = -1;
            if (info->localPort != 0)
                to_return.push_back(info->localPort);
            it = m_udpConnInfos.erase(it);
        }
        if (size >= m_pirntLogPortNumThreshold && now > m_lastSizeWarn + kSizeWarnIntervalSeconds) {
            m_lastSizeWarn = now;
            TOLM_LOG_WARN(m_id, "print_log m_udpConnInfos.size:%d, m_pirntLogPortNumThreshold:%d, m_startCheckPortNum:%d",
                          size, m_pirntLogPortNumThreshold, m_startCheckPortNum);
        }
    }
    // Redis and the pool outside the keeper's lock, in pass order.
    for (const auto &m : to_add)
        Sadd(m.first, m.second);
    // Members leave the set before their ports return to the pool, so a port handed out again is
    // not still listed for its former stream.
    for (const auto &m : to_remove)
        Sdel(m.first, m.second);
    for (uint16_t port : to_return)
        ReturnPort(port);
}

void GBUdpConnCloseMgr::ReturnPort(uint16_t port)
{
    TolmConnectionHelper::return_tcp_port(m_portPool ? m_portPool : PortManager::get_instance(), port);
}

int GBUdpConnCloseMgr::Sadd(const std::string &member, const std::string &log)
{
    // Without Redis this counts as success with nothing done; Sdel does the same.
    if (!m_isRedisOk)
        return 0;
    RedisConnection *conn = m_redisPool.get_connection();
    if (conn == nullptr) {
        TOLM_LOG_ERROR(m_id, "init_used_port_info.get_connection test redis_conn:%p", (void *)conn);
        return -1;
    }
    bool ok = conn->Sadd(m_usedPortSetKey, member, log);
    m_redisPool.release(conn);
    if (!ok) {
        TOLM_LOG_ERROR(m_id, "sadd key:%s port:%s", m_usedPortSetKey.c_str(), log.c_str());
        return -1;
    }
    return 0;
}

int GBUdpConnCloseMgr::Sdel(const std::string &member, const std::string &log)
{
    if (!m_isRedisOk)
        return 0;
    RedisConnection *conn = m_redisPool.get_connection();
    if (conn == nullptr) {
        TOLM_LOG_ERROR(m_id, "init_used_port_info.get_connection test redis_conn:%p", (void *)conn);
        return -1;
    }
    bool ok = conn->Srem(m_usedPortSetKey, member, log);
    m_redisPool.release(conn);
    if (!ok) {
        TOLM_LOG_ERROR(m_id, "srem key:%s, port:%s", m_usedPortSetKey.c_str(), log.c_str());
        return -1;
    }
    return 0;
}
