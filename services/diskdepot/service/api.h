// diskdepot's HTTP API: six POST routes under "/v1/paas/diskdepot/file/".
// The four management routes (upload, delete and the two token routes) take
// the system's bearer token, verified under the interface key; the two
// download routes are authorised by a download token in the body alone.
// Every failure is answered with a bare HTTP status and no body; successes
// with the envelope {"code":1000,"msg":"success","data":...}, or with the
// file itself for the downloads.
//
// Threads: each request is answered on one of the server's pool threads,
// except the two downloads: they are read on the server's event loop, their
// token looked up by that loop over the generator's one Redis connection
// (the lookups of a turn in one write, several turns in flight), and their
// file sent by the loop as the socket takes it, so that a download waits on
// nothing and costs no thread hand-off.  The handlers
// share the read-only settings, the token generator (Redis pool), the
// directory lock of paths.h and the stored files kept open (open_files.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "api/http_server.h"
#include "diskdepot/service/open_files.h"
#include "diskdepot/service/paths.h"
#include "diskdepot/service/tokens.h"
#include "utils/error.h"

namespace diskdepot::api {

struct Settings {
    paths::Roots roots;
    int64_t uploadLimitBytes = int64_t(1000) << 20;  // negative: no upload passes
    std::string interfaceKey;                       // the clear jwt.secret
};

class Api {
public:
    Api(Settings settings, std::shared_ptr<tokens::Generator> tokens);
    // Stops first: no token lookup still queued may answer into a gone Api.
    ~Api();
    Api(const Api &) = delete;
    Api &operator=(const Api &) = delete;
    // Builds the routes and serves plain HTTP on ip:port (0: any free port).
    svc::Error Start(const std::string &ip, int port);
    int Port() const { return m_server ? m_server->Port() : 0; }
    // Stops the server, then runs the token lookups still queued (their
    // answers are dropped).  Idempotent.
    void Stop();

private:
    // The upload's body arrives in a file (the form is read from it where it
    // lies, and the file part copied from it), so that a large upload holds
    // no memory of its size.
    void handleUpload(const httplib::Request &r, httplib::Response &w, const svc::api::SpooledBody &body);
    void handleDownload(const httplib::Request &r, svc::api::Reply reply);
    void handleDelete(const httplib::Request &r, httplib::Response &w);
    void handleGetDownloadToken(const httplib::Request &r, httplib::Response &w);
    void handleServiceGetDownloadToken(const httplib::Request &r, httplib::Response &w);
    void handleServiceDownload(const httplib::Request &r, svc::api::Reply reply);
    // The bearer check of the management routes: false (answered 401) when
    // it fails.
    bool authorised(const httplib::Request &r, httplib::Response &w, const char *tag);
    // Answers the file at `path`, offered under the last element of
    // `shownPath` (which the log names); 500 when it cannot be opened.
    void sendFile(httplib::Response &w, const std::string &path, const std::string &shownPath, const char *tag);

    Settings m_settings;
    std::shared_ptr<tokens::Generator> m_tokens;
    // The files downloads send, kept open between them (open_files.h).
    std::shared_ptr<files::OpenFiles> m_files = std::make_shared<files::OpenFiles>();
    std::unique_ptr<svc::api::HTTPServer> m_server;
};

}  // namespace diskdepot::api
