// The held-port keeper: UDP media sockets of GB28181 streams outlive their
// connections until the camera has been silent long enough, and the ports
// held so are remembered in Redis across restarts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "base/tolm_thread.h"
#include "platform/redis_pool.h"

class PortManager;

// One held or watched UDP media socket.
// Threads: owned by the keeper once added; read and written under its mutex.
struct UdpConnInfo {
    int id = 0;
    int fd = -1;
    uint16_t localPort = 0;
    std::string localIp;
    std::string streamName;
    std::string streamUuid;
    std::string peerIp;
    uint16_t peerPort = 0;
    uint32_t closeTime = 0;     // Unix seconds
    uint32_t lastRecvTime = 0;  // Unix seconds
    int isInRedis = 0;
    int startCheck = 0;
    int peerConnected = 0;

    // "localPort:streamName:streamUuid:peerIp:peerPort:localIp"
    std::string member() const;
    // The forms for log lines: the stream uuid is the session's link key,
    // which may be the play token itself, so it is masked wherever it
    // stands (the stream name of a recording holds it too).
    std::string uuid_log_form() const;
    std::string member_log_form() const;
};

// What the keeper reads of psgate's configuration.
struct GBUdpConnCloseSettings {
    // paas_redis; an empty host runs the keeper without persistence.
    std::string redisHost;
    uint16_t redisPort = 0;
    std::string redisPassword;
    // modules.tolm lan_ip and listen port, modules.sip port range.
    std::string tolmLanIp;
    uint16_t tolmListenPort = 7261;
    uint16_t listenStart = 30000;
    uint16_t listenEnd = 40000;
    // Text naming this host in the set's key; empty: the first interface's MAC.
    std::string hostMac;
    // Seconds of silence after which a held socket is closed.
    int silenceSeconds = 30;
    // Pause between two passes of the check thread.
    int checkIntervalMs = 1000;
    // Pool the ports go back to; null: the process-wide pool.
    PortManager *portPool = nullptr;
    // The keeper's clock, Unix seconds; empty: the real time.  Tests hand
    // in one they move, and drive the passes with CheckAll.
    std::function<uint32_t()> clock;
};

// Keeps the UDP media socket of every GB28181 UDP connection on record.  A
// closed connection's socket is drained once a second and closed, with its
// port returned to the pool, after silenceSeconds without a datagram; until
// then a new live session of the same stream may take it over.
//
// Threads: one per process (get_instance), shared by the worker threads (Add,
// SetStartCheck, GetUdpConnInfo, IsPortUsed) and its own check thread; all
// under m_mutex.  Redis is talked to by the check thread only, outside the
// mutex, so a slow Redis never stalls a worker.
class GBUdpConnCloseMgr {
public:
    GBUdpConnCloseMgr();
    // Stops the check thread and closes the sockets on record; the Redis set
    // is left as it is (as after a crash), so a successor restores it.
    ~GBUdpConnCloseMgr();
    GBUdpConnCloseMgr(const GBUdpConnCloseMgr &) = delete;
    GBUdpConnCloseMgr &operator=(const GBUdpConnCloseMgr &) = delete;

    // The process-wide keeper, created on first use, never destroyed.
    static GBUdpConnCloseMgr *get_instance();

    // Connects Redis, restores the held ports and starts the check thread;
    // once only.  0, or -1 when the Redis set could not be read (the keeper
    // works on without it).
    int Init(const GBUdpConnCloseSettings &settings);

    // Takes ownership; nothing is added (and info is deleted) when an entry
    // with the same stream uuid, port and descriptor exists.
    void Add(UdpConnInfo *info);
    // For every entry with that descriptor and port: startCheck = value and
    // both times = now.  True when one matched.
    bool SetStartCheck(int fd, uint16_t port, int value);
    // A held socket of the stream that the camera still feeds, taken out of
    // the draining (startCheck 0) and copied into out.  False when none.
    bool GetUdpConnInfo(const std::string &streamName, UdpConnInfo &out);
    bool IsPortUsed(uint16_t port);

    // One pass of the check thread (public for tests).
    void CheckAll();

    const std::string &GetUsedPortSetKey() const { return m_usedPortSetKey; }
    bool IsRedisOk() const { return m_isRedisOk != 0; }
    size_t Size();
    // Datagrams of others than the recorded peers and soft socket errors
    // read off the held sockets so far.
    uint64_t DroppedCount() const { return m_dropped.load(); }

private:
    static void *Run(void *arg);
    // Now on the keeper's clock (the settings' clock, or the real time).
    uint32_t Now() const;
    int InitUsedPortInfo();
    // Drains the socket; true when the entry is to be closed.
    bool Check(UdpConnInfo *info, uint32_t now);
    void ReadPacket(UdpConnInfo *info, uint32_t now);
    // member: the stored text; log: its form for log lines.
    int Sadd(const std::string &member, const std::string &log);
    int Sdel(const std::string &member, const std::string &log);
    int UdpListen(UdpConnInfo *info);
    void ReturnPort(uint16_t port);

    TolmMutex m_mutex;
    std::list<std::unique_ptr<UdpConnInfo>> m_udpConnInfos;
    int m_id = 0;
    RedisConnectPool m_redisPool;
    int m_isRedisOk = 0;
    bool m_inited = false;
    std::string m_usedPortSetKey;
    int m_silenceSeconds = 30;
    int m_checkIntervalMs = 1000;
    int m_pirntLogPortNumThreshold = 1;
    int m_startCheckPortNum = 0;
    uint32_t m_lastSizeWarn = 0;
    PortManager *m_portPool = nullptr;
    std::function<uint32_t()> m_clock;
    TolmThread m_thread;
    bool m_threadStarted = false;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_dropped{0};
    // The check thread sleeps on this between passes; a stop wakes it.
    std::mutex m_sleep_mutex;
    std::condition_variable m_sleep_cond;
};
