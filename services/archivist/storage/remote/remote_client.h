// Reads recordings that another archivist node holds on its own disks,
// through that node's download route
// ("/v1/paas/archivist/recordings/download_record_file"), with a bearer
// token of the interface key.  Read only: writing and deleting are "not
// support".  The node's address comes from the recording row and must be a
// plain host (name or IP, optional port-free) before it reaches a URL.
//
// Threads: the client holds only settings; every read builds its own
// request, so any number of tasks may read at once.
#pragma once

#include <string>

#include "config/jwt_key_config.h"
#include "storage/storage.h"

namespace archivist::storage::remote {

struct RemoteSettings {
    int64_t port = 0;              // the archivist API's listening port
    bool useHTTPS = false;         // the reading process's own cert_path is set
    std::string caCertFile;        // trust for https peers ("" = system)
    svc::config::JWTKeyConfig *keys = nullptr;  // nullptr: the process's interface key
};

class RemoteClient : public Client {
public:
    explicit RemoteClient(RemoteSettings s) : m_s(std::move(s)) {}
    Error DeleteFiles(const std::vector<std::string> &, const Options &) override { return ErrNotSupport(); }
    std::string GetEndpoint() const override { return ""; }
    std::string GetProvider() const override { return kProviderRemote; }
    Error NewFileReader(const std::string &path, const Options &options, std::unique_ptr<FileReader> &out) override;
    Error NewFileWriter(const std::string &, const std::string &, const Options &,
                        std::unique_ptr<FileWriter> &out) override
    {
        out.reset();
        return ErrNotSupport();
    }
    Error CalcRecordingDir(const std::string &, const std::string &, const std::string &, std::string &out) override
    {
        out.clear();
        return ErrNotSupport();
    }

    const RemoteSettings &settings() const { return m_s; }

private:
    RemoteSettings m_s;
};

class remoteFileReader : public FileReader {
public:
    remoteFileReader(const RemoteClient *c, std::string path, std::string ip)
        : m_client(c), m_filePath(std::move(path)), m_archivistIP(std::move(ip))
    {
    }
    void Close() override {}
    std::string GetFilePath() const override { return m_filePath; }
    Error GetObjectMetadata(std::map<std::string, std::string> &) override { return ErrNotSupport(); }
    ReadResult Read(uint8_t *buf, int64_t limit) override;
    ReadResult ReadRange(int64_t offset, int64_t size, uint8_t *buf, int64_t limit) override;

private:
    ReadResult fetch(const char *tag, const std::string &body, uint8_t *buf, int64_t limit);
    const RemoteClient *m_client;
    std::string m_filePath;
    std::string m_archivistIP;
};

// A host name or an IPv4/IPv6 address (letters, digits, ".", "-", ":").
bool IsPlainHost(const std::string &s);

}  // namespace archivist::storage::remote
