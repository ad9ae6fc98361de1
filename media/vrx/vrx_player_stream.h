// One player stream: the worker of the stream base playing one RTMP
// stream, handing the program a VRX_METADATA record for every onMetaData,
// H.264 frames in Annex B (every NAL unit of a message in one frame, the
// parameter sets in front of key frames), G.711 and AAC audio, and the
// server's custom data.
#pragma once

#include "vrx_stream.h"

namespace vrx {

class PlayerStream : public StreamBase {
public:
    PlayerStream(const RtmpUrl &url, void *user, const PlayerTimeouts &timeouts = {});
    // Kept for callers that hand no time stamp: the player sends only
    // custom data.
    int write_frame(int data_type, const void *data, int length)
    {
        return StreamBase::write_frame(data_type, data, length, 0);
    }
    using StreamBase::write_frame;

protected:
    void on_metadata(const RtmpClientMetadata &m) override;
    void on_frame(const RtmpClientFrame &f) override;

private:
    std::string m_sent_config;
};

}  // namespace vrx
