#include "storage/remote/remote_client.h"

#include <cstring>

#include "http_client/http_client.h"
#include "jsonint/json_int.h"
#include "log/log.h"

namespace archivist::storage::remote {

bool IsPlainHost(const std::string &s)
{
    if (s.empty() || s.size() > 253) return false;
    for (unsigned char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-' || c == ':';
        if (!ok) return false;
    }
    return true;
}

Error RemoteClient::NewFileReader(const std::string &path, const Options &options, std::unique_ptr<FileReader> &out)
{
    out.reset();
    auto it = options.find(kOptArchivistIP);
    if (it == options.end() || it->second.empty()) return Error::New(kErrNoArchivistIP);
    if (!IsPlainHost(it->second)) return Error::New("invalid archivist_ip");
    out = std::make_unique<remoteFileReader>(this, path, it->second);
    return Error();
}

ReadResult remoteFileReader::fetch(const char *tag, const std::string &bodyText, uint8_t *buf, int64_t limit)
{
    ReadResult r;
    const RemoteSettings &s = m_client->settings();
    std::string host = m_archivistIP.find(':') != std::string::npos ? "[" + m_archivistIP + "]" : m_archivistIP;
    std::string url = "http://" + host + ":" + std::to_string(s.port) +
                      "/v1/paas/archivist/recordings/download_record_file";
    svc::http_client::HTTPClient c;
    c.useHTTPS = s.useHTTPS;
    c.keys = s.keys;
    c.caCertFile = s.caCertFile;
    svc::log::Debugf("%s %s", tag, c.effectiveURL(url).c_str());
    auto body = nlohmann::ordered_json::parse(bodyText);
    svc::http_client::RawResult res = c.DoRequestV2("POST", url, nullptr, body);
    if (res.err.failed()) {
        svc::log::Warnf("%s failed, %s %s", tag, m_filePath.c_str(), res.err.c_str());
        r.err = res.err;
        return r;
    }
    // File bytes come as octet-stream; a JSON reply is the node's refusal
    // (a token it does not take, for one) and never the file's content.
    if (res.contentType.rfind("application/json", 0) == 0) {
        nlohmann::json j = nlohmann::json::parse(res.body, nullptr, false);
        int64_t code = -1;
        if (j.is_object() && j.contains("code") && !qorv::JsonToInt(j["code"], code)) code = -1;
        std::string msg = j.is_object() && j.contains("msg") && j["msg"].is_string() ? j["msg"].get<std::string>() : "";
        r.err = svc::Errorf("node refused: code %lld %s", (long long)code, msg.c_str());
        svc::log::Warnf("%s failed, %s %s", tag, m_filePath.c_str(), r.err.c_str());
        return r;
    }
    if ((int64_t)res.body.size() > limit) {
        r.count = (int64_t)res.body.size();
        r.err = ErrDestBufferTooSmall();
        return r;
    }
    if (!res.body.empty()) memcpy(buf, res.body.data(), res.body.size());
    r.count = (int64_t)res.body.size();
    return r;
}

ReadResult remoteFileReader::Read(uint8_t *buf, int64_t limit)
{
    nlohmann::ordered_json b;
    b["file_path"] = m_filePath;
    b["download_size"] = -1;
    return fetch("[remoteFileReader]Read", b.dump(), buf, limit);
}

ReadResult remoteFileReader::ReadRange(int64_t offset, int64_t size, uint8_t *buf, int64_t limit)
{
    if (size == 0) return ReadResult();
    if (offset < 0 || size < 0) {
        ReadResult r;
        r.err = Error::New("invalid range");
        return r;
    }
    nlohmann::ordered_json b;
    b["file_path"] = m_filePath;
    b["offset"] = offset;
    b["download_size"] = size;
    return fetch("[remoteFileReader]ReadRange", b.dump(), buf, limit);
}

}  // namespace archivist::storage::remote
