// Randomized input for the SDP parser, its accessors, the rtpmap and fmtp
// readers, the parameter-set decoder, the media records (codec, channels,
// direction) and control URLs.
//
// The text is handed over in an exactly sized buffer so that a read past its
// end is caught.  When it parses, every accessor is called on every index
// (and just outside each list), every text it returns is read whole, and the
// media records must agree with the parsed description.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "rtsp/rtsp_media.h"
#include "rtsp/sdp.h"
#include "rtsp/sdp_attr.h"

namespace {

// A failed check ends the process by a trap rather than by assert, so it still counts in a build
// with NDEBUG.
void check(bool ok)
{
    if (!ok) __builtin_trap();
}

// strlen walks to the terminator, which lets a memory checker see a text that has none. Null
// counts as length 0, so an absent value passes like an empty one.
size_t touch(const char *s) { return s ? strlen(s) : 0; }

template <size_t N>
void check_text(const char (&field)[N])
{
    // strnlen gives N when no terminator lies inside the array: an 8-byte field must end at index
    // 7 or before. N is deduced, so a plain pointer does not compile here.
    check(strnlen(field, N) < N);
}

// Gives one text to all the value readers, whatever attribute it came from, since a reader has to
// refuse a foreign value by its return code. Output is looked at only after a return of 0.
void exercise_value(const char *value)
{
    int payload = 0, rate = 0;
    char encoding[SDP_A_RTPMAP_ENCODING_SIZE];
    // Kept short so that encoding parameters of 8 characters or more reach the bound and have to
    // be cut or refused.
    char params[8];
    if (sdp_a_rtpmap(value, &payload, encoding, &rate, params, sizeof(params)) == 0) {
        check(payload >= 0 && payload <= 127);
        check_text(encoding);
        check_text(params);
    }
    // Not cleared beforehand, so its texts are read only behind the flag bit that says they were
    // filled in.
    sdp_a_fmtp_h264_t h264;
    if (sdp_a_fmtp_h264(value, &payload, &h264) == 0) {
        uint8_t out[600];
        if (h264.flags & SDP_A_FMTP_H264_PROFILE_LEVEL_ID) check(strlen(h264.profile_level_id) == 6);
        if (h264.flags & SDP_A_FMTP_H264_SPROP_PARAMETER_SETS) {
            check_text(h264.sprop_parameter_sets);
            int n = sdp_sprop_decode(h264.sprop_parameter_sets, out, sizeof(out));
            // A decoder result is either the refusal -1 or a length from 5 to 600. A result of 0
            // to 4 fails the check just like one beyond the buffer.
            check(n == -1 || (n >= 5 && n <= (int)sizeof(out)));
        }
    }
    sdp_a_fmtp_h265_t h265;
    if (sdp_a_fmtp_h265(value, &payload, &h265) == 0) {
        uint8_t out[400];
        const char *sets[] = {h265.sprop_vps, h265.sprop_sps, h265.sprop_pps, h265.sprop_sei};
        for (int i = 0; i < 4; ++i) {
            // Bit i of flags belongs to sets[i], so the array above must keep the order of the
            // bits: 1, 2, 4 and 8 for vps, sps, pps and sei.
            if (h265.flags & (1u << i)) sdp_sprop_decode(sets[i], out, sizeof(out));
        }
    }
    sdp_a_fmtp_mpeg4_t mpeg4;
    // Cleared because mode and the texts are checked below without asking a flag; what the reader
    // leaves alone then passes as 0 or as an empty text.
    memset(&mpeg4, 0, sizeof(mpeg4));
    if (sdp_a_fmtp_mpeg4(value, &payload, &mpeg4) == 0) {
        check_text(mpeg4.config);
        check_text(mpeg4.profile_level_id);
        check(mpeg4.mode >= 0 && mpeg4.mode <= SDP_A_FMTP_MPEG4_MODE_AAC_HBR);
    }
    // The raw value goes to the decoder as well, with just 16 bytes of room, so even a short input
    // meets the output limit.
    uint8_t small[16];
    int n = sdp_sprop_decode(value, small, sizeof(small));
    check(n == -1 || (n >= 5 && n <= (int)sizeof(small)));
}

void on_attribute(void *param, const char *name, const char *value)
{
    // param is the caller's counter; the caller compares it with the count the parser states.
    ++*static_cast<int *>(param);
    touch(name);
    exercise_value(value);
}

void exercise_sdp(const sdp_t *sdp)
{
    sdp_version_get(sdp);
    const char *o[6];
    if (sdp_origin_get(sdp, &o[0], &o[1], &o[2], &o[3], &o[4], &o[5]) == 0) {
        // An origin that is reported as present must have six non-empty fields; a null would count
        // as length 0 and trap.
        for (const char *s : o) check(touch(s) > 0);
    }
    sdp_origin_get_network(sdp);
    sdp_origin_get_addrtype(sdp);
    touch(sdp_session_get_name(sdp));
    touch(sdp_session_get_information(sdp));
    touch(sdp_uri_get(sdp));
    // The index runs from one below the list to one past it. For an empty list that still asks for
    // -1 and 0, both of which the getter has to survive.
    for (int i = -1; i <= sdp_email_count(sdp); ++i) touch(sdp_email_get(sdp, i));
    for (int i = -1; i <= sdp_phone_count(sdp); ++i) touch(sdp_phone_get(sdp, i));
    const char *c[3];
    if (sdp_connection_get(sdp, &c[0], &c[1], &c[2]) == 0) {
        for (const char *s : c) touch(s);
    }
    char addr[32];
    if (sdp_connection_get_address(sdp, addr, sizeof(addr)) == 0) check_text(addr);
    sdp_connection_get_network(sdp);
    sdp_connection_get_addrtype(sdp);
    for (int i = -1; i <= sdp_bandwidth_count(sdp); ++i) {
        touch(sdp_bandwidth_get_type(sdp, i));
        sdp_bandwidth_get_value(sdp, i);
    }
    for (int i = -1; i <= sdp_timing_count(sdp); ++i) {
        const char *start = nullptr, *stop = nullptr;
        if (sdp_timing_get(sdp, i, &start, &stop) == 0) {
            touch(start);
            touch(stop);
        }
        // Asked outside the success branch, so the two counters also meet the indexes -1 and
        // count.
        sdp_timing_repeat_count(sdp, i);
        sdp_timing_timezone_count(sdp, i);
    }
    for (int i = -1; i <= sdp_attribute_count(sdp); ++i) {
        const char *name = nullptr, *value = nullptr;
        if (sdp_attribute_get(sdp, i, &name, &value) == 0) {
            touch(name);
            exercise_value(value);
            // Only the presence is checked, not the value: with a name that occurs twice, the
            // lookup may return the other entry's value.
            check(sdp_attribute_find(sdp, name) != nullptr);
        }
    }
    int seen = 0;
    sdp_attribute_list(sdp, nullptr, on_attribute, &seen);
    // The listing with a null name must visit as many attributes as the count states.
    check(seen == sdp_attribute_count(sdp));
    int media = sdp_media_count(sdp);
    for (int m = -1; m <= media; ++m) {
        touch(sdp_media_type(sdp, m));
        touch(sdp_media_proto(sdp, m));
        touch(sdp_media_get_information(sdp, m));
        int port = 0, count = 0;
        if (sdp_media_port(sdp, m, &port, &count) == 0) check(port >= 0 && port <= 65535 && count >= 0);
        int formats[4];
        int n = sdp_media_formats(sdp, m, formats, 4);
        // A media index inside the list gives 0 or more, even when there are more formats than the
        // 4 slots; an index outside it must give exactly -1.
        check((m >= 0 && m < media) ? n >= 0 : n == -1);
        if (sdp_media_get_connection_address(sdp, m, addr, sizeof(addr)) == 0) check_text(addr);
        sdp_media_get_connection_network(sdp, m);
        sdp_media_get_connection_addrtype(sdp, m);
        for (int b = -1; b <= sdp_media_bandwidth_count(sdp, m); ++b) {
            touch(sdp_media_bandwidth_get_type(sdp, m, b));
            sdp_media_bandwidth_get_value(sdp, m, b);
        }
        int attrs = 0;
        sdp_media_attribute_list(sdp, m, nullptr, on_attribute, &attrs);
        // This holds for the media indexes -1 and media too: with no callback made, the count
        // there has to be 0, and an error value of -1 would trap.
        check(attrs == sdp_media_attribute_count(sdp, m));
        for (int a = -1; a <= attrs; ++a) {
            const char *name = nullptr, *value = nullptr;
            if (sdp_media_attribute_get(sdp, m, a, &name, &value) == 0) {
                check(sdp_media_attribute_find(sdp, m, name) != nullptr);
            }
        }
        int mode = sdp_media_mode(sdp, m);
        check(mode >= -1 && mode <= SDP_A_INACTIVE);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::unique_ptr<char[]> text(new char[size + 1]);
    // memcpy must not be given a null pointer even for zero bytes, and data may be null when size
    // is 0. A zero byte within the input ends the text early for the parser.
    if (size) memcpy(text.get(), data, size);
    text[size] = '\0';

    sdp_t *sdp = sdp_parse(text.get());
    // Stays -1 when the parse fails, and rtsp_media_sdp must then return -1 for the same text.
    int media_count = -1;
    if (sdp) {
        exercise_sdp(sdp);
        media_count = sdp_media_count(sdp);
        sdp_destroy(sdp);
    }

    rtsp_media_t media[2];
    int n = rtsp_media_sdp(text.get(), media, 2);
    check(n == media_count);
    // n counts the media of the description, not the records filled: with three of them n is 3,
    // and the two records that fit are looked at.
    for (int i = 0; i < n && i < 2; ++i) {
        rtsp_media_t &m = media[i];
        check_text(m.uri);
        check_text(m.session_uri);
        check_text(m.address);
        check(m.format_count >= 0 && m.format_count <= RTSP_MEDIA_MAX_FORMATS);
        for (int k = 0; k < m.format_count; ++k) {
            check_text(m.formats[k].encoding);
            check_text(m.formats[k].fmtp);
            int codec = rtsp_media_codec(&m, &m.formats[k]);
            check(codec >= RTSP_CODEC_UNKNOWN && codec <= RTSP_AUDIO_G729);
            check(m.formats[k].channels >= 0 && m.formats[k].channels <= 255);
        }
        check(m.direction >= -1 && m.direction <= SDP_A_INACTIVE);
        check_text(m.media_address);
        check_text(m.session_address);
        check(m.ports_count >= 0 && m.ports_count <= RTSP_MEDIA_MAX_PORTS);
        for (int k = 0; k < m.ports_count; ++k) check(m.ports[k] >= 0 && m.ports[k] <= 65535);
        rtsp_addr_is_multicast(m.media_address);
        // The sum of the two answers may be 0 or 1, so a media is never both received and a back
        // channel.
        check(rtsp_media_is_received(&m) + rtsp_media_is_back_channel(&m) <= 1);
        // Control URLs against parts of the input itself.
        std::string tail(text.get() + size / 2);
        // The choice of base URL hangs on the size alone, which keeps a run repeatable: 9 bytes
        // pass null, 10 bytes pass the location.
        if (rtsp_media_set_url(&m, tail.c_str(), size % 3 ? "rtsp://h/loc/" : nullptr, "rtsp://h/req") == 0) {
            check_text(m.uri);
            check_text(m.session_uri);
        }
    }
    // The whole input also serves as one attribute value, so the value readers get work even from
    // text that is no SDP.
    exercise_value(text.get());
    return 0;
}

// Appends to out without emptying it and returns the total held there. The seeds go in without
// their terminator, because the fuzz entry adds its own.
extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    // The seeds differ in form on purpose of coverage: CRLF against bare LF, a last line with no
    // line end, a port with a count (49170/2), and a description without o=, s= and t= lines.
    const char *seeds[] = {
        "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=No Name\r\nt=0 0\r\na=tool:libavformat\r\n"
        "m=video 45002 RTP/AVP 96\r\nc=IN IP4 127.0.0.1\r\na=rtpmap:96 H264/90000\r\n"
        "a=fmtp:96 packetization-mode=1; sprop-parameter-sets=Z0IACpZTBYmI,aMljiA==; profile-level-id=42000A\r\n"
        "m=audio 45004 RTP/AVP 97\r\nc=IN IP4 127.0.0.1\r\nb=AS:50\r\na=rtpmap:97 MPEG4-GENERIC/16000/1\r\n"
        "a=fmtp:97 profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3; config=1408\r\n",
        "v=0\no=jdoe 2890844526 2890842807 IN IP4 10.47.16.5\ns=SDP Seminar\ni=info\nu=http://x/y\n"
        "e=j.doe@example.com\np=+1 617 555\nc=IN IP4 224.2.17.12/127\nb=CT:128\nt=2873397496 2873404696\n"
        "r=604800 3600 0 90000\nz=2882844526 -1h 2898848070 0\nk=clear:key\na=recvonly\na=control:*\n"
        "a=range:npt=0-\nm=audio 49170/2 RTP/AVP 0 8 au\nm=video 51372 RTP/AVP 99\na=rtpmap:99 h263-1998/90000\n"
        "a=control:trackID=1\na=sendonly",
        "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\n"
        "a=fmtp:96 sprop-vps=QAEMAf//AWAAAAMAkAAAAwAAAwB4lZgJ; sprop-sps=QgEBAWAAAAMAkAAAAwAAAwB4oAPAgBDlllZpJMrgEAAAAwAQAAADAZAI;"
        "sprop-pps=RAHBcrRiQA==\r\na=control:rtsp://h/live/s/trackID=0\r\n",
    };
    for (const char *s : seeds) out->emplace_back(s, s + strlen(s));
    return out->size();
}
