// The MANSRTSP requests with which a replay on a GB28181 device is paused,
// moved and sped up (carried in SIP INFO inside the replay's call): the
// request line and CSeq, then one header line, each ending in CR LF and no
// empty line at the end; devices compare these texts strictly.
//
// Threads: stateless.
#pragma once

#include <cstdint>
#include <string>

namespace gb28181::mansrtsp {

// The Scale value for a replay speed: "1", "2", "4", "8", "16" as they
// are, "1/2", "1/4", "1/8", "1/16" as decimals; anything else "1".
std::string ScaleForSpeed(const std::string &speed);

std::string PauseRequest(uint64_t cseq);
// PLAY from `offset` seconds after the replay's start.
std::string SkipRequest(uint64_t cseq, uint64_t offset);
std::string ScaleRequest(uint64_t cseq, const std::string &speed);

// CR LF pairs as "/" (the request on one log line).
std::string ForLog(const std::string &text);

}  // namespace gb28181::mansrtsp
