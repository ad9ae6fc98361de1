/* The RTMP client library's C interface: process-wide callbacks, streams
 * opened as players (or publishers) each on a worker thread of its own, and
 * closing them.
 *
 * Callbacks run on the worker thread of the stream concerned; buffers they
 * are handed belong to the library and are valid only during the call.
 * Every function may be called from any thread, VRX_Close also from inside
 * a callback of the very stream it closes.
 */
#ifndef VRX_H
#define VRX_H

#ifdef __cplusplus
extern "C" {
#endif

#define VRX_EVENTTYPE_CONNECTED 1
#define VRX_EVENTTYPE_CONNECTFAILED 2
#define VRX_EVENTTYPE_DISCONNECTED 3
#define VRX_EVENTTYPE_INSKEYFRAME 17
#define VRX_EVENTTYPE_VIDEODISABLED 18
#define VRX_EVENTTYPE_VIDEOENABLED 19
/* The server sends H.265, which this library does not take; the session
 * ends with VRX_EVENTTYPE_DISCONNECTED after it. */
#define VRX_EVENTTYPE_UNSUPPORTED 32

#define VRX_DATATYPE_METADATA 0
#define VRX_DATATYPE_H264_I 1
#define VRX_DATATYPE_H264_P 2
#define VRX_DATATYPE_G711A 17
#define VRX_DATATYPE_G711U 18
/* Raw AAC frames; the AudioSpecificConfig comes as VRX_DATATYPE_AAC_CONFIG
 * before the first of them. */
#define VRX_DATATYPE_AAC 19
#define VRX_DATATYPE_AAC_CONFIG 20
#define VRX_DATATYPE_CUSTOM 32

typedef struct VRX_METADATA {
    int width;
    int height;
    int frameRateNum;
    int frameRateDen;
    int audioType; /* a VRX_DATATYPE_ of audio, 0 for none */
    int sampleRate;
    int bitsPerSample;
    int channels;
    const char *publisherInfo;
    const char *publisherVersion;
    int duration; /* ms */
} VRX_METADATA;

typedef void (*VRX_EventCallback)(void *handle, void *user, int event_type, const char *text);
typedef void (*VRX_DataCallback)(void *handle, void *user, int data_type, void *data, int length, int timestamp,
                                 int timestamp2);

const char *VRX_GetVersion(void);
void VRX_EnableLog(int level, const char *directory, int max_size);
void VRX_RegisterCallback(VRX_EventCallback on_event, VRX_DataCallback on_data);
/* Mode 0 opens a player, any other mode a publisher whose send queue holds
 * at most `parameter` bytes (131072 at least).  The handle comes back at
 * once; the connection is made on the stream's worker and reported by
 * events (VRX_EVENTTYPE_CONNECTED once playing or publishing; an
 * unreachable host gives VRX_EVENTTYPE_CONNECTFAILED).  Null only when the
 * stream cannot be made: a URL that is not rtmp://, a publisher's queue
 * below the minimum, no thread. */
void *VRX_Connect(const char *url, int mode, int parameter, void *user);
/* A publisher queues metadata (a VRX_METADATA record), H.264 access units
 * in Annex B, G.711, AAC (the AudioSpecificConfig as VRX_DATATYPE_AAC_CONFIG
 * first) and custom data; a player only custom data.  -1 for an unknown,
 * ended or closing handle and for refused input, 0 while connecting or
 * when the frame could not be queued (a publisher then waits for the next
 * key frame), else the length (also for frames dropped while waiting for a
 * key frame or while the server has video off).  The data is copied. */
int VRX_SendFrame(void *handle, int data_type, void *data, int length, int timestamp, int extra);
/* Stops the stream and waits for its worker (a publisher first sends what
 * it has queued, for at most two seconds); from inside one of the
 * stream's own callbacks the worker ends as soon as the callback returns,
 * and frees the stream itself. */
void VRX_Close(void *handle);

#ifdef __cplusplus
}
#endif

#endif
