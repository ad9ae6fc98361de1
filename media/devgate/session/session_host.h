// What devgate's Tolm sessions need of the server that owns them.
//
// The sessions (TolmConnTolm, the RTMP publish connection) are created by the
// server's listeners and read on the server thread until their token names a
// stream; they reach the server through this interface, the transport host
// of their server (transport/transport_host.h).  devgate's server object
// implements it next to its framework TolmServer base and hands itself over
// when it is built; tests do the same with a small server of their own.
//
// Threads: session_settings, stream_secret, interface_secret, GenerateGuid,
// AddUuid, FindUuidAndDelete and count_device_recv_bytes may be called from
// any thread (the one-time
// token store is locked); verify_media_token is called on the server thread
// only (the play-URL token manager is the server thread's).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "transport/transport_host.h"

struct TokenParam;
class TolmWorker;

namespace devgate {

// Time-outs of one play mode, milliseconds (`server.<mode>.*`).
struct ModeTimeouts {
    int device_timeout = 30000;
    int client_timeout = 30000;
    int device_data_timeout = 15000;
};

// The settings the sessions read, one consistent copy.
struct SessionSettings {
    int jwt_timeout_s = 120;            // devgate.jwt_timeout
    std::string idc_id;                 // devgate.idc_id ("CENTER" talks to unitdesk directly)
    std::string configuration_center;   // "local" talks to unitdesk directly
    std::string tolm_wan_ip;            // modules.tolm.wan_ip
    std::string tolm_lan_ip;            // modules.tolm.lan_ip
    uint16_t tolm_port = 0;             // modules.tolm.listen
    std::string rtmp_wan_ip;
    std::string rtmp_lan_ip;
    uint16_t rtmp_port = 0;
    std::string unitdesk_ip;
    uint16_t unitdesk_port = 0;
    std::string idc_agent_ip;
    uint16_t idc_agent_port = 0;
    std::map<std::string, ModeTimeouts> modes;  // by play mode; missing modes use the defaults

    ModeTimeouts timeouts(const std::string &mode) const
    {
        auto it = modes.find(mode);
        return it == modes.end() ? ModeTimeouts() : it->second;
    }
};

// What a one-time device token stands for.
struct StreamInfo {
    int logID = 0;                 // log id of the client session that asked the device
    uint64_t expire_ms = 0;        // Unix time in ms
    std::string deviceId;
    std::string playMode;
    std::string streamName;        // the client's stream name
    std::string deviceStreamKey;   // stream name without stream type: chooses the worker
};

class SessionHost : public TransportHost {
public:
    virtual SessionSettings session_settings() const = 0;
    // jwt_stream.cur_passwd (current) or jwt_stream.old_passwd.
    virtual std::string stream_secret(bool current) = 0;
    // The interface secret used for outgoing tokens (jwt_interface.cur_passwd
    // once its delay has passed).
    virtual std::string interface_secret() = 0;
    // 1 valid (out filled), 0 a short token not known yet, -1 refused.
    virtual int verify_media_token(const std::string &device_id, const std::string &token, const std::string &secret,
                                   TokenParam &out) = 0;

    // The one-time device token store.
    virtual std::string GenerateGuid() = 0;
    virtual int AddUuid(const std::string &token, const StreamInfo &info) = 0;
    // False when unknown; otherwise the entry is removed and the result says
    // whether it was still fresh.
    virtual bool FindUuidAndDelete(const std::string &token, StreamInfo &info) = 0;

    // Bytes a device session read on its worker (the registration reports
    // their sum as the server's load).  Called on that worker's thread;
    // nothing is counted by default.
    virtual void count_device_recv_bytes(::TolmWorker *worker, uint64_t bytes)
    {
        (void)worker;
        (void)bytes;
    }
};

}  // namespace devgate
