// The talk parameters of a psgate talk stream, as unitdesk answered
// "set_talk_addr": copied into the media-port helpers and the device
// connections of the stream.
#pragma once

#include <cstdint>
#include <string>

namespace psgate {

constexpr int TALK_DEFAULT_PACKET_LEN = 320;

struct TALKINFO {
    std::string device_id;
    std::string client_addr;          // the camera's address
    int client_port = -1;             // -1 until known
    std::string trans_proto = "udp";  // "udp" or "tcp"
    std::string setup_type;           // "active" / "passive"
    std::string flow_direction;       // "sendrecv" / "recvonly" / "sendonly"
    uint32_t ssrc = 0;
    int rtp_payload = -1;             // -1 until known
    std::string audio_codec;
    int packet_len = TALK_DEFAULT_PACKET_LEN;
};

}  // namespace psgate
