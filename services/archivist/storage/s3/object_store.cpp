/*
 * Maps the generic storage client onto S3 requests, with the differences between stores held in a
 * StorePolicy. NewFileWriter opens a multipart upload and hands out a writer that collects bytes,
 * sends them as numbered parts and ends in completion or abort; its state can be saved as JSON,
 * from which ResumeUpload or AbortResumeState settles the upload without the writer. Readers go
 * through Download or DownloadRange, which share doDownload. Readers and writers keep a bare
 * pointer to the client that made them, so the client must outlive both. A writer's m_finished
 * flag decides whether its destructor still has to abort.
 */
#include "storage/s3/object_store.h"

#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "jsonint/json_int.h"
#include "log/log.h"

namespace archivist::storage::s3 {

namespace {

const char *kClientTag = "[VosqClientWrapper]";
const char *kWriterTag = "[vosqMultipartFileWrapper]";
// The S3 protocol numbers parts from 1 to 10000. With a threshold of 5242880 bytes, a writer
// reaches this count only after about 48.8 GiB.
constexpr int kMaxParts = 10000;

// A missing bucket option and an empty one both come back as "", so callers need a single test and
// can answer kErrNoBucketName before a request is built.
std::string bucketOf(const Options &o)
{
    auto it = o.find(kOptBucketName);
    return it == o.end() ? "" : it->second;
}

}  // namespace

StorePolicy KS3Policy()
{
    StorePolicy p;
    p.provider = kProviderKS3;
    // The threshold is 5 MiB and the reserve below is 6 MiB, so a write of up to 1 MiB on top of a
    // cache that just sits at the threshold fits without a reallocation. Larger writes work too;
    // the string then grows.
    p.partThreshold = 5242880;
    p.cacheSize = 6291456;
    p.contentType = "application/octet-stream";
    p.acl = "private";
    p.metadata = false;
    p.deleteReportsRequestError = false;
    return p;
}

StorePolicy VosqPolicy()
{
    StorePolicy p;
    p.provider = kProviderQuanlo;
    // 1150976 bytes is 1124 KiB against a reserve of 2048 KiB, which leaves 924 KiB for the write
    // that carries the cache past the threshold.
    p.partThreshold = 1150976;
    p.cacheSize = 2097152;
    // acl stays empty in this policy, so NewFileWriter sends the content type alone and Upload
    // sends neither of the two headers.
    p.contentType = "text/plain";
    p.metadata = true;
    p.deleteReportsRequestError = true;
    return p;
}

std::shared_ptr<ObjectStoreClient> NewKS3Client(const std::string &region, const std::string &ak, const std::string &sk,
                                                const std::string &token, const std::string &endpoint)
{
    S3Settings s;
    s.region = region;
    s.accessKey = ak;
    s.secretKey = sk;
    s.sessionToken = token;
    s.endpoint = endpoint;
    // The bucket becomes the first label of the host (see S3Client::Address), so its name has to
    // be valid in a host name.
    s.pathStyle = false;
    return std::make_shared<ObjectStoreClient>(KS3Policy(), s);
}

std::shared_ptr<ObjectStoreClient> NewVosqClient(const std::string &ak, const std::string &sk,
                                                 const std::string &endpoint, const std::string &region)
{
    S3Settings s;
    s.region = region;
    s.accessKey = ak;
    s.secretKey = sk;
    s.endpoint = endpoint;
    // The bucket travels in the path, so the endpoint's host is used unchanged and may be a bare
    // IP address.
    s.pathStyle = true;
    return std::make_shared<ObjectStoreClient>(VosqPolicy(), s);
}

// m_endpoint copies the endpoint before settings is moved into m_s3. Members are initialised in
// the order the class declares them, so m_endpoint must stay declared ahead of m_s3. An empty
// clock function falls back to SystemNow.
ObjectStoreClient::ObjectStoreClient(StorePolicy policy, S3Settings settings, Clock clock)
    : m_policy(std::move(policy)), m_endpoint(settings.endpoint), m_s3(std::move(settings)),
      m_clock(clock ? std::move(clock) : Clock(SystemNow))
{
    svc::log::Infof("%sstart success, endpoint %s", kClientTag, m_endpoint.c_str());
}

// The device may itself hold slashes, and each piece between them is checked separately. Device
// "a/b", channel "1" and type "x" give "recording/a/b/1/x". On an error out stays empty.
Error ObjectStoreClient::CalcRecordingDir(const std::string &device, const std::string &channel,
                                          const std::string &recordType, std::string &out)
{
    out.clear();
    size_t pos = 0;
    // The <= lets an empty device, or the empty piece after a trailing slash, reach the check as
    // well: for "a/" the second round starts at pos 2, equal to the size, and tests "".
    while (pos <= device.size()) {
        size_t next = device.find('/', pos);
        if (next == std::string::npos) next = device.size();
        if (!IsSafePathPart(device.substr(pos, next - pos))) return Error::New("invalid device part");
        pos = next + 1;
    }
    if (!IsSafePathPart(channel) || !IsSafePathPart(recordType)) return Error::New("invalid channel or record type");
    out = "recording/" + device + "/" + channel + "/" + recordType;
    return Error();
}

// The upload is opened on the store before the writer is handed out, so a caller that receives a
// writer has a valid upload ID. On any error out is left null.
Error ObjectStoreClient::NewFileWriter(const std::string &name, const std::string &fullPath, const Options &options,
                                       std::unique_ptr<FileWriter> &out)
{
    out.reset();
    std::string bucket = bucketOf(options);
    if (bucket.empty()) return Error::New(kErrNoBucketName);
    auto cn = options.find(kOptCreateNew);
    if (cn != options.end() && cn->second == "1") {
        // A second recording of the same second must not replace the first
        // object (two rows would point at one).
        ObjectHead head;
        if (m_s3.HeadObject(bucket, fullPath, head).ok()) return ErrFileExists();
    }
    auto w = std::unique_ptr<objectStoreFileWriter>(new objectStoreFileWriter());
    w->m_client = this;
    w->m_bucketName = bucket;
    // Whole seconds since the clock's epoch, taken from the injected clock and returned by
    // GetCreateTimestamp.
    w->m_startTime = std::chrono::duration_cast<std::chrono::seconds>(m_clock().time_since_epoch()).count();
    w->m_fileName = name;
    w->m_fileFullPath = fullPath;
    w->m_dataCached.reserve(m_policy.cacheSize);
    std::map<std::string, std::string> h{{"content-type", m_policy.contentType}};
    if (!m_policy.acl.empty()) h["x-amz-acl"] = m_policy.acl;
    Error err = m_s3.CreateMultipartUpload(bucket, fullPath, h, w->m_uploadID);
    if (err.failed()) {
        // The local writer is destroyed on return, and its destructor would otherwise send an
        // abort with an empty upload ID.
        w->m_finished = true;  // no upload to abort
        svc::log::Errorf("%s failed, %s, %s", "[VosqClientWrapper]createMultipartFile", fullPath.c_str(), err.c_str());
        return err;
    }
    svc::log::Infof("%s success, fileFullPath: %s, UploadID; %s", "[VosqClientWrapper]createMultipartFile",
                    fullPath.c_str(), w->m_uploadID.c_str());
    out = std::move(w);
    return Error();
}

// Parts of an open upload stay on the store until it is completed or aborted, so a writer dropped
// midway, or after a failed WriteDone, cleans up here. This sends a request and may block.
objectStoreFileWriter::~objectStoreFileWriter()
{
    if (!m_finished) Abort();
}

// Sends the whole cache as the next part. The part list, the saved size and the cache change only
// after success, so a failed call can be repeated: it sends the same bytes under the same number,
// and in S3 a part sent again replaces the earlier one.
Error objectStoreFileWriter::upload()
{
    if ((int)m_parts.size() >= kMaxParts) return Error::New("too many parts");
    int number = (int)m_parts.size() + 1;
    std::string etag;
    auto t0 = std::chrono::steady_clock::now();
    Error err = m_client->s3().UploadPart(m_bucketName, m_fileFullPath, m_uploadID, number,
                                          reinterpret_cast<const uint8_t *>(m_dataCached.data()), m_dataCached.size(),
                                          etag);
    if (err.failed()) {
        svc::log::Errorf("%supload failed, %s, %s", kWriterTag, m_fileFullPath.c_str(), err.c_str());
        return err;
    }
    svc::log::Debugf("%supload %s UploadID %s PartSize %zu nextPartNumber %d cost %lldms success", kWriterTag,
                     m_fileFullPath.c_str(), m_uploadID.c_str(), m_dataCached.size(), number,
                     (long long)std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - t0)
                         .count());
    // Numbers are the list's size plus one, which keeps the list in the ascending order that
    // completion asks for. The ETag must be kept because the store matches parts by it.
    m_parts.emplace_back(number, etag);
    m_uploadedSize += (int64_t)m_dataCached.size();
    m_dataCached.clear();
    return Error();
}

// The cache is checked before the new bytes are added, so a part goes out on the write after the
// one that crossed the threshold. With a 5 MiB threshold and writes of 3 MiB, the first two are
// cached (6 MiB), the third sends those 6 MiB as part 1 and leaves its own 3 MiB cached for
// WriteDone to send as part 2.
Error objectStoreFileWriter::Write(const uint8_t *data, size_t len)
{
    ++m_frameTotal;
    if (m_finished) return Error::New("writer finished");
    if (m_dataCached.size() > m_client->policy().partThreshold) {
        Error err = upload();
        if (err.failed()) {
            svc::log::Errorf("%sWrite failed, %s, %s", kWriterTag, m_fileFullPath.c_str(), err.c_str());
            // Returning before the append means the new bytes were not taken and GetOffset has not
            // moved, so the caller may pass the same data again.
            return err;
        }
    }
    m_dataCached.append(reinterpret_cast<const char *>(data), len);
    m_frameTotalSize += (int64_t)len;
    return Error();
}

// On failure m_finished stays false: the caller may still use FinishSaved to keep the stored
// parts, or drop the writer and let the destructor abort.
Error objectStoreFileWriter::WriteDone()
{
    if (m_finished) return Error::New("writer finished");
    if (!m_dataCached.empty()) {
        Error err = upload();
        if (err.failed()) {
            svc::log::Errorf("%sWriteDone upload failed, %s, %s", kWriterTag, m_fileFullPath.c_str(), err.c_str());
            return err;
        }
    }
    Error err;
    if (m_parts.empty()) {
        // Nothing was written: no part to complete with; the file still
        // exists, empty, as the caller's row says.
        (void)m_client->s3().AbortMultipartUpload(m_bucketName, m_fileFullPath, m_uploadID);
        err = m_client->Upload(m_bucketName, m_fileName, m_fileFullPath, "");
    } else {
        // The list holds at least one part here, and the store joins them in number order into the
        // object, which becomes visible under the key only now.
        err = m_client->s3().CompleteMultipartUpload(m_bucketName, m_fileFullPath, m_uploadID, m_parts);
    }
    if (err.failed()) {
        svc::log::Errorf("%sWriteDone writeMultipartFileDone failed, %s, %s", kWriterTag, m_fileFullPath.c_str(),
                         err.c_str());
        return err;
    }
    m_finished = true;
    svc::log::Infof("%s success, fileFullPath: %s, UploadID; %s", "[VosqClientWrapper]writeMultipartFileDone",
                    m_fileFullPath.c_str(), m_uploadID.c_str());
    return Error();
}

// Salvages a file whose writing broke off: bytes still cached are given up and the parts already
// stored become the object, whose length is then GetSavedSize, not GetOffset. Unlike WriteDone, a
// failure here also aborts the upload, so past the first check the writer is finished whatever the
// result.
Error objectStoreFileWriter::FinishSaved()
{
    if (m_finished) return Error::New("writer finished");
    m_dataCached.clear();
    if (m_parts.empty()) {
        Abort();
        return Error::New("no part stored");
    }
    Error err = m_client->s3().CompleteMultipartUpload(m_bucketName, m_fileFullPath, m_uploadID, m_parts);
    if (err.failed()) {
        svc::log::Errorf("%sFinishSaved failed, %s, %s", kWriterTag, m_fileFullPath.c_str(), err.c_str());
        Abort();
        return err;
    }
    m_finished = true;
    svc::log::Infof("%sFinishSaved %s success, %zu parts, %lld bytes", kWriterTag, m_fileFullPath.c_str(),
                    m_parts.size(), (long long)m_uploadedSize);
    return Error();
}

// Produces text such as {"parts":[[1,"etag1"]],"size":6291456,"upload_id":"u1"}. Only stored parts
// are listed and size counts only their bytes, so the state goes stale with the next successful
// part and has to be saved again. Without an upload ID it is "".
std::string objectStoreFileWriter::ResumeState() const
{
    if (m_uploadID.empty()) return "";
    nlohmann::json parts = nlohmann::json::array();
    for (const auto &[n, etag] : m_parts) parts.push_back({n, etag});
    return nlohmann::json{{"upload_id", m_uploadID}, {"parts", parts}, {"size", m_uploadedSize}}.dump();
}

namespace {

// The reverse of ResumeState. The outputs may be partly filled when this returns false, so callers
// use them only on true.
bool parseResumeState(const std::string &text, std::string &uploadID, std::vector<std::pair<int, std::string>> &parts,
                      int64_t &size)
{
    // With exceptions turned off, broken text yields a discarded value, which is not an object and
    // fails the next test. Missing fields and wrong types throw from at() and get() and end in the
    // catch below.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object()) return false;
    try {
        uploadID = j.at("upload_id").get<std::string>();
        if (!qorv::JsonToInt(j.at("size"), size)) return false;
        for (const auto &p : j.at("parts")) {
            int number = 0;
            if (!qorv::JsonToInt(p.at(0), number)) return false;
            parts.emplace_back(number, p.at(1).get<std::string>());
        }
    } catch (const std::exception &) {
        return false;
    }
    return !uploadID.empty() && size >= 0;
}

}  // namespace

// The HEAD request decides the outcome, not the completion: once the object exists the call
// succeeds, even if completion failed because the upload ID was already used up. When both fail,
// the completion's error is reported as the earlier cause.
Error ObjectStoreClient::ResumeUpload(const std::string &bucket, const std::string &key, const std::string &resumeState,
                                      int64_t &stored)
{
    stored = 0;
    std::string uploadID;
    std::vector<std::pair<int, std::string>> parts;
    if (!parseResumeState(resumeState, uploadID, parts, stored)) return Error::New("invalid upload state");
    if (parts.empty()) return Error::New("no part stored");
    // A failed completion may mean that the process that ended completed
    // the upload itself: the object then stands as it is.
    Error err = m_s3.CompleteMultipartUpload(bucket, key, uploadID, parts);
    ObjectHead head;
    Error herr = m_s3.HeadObject(bucket, key, head);
    if (herr.failed()) {
        svc::log::Warnf("%sResumeUpload failed, %s, %s", kClientTag, key.c_str(), (err.failed() ? err : herr).c_str());
        return err.failed() ? err : herr;
    }
    // The size from the saved state is replaced by the length the store reports, which is the one
    // that readers will see.
    stored = head.contentLength;
    svc::log::Infof("%sResumeUpload %s success, %zu parts, %lld bytes", kClientTag, key.c_str(), parts.size(),
                    (long long)stored);
    return Error();
}

// Best effort: a state that can't be parsed names no upload, so nothing is sent, and a refused
// abort is only logged.
void ObjectStoreClient::AbortResumeState(const std::string &bucket, const std::string &key,
                                         const std::string &resumeState)
{
    std::string uploadID;
    std::vector<std::pair<int, std::string>> parts;
    int64_t size = 0;
    if (!parseResumeState(resumeState, uploadID, parts, size)) return;
    Error err = m_s3.AbortMultipartUpload(bucket, key, uploadID);
    if (err.failed()) svc::log::Warnf("%sAbortResumeState failed, %s, %s", kClientTag, key.c_str(), err.c_str());
}

void objectStoreFileWriter::Abort()
{
    if (m_finished) return;
    // Set before the request, so the destructor or a second call won't abort again, even when this
    // one fails.
    m_finished = true;
    Error err = m_client->s3().AbortMultipartUpload(m_bucketName, m_fileFullPath, m_uploadID);
    if (err.failed())
        svc::log::Warnf("%sAbort failed, %s, %s", kWriterTag, m_fileFullPath.c_str(), err.c_str());
}

// Stores data in one request with no writer involved. WriteDone uses it too, with empty data, for
// a file that got no bytes. The unnamed parameter is the file name, which the request does not
// need.
Error ObjectStoreClient::Upload(const std::string &bucket, const std::string &, const std::string &fullPath,
                                const std::string &data)
{
    std::map<std::string, std::string> h;
    if (!m_policy.acl.empty()) {
        h["x-amz-acl"] = m_policy.acl;
        h["content-type"] = m_policy.contentType;
    }
    Error err = m_s3.PutObject(bucket, fullPath, data, h);
    if (err.failed()) {
        svc::log::Errorf("%s failed, %s, %s", "[VosqClientWrapper]upload", fullPath.c_str(), err.c_str());
        return err;
    }
    svc::log::Infof("%s success, fileFullPath: %s", "[VosqClientWrapper]upload", fullPath.c_str());
    return Error();
}

// Sends no request, so a missing key shows up only at the first read or metadata call.
Error ObjectStoreClient::NewFileReader(const std::string &path, const Options &options,
                                       std::unique_ptr<FileReader> &out)
{
    std::string bucket = bucketOf(options);
    if (bucket.empty()) return Error::New(kErrNoBucketName);
    out = std::make_unique<objectStoreFileReader>(this, bucket, path);
    return Error();
}

// Fetches the inclusive byte range first to last, or the whole object when last is negative,
// straight into buf without an intermediate copy of the body.
ReadResult ObjectStoreClient::doDownload(const std::string &bucket, const std::string &key, int64_t first,
                                         int64_t last, uint8_t *buf, int64_t limit)
{
    ReadResult r;
    int64_t total = 0, length = -1;
    bool tooSmall = false;
    GetSink sink;
    // Runs before the first body byte is taken, so an oversized object costs no full download.
    // Returning false makes the transfer stop.
    sink.onLength = [&](int64_t len) {
        length = len;
        if (len > limit) {
            tooSmall = true;
            return false;
        }
        return true;
    };
    sink.onData = [&](const uint8_t *d, size_t n) {
        // The copy is clamped to the space left, but total goes on counting whatever arrives, so a
        // body longer than announced can't overrun buf and still shows in the length comparison
        // below.
        int64_t room = limit - total;
        if (room > 0) memcpy(buf + total, d, (size_t)std::min<int64_t>(room, (int64_t)n));
        total += (int64_t)n;
    };
    Error err = m_s3.GetObject(bucket, key, first, last, sink, &length);
    // Tested before err, because a stop asked for by the sink comes back as success. count carries
    // the length needed, not bytes delivered: a 500-byte object read with limit 100 gives count
    // 500 and the error, and buf is untouched.
    if (tooSmall) {
        r.count = length;
        r.err = ErrDestBufferTooSmall();
        return r;
    }
    if (err.failed()) {
        r.err = err;
        return r;
    }
    r.count = std::min(total, limit);
    if (length >= 0 && total != length)
        r.err = svc::Errorf("ContentLength %lld, read error: %s", (long long)length, "short body");
    return r;
}

ReadResult ObjectStoreClient::Download(const std::string &bucket, const std::string &key, uint8_t *buf, int64_t limit)
{
    ReadResult r = doDownload(bucket, key, 0, -1, buf, limit);
    // A buffer that is too small is an ordinary answer to a caller probing for the size, so it is
    // not logged.
    if (r.err.failed() && !IsDestBufferTooSmall(r.err))
        svc::log::Warnf("%sDownload failed, %s, %s", kClientTag, key.c_str(), r.err.c_str());
    return r;
}

// A failure of the first request is returned at once; the retries serve only a first answer that
// succeeded with fewer bytes than asked. A result may therefore be short without an error, and
// callers must look at count.
ReadResult ObjectStoreClient::DownloadRange(const std::string &bucket, const std::string &key, int64_t start,
                                            int64_t length, int64_t limit, uint8_t *buf)
{
    ReadResult r;
    if (length <= 0) return r;
    // HTTP ranges include their last byte: start 100 with length 50 asks for 100 to 149.
    int64_t last = start + length - 1;
    r = doDownload(bucket, key, start, last, buf, limit);
    if (r.err.failed()) {
        svc::log::Warnf("%sDownloadRange failed, %s, %s", kClientTag, key.c_str(), r.err.c_str());
        // A too small buffer keeps the needed length in count; other errors report 0 even if some
        // bytes reached buf.
        r.count = IsDestBufferTooSmall(r.err) ? r.count : 0;
        return r;
    }
    int64_t got = r.count;
    // Continues behind the bytes already held. On a 120-byte object, start 100 and length 50 first
    // give 20 bytes; three requests for 120 to 149 then fail, and the call returns 20 without an
    // error after about 30 ms of waiting.
    for (int retry = 1; retry <= 3 && got < length && got < limit; ++retry) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ReadResult more = doDownload(bucket, key, start + got, last, buf + got, limit - got);
        if (more.err.failed()) {
            svc::log::Warnf("%sDownloadRange failed, %s, %s, continue to retry download...", kClientTag, key.c_str(),
                            more.err.c_str());
            // got does not move, so the next attempt overwrites whatever the failed one left in
            // buf.
            continue;
        }
        got += more.count;
    }
    if (got < length && got < limit)
        svc::log::Warnf("%sDownloadRange failed, %s, download error, downloaded %lld != expected %lld", kClientTag,
                        key.c_str(), (long long)got, (long long)length);
    r.count = got;
    return r;
}

// Replaces the whole map with the object's user metadata, keyed in lower case without the prefix,
// because the response parser lowers header names. The added "ContentLength" has capitals and so
// can't collide with such a key.
Error ObjectStoreClient::GetObjectMetadata(const std::string &bucket, const std::string &key,
                                           std::map<std::string, std::string> &out)
{
    if (!m_policy.metadata) return ErrNotSupport();
    ObjectHead h;
    Error err = m_s3.HeadObject(bucket, key, h);
    if (err.failed()) {
        svc::log::Warnf("%sGetObjectMetadata failed, %s, %s", kClientTag, key.c_str(), err.c_str());
        return err;
    }
    out = h.metadata;
    out["ContentLength"] = std::to_string(h.contentLength);
    return Error();
}

Error ObjectStoreClient::DeleteFiles(const std::vector<std::string> &keys, const Options &options)
{
    std::string bucket = bucketOf(options);
    if (bucket.empty()) return Error::New(kErrNoBucketName);
    Error first;
    size_t failedKeys = 0;
    // 2500 keys go out as batches of 1000, 1000 and 500. A failed batch does not stop the later
    // ones; the first request error is the one returned, ahead of the count of refused keys. An
    // empty list sends nothing and succeeds.
    for (size_t i = 0; i < keys.size(); i += 1000) {
        std::vector<std::string> batch(keys.begin() + i, keys.begin() + std::min(keys.size(), i + 1000));
        DeleteResult res;
        Error err = m_s3.DeleteObjects(bucket, batch, res);
        if (err.failed()) {
            svc::log::Errorf("%sDeleteFiles failed, %s", kClientTag, err.c_str());
            if (first.ok()) first = err;
            continue;
        }
        for (const auto &k : res.deleted) svc::log::Debugf("%sDeleteFiles %s success", kClientTag, k.c_str());
        for (const auto &f : res.failed)
            svc::log::Warnf("%sDeleteFiles %s failed, %s, %s", kClientTag, f.key.c_str(), f.code.c_str(),
                            f.message.c_str());
        failedKeys += res.failed.size();
    }
    // A key that stays is reported, so that the caller keeps the rows that
    // point at it.
    if (first.failed()) return first;
    if (failedKeys) return svc::Errorf("%zu keys not deleted", failedKeys);
    return Error();
}

Error objectStoreFileReader::GetObjectMetadata(std::map<std::string, std::string> &out)
{
    return m_client->GetObjectMetadata(m_bucketName, m_filePath, out);
}

ReadResult objectStoreFileReader::Read(uint8_t *buf, int64_t limit)
{
    return m_client->Download(m_bucketName, m_filePath, buf, limit);
}

ReadResult objectStoreFileReader::ReadRange(int64_t offset, int64_t size, uint8_t *buf, int64_t limit)
{
    // DownloadRange takes limit before buf, the reverse of this method. size and limit share a
    // type, so the compiler would not notice if they were swapped.
    return m_client->DownloadRange(m_bucketName, m_filePath, offset, size, limit, buf);
}

}  // namespace archivist::storage::s3
