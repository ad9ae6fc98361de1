/*
 * Holds one stream's HLS side: it passes incoming frames to the packagers, hands finished segments
 * and signed playlists to players, and tears both down when the upstream connection goes. A
 * packager's completion notice enters through wake_players, which answers segment requests
 * directly and queues playlist requests; release_held_playlists then drains that queue as
 * fetch_begin, fetch_end and expire_fetches move the count of running fetches. Queue entries are
 * not removed when a player leaves, so each is checked against m_players and the player's own
 * flags before it counts. Nothing here takes a lock, so every call must come from the worker
 * thread that owns the stream.
 */
#include "dash_source.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <list>
#include <vector>

#include "base/tolm_log.h"
#include "base/tolm_secret.h"
#include "base/tolm_time.h"
#include "dash_config.h"
#include "dash_worker.h"
#include "fmp4/hls_fmp4_manager.h"
#include "hls/hls_manager.h"
#include "hls_player_connection.h"
#include "net/tolm_worker.h"
#include "securec.h"
#include "stream/tolm_connection_zuq.h"
#include "token_ipcheck.h"
#include "tolm/ostnet_message.h"
#include "tolm/tolm_message.h"
#include "transcode/g711_acc_transcoder_manager.h"


SourceCreator dash_source_creator(const DashConfig &config)
{
    // The lambda keeps a reference to the configuration, not a copy, and each source it makes does
    // the same. The object must therefore outlive both the creator and its streams.
    return [&config](const std::string &play_mode, const std::string &stream_name, TolmWorker *worker) -> Source * {
        return new DashSource(play_mode, stream_name, worker, config);
    };
}

// The base class takes ownership of the packager and m_hls only refers to it. The packager
// receives *this while the members declared after m_hls, such as m_players and the queues, are not
// yet constructed, so its constructor must not reach them; m_dash_config is already bound by then.
DashSource::DashSource(const std::string &play_mode, const std::string &stream_name, TolmWorker *worker,
                       const DashConfig &config)
    : Source(play_mode, stream_name, worker),
      m_dash_config(config),
      m_hls(static_cast<HlsPackager &>(add_packager(std::make_unique<HlsPackager>(*this))))
{
}

DashSource::~DashSource()
{
    // wake_players gives the worker a bare pointer to this source through want_release, so the
    // worker is told before that pointer dangles.
    if (DashWorker *w = dynamic_cast<DashWorker *>(get_worker())) w->forget_source(this);
}

size_t DashSource::get_client_count() const { return m_players.size() + Source::get_client_count(); }

bool DashSource::is_idle() const { return Source::is_idle() && m_players.empty(); }

bool DashSource::has_media() const
{
    // An attached upstream side is enough even before the first segment exists, so a playlist call
    // can pass this check and still come back empty. Without one, a finished recording counts only
    // if it has segments.
    if (m_device != nullptr) return true;
    return m_finished && m_hls.has_segments();
}

void DashSource::add_hls_file_http_conn(HlsPlayerConnection *conn)
{
    if (conn == nullptr) abort();
    m_players.emplace(conn->get_conn_id(), conn);  // a player already present keeps its entry
}

void DashSource::del_hls_file_http_conn(HlsPlayerConnection *conn)
{
    if (conn == nullptr) abort();
    auto it = m_players.find(conn->get_conn_id());
    // Adding keeps the first connection under an id, so a second one with the same id was never
    // entered and must not remove the first one's entry.
    if (it == m_players.end() || it->second != conn) return;
    m_players.erase(it);
    fetch_end(conn);
    if (conn->m_held_queued) {
        // The entry itself stays in m_held and is skipped later because the flag is off. The count
        // must drop here, or release_held_playlists would go on reporting a waiting player that is
        // gone.
        conn->m_held_queued = false;
        --m_held_count;
    }
    TOLM_LOG_INFO(m_log_handle, "del_hls_file_http_conn fd: %d, this: %p", conn->get_fd(), (void *)conn);
}

uint64_t dash_pace_clock_ms()
{
    // A steady clock does not jump when the system time is set, which keeps the unsigned age
    // subtraction in expire_fetches from wrapping.
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool DashSource::is_current(const HlsPlayerConnection *conn, uint64_t id) const
{
    auto it = m_players.find(id);
    return it != m_players.end() && it->second == conn;
}

void DashSource::fetch_begin(HlsPlayerConnection *conn)
{
    // A second call during a running fetch changes nothing, so the hold time still runs from the
    // first one.
    if (conn == nullptr || conn->m_fetching || !is_current(conn, conn->get_conn_id())) return;
    conn->m_fetching = true;
    // The generation ties the entry to this one fetch. If it is stored as 5, fetch_end moves the
    // player to 6 and the next fetch stores 7, so the old entry can no longer match and end the
    // newer fetch early.
    m_fetches.push_back(FetchEntry{dash_pace_clock_ms(), conn, conn->get_conn_id(), ++conn->m_pace_gen});
    ++m_fetching;
}

void DashSource::fetch_end(HlsPlayerConnection *conn)
{
    if (conn == nullptr || !conn->m_fetching) return;
    conn->m_fetching = false;
    ++conn->m_pace_gen;  // its entry no longer counts
    --m_fetching;
}

void DashSource::expire_fetches(uint64_t now_ms)
{
    // Entries are appended in time order, so the first live one younger than the limit ends the
    // scan: all behind it are younger still. Entries whose fetch already ended are dropped without
    // touching m_fetching, since fetch_end has lowered it before.
    while (!m_fetches.empty()) {
        const FetchEntry &f = m_fetches.front();
        const bool live = is_current(f.conn, f.id) && f.conn->m_fetching && f.conn->m_pace_gen == f.gen;
        if (live && now_ms - f.since_ms < DASH_FETCH_HOLD_MS) break;
        if (live) fetch_end(f.conn);  // held too long: no longer counted
        m_fetches.pop_front();
    }
}

bool DashSource::release_held_playlists()
{
    // Answering a player can lead back into this method. The nested call only reports whether
    // anything waits, and the outer loop goes on with the queue.
    if (m_releasing) return m_held_count > 0;
    m_releasing = true;
    expire_fetches(dash_pace_clock_ms());
    // The limit is tested again before each answer, because a released player that begins a fetch
    // raises m_fetching. With 300 waiting and no fetch running, 128 such players are answered, 172
    // stay queued and the result is true.
    while (!m_held.empty() && m_fetching < DASH_FETCHES_IN_FLIGHT) {
        HeldEntry h = m_held.front();
        m_held.pop_front();
        // A player that left (or whose descriptor now belongs to another
        // connection) has no entry of its own any more.
        if (!is_current(h.conn, h.id) || !h.conn->m_held_queued) continue;
        // Flag and count are settled before the call, so the player can be queued anew, or leave,
        // during its answer without being counted twice.
        h.conn->m_held_queued = false;
        --m_held_count;
        h.conn->release_held_playlist();
    }
    // Whatever is left in the queue now belongs to players that left or were already answered.
    if (m_held_count == 0) m_held.clear();
    m_releasing = false;
    return m_held_count > 0;
}

void DashSource::wake_players(bool fmp4_players, const char *type, const std::string &name)
{
    std::vector<HlsPlayerConnection *> players;
    // For H.264 the left side is false for everyone, so the TS notice selects all players and the
    // fMP4 notice none. For H.265 it is true for Apple clients only, which splits the players
    // between the two notices.
    for (auto &kv : m_players)
        if ((m_hls.is_h265() && kv.second->is_ios_client()) == fmp4_players) players.push_back(kv.second);
    // Waiting segment requests first: their answers do not wait behind the
    // playlists.
    std::vector<HlsPlayerConnection *> held;
    for (HlsPlayerConnection *p : players) {
        if (!is_current(p, p->get_conn_id())) continue;
        if (p->is_held_playlist()) {
            held.push_back(p);
            continue;
        }
        p->notify_segment_complete(type, name);
    }
    // The longest waiting first: the wait of each for its playlist stays
    // about one segment's time, however long the turns take.
    std::stable_sort(held.begin(), held.end(), [](const HlsPlayerConnection *a, const HlsPlayerConnection *b) {
        return a->m_held_since_ms < b->m_held_since_ms;
    });
    for (HlsPlayerConnection *p : held) {
        // A player still queued from an earlier segment keeps its place and gets no second entry.
        // The answer is produced on release, not now, so one entry is enough.
        if (!is_current(p, p->get_conn_id()) || p->m_held_queued) continue;
        p->m_held_queued = true;
        ++m_held_count;
        m_held.push_back(HeldEntry{p, p->get_conn_id()});
    }
    // Fetches also expire by time alone, with no event on this source to notice it, so the worker
    // is asked to call again while anyone waits.
    if (release_held_playlists())
        if (DashWorker *w = dynamic_cast<DashWorker *>(get_worker())) w->want_release(this);
}

std::shared_ptr<const DashMappedSegment> DashMappedSegment::make(const char *bytes, size_t size)
{
    // An empty segment is refused here because mmap rejects a length of zero.
    if (!bytes || size == 0) return nullptr;
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    // Rounds up to whole pages: with 4096-byte pages, 5000 bytes give 9095 / 4096 = 2 pages, or
    // 8192. The destructor needs this length for munmap, while size() still reports 5000.
    const size_t mapped = (size + page - 1) / page * page;
    int fd = memfd_create("dash-segment", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd >= 0) {
        size_t done = 0;
        while (done < size) {
            ssize_t n = ::write(fd, bytes + done, size - done);
            // An interrupted write is repeated; any other failure leaves done short of size, which
            // leads to the anonymous mapping below.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += (size_t)n;
        }
        // The order matters: the write seal would refuse the writes above, so it is set only once
        // all bytes are in, and the file is mapped only once the seals hold. If any of these steps
        // fails, the descriptor is closed and the anonymous copy is used.
        void *p = done == size && fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0
                      ? mmap(nullptr, mapped, PROT_READ, MAP_SHARED, fd, 0)
                      : MAP_FAILED;
        if (p != MAP_FAILED) return std::shared_ptr<const DashMappedSegment>(new DashMappedSegment((char *)p, size, mapped, fd));
        ::close(fd);
    }
    void *p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    memcpy(p, bytes, size);
    // Never written again.
    mprotect(p, mapped, PROT_READ);
    return std::shared_ptr<const DashMappedSegment>(new DashMappedSegment((char *)p, size, mapped, -1));
}

DashMappedSegment::~DashMappedSegment()
{
    munmap(m_data, m_mapped);
    if (m_fd >= 0) ::close(m_fd);
}

std::shared_ptr<const DashMappedSegment> DashSource::get_mapped_segment(const std::string &name, bool fmp4)
{
    auto it = m_mapped.find(name);
    if (it != m_mapped.end()) return it->second;
    // The packager's message is owned here and is deleted as soon as its bytes are copied.
    OstnetSharedPtrMessage *msg = fmp4 ? get_hls_fmp4(name) : get_hls_ts(name);
    if (!msg) return nullptr;
    std::shared_ptr<const DashMappedSegment> seg = DashMappedSegment::make(msg->data(), (size_t)msg->data_len());
    delete msg;
    if (!seg) return nullptr;
    // Once per segment: the copies of segments the packagers no longer keep
    // go, and the oldest beyond the limit (players still sending one hold
    // their own reference).
    for (auto m = m_mapped_order.begin(); m != m_mapped_order.end();) {
        OstnetSharedPtrMessage *kept = get_hls_ts(*m);
        if (!kept) kept = get_hls_fmp4(*m);
        // The test is strict, to leave room for the segment added below. With four copies all
        // still kept by the packager, the oldest is erased, the other three pass with the size at
        // 3, and the new one makes four again.
        if (kept && m_mapped.size() < DASH_MAPPED_LIMIT) {
            delete kept;
            ++m;
            continue;
        }
        delete kept;
        m_mapped.erase(*m);
        m = m_mapped_order.erase(m);
    }
    m_mapped.emplace(name, seg);
    m_mapped_order.push_back(name);
    return seg;
}

void DashSource::delete_packagers()
{
    m_mapped.clear();
    m_mapped_order.clear();
    m_hls.end_of_upstream(false);
}

int DashSource::del_device_conn(TolmConnection *conn)
{
    if (conn == nullptr) abort();
    TOLM_LOG_INFO(m_log_handle, "del_device_conn conn: %p, m_device: %p", (void *)conn, (void *)m_device);
    // Only the attached connection may end the stream; a late call for a former one changes
    // nothing.
    if (conn != m_device) return 0;
    m_device = nullptr;
    dec_connecting();
    // Lets the ready notice of a later upstream connection start its transfer.
    m_vod_started = false;
    if (play_mode() == PlayMode::vod && m_hls.has_segments()) {
        // The recording is over: what was packaged stays served, finished.
        finish_recording();
        m_hls.end_of_upstream(true);
        return 0;
    }
    delete_packagers();
    m_finished = false;
    // Players are told in the order they joined; each closes and leaves the map.
    std::vector<HlsPlayerConnection *> players;
    for (auto &kv : m_players) players.push_back(kv.second);
    for (HlsPlayerConnection *p : players) {
        auto it = m_players.find(p->get_conn_id());
        if (it == m_players.end() || it->second != p) continue;
        TOLM_LOG_WARN(m_log_handle, "source delete tolm connection, notify hls httpd");
        p->notify_client_device_offline();
    }
    return 0;
}

void DashSource::finish_recording()
{
    if (m_finished) return;
    // Set before the players are woken: when the upstream side is already detached, has_media
    // depends on this flag, and the playlists would otherwise be refused. It also makes the second
    // call harmless when a play-over notice is followed by the connection closing.
    m_finished = true;
    TOLM_LOG_INFO(m_log_handle, "recording finished, stream:%s", stream_name_log_form().c_str());
    m_hls.finish();
    // Playlist requests still waiting get the finished playlist now.
    notify_http_live_ts_package_complete("ts", std::string());
    notify_http_live_fmp4_package_complete("m4s", std::string());
}

int DashSource::send_to_all_client(OstnetSharedPtrMessage *msg, bool is_key_frame)
{
    // Beyond frames, only the notices handled below have an effect; any other type is ignored and
    // reported as 0.
    if (msg == nullptr) return -1;
    const int type = msg->get_data_type();
    // Frames go to the hub's packagers (each once, with their decoding).
    if (type == TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME) return Source::send_to_all_client(msg, is_key_frame);
    if (type == TOLM_MESSAGE_TYPE_CMD_VOD_DOWN_READY) {
        // The playback service is ready: the transfer starts with the first
        // notice (the transport waits for this answer before it sends).
        if (m_device != nullptr && !m_vod_started && play_mode() != PlayMode::live) {
            // Repeated ready notices stop at this flag, so set_vod_start is called once per
            // upstream connection.
            m_vod_started = true;
            m_device->set_vod_start();
        }
        return 0;
    }
    if (type == TOLM_MESSAGE_TYPE_CMD_PLAYBACK_FILE_OVER) {
        if (play_mode() != PlayMode::live) finish_recording();
        return 0;
    }
    if (type == TOLM_MESSAGE_TYPE_CMD_PLAYBACK_FILE_DURATION) {
        TolmMessagePayloadPlaybackFileDuration d;
        if (d.decoder(msg->data(), msg->data_len()))
            TOLM_LOG_INFO(m_log_handle, "file duration:%d", d.get_playback_file_duration());
        return 0;
    }
    return 0;
}

void DashSource::notify_codec_change()
{
    // The players are copied first because a notified one may leave m_players, which would
    // invalidate the iterator of a loop over the map.
    std::vector<HlsPlayerConnection *> players;
    for (auto &kv : m_players) players.push_back(kv.second);
    for (HlsPlayerConnection *p : players) {
        auto it = m_players.find(p->get_conn_id());
        if (it == m_players.end() || it->second != p) continue;
        if (p->is_ios_client()) p->notify_http_live_stream_codec_change();
    }
}

void DashSource::notify_http_live_ts_package_complete(const char *type, const std::string &name)
{
    wake_players(false, type, name);
}

void DashSource::notify_http_live_fmp4_package_complete(const char *type, const std::string &name)
{
    wake_players(true, type, name);
}

// Two caches work in turn: the whole text per viewer, good while playlist stamp and secret digest
// both match, and below it the signed URI per segment. A new segment thus costs each viewer one
// new signature, not one for every listed segment.
std::string DashSource::render(bool fmp4, const std::string &tenant_id, const std::string &user_id)
{
    std::string secret = config().get_jwt_stream_current_passwd();
    const std::string stream = m_stream_name;
    const int log = m_log_handle;
    // Every reload of every viewer lists the same few segments: a segment's
    // token for one viewer is signed once (its expiry is the segment's) and
    // kept while the secret stays; only a digest of the secret is kept.
    const uint64_t digest = dash_text_digest(secret);
    const HlsM3u8 *playlist = nullptr;
    if (fmp4 && m_hls.get_fmp4_packager()) playlist = &m_hls.get_fmp4_packager()->playlist();
    if (!fmp4 && m_hls.get_ts_packager()) playlist = &m_hls.get_ts_packager()->playlist();
    std::string viewer = tenant_id;
    // The zero byte keeps the two ids apart: without it, tenant "ab" with user "c" and tenant "a"
    // with user "bc" would share one key, and one viewer would get the other's tokens.
    viewer.push_back('\0');
    viewer += user_id;
    auto &rendered = m_rendered[fmp4 ? 1 : 0];
    if (playlist) {
        auto it = rendered.find(viewer);
        if (it != rendered.end() && it->second.stamp == playlist->stamp() && it->second.secret == digest) {
            tolm_wipe(secret);
            return it->second.text;
        }
    }
    // A changed secret makes every stored token stale, so the cache is emptied as a whole; the
    // same happens when it reaches its limit, at the cost of signing the listed segments again.
    if (digest != m_token_cache_secret || m_token_cache.size() >= DASH_TOKEN_CACHE_LIMIT) {
        m_token_cache.clear();
        m_token_cache_secret = digest;
    }
    HlsM3u8::UriHook hook = [&](const std::string &name, int64_t expire) {
        std::string key = name;
        key.push_back('\0');
        // The expiry is part of the key, so a segment name that returns with another expiry gets a
        // fresh token.
        key += std::to_string(expire);
        key.push_back('\0');
        key += tenant_id;
        key.push_back('\0');
        key += user_id;
        auto it = m_token_cache.find(key);
        if (it != m_token_cache.end()) return it->second;
        std::string token = generate_ts_token(log, secret, tenant_id, user_id, stream, expire);
        std::string uri = token.empty() ? name : name + "?token=" + token;
        if (!token.empty()) m_token_cache.emplace(std::move(key), uri);
        return uri;
    };
    std::string out;
    if (fmp4) {
        if (m_hls.get_fmp4_packager()) out = m_hls.get_fmp4_packager()->get_m3u8(hook);
    } else if (m_hls.get_ts_packager()) {
        out = m_hls.get_ts_packager()->get_m3u8(hook);
    }
    // The hook reads the secret by reference while the playlist is built, so it is wiped only now;
    // the early return above wipes its own copy.
    tolm_wipe(secret);
    // An empty result is not stored, so the next request tries again.
    if (playlist && !out.empty()) {
        if (rendered.size() >= DASH_RENDERED_LIMIT) rendered.clear();
        RenderedPlaylist &r = rendered[viewer];
        r.stamp = playlist->stamp();
        r.secret = digest;
        r.text = out;
    }
    return out;
}

std::string DashSource::get_hls_m3u8(const std::string &tenant_id, const std::string &user_id)
{
    if (!has_media() || !m_hls.get_ts_packager()) {
        TOLM_LOG_ERROR(m_log_handle, "get_hls_m3u8 error, m_device: %p, m_hls_manager: %p", (void *)m_device,
                       (void *)m_hls.get_ts_packager());
        return std::string();
    }
    return render(false, tenant_id, user_id);
}

std::string DashSource::get_hls_fmp4_m3u8(const std::string &tenant_id, const std::string &user_id)
{
    if (!has_media() || !m_hls.get_fmp4_packager()) {
        TOLM_LOG_ERROR(m_log_handle, "get_hls_m3u8 error, m_device: %p, m_hls_fmp4_manager: %p", (void *)m_device,
                       (void *)m_hls.get_fmp4_packager());
        return std::string();
    }
    return render(true, tenant_id, user_id);
}

OstnetSharedPtrMessage *DashSource::get_hls_ts(const std::string &name)
{
    if (!has_media() || !m_hls.get_ts_packager()) return nullptr;
    return m_hls.get_ts_packager()->get_ts(name);
}

OstnetSharedPtrMessage *DashSource::get_hls_fmp4(const std::string &name)
{
    if (!has_media() || !m_hls.get_fmp4_packager()) return nullptr;
    return m_hls.get_fmp4_packager()->get_fmp4(name);
}

bool DashSource::is_need_to_wait_seg(const std::string &name) const
{
    // Once the upstream side is gone or the recording is finished, no announced segment will be
    // completed, and a request left waiting would never be woken. An empty name is refused so that
    // it cannot match an announced name that is still empty.
    if (m_device == nullptr || m_finished || name.empty()) return false;
    if (m_hls.get_ts_packager() && m_hls.get_ts_packager()->announced_name() == name) return true;
    if (m_hls.get_fmp4_packager() && m_hls.get_fmp4_packager()->announced_name() == name) return true;
    return false;
}
