// Whatever a server sends, in whatever pieces, the client's response handling
// must neither crash nor report a body it does not have; whatever URL and
// header texts a caller passes, the request head stays within its size and
// holds only the lines it was given.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/tolm_log.h"
#include "httpc/https_client.h"

namespace {

void add(std::vector<std::vector<uint8_t>> *out, const std::string &s) { out->emplace_back(s.begin(), s.end()); }

}  // namespace

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    add(out, std::string("\x05") + "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    add(out, std::string("\x03") + "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n0\r\n\r\n");
    add(out, std::string("\x01") + "HTTP/1.0 200 OK\r\n\r\nbody to the end");
    add(out, std::string("\x09") + "HTTP/1.1 304 Not Modified\r\nETag: x\r\n\r\n");
    add(out, std::string("\x02") + "HTTP/1.1 200 OK\r\nConnection: close\r\nX: a\r\n b\r\n\r\nxyz");
    return out->size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (g_tolm_log) g_tolm_log->set_log_level(TOLM_LOG_LEVEL_NOLOG);
    if (size == 0) return 0;
    size_t step = 1 + data[0] % 64;
    const char *bytes = reinterpret_cast<const char *>(data + 1);
    size_t n = size - 1;

    HttpRequest req(1, "GET", "http://127.0.0.1:8080/x");
    int ret = 0;
    for (size_t off = 0; off < n && ret == 0; off += step) {
        size_t k = n - off < step ? n - off : step;
        ret = req.process_resopnse(bytes + off, (int)k);
    }
    if (ret == 0) ret = req.process_resopnse_eof();
    if (ret != HTTP_RESP_COMPLETE && ret != 0 && ret != -1) abort();
    int len = -1;
    const char *body = req.get_resp_body(&len);
    if (body == nullptr && len != 0) abort();
    if (body != nullptr && (len <= 0 || (size_t)len > n)) abort();
    int hlen = -1;
    const char *h = req.get_resp_header_by_key("Content-Length", &hlen);
    if (h == nullptr && hlen != 0) abort();
    if (h != nullptr && (size_t)hlen != strlen(h)) abort();
    (void)req.get_resp_status();

    // The same bytes as URL and header texts of a request.
    std::string text(bytes, n);
    size_t cut = text.size() / 2;
    std::string url = "http://" + text.substr(0, cut);
    HttpRequest out(1, "POST", url.c_str());
    out.set_headers("X-A", text.substr(cut).c_str());
    out.set_headers(text.substr(0, cut).c_str(), "v");
    int head_len = 0;
    const char *head = out.get_request_string(&head_len);
    if (head) {
        if (head_len < 4 || head_len > HTTP_REQ_HEAD_SIZE) abort();
        if (memcmp(head + head_len - 4, "\r\n\r\n", 4) != 0) abort();
        // Only the request line, Host and the two headers: no injected lines.
        int lines = 0;
        for (int i = 0; i + 1 < head_len; i++)
            if (head[i] == '\r' && head[i + 1] == '\n') lines++;
        if (lines > 5) abort();
        for (int i = 0; i < head_len; i++)
            if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) abort();
    }
    return 0;
}
