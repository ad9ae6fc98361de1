// Randomized input for the RTSP header readers: Transport (one and
// several), Range, Session and RTP-Info.  Each reads an exactly sized copy
// of the input, so that a read past its end is caught, and every record it
// fills must hold terminated texts and values inside their ranges.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "rtsp/rtsp_header.h"

namespace {

// Traps instead of using assert, so the check still stops the run in a build with NDEBUG, and the
// fuzzer keeps the input that led there.
void check(bool ok)
{
    if (!ok) __builtin_trap();
}

// N comes from the array type, so a pointer cannot be passed by mistake. strnlen returns N when
// the field holds no zero byte, which makes a full, unterminated field fail without reading past
// it.
template <size_t N>
void check_text(const char (&field)[N])
{
    check(strnlen(field, N) < N);
}

void check_transport(const rtsp_header_transport_t &t)
{
    check(t.transport >= RTSP_TRANSPORT_RTP_UDP && t.transport <= RTSP_TRANSPORT_RAW);
    check(t.multicast == 0 || t.multicast == 1);
    check(t.mode >= RTSP_TRANSPORT_MODE_NONE && t.mode <= RTSP_TRANSPORT_RECORD);
    check(t.append == 0 || t.append == 1);
    for (int c : t.interleaved) check(c >= 0 && c <= 255);
    check(t.ttl >= 0 && t.ttl <= 255);
    check(t.layers >= 0);
    check_text(t.destination);
    check_text(t.source);
}

void check_range(const rtsp_header_range_t &r)
{
    check(r.type >= RTSP_RANGE_NONE && r.type <= RTSP_RANGE_CLOCK);
    check(r.from_value >= 0 && r.from_value <= RTSP_RANGE_TIME_NOVALUE);
    check(r.to_value >= 0 && r.to_value <= RTSP_RANGE_TIME_NOVALUE);
    // A bound given as now or left out carries no time, so its milliseconds must be zero.
    if (r.from_value != RTSP_RANGE_TIME_NORMAL) check(r.from == 0);
    if (r.to_value == RTSP_RANGE_TIME_NOVALUE || r.to_value == RTSP_RANGE_TIME_NOW) check(r.to == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The one extra byte holds the terminator. A zero byte inside the input ends the text early,
    // so the readers may see less than size bytes.
    std::unique_ptr<char[]> text(new char[size + 1]);
    if (size) memcpy(text.get(), data, size);
    text[size] = '\0';

    rtsp_header_transport_t t;
    // Cleared in full because the memcmp further down compares whole records, padding and the
    // bytes behind each text's end included.
    memset(&t, 0, sizeof(t));
    if (rtsp_header_transport(text.get(), &t) == 0) check_transport(t);

    rtsp_header_transport_t many[4];
    memset(many, 0, sizeof(many));
    int n = rtsp_header_transport_ex(text.get(), many, 4);
    // A result of 0 is not allowed: even an empty text must give one record or fail. With -1 the
    // loop below does not run.
    check(n == -1 || (n >= 1 && n <= 4));
    for (int i = 0; i < n; ++i) check_transport(many[i]);
    // The first of several is the one the single reader sees.
    if (n >= 1) check(rtsp_header_transport(text.get(), &t) == 0 && memcmp(&t, &many[0], sizeof(t)) == 0);

    rtsp_header_range_t r;
    memset(&r, 0, sizeof(r));
    // The result is ignored on purpose: a refused Range may leave a half-filled record, and its
    // values must still be in range.
    rtsp_header_range(text.get(), &r);
    check_range(r);

    rtsp_header_session_t s;
    memset(&s, 0, sizeof(s));
    if (rtsp_header_session(text.get(), &s) == 0) {
        check_text(s.session);
        check(s.timeout >= 0);
    }

    rtsp_header_rtp_info_t info;
    memset(&info, 0, sizeof(info));
    if (rtsp_header_rtp_info(text.get(), &info) == 0) check_text(info.url);

    // The codes run from 0 to 699, so many have no phrase of their own; those too must give a
    // text.
    check(rtsp_reason_phrase((int)(size % 700)) != nullptr);
    return 0;
}

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    const char *seeds[] = {
        "RTP/AVP/TCP;unicast;interleaved=0-1",
        "RTP/AVP;unicast;client_port=5000-5001;server_port=6970-6971;ssrc=1234ABCD;mode=\"PLAY\"",
        "RTP/AVP;multicast;destination=224.2.0.1;port=3456-3457;ttl=16,RTP/AVP/TCP;interleaved=2",
        "RAW/RAW/UDP;append;layers=2;source=10.0.0.1;mode=record",
        "npt=1:02:03.250-0:10:00",
        "npt=now-;time=19700101T000010Z",
        "clock=20240229T123456.5Z-20240301T000000Z",
        "smpte-30-drop=10:07:00-10:07:33:05.01",
        "smpte-25=00:00:01:10-",
        "12345678;timeout=30.5",
        "url=rtsp://h/s/trackID=0;seq=45102;rtptime=12345678,url=rtsp://h/s/trackID=1;seq=1",
    };
    // The seeds are stored without their terminator, since the entry point adds its own. The
    // returned size also counts whatever out held before.
    for (const char *s : seeds) out->emplace_back(s, s + strlen(s));
    return out->size();
}
