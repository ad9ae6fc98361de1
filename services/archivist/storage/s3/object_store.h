// The storage client over an S3-shaped object store, shared by the KS3
// backend and by Vosq's layer; each store is a policy (provider text, part
// size, content type and ACL, metadata support, how a failed batch delete
// is reported).
//
// A frame file becomes one object by multipart upload: writes are cached
// and the cache goes out as the next part once a write finds more than the
// policy's threshold cached; WriteDone sends the rest and completes the
// upload (a file that was never written becomes an empty object); Abort,
// and a writer dropped without WriteDone, abort the upload.  Index files go
// up with one PutObject (Upload).  Reads fill the caller's buffer in place:
// a whole object larger than the limit answers its length with
// ErrDestBufferTooSmall; a short range is retried three times, 10 ms apart.
// DeleteFiles sends batches of at most 1000 keys and reports keys the store
// kept.  With the option "create_new" a writer is refused (ErrFileExists)
// when the key exists already.
//
// Object keys and the recording directory are built only from parts that
// passed IsSafePathPart.
//
// Threads: the client is shared by every task; a writer belongs to one task.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "storage/s3/s3_client.h"
#include "storage/storage.h"

namespace archivist::storage::s3 {

// The metadata of a frame file that a device encrypted itself: its working
// key (under a master key, see the upload route) and its IV.  The upload
// route hands devices the header names (MetadataHeader), readers find the
// values under the names in GetObjectMetadata.
inline constexpr const char *kMetaEncryptedWorkingKey = "encryptedworkingkey";
inline constexpr const char *kMetaIV = "iv";
inline std::string MetadataHeader(const char *name) { return std::string(kUserMetadataPrefix) + name; }

struct StorePolicy {
    std::string provider;
    size_t partThreshold = 0;  // a part goes out once more than this is cached
    size_t cacheSize = 0;      // reserved per writer
    std::string contentType;
    std::string acl;           // "" : no ACL header
    bool metadata = false;     // GetObjectMetadata supported
    bool deleteReportsRequestError = false;
};

StorePolicy KS3Policy();
StorePolicy VosqPolicy();

// The recorder's start of each backend from the `vosq` settings.  KS3:
// virtual-host addressing; plain http unless the endpoint names https.
// Vosq's own layer: path-style addressing, the region signs the requests.
std::shared_ptr<class ObjectStoreClient> NewKS3Client(const std::string &region, const std::string &ak,
                                                      const std::string &sk, const std::string &token,
                                                      const std::string &endpoint);
std::shared_ptr<class ObjectStoreClient> NewVosqClient(const std::string &ak, const std::string &sk,
                                                       const std::string &endpoint, const std::string &region);

class ObjectStoreClient : public Client {
public:
    ObjectStoreClient(StorePolicy policy, S3Settings settings, Clock clock = SystemNow);

    Error DeleteFiles(const std::vector<std::string> &paths, const Options &options) override;
    std::string GetEndpoint() const override { return m_endpoint; }
    std::string GetProvider() const override { return m_policy.provider; }
    Error NewFileReader(const std::string &path, const Options &options, std::unique_ptr<FileReader> &out) override;
    Error NewFileWriter(const std::string &name, const std::string &fullPath, const Options &options,
                        std::unique_ptr<FileWriter> &out) override;
    Error CalcRecordingDir(const std::string &device, const std::string &channel, const std::string &recordType,
                           std::string &out) override;
    Error Upload(const std::string &bucket, const std::string &name, const std::string &fullPath,
                 const std::string &data) override;

    ReadResult Download(const std::string &bucket, const std::string &key, uint8_t *buf, int64_t limit);
    ReadResult DownloadRange(const std::string &bucket, const std::string &key, int64_t start, int64_t length,
                             int64_t limit, uint8_t *buf);
    Error GetObjectMetadata(const std::string &bucket, const std::string &key,
                            std::map<std::string, std::string> &out);
    // Finishes the upload of a frame file that a process end cut off, from
    // the writer's ResumeState: the parts it had stored become the object
    // (an object already completed is kept).  `stored` receives the
    // object's length.  Fails when the state names no part or the store
    // has neither the upload nor the object.
    Error ResumeUpload(const std::string &bucket, const std::string &key, const std::string &resumeState,
                       int64_t &stored);
    // Gives up the upload a ResumeState names (nothing of it was stored).
    void AbortResumeState(const std::string &bucket, const std::string &key, const std::string &resumeState);

    S3Client &s3() { return m_s3; }
    const StorePolicy &policy() const { return m_policy; }
    Clock clock() const { return m_clock; }

private:
    ReadResult doDownload(const std::string &bucket, const std::string &key, int64_t first, int64_t last,
                          uint8_t *buf, int64_t limit);

    StorePolicy m_policy;
    std::string m_endpoint;
    S3Client m_s3;
    Clock m_clock;
};

class objectStoreFileWriter : public FileWriter {
public:
    ~objectStoreFileWriter() override;
    int64_t GetCreateTimestamp() const override { return m_startTime; }
    std::string GetFileName() const override { return m_fileName; }
    int64_t GetOffset() const override { return m_frameTotalSize; }
    int64_t GetSavedSize() const override { return m_uploadedSize; }
    Error Write(const uint8_t *data, size_t len) override;
    Error WriteDone() override;
    void Abort() override;
    Error FinishSaved() override;
    std::string ResumeState() const override;
    const std::string &UploadID() const { return m_uploadID; }
    int PartsUploaded() const { return (int)m_parts.size(); }

private:
    friend class ObjectStoreClient;
    Error upload();

    ObjectStoreClient *m_client = nullptr;
    std::string m_bucketName;
    int64_t m_startTime = 0;
    std::string m_fileName;
    std::string m_fileFullPath;
    std::string m_uploadID;
    int64_t m_uploadedSize = 0;
    std::vector<std::pair<int, std::string>> m_parts;
    std::string m_dataCached;
    int64_t m_frameTotal = 0;
    int64_t m_frameTotalSize = 0;
    bool m_finished = false;
};

class objectStoreFileReader : public FileReader {
public:
    objectStoreFileReader(ObjectStoreClient *c, std::string bucket, std::string key)
        : m_client(c), m_bucketName(std::move(bucket)), m_filePath(std::move(key))
    {
    }
    void Close() override {}
    std::string GetFilePath() const override { return m_filePath; }
    Error GetObjectMetadata(std::map<std::string, std::string> &out) override;
    ReadResult Read(uint8_t *buf, int64_t limit) override;
    ReadResult ReadRange(int64_t offset, int64_t size, uint8_t *buf, int64_t limit) override;

private:
    ObjectStoreClient *m_client;
    std::string m_bucketName;
    std::string m_filePath;
};

}  // namespace archivist::storage::s3
