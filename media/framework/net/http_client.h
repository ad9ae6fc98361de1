// The asynchronous HTTP client of a worker: a connection on a worker thread
// queues a request here and gets the answer back on the same worker thread in
// a later send pass, without ever waiting for the network.
//
// Threads: a request record is filled by the requesting connection on its
// worker thread and belongs to the client from add_new_msg on; answers are
// produced by the client and belong to the worker from get_resp_msgs on.  The
// two queues are guarded by the client's lock and swapped out whole.
//
// The network side (connect, optional TLS, write, parse, time-outs) runs on
// the client's own thread; until it is started, queued requests simply wait
// in the queue of new messages.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "base/tolm_thread.h"

class TolmConnection;
class HttpClient;

// One request, filled by the requester; the client fills the rest.  Thread:
// the requester's worker until add_new_msg, the client afterwards.
class HttpClientMsg {
public:
    HttpClientMsg();
    virtual ~HttpClientMsg();

    HttpClientMsg(const HttpClientMsg &) = delete;
    HttpClientMsg &operator=(const HttpClientMsg &) = delete;

    // Filled by the requester.
    TolmConnection *m_conn = nullptr;  // whom the answer is for (not owned)
    std::string m_method;              // "POST", "GET", ...
    std::string m_host;
    uint16_t m_port = 0;
    std::string m_path;                // without the leading "/"
    std::string m_query;               // appended to the path, may be empty
    std::string m_req_device_id;       // for log lines
    std::string m_body;
    std::string m_link_key;            // returned in the answer
    std::string m_api_method;          // remote operation name, returned in the answer
    std::map<std::string, std::string> m_headers;  // sent in key order
    uint64_t m_start_ms = 0;           // creation time (wall clock ms); the time-out counts from it
    std::string m_extra;               // returned in the answer
    int m_log_id = 0;

    // Filled by the client.
    int m_req_state = 0;               // 0 new, 1 connecting, 2 writing, 3 receiving, 4 answered, 5-7 failed
    HttpClient *m_client = nullptr;
};

// One answer.  m_resp_status is the HTTP status of a real answer.  Thread:
// the client until queued, the worker after get_resp_msgs.
class HttpClientResp {
public:
    TolmConnection *m_conn = nullptr;
    int m_resp_status = 0;
    std::string m_link_key;
    std::string m_api_method;
    std::string m_body;
    std::string m_extra;
};

// Part of its worker.  Thread: the queues are locked and may be used from
// any thread; the network side runs on the client's own thread.
class HttpClient {
public:
    explicit HttpClient(int log_tag);
    virtual ~HttpClient();

    HttpClient(const HttpClient &) = delete;
    HttpClient &operator=(const HttpClient &) = delete;

    // Prepares the client; 0 on success.
    int init();

    // Takes ownership of the request and queues it.  Callable from any
    // thread.  After stop() the request is dropped (deleted).
    void add_new_msg(HttpClientMsg *msg);

    // Moves every finished answer into `out` (which the caller owns after).
    void get_resp_msgs(std::list<HttpClientResp *> &out);

    // Moves every queued, not yet started request into `out`; the caller
    // owns them after.  Used by the client's network side.
    void take_new_msgs(std::list<HttpClientMsg *> &out);

    // Queues a finished answer (takes ownership).  Used by the network side.
    void add_resp_msg(HttpClientResp *resp);

    // Stops accepting requests.
    void stop();

    int get_log_tag() const { return m_log_tag; }
    size_t pending_msg_count();

private:
    int m_log_tag;
    bool m_stop = false;
    TolmMutex m_lock;
    std::list<HttpClientMsg *> m_new_msgs;
    std::list<HttpClientResp *> m_resps;
};
