// What the player front ends of the media servers (HLS, HTTP-FLV,
// websocket-FLV) say over HTTP apart from the media itself: the CORS lines
// of their answers and the refusals a player can read.
//
// CORS: any page may read an answer without credentials ("*"); a page of an
// origin the configuration lists may read it with its credentials (the
// origin named, with Allow-Credentials and Vary).  With no list every page
// gets "*", which a browser honours only for requests without credentials.
//
// Refusals: a request that cannot be served gets a status that says why
// (401 for a missing or invalid token, 403 for a token that does not allow
// the request, 404 for a stream that is not there) and a short text body; a
// websocket player, which cannot read the status of a refused upgrade, is
// answered 101 and then a close frame of code 4000 + that status with the
// same text as reason.
//
// Thread ownership: none; plain functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// True when `origin` is one of `listed` (exact text).
bool tolm_cors_origin_listed(const std::string &origin, const std::vector<std::string> &listed);
// Appends the Access-Control-Allow-Origin line (and, for a listed origin,
// Allow-Credentials and Vary), each ended by CRLF.
void tolm_append_cors_lines(std::string &out, const std::string &origin, bool listed);

enum class PlayerRefusal {
    BadRequest,        // 400: the request cannot be read as a play request
    MissingToken,      // 401
    BadToken,          // 401: not valid, expired or not for this device
    ModeNotAllowed,    // 403: the token is for another play mode
    UserBarred,        // 403: the user's players were disconnected a moment ago
    StreamNotFound,    // 404: no such stream, or the device cannot be reached
    MethodNotAllowed,  // 405
};

struct PlayerRefusalAnswer {
    int status;        // HTTP status
    const char *text;  // the body (and websocket close reason), no line end
};

PlayerRefusalAnswer tolm_player_refusal(PlayerRefusal why);
// Appends the challenge a 401 must carry (RFC 7235), ended by CRLF, when
// `status` is 401; nothing otherwise.  A player's credential is the play
// token in its URL, so the challenge names the bearer scheme (RFC 6750):
// no client can answer it by retrying with a password.
void tolm_append_challenge_line(std::string &out, int status);
// The websocket close code of a refusal: 4000 + its HTTP status.
uint16_t tolm_player_refusal_ws_code(PlayerRefusal why);
