// The first-level transports' client of the device-management service
// unitdesk: the send_cmd request that asks a device (through its access
// gateway) to start, steer or stop its media, and the reading of unitdesk's
// answer.  Every transport builds its requests and reads the answers here;
// a connection queues the request on its worker's asynchronous HTTP client
// (TolmConnection::queue_http_request), which returns the answer to it by id.
//
// Threads: plain functions and a value type, no shared state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class HttpClientMsg;
struct cJSON;

// The route of device commands (the device id goes in the query).
constexpr const char *UNITDESK_SEND_CMD_PATH = "v1/paas/unitdesk/device/send_cmd";

// How an IDC id (and the configuration-centre setting) is compared with
// "CENTER" (and "local") when choosing between unitdesk and the IDC agent.
enum class UnitdeskCentreRule {
    // The setting, compared without case over its own length, is a prefix
    // of the word (so an empty setting matches too).
    PREFIX,
    // The setting equals the word, ignoring case.
    EQUAL,
};

// True: the commands go to unitdesk itself; false: to the IDC agent that
// relays them.
bool unitdesk_direct(const std::string &idc_id, const std::string &configuration_center, UnitdeskCentreRule rule);

// Bearer claims of a command at `now_s` (Unix seconds): qorvExp (now plus
// lifetime_s, a negative lifetime counts as 0) and qorvIat as RFC 3339 texts
// in the host's zone, and qorvIss; written
// {"qorvExp":"..","qorvIat":"..","qorvIss": "<issuer>"}.  Empty when the
// text would pass 256 characters.
std::string unitdesk_bearer_claims(uint64_t now_s, int lifetime_s, const std::string &issuer);

// The bearer token (HS256 under the interface secret) for the claims; empty
// when there is no secret or signing failed (the caller logs
// "generate_jwt_token error").
std::string unitdesk_sign_bearer(int log_tag, const std::string &claims, const std::string &secret);

// The send_cmd head {"method", "request_id", "param"}: request_id is
// `request_id_ms` as a decimal text (0: the wall clock now).  The first form
// takes ownership of `param` (null or not an object: {}); the second reads a
// JSON object text (empty or not an object: {}).  Empty only when out of
// memory.
std::string unitdesk_cmd_body(const std::string &method, cJSON *param, uint64_t request_id_ms = 0);
std::string unitdesk_cmd_body(const std::string &method, const std::string &param_json, uint64_t request_id_ms = 0);

// One command to be queued.
struct UnitdeskRequest {
    std::string host;
    uint16_t port = 0;
    // Goes into the query URL-encoded, so it cannot add parameters or break
    // the request line.
    std::string device_id;
    // Adds "&access_protocol=gb28181" to the query.
    bool gb28181 = false;
    std::string bearer_token;
    std::string body;
    // Returned with the answer: the command's method and a text of the
    // caller's (a requested speed, for instance).
    std::string api_method;
    std::string extra;
    int log_id = 0;
};

// The POST request ("?device_id=..." query, bearer and JSON content type,
// start time now); null when out of memory.  The caller queues it.
HttpClientMsg *make_unitdesk_request(const UnitdeskRequest &req);

// An answer of unitdesk as the transports read it.
class UnitdeskAnswer {
public:
    // Reads an answer; never fails (a broken answer simply is not accepted).
    // A negative status is one the HTTP client made up (no connection, time-out).
    UnitdeskAnswer(int http_status, const char *body, size_t len);
    UnitdeskAnswer(const UnitdeskAnswer &) = delete;
    UnitdeskAnswer &operator=(const UnitdeskAnswer &) = delete;

    int http_status() const { return m_status; }
    // The body is a JSON object.
    bool is_object() const { return m_root != nullptr; }
    // Status 200, a JSON object, errorcode 0 or absent.
    bool accepted() const { return m_status == 200 && is_object() && m_errorcode == 0; }
    // error.errorcode: 0 when absent or null; -1 when the body is no JSON
    // object or the code is not a number that fits 32 bits (an answer whose
    // code cannot be read is not taken for a success).
    int errorcode() const { return m_errorcode; }
    const std::string &method() const { return m_method; }
    const std::string &message() const { return m_message; }
    // The `result` object, or null (owned by the answer).
    const cJSON *result() const;
    // A text member of `result` ("" when absent or not a text).
    std::string result_string(const char *name) const;

private:
    struct Deleter {
        void operator()(cJSON *j) const;
    };
    int m_status;
    std::unique_ptr<cJSON, Deleter> m_root;
    int m_errorcode = 0;
    std::string m_method;
    std::string m_message;
};
