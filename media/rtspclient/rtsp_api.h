/* The exported API of the RTSP client library, the only way into it.
 *
 * A caller initialises the library once (RTSP_Init), opens one client per
 * RTSP URL (RTSP_Connect), registers its callbacks on the returned handle,
 * steers playback (pause, resume, speed, seek), pushes talk audio and closes
 * the handle (RTSP_Close).  Every network action and every callback of a
 * client runs on one of the library's worker threads ("rtsp worker"), or,
 * for a client opened with RTSP_ConnectOn, on the caller's worker it was
 * given; the functions may be called from any thread, callbacks included.
 *
 * Guarantees:
 *  - an event raised before the caller registered its callbacks is kept and
 *    delivered once they are registered (at most RTSP_MAX_EARLY_EVENTS);
 *  - once RTSP_Close has returned, no callback of that client runs any more
 *    (a callback that is running when another thread closes is waited for);
 *  - a handle is a number that is never reused: a closed or unknown handle
 *    is refused with RTSP_ERR_HANDLE.
 *
 * Results: 0 success, RTSP_ERR_HANDLE (-4) unknown handle, RTSP_ERR_NOT_PLAYING
 * (-12) the stream is not playing yet, -1 otherwise; RTSP_Connect returns null
 * on failure.
 */
#ifndef QORV_RTSP_API_H
#define QORV_RTSP_API_H

#ifdef __cplusplus
extern "C" {
#endif

#define RTSP_ERR_HANDLE (-4)
#define RTSP_ERR_NOT_PLAYING (-12)
#define RTSP_MAX_EARLY_EVENTS 32

/* Events. */
#define RTSP_EVENT_CONNECTED 1
#define RTSP_EVENT_CLOSED 2            /* final: connection closed, failed or RTCP BYE */
#define RTSP_EVENT_REQUEST_FAILED 20   /* final */
#define RTSP_EVENT_NO_BACK_CHANNEL 21
#define RTSP_EVENT_TALK_READY 23
#define RTSP_EVENT_PLAYING 24
#define RTSP_EVENT_END_OF_STREAM 25     /* PLAY_NOTIFY/ANNOUNCE end-of-stream, or RTCP BYE (then CLOSED) */
#define RTSP_EVENT_AUTH_FAILED 33      /* final */
#define RTSP_EVENT_DATA_TIMEOUT 34     /* final: no reply, or no data while playing */
#define RTSP_EVENT_REDIRECT 35         /* final */

/* Commands of the command-response callback. */
#define RTSP_CMD_SPEED 129        /* data: float, the rate answered (Scale x Speed) */
#define RTSP_CMD_SEEK 130         /* data: int, the position in milliseconds */
#define RTSP_CMD_SEEK_CLOCK 131   /* data: the date-time text */
#define RTSP_CMD_PAUSE 132        /* data: null */
#define RTSP_CMD_SPEED_HEADER 133 /* data: float, the rate answered */
#define RTSP_CMD_RESUME 134       /* data: null */

/* Frame types. */
#define RTSP_FRAME_AUDIO 0
#define RTSP_FRAME_VIDEO_KEY 1
#define RTSP_FRAME_VIDEO 2
#define RTSP_FRAME_METADATA 7

/* Codec numbers. */
#define RTSP_CODEC_H264 1
#define RTSP_CODEC_H265 2
#define RTSP_CODEC_G711A 1
#define RTSP_CODEC_G711U 2
#define RTSP_CODEC_AAC 4
#define RTSP_CODEC_G726 6
#define RTSP_CODEC_G729 7

typedef struct RtspMediaMetaData {
    int nVideoCodec;
    int nAudioCodec;
    int nVideoWidth;
    int nVideoHeight;
    int nAudioChannels;
    int nAudioSampleRate;
    int nAudioSampleBits;
    double dbVideoFramerate;
    int nDuration;
    int nReserved[7];
} RtspMediaMetaData;

typedef void (*RTSP_EventCallback)(void *handle, int event, void *user);
typedef void (*RTSP_CommandCallback)(void *handle, int command, int result, void *data, void *user);
typedef void (*RTSP_FrameCallback)(void *handle, int type, const unsigned char *data, int len, unsigned long ts,
                                   RtspMediaMetaData *meta, void *user);
typedef void (*RTSP_FrameCallbackV2)(void *handle, int type, const unsigned char *data, int len, unsigned long ts,
                                     unsigned long ts2, RtspMediaMetaData *meta, void *user);
typedef void (*RTSP_LoopTaskCallback)(void *handle, void *user);

const char *RTSP_GetVersion(void);
/* level: 0 trace .. 5 fatal, negative silences the log; the log goes to
 * dir/name when both are non-empty. */
int RTSP_Init(int level, const char *log_dir, const char *log_name);
/* RTSP_Init with the number of worker threads: workers > 0 makes that many,
 * 0 or less the library's own count (twice the processors the process may
 * run on, at most 40).  A caller that pairs the library's workers with
 * threads of its own sets it; already initialised, nothing changes. */
int RTSP_InitWithWorkers(int level, const char *log_dir, const char *log_name, int workers);
int RTSP_UnInit(void);
/* transport "udp" selects RTP over UDP, anything else RTP interleaved on the
 * RTSP connection; mode 0 plays, 1 sets up only the ONVIF audio back
 * channel, 2 all media and the back channel; start_clock, when not empty,
 * starts playback at that absolute time ("Range: clock="). */
void *RTSP_Connect(const char *url, const char *user, const char *password, const char *transport, int mode,
                   const char *start_clock);
int RTSP_RegisteCallback(void *handle, RTSP_EventCallback event, RTSP_FrameCallback frame, void *user);
int RTSP_RegisteCallback_V2(void *handle, RTSP_EventCallback event, RTSP_CommandCallback command,
                            RTSP_FrameCallback frame, RTSP_LoopTaskCallback loop, void *user);
int RTSP_RegisteCallback_V3(void *handle, RTSP_EventCallback event, RTSP_CommandCallback command,
                            RTSP_FrameCallbackV2 frame, RTSP_LoopTaskCallback loop, void *user);
int RTSP_GetReplyCode(void *handle);
int RTSP_GetTalkAudioMeta(void *handle, int *sample_rate, int *channels, int *codec);
/* The media description as known now (from the SDP once DESCRIBE was
 * answered); 0, -1 before, -4. */
int RTSP_GetMediaMetaData(void *handle, RtspMediaMetaData *out);
int RTSP_EnableRtspHeartBeat(void *handle, int enable);
int RTSP_PushAudioFrame(void *handle, const unsigned char *data, int len, unsigned int ts);
int RTSP_Skip(void *handle, int position_ms);
int RTSP_SkipByDateTime(void *handle, const char *clock);
int RTSP_Speed(void *handle, const char *speed);
/* PLAY with "Speed:" (sending pace) instead of "Scale:". */
int RTSP_SpeedHeader(void *handle, float speed);
int RTSP_Pause(void *handle);
/* PLAY without a range: resumes after RTSP_Pause. */
int RTSP_Resume(void *handle);
int RTSP_Close(void *handle);

#ifdef __cplusplus
}

namespace qorv::rtsplib {
class RtspHost;
}
/* RTSP_Connect on a worker of the caller's (core/rtsp_host.h): the client's
 * sockets are polled by that worker's thread and every callback of the
 * client runs there, for the client's whole life.  A null host is
 * RTSP_Connect (the library's workers).  The library must be initialised. */
void *RTSP_ConnectOn(qorv::rtsplib::RtspHost *host, const char *url, const char *user, const char *password,
                     const char *transport, int mode, const char *start_clock);
#endif

#endif
