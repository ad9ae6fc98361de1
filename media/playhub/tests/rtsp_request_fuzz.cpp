// Randomized input for the RTSP player connection's reading side: requests,
// interleaved packets and junk, cut into reads at places the input chooses,
// in the states a session passes through (unidentified, identified, waiting
// for its SDP, playing, torn down).  A read may fail (the connection is then
// closed); nothing may crash, and what the connection queued must stay
// within its bounds.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "rtsp/rtsp_player_connection.h"

namespace {

void check(bool ok)
{
    if (!ok) __builtin_trap();
}

}  // namespace

// The connection lets its unit tests (this class name) set up states.
class RtspPlayerConnectionTest {
public:
    static void run(const uint8_t *data, size_t size)
    {
        if (size < 2) return;
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) != 0) return;
        RtspPlayerConnection *c = new RtspPlayerConnection(sv[0], 7, nullptr);
        uint8_t mode = data[0];
        static const char *kModes[] = {"live", "vod", "down", "talk"};
        if (mode & 1) {
            c->m_identified = true;
            c->identity().set_play_mode(kModes[(mode >> 1) & 3]);
        }
        if (mode & 8) c->m_describe_pending = true;
        if (mode & 16) {
            c->m_state = RTSP_STATE_PLAY;
            c->m_playing = true;
            c->m_session.session[0] = 'S';
            c->m_session.session[1] = 0;
        }
        if (mode & 32) c->m_torn_down = true;
        if (mode & 64) c->set_handed_over(true);
        size_t pos = 2;
        size_t cut = data[1] ? data[1] : 1;
        while (pos < size) {
            size_t n = size - pos < cut ? size - pos : cut;
            std::string piece(reinterpret_cast<const char *>(data + pos), n);
            pos += n;
            if (c->parse_message(piece.data(), static_cast<int>(piece.size())) < 0) break;
            check(c->get_queued_control_count() <= RTSP_MAX_ANSWERS_OUTSTANDING + 1);
            cut = 1 + (cut * 7 + n) % 97;
        }
        delete c;
        close(sv[1]);
    }
};

// Sessions to mutate: the whole request road, a flood of keep-alives, and
// the player's own RTCP between requests.
extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    const std::string u = "rtsp://h:554/live/DEV?token=t";
    const std::string road = "OPTIONS " + u + " RTSP/1.0\r\nCSeq: 1\r\n\r\nDESCRIBE " + u +
                             " RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\n\r\nSETUP " + u +
                             "/track0 RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n"
                             "PLAY " + u + " RTSP/1.0\r\nCSeq: 4\r\nSession: S\r\nRange: npt=0.000-\r\nScale: 2\r\n\r\n"
                             "PAUSE " + u + " RTSP/1.0\r\nCSeq: 5\r\nSession: S\r\n\r\nTEARDOWN " + u +
                             " RTSP/1.0\r\nCSeq: 6\r\nSession: S\r\n\r\n";
    std::string flood_text;
    for (int k = 0; k < 40; ++k) flood_text += "GET_PARAMETER " + u + " RTSP/1.0\r\nCSeq: 9\r\nSession: S\r\n\r\n";
    const std::string &flood = flood_text;
    const std::string rtcp = std::string("$\x01\x00\x08\x81\xC9\x00\x01\x00\x00\x00\x01", 12) +
                             "SET_PARAMETER " + u + " RTSP/1.0\r\nCSeq: 7\r\nContent-Length: 4\r\n\r\nab\r\n";
    for (uint8_t mode : {0x00, 0x01, 0x09, 0x11, 0x13, 0x31, 0x41, 0x49}) {
        for (const std::string *body : {&road, &flood, &rtcp}) {
            std::vector<uint8_t> in = {mode, 31};
            in.insert(in.end(), body->begin(), body->end());
            out->push_back(in);
        }
    }
    return out->size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    RtspPlayerConnectionTest::run(data, size);
    return 0;
}
