// A small synchronous Redis client over one connection: strings, hashes,
// key lists, expiry and a simple distributed lock, each call one blocking
// request whose reply is judged.
//
// It runs on the control services' Redis connection (services/framework's
// RedisConn: one argument per conversion, binary safe, connect and reply
// time-outs).  An error reply is a failure everywhere, AUTH included; a
// call that gets no reply within the reply time-out (3 s unless set) fails
// and closes the connection, so hasConnected() then answers false and the
// owner reconnects.  Values never go to the log, and keys only up to their
// last ":" (the rest may be a token).
//
// Threads: one mutex per client serialises the command calls; connectRedis,
// disconnectRedis and setReplyTimeout are the owner's, while no other
// thread uses the client.
#pragma once

#include <list>
#include <map>
#include <string>

namespace Brakmont {
namespace ThirdMiddleware {

class CRedisClientImpl;

class CRedisClient {
public:
    // What releaseDistributedLock found.
    enum LockRelease {
        lockReleased = 0,   // the key held the value and was deleted
        lockNotHeld = 1,    // the key holds another holder's value: left alone
        lockMissing = 2,    // no such key (expired, or never taken)
        lockError = 3,      // no connection, no reply or an error reply
    };

    static CRedisClient *instance();

    CRedisClient();
    ~CRedisClient();
    CRedisClient(const CRedisClient &) = delete;
    CRedisClient &operator=(const CRedisClient &) = delete;

    void setReplyTimeout(int ms);
    bool connectRedis(const std::string &host, unsigned short port, const std::string &password);
    void disconnectRedis();
    bool hasConnected();

    bool selectDB(int index);
    bool setExpire(const char *key, int seconds);
    bool sSet(const char *key, const char *value);
    // false for no reply, an error reply or a missing key (value untouched)
    bool sGet(const char *key, std::string &value);
    bool sDel(const char *key);
    // HMSET key followed by the arguments the format gives: blank-separated
    // words, each one argument, with the conversions %s (text), %b (bytes
    // and a size_t length), %d, %u, %ld, %lld and %% inside them.
    bool hmSet(const char *key, const char *format, ...);
    bool hmGet(const char *key, std::map<std::string, std::string> &fields);
    bool hmDel(const char *key);
    bool getKeys(const char *pattern, std::list<std::string> &keys);
    // SET key value NX EX expiry: true when taken.
    bool getDistributedLock(const std::string &key, const std::string &value, int expireSec);
    // Deletes the key only while it holds `value`, in one atomic step; true
    // only when it was deleted.  `what` (optional) says what happened.
    bool releaseDistributedLock(const std::string &key, const std::string &value, LockRelease *what = nullptr);
    // Kept for callers: replies are copied out and released at once.
    void freeReplyObjects() {}

private:
    CRedisClientImpl *m_impl;
};

}  // namespace ThirdMiddleware
}  // namespace Brakmont
