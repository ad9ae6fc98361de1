// SOAP calls per second per core of the ONVIF SOAP layer (run by hand):
// one client thread pinned to core 0 runs GetDeviceInformation calls, each
// a whole context (UsernameToken digest with a fresh nonce, envelope, new
// TCP connection, reply parsed), against a native camera stand-in whose
// threads (pinned to the next cores) check every token's digest and answer
// a pre-built reply.  Prints the calls per wall second and per CPU second
// of the client thread.
//
//   onvif_soap_calls [seconds=5] [server_threads=2]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "soap/tds.h"
#include "soap/wsse.h"

namespace {

// Measures how fast one thread can make authenticated SOAP calls over loopback. main opens a
// listener, starts the serve threads on it, then makes the calls from its own thread until the
// time is up. Each serve thread takes one request per connection, and token_ok recomputes the
// digest from the nonce and creation time found in that request. The threads share the listening
// socket, the stop flag and the refusal counter, which live in main until the threads are joined.
const char *kUser = "admin";
const char *kPassword = "bench-password";

// The core number wraps at the CPU count: on a 2-CPU machine, core 2 becomes CPU 0, so the second
// server thread then shares the client's core and takes time from it.
void pin(int core)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core % static_cast<int>(std::thread::hardware_concurrency()), &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// The opening tag is passed without its '>', so attributes are skipped: with "<wsse:Nonce", the
// text <wsse:Nonce X="y">abc</wsse:Nonce> gives "abc". A missing tag gives an empty string.
std::string between(const std::string &s, const std::string &a, const std::string &b)
{
    size_t p = s.find(a);
    if (p == std::string::npos) return "";
    p = s.find('>', p);
    if (p == std::string::npos) return "";
    size_t e = s.find(b, p);
    return e == std::string::npos ? "" : s.substr(p + 1, e - p - 1);
}

// Checks the request's UsernameToken as a camera does.
bool token_ok(const std::string &req)
{
    std::string nonce_b64 = between(req, "<wsse:Nonce", "</wsse:Nonce>");
    std::string created = between(req, "<wsu:Created", "</wsu:Created>");
    std::string digest = between(req, "<wsse:Password", "</wsse:Password>");
    // Decoded here (not with the SOAP layer's own helper): the stand-in
    // checks the client's digest on its own.
    if (nonce_b64.empty() || nonce_b64.size() > 200) return false;
    // At three bytes for four characters, the 200 characters let through above decode to at most
    // 150 bytes, which fit here.
    unsigned char raw[160];
    int n = EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char *>(nonce_b64.data()),
                            static_cast<int>(nonce_b64.size()));
    if (n < 0) return false;
    // A 16-byte nonce arrives as 24 characters ending in "==": the decoder returns 18, and this
    // loop brings it back to 16. Extra zero bytes would change the digest.
    for (size_t i = nonce_b64.size(); i > 0 && nonce_b64[i - 1] == '='; --i) --n;  // padding decodes as zeros
    std::string nonce(reinterpret_cast<char *>(raw), static_cast<size_t>(n));
    return wsse_password_digest(nonce, created, kPassword) == digest;
}

void serve(int lfd, int core, std::atomic<bool> *stop, std::atomic<long> *refused)
{
    pin(core);
    const std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" "
        "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"><env:Body><tds:GetDeviceInformationResponse>"
        "<tds:Manufacturer>Bench</tds:Manufacturer><tds:Model>M</tds:Model><tds:FirmwareVersion>1</tds:FirmwareVersion>"
        "<tds:SerialNumber>S</tds:SerialNumber><tds:HardwareId>H</tds:HardwareId></tds:GetDeviceInformationResponse>"
        "</env:Body></env:Envelope>";
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/soap+xml\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    char buf[16384];
    // The flag is read only between connections, so a thread blocked in accept sees it once main
    // shuts the listener down.
    while (!*stop) {
        int c = accept(lfd, nullptr, nullptr);
        if (c < 0) continue;
        std::string req;
        // Zero means that the end of the headers has not been seen yet.
        size_t want = 0;
        while (true) {
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            req.append(buf, static_cast<size_t>(n));
            size_t h = req.find("\r\n\r\n");
            if (h != std::string::npos && !want) {
                size_t cl = req.find("Content-Length: ");
                // The full request size: headers ending at offset 200 with a Content-Length of
                // 1000 give 200 + 4 + 1000 = 1204 bytes. Without that header the body counts as
                // empty.
                want = h + 4 + (cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16)));
            }
            if (want && req.size() >= want) break;
        }
        if (token_ok(req)) {
            // Without MSG_NOSIGNAL, a client that has already gone would raise SIGPIPE and end the
            // whole process.
            send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        } else {
            ++*refused;
        }
        close(c);
    }
}

// Counts the calling thread only, so the server threads' work stays out; both readings must come
// from the client thread.
double thread_cpu()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double wall()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char **argv)
{
    double seconds = argc > 1 ? atof(argv[1]) : 5.0;
    int server_threads = argc > 2 ? atoi(argv[2]) : 2;
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    if (bind(lfd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(lfd, 1024) != 0) {
        perror("listen");
        return 1;
    }
    // The port was left at zero for the kernel to choose, so it is read back here for the URL.
    socklen_t len = sizeof sa;
    getsockname(lfd, reinterpret_cast<sockaddr *>(&sa), &len);
    std::atomic<bool> stop{false};
    std::atomic<long> refused{0};
    std::vector<std::thread> servers;
    for (int i = 0; i < server_threads; ++i) servers.emplace_back(serve, lfd, i + 1, &stop, &refused);

    pin(0);
    ovfTargetInfo_s target{};
    snprintf(target.service_url, sizeof target.service_url, "http://127.0.0.1:%d/onvif/device_service",
             ntohs(sa.sin_port));
    ovf_target_set_credentials(&target, kUser, kPassword);
    long calls = 0, failed = 0;
    double t0 = wall(), c0 = thread_cpu();
    while (wall() - t0 < seconds) {
        soap *s = ONVIF_ENTER_SOAP(&target);
        _tds__GetDeviceInformation req{};
        _tds__GetDeviceInformationResponse resp{};
        // A zero return is not enough: the reply must also have yielded a Manufacturer. Failed
        // calls still count in calls.
        if (zksoap_call___tds__GetDeviceInformation(s, target.service_url, nullptr, &req, &resp) != 0 ||
            !resp.Manufacturer)
            ++failed;
        ONVIF_LEAVE_SOAP(&target, s);
        ++calls;
    }
    // Both clocks are read before the shutdown, so joining the threads does not enter the rates.
    // The last call may run past the deadline, hence the measured time as divisor.
    double w = wall() - t0, c = thread_cpu() - c0;
    // Set before the shutdown, so that a thread woken from accept finds it and leaves its loop.
    stop = true;
    shutdown(lfd, SHUT_RDWR);
    close(lfd);
    for (std::thread &t : servers) t.join();
    printf("onvif_soap_calls: calls=%ld failed=%ld refused_by_server=%ld wall_s=%.2f calls_per_s=%.0f "
           "client_cpu_s=%.2f calls_per_client_cpu_s=%.0f\n",
           calls, failed, refused.load(), w, static_cast<double>(calls) / w, c, static_cast<double>(calls) / c);
    return failed == 0 ? 0 : 1;
}
