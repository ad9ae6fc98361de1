#include "federator/utils/utils.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "federator/config/config.h"
#include "log/log.h"
#include "utils/encoding.h"
#include "utils/time_format.h"

namespace federator::utils {

namespace log = svc::log;
using svc::Error;

HttpResult HttpRequest(const std::string &method, const std::string &url, const svc::utils::HeaderMap *headers,
                       const std::string &body, Connection connection)
{
    svc::utils::HTTPClient c = connection == Connection::Kept ? svc::utils::SharedKeptClient() : svc::utils::HTTPClient();
    c.SetConnectTimeout(3);
    c.SetResponseTimeout(30);
    svc::utils::HTTPResult r = c.Do(method, url, headers, &body);
    HttpResult out;
    if (r.err.failed()) {
        log::Warnf("uri[%s] do request failed:%s", url.c_str(), r.err.c_str());
        out.status = 500;
        out.err = r.err;
        return out;
    }
    out.status = r.status;
    out.body = std::move(r.body);
    return out;
}

Error SignedHeader(std::string &out)
{
    static svc::utils::BearerCache bearer("federator");
    Error err = bearer.Header(config::GetConfig().JWTKeyInterface, 60, out);
    if (err.failed()) return svc::Errorf("add jwt auth failed: %s", err.c_str());
    return Error();
}

Error PostSigned(const std::string &url, const std::string &body, std::string &reply, int *status,
                 Connection connection, BodyInErrors shown)
{
    if (status) *status = 0;
    svc::utils::HeaderMap headers;
    Error err = SignedHeader(headers["Authorization"]);
    if (err.failed()) return err;
    HttpResult r = HttpRequest("POST", url, &headers, body, connection);
    if (status && r.err.ok()) *status = r.status;
    if (r.err.failed() || r.status != 200)
        return svc::Errorf("HttpRequest code: %d url: %s body: %s failed: %s\n", r.status, url.c_str(),
                           shown == BodyInErrors::Shown ? body.c_str() : "<withheld>",
                           r.err.failed() ? r.err.c_str() : "<nil>");
    reply = std::move(r.body);
    return Error();
}

int64_t GetTaskid()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string GenRandString(const std::string &text)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), md, &n, EVP_md5(), nullptr);
    return svc::utils::HexEncode(std::string(reinterpret_cast<char *>(md), n));
}

int DupStderrToFD(const std::string &path)
{
    int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    if (dup2(fd, 2) < 0) {
        int e = errno;
        close(fd);
        return e;
    }
    // The descriptor stays open: descriptor 2 now names the same file.
    return 0;
}

bool ValidExternalID(const std::string &id)
{
    if (id.empty() || id.size() > 64) return false;
    for (unsigned char ch : id) {
        bool ok = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '-' ||
                  ch == '.';
        if (!ok) return false;
    }
    return true;
}

}  // namespace federator::utils
