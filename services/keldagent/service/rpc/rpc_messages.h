// The wire format of the key-agent RPC between the services of a host and
// KeldAgent, over a unix stream socket:
//
//   1. the client connects and writes one request: a JSON object and one
//      newline (a carriage return before it is JSON white space; whatever
//      follows the newline is ignored);
//   2. the agent writes one reply, a JSON object with no terminator, and
//      closes the connection: the close marks the end of the reply.  A
//      request it cannot read or dispatch is answered by closing without a
//      reply;
//   3. one connection carries one exchange.
//
// Every request begins with `method` and `id` (JSON strings; `id` is copied
// into the reply).  Replies carry `method`, `id`, then `result` on success or
// `error` {`code`, `message`} on failure, always 1001 "request failed" in the
// RPC.  Texts are written as JSON strings: bytes that are not valid UTF-8
// reach the client as U+FFFD.  Members are matched on input by exact name,
// else without regard to letter case; unknown members are ignored.
//
// Threads: plain records and free functions without shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "keldagent/service/rpc/key_generator.h"
#include "utils/error.h"

namespace keld::rpc {

inline constexpr const char *kMethodDecprytConfigurationFields = "/v1/keld_agent/decpryt_configuration_fields";
inline constexpr const char *kMethodDecprytConfigurationFieldsByOffline =
    "/v1/keld_agent/decpryt_configuration_fields_by_offline";
inline constexpr const char *kMethodGetMasterKeyList = "/v1/keld_agent/get_master_key_list";
inline constexpr const char *kMethodEncrypt = "/v1/keld_agent/encrypt";
inline constexpr const char *kMethodDecrypt = "/v1/keld_agent/decrypt";

// The namespace whose root key opens configuration fields, and the one of
// encrypt and decrypt requests that name none.
inline constexpr const char *kConfigNamespace = "config";
inline constexpr const char *kDefaultNamespace = "nacos";

// The agent's error table, shared by the RPC and its HTTP API.
struct ErrorCode {
    int64_t Code;
    const char *Msg;
};
inline constexpr ErrorCode ErrorCodeSuccess{1000, "success"};
inline constexpr ErrorCode ErrorCodeRequestFailed{1001, "request failed"};
inline constexpr ErrorCode ErrorCodeNamespaceNotExist{1002, "namespace does not exits"};
inline constexpr ErrorCode ErrorCodeSessionExpired{1100, "sesssion is expired"};
inline constexpr ErrorCode ErrorCodeRequestParamsFormatError{1101, "request parameters formatting error"};
inline constexpr ErrorCode ErrorCodeDatabaseError{1102, "database error"};
inline constexpr ErrorCode ErrorCodeIllegalParameters{1103, "illegal parameters"};
inline constexpr ErrorCode ErrorCodeInvalidHandle{1104, "invalid handle"};
inline constexpr ErrorCode ErrorCodeServerInternalError{1105, "server internal error"};
inline constexpr ErrorCode ErrorCodeInvalidToken{1106, "invalid token"};

struct rpcRequestHeader {
    std::string Method;  // "method"
    std::string Id;      // "id"
};

struct ConfigurationField {
    std::string Key;    // "key"
    std::string Value;  // "value"
    bool operator==(const ConfigurationField &o) const { return Key == o.Key && Value == o.Value; }
};

struct decprytConfigurationFieldsReqParams {
    std::vector<ConfigurationField> Fields;  // "fields"
};
// The request of both configuration-field methods.
struct decprytConfigurationFieldsReq {
    std::string Method;
    std::string Id;
    std::optional<decprytConfigurationFieldsReqParams> Params;  // "params"
};

struct getMasterKeyListReqParams {
    std::string Namespace;  // "namespace"
};
struct getMasterKeyListReq {
    std::string Method;
    std::string Id;
    std::optional<getMasterKeyListReqParams> Params;
};

struct encryptReqParams {
    std::vector<ConfigurationField> Fields;
};
struct encryptReq {
    std::string Method;
    std::string Id;
    std::string Namespace;  // beside "params"; empty means kDefaultNamespace
    std::optional<encryptReqParams> Params;
};

struct decprytReqParams {
    std::vector<ConfigurationField> Fields;
};
struct decprytReq {
    std::string Method;
    std::string Id;
    std::string Namespace;
    std::optional<decprytReqParams> Params;
};

struct rpcResponseError {
    int64_t Code = 0;     // "code"
    std::string Message;  // "message"
};

struct rpcResponse {
    std::string Method;
    std::string Id;
    std::optional<nlohmann::ordered_json> Result;  // written only on success
    std::optional<rpcResponseError> Error;         // written only on failure
};

// ---- decoding (the agent's side) ----
// A request line without its newline.  Fails on text that is not a JSON
// object or on a member of the wrong JSON type (an `id` that is a number
// makes the whole request unreadable); a null or absent member leaves its
// field empty, a null or absent `params` leaves Params unset.
svc::Error DecodeRequestHeader(const std::string &line, rpcRequestHeader &out);
svc::Error DecodeDecprytConfigurationFieldsReq(const std::string &line, decprytConfigurationFieldsReq &out);
svc::Error DecodeGetMasterKeyListReq(const std::string &line, getMasterKeyListReq &out);
svc::Error DecodeEncryptReq(const std::string &line, encryptReq &out);
svc::Error DecodeDecprytReq(const std::string &line, decprytReq &out);

// ---- results and replies ----
// {"fields": [...]}, the member left out when there is no field.
nlohmann::ordered_json FieldsResult(const std::vector<ConfigurationField> &fields);
// {"master_key_llst": [{"mk_id", "mk_data", "latest", "effective_time"}...]},
// always written ([] for none); cipher text, IV and check text never leave.
nlohmann::ordered_json MasterKeyListResult(const std::vector<masterKey> &keys);
rpcResponse SuccessResponse(const std::string &method, const std::string &id, nlohmann::ordered_json result);
// {method, id, error: {1001, "request failed"}}, whatever the reason.
rpcResponse ErrorResponse(const std::string &method, const std::string &id);
// The reply bytes, with no terminator.
svc::Error EncodeResponse(const rpcResponse &response, std::string &out);

// ---- the client's side ----
// The request JSON without the newline; the sender appends "\n".
std::string EncodeDecprytConfigurationFieldsReq(const decprytConfigurationFieldsReq &req);
std::string EncodeGetMasterKeyListReq(const getMasterKeyListReq &req);
std::string EncodeEncryptReq(const encryptReq &req);
std::string EncodeDecprytReq(const decprytReq &req);
svc::Error DecodeResponse(const std::string &text, rpcResponse &out);
// The `fields` of a result ([] when absent); fails on a malformed list.
svc::Error DecodeFieldsResult(const nlohmann::ordered_json &result, std::vector<ConfigurationField> &out);
svc::Error DecodeMasterKeyListResult(const nlohmann::ordered_json &result, std::vector<masterKey> &out);

}  // namespace keld::rpc
