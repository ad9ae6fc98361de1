// One stream (media profile) of an ONVIF channel: its live RTSP URI, the
// replay URI of a recording, the snapshot URI, the snapshot itself (HTTP
// Digest answered once on a 401, and only to the device's own host) and
// the profile's audio encoder settings.  URIs that name another IPv4 host
// than the device's are corrected to the device's address, like the
// service addresses (a camera behind address translation).
#pragma once

#include <string>

#include "soap/channel.h"

constexpr size_t kStreamUrlSize = 2048;

// Rewrites `uri` (any scheme, "scheme://host[:port]/path") when its host is
// a dotted IPv4 address other than `device_ip`: the host becomes
// `device_ip`, port and path stay.  `out` gets "" when nothing is to be
// changed (a host name, the device's own address, no "://" or no path),
// else the corrected URI; a result that does not fit `size` leaves "".
void ovf_correct_uri(const char *device_ip, const char *uri, char *out, size_t size);

class OvfNvcStream : public NvcStream {
public:
    OvfNvcStream(ovfTargetInfo_s *target, const char *profile_token, const char *media_addr, int channel,
                 const char *replay_addr, int source_conf_number);
    ~OvfNvcStream() override;

    // `out` holds kStreamUrlSize bytes; a longer URI is refused (-1), not cut.
    int get_rtsp_url(char *out) override;
    int get_replay_rtsp_url(char *out, char *recording_token) override;
    int get_snapshot_url(char *out) override;
    // Fetches the picture at `url` (null user: the device's credentials);
    // the bytes are kept (snapshot()); `out`, when given, receives their
    // number as decimal text.  -1 for a URL on another host than the
    // device's (nothing is sent there), -12 for refused credentials.
    int get_snapshot_data(const char *url, const char *user, const char *password, const char *text,
                          char *out) override;
    int getAudioEnc(AencParam_t *&out) override;
    int build_trt_Profile(int *video_codec, AencParam_t *&out);

    const std::string &snapshot() const { return m_picture; }
    const std::string &profileToken() const { return m_profileToken; }
    int channel() const { return m_channel; }
    int sourceConfNumber() const { return m_sourceConf; }

private:
    int copyUri(const char *func, const char *uri, char *out);

    ovfTargetInfo_s *m_target;
    std::string m_profileToken;
    std::string m_mediaAddr;
    std::string m_replayAddr;
    int m_channel;
    int m_sourceConf;
    AencParam_t m_aenc{};
    std::string m_picture;
};
