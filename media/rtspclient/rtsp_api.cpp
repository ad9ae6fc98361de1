#include "rtsp_api.h"

#include <algorithm>
#include <string>

#include "base/tolm_log.h"
#include "core/rtsp_core.h"

using qorv::rtsplib::Callbacks;
using qorv::rtsplib::ClientStart;
using qorv::rtsplib::FrameSlot;
using qorv::rtsplib::CoreOptions;
using qorv::rtsplib::RtspClient;
using qorv::rtsplib::RtspCore;
using qorv::rtsplib::RtspHost;

namespace {

const char *kVersion = "Orimedia-rtsp v1.0.5.20240328";

std::string text(const char *s) { return s ? std::string(s) : std::string(); }

// The library's levels (0 trace .. 5 fatal, 6 and negative silent) on the
// framework logger's (4 debug .. 1 error, 0 none).
int framework_level(int level)
{
    if (level < 0 || level >= 6) return TOLM_LOG_LEVEL_NOLOG;
    if (level <= 1) return TOLM_LOG_LEVEL_DEBUG;
    if (level == 2) return TOLM_LOG_LEVEL_INFO;
    if (level == 3) return TOLM_LOG_LEVEL_WARN;
    return TOLM_LOG_LEVEL_ERROR;
}

template <class F>
int with_client(void *handle, F fn)
{
    std::shared_ptr<RtspClient> c = RtspCore::instance().find(handle);
    if (!c) return RTSP_ERR_HANDLE;
    return fn(*c);
}

template <class F>
int steer(void *handle, F fn)
{
    return with_client(handle, [&](RtspClient &c) { return c.running() ? fn(c) : RTSP_ERR_HANDLE; });
}

}  // namespace

void *RTSP_ConnectOn(RtspHost *host, const char *url, const char *user, const char *password,
                     const char *transport, int mode, const char *start_clock)
{
    ClientStart s;
    s.url = text(url);
    s.user = text(user);
    s.password = text(password);
    s.udp = text(transport) == "udp";
    s.mode = mode;
    s.start_clock = text(start_clock);
    return RtspCore::instance().connect(s, host);
}

extern "C" {

const char *RTSP_GetVersion(void) { return kVersion; }

int RTSP_Init(int level, const char *log_dir, const char *log_name)
{
    return RTSP_InitWithWorkers(level, log_dir, log_name, 0);
}

int RTSP_InitWithWorkers(int level, const char *log_dir, const char *log_name, int workers)
{
    if (RtspCore::instance().initialised()) return 0;
    if (g_tolm_log) {
        const std::string dir = text(log_dir), name = text(log_name);
        if (!dir.empty() && !name.empty()) {
            g_tolm_log->set_log_level(framework_level(level));
            g_tolm_log->set_log_path(dir.c_str());
            // The logger names its daily files itself ("<name>_<date>_<n>.log"),
            // so it is given the name without its extension.
            const size_t dot = name.rfind('.');
            const std::string base = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
            g_tolm_log->set_log_extra_name(base.c_str());
            // A logger that writes to the console only starts writing the
            // file too; one that writes a file already keeps its mode.
            if (g_tolm_log->get_log_mode() == TOLM_LOG_MODE_CONSOLE) g_tolm_log->set_log_mode(TOLM_LOG_MODE_BOTH);
        } else if (level < 0) {
            g_tolm_log->set_log_level(TOLM_LOG_LEVEL_NOLOG);
        }
    }
    CoreOptions options;
    options.client.session.user_agent = kVersion;
    // A count asked for is held to the bound of the library's own.
    options.workers = workers > 0 ? std::min(workers, options.max_workers) : 0;
    return RtspCore::instance().init(options);
}

int RTSP_UnInit(void) { return RtspCore::instance().uninit(); }

void *RTSP_Connect(const char *url, const char *user, const char *password, const char *transport, int mode,
                   const char *start_clock)
{
    return RTSP_ConnectOn(nullptr, url, user, password, transport, mode, start_clock);
}

int RTSP_RegisteCallback(void *handle, RTSP_EventCallback event, RTSP_FrameCallback frame, void *user)
{
    return with_client(handle, [&](RtspClient &c) {
        Callbacks cb;
        cb.event = event;
        cb.frame = frame;
        cb.user = user;
        c.set_callbacks(cb, FrameSlot::OneTimeStamp);
        return 0;
    });
}

int RTSP_RegisteCallback_V2(void *handle, RTSP_EventCallback event, RTSP_CommandCallback command,
                            RTSP_FrameCallback frame, RTSP_LoopTaskCallback loop, void *user)
{
    return with_client(handle, [&](RtspClient &c) {
        Callbacks cb;
        cb.event = event;
        cb.command = command;
        cb.frame = frame;
        cb.loop = loop;
        cb.user = user;
        c.set_callbacks(cb, FrameSlot::OneTimeStamp);
        return 0;
    });
}

int RTSP_RegisteCallback_V3(void *handle, RTSP_EventCallback event, RTSP_CommandCallback command,
                            RTSP_FrameCallbackV2 frame, RTSP_LoopTaskCallback loop, void *user)
{
    return with_client(handle, [&](RtspClient &c) {
        Callbacks cb;
        cb.event = event;
        cb.command = command;
        cb.frame_v2 = frame;
        cb.loop = loop;
        cb.user = user;
        c.set_callbacks(cb, FrameSlot::TwoTimeStamps);
        return 0;
    });
}

int RTSP_GetReplyCode(void *handle)
{
    std::shared_ptr<RtspClient> c = RtspCore::instance().find(handle);
    return c ? c->reply_code() : 0;
}

int RTSP_GetTalkAudioMeta(void *handle, int *sample_rate, int *channels, int *codec)
{
    return with_client(handle, [&](RtspClient &c) { return c.talk_meta(sample_rate, channels, codec); });
}

int RTSP_GetMediaMetaData(void *handle, RtspMediaMetaData *out)
{
    return with_client(handle, [&](RtspClient &c) { return c.media_meta(out); });
}

int RTSP_EnableRtspHeartBeat(void *handle, int enable)
{
    return with_client(handle, [&](RtspClient &c) {
        c.enable_keepalive(enable != 0);
        return 0;
    });
}

int RTSP_PushAudioFrame(void *handle, const unsigned char *data, int len, unsigned int ts)
{
    return with_client(handle, [&](RtspClient &c) { return c.push_audio(data, len, ts); });
}

int RTSP_Skip(void *handle, int position_ms)
{
    return steer(handle, [&](RtspClient &c) { return c.seek(position_ms); });
}

int RTSP_SkipByDateTime(void *handle, const char *clock)
{
    return steer(handle, [&](RtspClient &c) { return c.seek_clock(text(clock)); });
}

int RTSP_Speed(void *handle, const char *speed)
{
    return steer(handle, [&](RtspClient &c) { return c.scale(qorv::rtsplib::convert_speed(speed)); });
}

int RTSP_SpeedHeader(void *handle, float speed)
{
    return steer(handle, [&](RtspClient &c) { return c.speed(speed); });
}

int RTSP_Pause(void *handle)
{
    return steer(handle, [&](RtspClient &c) { return c.pause(); });
}

int RTSP_Resume(void *handle)
{
    return steer(handle, [&](RtspClient &c) { return c.resume(); });
}

int RTSP_Close(void *handle) { return RtspCore::instance().close(handle); }

}  // extern "C"
