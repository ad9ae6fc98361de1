// A small S3-protocol client over libcurl: requests signed with AWS
// Signature V4 (our own signer over OpenSSL, so that a request's signature
// can be checked against known answers), path-style or virtual-host
// addressing, https when the endpoint says so (server certificate
// verified).  Operations: PutObject, multipart create/upload/complete/
// abort, DeleteObjects (at most 1000 keys per request; callers batch),
// GetObject with an optional range, HeadObject.
//
// Threads: an S3Client is immutable after construction and may be used by
// any number of tasks at once; every request uses its own curl handle.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "utils/error.h"

namespace archivist::storage::s3 {

using svc::Error;

struct S3Settings {
    std::string region;
    std::string endpoint;  // "host[:port]", "http://..." or "https://..."; no scheme: http
    std::string accessKey;
    std::string secretKey;
    std::string sessionToken;
    bool pathStyle = false;
    std::string caFile;  // https: CA bundle to verify the server with ("" = system)
    long connectTimeoutSeconds = 5;
    long timeoutSeconds = 60;
};

struct SignInput {
    std::string method;
    std::string host;  // as sent in the Host header
    std::string path;  // already URI-encoded ("/bucket/key")
    std::map<std::string, std::string> query;    // decoded names and values
    std::map<std::string, std::string> headers;  // extra headers to sign (lower-case names)
    std::string payloadHash;                     // hex SHA-256 of the body
    std::string amzDate;                         // "YYYYMMDDTHHMMSSZ"
};

// The Authorization header value of a request (and the canonical request
// and string to sign, for tests).
std::string SignV4(const SignInput &in, const std::string &accessKey, const std::string &secretKey,
                   const std::string &region, std::string *canonical = nullptr, std::string *stringToSign = nullptr);
// S3's URI encoding: everything but A-Z a-z 0-9 - _ . ~ as %XX; "/" kept
// when `keepSlash`.
std::string UriEncode(const std::string &s, bool keepSlash);
std::string Sha256Hex(const std::string &data);

struct DeleteResult {
    std::vector<std::string> deleted;
    struct Failed {
        std::string key, code, message;
    };
    std::vector<Failed> failed;
};

// The header prefix of an object's user metadata.  The store keeps only
// headers with it as metadata; HeadObject answers them without it.
inline constexpr const char *kUserMetadataPrefix = "x-amz-meta-";

struct ObjectHead {
    int64_t contentLength = 0;
    std::map<std::string, std::string> metadata;  // x-amz-meta-* without the prefix, lower case
};

// The body of a GetObject goes to `sink` piece by piece after
// `onLength` accepted the content length (returning false stops the
// transfer before any body byte is read).
struct GetSink {
    std::function<bool(int64_t contentLength)> onLength;
    std::function<void(const uint8_t *data, size_t len)> onData;
};

class S3Client {
public:
    explicit S3Client(S3Settings settings);

    Error PutObject(const std::string &bucket, const std::string &key, const std::string &body,
                    const std::map<std::string, std::string> &headers);
    Error CreateMultipartUpload(const std::string &bucket, const std::string &key,
                                const std::map<std::string, std::string> &headers, std::string &uploadId);
    Error UploadPart(const std::string &bucket, const std::string &key, const std::string &uploadId, int partNumber,
                     const uint8_t *data, size_t len, std::string &etag);
    Error CompleteMultipartUpload(const std::string &bucket, const std::string &key, const std::string &uploadId,
                                  const std::vector<std::pair<int, std::string>> &parts);
    Error AbortMultipartUpload(const std::string &bucket, const std::string &key, const std::string &uploadId);
    // At most 1000 keys.
    Error DeleteObjects(const std::string &bucket, const std::vector<std::string> &keys, DeleteResult &out);
    // range: first and last byte, both inclusive; last < 0: no range.
    Error GetObject(const std::string &bucket, const std::string &key, int64_t first, int64_t last,
                    const GetSink &sink, int64_t *contentLength);
    Error HeadObject(const std::string &bucket, const std::string &key, ObjectHead &out);

    const S3Settings &settings() const { return m_s; }
    // For the addressing tests: host and path of an object request.
    void Address(const std::string &bucket, const std::string &key, std::string &host, std::string &path) const;

private:
    struct Response {
        long status = 0;
        std::string body;
        std::map<std::string, std::string> headers;  // lower-case names
    };
    Error request(const std::string &method, const std::string &bucket, const std::string &key,
                  const std::map<std::string, std::string> &query, std::map<std::string, std::string> headers,
                  const uint8_t *body, size_t bodyLen, Response &resp, const GetSink *sink = nullptr,
                  bool head = false);

    S3Settings m_s;
    std::string m_scheme;
    std::string m_hostPort;
};

// The text between the first <tag> and </tag> after `from` ("" when none).
std::string XmlText(const std::string &xml, const std::string &tag, size_t from = 0, size_t *end = nullptr);
std::string XmlEscape(const std::string &s);
// The Deleted keys and the Error entries (key, code, message) of a
// DeleteObjects answer; what is cut or malformed is left out.
void ParseDeleteResult(const std::string &body, DeleteResult &out);

}  // namespace archivist::storage::s3
