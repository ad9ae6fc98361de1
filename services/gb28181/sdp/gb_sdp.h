// The SDP bodies the gateway offers to GB28181 devices (live, playback,
// download and talk) and the reading of the SDP they answer with, in one
// record, SDPContent; the 10-digit SSRC of a new stream; and the reading
// of a MANSRTSP answer to a playback control command.
//
// The offers are fixed templates: devices are picky about line order.
// Decode writes into the record the offer was built from, so whatever the
// answer does not say keeps the offer's value.  Attributes are matched by
// whole token ("inactive" is not "active").
//
// Threads: an SDPContent belongs to one task; GenSSRC may run anywhere (one
// atomic serial per process).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "utils/error.h"
#include "utils/play_mode.h"

namespace gb28181::sdp {

struct SDPContent {
    int64_t Vversion = 0;
    std::string Ouserame;
    int64_t OsessId = 0;
    int64_t OsessVersion = 0;
    std::string OnetType;
    std::string OaddrType;
    std::string Oaddr;
    std::string SsessName;  // "Play", "Playback", "Download" or "Talk"
    std::string Uuri;
    std::string CnetType;
    std::string CaddrType;
    std::string Caddr;
    int64_t TstartTime = 0;
    int64_t TendTime = 0;
    std::string Mmedia;
    int64_t Mport = 0;
    std::string MtransProto;  // "udp" or "tcp"
    std::string MpayloadType;
    std::map<std::string, std::string> AattrMap;
    std::string FlowDirection;  // "sendonly", "recvonly", "sendrecv"
    std::string SetupType;      // "active" or "passive"
    std::string Yssrc;
    std::string FmediaDesc;  // empty: no "f=" line
    uint8_t AudioRtpPayload = 0;
    std::string AudioCodec;

    std::string Encode(uint64_t tag) const;
    std::string encodeDownload(uint64_t tag) const;
    std::string EncodeTalk(uint64_t tag) const;
    svc::Error Decode(uint64_t tag, const std::string *bytes);
    // Decode for a talk: the audio section is read (whatever comes before
    // it), and a description without one, or whose audio port or address
    // cannot carry audio (port 0, address 0.0.0.0 or not an IP address),
    // fails and leaves the record as it was.
    svc::Error DecodeTalk(uint64_t tag, const std::string *bytes);
    void Copy(const SDPContent &src) { *this = src; }

private:
    svc::Error decode(uint64_t tag, const std::string *bytes, bool talk);
};

// "0" (live, talk) or "1" (anything else), characters 5 to 9 of our SIP id,
// then the process serial modulo 10000 in four digits.  Fails when the SIP
// id has fewer than 9 characters.
svc::Error GenSSRC(svc::PlayMode playMode, const std::string &sipId, std::string *out);

// The value of the first "y=" line (the line itself, not a "y=" inside
// another line's value; LF or CR LF line ends); false without one.
bool FindSsrcLine(const std::string &text, std::string *out);

// The log copy of an SDP: one line, any "password:" value masked.
std::string SdpForLog(const std::string &text);

}  // namespace gb28181::sdp

namespace gb28181::mansrtsp {

struct RtspResp {
    int64_t code = 0;
    std::string reason;
};
// The status of the first line ("RTSP/1.0 200 OK" gives 200, "OK"); -2 with
// "len(rows) < 3" for fewer than three words, -3 for a status that is not
// one to three digits (a sign included).  The reason's words are joined without blanks.
RtspResp ParseRTSPResp(const std::string &body);

}  // namespace gb28181::mansrtsp
