// The owner of all media streams: finds or creates the stream of a
// session's stream key (and binds the session to it in the same step, so no
// check can stop a new stream before its first session is in), stops
// streams whose source ended or whose sessions are gone and deletes them
// after their release delay (thread "streamManger"), and sends the sources'
// requests to unitdesk on its "AsynHttp" threads, handing each answer back to
// the stream that asked.
//
// The table lock guards the stream table only: it is never held while a
// stream is stopped or released, nor while an answer runs in a source (which
// may connect to or close a device), so a source may look streams up from
// there.
//
// Threads: FindOrCreateStream / FindStream from the sessions' threads,
// SendMessageToPASS from any thread (it only queues), the release thread and
// the task threads of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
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

class MediaStream;
class MediaSession;
class MediaSessionManager;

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
    // The sources of new streams; null: make_default_source.
    SourceFactory source_factory;
    // Stream checks and release passes (milliseconds).
    uint64_t check_interval_ms = 200;
    uint64_t release_interval_ms = 500;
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

    // The stream of the key, created and started when missing, with the
    // session registered as its sink; null when it cannot be made or started.
    std::shared_ptr<MediaStream> FindOrCreateStream(int sessionLogId, const std::string &streamKey,
                                                    const SessionInfo &info, MediaSessionManager *manager,
                                                    const std::shared_ptr<MediaSession> &session);
    // The stream of the key while in service, or null.
    std::shared_ptr<MediaStream> FindStream(const std::string &streamKey);
    // The first live stream of the device channel, or null.
    std::shared_ptr<MediaStream> FindStream(const SessionInfo &info);
    size_t StreamCount();
    size_t ReleasePending();

    // Queues one request; 0.
    int SendMessageToPASS(unsigned int id, const std::string &deviceId, const std::string &streamKey,
                          const std::string &userAgent, const std::string &method, const std::string &uri,
                          const std::string &body, const std::map<std::string, std::string> &headers,
                          const std::map<std::string, std::string> &query, bool needCallback, unsigned int timeout);
    // The source that takes the answers of the requests made for a stream
    // key whose stream is not this manager's (a hub of the framework's
    // runtime): registered when the source is made, unregistered before it
    // goes (a later source of the key replaces it).  Any thread.
    void RegisterResponder(const std::string &streamKey, const std::shared_ptr<MediaSource> &source);
    void UnregisterResponder(const std::string &streamKey, const MediaSource *source);
    // Hands an answer to its stream (or its registered source).
    void AsynHttpCallback(unsigned int id, const std::string &streamKey, const std::string &method,
                          const Kirnet::HttpResponsePtr &resp);
    // Performs one task (blocking).
    void HttpRequest(const AsynHttpTaskInfo &task);

    // One check pass and one release pass now (tests drive them with a
    // clock of their own).
    void CheckStreams();
    void ReleaseStreams(uint64_t nowUnixMs);

private:
    void WorkThread();
    void AsynTaskThread();

    int m_logId;
    StreamManagerSettings m_settings;
    std::atomic<bool> m_stop{false};
    std::thread m_releaseThread;
    std::vector<std::thread> m_asynThreads;
    std::mutex m_streamMutex;
    std::map<std::string, std::shared_ptr<MediaStream>> m_streams;
    std::map<std::string, std::weak_ptr<MediaSource>> m_responders;
    std::mutex m_releaseMutex;
    std::list<std::shared_ptr<MediaStream>> m_releaseList;
    std::mutex m_taskMutex;
    std::condition_variable m_taskCond;
    std::deque<AsynHttpTaskInfo> m_tasks;
};

}  // namespace Brakmont
