// The recording benchmarks' far end: every recording a run wrote is read
// back through the storage client (the reader vodserve and the download
// route read with, local disk and object stores alike), its frames are
// counted, and the tag of every video frame (bench/verdicts.h) is checked
// against the frames fed: the right stream, the number after the one
// before, every checked byte as it was sent.  Audio frames are checked the
// same way when the caller names their stream and gives the master keys:
// media encryption covers a G.711 block whole, so each block is decrypted
// first with its recording's media password (the row's
// media_password_cipher opened with the master keys), as a player does;
// otherwise they are counted only.
//
// Threads: called once a run's recordings are finished, on the main thread;
// with `threads` > 1 the devices are shared out among that many threads of
// its own (a device's recordings stay on one, in their order).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "storage/packager/media_encryption.h"
#include "storage/storage.h"
#include "tolm/media_cipher.h"
#include "verdicts.h"

namespace bench {

struct StoredRecording {
    std::string device;  // the rows' device_id
    std::string path;    // file_path/zuq_file_name
    std::string bucket;  // "" on local disk
    int64_t size = 0;    // the row's file_size (a hint for the buffer)
    std::string media_password_cipher;  // "" when stored plain
};

// The rows' "device_id, file_path, zuq_file_name, bucket_name, file_size,
// media_password_cipher" lines (tab-separated, as the mariadb client prints
// them), in the order the recordings were written.
inline std::vector<StoredRecording> parse_recording_rows(const std::string &text)
{
    std::vector<StoredRecording> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        size_t a = 0;
        for (;;) {
            size_t t = line.find('\t', a);
            f.push_back(line.substr(a, t == std::string::npos ? std::string::npos : t - a));
            if (t == std::string::npos) break;
            a = t + 1;
        }
        if (f.size() < 5) continue;
        StoredRecording r;
        r.device = f[0];
        r.path = f[1] + "/" + f[2];
        r.bucket = f[3] == "NULL" ? "" : f[3];
        r.size = atoll(f[4].c_str());
        if (f.size() > 5 && f[5] != "NULL") r.media_password_cipher = f[5];
        out.push_back(r);
    }
    return out;
}

// The SQL that lists them (every row, in the order written).
inline const char *recording_rows_sql()
{
    return "select device_id, file_path, zuq_file_name, bucket_name, file_size, media_password_cipher "
           "from archivist_recording order by device_id, start_time, id";
}

struct ReadBack {
    int64_t recordings = 0;
    int64_t unreadable = 0;    // recordings the reader could not read
    int64_t frames = 0;        // whole frames in the files
    int64_t video_checked = 0; // video frames whose tag was checked and right
    int64_t content_bad = 0;   // video frames without their tag, with other bytes, or out of turn
    int64_t audio_checked = 0; // audio frames decrypted and checked, and right
    int64_t audio_bad = 0;     // audio frames that could not be opened, without their tag, other bytes or out of turn
    std::string first_error;
};

// The audio check: the audio stream of a device (negative: counted only)
// and the master keys that open the recordings' media passwords.
struct AudioCheck {
    std::function<int64_t(const std::string &)> stream_of;
    archivist::storage::MasterKeys keys;
};

// Reads `recs` and checks the video frames of each device as one sequence
// of stream `stream_of(device)` (negative: that device's frames are only
// counted), and its audio frames as one of `audio->stream_of(device)`.
inline ReadBack read_back(archivist::storage::Client &client, const std::vector<StoredRecording> &recs,
                          const std::function<int64_t(const std::string &)> &stream_of, int threads = 1,
                          const AudioCheck *audio = nullptr);

namespace detail {
// The cipher of a recording's media password; false when it cannot be
// opened.
inline bool open_media_password(const std::string &cipher_text, const archivist::storage::MasterKeys &keys,
                                CipherInfo_t *out)
{
    std::string plain;
    if (archivist::storage::DecryptMediaPasswordText(cipher_text, keys, plain).failed()) return false;
    return qlmedia_parse_cipher(plain.c_str(), (int)plain.size(), out) == 0;
}

inline ReadBack read_back_one(archivist::storage::Client &client, const std::vector<StoredRecording> &recs,
                              const std::function<int64_t(const std::string &)> &stream_of, const AudioCheck *audio)
{
    namespace st = archivist::storage;
    ReadBack rb;
    std::map<std::string, FrameSequence> seqs, audioSeqs;
    std::vector<uint8_t> buf, plain;
    for (const StoredRecording &r : recs) {
        ++rb.recordings;
        std::unique_ptr<st::FileReader> reader;
        st::Options opts;
        if (!r.bucket.empty()) opts[st::kOptBucketName] = r.bucket;
        st::Error err = client.NewFileReader(r.path, opts, reader);
        st::ReadResult res;
        if (!err.failed()) {
            buf.resize((size_t)std::max<int64_t>(r.size, 1 << 20));
            res = reader->Read(buf.data(), (int64_t)buf.size());
            if (res.err.failed() && st::IsDestBufferTooSmall(res.err) && res.count > 0) {
                buf.resize((size_t)res.count);
                res = reader->Read(buf.data(), (int64_t)buf.size());
            }
            reader->Close();
            err = res.err;
        }
        if (err.failed()) {
            ++rb.unreadable;
            if (rb.first_error.empty()) rb.first_error = r.path + ": " + err.c_str();
            continue;
        }
        const int64_t stream = stream_of(r.device);
        FrameSequence &seq = seqs[r.device];
        seq.stream = (uint32_t)std::max<int64_t>(stream, 0);
        const int64_t audioStream = audio ? audio->stream_of(r.device) : -1;
        FrameSequence &aseq = audioSeqs[r.device];
        aseq.stream = (uint32_t)std::max<int64_t>(audioStream, 0);
        CipherInfo_t cipher{};
        const bool encrypted = !r.media_password_cipher.empty();
        const bool opened = audioStream >= 0 && encrypted && open_media_password(r.media_password_cipher, audio->keys, &cipher);
        const size_t n = (size_t)std::min<int64_t>(res.count, (int64_t)buf.size());
        size_t pos = 0;
        // A Zuq frame: "zuq", its type, its data's length (4 bytes), ...,
        // the length of the header's extension (byte 16); the data last.
        while (pos + 17 <= n && memcmp(buf.data() + pos, "zuq", 3) == 0) {
            const uint8_t *h = buf.data() + pos;
            const size_t len = (size_t)h[4] << 24 | (size_t)h[5] << 16 | (size_t)h[6] << 8 | h[7];
            const size_t total = 17 + h[16] + len;
            if (pos + total > n) break;
            ++rb.frames;
            const uint8_t type = h[3];
            if (stream >= 0 && (type == 250 || type == 251)) {
                const int64_t before = seq.bad;
                seq.take(h + total - len, len);
                if (seq.bad == before) ++rb.video_checked;
                else ++rb.content_bad;
            }
            if (audioStream >= 0 && type == 249) {
                plain.assign(h + total - len, h + total);
                const int64_t before = aseq.bad;
                if (encrypted && (!opened || qlmedia_decrypt_frame(&cipher, type, plain.data(), (int)plain.size()) < 0))
                    ++aseq.bad;
                else
                    aseq.take(plain.data(), plain.size());
                if (aseq.bad == before) ++rb.audio_checked;
                else ++rb.audio_bad;
            }
            pos += total;
        }
    }
    return rb;
}
}  // namespace detail

inline ReadBack read_back(archivist::storage::Client &client, const std::vector<StoredRecording> &recs,
                          const std::function<int64_t(const std::string &)> &stream_of, int threads,
                          const AudioCheck *audio)
{
    if (threads <= 1) return detail::read_back_one(client, recs, stream_of, audio);
    // Each device to one share, its recordings in the rows' order.
    std::vector<std::vector<StoredRecording>> shares((size_t)threads);
    std::map<std::string, size_t> shareOf;
    for (const StoredRecording &r : recs) {
        auto it = shareOf.emplace(r.device, shareOf.size() % shares.size()).first;
        shares[it->second].push_back(r);
    }
    std::vector<ReadBack> parts(shares.size());
    std::vector<std::thread> workers;
    for (size_t i = 0; i < shares.size(); ++i)
        workers.emplace_back([&, i] { parts[i] = detail::read_back_one(client, shares[i], stream_of, audio); });
    for (std::thread &t : workers) t.join();
    ReadBack rb;
    for (const ReadBack &p : parts) {
        rb.recordings += p.recordings;
        rb.unreadable += p.unreadable;
        rb.frames += p.frames;
        rb.video_checked += p.video_checked;
        rb.content_bad += p.content_bad;
        rb.audio_checked += p.audio_checked;
        rb.audio_bad += p.audio_bad;
        if (rb.first_error.empty()) rb.first_error = p.first_error;
    }
    return rb;
}

}  // namespace bench
