// A fleet of ONVIF cameras held by the library on one core (run by hand,
// see bench/onvif_fleet.sh and README.md).  Three modes:
//
//   onvif_fleet fake --cameras N [--first-port P] [--ports-out FILE] [--hold-ms H]
//       N native stand-in cameras in one single-threaded process, one
//       loopback port each (P, P+1, ...; free ports without P, listed in
//       FILE): every request's UsernameToken digest is
//       checked (SHA-1 of nonce, Created and password; nonces are not
//       remembered, so a load tool may post one pre-built request), and the
//       operations a connect, a liveness check and an event PullPoint use
//       are answered (HTTP/1.1 kept alive unless the request asks for
//       "Connection: close"); a PullMessages is held H ms (default 10000) before
//       its answer of one motion message, as a camera holds a pull until
//       it has an event.  Prints "FLEET_READY first=P count=N".
//   onvif_fleet hold --ports P-Q[,R-S...] | @FILE[,@FILE...] [--seconds D] [--interval-ms I] [--core C]
//       The library, pinned to core C (default 0) with every thread it
//       starts: connects every camera (NSDev_Connect), creates its PullPoint
//       and keeps a chain of asynchronous pulls going (each answer sends the
//       next, on the asynchronous client's thread), and runs each camera's
//       liveness check (NSInfo_GetName: one GetScopes) every I ms (default
//       30000) on its own slot of the interval.  After D seconds (default
//       90) it prints one HOLD line: cameras connected, checks due and done,
//       late ones (begun more than 1 s after their slot) and failed ones, the
//       worst lateness, pulls answered, chains stalled (no answer in the last
//       H + 5 s), CPU per camera and RSS per camera.
//   onvif_fleet calls --ports ... [--seconds D] [--core C] [--in-flight K]
//       Whole GetDeviceInformation calls (context, UsernameToken digest with
//       a fresh nonce, the transport's kept-alive connection to the camera,
//       reply parsed) round the cameras as
//       fast as one thread on core C makes them, K calls in flight on it
//       (soap_run_concurrently; default 1, one after the other): CALLS line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/ns_api.h"
#include "soap/soap_core.h"
#include "soap/tds.h"
#include "soap/tev.h"

namespace {

// Shared by both sides: the library modes log in with this pair, and the fake works out its
// digests from the same password. The fake does not look at the user name.
const char *kUser = "admin";
const char *kPassword = "fleet-password";

// The monotonic clock does not jump when the system time is set, so differences and due times made
// from it stay right through a long run.
double now_s()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Lifts the soft limit to the hard one. The fake needs a descriptor for each camera's listener and
// one for each open connection, so a fleet of thousands would soon run out under a usual soft
// limit of 1024.
void raise_fd_limit()
{
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
}

std::string arg(int argc, char **argv, const char *name, const char *def)
{
    // Starts at 2 because argv[1] is the mode, and stops one short of the end so that a value
    // follows the name. The first match wins; an option given last without a value falls back to
    // def.
    for (int i = 2; i + 1 < argc; ++i)
        if (strcmp(argv[i], name) == 0) return argv[i + 1];
    return def;
}

// ------------------------------------------------------------------ fake

std::string between(const std::string &s, const char *open, const char *close)
{
    // `open` is a piece of a tag's name, so the namespace prefix and the attributes do not matter:
    // after the match the text starts behind the next '>' and runs up to `close`. A missing
    // element and an empty one both give an empty string.
    size_t p = s.find(open);
    if (p == std::string::npos) return "";
    p = s.find('>', p);
    size_t e = p == std::string::npos ? p : s.find(close, p);
    return e == std::string::npos ? "" : s.substr(p + 1, e - p - 1);
}

// Works the digest out again as base64(SHA-1(nonce + Created + password)) and compares the text
// with the one sent. The nonce goes in as decoded bytes, Created as the text it came in.
bool digest_ok(const std::string &req)
{
    std::string nonce_b64 = between(req, "Nonce", "</");
    std::string created = between(req, "Created", "</");
    std::string digest = between(req, ":Password", "</");
    // The limit of 200 characters guards the buffer below: base64 turns 4 characters into 3 bytes,
    // so 200 decode to 150, which fits in 160.
    if (nonce_b64.empty() || created.empty() || digest.empty() || nonce_b64.size() > 200) return false;
    unsigned char nonce[160];
    int n = EVP_DecodeBlock(nonce, reinterpret_cast<const unsigned char *>(nonce_b64.data()),
                            static_cast<int>(nonce_b64.size()));
    if (n < 0) return false;
    // EVP_DecodeBlock counts the padding as data. A 16-byte nonce comes as 24 characters ending in
    // two '=': the call returns 18, and the two steps here bring it back to 16. Without them two
    // zero bytes would go into the hash and the digest would not match.
    for (size_t i = nonce_b64.size(); i > 0 && nonce_b64[i - 1] == '='; --i) --n;  // padding decoded as zeros
    std::string in(reinterpret_cast<char *>(nonce), static_cast<size_t>(n));
    in += created;
    in += kPassword;
    unsigned char sha[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char *>(in.data()), in.size(), sha);
    unsigned char out[64];
    // The 20 hash bytes become 28 characters and a terminating NUL, well within 64; m leaves the
    // NUL out.
    int m = EVP_EncodeBlock(out, sha, SHA_DIGEST_LENGTH);
    return digest == std::string(reinterpret_cast<char *>(out), static_cast<size_t>(m));
}

std::string envelope(const std::string &body)
{
    // Declares the prefixes for the elements answer() writes and for the fault subcodes, which
    // carry no declarations of their own. An answer whose elements use a new prefix needs it added
    // here.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" "
           "xmlns:tt=\"http://www.onvif.org/ver10/schema\" xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" "
           "xmlns:tr2=\"http://www.onvif.org/ver20/media/wsdl\" xmlns:tev=\"http://www.onvif.org/ver10/events/wsdl\" "
           "xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\" xmlns:wsa5=\"http://www.w3.org/2005/08/addressing\" "
           "xmlns:ter=\"http://www.onvif.org/ver10/error\"><env:Body>" +
           body + "</env:Body></env:Envelope>";
}

std::string http(int status, const std::string &body)
{
    // On a connection that stays open the client finds the end of an answer by Content-Length
    // alone, so it has to be the exact byte count of the body.
    return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Bad Request") +
           "\r\nContent-Type: application/soap+xml; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

std::string fault(const char *subcode)
{
    // Returns a complete HTTP answer, head included, and can go to start_reply as it is; what
    // answer() returns still needs envelope() and http() around it.
    return http(400, envelope(std::string("<env:Fault><env:Code><env:Value>env:Sender</env:Value><env:Subcode><env:Value>") +
                              subcode + "</env:Value></env:Subcode></env:Code><env:Reason><env:Text xml:lang=\"en\">"
                                        "refused</env:Text></env:Reason></env:Fault>"));
}

// The local name of the body's first element.
std::string operation(const std::string &req)
{
    // Takes the first '<' behind the Body tag's name and reads up to a space, '/' or '>', then
    // cuts the prefix: tds:GetScopes gives GetScopes. Without a body the result is empty, which
    // answer() does not know, so the client gets the ActionNotSupported fault.
    size_t b = req.find(":Body");
    if (b == std::string::npos) return "";
    size_t lt = req.find('<', b + 5);
    if (lt == std::string::npos) return "";
    size_t end = req.find_first_of(" />", lt + 1);
    std::string q = req.substr(lt + 1, end == std::string::npos ? std::string::npos : end - lt - 1);
    size_t colon = q.find(':');
    return colon == std::string::npos ? q : q.substr(colon + 1);
}

// Gives the SOAP body for an operation, or an empty string for one the fake does not support. The
// port goes into the service addresses, the serial number and the name, so a client that follows
// an address from GetCapabilities stays with the same camera.
std::string answer(const std::string &op, int port, long &pulls)
{
    const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/onvif/";
    if (op == "GetCapabilities")
        return "<tds:GetCapabilitiesResponse><tds:Capabilities><tt:Device><tt:XAddr>" + base +
               "device_service</tt:XAddr></tt:Device><tt:Events><tt:XAddr>" + base +
               "event_service</tt:XAddr></tt:Events><tt:Media><tt:XAddr>" + base +
               "media_service</tt:XAddr></tt:Media></tds:Capabilities></tds:GetCapabilitiesResponse>";
    if (op == "GetDeviceInformation")
        return "<tds:GetDeviceInformationResponse><tds:Manufacturer>Fleet</tds:Manufacturer><tds:Model>F1</tds:Model>"
               "<tds:FirmwareVersion>1</tds:FirmwareVersion><tds:SerialNumber>S" + std::to_string(port) +
               "</tds:SerialNumber><tds:HardwareId>H</tds:HardwareId></tds:GetDeviceInformationResponse>";
    if (op == "GetScopes")
        return "<tds:GetScopesResponse><tds:Scopes><tt:ScopeDef>Configurable</tt:ScopeDef><tt:ScopeItem>"
               "onvif://www.onvif.org/name/Fleet" + std::to_string(port) +
               "</tt:ScopeItem></tds:Scopes></tds:GetScopesResponse>";
    if (op == "GetProfiles")
        return "<tr2:GetProfilesResponse><tr2:Profiles token=\"prof_0_0\" fixed=\"true\"><tr2:Name>Main</tr2:Name>"
               "<tr2:Configurations><tr2:VideoSource token=\"vsc_0\"><tt:Name>VS</tt:Name><tt:UseCount>1</tt:UseCount>"
               "<tt:SourceToken>vs_0</tt:SourceToken></tr2:VideoSource><tr2:VideoEncoder token=\"enc_0_0\" "
               "GovLength=\"50\" Profile=\"Main\"><tt:Name>E</tt:Name><tt:UseCount>1</tt:UseCount><tt:Encoding>H264"
               "</tt:Encoding></tr2:VideoEncoder></tr2:Configurations></tr2:Profiles></tr2:GetProfilesResponse>";
    if (op == "GetVideoEncoderConfigurations")
        return "<tr2:GetVideoEncoderConfigurationsResponse><tr2:Configurations token=\"enc_0_0\" GovLength=\"50\" "
               "Profile=\"Main\"><tt:Name>E</tt:Name><tt:UseCount>1</tt:UseCount><tt:Encoding>H264</tt:Encoding>"
               "<tt:Resolution><tt:Width>1920</tt:Width><tt:Height>1080</tt:Height></tt:Resolution><tt:RateControl "
               "ConstantBitRate=\"false\"><tt:FrameRateLimit>25</tt:FrameRateLimit><tt:BitrateLimit>4096"
               "</tt:BitrateLimit></tt:RateControl><tt:Quality>4</tt:Quality></tr2:Configurations>"
               "</tr2:GetVideoEncoderConfigurationsResponse>";
    if (op == "GetVideoEncoderConfigurationOptions")
        return "<tr2:GetVideoEncoderConfigurationOptionsResponse><tr2:Options GovLengthRange=\"1 100\" "
               "FrameRatesSupported=\"25 15\"><tt:Encoding>H264</tt:Encoding><tt:QualityRange><tt:Min>1</tt:Min>"
               "<tt:Max>6</tt:Max></tt:QualityRange><tt:BitrateRange><tt:Min>64</tt:Min><tt:Max>8192</tt:Max>"
               "</tt:BitrateRange></tr2:Options></tr2:GetVideoEncoderConfigurationOptionsResponse>";
    if (op == "CreatePullPointSubscription")
        return "<tev:CreatePullPointSubscriptionResponse><tev:SubscriptionReference><wsa5:Address>" + base +
               "pullpoint/1</wsa5:Address></tev:SubscriptionReference><wsnt:CurrentTime>2026-01-01T00:00:00Z"
               "</wsnt:CurrentTime><wsnt:TerminationTime>2026-01-01T00:01:00Z</wsnt:TerminationTime>"
               "</tev:CreatePullPointSubscriptionResponse>";
    if (op == "PullMessages") {
        // The counter is shared by the whole fleet: the first pull gets true, the second false,
        // whichever cameras they come from. One camera therefore need not see the two values take
        // turns.
        const char *state = pulls++ % 2 ? "false" : "true";
        return std::string("<tev:PullMessagesResponse><tev:CurrentTime>2026-01-01T00:00:00Z</tev:CurrentTime>"
                           "<tev:TerminationTime>2026-01-01T00:01:00Z</tev:TerminationTime><wsnt:NotificationMessage>"
                           "<wsnt:Topic Dialect=\"http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet\">"
                           "tns1:RuleEngine/CellMotionDetector/Motion</wsnt:Topic><wsnt:Message><tt:Message "
                           "UtcTime=\"2026-01-01T00:00:00Z\" PropertyOperation=\"Changed\"><tt:Source><tt:SimpleItem "
                           "Name=\"VideoSourceConfigurationToken\" Value=\"vsc_0\"/></tt:Source><tt:Data><tt:SimpleItem "
                           "Name=\"IsMotion\" Value=\"") +
               state + "\"/></tt:Data></tt:Message></wsnt:Message></wsnt:NotificationMessage></tev:PullMessagesResponse>";
    }
    if (op == "Unsubscribe") return "<wsnt:UnsubscribeResponse/>";
    return "";
}

// One accepted connection, which answers one request at a time. `in` gathers bytes until a request
// is whole, `out` holds its answer and `sent` how much of that has gone; `consumed` is kept so
// that the answered request can be cut from `in` afterwards.
struct Conn {
    int fd = -1;
    int port = 0;
    std::string in, out;
    size_t sent = 0;
    size_t consumed = 0;       // bytes of `in` the request being answered takes
    bool close_after = false;  // the client asked for "Connection: close"
};

// Whether a request's head asks for the connection to end with its answer
// (HTTP/1.1 keeps it open otherwise, as cameras do).
bool asks_close(const std::string &in, size_t head)
{
    // Looks at each line start before the blank line, so neither the request line nor the body can
    // match. With p on the newline, the name takes p+1 to p+11 and the value begins at p+12.
    for (size_t p = in.find('\n'); p != std::string::npos && p < head; p = in.find('\n', p + 1))
        if (strncasecmp(in.c_str() + p + 1, "Connection:", 11) == 0) {
            size_t e = in.find('\r', p + 1);
            std::string v = in.substr(p + 12, e == std::string::npos ? std::string::npos : e - p - 12);
            for (char &ch : v) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
            return v.find("close") != std::string::npos;
        }
    // Reached when there is no Connection header. The version must stand before the first newline,
    // that is in the request line; when it is not found, npos is not smaller, and an HTTP/1.1
    // request stays open.
    return in.compare(0, 4, "POST") == 0 && in.find(" HTTP/1.0\r\n") < in.find('\n');
}

// Runs the whole fleet in one epoll loop and returns only when a camera gets no port. What epoll
// watches is a connection's state: input while a request is gathered, nothing while a pull is
// held, output while an answer is sent. One connection thus has one request in hand at a time, and
// no locks are needed.
int run_fake(int argc, char **argv)
{
    raise_fd_limit();
    int cameras = atoi(arg(argc, argv, "--cameras", "1").c_str());
    int first = atoi(arg(argc, argv, "--first-port", "0").c_str());
    int hold_ms = atoi(arg(argc, argv, "--hold-ms", "10000").c_str());
    int ep = epoll_create1(0);
    std::unordered_map<int, int> listeners;  // fd -> port
    std::vector<int> ports;
    // From P on, ports another program holds are passed over (binding many
    // sockets to port 0 makes the kernel search its ephemeral range for
    // each, which takes minutes at thousands).
    for (int i = 0, next = first; i < cameras; ++i) {
        // `next` runs on across the cameras, so a taken port is passed over for good: with P =
        // 20000 and 20001 in use, the first two cameras get 20000 and 20002. Without P the kernel
        // picks the port, and one failure ends the search.
        int fd = -1;
        sockaddr_in sa{};
        for (int tries = 0; tries < 1000 && fd < 0; ++tries) {
            fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            int one = 1;
            // Lets a new run bind ports that still have connections in TIME_WAIT from the run
            // before.
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sa = sockaddr_in{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(static_cast<uint16_t>(first ? next++ : 0));
            inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
            if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, 512) != 0) {
                close(fd);
                fd = -1;
                if (!first || next > 65535) break;
            }
        }
        if (fd < 0) {
            fprintf(stderr, "fake: no port for camera %d: %s\n", i, strerror(errno));
            return 1;
        }
        // For port 0 the number is known only after the bind, so it is read back from the socket.
        socklen_t len = sizeof sa;
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
        epoll_event ev{EPOLLIN, {}};
        // The low 32 bits carry the descriptor and bit 40 marks a listener. Connections store the
        // bare descriptor, so d >> 40 tells the two apart in the loop.
        ev.data.u64 = static_cast<uint64_t>(fd) | (1ull << 40);
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        listeners[fd] = ntohs(sa.sin_port);
        ports.push_back(ntohs(sa.sin_port));
    }
    std::string out_file = arg(argc, argv, "--ports-out", "");
    // Written and closed before the FLEET_READY line, so a script that waits for the line finds
    // the list complete.
    if (!out_file.empty()) {
        FILE *f = fopen(out_file.c_str(), "w");
        for (int p : ports) fprintf(f, "%d\n", p);
        fclose(f);
    }
    printf("FLEET_READY first=%d count=%d\n", ports.empty() ? 0 : ports[0], cameras);
    // Into a pipe or file stdout is buffered, and the loop below does not end, so without the
    // flush a waiting script would not see the line.
    fflush(stdout);
    std::unordered_map<int, std::unique_ptr<Conn>> conns;
    std::deque<std::pair<double, int>> held;  // due time, fd (equal hold: in order)
    long pulls = 0, requests = 0, refused = 0;
    double last_report = now_s();
    // The reply names "Connection: close" when the client asked for it.
    auto reply_text = [](const Conn &c, std::string text) {
        // Inserted in front of the blank line, the text becomes the last header: its own leading
        // line break ends the header before it, and the old blank line still closes the head.
        if (c.close_after) text.insert(text.find("\r\n\r\n"), "\r\nConnection: close");
        return text;
    };
    // Sends nothing itself: it stores the answer and switches the connection from input to output,
    // and the EPOLLOUT branch does the writing. Until the answer is out, no further request is
    // read from this connection.
    auto start_reply = [&](Conn &c, const std::string &text) {
        c.out = reply_text(c, text);
        c.sent = 0;
        epoll_event ev{EPOLLOUT, {}};
        ev.data.u64 = static_cast<uint64_t>(c.fd);
        epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
    };
    // Erasing the entry destroys the Conn, so a reference to it is dead after this call; the
    // callers in the loop go straight on to the next event.
    auto drop = [&](int fd) {
        epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
        conns.erase(fd);
    };
    std::vector<epoll_event> evs(1024);
    for (;;) {
        int timeout = 1000;
        // Sleeps until the oldest held pull is due. The cast cuts fractions off, so 1 ms is added:
        // with 0.4 ms left the wait is 1 ms, not a busy round of 0. The max matters for overdue
        // pulls: 2 ms late would give -1, which epoll_wait takes as no time limit.
        if (!held.empty()) timeout = std::max(0, static_cast<int>((held.front().first - now_s()) * 1000) + 1);
        int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), timeout);
        for (int i = 0; i < n; ++i) {
            uint64_t d = evs[static_cast<size_t>(i)].data.u64;
            int fd = static_cast<int>(d & 0xffffffffu);
            if (d >> 40) {  // a listener
                // One event can stand for many waiting connections, so they are taken until
                // accept4 finds none; the listener is non-blocking, which makes that call return
                // -1 instead of waiting.
                for (;;) {
                    int c = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK);
                    if (c < 0) break;
                    auto conn = std::make_unique<Conn>();
                    conn->fd = c;
                    conn->port = listeners[fd];
                    epoll_event ev{EPOLLIN, {}};
                    ev.data.u64 = static_cast<uint64_t>(c);
                    epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
                    conns[c] = std::move(conn);
                }
                continue;
            }
            auto it = conns.find(fd);
            if (it == conns.end()) continue;
            Conn &c = *it->second;
            if (evs[static_cast<size_t>(i)].events & EPOLLOUT) {
                // A send may take just a part. `sent` keeps the place, and epoll, being
                // level-triggered, reports the socket again as soon as there is room for the rest.
                ssize_t w = send(fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
                if (w > 0) c.sent += static_cast<size_t>(w);
                if (w <= 0 || (c.sent >= c.out.size() && c.close_after)) {
                    drop(fd);
                } else if (c.sent >= c.out.size()) {  // kept alive: wait for the next request
                    // Parsing starts at the front of `in`, so the answered request has to go
                    // before the next one is read. Bytes that came in behind it are kept.
                    c.in.erase(0, c.consumed);
                    c.out.clear();
                    c.sent = 0;
                    epoll_event ev{EPOLLIN, {}};
                    ev.data.u64 = static_cast<uint64_t>(fd);
                    epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
                }
                continue;
            }
            char buf[16384];
            ssize_t r = recv(fd, buf, sizeof buf, 0);
            if (r <= 0) {
                drop(fd);
                continue;
            }
            c.in.append(buf, static_cast<size_t>(r));
            size_t head = c.in.find("\r\n\r\n");
            if (head == std::string::npos) {
                if (c.in.size() > 65536) drop(fd);
                continue;
            }
            // Two spellings of the header are known, and a match counts only inside the head. The
            // 15 is the length of the name with its colon; strtoul skips the space. Without the
            // header the body is taken as empty.
            size_t cl = c.in.find("Content-Length:");
            if (cl == std::string::npos) cl = c.in.find("content-length:");
            size_t len = cl != std::string::npos && cl < head ? strtoul(c.in.c_str() + cl + 15, nullptr, 10) : 0;
            if (len > 65536) {
                drop(fd);
                continue;
            }
            // The 4 is the blank line's two line breaks. With head at 200 and a length of 900 the
            // request is whole at 1104 bytes; until then the bytes stay in `in` and the loop waits
            // for more.
            if (c.in.size() < head + 4 + len) continue;
            c.consumed = head + 4 + len;
            c.close_after = asks_close(c.in, head);
            ++requests;
            std::string op = operation(c.in);
            // Checked before answer() runs, so a refused pull neither moves the shared counter nor
            // gets held. It is still counted in `requests`.
            if (!digest_ok(c.in)) {
                ++refused;
                start_reply(c, fault("ter:NotAuthorized"));
                continue;
            }
            std::string body = answer(op, c.port, pulls);
            if (body.empty()) {
                start_reply(c, fault("ter:ActionNotSupported"));
            } else if (op == "PullMessages") {
                // Put aside in `out` without start_reply, which would begin sending at once. When
                // the hold is over the text passes through start_reply after all, and gets its
                // Connection header there if one was asked for.
                c.out = http(200, envelope(body));
                epoll_event ev{0, {}};  // nothing to read until the answer is due
                ev.data.u64 = static_cast<uint64_t>(fd);
                epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
                // Appending keeps the queue sorted only because each pull is held equally long.
                // The timeout and the release loop look at the front alone, so holds of different
                // lengths would need a sorted insert.
                held.emplace_back(now_s() + hold_ms / 1000.0, fd);
            } else {
                start_reply(c, http(200, envelope(body)));
            }
        }
        double t = now_s();
        while (!held.empty() && held.front().first <= t) {
            auto it = conns.find(held.front().second);
            if (it != conns.end()) start_reply(*it->second, std::string(it->second->out));
            held.pop_front();
        }
        if (t - last_report >= 10) {
            fprintf(stderr, "fake %d: requests=%ld refused=%ld held=%zu open=%zu\n", ports[0], requests, refused,
                    held.size(), conns.size());
            last_report = t;
        }
    }
}

// ------------------------------------------------------------------ library side

void pin_process(int core)
{
    // Sets the mask of the calling thread; threads started later inherit it. It therefore has to
    // run before the library starts its own, and both callers do it ahead of any library call.
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    sched_setaffinity(0, sizeof set, &set);
}

// "P-Q,R,..." or "@FILE" (one port a line, as the fake's --ports-out
// writes; several files joined with ",").
std::vector<int> parse_ports(const std::string &spec)
{
    std::vector<int> out;
    if (!spec.empty() && spec[0] == '@') {
        size_t p = 1;
        // Files are split at ",@", so "@a,@b" gives a and b, while a comma without '@' behind it
        // stays part of the name. A file that cannot be opened adds no ports.
        while (p <= spec.size()) {
            size_t e = spec.find(",@", p);
            std::string file = spec.substr(p, e == std::string::npos ? std::string::npos : e - p);
            FILE *f = fopen(file.c_str(), "r");
            int port;
            while (f && fscanf(f, "%d", &port) == 1) out.push_back(port);
            if (f) fclose(f);
            if (e == std::string::npos) break;
            p = e + 2;
        }
        return out;
    }
    size_t p = 0;
    while (p < spec.size()) {
        size_t e = spec.find(',', p);
        std::string part = spec.substr(p, e == std::string::npos ? std::string::npos : e - p);
        int a = 0, b = 0;
        // The range is tried first, since a plain number would also match the start of one.
        // "20000-20002,20010" gives four ports; a range whose end is below its start gives none.
        if (sscanf(part.c_str(), "%d-%d", &a, &b) == 2)
            for (int x = a; x <= b; ++x) out.push_back(x);
        else if (sscanf(part.c_str(), "%d", &a) == 1)
            out.push_back(a);
        if (e == std::string::npos) break;
        p = e + 1;
    }
    return out;
}

// Counts all threads of the process, so the asynchronous client's work on the pulls is in the
// figure as well as the checks.
double cpu_s()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long rss_kb()
{
    FILE *f = fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (f) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        fclose(f);
    }
    // The second field of statm is in pages: with 4096-byte pages the factor is 4, and 2500 pages
    // make 10000 kB. If the file cannot be read, the result is 0.
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Used by two threads: the client's thread updates pulls and last_answer while run_hold reads
// them, hence the atomics. dev and ref are set before the camera's first pull and then left alone.
// Atomics cannot be moved, which is why the vector holds pointers.
struct Camera {
    NvcDevice *dev = nullptr;
    std::string ref;
    std::atomic<long> pulls{0};
    std::atomic<double> last_answer{0};
};

// Filled completely before the first pull is sent. The callbacks index it from the client's thread
// without a lock, so it must not grow once pulls are under way.
std::vector<std::unique_ptr<Camera>> g_cams;
Brakmont::Kirnet::CAsyncHttpClient *g_client = nullptr;
std::atomic<long> g_pull_errors{0};

void send_pull(size_t i);

// A pull answer, on the asynchronous client's thread: its alarms read and
// the next pull sent; an unreadable answer ends the chain, as the
// gateway's driver does.
void answered(size_t i, const std::string &text)
{
    Camera &c = *g_cams[i];
    std::vector<AlarmInfo_t> alarms;
    // No new pull is sent after this return, so last_answer stands still, and once hold + 5 s have
    // passed run_hold counts the chain as stalled.
    if (NSEvent_HandlerAlarmInfo(c.dev, text, alarms) != 0) {
        ++g_pull_errors;
        return;
    }
    ++c.pulls;
    c.last_answer = now_s();
    send_pull(i);
}

void send_pull(size_t i)
{
    Camera &c = *g_cams[i];
    // The answer arrives after this function has returned, so the index is captured by value; the
    // camera is looked up again from it.
    Brakmont::Kirnet::AsyncHttpCallback fn = [i](const std::shared_ptr<const Brakmont::Kirnet::httpRequestT> &,
                                                 Brakmont::Kirnet::HttpResponsePtr &r) {
        answered(i, soap_http_text(r));
    };
    if (NSEvent_PullMessages(c.dev, c.ref.c_str(), g_client, fn, std::to_string(i)) != 0) ++g_pull_errors;
}

int run_hold(int argc, char **argv)
{
    raise_fd_limit();
    pin_process(atoi(arg(argc, argv, "--core", "0").c_str()));
    std::vector<int> ports = parse_ports(arg(argc, argv, "--ports", ""));
    double seconds = atof(arg(argc, argv, "--seconds", "90").c_str());
    double interval = atof(arg(argc, argv, "--interval-ms", "30000").c_str()) / 1000.0;
    // Sets the stall limit here and should match the fake's --hold-ms. Against a fake that holds
    // 30 s, the default of 10 s would give a limit of 15 s and count healthy chains as stalled.
    double hold = atof(arg(argc, argv, "--hold-ms", "10000").c_str()) / 1000.0;
    if (ports.empty()) return 2;
    NVCSDK_Init(nullptr);
    if (Brakmont::Kirnet::CAsyncHttpClient::initSessionManager() != 0) return 1;
    // Static, so that the client and the pointer to it stay valid while its thread still runs
    // callbacks.
    static Brakmont::Kirnet::CAsyncHttpClient client;
    g_client = &client;
    // Read after the library is set up and before the first camera, so the fixed cost of the
    // library is not charged to the cameras.
    long rss0 = rss_kb();
    double t_connect = now_s();
    int connected = 0, subscribed = 0;
    for (int port : ports) {
        auto cam = std::make_unique<Camera>();
        std::string url = "http://127.0.0.1:" + std::to_string(port) + "/onvif/device_service";
        cam->dev = NSDev_NewOnvif("127.0.0.1", url.c_str());
        if (cam->dev && NSDev_Connect(cam->dev, kUser, kPassword, 0) == 0) {
            ++connected;
            if (NSEvent_CreatePullPointSubscribe(cam->dev, cam->ref) == 0) ++subscribed;
        }
        // A camera that failed to connect is kept too: the index still follows the port list, and
        // its checks count as failed.
        g_cams.push_back(std::move(cam));
    }
    t_connect = now_s() - t_connect;
    for (size_t i = 0; i < g_cams.size(); ++i) {
        if (g_cams[i]->ref.empty()) continue;
        // Without this start value a chain still waiting for its first answer would look silent
        // since time 0. It is set before the pull, whose answer writes the same field from the
        // other thread.
        g_cams[i]->last_answer = now_s();
        send_pull(i);
    }
    long rss1 = rss_kb();
    // Liveness: camera i's slot is i * interval / N into every interval.
    size_t n = g_cams.size();
    double t0 = now_s() + 1.0, c0 = cpu_s();
    long due = 0, done = 0, late = 0, failed = 0;
    double worst = 0;
    std::vector<double> lateness;
    for (long k = 0;; ++k) {
        size_t i = static_cast<size_t>(k) % n;
        // k / n is the round and i the camera. With 4 cameras and 30 s, k = 5 is camera 1 in round
        // 1, due at t0 + 1.25 * 30 = 37.5 s. Slots are reckoned from t0 and not from the last
        // check, so a slow check shows up as lateness instead of moving the plan.
        double slot = t0 + (static_cast<double>(k / static_cast<long>(n)) + static_cast<double>(i) / n) * interval;
        if (slot - t0 >= seconds) break;
        double t = now_s();
        if (slot > t) std::this_thread::sleep_for(std::chrono::duration<double>(slot - t));
        ++due;
        double begin = now_s();
        double l = begin - slot;
        lateness.push_back(l);
        worst = std::max(worst, l);
        if (l > 1.0) ++late;
        // The check blocks this thread, so one that takes longer than the gap between slots delays
        // those behind it. With 10,000 cameras and 30 s the gap is 3 ms.
        if (!g_cams[i]->dev || !NSInfo_GetName(g_cams[i]->dev))
            ++failed;
        else
            ++done;
    }
    double wall = now_s() - t0, cpu = cpu_s() - c0;
    double end = now_s();
    long pulls = 0, stalled = 0;
    for (auto &c : g_cams) {
        pulls += c->pulls;
        if (!c->ref.empty() && end - c->last_answer > hold + 5) ++stalled;
    }
    std::sort(lateness.begin(), lateness.end());
    // Needs the sorted list: of 200 values it takes index 198, the second highest. The index stays
    // below the size for any list that is not empty.
    double p99 = lateness.empty() ? 0 : lateness[lateness.size() * 99 / 100];
    long rss2 = rss_kb();
    printf("HOLD cameras=%zu connected=%d subscribed=%d connect_s=%.1f checks_due=%ld done=%ld late=%ld failed=%ld "
           "worst_late_ms=%.0f p99_late_ms=%.1f pulls=%ld pull_errors=%ld stalled=%ld wall_s=%.1f cpu_pct=%.1f "
           "cpu_pct_per_camera=%.5f rss_kb_per_camera=%.1f (after subscribe %.1f)\n",
           n, connected, subscribed, t_connect, due, done, late, failed, worst * 1000, p99 * 1000, pulls,
           g_pull_errors.load(), stalled, wall, 100 * cpu / wall, 100 * cpu / wall / static_cast<double>(n),
           static_cast<double>(rss2 - rss0) / static_cast<double>(n),
           static_cast<double>(rss1 - rss0) / static_cast<double>(n));
    fflush(stdout);
    // Ends the process while pulls are still in flight; a normal exit would destroy g_cams and the
    // client with callbacks possibly running. Pull errors are printed but do not by themselves
    // change the status.
    _exit(late == 0 && failed == 0 && stalled == 0 && connected == static_cast<int>(n) ? 0 : 1);
}

int run_calls(int argc, char **argv)
{
    raise_fd_limit();
    pin_process(atoi(arg(argc, argv, "--core", "0").c_str()));
    std::vector<int> ports = parse_ports(arg(argc, argv, "--ports", ""));
    double seconds = atof(arg(argc, argv, "--seconds", "10").c_str());
    if (ports.empty()) return 2;
    // Sized once and not resized, because the calls are given pointers to its elements.
    std::vector<ovfTargetInfo_s> targets(ports.size());
    for (size_t i = 0; i < ports.size(); ++i) {
        snprintf(targets[i].ip, sizeof targets[i].ip, "127.0.0.1");
        snprintf(targets[i].service_url, sizeof targets[i].service_url, "http://127.0.0.1:%d/onvif/device_service",
                 ports[i]);
        ovf_target_set_credentials(&targets[i], kUser, kPassword);
    }
    const int in_flight = std::max(1, atoi(arg(argc, argv, "--in-flight", "1").c_str()));
    long calls = 0, failed = 0;
    // Makes one whole call to camera i. A reply without a manufacturer counts as failed even if
    // the call returned 0. The context is left last, since the error report reads from it. Plain
    // counters are enough, as the calls all run on this thread.
    auto one = [&](size_t i) {
        soap *s = ONVIF_ENTER_SOAP(&targets[i]);
        _tds__GetDeviceInformation req{};
        _tds__GetDeviceInformationResponse resp{};
        if (!s || zksoap_call___tds__GetDeviceInformation(s, targets[i].service_url, nullptr, &req, &resp) != 0 ||
            !resp.Manufacturer) {
            // The first few failures say why (the figures are worth little
            // without it).
            if (++failed <= 3)
                fprintf(stderr, "CALL FAILED camera %s: error %d, errno %d, HTTP %d, %s\n", targets[i].service_url,
                        s ? s->error : 0, s ? s->errnum : 0, s ? s->http_status : 0, s ? s->error_text : "no context");
        }
        if (s) ONVIF_LEAVE_SOAP(&targets[i], s);
        ++calls;
    };
    double t0 = now_s(), c0 = cpu_s();
    size_t next = 0;
    if (in_flight == 1) {
        for (; now_s() - t0 < seconds; next = (next + 1) % targets.size()) one(next);
    } else {
        // Several calls in flight on the one thread, each to the next camera.
        soap_run_concurrently(in_flight, [&]() -> std::function<void()> {
            // An empty function says that there are no more calls to start.
            if (now_s() - t0 >= seconds) return nullptr;
            // The camera is copied into the job because `next` moves on before the job runs; `one`
            // can go by reference, as it outlives the run.
            size_t i = next;
            next = (next + 1) % targets.size();
            return [&one, i] { one(i); };
        });
    }
    double wall = now_s() - t0, cpu = cpu_s() - c0;
    // The two rates differ by the share of the core in use: 10,000 calls in 10 s with 4 s of CPU
    // are 1000 per second but 2500 per CPU second.
    printf("CALLS cameras=%zu in_flight=%d calls=%ld failed=%ld wall_s=%.1f calls_per_s=%.0f cpu_s=%.2f "
           "calls_per_cpu_s=%.0f\n",
           ports.size(), in_flight, calls, failed, wall, static_cast<double>(calls) / wall, cpu,
           static_cast<double>(calls) / cpu);
    return failed == 0 ? 0 : 1;
}

}  // namespace

// Status 2 stands for a wrong command line, an empty port list included; 1 means that a run could
// not start or did not meet its mark.
int main(int argc, char **argv)
{
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "fake") return run_fake(argc, argv);
    if (mode == "hold") return run_hold(argc, argv);
    if (mode == "calls") return run_calls(argc, argv);
    fprintf(stderr,
            "usage: onvif_fleet fake --cameras N [--first-port P] [--ports-out FILE] [--hold-ms H]\n"
            "       onvif_fleet hold --ports P-Q[,..] [--seconds D] [--interval-ms I] [--hold-ms H] [--core C]\n"
            "       onvif_fleet calls --ports P-Q[,..] [--seconds D] [--core C] [--in-flight K]\n");
    return 2;
}
