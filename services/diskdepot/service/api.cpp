#include "diskdepot/service/api.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "api/json_body.h"
#include "api/response.h"
#include "diskdepot/service/multipart.h"
#include "diskdepot/service/plain_json.h"
#include "log/log.h"

namespace diskdepot::api {

using svc::Error;
using json = nlohmann::ordered_json;
namespace log = svc::log;

namespace {

// Room for the form's own framing beside the largest upload, so that a body
// just over the limit reaches the upload route (which answers it 400) and
// only far larger ones are refused by the server itself.
constexpr size_t kFormFramingMargin = 1 << 20;

void bare(httplib::Response &w, int status)
{
    w.status = status;
    w.body.clear();
    w.headers.clear();
}

void success(httplib::Response &w, const json &data) { svc::api::writeResponse(w, svc::api::ErrSuccess, data); }

// The body decoded into a JSON object (422 when it is none); logs at DEBUG.
bool bodyObject(const httplib::Request &r, httplib::Response &w, nlohmann::json &j, const char *tag)
{
    log::Debug("populateModelFromRequest ", r.method, " ", r.path);
    Error err = svc::api::ParseBodyObject(r.body, j);
    if (err.failed()) {
        log::Warnf("%s failed, %s", tag, err.c_str());
        bare(w, 422);
        return false;
    }
    return true;
}

// A string member of the body, 422 when it is of another kind.
bool readFields(const nlohmann::json &j, httplib::Response &w, const char *tag,
                const std::function<void(svc::api::JsonFields &)> &read)
{
    svc::api::JsonFields f{j};
    read(f);
    if (f.err.failed()) {
        log::Warnf("%s failed, %s", tag, f.err.c_str());
        bare(w, 422);
        return false;
    }
    return true;
}

}  // namespace

Api::Api(Settings settings, std::shared_ptr<tokens::Generator> tokens)
    : m_settings(std::move(settings)), m_tokens(std::move(tokens))
{
}

Error Api::Start(const std::string &ip, int port)
{
    svc::api::ServerOptions o;
    const int64_t limit = m_settings.uploadLimitBytes < 0 ? 0 : m_settings.uploadLimitBytes;
    o.maxBodyBytes = static_cast<size_t>(limit) + kFormFramingMargin;
    // Uploads of up to a thousand MiB may take a while to arrive.
    o.bodyDeadlineSeconds = 0;
    m_server = std::make_unique<svc::api::HTTPServer>(o);
    struct Route {
        const char *path;
        void (Api::*handler)(const httplib::Request &, httplib::Response &);
    };
    // Upload bodies are kept beside the files they become (the public root),
    // not in memory.
    Error spool = paths::CreatePathIfNotExist(m_settings.roots.PublicFilePath);
    if (spool.failed()) return spool;
    m_server->HandleSpooled("POST", "/v1/paas/diskdepot/file/upload", o.maxBodyBytes, m_settings.roots.PublicFilePath,
                            [this](const httplib::Request &r, httplib::Response &w, const svc::api::PathVars &,
                                   const svc::api::SpooledBody &body) { handleUpload(r, w, body); },
                            // Nothing of an upload is stored for a caller
                            // without the interface key's bearer.
                            [this](const httplib::Request &r) {
                                if (svc::api::doVerifyAuthrization(r, m_settings.interfaceKey).failed()) return 401;
                                // The spool folder is made again if it went
                                // (removed by hand): every upload needs it.
                                Error e = paths::CreatePathIfNotExist(m_settings.roots.PublicFilePath);
                                if (e.failed()) log::Warnf("[api] handleUpload failed, %s", e.c_str());
                                return 0;
                            });
    const Route routes[] = {
        {"/v1/paas/diskdepot/file/delete", &Api::handleDelete},
        {"/v1/paas/diskdepot/file/get_download_token", &Api::handleGetDownloadToken},
        {"/v1/paas/diskdepot/file/service_get_download_token", &Api::handleServiceGetDownloadToken},
    };
    for (const Route &route : routes) {
        auto h = route.handler;
        m_server->Handle("POST", route.path, [this, h](const httplib::Request &r, httplib::Response &w,
                                                       const svc::api::PathVars &) { (this->*h)(r, w); });
    }
    // The downloads wait only on their token's lookup: answered from the
    // event loop (see api.h).
    struct Download {
        const char *path;
        void (Api::*handler)(const httplib::Request &, svc::api::Reply);
    };
    const Download downloads[] = {
        {"/v1/paas/diskdepot/file/download", &Api::handleDownload},
        {"/v1/paas/diskdepot/file/service_download", &Api::handleServiceDownload},
    };
    for (const Download &route : downloads) {
        auto h = route.handler;
        m_server->HandleDeferred("POST", route.path,
                                 [this, h](const httplib::Request &r, const svc::api::PathVars &,
                                           svc::api::Reply reply) { (this->*h)(r, std::move(reply)); });
    }
    m_server->AttachLoopClient(m_tokens->LookupDriver());
    m_server->AttachLoopClient(std::make_shared<files::OpenFilesSweeper>(m_files));
    return m_server->Start(ip, port);
}

Api::~Api() { Stop(); }

void Api::Stop()
{
    // The loop fails the lookups in flight as it ends (their answers
    // dropped); later ones fail at once.
    if (m_server) m_server->Stop();
}

bool Api::authorised(const httplib::Request &r, httplib::Response &w, const char *tag)
{
    Error err = svc::api::doVerifyAuthrization(r, m_settings.interfaceKey);
    if (err.ok()) return true;
    log::Warnf("%s failed, %s", tag, err.c_str());
    bare(w, 401);
    return false;
}

namespace {

// A spooled body seen where it lies (read-only, private), unmapped when it
// goes.
class MappedBody {
public:
    explicit MappedBody(const svc::api::SpooledBody &b) : m_size(b.size)
    {
        if (b.fd < 0 || b.size == 0) return;
        void *p = mmap(nullptr, b.size, PROT_READ, MAP_PRIVATE, b.fd, 0);
        if (p == MAP_FAILED) return;
        madvise(p, b.size, MADV_SEQUENTIAL);
        m_base = p;
    }
    ~MappedBody()
    {
        if (m_base != nullptr) munmap(m_base, m_size);
    }
    MappedBody(const MappedBody &) = delete;
    MappedBody &operator=(const MappedBody &) = delete;
    bool ok() const { return m_base != nullptr || m_size == 0; }
    std::string_view view() const
    {
        return m_base == nullptr ? std::string_view() : std::string_view(static_cast<const char *>(m_base), m_size);
    }
    size_t offsetOf(std::string_view part) const { return static_cast<size_t>(part.data() - view().data()); }

private:
    void *m_base = nullptr;
    size_t m_size = 0;
};

// `length` bytes of the spooled body `from` at `offset` into `to`, in the
// kernel where it can.  The body's room is handed back as its bytes are
// copied (the spool is of no use once the file is written), so an upload
// needs room for its file and one step more, not for the file twice.
bool copyRange(int from, size_t offset, size_t length, int to, std::string_view mapped)
{
    constexpr size_t kStep = 256 << 10;
    auto release = [from](size_t at, size_t n) {
        // A file system that cannot punch holes keeps the body until the
        // spool is closed, as before.
        (void)fallocate(from, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(at),
                        static_cast<off_t>(n));
    };
    size_t done = 0;
    bool inKernel = true;
    while (done < length) {
        const size_t step = std::min(kStep, length - done);
        size_t left = step;
        while (inKernel && left > 0) {
            off64_t in = static_cast<off64_t>(offset + done + (step - left));
            ssize_t n = copy_file_range(from, &in, to, nullptr, left, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                inKernel = false;
                break;
            }
            if (n <= 0) return false;
            left -= static_cast<size_t>(n);
        }
        // A file system that copies no ranges: written from the mapping.
        const char *p = mapped.data() + done + (step - left);
        while (left > 0) {
            ssize_t n = write(to, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            p += n;
            left -= static_cast<size_t>(n);
        }
        release(offset + done, step);
        done += step;
    }
    return true;
}

// The answer to a file that could not be written: a full disk (or quota)
// is 507, as the server answers a body it has no room to take, so the
// caller can tell "no room" from a fault of ours.
int storageRefusal(int err) { return err == ENOSPC || err == EDQUOT ? 507 : 500; }

}  // namespace

void Api::handleUpload(const httplib::Request &r, httplib::Response &w, const svc::api::SpooledBody &body)
{
    const char *tag = "[api] handleUpload";
    if (!authorised(r, w, tag)) return;
    const int64_t limit = m_settings.uploadLimitBytes < 0 ? 0 : m_settings.uploadLimitBytes;
    std::string boundary;
    std::vector<multipart::Part> parts;
    Error err;
    if (static_cast<int64_t>(body.size) > limit) err = Error::New("body over the upload limit");
    MappedBody mapped(body);
    if (err.ok() && !mapped.ok()) {
        log::Warnf("%s failed, the body cannot be read: %s", tag, strerror(errno));
        bare(w, 500);
        return;
    }
    if (err.ok()) err = multipart::BoundaryOf(r.get_header_value("Content-Type"), boundary);
    if (err.ok()) err = multipart::Parse(mapped.view(), boundary, parts);
    if (err.failed()) {
        log::Warnf("%s failed, %s", tag, "file too big");
        bare(w, 400);
        return;
    }
    const std::string type = multipart::Value(parts, "resource_type");
    const std::string resourcePath = multipart::Value(parts, "resource_path");
    const std::string expire = multipart::Value(parts, "expire_days");
    int64_t days = 0;
    if (!expire.empty()) {
        char *end = nullptr;
        errno = 0;
        long long v = strtoll(expire.c_str(), &end, 10);
        if (errno != 0 || end == expire.c_str() || *end != '\0' || isspace(static_cast<unsigned char>(expire[0]))) {
            log::Warnf("%s failed, %s, %s", tag, "invalid expire_days", expire.c_str());
            bare(w, 400);
            return;
        }
        days = v;
    }
    const multipart::Part *file = multipart::File(parts, "file");
    if (file == nullptr) {
        log::Warnf("%s failed, %s", tag, "invalid file");
        bare(w, 400);
        return;
    }
    const std::string fileName = file->filename.empty() ? "" : paths::Base(file->filename);
    log::Info(tag, " filename ", fileName, " filesoucetype ", type, " filepath ", resourcePath, " filesize ",
              file->body.size(), " bytes");
    if (!paths::ValidResourceType(type)) {
        log::Warnf("%s failed, %s, %s", tag, "invalid resource_type", type.c_str());
        bare(w, 400);
        return;
    }
    if (!paths::ValidResourcePath(resourcePath)) {
        log::Warnf("%s failed, %s, %s", tag, "invalid resource_path", resourcePath.c_str());
        bare(w, 400);
        return;
    }
    if (!paths::ValidFileName(fileName)) {
        log::Warnf("%s failed, %s, %s", tag, "invalid file name", fileName.c_str());
        bare(w, 400);
        return;
    }
    // doUpload: the paths, the folder, the bytes.
    const char *utag = "[fileUploadDownloadExecutorWrapper]doUpload";
    std::string day;
    if (type == "restricted") {
        err = paths::ExpireDayDirName(days, time(nullptr), day);
        if (err.failed()) {
            log::Warnf("%s failed, filename %s, getExpireDayDirName failed, %s", utag, fileName.c_str(), err.c_str());
            bare(w, 500);
            return;
        }
    }
    std::string visit, save;
    paths::UploadPaths(m_settings.roots, type, day, resourcePath, visit, save);
    const size_t slash = save.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : save.substr(0, slash);
    if (!folder.empty()) {
        int mkdirErrno = 0;
        err = paths::CreatePathIfNotExist(folder, &mkdirErrno);
        if (err.failed()) {
            log::Warnf("%s failed, filename %s, create to create folder %s failed, %s", utag, fileName.c_str(),
                       folder.c_str(), err.c_str());
            bare(w, storageRefusal(mkdirErrno));
            return;
        }
    }
    // Written under a hidden name beside the file and renamed over it once
    // whole: a download never sees half a file, and a failed upload (a full
    // disk) leaves the file there before it as it was.
    std::string temp = (folder.empty() ? std::string(".") : folder) + "/." + fileName + ".part-XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        const int openErrno = errno;
        log::Warnf("%s failed, filename %s, %s", utag, fileName.c_str(), strerror(openErrno));
        bare(w, storageRefusal(openErrno));
        return;
    }
    fchmod(fd, 0644);
    bool written = copyRange(body.fd, mapped.offsetOf(file->body), file->body.size(), fd, file->body);
    int failErrno = written ? 0 : errno;
    if (close(fd) != 0 && written) {
        written = false;
        failErrno = errno;
    }
    if (written && rename(temp.c_str(), save.c_str()) != 0) {
        written = false;
        failErrno = errno;
    }
    // The file it replaced is not kept open for downloads any more.
    if (written) m_files->Forget(save);
    if (!written) {
        log::Warnf("%s failed, filename %s, %s", utag, fileName.c_str(), strerror(failErrno));
        unlink(temp.c_str());
        bare(w, storageRefusal(failErrno));
        return;
    }
    log::Infof("%s, filename %s, upload to %s success, %zu bytes", utag, fileName.c_str(), save.c_str(),
               file->body.size());
    log::Info(tag, " filename ", fileName, " ", resourcePath, " upload success");
    success(w, {{"file_path", visit}});
}

void Api::sendFile(httplib::Response &w, const std::string &path, const std::string &shownPath, const char *tag)
{
    files::OpenFile file;
    const int openErrno = m_files->Open(path, file);
    if (openErrno != 0) {
        log::Warnf("%s failed, %s, %s", tag, shownPath.c_str(), strerror(openErrno));
        // A file that is not there (deleted after its token was issued) is
        // the caller's 404, not a fault of ours.
        bare(w, openErrno == ENOENT ? 404 : 500);
        return;
    }
    w.status = 200;
    w.set_header("Content-Disposition", "attachment; filename=\"" + paths::QueryEscape(paths::Base(shownPath)) + "\"");
    if (file.size == 0) {
        w.set_content("", "application/octet-stream");
        return;
    }
    // Sent from the disk by the server (by the kernel on plain HTTP): the
    // file is never held whole in memory.
    svc::api::SetFileBody(w, std::move(file.owner), file.fd, file.size, "application/octet-stream");
}

void Api::handleDownload(const httplib::Request &r, svc::api::Reply reply)
{
    const char *tag = "[api] handleDownload";
    std::string token;
    // The body as callers write it is read without the parser.
    if (plainjson::Read(r.body, {"{\"download_token\":\"", "\"}"}, {&token})) {
        log::Debug("populateModelFromRequest ", r.method, " ", r.path);
    } else {
        nlohmann::json j;
        if (!bodyObject(r, reply.res(), j, tag) ||
            !readFields(j, reply.res(), tag, [&](auto &f) { f.Str("download_token", token); })) {
            reply.Send();
            return;
        }
    }
    m_tokens->ParseAsync(token, [this, reply, tag](const Error &err, const tokens::Content &c) mutable {
        if (err.failed()) {
            log::Warnf("%s failed, %s", tag, err.c_str());
            bare(reply.res(), 401);
        } else if (c.TokenType != "file") {
            log::Warnf("%s failed, invalid token type %s", tag, c.TokenType.c_str());
            bare(reply.res(), 401);
        } else {
            sendFile(reply.res(), c.FilePath, c.FilePath, tag);
        }
        reply.Send();
    });
}

void Api::handleServiceDownload(const httplib::Request &r, svc::api::Reply reply)
{
    const char *tag = "[api] handleServiceDownload";
    nlohmann::json j;
    std::string token, visit;
    if (!bodyObject(r, reply.res(), j, tag) || !readFields(j, reply.res(), tag, [&](auto &f) {
            f.Str("service_download_token", token);
            f.Str("file_path", visit);
        })) {
        reply.Send();
        return;
    }
    m_tokens->ParseAsync(token, [this, reply, tag, visit](const Error &err, const tokens::Content &c) mutable {
        if (err.failed()) {
            log::Warnf("%s failed, %s", tag, err.c_str());
            bare(reply.res(), 401);
            reply.Send();
            return;
        }
        if (c.TokenType != "service") {
            log::Warnf("%s failed, invalid token type %s", tag, c.TokenType.c_str());
            bare(reply.res(), 401);
            reply.Send();
            return;
        }
        const std::string save = paths::VisitToSave(m_settings.roots, visit);
        log::Debug(tag, " ", visit, " ", save);
        if (save.empty()) {
            log::Warnf("%s failed, %s, %s", tag, visit.c_str(), "invalid file_path");
            bare(reply.res(), 400);
            reply.Send();
            return;
        }
        // Offered under the last element of the path the caller named.
        sendFile(reply.res(), save, visit, tag);
        reply.Send();
    });
}

void Api::handleDelete(const httplib::Request &r, httplib::Response &w)
{
    const char *tag = "[api] handleDelete";
    if (!authorised(r, w, tag)) return;
    nlohmann::json j;
    std::string visit;
    if (!bodyObject(r, w, j, tag) || !readFields(j, w, tag, [&](auto &f) { f.Str("file_path", visit); })) return;
    const std::string save = paths::VisitToSave(m_settings.roots, visit);
    log::Debug(tag, " ", visit, " ", save);
    if (save.empty()) {
        log::Warnf("%s failed, filename %s, %s", tag, visit.c_str(), "invalid file_path");
        bare(w, 400);
        return;
    }
    if (paths::IsTypeRoot(m_settings.roots, save)) {
        log::Warnf("%s failed, filename %s, %s", tag, visit.c_str(), "a type root is not deleted");
        bare(w, 400);
        return;
    }
    // A file, or a directory only when it is empty.
    if (::remove(save.c_str()) != 0) {
        log::Warnf("%s failed, filename %s, %s", tag, visit.c_str(), strerror(errno));
        bare(w, 500);
        return;
    }
    m_files->Forget(save);  // its blocks are freed now, not at the next sweep
    log::Info(tag, " ", visit, " ", save, " success");
    success(w, json::object());
}

void Api::handleGetDownloadToken(const httplib::Request &r, httplib::Response &w)
{
    const char *tag = "[api] handleGetDownloadToken";
    if (!authorised(r, w, tag)) return;
    nlohmann::json j;
    std::string visit;
    int64_t lifetime = 0;
    if (!bodyObject(r, w, j, tag) || !readFields(j, w, tag, [&](auto &f) {
            f.Str("file_path", visit);
            f.Int("token_expire_time", lifetime);
        }))
        return;
    const std::string save = paths::VisitToSave(m_settings.roots, visit);
    log::Debug(tag, " ", visit, " ", save);
    if (save.empty()) {
        log::Warnf("%s failed, filename %s, %s", tag, visit.c_str(), "invalid file_path");
        bare(w, 400);
        return;
    }
    std::string token;
    Error err = m_tokens->Create({"file", save, ""}, lifetime, token);
    if (err.failed()) {
        log::Warnf("%s failed, filename %s, %s", tag, visit.c_str(), err.c_str());
        bare(w, 500);
        return;
    }
    log::Info(tag, " ", visit, " success");
    success(w, {{"download_token", token}});
}

void Api::handleServiceGetDownloadToken(const httplib::Request &r, httplib::Response &w)
{
    const char *tag = "[api] handleServiceGetDownloadToken";
    if (!authorised(r, w, tag)) return;
    nlohmann::json j;
    std::string name;
    int64_t lifetime = 0;
    if (!bodyObject(r, w, j, tag) || !readFields(j, w, tag, [&](auto &f) {
            f.Str("service_name", name);
            f.Int("token_expire_time", lifetime);
        }))
        return;
    if (name.empty()) {
        log::Warnf("%s failed, service_name %s, %s", tag, name.c_str(), "invalid service_name");
        bare(w, 500);
        return;
    }
    std::string token;
    Error err = m_tokens->Create({"service", "", name}, lifetime, token);
    if (err.failed()) {
        log::Warnf("%s failed, service_name %s, %s", tag, name.c_str(), err.c_str());
        bare(w, 500);
        return;
    }
    log::Info(tag, " ", name, " success");
    success(w, {{"service_download_token", token}});
}

}  // namespace diskdepot::api
