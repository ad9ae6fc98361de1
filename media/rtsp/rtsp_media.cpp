// Media records of an RTSP session from its SDP; see rtsp_media.h.
#include "rtsp/rtsp_media.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "rtsp/sdp.h"
#include "rtsp/sdp_attr.h"
#include "securec.h"

namespace {

// Copies `src` into a field of `size` bytes, cut when it is longer.
void copy_cut(char *dst, size_t size, const char *src)
{
    if (size == 0) return;
    size_t n = src ? strlen(src) : 0;
    if (n > size - 1) n = size - 1;
    if (n > 0) memcpy_s(dst, size, src, n);
    dst[n] = '\0';
}

struct AttributeContext {
    rtsp_media_t *media;
};

rtsp_media_format_t *format_of(rtsp_media_t *m, int payload)
{
    for (int i = 0; i < m->format_count; ++i) {
        if (m->formats[i].payload == payload) return &m->formats[i];
    }
    return nullptr;
}

void on_media_attribute(void *param, const char *name, const char *value)
{
    rtsp_media_t *m = static_cast<AttributeContext *>(param)->media;
    if (strcmp(name, "rtpmap") == 0) {
        if (strlen(value) >= 64) return;
        int payload = -1, rate = 0;
        char encoding[SDP_A_RTPMAP_ENCODING_SIZE];
        char parameters[16];
        if (sdp_a_rtpmap(value, &payload, encoding, &rate, parameters, sizeof(parameters)) != 0) return;
        rtsp_media_format_t *f = format_of(m, payload);
        if (f == nullptr) return;
        copy_cut(f->encoding, sizeof(f->encoding), encoding);
        f->rate = rate;
        // For audio the encoding parameter is the channel count (RFC 4566
        // section 6), one when it is absent.
        if (strcmp(m->media, "audio") == 0) {
            char *end = nullptr;
            long channels = parameters[0] != '\0' ? strtol(parameters, &end, 10) : 1;
            f->channels = (end != nullptr && *end != '\0') || channels < 1 || channels > 255 ? 1 : (int)channels;
        }
    } else if (strcmp(name, "fmtp") == 0) {
        const char *p = value;
        while (*p == ' ' || *p == '\t') ++p;
        int payload = 0;
        const char *s = p;
        while (*p >= '0' && *p <= '9' && payload < 100000) payload = payload * 10 + (*p++ - '0');
        if (p == s) return;
        rtsp_media_format_t *f = format_of(m, payload);
        if (f == nullptr) return;
        copy_cut(f->fmtp, sizeof(f->fmtp), value);
    } else if (strcmp(name, "rtcp") == 0) {
        // "a=rtcp:port [nettype addrtype address]" (RFC 3605).
        char *end = nullptr;
        long port = strtol(value, &end, 10);
        if (end == value || port < 0 || port > 65535 || m->ports_count < 1) return;
        if (m->ports_count < 2) m->ports_count = 2;
        m->ports[1] = (int)port;
    } else if (strcmp(name, "rtcp-mux") == 0) {
        if (m->ports_count < 1) return;
        if (m->ports_count < 2) m->ports_count = 2;
        m->ports[1] = m->ports[0];
        m->rtcp_mux = 1;
    }
}

// A decimal text of at most 20 digits; 0 for anything else.
uint64_t read_u64(const char *s)
{
    if (s == nullptr) return 0;
    uint64_t v = 0;
    int digits = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        if (++digits > 19) return 0;
        v = v * 10 + (uint64_t)(*s - '0');
    }
    return *s == '\0' && digits > 0 ? v : 0;
}

// A URL is absolute when a ":" comes before the first "/".
bool is_absolute(const char *s)
{
    const char *colon = strchr(s, ':');
    const char *slash = strchr(s, '/');
    return colon != nullptr && (slash == nullptr || colon < slash);
}

// base + "/" + relative, with one trailing separator of the base and one
// leading separator of the relative part dropped.
constexpr size_t kUri = RTSP_MEDIA_URI_SIZE;

bool join(const char *base, const char *relative, char out[kUri])
{
    size_t bn = strlen(base);
    if (bn > 0 && (base[bn - 1] == '/' || base[bn - 1] == '\\')) --bn;
    if (*relative == '/' || *relative == '\\') ++relative;
    size_t rn = strlen(relative);
    if (bn + 1 + rn + 1 > kUri) return false;
    char tmp[kUri];
    if (bn > 0) memcpy_s(tmp, sizeof(tmp), base, bn);
    tmp[bn] = '/';
    if (rn > 0) memcpy_s(tmp + bn + 1, sizeof(tmp) - bn - 1, relative, rn);
    tmp[bn + 1 + rn] = '\0';
    memcpy_s(out, kUri, tmp, bn + rn + 2);
    return true;
}

bool copy_whole(char out[kUri], const char *src)
{
    size_t n = strnlen(src, kUri);
    if (n + 1 > kUri) return false;
    memcpy_s(out, kUri, src, n + 1);
    return true;
}

}  // namespace

extern "C" {

int rtsp_media_sdp(const char *text, rtsp_media_t *media, int capacity)
{
    sdp_t *sdp = sdp_parse(text);
    if (sdp == nullptr) return -1;
    const char *control = sdp_attribute_find(sdp, "control");
    rtsp_header_range_t range;
    memset_s(&range, sizeof(range), 0, sizeof(range));
    if (const char *r = sdp_attribute_find(sdp, "range")) rtsp_header_range(r, &range);
    const char *network = nullptr, *addrtype = nullptr, *address = nullptr;
    sdp_connection_get(sdp, &network, &addrtype, &address);
    char session_address[64] = {0};
    if (sdp_connection_get_address(sdp, session_address, sizeof(session_address)) != 0) {
        const char *origin = nullptr;
        session_address[0] = '\0';
        if (sdp_origin_get(sdp, nullptr, nullptr, nullptr, nullptr, nullptr, &origin) == 0) {
            copy_cut(session_address, sizeof(session_address), origin);
        }
    }

    uint64_t start_time = 0, stop_time = 0;
    int timings = sdp_timing_count(sdp);
    if (timings > 0) {
        const char *start = nullptr, *stop = nullptr;
        if (sdp_timing_get(sdp, timings - 1, &start, &stop) == 0 && start != nullptr && stop != nullptr) {
            start_time = read_u64(start);
            stop_time = read_u64(stop);
        }
    }

    int count = sdp_media_count(sdp);
    for (int i = 0; media != nullptr && i < count && i < capacity; ++i) {
        rtsp_media_t *m = &media[i];
        memset_s(m, sizeof(*m), 0, sizeof(*m));
        m->range = range;
        copy_cut(m->session_uri, sizeof(m->session_uri), control);
        copy_cut(m->network, sizeof(m->network), network);
        copy_cut(m->addrtype, sizeof(m->addrtype), addrtype);
        copy_cut(m->address, sizeof(m->address), address);
        int port = 0, port_count = 0;
        if (sdp_media_port(sdp, i, &port, &port_count) == 0) {
            m->port = port;
            m->port_count = port_count;
        }
        m->start_time = start_time;
        m->stop_time = stop_time;
        copy_cut(m->media, sizeof(m->media), sdp_media_type(sdp, i));
        copy_cut(m->proto, sizeof(m->proto), sdp_media_proto(sdp, i));
        if (port >= 0 && port <= 65535) {
            int n = port_count > 1 ? port_count : 1;
            if (n > RTSP_MEDIA_MAX_PORTS) n = RTSP_MEDIA_MAX_PORTS;
            for (int k = 0; k < n && port + k <= 65535; ++k) m->ports[m->ports_count++] = port + k;
            if (m->ports_count == 1 && strncmp(m->proto, "RTP/", 4) == 0 && port < 65535) {
                m->ports[m->ports_count++] = port + 1;
            }
        }
        copy_cut(m->uri, sizeof(m->uri), sdp_media_attribute_find(sdp, i, "control"));
        int formats[RTSP_MEDIA_MAX_FORMATS] = {0};
        int n = sdp_media_formats(sdp, i, formats, RTSP_MEDIA_MAX_FORMATS);
        m->format_count = n < 0 ? 0 : (n > RTSP_MEDIA_MAX_FORMATS ? RTSP_MEDIA_MAX_FORMATS : n);
        for (int k = 0; k < m->format_count; ++k) m->formats[k].payload = formats[k];
        m->direction = sdp_media_mode(sdp, i);
        copy_cut(m->session_address, sizeof(m->session_address), session_address);
        if (sdp_media_get_connection_address(sdp, i, m->media_address, sizeof(m->media_address)) != 0) {
            m->media_address[0] = '\0';
        }
        if ((m->media_address[0] == '\0' || strcmp(m->media_address, "0.0.0.0") == 0) && session_address[0] != '\0') {
            copy_cut(m->media_address, sizeof(m->media_address), session_address);
        }
        if (strcmp(m->media, "audio") == 0) {
            for (int k = 0; k < m->format_count; ++k) m->formats[k].channels = 1;
        }
        AttributeContext ctx{m};
        sdp_media_attribute_list(sdp, i, nullptr, on_media_attribute, &ctx);
    }
    sdp_destroy(sdp);
    return count;
}

int rtsp_media_codec(const rtsp_media_t *media, const rtsp_media_format_t *format)
{
    if (media == nullptr || format == nullptr) return RTSP_CODEC_UNKNOWN;
    const char *e = format->encoding;
    if (strcmp(media->media, "video") == 0) {
        if (strcasecmp(e, "H264") == 0) return RTSP_VIDEO_H264;
        if (strcasecmp(e, "H265") == 0 || strcasecmp(e, "HEVC") == 0) return RTSP_VIDEO_H265;
        return RTSP_CODEC_UNKNOWN;
    }
    if (strcmp(media->media, "audio") != 0) return RTSP_CODEC_UNKNOWN;
    if (e[0] == '\0') {
        switch (format->payload) {
        case 0: return RTSP_AUDIO_PCMU;
        case 8: return RTSP_AUDIO_PCMA;
        case 18: return RTSP_AUDIO_G729;
        default: return RTSP_CODEC_UNKNOWN;
        }
    }
    if (strcasecmp(e, "PCMA") == 0) return RTSP_AUDIO_PCMA;
    if (strcasecmp(e, "PCMU") == 0) return RTSP_AUDIO_PCMU;
    if (strcasecmp(e, "MPEG4-GENERIC") == 0 || strcasecmp(e, "MP4A-LATM") == 0) return RTSP_AUDIO_AAC;
    if (strncasecmp(e, "G726", 4) == 0 || strncasecmp(e, "AAL2-G726", 9) == 0) return RTSP_AUDIO_G726;
    if (strcasecmp(e, "G729") == 0) return RTSP_AUDIO_G729;
    return RTSP_CODEC_UNKNOWN;
}

int rtsp_addr_is_multicast(const char *host)
{
    if (host == nullptr) return 0;
    unsigned char a[16];
    if (inet_pton(AF_INET, host, a) == 1) return (a[0] & 0xf0) == 0xe0 ? 1 : 0;
    if (inet_pton(AF_INET6, host, a) == 1) return a[0] == 0xff ? 1 : 0;
    return 0;
}

int rtsp_media_is_received(const rtsp_media_t *media)
{
    return media != nullptr && media->direction != SDP_A_SENDONLY && media->direction != SDP_A_INACTIVE ? 1 : 0;
}

int rtsp_media_is_back_channel(const rtsp_media_t *media)
{
    return media != nullptr && media->direction == SDP_A_SENDONLY ? 1 : 0;
}

int rtsp_media_set_url(rtsp_media_t *media, const char *base, const char *location, const char *request_uri)
{
    if (media == nullptr) return -1;
    if (strnlen(media->uri, sizeof(media->uri)) == sizeof(media->uri) ||
        strnlen(media->session_uri, sizeof(media->session_uri)) == sizeof(media->session_uri)) {
        return -1;
    }
    char result[kUri] = {0};
    bool session_set = media->session_uri[0] != '\0';
    if (session_set && strcmp(media->session_uri, "*") != 0 && !copy_whole(result, media->session_uri)) return -1;
    const char *candidates[3] = {base, location, request_uri};
    for (const char *c : candidates) {
        if (is_absolute(result)) break;
        if (c == nullptr || *c == '\0') continue;
        if (result[0] == '\0') {
            if (!copy_whole(result, c)) return -1;
        } else {
            char joined[kUri];
            if (!join(c, result, joined)) return -1;
            memcpy_s(result, sizeof(result), joined, sizeof(joined));
        }
    }
    char uri[kUri];
    if (!copy_whole(uri, media->uri)) return -1;
    if (!is_absolute(uri) && result[0] != '\0') {
        if (uri[0] == '\0') {
            memcpy_s(uri, sizeof(uri), result, sizeof(result));
        } else {
            char joined[kUri];
            if (!join(result, uri, joined)) return -1;
            memcpy_s(uri, sizeof(uri), joined, sizeof(joined));
        }
    }
    if (session_set && result[0] != '\0') memcpy_s(media->session_uri, sizeof(media->session_uri), result, sizeof(result));
    memcpy_s(media->uri, sizeof(media->uri), uri, sizeof(uri));
    return 0;
}

}  // extern "C"
