// The RTSP client's authentication: the shared HTTP Basic and Digest
// module under the names the RTSP code uses.
#pragma once

#include "httpauth/http_auth.h"

namespace rtsp {

using httpauth::AuthChallenge;
using httpauth::AuthScheme;
using httpauth::AuthState;
using httpauth::authorization_value;
using httpauth::choose_challenge;
using httpauth::digest_algorithm;
using httpauth::digest_hex;
using httpauth::digest_response;
using httpauth::DigestHash;
using httpauth::DigestRequest;
using httpauth::kMaxChallengesPerValue;
using httpauth::kMaxChallengeText;
using httpauth::make_cnonce;
using httpauth::parse_www_authenticate;

}  // namespace rtsp
