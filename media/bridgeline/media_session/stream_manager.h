// The unitdesk requests of bridgeline's sources: each source queues its
// requests here (through its feed) and they are sent on the "AsynHttp" task
// threads; each answer goes back to the source registered under the
// request's stream key (the stream hubs register their sources as they make
// them and unregister them when they release them, a later source of the key
// replacing the earlier).  An answer for a key with no source is dropped.
//
// The registry's lock is never held while an answer runs in a source (which
// may connect to or close its device there).
//
// Threads: SendMessageToPASS and the registry from any thread (they only
// queue or look up); the task threads of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kirnet/http/HttpTypes.h"
#include "media_session/bridge_types.h"
#include "media_source/media_source.h"

namespace Brakmont {

// Where and how the stream manager reaches unitdesk.  Filled by the service
// shell from its configuration.
struct StreamManagerSettings {
    // HTTP task threads (at least one runs whatever is asked).
    int asyntask_num = 1;
    // Requests go to the IDC agent when the node's IDC is not "CENTER" and
    // the configuration mode is not "local" (both without case), otherwise
    // to the platform entry address.
    std::string idc_id = "CENTER";
    std::string configuration_mode = "local";
    std::string idc_agent_ip;
    int idc_agent_port = 0;
    std::string paas_host;
    int paas_port = 0;
    // Lifetime of the bearer tokens, seconds.
    int jwt_timeout_s = 120;
    // The current interface secret (it may change while running).
    std::function<std::string()> interface_secret;
    // HTTPS towards the destination.  A bearer never goes in clear to a
    // destination that is not on loopback: such a request is not sent.
    bool use_tls = false;
};

struct AsynHttpTaskInfo {
    unsigned int id = 0;
    std::string deviceId;
    std::string streamKey;
    std::string userAgent;
    std::string method;
    std::string uri;
    std::string body;
    unsigned int timeout = 0;  // seconds; 0 keeps 5
    bool needCallback = false;
    std::map<std::string, std::string> query;
    std::map<std::string, std::string> headers;
};

// Request path with its query, values escaped, keys in order.
std::string unitdesk_request_target(const std::string &uri, const std::map<std::string, std::string> &query);

class MediaStreamManger {
public:
    explicit MediaStreamManger(int logId, StreamManagerSettings settings);
    ~MediaStreamManger();
    MediaStreamManger(const MediaStreamManger &) = delete;
    MediaStreamManger &operator=(const MediaStreamManger &) = delete;

    // Starts the release thread and the task threads; 0 or -1.
    int MediaStreamMangerInit();

    // Queues one request; 0.
    int SendMessageToPASS(unsigned int id, const std::string &deviceId, const std::string &streamKey,
                          const std::string &userAgent, const std::string &method, const std::string &uri,
                          const std::string &body, const std::map<std::string, std::string> &headers,
                          const std::map<std::string, std::string> &query, bool needCallback, unsigned int timeout);
    // The source that takes the answers of the requests made for a stream
    // key: registered when the source is made, unregistered before it goes
    // (a later source of the key replaces it; unregistering an earlier one
    // then leaves the later in place).  Any thread.
    void RegisterResponder(const std::string &streamKey, const std::shared_ptr<MediaSource> &source);
    void UnregisterResponder(const std::string &streamKey, const MediaSource *source);
    size_t ResponderCount();
    // Hands an answer to the source registered under its stream key.
    void AsynHttpCallback(unsigned int id, const std::string &streamKey, const std::string &method,
                          const Kirnet::HttpResponsePtr &resp);
    // Performs one task (blocking).
    void HttpRequest(const AsynHttpTaskInfo &task);

private:
    void AsynTaskThread();

    int m_logId;
    StreamManagerSettings m_settings;
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_asynThreads;
    std::mutex m_responderMutex;
    std::map<std::string, std::weak_ptr<MediaSource>> m_responders;
    std::mutex m_taskMutex;
    std::condition_variable m_taskCond;
    std::deque<AsynHttpTaskInfo> m_tasks;
};

}  // namespace Brakmont
