// The session descriptions the cascade driver offers a lower platform
// (live and playback, download, talk) and the reading of the platform's
// answer, in one record per media session.
//
// The offers list the four video payloads (PS, MPEG4, H264, H265) a lower
// platform may send; TransProto "UDP" gives the UDP form, any other value
// the TCP form.  Unmarshal writes into the record the offer was built from,
// so whatever the answer does not say keeps the offer's value.  Attributes
// are read by whole token on the first media section: "inactive" is a
// direction, not the set-up role "active"; a=setup applies to a TCP
// section only.  The answer's SSRC must be a decimal of at most 10 digits
// within 32 bits, as the media transport matches it.
//
// Threads: an SDP belongs to one session's task at a time.
#pragma once

#include <cstdint>
#include <string>

#include "utils/error.h"

namespace federator::gb::msg {

struct SdpOrigin {
    std::string User, Addr;
};

struct SDP {
    int64_t Version = 0;
    SdpOrigin Origin;
    std::string Session;  // "Play", "Playback", "Download" or "Talk"
    std::string Uri;
    std::string Addr;
    int64_t StartTime = 0, EndTime = 0;
    std::string MediaType;
    int64_t Port = 0;
    std::string TransProto;     // "UDP", "TCP_ACTIVE" or "TCP_PASSIVE"
    std::string FlowDirection;  // "sendonly", "recvonly", "sendrecv" (an answer may say "inactive")
    std::string SetupType;      // "active" or "passive"
    std::string Ssrc;
    std::string MediaDesc;  // "f=" (talk only; read from an answer that has one, written when set)
    uint8_t AudioRtpPayload = 0;
    std::string AudioCodec;

    std::string Marshal() const;
    std::string MarshalDownload() const;  // adds a=downloadspeed:8
    std::string MarshalTalk() const;
    // No body at all fails with "unmarshal: param is nil"; a text the SDP
    // parser refuses fails with its error; an answer without a media line,
    // without a connection address or with an SSRC that is not a 32-bit
    // decimal fails.  On failure the record is unchanged.
    svc::Error Unmarshal(const std::string *body);
};

// The SSRC of an offer: the kind digit ('0' live and talk, '1' playback
// and download), the 5th to 8th characters of the server id, and the
// serial modulo 100000 in five digits: always ten digits, at most
// 1999999999, so within 32 bits.  Fails for another kind digit or a
// server id whose 5th to 8th characters are not digits.
svc::Error MakeSsrc(char kind, const std::string &serverId, uint64_t serial, std::string *out);

// True for 1 to 10 decimal digits whose value fits in 32 bits.
bool ValidSsrc(const std::string &ssrc);

}  // namespace federator::gb::msg
