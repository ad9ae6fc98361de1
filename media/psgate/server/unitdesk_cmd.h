// The send_cmd contract with the device-management service unitdesk: the
// request that asks it to have a device start or stop its media, and the
// reading of its answer.  psgate's connections send these through their
// worker's HTTP client (to unitdesk or to the IDC agent, which relays them).
//
// Threads: plain functions; the request record belongs to the caller until
// it is queued.
#pragma once

#include <cstdint>
#include <string>

class HttpClientMsg;
class TolmConnection;

constexpr const char *UNITDESK_SEND_CMD_PATH = "v1/paas/unitdesk/device/send_cmd";

// A bearer JWT for psgate's outgoing calls: qorvExp (now + lifetime_s) and
// qorvIat (now) as RFC 3339 texts, qorvIss "psgate", HS256 with the current
// interface secret.  Empty when no secret is known or signing failed.
std::string psgate_make_interface_token(int log_tag, int lifetime_s);

// The send_cmd head {"method", "request_id", "param"}; `param_json` is a JSON
// object text (empty or not an object: {}).  request_id is the current time
// in milliseconds.
std::string unitdesk_cmd_body(const std::string &method, const std::string &param_json,
                              uint64_t request_id_ms = 0);

struct UnitdeskTarget {
    std::string host;
    uint16_t port = 0;
};

// The POST request for `method` to `target`: query device_id (URL-encoded)
// and, for GB28181, access_protocol=gb28181; the bearer token, the JSON
// content type and the head above.  `conn` and `link_key` are returned with
// the answer.  Null when no token can be made.
HttpClientMsg *make_unitdesk_cmd(int log_tag, TolmConnection *conn, const std::string &link_key,
                                 const UnitdeskTarget &target, const std::string &device_id,
                                 const std::string &method, const std::string &param_json,
                                 bool gb28181 = true);

// An answer of unitdesk as the senders read it.
struct UnitdeskResp {
    bool accepted = false;  // status 200, JSON object, errorcode 0 or absent
    int http_status = 0;
    int errorcode = 0;       // -1 when the body is no JSON object
    std::string method;
    std::string message;
    std::string result_json;  // the `result` object as text ("{}" when absent)
};

// Reads an answer; never fails (a broken answer is simply not accepted).
UnitdeskResp parse_unitdesk_resp(int http_status, const char *body, size_t len);
// A text field of `result` ("" when absent or not a text).
std::string unitdesk_result_string(const UnitdeskResp &resp, const char *name);
