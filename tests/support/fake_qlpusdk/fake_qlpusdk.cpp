// The test SDK: see fake_qlpusdk.h.  Callbacks are never run under the
// fake's lock, so a callback may call back into the SDK (a logout from a
// device-state event, a stop from a frame).
#include "fake_qlpusdk.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace fake_qlpu {
namespace {

// One login session, held by value in State. The camera is stored as its map key rather than a
// pointer, so each call looks the camera up again and sees a later add_camera for the same
// address. Logout copies the whole record, alarm callback included, to logged_out.
struct Login {
    int32_t id = 0;
    std::string camera;  // ip:port
    QlpuAlarmCallback alarm_cb = nullptr;
    void *alarm_user = nullptr;
};

// What a play or talk thread waits on between its frames: woken once per
// frame, or at once by its stop.
struct Pacer {
    // This mutex belongs to the pacer alone, so a thread sleeping until its next frame does not
    // hold State::mutex and SDK calls go on meanwhile.
    std::mutex mutex;
    std::condition_variable cv;
    std::atomic<bool> stop{false};
    // False when stopped before `due`.
    bool wait_until(std::chrono::steady_clock::time_point due)
    {
        // The predicate makes cv.wait_until return true once stop is set and false when `due`
        // passes, hence the negation. A `due` already in the past returns true at once unless stop
        // is set, so a late thread catches up without sleeping.
        std::unique_lock<std::mutex> lock(mutex);
        return !cv.wait_until(lock, due, [&] { return stop.load(); });
    }
    void halt()
    {
        {
            // Stop is set under the mutex although it is atomic: otherwise a waiter that had just
            // tested the predicate but was not yet asleep would miss the notify and sleep on until
            // `due`.
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        cv.notify_all();
    }
};

// One started play, shared by State::plays and its own thread, so it outlives whichever lets go
// first. The record is guarded by State::mutex; cb and user are set before the thread starts and
// do not change, so the thread reads them without the lock.
struct Play {
    PlayRecord record;
    QlpuRealDataCallback cb = nullptr;
    void *user = nullptr;
    Pacer pacer;
    std::thread thread;
};

// The talk counterpart of Play, with the same sharing and locking. Its record also collects the
// voice data the client feeds in.
struct Talk {
    TalkRecord record;
    QlpuVoiceCallback cb = nullptr;
    void *user = nullptr;
    Pacer pacer;
    std::thread thread;
};

// Everything the fake knows, guarded by mutex. Cameras, presets and focus modes are keyed by
// "ip:port", so they do not depend on a login and outlast a logout.
struct State {
    std::mutex mutex;
    std::map<std::string, Camera> cameras;
    std::map<std::string, std::map<uint64_t, std::string>> presets;
    std::map<std::string, int> focus_mode;
    std::map<int32_t, Login> logins;
    // Sessions moved here by NVX_PU_Logout with their callback, so that fire_stale_alarm can
    // deliver an alarm after the logout.
    std::map<int32_t, Login> logged_out;
    // Stopped plays and talks stay in their maps with active false until reset(), so their records
    // can still be read and deliver_stale_frame can find the old callback.
    std::map<int32_t, std::shared_ptr<Play>> plays;
    std::map<uint64_t, std::shared_ptr<Talk>> talks;
    // Errors queued per SDK function name, taken first in, first out.
    std::map<std::string, std::deque<int>> failures;
    std::vector<Frame> media;
    uint64_t loop_ms = 0;
    // Speed factor of the plays: 2.0 sends a frame due at 1000 ms after 500 ms, and zero or less
    // sends with no waiting at all.
    double pace = 1.0;
    QlpuEventCallback event_cb = nullptr;
    Calls calls;
    // Handles start at 1 because 0 is the failure result. reset() leaves the three counters
    // running, so a handle from before a reset is not given out again.
    int32_t next_login = 1;
    int32_t next_play = 1;
    uint64_t next_talk = 1;
};

State &state()
{
    static State *s = new State;  // never destroyed: SDK threads may outlive static destruction
    return *s;
}

// One error per thread: a failure on a callback's thread does not change what the test's thread
// reads. A successful call leaves the old value in place, so it means something only right after a
// failure.
thread_local int t_last_error = 0;

// Returns 0, the failure value of the int calls and of those that return a handle, so a call can
// end with `return fail(...)` whatever its result type.
int fail(int error)
{
    t_last_error = error;
    return 0;
}

// Takes a queued failure for `function`; 0 when none.  Lock held.
int take_failure(State &s, const char *function)
{
    // A queued 0 is consumed but reads as no failure, so it lets one call through: queueing 0 and
    // then 7 makes the first call succeed and the second fail with 7.
    auto it = s.failures.find(function);
    if (it == s.failures.end() || it->second.empty()) return 0;
    int e = it->second.front();
    it->second.pop_front();
    return e;
}

// The camera key used by every per-camera map. The control socket's commands must name a camera in
// the same form.
std::string key(const std::string &ip, int port)
{
    return ip + ":" + std::to_string(port);
}

// Needs State::mutex held, and the pointer may be used only while it stays held, since it points
// into the cameras map. Null when the login is unknown or its camera is not in the map.
const Camera *camera_of(State &s, int32_t login_id)
{
    auto l = s.logins.find(login_id);
    if (l == s.logins.end()) return nullptr;
    auto c = s.cameras.find(l->second.camera);
    return c == s.cameras.end() ? nullptr : &c->second;
}

// Error numbers of the SDK and their texts.
enum {
    kErrPassword = 2,
    kErrNotLoggedIn = 3,
    kErrBadParam = 17,
    kErrNoDevice = 7,
    kErrChannel = 10015,
};

// Channel ids are the channel number times 100 plus 1. With two channels 101 and 201 pass, 102
// fails on the remainder and 301 on the count; the lower bound is needed because 1 also leaves
// remainder 1.
bool valid_channel(const Camera &c, uint64_t channel)
{
    if (channel < 101 || channel % 100 != 1) return false;
    return static_cast<int>(channel / 100) <= c.channels;
}

// Body of a play's thread. The shared_ptr is taken by value so that the Play lives until the
// thread ends, even when it was detached or reset() has emptied the map.
void run_play(std::shared_ptr<Play> play)
{
    State &s = state();
    std::vector<Frame> media;
    uint64_t loop_ms = 0;
    double pace = 1;
    {
        // The start call still holds this lock while it creates the thread, so no frame is sent
        // before play->thread is assigned and the play is in the map. The media is copied, so a
        // later set_media or set_pace affects only plays started after it.
        std::lock_guard<std::mutex> lock(s.mutex);
        media = s.media;
        loop_ms = s.loop_ms;
        pace = s.pace;
    }
    if (media.empty()) return;
    auto start = std::chrono::steady_clock::now();
    uint64_t audio_samples = 0;
    // The stop is tested before each pass and each frame, because with a pace of zero nothing else
    // in the loop would notice it.
    for (uint64_t loop = 0; !play->pacer.stop.load(); ++loop) {
        for (const Frame &f : media) {
            if (play->pacer.stop.load()) return;
            // Media time runs on across passes: with loop_ms 4000, a frame at 40 ms has `at` 8040
            // in the third pass (loop 2).
            uint64_t at = loop * loop_ms + f.at_ms;
            if (pace > 0) {
                // Due times count from the start of the play rather than from the previous frame,
                // so a slow callback delays frames but the delay does not add up.
                auto due = start + std::chrono::microseconds(static_cast<int64_t>(at * 1000 / pace));
                if (!play->pacer.wait_until(due)) return;
            }
            QlpuFrameFields ff;
            ff.media_kind = f.media_kind;
            if (f.media_kind == QLPU_MEDIA_VIDEO) {
                ff.frame_kind = f.key ? 0 : 1;
                ff.video_format = f.video_format;
                ff.width = f.width;
                ff.height = f.height;
                // Video timestamps tick at 90 per millisecond, so a frame at 8040 ms carries
                // 723600. They follow media time and are not scaled by the pace.
                ff.timestamp = at * 90;
            } else {
                ff.audio_type = f.audio_type;
                ff.sample_rate = f.sample_rate;
                // Audio timestamps count samples and are not restarted on a new pass: frames of
                // 1024 samples carry 0, 1024, 2048 and so on.
                ff.timestamp = audio_samples;
                audio_samples += f.samples;
            }
            QlpuFrameInfo info = QlpuWriteFrameInfo(ff);
            // Called without the lock, so the callback can stop this very play. The data and info
            // pointers are to this thread's own copies.
            play->cb(f.data.data(), static_cast<long>(f.data.size()), &info, play->user);
            // Counted only after the callback has returned, so a test that sees the count reach n
            // knows n callbacks are done. The frame whose callback stopped the play is counted
            // too.
            std::lock_guard<std::mutex> lock(s.mutex);
            ++play->record.frames_sent;
        }
        // A loop_ms of 0 plays the media once. The thread then ends, but the record stays active
        // until the client stops the play.
        if (loop_ms == 0) break;
    }
}

// Body of a talk's thread: sends the client one block of device audio every 20 ms until halted.
// The first block goes out at once, and set_pace has no effect here.
void run_talk(std::shared_ptr<Talk> talk)
{
    State &s = state();
    std::vector<uint8_t> block(160, 0xD5);  // 20 ms of A-law silence
    auto next = std::chrono::steady_clock::now();
    while (!talk->pacer.stop.load()) {
        talk->cb(block.data(), static_cast<long>(block.size()), talk->user);
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            ++talk->record.device_audio_sent;
        }
        // Advances from the previous due time, not from now, so the rate stays at 50 blocks a
        // second on average even when a callback runs late.
        next += std::chrono::milliseconds(20);
        if (!talk->pacer.wait_until(next)) return;
    }
}

// Runs `fn` on a thread of its own and waits for it: how the fake delivers
// alarms and events "on the SDK's thread".
template <typename F>
void on_sdk_thread(F fn)
{
    // Because of the join, the fire functions return only when the callback has finished, and the
    // lambdas may capture the caller's locals by reference. The caller must not hold State::mutex,
    // or a callback that calls the SDK would block for good.
    std::thread t(fn);
    t.join();
}

}  // namespace

// Returns the fake to an empty state between tests and ends every running play and talk. After it
// returns, the threads it joined make no more callbacks.
void reset()
{
    State &s = state();
    std::vector<std::shared_ptr<Play>> plays;
    std::vector<std::shared_ptr<Talk>> talks;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // The threads are collected under the lock and joined after it is released: each takes the
        // same lock to count its frame, so joining here would deadlock.
        for (auto &p : s.plays) plays.push_back(p.second);
        for (auto &t : s.talks) talks.push_back(t.second);
        s.cameras.clear();
        s.presets.clear();
        s.focus_mode.clear();
        s.logins.clear();
        s.logged_out.clear();
        s.plays.clear();
        s.talks.clear();
        s.failures.clear();
        s.media.clear();
        s.loop_ms = 0;
        s.pace = 1;
        s.event_cb = nullptr;
        s.calls = Calls();
    }
    for (auto &p : plays) {
        p->pacer.halt();
        // A play that was already stopped has been joined or detached, so its thread is no longer
        // joinable.
        if (p->thread.joinable()) p->thread.join();
    }
    for (auto &t : talks) {
        t->pacer.halt();
        if (t->thread.joinable()) t->thread.join();
    }
}

// Adding a camera with an ip and port already known replaces it, and sessions open on that address
// then see the new settings.
void add_camera(const Camera &camera)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.cameras[key(camera.ip, camera.port)] = camera;
}

void set_media(const std::vector<Frame> &frames, uint64_t loop_ms)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.media = frames;
    s.loop_ms = loop_ms;
}

void set_pace(double speed)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.pace = speed;
}

// Makes the next call of the named function fail before it looks at its arguments. The name must
// be the exported one, such as "NVX_PU_Login"; several errors for one function are used up one per
// call.
void fail_next(const std::string &function, int error)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.failures[function].push_back(error);
}

// Shared by the live and stale alarms; the pointer to member picks the session table. False when
// the login is not in that table or registered no callback.
static bool fire_alarm_from(std::map<int32_t, Login> State::*table, int32_t login_id, int32_t alarm_type)
{
    State &s = state();
    QlpuAlarmCallback cb = nullptr;
    void *user = nullptr;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = (s.*table).find(login_id);
        if (it == (s.*table).end() || !it->second.alarm_cb) return false;
        // Callback and user pointer are copied out so the lock can be dropped before the callback
        // runs; a logout made from inside it would otherwise wait on this lock forever.
        cb = it->second.alarm_cb;
        user = it->second.alarm_user;
    }
    on_sdk_thread([&] {
        QlpuAlarmReport report{};
        report.channel_id = 101;
        report.alarm_type = alarm_type;
        report.alarm_state = 1;
        cb(&report, user);
    });
    return true;
}

bool fire_alarm(int32_t login_id, int32_t alarm_type)
{
    return fire_alarm_from(&State::logins, login_id, alarm_type);
}

bool fire_stale_alarm(int32_t login_id, int32_t alarm_type)
{
    return fire_alarm_from(&State::logged_out, login_id, alarm_type);
}

// Events go to the single process-wide callback, unlike alarms, which belong to a login. False
// when none is registered; the ids are passed on unchecked.
bool fire_event(int32_t event_type, uint64_t identify_id, uint64_t channel_id)
{
    State &s = state();
    QlpuEventCallback cb = nullptr;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        cb = s.event_cb;
    }
    if (!cb) return false;
    on_sdk_thread([&] {
        QlpuEventRecord ev{};
        ev.event_type = event_type;
        ev.identify_id = identify_id;
        ev.channel_id = channel_id;
        cb(&ev);
    });
    return true;
}

// Hands a stopped play's callback one more frame, as if it had still been on its way when the stop
// returned. False while the play is active, for an unknown handle or when there is no media.
bool deliver_stale_frame(int32_t play_handle)
{
    State &s = state();
    std::shared_ptr<Play> play;
    Frame frame;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = s.plays.find(play_handle);
        if (it == s.plays.end() || it->second->record.active || s.media.empty()) return false;
        play = it->second;
        // The first frame of the media set now, which may differ from what the play was sending.
        // It is copied because the callback runs after the lock is released.
        frame = s.media.front();
    }
    on_sdk_thread([&] {
        QlpuFrameFields ff;
        ff.media_kind = frame.media_kind;
        ff.frame_kind = frame.key ? 0 : 1;
        ff.video_format = frame.video_format;
        ff.width = frame.width;
        ff.height = frame.height;
        ff.audio_type = frame.audio_type;
        ff.sample_rate = frame.sample_rate;
        QlpuFrameInfo info = QlpuWriteFrameInfo(ff);
        play->cb(frame.data.data(), static_cast<long>(frame.data.size()), &info, play->user);
    });
    return true;
}

// A snapshot in handle order, which is also start order, with stopped plays included; check each
// record's active flag to tell them apart.
std::vector<PlayRecord> plays()
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::vector<PlayRecord> out;
    for (auto &p : s.plays) out.push_back(p.second->record);
    return out;
}

std::vector<TalkRecord> talks()
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::vector<TalkRecord> out;
    for (auto &t : s.talks) out.push_back(t.second->record);
    return out;
}

Calls calls()
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.calls;
}

// Only the sessions open now, lowest id first; a logout takes its id off this list.
std::vector<int32_t> logins()
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::vector<int32_t> out;
    for (auto &l : s.logins) out.push_back(l.first);
    return out;
}

// Replaces the camera's whole list. A number given twice keeps the last name.
void set_presets(const std::string &ip, int port, const std::vector<std::pair<uint64_t, std::string>> &presets)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto &m = s.presets[key(ip, port)];
    m.clear();
    for (auto &p : presets) m[p.first] = p.second;
}

std::vector<std::pair<uint64_t, std::string>> presets(const std::string &ip, int port)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::vector<std::pair<uint64_t, std::string>> out;
    for (auto &p : s.presets[key(ip, port)]) out.push_back(p);
    return out;
}


// ---- scripts and the control socket (for a fake in another process) ----

namespace {

// Exactly eight characters with no terminating zero, so it must be handled with its size and never
// as a C string.
const char kMagic[8] = {'Q', 'L', 'P', 'U', 'S', 'C', 'R', '1'};

// Builds a script in memory with numbers in the machine's own byte order, so it is meant to be
// read on a machine of the same order. Strings carry a 32-bit length first and may therefore hold
// zero bytes, which the frame data relies on.
struct Writer {
    std::string out;
    void u32(uint32_t v) { out.append(reinterpret_cast<const char *>(&v), 4); }
    void i32(int32_t v) { out.append(reinterpret_cast<const char *>(&v), 4); }
    void u64(uint64_t v) { out.append(reinterpret_cast<const char *>(&v), 8); }
    void str(const std::string &v)
    {
        u32(static_cast<uint32_t>(v.size()));
        out += v;
    }
};

// Reads back what Writer wrote. A short read clears ok, and nothing sets it again, so load_script
// can read many fields and test once at the end. It keeps a reference: the string must outlive the
// reader.
struct Reader {
    const std::string &in;
    size_t at = 0;
    bool ok = true;
    template <typename T>
    T num()
    {
        T v{};
        // `at` never passes the end of the input, so this subtraction cannot wrap. Comparing `at +
        // sizeof v` would give the same result here, but for the lengths in bytes() the
        // subtraction also avoids overflow.
        if (in.size() - at < sizeof v) {
            ok = false;
            return v;
        }
        std::memcpy(&v, in.data() + at, sizeof v);
        at += sizeof v;
        return v;
    }
    std::string bytes(size_t n)
    {
        if (!ok || in.size() - at < n) {
            ok = false;
            return std::string();
        }
        std::string v = in.substr(at, n);
        at += n;
        return v;
    }
    // If the length itself is cut off, num() returns 0 and clears ok, and bytes() then returns an
    // empty string.
    std::string str() { return bytes(num<uint32_t>()); }
};

// The lowest open login id of the camera, or 0 when it has none. The lock is released on return,
// which fire_alarm and fire_event need, as they take it themselves.
int32_t login_of_camera(const std::string &camera)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (auto &l : s.logins)
        if (l.second.camera == camera) return l.first;
    return 0;
}

// Each datagram is one command: "alarm" or "event", the camera as ip:port, then a type number.
// Commands for a camera without an open login, and unknown words, are dropped silently.
void control_loop(int fd)
{
    char buf[512];
    for (;;) {
        // One byte is kept back for the terminating zero, so at most 511 bytes of a datagram are
        // used.
        ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
        if (n <= 0) continue;
        buf[n] = 0;
        std::istringstream line(buf);
        std::string what, camera;
        int type = 0;
        line >> what >> camera >> type;
        const int32_t login = login_of_camera(camera);
        if (what == "alarm" && login > 0)
            fire_alarm(login, type);
        else if (what == "event" && login > 0)
            fire_event(type, static_cast<uint64_t>(login), 101);
    }
}

// Sets up a fake that runs inside another program, where the test cannot call it directly. Both
// init calls run it before taking State::mutex, because load_script takes that mutex itself and it
// is not recursive.
void start_from_environment()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // The script is loaded before the socket exists, so a command cannot arrive ahead of the
        // cameras.
        if (const char *script = std::getenv("FAKE_QLPUSDK_SCRIPT")) load_script(script);
        const char *control = std::getenv("FAKE_QLPUSDK_CONTROL");
        // sun_path must also hold the terminating zero, so a path as long as the array is refused;
        // this bounds the strcpy below.
        if (!control || std::strlen(control) >= sizeof(sockaddr_un::sun_path)) return;
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, control);
        // A socket file left by an earlier run would make bind fail with "address in use".
        unlink(control);
        if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            close(fd);
            return;
        }
        // The thread owns the descriptor from here and runs until the process ends.
        std::thread(control_loop, fd).detach();
    });
}

}  // namespace

// Turns the tests' media into SDK frames. H.264 entries become video of the given size; every
// other kind is sent as audio.
std::vector<Frame> frames_of(const std::vector<qorv::test::MediaFrame> &media, int width, int height)
{
    std::vector<Frame> frames;
    frames.reserve(media.size());
    for (const qorv::test::MediaFrame &m : media) {
        Frame f;
        f.data = m.data;
        f.at_ms = m.timestamp_ms;
        if (m.kind == qorv::test::MediaKind::H264) {
            f.media_kind = QLPU_MEDIA_VIDEO;
            f.key = m.key;
            f.width = width;
            f.height = height;
        } else {
            f.media_kind = QLPU_MEDIA_AUDIO;
            f.audio_type = 37;  // AAC
            f.sample_rate = 16000;
            // One AAC frame of 1024 samples at 16000 Hz lasts 64 ms; run_play advances its audio
            // timestamps by this count.
            f.samples = 1024;
        }
        frames.push_back(std::move(f));
    }
    return frames;
}

// Writes the file that load_script reads. The format has no field names, so the order and width of
// each write here must match the reads there; change both together.
int write_script(const std::string &path, const std::vector<Camera> &cameras, const std::vector<Frame> &frames,
                 uint64_t loop_ms)
{
    Writer w;
    w.out.append(kMagic, sizeof kMagic);
    w.u32(static_cast<uint32_t>(cameras.size()));
    for (const Camera &c : cameras) {
        w.str(c.ip);
        w.str(c.user);
        w.str(c.password);
        w.str(c.name);
        w.str(c.model);
        w.str(c.identity);
        w.str(c.firmware);
        w.i32(c.port);
        w.i32(c.channels);
        w.i32(c.audio_encode_mode);
        w.i32(c.audio_rate_code);
        for (uint64_t r : c.frame_rate) w.u64(r);
    }
    w.u64(loop_ms);
    w.u32(static_cast<uint32_t>(frames.size()));
    for (const Frame &f : frames) {
        w.i32(f.media_kind);
        w.i32(f.key ? 1 : 0);
        w.i32(f.video_format);
        w.i32(f.width);
        w.i32(f.height);
        w.i32(f.audio_type);
        w.i32(f.sample_rate);
        w.u32(f.samples);
        w.u64(f.at_ms);
        w.str(std::string(f.data.begin(), f.data.end()));
    }
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(w.out.data(), static_cast<std::streamsize>(w.out.size()));
    return file.good() ? 0 : -1;
}

// Adds the script's cameras to those already known and replaces the media. Returns -1 for a file
// that cannot be opened, has another magic or is cut short.
int load_script(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) return -1;
    std::stringstream ss;
    ss << file.rdbuf();
    const std::string in = ss.str();
    Reader r{in};
    if (r.bytes(sizeof kMagic) != std::string(kMagic, sizeof kMagic)) return -1;
    std::vector<Camera> cameras;
    const uint32_t ncam = r.num<uint32_t>();
    // Testing ok on every turn ends the loop at the first short read, so a huge count in a damaged
    // file does not keep it running.
    for (uint32_t i = 0; r.ok && i < ncam; ++i) {
        Camera c;
        c.ip = r.str();
        c.user = r.str();
        c.password = r.str();
        c.name = r.str();
        c.model = r.str();
        c.identity = r.str();
        c.firmware = r.str();
        c.port = r.num<int32_t>();
        c.channels = r.num<int32_t>();
        c.audio_encode_mode = r.num<int32_t>();
        c.audio_rate_code = r.num<int32_t>();
        for (uint64_t &rate : c.frame_rate) rate = r.num<uint64_t>();
        cameras.push_back(c);
    }
    const uint64_t loop_ms = r.num<uint64_t>();
    std::vector<Frame> frames;
    const uint32_t nframes = r.num<uint32_t>();
    for (uint32_t i = 0; r.ok && i < nframes; ++i) {
        Frame f;
        f.media_kind = r.num<int32_t>();
        f.key = r.num<int32_t>() != 0;
        f.video_format = r.num<int32_t>();
        f.width = r.num<int32_t>();
        f.height = r.num<int32_t>();
        f.audio_type = r.num<int32_t>();
        f.sample_rate = r.num<int32_t>();
        f.samples = r.num<uint32_t>();
        f.at_ms = r.num<uint64_t>();
        const std::string data = r.str();
        f.data.assign(data.begin(), data.end());
        frames.push_back(std::move(f));
    }
    // Nothing has touched the shared state up to here, so a cut-off script leaves the cameras and
    // media as they were.
    if (!r.ok) return -1;
    for (const Camera &c : cameras) add_camera(c);
    set_media(frames, loop_ms);
    return 0;
}

// Test side of control_loop: sends one command as one datagram. A result of 0 means it was queued
// on the socket, not that the callback has already run.
int send_control(const std::string &socket_path, const std::string &line)
{
    if (socket_path.size() >= sizeof(sockaddr_un::sun_path)) return -1;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket_path.c_str());
    ssize_t n = sendto(fd, line.data(), line.size(), 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    close(fd);
    return n == static_cast<ssize_t>(line.size()) ? 0 : -1;
}

}  // namespace fake_qlpu

using namespace fake_qlpu;

// C linkage keeps the names unmangled so they can be found by plain name, and default visibility
// exports them even in a build that hides symbols.
#define FAKE_QLPU_EXPORT extern "C" __attribute__((visibility("default")))

// Common head of the calls on a login: a queued failure, then the login.
#define FAKE_QLPU_ENTER(name)                                   \
    State &s = state();                                         \
    std::unique_lock<std::mutex> lock(s.mutex);                 \
    if (int e_ = take_failure(s, name)) return fail(e_);

// Use after FAKE_QLPU_ENTER, whose `s` it needs and whose lock keeps `cam` valid until the
// function returns.
#define FAKE_QLPU_CAMERA(login)                                 \
    const Camera *cam = camera_of(s, login);                    \
    if (!cam) return fail(kErrNotLoggedIn);

FAKE_QLPU_EXPORT int NVX_PU_InitEx(int mode, const char *listen_ip, int listen_port, int tls_port,
                                   QlpuCertRecord *cert)
{
    start_from_environment();
    FAKE_QLPU_ENTER("NVX_PU_InitEx");
    // Counted after the queued-failure check, so a call failed by fail_next is not counted, while
    // one refused for its arguments below is counted and its values recorded.
    ++s.calls.init_ex;
    if (cert) s.calls.cert = *cert;
    s.calls.listen_ip = listen_ip ? listen_ip : "";
    s.calls.listen_port = listen_port;
    return mode == 1 && tls_port > 0 ? 1 : fail(kErrBadParam);
}

FAKE_QLPU_EXPORT int NVX_PU_Init(int mode, const char *listen_ip, int listen_port)
{
    start_from_environment();
    FAKE_QLPU_ENTER("NVX_PU_Init");
    ++s.calls.init;
    s.calls.listen_ip = listen_ip ? listen_ip : "";
    s.calls.listen_port = listen_port;
    return mode == 1 ? 1 : fail(kErrBadParam);
}

// Does nothing to the state: logins, plays and records stay readable until reset().
FAKE_QLPU_EXPORT int NVX_PU_Cleanup()
{
    return 1;
}

// Keeps one callback for the whole process; a new one replaces the old, and null makes fire_event
// return false.
FAKE_QLPU_EXPORT int NVX_PU_EventStatesCallBack(QlpuEventCallback cb)
{
    FAKE_QLPU_ENTER("NVX_PU_EventStatesCallBack");
    s.event_cb = cb;
    return 1;
}

FAKE_QLPU_EXPORT int NVX_PU_WriteLogToFile(int level, const char *path, int file_count, int file_size)
{
    FAKE_QLPU_ENTER("NVX_PU_WriteLogToFile");
    s.calls.log_level = level;
    s.calls.log_path = path ? path : "";
    return 1;
}

FAKE_QLPU_EXPORT int NVX_PU_GetLastError()
{
    return t_last_error;
}

// Codes 15, 10109, 10115 and 10116 are not raised by any call here on its own; they appear only
// when queued through fail_next.
FAKE_QLPU_EXPORT const char *NVX_PU_GetErrorMsg(int code)
{
    switch (code) {
    case 0: return "no error";
    case kErrPassword: return "user name or password error";
    case kErrNotLoggedIn: return "not logged in";
    case kErrNoDevice: return "cannot connect to the device";
    case kErrBadParam: return "parameter error";
    case 15: return "stream limit reached";
    case kErrChannel: return "channel error";
    case 10109: return "device busy";
    case 10114: return "stream not supported";
    case 10115: return "preset is the guard position";
    case 10116: return "preset is used by a patrol";
    default: return "unknown error";
    }
}

FAKE_QLPU_EXPORT int32_t NVX_PU_Login(const char *ip, int port, const char *user, const char *password)
{
    FAKE_QLPU_ENTER("NVX_PU_Login");
    ++s.calls.logins;
    // An unknown address fails with kErrNoDevice before the credentials are looked at, so a wrong
    // password is reported only for a known camera.
    auto it = s.cameras.find(key(ip ? ip : "", port));
    if (it == s.cameras.end()) return fail(kErrNoDevice);
    // The null tests must come first, since comparing a std::string with a null pointer is
    // undefined.
    if (!user || !password || it->second.user != user || it->second.password != password)
        return fail(kErrPassword);
    Login l;
    l.id = s.next_login++;
    l.camera = it->first;
    s.logins[l.id] = l;
    return l.id;
}

// Ends the session but not its plays or talks. Their stop calls compare the login id with the
// record and do not look the session up, so they still work afterwards.
FAKE_QLPU_EXPORT int NVX_PU_Logout(int32_t login_id)
{
    FAKE_QLPU_ENTER("NVX_PU_Logout");
    auto it = s.logins.find(login_id);
    if (it == s.logins.end()) return fail(kErrNotLoggedIn);
    ++s.calls.logouts;
    s.logged_out[login_id] = it->second;
    s.logins.erase(it);
    return 1;
}

FAKE_QLPU_EXPORT int NVX_PU_GetDeviceInfo(int32_t login_id, QlpuDeviceInfo *info)
{
    FAKE_QLPU_ENTER("NVX_PU_GetDeviceInfo");
    FAKE_QLPU_CAMERA(login_id);
    if (!info) return fail(kErrBadParam);
    // snprintf cuts a long value to the size of the field and still terminates it.
    std::snprintf(info->name, sizeof info->name, "%s", cam->name.c_str());
    std::snprintf(info->model, sizeof info->model, "%s", cam->model.c_str());
    std::snprintf(info->identity, sizeof info->identity, "%s", cam->identity.c_str());
    std::snprintf(info->firmware, sizeof info->firmware, "%s", cam->firmware.c_str());
    return 1;
}

FAKE_QLPU_EXPORT int NVX_PU_AlarmInfoStatesCallBack(int32_t login_id, QlpuAlarmCallback cb, void *user)
{
    FAKE_QLPU_ENTER("NVX_PU_AlarmInfoStatesCallBack");
    auto it = s.logins.find(login_id);
    if (it == s.logins.end()) return fail(kErrNotLoggedIn);
    it->second.alarm_cb = cb;
    it->second.alarm_user = user;
    return 1;
}

FAKE_QLPU_EXPORT int NVX_PU_Reboot(int32_t login_id)
{
    FAKE_QLPU_ENTER("NVX_PU_Reboot");
    FAKE_QLPU_CAMERA(login_id);
    ++s.calls.reboots;
    return 1;
}

FAKE_QLPU_EXPORT int NVX_PU_GetVideoStreamInfo(int32_t login_id, QlpuVideoStreamInfo *info)
{
    FAKE_QLPU_ENTER("NVX_PU_GetVideoStreamInfo");
    FAKE_QLPU_CAMERA(login_id);
    if (!info) return fail(kErrBadParam);
    // The channel is the caller's input inside `info`. It is recorded before the check, so tests
    // also see the channels that were refused.
    s.calls.stream_info_channels.push_back(info->channel);
    if (!valid_channel(*cam, info->channel)) return fail(kErrChannel);
    for (int i = 0; i < 3; ++i) {
        info->streams[i].frame_rate = cam->frame_rate[i];
        // Stream 0 is the large picture, 320x240; streams 1 and 2 are both 176x144. Only the frame
        // rates come from the camera.
        info->streams[i].width = i == 0 ? 320 : 176;
        info->streams[i].height = i == 0 ? 240 : 144;
        info->streams[i].codec = 96;
    }
    return 1;
}

// Registers the play and starts its thread, then returns the handle. The callback may run before
// the caller has stored that handle, as frames can flow as soon as the lock is released.
FAKE_QLPU_EXPORT int32_t NVX_PU_RealPlay_V30(int32_t login_id, QlpuRealPlayRequest *req, QlpuRealPlayExtra *extra,
                                             QlpuRealDataCallback cb, void *user)
{
    FAKE_QLPU_ENTER("NVX_PU_RealPlay_V30");
    FAKE_QLPU_CAMERA(login_id);
    if (!req || !cb) return fail(kErrBadParam);
    if (!valid_channel(*cam, req->channel)) return fail(kErrChannel);
    if (req->stream_type < 0 || req->stream_type > 2) return fail(10114);
    auto play = std::make_shared<Play>();
    play->record.handle = s.next_play++;
    play->record.login_id = login_id;
    play->record.request = *req;
    play->record.active = true;
    play->cb = cb;
    play->user = user;
    s.plays[play->record.handle] = play;
    // Started with the lock held: run_play needs the lock first, so a stop made from the very
    // first callback finds the thread member already set.
    play->thread = std::thread(run_play, play);
    return play->record.handle;
}

// Marks the play stopped, wakes its thread and waits for it to end, so no frame follows the
// return. Called from the play's own callback, it returns without waiting and the thread ends
// after that callback.
FAKE_QLPU_EXPORT int NVX_PU_StopRealPlay(int32_t login_id, int32_t play_handle)
{
    std::shared_ptr<Play> play;
    {
        // The inner block limits the lock to the lookup; holding it through the join would
        // deadlock with the thread counting its last frame.
        FAKE_QLPU_ENTER("NVX_PU_StopRealPlay");
        auto it = s.plays.find(play_handle);
        if (it == s.plays.end() || !it->second->record.active || it->second->record.login_id != login_id)
            return fail(kErrBadParam);
        play = it->second;
        // Cleared under the lock, so of two stops for one handle only the first succeeds and only
        // that one touches the thread.
        play->record.active = false;
    }
    play->pacer.halt();
    // A stop from inside the play's own callback cannot wait for itself.
    if (play->thread.get_id() == std::this_thread::get_id())
        play->thread.detach();
    else if (play->thread.joinable())
        play->thread.join();
    return 1;
}

FAKE_QLPU_EXPORT int NVX_PU_GetAudioStreamInfo(int32_t login_id, QlpuAudioStreamInfo *info)
{
    FAKE_QLPU_ENTER("NVX_PU_GetAudioStreamInfo");
    FAKE_QLPU_CAMERA(login_id);
    if (!info) return fail(kErrBadParam);
    s.calls.audio_info_channels.push_back(info->channel);
    if (!valid_channel(*cam, info->channel)) return fail(kErrChannel);
    info->encode_mode = cam->audio_encode_mode;
    info->rate_code = cam->audio_rate_code;
    info->enable_type = 1;
    info->input_volume = 50;
    info->output_volume = 50;
    return 1;
}

// Unlike run_play, run_talk sends its first block without taking the lock, so the voice callback
// can run while this call is still returning. An SDK call made from it waits until the talk is
// registered.
FAKE_QLPU_EXPORT uint64_t NVX_PU_StartVoiceTB(int32_t login_id, QlpuVoiceTalkRequest *req, QlpuVoiceCallback cb,
                                              void *user)
{
    FAKE_QLPU_ENTER("NVX_PU_StartVoiceTB");
    FAKE_QLPU_CAMERA(login_id);
    if (!req || !cb) return fail(kErrBadParam);
    if (!valid_channel(*cam, req->channel)) return fail(kErrChannel);
    auto talk = std::make_shared<Talk>();
    talk->record.handle = s.next_talk++;
    talk->record.login_id = login_id;
    talk->record.request = *req;
    talk->record.active = true;
    talk->cb = cb;
    talk->user = user;
    s.talks[talk->record.handle] = talk;
    talk->thread = std::thread(run_talk, talk);
    return talk->record.handle;
}

FAKE_QLPU_EXPORT int NVX_PU_FeedVoiceData(int32_t login_id, uint64_t talk_handle, const uint8_t *data, long len,
                                          int encode_mode)
{
    FAKE_QLPU_ENTER("NVX_PU_FeedVoiceData");
    auto it = s.talks.find(talk_handle);
    if (it == s.talks.end() || !it->second->record.active || it->second->record.login_id != login_id)
        return fail(kErrBadParam);
    if (!data || len <= 0) return fail(kErrBadParam);
    // Voice bytes from all feeds are joined, while encode_modes gets one entry per call: two feeds
    // of 160 bytes leave 320 bytes and two modes.
    auto &rec = it->second->record;
    rec.voice.insert(rec.voice.end(), data, data + len);
    rec.encode_modes.push_back(encode_mode);
    // A fake in another process shows the voice input in a file.
    if (const char *file = std::getenv("FAKE_QLPUSDK_VOICE_FILE")) {
        // Opened for appending and closed again on every feed, so the test can read the data while
        // this process is still running.
        std::ofstream out(file, std::ios::binary | std::ios::app);
        out.write(reinterpret_cast<const char *>(data), len);
    }
    return 1;
}

// Works as NVX_PU_StopRealPlay does, including the detach when the talk's own callback makes the
// call.
FAKE_QLPU_EXPORT int NVX_PU_StopVoiceTB(int32_t login_id, uint64_t talk_handle)
{
    std::shared_ptr<Talk> talk;
    {
        FAKE_QLPU_ENTER("NVX_PU_StopVoiceTB");
        auto it = s.talks.find(talk_handle);
        if (it == s.talks.end() || !it->second->record.active || it->second->record.login_id != login_id)
            return fail(kErrBadParam);
        talk = it->second;
        talk->record.active = false;
    }
    talk->pacer.halt();
    if (talk->thread.get_id() == std::this_thread::get_id())
        talk->thread.detach();
    else if (talk->thread.joinable())
        talk->thread.join();
    return 1;
}

FAKE_QLPU_EXPORT int NVX_PU_PTZControl(int32_t login_id, QlpuPtzControl *ctl)
{
    FAKE_QLPU_ENTER("NVX_PU_PTZControl");
    FAKE_QLPU_CAMERA(login_id);
    if (!ctl) return fail(kErrBadParam);
    // Recorded before the channel is checked, so a command for a bad channel fails but still shows
    // in calls().
    s.calls.ptz.push_back(*ctl);
    return valid_channel(*cam, ctl->channel) ? 1 : fail(kErrChannel);
}

FAKE_QLPU_EXPORT int NVX_PU_PTZ_Preset(int32_t login_id, QlpuPtzPreset *preset)
{
    FAKE_QLPU_ENTER("NVX_PU_PTZ_Preset");
    FAKE_QLPU_CAMERA(login_id);
    if (!preset) return fail(kErrBadParam);
    s.calls.presets.push_back(*preset);
    if (!valid_channel(*cam, preset->channel)) return fail(kErrChannel);
    // Keyed by camera, so every login to it shares one list, which is also the one set_presets
    // fills and presets() returns.
    auto &m = s.presets[key(cam->ip, cam->port)];
    switch (preset->op) {
    // Op 1 stores or renames, 3 deletes and 4 only requires that the preset exists. strnlen is
    // needed because a name filling the whole field may have no terminating zero.
    case 1: m[preset->number] = std::string(preset->name, strnlen(preset->name, sizeof preset->name)); return 1;
    case 3: return m.erase(preset->number) ? 1 : fail(kErrBadParam);
    case 4: return m.count(preset->number) ? 1 : fail(kErrBadParam);
    default: return fail(kErrBadParam);
    }
}

// Returns one page of the list. Indexes count positions from 1 in order of preset number, not the
// numbers themselves, and a page spans at most ten: 1 to 10 is accepted, 1 to 11 refused.
FAKE_QLPU_EXPORT int NVX_PU_PTZ_GetPresetList(int32_t login_id, QlpuPresetList *list)
{
    FAKE_QLPU_ENTER("NVX_PU_PTZ_GetPresetList");
    FAKE_QLPU_CAMERA(login_id);
    if (!list) return fail(kErrBadParam);
    s.calls.preset_list_requests.push_back(*list);
    if (!valid_channel(*cam, list->channel) || list->first_index < 1 || list->last_index < list->first_index ||
        list->last_index - list->first_index >= 10)
        return fail(kErrBadParam);
    auto &m = s.presets[key(cam->ip, cam->port)];
    // The full count, not the page's, tells the caller whether to ask on: with 12 presets, asking
    // for 11 to 20 fills slots 0 and 1 and reports 12.
    list->total = m.size();
    // Slots past the end of the list stay zeroed, so nothing from the caller's buffer is mistaken
    // for a preset.
    std::memset(list->entries, 0, sizeof list->entries);
    uint64_t index = 1;
    int slot = 0;
    for (auto &p : m) {
        if (index >= list->first_index && index <= list->last_index) {
            list->entries[slot].number = p.first;
            std::strncpy(list->entries[slot].name, p.second.c_str(), sizeof list->entries[slot].name);
            ++slot;
        }
        ++index;
    }
    return 1;
}

FAKE_QLPU_EXPORT int NVX_PU_GetPTZCurrentLocation(int32_t login_id, QlpuPtzLocation *loc)
{
    FAKE_QLPU_ENTER("NVX_PU_GetPTZCurrentLocation");
    FAKE_QLPU_CAMERA(login_id);
    return loc ? 1 : fail(kErrBadParam);
}

FAKE_QLPU_EXPORT int NVX_PU_SetPTZFocusModeV20(int32_t login_id, QlpuFocusMode *mode)
{
    FAKE_QLPU_ENTER("NVX_PU_SetPTZFocusModeV20");
    FAKE_QLPU_CAMERA(login_id);
    if (!mode) return fail(kErrBadParam);
    s.calls.focus_set.push_back(*mode);
    if (!valid_channel(*cam, mode->channel)) return fail(kErrChannel);
    s.focus_mode[key(cam->ip, cam->port)] = mode->mode;
    return 1;
}

FAKE_QLPU_EXPORT int NVX_PU_GetPTZFocusModeV20(int32_t login_id, QlpuFocusMode *mode)
{
    FAKE_QLPU_ENTER("NVX_PU_GetPTZFocusModeV20");
    FAKE_QLPU_CAMERA(login_id);
    if (!mode) return fail(kErrBadParam);
    s.calls.focus_get.push_back(*mode);
    if (!valid_channel(*cam, mode->channel)) return fail(kErrChannel);
    // A camera whose focus mode was never set reads as 0, since the map creates the entry on first
    // use.
    mode->mode = s.focus_mode[key(cam->ip, cam->port)];
    return 1;
}
