// What the recorder's tests share: the zone and clock they run on, the
// master keys, a stand-in for unitdesk's stream-URL routes, a reader that
// turns a recording back into its frames (decrypting what the packager
// encrypted) and an H.264 elementary stream for ffprobe, and row helpers.
//
// Threads: the unitdesk stand-in answers on its server thread; the rest
// belongs to the test's thread.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "database/mysql.h"
#include "storage/packager/index_file.h"
#include "storage/packager/media_encryption.h"
#include "tests/support/test_env.h"
#include "utils/encoding.h"

namespace archivist_test {

// Local times of the rows, names and sections are those of this zone.
inline const bool g_zone = [] {
    // Runs while g_zone is initialised and replaces the machine's own TZ, so local texts do not
    // depend on where the tests run: 1709597700 reads as 2024-03-05 08:15:00, eight hours ahead of
    // UTC.
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    return true;
}();

// Time stands still at the Unix epoch until set_ms moves it, so a test decides when a period has
// passed. The value is atomic so that another thread may read it while the test sets it.
class TestClock {
public:
    std::chrono::system_clock::time_point now() const
    {
        return std::chrono::system_clock::time_point(std::chrono::milliseconds(m_ms.load()));
    }
    void set_ms(int64_t ms) { m_ms = ms; }
    int64_t ms() const { return m_ms; }

private:
    std::atomic<int64_t> m_ms{0};
};

inline const archivist::storage::MasterKeys &testMasterKeys()
{
    static archivist::storage::MasterKeys keys{std::make_shared<const std::map<std::string, std::string>>(
                                                   std::map<std::string, std::string>{{"mk1", std::string(32, 'm')}}),
                                               "mk1"};
    return keys;
}

inline bool waitFor(const std::function<bool()> &pred, int ms)
{
    // Measured on the steady clock, so a change of the wall time does not affect the wait. The
    // condition is tested once more after the deadline: one that came true during the last 10 ms
    // sleep still counts, and ms = 0 tests it exactly once.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

// A URL answer the test sets while the server thread may be reading it.
class URLAnswer {
public:
    using Fn = std::function<std::string(const nlohmann::json &req)>;
    URLAnswer &operator=(Fn f)
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_fn = std::move(f);
        return *this;
    }
    std::string operator()(const nlohmann::json &req) const
    {
        // Copied under the lock and called outside it, so an answer may take its time, or even
        // assign a new function to this object, without a deadlock. With none set the URL is
        // empty.
        Fn f;
        {
            std::lock_guard<std::mutex> g(m_mu);
            f = m_fn;
        }
        return f ? f(req) : std::string();
    }

private:
    mutable std::mutex m_mu;
    Fn m_fn;
};

// unitdesk's live and playback URL routes: the answer's URL comes from the
// test.
class UnitdeskURLs {
public:
    URLAnswer liveURL;
    URLAnswer playbackURL;
    // 1000 is success; another value makes the live route answer "refused" with an empty URL and
    // without calling liveURL. The playback route does not look at it.
    std::atomic<int> liveCode{1000};

    int start()
    {
        m_srv.Post("/v1/paas/unitdesk/device/get_livestream_url", [this](const httplib::Request &r, httplib::Response &w) {
            answer(r, w, true);
        });
        m_srv.Post("/v1/paas/unitdesk/device/get_recording_playback_url_by_time",
                   [this](const httplib::Request &r, httplib::Response &w) { answer(r, w, false); });
        m_port = m_srv.bind_to_any_port("127.0.0.1");
        if (m_port <= 0) return -1;
        m_thread = std::thread([this] { m_srv.listen_after_bind(); });
        return 0;
    }
    ~UnitdeskURLs()
    {
        // The server thread uses the members through this, so it has to end before they are
        // destroyed: stop() makes its listen call return and join waits for that. After a failed
        // start() there is no thread to join.
        m_srv.stop();
        if (m_thread.joinable()) m_thread.join();
    }
    std::string addr() const { return "127.0.0.1:" + std::to_string(m_port); }
    std::vector<nlohmann::json> requests(bool live) const
    {
        std::lock_guard<std::mutex> g(m_mu);
        return live ? m_live : m_playback;
    }
    std::vector<std::string> auths() const
    {
        std::lock_guard<std::mutex> g(m_mu);
        return m_auth;
    }

private:
    void answer(const httplib::Request &r, httplib::Response &w, bool live)
    {
        nlohmann::json req = nlohmann::json::parse(r.body, nullptr, false);
        {
            // The lock is released before the URL function runs, so that function may call
            // requests() or auths(), and it finds the current request already there.
            std::lock_guard<std::mutex> g(m_mu);
            (live ? m_live : m_playback).push_back(req);
            m_auth.push_back(r.get_header_value("Authorization"));
        }
        int code = live ? liveCode.load() : 1000;
        std::string url;
        if (code == 1000) url = live ? liveURL(req) : playbackURL(req);
        nlohmann::json a = {{"code", code}, {"msg", code == 1000 ? "success" : "refused"},
                            {"data", {{"tolm_url", url}}}};
        w.set_content(a.dump(), "application/json");
    }

    httplib::Server m_srv;
    int m_port = 0;
    std::thread m_thread;
    mutable std::mutex m_mu;
    std::vector<nlohmann::json> m_live, m_playback;
    std::vector<std::string> m_auth;
};

struct StoredFrame {
    uint32_t type = 0;
    uint64_t timestamp = 0;
    size_t offset = 0;
    size_t total = 0;  // header, extensions and data
    std::string data;  // decrypted
};

inline std::string decryptBlocks(const std::string &key, const std::string &iv, const uint8_t *data, size_t len)
{
    // Whole AES blocks are decrypted and the rest stays as copied: of 37 bytes, 32 are decrypted
    // and 5 kept. CBC starts anew from iv at each call, so frames decrypt independently of one
    // another.
    size_t blocks = len - len % 16;
    std::string out(reinterpret_cast<const char *>(data), len);
    if (!blocks) return out;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int outl = 0, fin = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, (const unsigned char *)key.data(),
                       (const unsigned char *)iv.data());
    // The blocks carry no padding; with it left on, the last block would be held back and its
    // final bytes checked as padding.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_DecryptUpdate(ctx, (unsigned char *)out.data(), &outl, data, (int)blocks);
    EVP_DecryptFinal_ex(ctx, (unsigned char *)out.data() + outl, &fin);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

inline std::string jsonText(const std::string &json, const std::string &key)
{
    nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
    if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return "";
    return j[key].get<std::string>();
}

// The frames of a frame file, up to `limit` bytes (-1: all), whole frames
// only; `cipherText` the row's media password (empty: stored plain).
inline std::vector<StoredFrame> readFrames(const std::string &zuq, const std::string &cipherText, int64_t limit = -1)
{
    std::string key, iv;
    int64_t ilen = 0, alen = 0, plen = 0;
    if (!cipherText.empty()) {
        std::string plain;
        EXPECT_TRUE(archivist::storage::DecryptMediaPasswordText(cipherText, testMasterKeys(), plain).ok());
        svc::utils::HexDecode(jsonText(plain, "encrypted_key"), key);
        svc::utils::HexDecode(jsonText(plain, "iv"), iv);
        nlohmann::json j = nlohmann::json::parse(plain, nullptr, false);
        if (j.is_object()) {
            // How many leading bytes of a frame are encrypted, by kind. A missing member gives 0,
            // which leaves that kind as stored; a negative one covers the whole frame.
            ilen = j.value("iframe_len", 0);
            alen = j.value("aframe_len", 0);
            plen = j.value("pframe_len", 0);
        }
    }
    size_t end = limit < 0 ? zuq.size() : std::min<size_t>((size_t)limit, zuq.size());
    std::vector<StoredFrame> out;
    size_t pos = 0;
    // A header is 17 bytes: the mark in 0-2, the type in 3, the data length in 4-7 and the
    // timestamp in 8-15, both big-endian, and the length of the extensions in 16. With 3 bytes of
    // extensions and 1000 of data, the data begins at 20 and the next frame at 1020.
    while (pos + 17 <= end) {
        const uint8_t *h = reinterpret_cast<const uint8_t *>(zuq.data()) + pos;
        if (memcmp(h, "zuq", 3) != 0) break;
        uint32_t flen = (uint32_t)h[4] << 24 | (uint32_t)h[5] << 16 | (uint32_t)h[6] << 8 | h[7];
        size_t hl = 17 + h[16];
        // A frame cut by the end or the limit is left out: a limit of 1500 over two frames of 1020
        // bytes gives one.
        if (pos + hl + flen > end) break;
        StoredFrame f;
        f.type = h[3];
        for (int i = 8; i < 16; i++) f.timestamp = (f.timestamp << 8) | h[i];
        f.offset = pos;
        f.total = hl + flen;
        // Types 250 and 249 have lengths of their own; others, 251 among them, take pframe_len.
        // With a length of 100 and 1000 bytes of data, m is 100: decryptBlocks opens 96 and copies
        // 4, and the other 900 are appended as stored.
        int64_t n = f.type == 250 ? ilen : f.type == 249 ? alen : plen;
        size_t m = n < 0 ? flen : std::min<size_t>(flen, (size_t)n);
        if (!key.empty() && m > 0) f.data = decryptBlocks(key, iv, h + hl, m) + std::string((const char *)h + hl + m, flen - m);
        else f.data.assign((const char *)h + hl, flen);
        out.push_back(std::move(f));
        pos += hl + flen;
    }
    return out;
}

// The video of the frames as an Annex B elementary stream.
inline std::string elementaryStream(const std::vector<StoredFrame> &frames)
{
    std::string es;
    for (const auto &f : frames)
        if (f.type == 250 || f.type == 251) es += f.data;
    return es;
}

// ffprobe's count of decoded video frames of an H.264 stream ("" on failure).
inline int ffprobeFrames(const std::string &path)
{
    std::string out = path + ".count";
    std::string cmd = "ffprobe -v error -f h264 -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                      "-of csv=p=0 " + qorv::test::shell_quote(path) + " > " + qorv::test::shell_quote(out) + " 2>/dev/null";
    if (qorv::test::run_command(cmd) != 0) return -1;
    std::string t = qorv::test::read_file(out);
    return t.empty() ? -1 : atoi(t.c_str());
}

// Rows of a query as text maps.
inline std::vector<std::map<std::string, std::string>> rowsOf(svc::database::MysqlDB &db, const std::string &sql,
                                                               const std::vector<svc::database::SqlArg> &args = {})
{
    svc::database::SqlRows rows;
    std::vector<std::map<std::string, std::string>> out;
    svc::Error err = db.Query(sql, args, rows);
    EXPECT_TRUE(err.ok()) << err.text();
    for (size_t i = 0; i < rows.Rows.size(); i++) {
        std::map<std::string, std::string> m;
        // A NULL column becomes the text NULL, so a stored text of that spelling looks the same.
        // Columns of one name share an entry; give them aliases in the query.
        for (const auto &c : rows.Columns) m[c] = rows.Get(i, c).value_or("NULL");
        out.push_back(m);
    }
    return out;
}

}  // namespace archivist_test
