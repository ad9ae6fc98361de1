// The three seams between extgate's layers.
//
// The device drivers hand frames, stream descriptions and stream events to
// the media server; the media server hands device commands and talk audio
// back to the device layer; the HTTP API's play-URL routes add play tokens
// to the media server's token store.  Each side sees the other only through
// the interface below, handed to it when the program assembles its services,
// so the device layer, the media server and the service core build and test
// as libraries of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace extgate {

// A device frame's wall-clock time; year 0 means the frame carries none.
struct FrameTime {
  uint16_t year = 0;
  uint8_t month = 0;
  uint8_t day = 0;
  uint8_t hour = 0;
  uint8_t minute = 0;
  uint8_t second = 0;
};

// The codec and format facts of a device stream, as the drivers deliver them
// and as every frame message carries them.
struct TOLMMediaMetaData {
  int32_t video_codec = 1;
  int32_t audio_codec = 1;
  int32_t width = 1920;
  int32_t height = 1080;
  int32_t audio_channels = 1;
  int32_t audio_sample_rate = 8000;
  int32_t audio_bits_per_sample = 16;
  double frame_rate = 25.0;
  int64_t duration = 0;
  int32_t ext_value = 0;  // low 16 bits travel in the frame's encode info
};

// What a device frame holds.
enum MEDIA_DATA_TYPE : int32_t {
  MEDIA_DATA_RTP_PS = 0,       // RTP packets of an MPEG program stream (PT 99)
  MEDIA_DATA_PS = 1,           // a raw MPEG program stream
  MEDIA_DATA_INVALID = 2,      // no media: the device's stream data is invalid
  MEDIA_DATA_ES_FRAME = 3,     // one elementary audio or video frame
};

// Stream event codes from the drivers to the media server.
enum DeviceStreamEventCode : int32_t {
  STREAM_EVENT_DEVICE_ONLINE = 0,
  STREAM_EVENT_DEVICE_OFFLINE = 1,
  STREAM_EVENT_STREAM_LOST = 2,
  STREAM_EVENT_TALK_READY = 3,
  STREAM_EVENT_SEEK_DONE = 4,
  STREAM_EVENT_OPEN_FAILED = 0x10000,  // plus a 16-bit detail
  STREAM_EVENT_OTHER = 0x20000,        // plus a detail
};

// The detail of a STREAM_EVENT_OPEN_FAILED that says the device's stream
// stayed lost (the camera did not come back): the players' device-offline
// reason.
constexpr int32_t STREAM_DETAIL_DEVICE_OFFLINE = 5;

// Device layer -> media server: one stream's entry, which the device layer
// opens once when it opens the stream (MediaSessionSink::OpenFeed) and keeps
// for the stream's life, so that a frame goes straight to the stream with
// no look-up.  Called on the drivers' own threads (a stream's frames from one
// thread at a time); the bytes are taken before the call returns.  Results:
// 0, or -1 (the stream has ended, or the item was refused).
class MediaStreamFeed {
 public:
  virtual ~MediaStreamFeed() = default;
  virtual int Metadata(const TOLMMediaMetaData& metadata, int value) = 0;
  virtual int Frame(int32_t data_type, int32_t frame_type, const uint8_t* data, int32_t size,
                    uint64_t timestamp_ms, const FrameTime* frame_time) = 0;
  virtual int Event(int32_t event) = 0;
};

// Device layer -> media server.
class MediaSessionSink {
 public:
  virtual ~MediaSessionSink() = default;
  // The feed of the stream the media server's session `session_id` asked
  // for, under the channel's mode word ("live", "talk"); null when the
  // media server has no such session (or is not running).  Any thread.
  virtual std::shared_ptr<MediaStreamFeed> OpenFeed(const std::string& mode,
                                                    const std::string& session_id) = 0;
  // Bytes the media server has sent since it started (the service
  // registration turns the difference into a send rate).
  virtual uint64_t GetAllSendBytes() = 0;
};

// A sink that takes every item with its mode word and session id (a sink
// that records what the device layer hands on, or forwards it elsewhere):
// its feeds carry the two texts and call the three methods below.
class KeyedMediaSessionSink : public MediaSessionSink {
 public:
  virtual int SendMetaData(const std::string& mode, const std::string& session_id,
                           const TOLMMediaMetaData& metadata, int value) = 0;
  virtual int SendMediaData(const std::string& mode, const std::string& session_id,
                            int32_t data_type, int32_t frame_type, const uint8_t* data,
                            int32_t size, uint64_t timestamp_ms, const FrameTime* frame_time) = 0;
  virtual int MediaTransFormEvent(const std::string& mode, const std::string& session_id,
                                  int32_t event) = 0;

  std::shared_ptr<MediaStreamFeed> OpenFeed(const std::string& mode,
                                            const std::string& session_id) override {
    return std::make_shared<Keyed>(this, mode, session_id);
  }

 private:
  class Keyed : public MediaStreamFeed {
   public:
    Keyed(KeyedMediaSessionSink* sink, std::string mode, std::string session_id)
        : m_sink(sink), m_mode(std::move(mode)), m_session(std::move(session_id)) {}
    int Metadata(const TOLMMediaMetaData& metadata, int value) override {
      return m_sink->SendMetaData(m_mode, m_session, metadata, value);
    }
    int Frame(int32_t data_type, int32_t frame_type, const uint8_t* data, int32_t size,
              uint64_t timestamp_ms, const FrameTime* frame_time) override {
      return m_sink->SendMediaData(m_mode, m_session, data_type, frame_type, data, size,
                                   timestamp_ms, frame_time);
    }
    int Event(int32_t event) override { return m_sink->MediaTransFormEvent(m_mode, m_session, event); }

   private:
    KeyedMediaSessionSink* m_sink;
    const std::string m_mode;
    const std::string m_session;
  };
};

// Media server and HTTP API -> device layer.  sendCmd is called on the
// media workers' threads; the HTTP API's thread only queues with
// sendCmdAsync, so that one camera that does not answer holds no other
// camera's command.
class DeviceCommandPort {
 public:
  using CommandDone = std::function<void(int result, const std::string& reply)>;
  virtual ~DeviceCommandPort() = default;
  // Runs one JSON device command {method, request_id, param}; 0 is success.
  virtual int sendCmd(const std::string& device_id, const std::string& method,
                      const std::string& request, std::string& reply) = 0;
  // The same command behind the device's earlier ones; `done` gets sendCmd's
  // result and reply, on whatever thread ran it (once, unless the layer
  // stops first).  This form runs it at once on the caller's thread.
  virtual void sendCmdAsync(const std::string& device_id, const std::string& method,
                            const std::string& request, CommandDone done) {
    std::string reply;
    int r = sendCmd(device_id, method, request, reply);
    if (done) done(r, reply);
  }
  virtual int sendTalkAudioFrame(const std::string& device_id, const std::string& session_id,
                                 const uint8_t* data, uint32_t length, uint64_t timestamp) = 0;
};

// What a play-URL route needs to answer once a token is stored.
struct PlayUrlGrant {
  bool need_create_url = false;
  std::string device_id;
  std::string token;
  // Why a request was refused, for the route's answer (empty when the
  // refusal has no reason of its own to tell, such as a bad body).
  std::string refusal;
};

// HTTP API -> media server's play-token store.
class PlayUrlIssuer {
 public:
  virtual ~PlayUrlIssuer() = default;
  // Parses a play-URL request body, checks its token with `secret` and stores
  // the record with `play_mode` written under the store's own lock.  False on
  // any failure, including a token already known.
  virtual bool AddUrlToken(const std::string& body, const std::string& secret,
                           const std::string& play_mode, PlayUrlGrant& grant) = 0;
};

}  // namespace extgate
