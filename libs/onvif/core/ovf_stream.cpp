#include "core/ovf_stream.h"

#include <cstring>

#include "core/ovf_call.h"
#include "soap/tse.h"


OvfNvcStream::OvfNvcStream(ovfTargetInfo_s *target, const char *profile_token, const char *media_addr, int channel,
                           const char *replay_addr, int source_conf_number)
    : m_target(target),
      m_profileToken(profile_token ? profile_token : ""),
      m_mediaAddr(media_addr ? media_addr : ""),
      m_replayAddr(replay_addr ? replay_addr : ""),
      m_channel(channel),
      m_sourceConf(source_conf_number)
{
}

OvfNvcStream::~OvfNvcStream()
{
    m_target = nullptr;
    std::fill(m_picture.begin(), m_picture.end(), '\0');
}

int OvfNvcStream::copyUri(const char *func, const char *uri, char *out)
{
    char fixed[kStreamUrlSize];
    ovf_correct_uri(m_target->ip, uri, fixed, sizeof fixed);
    const char *use = fixed[0] ? fixed : uri;
    size_t n = strlen(use);
    if (n >= kStreamUrlSize) {
        zk_log(func, "URI of %zu characters does not fit: refused\n", n);
        NvcError::getObject()->setErr(NVCERR_SERVER_BAD_CONTENT, "URI too long");
        return -1;
    }
    memcpy(out, use, n + 1);
    return 0;
}

int OvfNvcStream::get_rtsp_url(char *out)
{
    if (!out || !m_target) return NVCERR_BADPARAM;
    OvfCall c(m_target, "get_rtsp_url");
    if (!c.s) return -1;
    tt__Transport tr{2};  // RTSP
    tt__StreamSetup ss{0, &tr};
    _trt__GetStreamUri req{&ss, const_cast<char *>(m_profileToken.c_str())};
    _trt__GetStreamUriResponse resp{};
    int rc = zksoap_call___trt__GetStreamUri(c.s, m_mediaAddr.c_str(), nullptr, &req, &resp);
    if (rc != 0 || ovf_has_fault(c.s)) {
        c.fail("GetStreamUri", rc);
        return -1;
    }
    if (resp.MediaUri && resp.MediaUri->Uri) return copyUri("get_rtsp_url", resp.MediaUri->Uri, out);
    return 0;
}

int OvfNvcStream::get_replay_rtsp_url(char *out, char *recording_token)
{
    if (!out || !m_target || !recording_token) return NVCERR_BADPARAM;
    OvfCall c(m_target, "get_replay_rtsp_url");
    if (!c.s) return -1;
    _trp__GetReplayUri req{nullptr, recording_token};
    _trp__GetReplayUriResponse resp{};
    int rc = zksoap_call___trp__GetReplayUri(c.s, m_replayAddr.c_str(), nullptr, &req, &resp);
    if (rc != 0 || ovf_has_fault(c.s)) {
        c.fail("GetReplayUri", rc);
        return -1;
    }
    if (resp.Uri) return copyUri("get_replay_rtsp_url", resp.Uri, out);
    return 0;
}

int OvfNvcStream::get_snapshot_url(char *out)
{
    if (!out || !m_target) return NVCERR_BADPARAM;
    OvfCall c(m_target, "get_snapshot_url");
    if (!c.s) return -1;
    _trt__GetSnapshotUri req{const_cast<char *>(m_profileToken.c_str())};
    _trt__GetSnapshotUriResponse resp{};
    int rc = zksoap_call___trt__GetSnapshotUri(c.s, m_mediaAddr.c_str(), nullptr, &req, &resp);
    if (rc != 0 || ovf_has_fault(c.s)) {
        c.fail("GetSnapshotUri", rc);
        return -1;
    }
    if (resp.MediaUri && resp.MediaUri->Uri) return copyUri("get_snapshot_url", resp.MediaUri->Uri, out);
    return 0;
}

int OvfNvcStream::get_snapshot_data(const char *url, const char *user, const char *password, const char *,
                                    char *out)
{
    if (!url || !m_target) return NVCERR_BADPARAM;
    std::fill(m_picture.begin(), m_picture.end(), '\0');
    m_picture.clear();
    OvfCall c(m_target, "get_snapshot_data");
    if (!c.s) return -1;
    const char *u = user ? user : m_target->username;
    const char *p = user ? (password ? password : "") : m_target->password;
    // The answer to the device's challenge goes only to the device's own
    // host: a snapshot URI naming any other host is refused unsent.
    int rc = ovf_get_snapshot(c.s, url, m_target->ip, u, p, m_picture);
    if (rc != 0) {
        c.fail("GetSnapshotData", rc);
        m_picture.clear();
        return rc;
    }
    if (out) snprintf(out, 24, "%zu", m_picture.size());
    return 0;
}

int OvfNvcStream::build_trt_Profile(int *video_codec, AencParam_t *&out)
{
    if (video_codec) *video_codec = 0;
    if (!m_target) return NVCERR_BADPARAM;
    OvfCall c(m_target, "build_trt_Profile");
    if (!c.s) return -1;
    _trt__GetProfile req{const_cast<char *>(m_profileToken.c_str())};
    _trt__GetProfileResponse resp{};
    int rc = zksoap_call___trt__GetProfile(c.s, m_mediaAddr.c_str(), nullptr, &req, &resp);
    if (rc != 0 || ovf_has_fault(c.s)) {
        c.fail("GetProfile", rc);
        return ovf_err_convert(c.s);
    }
    if (!resp.Profile) return 0;
    if (const tt__AudioEncoderConfiguration *a = resp.Profile->AudioEncoderConfiguration) {
        // ONVIF audio encodings (G711 0, G726 1, AAC 2) to the stream's codec numbers.
        static const int kCodec[] = {3, 5, 4};
        m_aenc.encoding = a->Encoding >= 0 && a->Encoding < 3 ? kCodec[a->Encoding] : 0;
        m_aenc.sampleRate = a->SampleRate;
        m_aenc.bitrate = a->Bitrate;
        out = &m_aenc;
    }
    if (const tt__VideoEncoderConfiguration *v = resp.Profile->VideoEncoderConfiguration) {
        if (video_codec) *video_codec = v->Encoding == 2 ? 1 : v->Encoding == 1 ? 2 : 0;
    }
    return 0;
}

int OvfNvcStream::getAudioEnc(AencParam_t *&out)
{
    out = nullptr;
    int codec = 0;
    return build_trt_Profile(&codec, out);
}
