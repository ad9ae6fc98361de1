/*
 * Builds the CORS lines and refusal answers from plain values, with tolm_player_refusal as the
 * single table from which the websocket close code is derived too.
 */
#include "net/player_http.h"

#include <algorithm>

bool tolm_cors_origin_listed(const std::string &origin, const std::vector<std::string> &listed)
{
    if (origin.empty()) return false;
    return std::find(listed.begin(), listed.end(), origin) != listed.end();
}

void tolm_append_cors_lines(std::string &out, const std::string &origin, bool listed)
{
    // A listed page without an origin text has nothing to be named by and gets "*" like the
    // unlisted ones.
    if (listed && !origin.empty()) {
        out.append("Access-Control-Allow-Origin: ");
        out.append(origin);
        out.append("\r\nAccess-Control-Allow-Credentials: true\r\nVary: Origin\r\n");
        return;
    }
    out.append("Access-Control-Allow-Origin: *\r\n");
}

PlayerRefusalAnswer tolm_player_refusal(PlayerRefusal why)
{
    switch (why) {
    case PlayerRefusal::BadRequest:
        return {400, "bad request"};
    case PlayerRefusal::MissingToken:
        return {401, "missing token"};
    case PlayerRefusal::BadToken:
        return {401, "invalid or expired token"};
    case PlayerRefusal::ModeNotAllowed:
        return {403, "token does not allow this play mode"};
    case PlayerRefusal::UserBarred:
        return {403, "user is disconnected for a while"};
    case PlayerRefusal::StreamNotFound:
        return {404, "stream not found"};
    case PlayerRefusal::MethodNotAllowed:
        return {405, "method not allowed"};
    }
    // Reached only by a value outside the enum; the switch has no default, so compilers can warn
    // about a new refusal left out.
    return {400, "bad request"};
}

void tolm_append_challenge_line(std::string &out, int status)
{
    if (status == 401) out.append("WWW-Authenticate: Bearer realm=\"play token\"\r\n");
}

uint16_t tolm_player_refusal_ws_code(PlayerRefusal why)
{
    // BadToken has status 401, so its close code is 4401.
    return static_cast<uint16_t>(4000 + tolm_player_refusal(why).status);
}
