/*
 * Speaks the S3 REST protocol over libcurl, signing with AWS Signature Version 4. The public
 * operations build a query, headers and perhaps an XML body, and pass them to request(), which
 * addresses, hashes, signs and sends them and turns the answer into an Error. Curl's callbacks
 * share one Transfer per request, through which a response is either collected in memory or
 * streamed to a GetSink. What is signed must equal what is sent, so host, path, query and header
 * values come from the same strings for both. A request creates its own curl handle and changes no
 * client state.
 */
#include "storage/s3/s3_client.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <cstring>
#include <ctime>
#include <mutex>

#include "utils/encoding.h"

namespace archivist::storage::s3 {

namespace {

// curl_global_init has to run once per process before other curl use; the flag lets several
// clients be constructed, also at the same time.
std::once_flag g_curlInit;

// Lower-case digits are required here: the signature and the payload hash are compared as text by
// the store.
std::string hex(const unsigned char *d, size_t n)
{
    static const char *digits = "0123456789abcdef";
    std::string s(n * 2, '0');
    for (size_t i = 0; i < n; ++i) {
        s[2 * i] = digits[d[i] >> 4];
        s[2 * i + 1] = digits[d[i] & 15];
    }
    return s;
}

// Returns the 32 raw bytes, which may include zeros, not hex. SignV4 feeds them back in as the
// next key, so the string's length must be used, not a terminator.
std::string hmac(const std::string &key, const std::string &data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), (int)key.size(), (const unsigned char *)data.data(), data.size(), out, &len);
    return std::string((const char *)out, len);
}

// Works on ASCII letters only and independently of the locale, which suits header names.
std::string lower(std::string s)
{
    for (auto &c : s)
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    return s;
}

std::string trim(const std::string &s)
{
    size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

// Decodes in a single pass over the input, so text that a replacement produces is not decoded
// again: "&amp;lt;" becomes "&lt;", not "<". An "&" that starts none of the five entities is
// copied as it stands.
std::string xmlUnescape(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '&') {
            out += s[i];
            continue;
        }
        static const std::pair<const char *, char> ents[] = {
            {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
        bool done = false;
        for (auto &e : ents) {
            size_t n = strlen(e.first);
            if (s.compare(i, n, e.first) == 0) {
                out += e.second;
                // The loop's own ++i adds the last step: for "&lt;" n is 4, i moves by 3 and then
                // by 1.
                i += n - 1;
                done = true;
                break;
            }
        }
        if (!done) out += '&';
    }
    return out;
}

size_t writeBody(char *ptr, size_t size, size_t nmemb, void *user);
size_t writeHeader(char *ptr, size_t size, size_t nmemb, void *user);

// The state of one request, shared by the curl callbacks. It lives on the stack of request() and
// only points at the response, the sink and the caller's body, so these must stay alive until
// curl_easy_perform returns. uploadPos is how far readBody has got.
struct Transfer {
    std::string *body = nullptr;
    std::map<std::string, std::string> *headers = nullptr;
    const GetSink *sink = nullptr;
    bool lengthChecked = false;
    bool stopped = false;
    long status = 0;
    const uint8_t *upload = nullptr;
    size_t uploadLen = 0, uploadPos = 0;
};

// Curl passes one complete header line per call and treats any return value other than the line's
// size as a failed transfer.
size_t writeHeader(char *ptr, size_t size, size_t nmemb, void *user)
{
    auto *t = static_cast<Transfer *>(user);
    std::string line(ptr, size * nmemb);
    if (line.compare(0, 5, "HTTP/") == 0) {
        // One transfer can bring several header blocks, such as an interim 100 answer before the
        // final one. Clearing at a status line leaves just the last block's headers. The status is
        // parsed here because writeBody needs it before the transfer ends.
        t->headers->clear();
        size_t sp = line.find(' ');
        if (sp != std::string::npos) t->status = strtol(line.c_str() + sp + 1, nullptr, 10);
        return size * nmemb;
    }
    size_t colon = line.find(':');
    // Splitting at the first colon keeps values that contain colons whole, and trim drops the
    // line's CR LF. Names are stored in lower case, so lookups must use lower case; a repeated
    // header keeps its last value.
    if (colon != std::string::npos) (*t->headers)[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    return size * nmemb;
}

size_t writeBody(char *ptr, size_t size, size_t nmemb, void *user)
{
    auto *t = static_cast<Transfer *>(user);
    size_t n = size * nmemb;
    // Only a 2xx body goes to the sink. An error document is collected in body even for a
    // download, so that it can't land in the caller's buffer and request() can read its Code.
    if (t->sink && t->status >= 200 && t->status < 300) {
        if (!t->lengthChecked) {
            // onLength is asked once, at the first piece of the body, when the headers are
            // complete. Without a Content-Length it receives -1.
            t->lengthChecked = true;
            auto it = t->headers->find("content-length");
            int64_t len = it == t->headers->end() ? -1 : strtoll(it->second.c_str(), nullptr, 10);
            if (t->sink->onLength && !t->sink->onLength(len)) {
                // Returning 0 for a non-empty piece makes curl fail with a write error; stopped
                // lets request() tell this wanted end from a real one.
                t->stopped = true;
                return 0;
            }
        }
        if (t->sink->onData) t->sink->onData(reinterpret_cast<const uint8_t *>(ptr), n);
        return n;
    }
    // Caps a collected body at 16 MiB. Going beyond it fails the transfer instead of letting
    // memory grow. Successful answers without a sink, such as delete results, fall under the same
    // cap.
    if (t->body->size() + n > (16u << 20)) return 0;  // error bodies are small
    t->body->append(ptr, n);
    return n;
}

// Hands curl the next slice of the upload; returning 0 marks its end. The check on n also keeps
// memcpy away from the null pointer that a request without a body carries.
size_t readBody(char *ptr, size_t size, size_t nmemb, void *user)
{
    auto *t = static_cast<Transfer *>(user);
    size_t n = std::min(size * nmemb, t->uploadLen - t->uploadPos);
    if (n) memcpy(ptr, t->upload + t->uploadPos, n);
    t->uploadPos += n;
    return n;
}

// UTC in the fixed 16-character form that signing needs: eight digits, T, six digits, Z. SignV4
// cuts the day from the first eight. gmtime_r fills a local struct, so parallel requests don't
// share one.
std::string amzNow()
{
    time_t t = time(nullptr);
    struct tm v {};
    gmtime_r(&t, &v);
    char buf[32];
    strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &v);
    return buf;
}

}  // namespace

// Percent-encodes as Signature Version 4 prescribes: upper-case hex, a space as %20 rather than
// "+", and only letters, digits and -_.~ left alone. With keepSlash "a b/c" gives "a%20b/c";
// without it the slash becomes %2F.
std::string UriEncode(const std::string &s, bool keepSlash)
{
    static const char *digits = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: for bytes above 127 a signed char would make c >> 4 a negative
    // index.
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~' || (keepSlash && c == '/')) {
            out += (char)c;
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::string Sha256Hex(const std::string &data)
{
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256((const unsigned char *)data.data(), data.size(), d);
    return hex(d, sizeof d);
}

// Builds the canonical request, hashes it into the string to sign and returns the Authorization
// value. in.path must be encoded already, while query names and values are encoded here. Every
// header in in.headers is signed, so it must be sent with the same value. The two optional outputs
// expose the intermediate texts and may be null.
std::string SignV4(const SignInput &in, const std::string &accessKey, const std::string &secretKey,
                   const std::string &region, std::string *canonicalOut, std::string *stsOut)
{
    // The map gives the sorted order of lower-case names that the canonical form demands. The
    // three entries set after the loop override any of the same name from the caller.
    std::map<std::string, std::string> headers;
    for (const auto &[k, v] : in.headers) headers[lower(k)] = trim(v);
    headers["host"] = in.host;
    headers["x-amz-date"] = in.amzDate;
    headers["x-amz-content-sha256"] = in.payloadHash;
    std::string query;
    // Names are encoded before they are sorted, since the order has to be that of the encoded
    // names. A parameter without a value is signed as "uploads=".
    std::map<std::string, std::string> enc;
    for (const auto &[k, v] : in.query) enc[UriEncode(k, false)] = UriEncode(v, false);
    for (const auto &[k, v] : enc) {
        if (!query.empty()) query += '&';
        query += k + "=" + v;
    }
    std::string canonHeaders, signedHeaders;
    for (const auto &[k, v] : headers) {
        canonHeaders += k + ":" + v + "\n";
        if (!signedHeaders.empty()) signedHeaders += ';';
        signedHeaders += k;
    }
    // canonHeaders already ends in a newline, so the added one produces the blank line that must
    // stand between the headers and the list of signed names.
    std::string canonical = in.method + "\n" + in.path + "\n" + query + "\n" + canonHeaders + "\n" + signedHeaders +
                            "\n" + in.payloadHash;
    std::string date = in.amzDate.substr(0, 8);
    std::string scope = date + "/" + region + "/s3/aws4_request";
    std::string sts = "AWS4-HMAC-SHA256\n" + in.amzDate + "\n" + scope + "\n" + Sha256Hex(canonical);
    // The signing key is derived in four steps, day, region, service and a fixed ending, in the
    // same order as in the scope. A key is thus bound to one day and one region, and a wrong
    // region makes the store reject the signature.
    std::string k = hmac("AWS4" + secretKey, date);
    k = hmac(k, region);
    k = hmac(k, "s3");
    k = hmac(k, "aws4_request");
    std::string sig = hmac(k, sts);
    if (canonicalOut) *canonicalOut = canonical;
    if (stsOut) *stsOut = sts;
    return "AWS4-HMAC-SHA256 Credential=" + accessKey + "/" + scope + ", SignedHeaders=" + signedHeaders +
           ", Signature=" + hex((const unsigned char *)sig.data(), sig.size());
}

// A plain text search, not an XML parser: it finds the first "<tag>" without attributes at or
// after from and returns the unescaped text up to the closing tag. An absent element and an empty
// one both return "", but end is npos only when the element is absent or unclosed. In
// "<a><Key>x&amp;y</Key></a>" the result for Key is "x&y" with end 21.
std::string XmlText(const std::string &xml, const std::string &tag, size_t from, size_t *end)
{
    std::string open = "<" + tag + ">", close = "</" + tag + ">";
    size_t a = xml.find(open, from);
    if (a == std::string::npos) {
        if (end) *end = std::string::npos;
        return "";
    }
    a += open.size();
    size_t b = xml.find(close, a);
    if (b == std::string::npos) {
        if (end) *end = std::string::npos;
        return "";
    }
    if (end) *end = b + close.size();
    return xmlUnescape(xml.substr(a, b - a));
}

// Object keys may hold markup characters and ETags normally come in double quotes, so both pass
// through here before they enter a request body.
std::string XmlEscape(const std::string &s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

// Splits the endpoint into scheme and host. Without a scheme, plain http is used.
S3Client::S3Client(S3Settings settings) : m_s(std::move(settings))
{
    std::call_once(g_curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::string ep = m_s.endpoint;
    m_scheme = "http";
    if (ep.compare(0, 8, "https://") == 0) {
        m_scheme = "https";
        ep = ep.substr(8);
    } else if (ep.compare(0, 7, "http://") == 0) {
        ep = ep.substr(7);
    }
    while (!ep.empty() && ep.back() == '/') ep.pop_back();
    // The scheme's own port is left out of the host: curl sends the Host
    // header without it, and the signed host must be the one sent.
    const std::string defaultPort = m_scheme == "https" ? ":443" : ":80";
    // Only the port that belongs to the scheme is cut: "host:443" becomes "host" under https but
    // stays whole under http. The size test prevents an unsigned underflow on short endpoints and
    // keeps the host from becoming empty.
    if (ep.size() > defaultPort.size() && ep.compare(ep.size() - defaultPort.size(), defaultPort.size(), defaultPort) == 0)
        ep.erase(ep.size() - defaultPort.size());
    m_hostPort = ep;
}

// Gives the host and the encoded path that are both signed and put into the URL. Bucket "vid" and
// key "a b/c" become "/vid/a%20b/c" on the endpoint's host in path style, or "/a%20b/c" on "vid."
// plus that host otherwise. An empty key addresses the bucket itself, as DeleteObjects does.
void S3Client::Address(const std::string &bucket, const std::string &key, std::string &host, std::string &path) const
{
    std::string k = key.empty() ? "" : "/" + UriEncode(key, true);
    if (m_s.pathStyle) {
        host = m_hostPort;
        path = "/" + UriEncode(bucket, false) + k;
    } else {
        host = bucket + "." + m_hostPort;
        path = k.empty() ? "/" : k;
    }
}

// All operations pass through here. An error means a failed transfer or a status outside 200 to
// 299; resp then still holds what was received. headers is taken by value because the session
// token is added to it, and its names should be in lower case, as the content-type lookup below
// expects.
Error S3Client::request(const std::string &method, const std::string &bucket, const std::string &key,
                        const std::map<std::string, std::string> &query, std::map<std::string, std::string> headers,
                        const uint8_t *body, size_t bodyLen, Response &resp, const GetSink *sink, bool head)
{
    std::string host, path;
    Address(bucket, key, host, path);
    SignInput in;
    in.method = method;
    in.host = host;
    in.path = path;
    in.query = query;
    in.amzDate = amzNow();
    // Hashes the full body, for which it makes a temporary copy. A null body is replaced by "",
    // because a std::string must not be built from a null pointer; the result is then the hash of
    // empty input, which the protocol expects too.
    in.payloadHash = Sha256Hex(std::string(reinterpret_cast<const char *>(body ? body : (const uint8_t *)""), bodyLen));
    // Added before in.headers is filled, so that the token is covered by the signature and sent
    // with the other headers.
    if (!m_s.sessionToken.empty()) headers["x-amz-security-token"] = m_s.sessionToken;
    in.headers = headers;
    std::string auth = SignV4(in, m_s.accessKey, m_s.secretKey, m_s.region);

    std::string url = m_scheme + "://" + host + path;
    std::string q;
    for (const auto &[k, v] : query) {
        q += q.empty() ? "?" : "&";
        q += UriEncode(k, false);
        // The flags "uploads" and "delete" are sent bare, without "=", though SignV4 signs them
        // with one; the S3 rules treat both forms as the same parameter. Any other name keeps its
        // "=" even with an empty value.
        if (!v.empty() || (k != "uploads" && k != "delete")) q += "=" + UriEncode(v, false);
    }
    url += q;

    CURL *c = curl_easy_init();
    if (!c) return Error::New("curl_easy_init failed");
    struct curl_slist *hl = nullptr;
    auto add = [&hl](const std::string &h) { hl = curl_slist_append(hl, h.c_str()); };
    add("Authorization: " + auth);
    add("x-amz-date: " + in.amzDate);
    add("x-amz-content-sha256: " + in.payloadHash);
    for (const auto &[k, v] : headers) add(k + ": " + v);
    // A name with nothing after the colon tells curl to drop a header it would add itself. Here
    // that avoids waiting for an interim 100 answer before larger bodies; the next line likewise
    // keeps out a content type the caller did not choose.
    add("Expect:");
    if (!headers.count("content-type")) add("Content-Type:");
    Transfer t;
    t.body = &resp.body;
    t.headers = &resp.headers;
    t.sink = sink;
    t.upload = body;
    t.uploadLen = bodyLen;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl);
    // Keeps curl from using signals for its timeouts, which would be unsafe with several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, m_s.connectTimeoutSeconds);
    // Limits the whole request including the body, so it must leave room for the largest object or
    // part on a slow line.
    curl_easy_setopt(c, CURLOPT_TIMEOUT, m_s.timeoutSeconds);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, writeHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    // Redirects are not followed, as curl's default has it, so a 3xx answer ends as a status error
    // below.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    if (!m_s.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, m_s.caFile.c_str());
    if (head) {
        // Makes curl send HEAD and not wait for the body that Content-Length announces; setting
        // just the method name would leave it waiting.
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (method == "PUT" || method == "POST") {
        // Upload mode makes curl send a PUT fed by readBody, and a POST differs from it only in
        // the method name. The size set below gives a Content-Length, 0 for an empty body, instead
        // of chunked encoding.
        curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(c, CURLOPT_READFUNCTION, readBody);
        curl_easy_setopt(c, CURLOPT_READDATA, &t);
        curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, (curl_off_t)bodyLen);
        if (method == "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "POST");
    } else if (method != "GET") {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    CURLcode rc = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
    // The header list must live until the transfer is over, since curl does not copy it; the
    // status has to be read before the handle is freed.
    curl_slist_free_all(hl);
    curl_easy_cleanup(c);
    // Comes before the rc test, because a stop requested by the sink reaches curl as a write error
    // although it is a wanted result.
    if (t.stopped) return Error();
    if (rc != CURLE_OK) return svc::Errorf("%s %s: %s", method.c_str(), path.c_str(), curl_easy_strerror(rc));
    if (resp.status < 200 || resp.status >= 300) {
        // Stores explain a refusal in an XML body, which gives texts like "status 403,
        // AccessDenied". A HEAD answer has no body, so only the number is shown.
        std::string code = XmlText(resp.body, "Code");
        return svc::Errorf("status %ld%s%s", resp.status, code.empty() ? "" : ", ", code.c_str());
    }
    return Error();
}

Error S3Client::PutObject(const std::string &bucket, const std::string &key, const std::string &body,
                          const std::map<std::string, std::string> &headers)
{
    Response r;
    return request("PUT", bucket, key, {}, headers, reinterpret_cast<const uint8_t *>(body.data()), body.size(), r);
}

// A 2xx answer without an UploadId counts as a failure, because parts, completion and abort all
// need the ID.
Error S3Client::CreateMultipartUpload(const std::string &bucket, const std::string &key,
                                      const std::map<std::string, std::string> &headers, std::string &uploadId)
{
    Response r;
    Error err = request("POST", bucket, key, {{"uploads", ""}}, headers, nullptr, 0, r);
    if (err.failed()) return err;
    uploadId = XmlText(r.body, "UploadId");
    if (uploadId.empty()) return Error::New("no UploadId in response");
    return Error();
}

// The ETag is kept exactly as the header gave it, quotes included, because completion has to send
// it back.
Error S3Client::UploadPart(const std::string &bucket, const std::string &key, const std::string &uploadId,
                           int partNumber, const uint8_t *data, size_t len, std::string &etag)
{
    Response r;
    Error err = request("PUT", bucket, key, {{"partNumber", std::to_string(partNumber)}, {"uploadId", uploadId}},
                        {}, data, len, r);
    if (err.failed()) return err;
    auto it = r.headers.find("etag");
    if (it == r.headers.end() || it->second.empty()) return Error::New("no ETag in response");
    etag = it->second;
    return Error();
}

// The parts are written in the order given, and S3 demands ascending numbers. The numbers and
// ETags must be those that UploadPart was called with and returned.
Error S3Client::CompleteMultipartUpload(const std::string &bucket, const std::string &key, const std::string &uploadId,
                                        const std::vector<std::pair<int, std::string>> &parts)
{
    std::string xml = "<CompleteMultipartUpload>";
    for (const auto &[n, etag] : parts)
        xml += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>" + XmlEscape(etag) + "</ETag></Part>";
    xml += "</CompleteMultipartUpload>";
    Response r;
    Error err = request("POST", bucket, key, {{"uploadId", uploadId}}, {{"content-type", "application/xml"}},
                        reinterpret_cast<const uint8_t *>(xml.data()), xml.size(), r);
    if (err.failed()) return err;
    // A 200 answer may still carry an error document.
    if (r.body.find("<Error>") != std::string::npos) return svc::Errorf("complete failed, %s", XmlText(r.body, "Code").c_str());
    return Error();
}

Error S3Client::AbortMultipartUpload(const std::string &bucket, const std::string &key, const std::string &uploadId)
{
    Response r;
    return request("DELETE", bucket, key, {{"uploadId", uploadId}}, {}, nullptr, 0, r);
}

// A success only means that the request was processed: single keys can still have been refused and
// are then listed in out.failed.
Error S3Client::DeleteObjects(const std::string &bucket, const std::vector<std::string> &keys, DeleteResult &out)
{
    out = DeleteResult();
    if (keys.size() > 1000) return Error::New("too many keys in one delete");
    // Quiet is off so that the answer lists the deleted keys too, which fill out.deleted.
    std::string xml = "<Delete><Quiet>false</Quiet>";
    for (const auto &k : keys) xml += "<Object><Key>" + XmlEscape(k) + "</Key></Object>";
    xml += "</Delete>";
    unsigned char md5[MD5_DIGEST_LENGTH];
    EVP_Digest(xml.data(), xml.size(), md5, nullptr, EVP_md5(), nullptr);
    // S3 asks for an MD5 of the body on this call. The header takes Base64 of the 16 raw bytes,
    // which is 24 characters, not hex.
    std::string md5b64 = svc::utils::Base64StdEncode(std::string((const char *)md5, sizeof md5));
    Response r;
    Error err = request("POST", bucket, "", {{"delete", ""}},
                        {{"content-md5", md5b64}, {"content-type", "application/xml"}},
                        reinterpret_cast<const uint8_t *>(xml.data()), xml.size(), r);
    if (err.failed()) return err;
    ParseDeleteResult(r.body, out);
    return Error();
}

// Scans the body twice from the start, since deleted and refused entries may be mixed. It appends
// to out without clearing it; DeleteObjects resets it beforehand.
void ParseDeleteResult(const std::string &body, DeleteResult &out)
{
    size_t pos = 0, end = 0;
    for (;;) {
        std::string d = XmlText(body, "Deleted", pos, &end);
        // Asks end, not the text, because an empty string alone would not show whether another
        // element was found.
        if (end == std::string::npos) break;
        out.deleted.push_back(XmlText("<x>" + d + "</x>", "Key"));
        pos = end;
    }
    pos = 0;
    for (;;) {
        size_t a = body.find("<Error>", pos);
        if (a == std::string::npos) break;
        size_t b = body.find("</Error>", a);
        if (b == std::string::npos) break;
        // Cutting out one error element first keeps a field that it lacks from being filled from a
        // later element; such a field becomes "". The 8 added below is the length of the closing
        // tag.
        std::string e = body.substr(a, b - a);
        out.failed.push_back({XmlText(e, "Key"), XmlText(e, "Code"), XmlText(e, "Message")});
        pos = b + 8;
    }
}

// last is inclusive, and a negative last fetches the whole object, with first ignored.
// contentLength is the length of this answer's body, so for a range it is the size of the range.
// It is written only on success, which includes a transfer that the sink stopped.
Error S3Client::GetObject(const std::string &bucket, const std::string &key, int64_t first, int64_t last,
                          const GetSink &sink, int64_t *contentLength)
{
    std::map<std::string, std::string> h;
    if (last >= 0) h["range"] = "bytes=" + std::to_string(first) + "-" + std::to_string(last);
    Response r;
    int64_t len = -1;
    GetSink s = sink;
    // Wraps the caller's callback to note the length on the way. The caller's other callback is
    // carried over by the copy of sink.
    s.onLength = [&](int64_t l) {
        len = l;
        return sink.onLength ? sink.onLength(l) : true;
    };
    Error err = request("GET", bucket, key, {}, h, nullptr, 0, r, &s);
    if (err.failed()) return err;
    // An empty body may bring no call to onLength, so the length is then taken from the headers.
    if (len < 0) {
        auto it = r.headers.find("content-length");
        len = it == r.headers.end() ? 0 : strtoll(it->second.c_str(), nullptr, 10);
    }
    if (contentLength) *contentLength = len;
    return Error();
}

// out is replaced only after a successful answer. A missing object is an error like any other
// here, with the status in its text.
Error S3Client::HeadObject(const std::string &bucket, const std::string &key, ObjectHead &out)
{
    Response r;
    Error err = request("HEAD", bucket, key, {}, {}, nullptr, 0, r, nullptr, true);
    if (err.failed()) return err;
    out = ObjectHead();
    for (const auto &[k, v] : r.headers) {
        if (k == "content-length") out.contentLength = strtoll(v.c_str(), nullptr, 10);
        const size_t n = strlen(kUserMetadataPrefix);
        // Header names are in lower case by now, so the prefix comparison relies on
        // kUserMetadataPrefix being so too; the prefix is cut from the stored name.
        if (k.compare(0, n, kUserMetadataPrefix) == 0) out.metadata[k.substr(n)] = v;
    }
    return Error();
}

}  // namespace archivist::storage::s3
