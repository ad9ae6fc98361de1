#include "federator/utils/utils.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "federator/config/config.h"
#include "log/log.h"
#include "utils/encoding.h"
#include "utils/jwt.h"
#include "utils/time_format.h"

namespace federator::utils {

namespace log = svc::log;
using svc::Error;

HttpResult HttpRequest(const std::string &method, const std::string &url, const svc::utils::HeaderMap *headers,
                       const std::string &body)
{
    svc::utils::HTTPClient c;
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

Error AddJwtAuthorization(svc::utils::HeaderMap &headers, const svc::config::JWTKeyConfig &keys)
{
    std::string key = keys.Snapshot().Key;
    if (key.empty()) return Error::New("no interface key to sign with");
    time_t now = time(nullptr);
    nlohmann::json claims = {
        {"qorvExp", svc::utils::FormatRFC3339Local(now + 60)},
        {"qorvIat", svc::utils::FormatRFC3339Local(now)},
        {"qorvIss", "federator"},
        {"expire_time", static_cast<int64_t>(now) + 180},
    };
    std::string token;
    Error err = svc::utils::JwtCreateToken(key, claims, token);
    if (err.failed()) return err;
    headers["Authorization"] = "Bearer " + token;
    return Error();
}

Error PostSigned(const std::string &url, const std::string &body, std::string &reply, int *status)
{
    if (status) *status = 0;
    svc::utils::HeaderMap headers;
    Error err = AddJwtAuthorization(headers, config::GetConfig().JWTKeyInterface);
    if (err.failed()) return svc::Errorf("add jwt auth failed: %s", err.c_str());
    HttpResult r = HttpRequest("POST", url, &headers, body);
    if (status && r.err.ok()) *status = r.status;
    if (r.err.failed() || r.status != 200)
        return svc::Errorf("HttpRequest code: %d url: %s body: %s failed: %s\n", r.status, url.c_str(), body.c_str(),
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

bool ParseTime14UTC(const std::string &text, int64_t &out)
{
    if (text.size() != 14) return false;
    for (char ch : text)
        if (ch < '0' || ch > '9') return false;
    auto num = [&](size_t at, size_t len) { return std::stoi(text.substr(at, len)); };
    int y = num(0, 4), mo = num(4, 2), d = num(6, 2), h = num(8, 2), mi = num(10, 2), s = num(12, 2);
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return false;
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (d > kDays[mo - 1] + (mo == 2 && leap ? 1 : 0)) return false;
    out = svc::utils::DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
          mi * 60 + s;
    return true;
}

std::string FormatTime14UTC(int64_t unixSeconds)
{
    time_t t = static_cast<time_t>(unixSeconds);
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
    return buf;
}

bool ParseTime14Local(const std::string &text, int64_t &unixSeconds)
{
    int64_t asUTC = 0;
    if (!ParseTime14UTC(text, asUTC)) return false;
    struct tm tm {};
    time_t t = static_cast<time_t>(asUTC);
    gmtime_r(&t, &tm);
    tm.tm_isdst = -1;
    time_t local = mktime(&tm);
    if (local == static_cast<time_t>(-1)) return false;
    unixSeconds = static_cast<int64_t>(local);
    return true;
}

std::string FormatTime14Local(int64_t unixSeconds)
{
    time_t t = static_cast<time_t>(unixSeconds);
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
    return buf;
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

Timer::Timer(std::chrono::milliseconds d, std::function<void()> f) : m_d(d), m_f(std::move(f)) {}

Timer::~Timer() { Stop(); }

void Timer::Start()
{
    m_thread = std::thread([this] {
        std::unique_lock<std::mutex> lk(m_mu);
        for (;;) {
            if (m_cv.wait_for(lk, m_d, [this] { return m_stop; })) return;
            lk.unlock();
            m_f();
            lk.lock();
        }
    });
}

void Timer::Stop()
{
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_stop = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

}  // namespace federator::utils
