// The SOAP engine under every ONVIF operation: a per-call context that owns
// the request document, the parsed reply and an arena for everything an
// operation hands back; the operation registry and namespace table; the
// SOAP 1.2 envelope and HTTP request; an exchange on a kept-alive or new
// TCP connection, blocking, or yielding to other calls in flight on the
// thread (soap_run_concurrently); fault reading and the mapping of faults to
// the library's codes; the per-thread error record NvcError; and the
// ENTER / RE_DIGEST / LEAVE bracket every API call wraps around its
// exchanges.
//
// Replies are bounded (kSoapMaxReply bytes; larger ones are refused without
// being kept) and parsed only after a scan that refuses document type
// declarations and deep nesting (hxml_check_xml, hxml.h).  Request texts
// carry the UsernameToken: they are never logged.
//
// Threads: a context belongs to the thread (or the job of
// soap_run_concurrently) that made it; nothing in it is locked.  The
// registry and namespace table are constant; NvcError's list is guarded by
// its read/write lock.
#pragma once

#include <poll.h>
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

class TiXmlDocument;
class TiXmlElement;

// Error codes of the library (0 success).
enum {
    SUCCESS = 0,
    NVCERR_UNKNOWN = -1,
    NVCERR_DEVICE_BUSY = -2,
    NVCERR_FUNC_NOT_SUPPORT = -3,
    NVCERR_BADPARAM = -4,
    NVCERR_NO_FREE_RESOURCE = -5,
    NVCERR_NO_FREE_MEMORY = -6,
    NVCERR_NO_ASSIGNED_RESOURCE = -7,
    NVCERR_OPERATION_REFUSED = -8,
    NVCERR_ALREADY_OPENED = -9,
    NVCERR_ALREADY_CLOSED = -10,
    NVCERR_TIMEOUT = -11,
    NVCERR_WRONG_PASSWD = -12,
    NVCERR_SERVER_BAD_PARAM = -13,
    NVCERR_NOT_OPENED = -14,
    NVCERR_SERVER_BAD_CONTENT = -15,
    NVCERR_SEND_ERR = -16,
    NVCERR_PARAM_NOT_SET = -20,
    NVCERR_HTTP_UNAUTHORIZED = -21,
};

struct ErrorInfo {
    int code;
    const char *name;
};
extern const ErrorInfo ErrorInfoArray[];
const char *soap_error_name(int code);

// Largest reply (header and body) an exchange keeps; a longer one is
// refused with NVCERR_SERVER_BAD_CONTENT as soon as it passes the bound.
constexpr size_t kSoapMaxReply = 4u << 20;

struct Namespace {
    const char *id;   // prefix
    const char *ns;   // URI written
    const char *in;   // alternative URI accepted
    const char *out;  // always null
};
extern const Namespace namespaces[];

struct SoapFunction {
    const char *prefix;
    const char *name;
};
struct SoapService {
    const char *prefix;
    const SoapFunction *functions;
};
extern const SoapService g_soap_services[];

// The parsed reply: the root "Envelope", its "Header" (or null), "Body" and
// the body's first child element, the operation's response or the fault.
struct xmlDoc_t {
    TiXmlDocument *doc;
    TiXmlElement *envelope;
    TiXmlElement *header;
    TiXmlElement *body;
    TiXmlElement *content;
};

struct soap {
    uint32_t marker;
    char path[128];
    char action[1000];
    char authorization[400];
    char host_header[128];
    int fd;
    char host[20];
    int port;
    int recv_timeout;  // ms, connect and receive
    TiXmlDocument *req_doc;
    TiXmlElement *envelope;
    TiXmlElement *header;
    TiXmlElement *body;
    xmlDoc_t resp;
    const SoapFunction *function;
    void *alist;
    char *fault_code, *fault_subcode, *fault_string, *fault_detail;
    int error;
    int errnum;
    char error_text[128];
    int http_status;  // status of the last exchange's reply, 0 when none
    // The library's namespace table when the envelope declares it, written
    // with the request text rather than kept as attributes of the envelope
    // (null: not declared, or kept as attributes).
    const Namespace *envelope_namespaces;
    // The UsernameToken when it is the header's first element, kept as its
    // written text and its parts (in the arena) rather than as elements of
    // the header (null: none, or kept as elements).
    struct SoapHeaderToken *header_token;
    // The target the context was entered for (ONVIF_ENTER_SOAP; null
    // otherwise): a refused token marks its clock for a fresh reading.
    struct ovfTargetInfo_s *target;
};

// A UsernameToken's parts and its wsse:Security element as written.
struct SoapHeaderToken {
    const char *id, *username, *digest, *nonce, *created;
    const char *text;
};

// The device a context talks to, as discovery and the device handle fill it.
struct ovfTargetInfo_s {
    char endpoint[64];
    char types[64];
    char service_url[256];
    char service_url_v6[256];
    char ip[20];
    char mac[20];
    char name[64];
    char hardware[64];
    char location[64];
    unsigned char own_brand;
    char username[64];
    char password[64];
    // The device's clock as last read (ovf_sync_clock): when it was read
    // (our Unix seconds, 0 never) and how far it is ahead of ours.  A device
    // that checks a token's Created time against its own clock refuses a
    // token stamped with ours when the two differ by more than its window.
    int64_t clock_check_time;
    int64_t clock_offset;
    // Set when the device refused a token: its clock is read again before
    // the next request is signed (it may have been set since).
    int clock_recheck;
    ovfTargetInfo_s *next;

    // Seconds to add to our clock for the UsernameToken's Created time.
    // Read and written with atomic loads and stores: event pulls sign on
    // another thread than the device's own calls.
    int64_t clockOffset() const;
};

// Sets a user name and password on a target: -4 (NVCERR_BADPARAM) with
// nothing changed when either does not fit its field whole.
int ovf_target_set_credentials(ovfTargetInfo_s *target, const char *user, const char *password);

// The library's log stream (null: nothing is written).  Lines carry the
// function name: "[name]: message".
extern FILE *zkout;
void zk_log(const char *func, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
#define ZKLOG(...) zk_log(__func__, __VA_ARGS__)

// Context and arena.
soap *soap_create(ovfTargetInfo_s *target);
int soap_destroy(soap *s);
void *soap_malloc(soap *s, size_t size);
void *soap_malloc_safe(soap *s, size_t size);
char *soap_strdup(soap *s, const char *text);
template <class T>
T *soap_new_rec(soap *s, size_t n = 1)
{
    return static_cast<T *>(soap_malloc_safe(s, sizeof(T) * n));
}

// Request building.
int soap_prepare(soap *s, const char *funcName, const char *endpoint, const char *action);
// Declares a table's namespaces on the envelope (written first among the
// envelope's attributes when it has none yet).
int soap_set_namespaces(soap *s, const Namespace *table);
int soap_set_namespaces_all(soap *s);
TiXmlElement *soap_help_insert(TiXmlElement *parent, const char *name, const char *text);
TiXmlElement *soap_help_insert_attr(TiXmlElement *parent, const char *name, const char *attr, const char *value);
// Adds wsse:Security / wsse:UsernameToken with these parts (Base64 digest
// and nonce, the Created text) as the header's last element.  0, or -1.
int soap_add_header_token(soap *s, const char *id, const char *username, const char *digest, const char *nonce,
                          const char *created);
// Makes the parts the request writer keeps aside (the namespace table, the
// token) attributes and elements of the request document, as TinyXML would
// hold them; the request text stays the same.
void soap_request_document(soap *s);
// The request as it goes on the wire (declaration, envelope, CR LF); tests
// read it back through this.
std::string soap_request_text(soap *s);

// Exchanges.
int soap_send_and_recv(soap *s);
// Reads a whole HTTP reply (status line, headers, SOAP envelope) into the
// context's reply view: 0, -8 for a fault (texts kept), -12 or -15.
int soap_parse_reply(soap *s, const std::string &reply);
int soap_digest_send_and_recv(soap *s, std::string &out);
// Hands the prepared request to an asynchronous HTTP client: `post` gets
// the endpoint's host, port and path and the SOAP body (declaration,
// envelope, CR LF; it sends "Host" and "Content-Type:
// application/soap+xml; charset=utf-8;" itself) and returns the client's
// result, which is returned here; -1 when there is no request.  The reply
// reaches the client's callback, which hands it to the reader (for a pull,
// hxml_get_HandlerPullMessages).
using SoapAsyncPost = std::function<int(const char *host, int port, const char *path, const std::string &body)>;
int soap_async_send(soap *s, const SoapAsyncPost &post);
// One request and reply on a new TCP connection, kept in `fd` until the
// re-arm or the context's end (used where the request itself asks for
// "Connection: close": event pulls, hand-made requests).
int tcp_send_and_recv(soap *s, const char *host, int port, const char *data, int len, std::string &reply,
                      int timeout_ms);

// Kept-alive connections.  soap_send_and_recv asks for HTTP/1.1 keep-alive
// and, when the device answers a whole 2xx reply without "Connection:
// close", files the socket in a process-wide cache of idle connections per
// device address (host and port).  The next exchange with that address
// takes one (one exchange at a time owns it); a connection that has been
// idle longer than `idle_ms`, that the device has closed or sent anything
// on, or that the cache has no room for is closed (a connection taken back
// within `unchecked_ms` of its answer is not looked at first: the look is
// a system call, and a device's close meanwhile shows at the exchange,
// below; nothing else is sent unasked so soon).  A reused connection
// found closed before any byte of the answer is given up and the request is
// sent once more on a fresh connection; any other failure drops it.
// Threads: the cache has its own lock.
struct SoapKeepAliveConfig {
    int max_per_address = 4;    // idle connections kept per address; 0: none kept
    int max_total = 1024;       // idle connections kept in all
    int idle_ms = 4000;         // an idle connection older than this is closed
    int unchecked_ms = 1000;    // one idle for less is reused without a look
    uint64_t (*clock_ms)() = nullptr;  // monotonic milliseconds (null: Ovf_Comm_GetMs)
};
// Replaces the settings (closing every idle connection held); until then
// the defaults above hold.
void soap_keepalive_configure(const SoapKeepAliveConfig &config);
// Closes every idle connection held.
void soap_keepalive_clear();
// Idle connections held now (all addresses).
size_t soap_keepalive_idle_count();
// More than one call in flight on one thread.  Runs the jobs `next_job`
// hands out (until it hands out an empty one), up to `in_flight` at once,
// on the calling thread: each job runs on a stack of its own, and while an
// exchange of one waits for its device (connect, send, reply) the thread
// goes on with the others; one poll over all waiting sockets resumes them.
// A job is any sequence of the library's calls (contexts, operations, the
// C API), with one rule: it must not block the thread otherwise (sleeps,
// its own sockets, a lock held across a call another job needs); the
// per-thread error record is the job's own only until its next call.  A
// job that throws is caught and logged.  Called inside a job, the jobs run
// one after the other in it.  0, or -1 (bad arguments, no stacks).
int soap_run_concurrently(int in_flight, const std::function<std::function<void()>()> &next_job);
// The transport's one wait on a socket (poll's results); inside a job of
// soap_run_concurrently the other jobs run meanwhile.
int soap_wait_fd(struct pollfd &p, int timeout_ms);
int _ovf_creat_tcp_socket(soap *s, const char *host, int port, int timeout_ms);
void tcp_set_debug_msg(const char *text);
// Expected total length of a reply from its Content-Length (header block
// plus body), 0 while unknown, -1 for a null text.
long soap_get_content_length(const char *text, size_t len);

// Faults and errors.
char **soap_faultstring(soap *s);
char **soap_faultcode(soap *s);
char **soap_faultsubcode(soap *s);
void soap_set_self_err(soap *s, int code, const char *text);
void soap_get_self_err(soap *s, int *code, const char **text);
void soap_clear_err(soap *s);
int ovf_err_convert(soap *s);
// The same code without the log line.
int ovf_err_convert_quiet(soap *s);
const char *_zk_stristr(const char *text, const char *word);

// The bracket of every API call.
soap *ONVIF_ENTER_SOAP(ovfTargetInfo_s *target);
int ONVIF_RE_DIGEST_SOAP(soap *s, ovfTargetInfo_s *target);
int ONVIF_LEAVE_SOAP(ovfTargetInfo_s *target, soap *s);

int common_get_thread_id();
uint64_t Ovf_Comm_GetMs();

class NvcError {
public:
    NvcError();
    explicit NvcError(int tid);
    virtual ~NvcError() = default;

    static NvcError *getObject();
    static void destroyError(int tid);
    void setErr(int code, const char *text);
    void clearError();
    int getErrno() const { return errCode; }
    const char *getErrInfo() const { return errInfo; }

private:
    int m_tid;
    int errCode = 0;
    char errInfo[256] = {0};
    NvcError *m_next = nullptr;
    static NvcError *header;
    static pthread_rwlock_t m_rwlock;
};
