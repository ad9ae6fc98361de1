/*
 * Translates between the JSON texts of the RPC and its request and response structs, in both
 * directions. Decoders reset their output, parse the text, and pick members through Member, so
 * unknown members are ignored, absent or null ones keep their defaults, and a wrong type is an
 * error. Encoders build an ordered JSON object, which keeps members in the order they are set, and
 * turn it into text through Dump. Parse errors come back as Error values, not exceptions.
 */
#include "keldagent/service/rpc/rpc_messages.h"

#include <limits>

#include "jsonint/json_int.h"

namespace keld::rpc {

using svc::Error;
using Json = nlohmann::ordered_json;

namespace {

// Folds ASCII letters only, by adding 32 ('M' is 77, 'm' is 109). Other bytes must match exactly.
bool EqualFold(const std::string &a, const char *b)
{
    size_t n = std::char_traits<char>::length(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// An exact key wins, else the first key equal without regard to case;
// null when absent or JSON null.
const Json *Member(const Json &obj, const char *key)
{
    auto it = obj.find(key);
    const Json *v = nullptr;
    if (it != obj.end()) {
        v = &*it;
    } else {
        for (auto m = obj.begin(); m != obj.end(); ++m) {
            if (EqualFold(m.key(), key)) {
                v = &m.value();
                break;
            }
        }
    }
    // An exact key that is null still ends the search: {"id": null, "ID": "7"} gives null for
    // "id". The pointer refers into obj and is valid only while obj lives unchanged.
    return (v == nullptr || v->is_null()) ? nullptr : v;
}

Error TypeError(const char *key, const char *want) { return svc::Errorf("json: member %s is not %s", key, want); }

// Leaves field as it was when the member is absent or null, so the default is whatever the caller
// put there. The decoders reset their output first for this reason.
Error ReadString(const Json &obj, const char *key, std::string &field)
{
    const Json *v = Member(obj, key);
    if (v == nullptr) return Error();
    if (!v->is_string()) return TypeError(key, "a string");
    field = v->get<std::string>();
    return Error();
}

Error ReadFields(const Json &obj, std::vector<ConfigurationField> &out)
{
    out.clear();
    const Json *v = Member(obj, "fields");
    if (v == nullptr) return Error();
    if (!v->is_array()) return TypeError("fields", "an array");
    for (const Json &e : *v) {
        // A null element is refused here, unlike a null member. An empty object is accepted and
        // gives a field with an empty key and value.
        if (!e.is_object()) return TypeError("fields", "an array of objects");
        ConfigurationField f;
        Error err = ReadString(e, "key", f.Key);
        if (err.ok()) err = ReadString(e, "value", f.Value);
        if (err.failed()) return err;
        out.push_back(std::move(f));
    }
    return Error();
}

Error Parse(const std::string &text, Json &out)
{
    try {
        out = Json::parse(text);
    } catch (const std::exception &e) {
        return Error::New(std::string("invalid json: ") + e.what());
    }
    // Member expects an object, because asking an iterator over any other kind of value for its
    // key throws. The same test therefore precedes each descent into a nested value.
    if (!out.is_object()) return Error::New("json: request is not an object");
    return Error();
}

// The head of every request, then the object to read the rest from.
Error ParseRequest(const std::string &line, Json &obj, std::string &method, std::string &id)
{
    // Method and id are written straight to the caller's strings, so a request whose id has the
    // wrong type still yields its method.
    Error err = Parse(line, obj);
    if (err.ok()) err = ReadString(obj, "method", method);
    if (err.ok()) err = ReadString(obj, "id", id);
    return err;
}

// `params` with `fields`: absent or null leaves the optional unset.
template <typename Params>
Error ReadFieldParams(const Json &obj, std::optional<Params> &out)
{
    // An unset optional and an empty list stay distinct: no "params" leaves out unset, while
    // "params": {} sets it with no fields.
    out.reset();
    const Json *p = Member(obj, "params");
    if (p == nullptr) return Error();
    if (!p->is_object()) return TypeError("params", "an object");
    Params params;
    Error err = ReadFields(*p, params.Fields);
    if (err.failed()) return err;
    out = std::move(params);
    return Error();
}

Json FieldsJson(const std::vector<ConfigurationField> &fields)
{
    // Starting from an explicit array makes an empty list come out as [] and not as null.
    Json arr = Json::array();
    for (const ConfigurationField &f : fields) {
        Json o;
        o["key"] = f.Key;
        o["value"] = f.Value;
        arr.push_back(std::move(o));
    }
    return arr;
}

// An indent of -1 keeps the text on one line, and line breaks inside strings are escaped. Bytes
// that are not valid UTF-8, which an opened value may contain, are replaced by U+FFFD, where the
// default handler would throw.
std::string Dump(const Json &j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// `ns` null: a request without a namespace member.
template <typename Req>
Json FieldRequestJson(const Req &req, const std::string *ns)
{
    // An empty namespace is still written as "", and only a null pointer leaves the member out.
    // Unset Params are omitted too, so the decoder on the other side sees them as unset again.
    Json j;
    j["method"] = req.Method;
    j["id"] = req.Id;
    if (ns != nullptr) j["namespace"] = *ns;
    if (req.Params) {
        Json p;
        p["fields"] = FieldsJson(req.Params->Fields);
        j["params"] = std::move(p);
    }
    return j;
}

}  // namespace

// Parses the whole line but reads only the method and id. The params are not checked here, so a
// header that decodes says nothing about the rest of the request.
Error DecodeRequestHeader(const std::string &line, rpcRequestHeader &out)
{
    out = rpcRequestHeader();
    Json obj;
    return ParseRequest(line, obj, out.Method, out.Id);
}

Error DecodeDecprytConfigurationFieldsReq(const std::string &line, decprytConfigurationFieldsReq &out)
{
    out = decprytConfigurationFieldsReq();
    Json obj;
    Error err = ParseRequest(line, obj, out.Method, out.Id);
    if (err.ok()) err = ReadFieldParams(obj, out.Params);
    return err;
}

Error DecodeGetMasterKeyListReq(const std::string &line, getMasterKeyListReq &out)
{
    out = getMasterKeyListReq();
    Json obj;
    Error err = ParseRequest(line, obj, out.Method, out.Id);
    if (err.failed()) return err;
    // The namespace of this request sits inside "params", whereas encrypt and decrypt requests
    // carry it at the top level beside the method.
    const Json *p = Member(obj, "params");
    if (p == nullptr) return Error();
    if (!p->is_object()) return TypeError("params", "an object");
    getMasterKeyListReqParams params;
    err = ReadString(*p, "namespace", params.Namespace);
    if (err.failed()) return err;
    out.Params = std::move(params);
    return Error();
}

Error DecodeEncryptReq(const std::string &line, encryptReq &out)
{
    out = encryptReq();
    Json obj;
    Error err = ParseRequest(line, obj, out.Method, out.Id);
    if (err.ok()) err = ReadString(obj, "namespace", out.Namespace);
    if (err.ok()) err = ReadFieldParams(obj, out.Params);
    return err;
}

Error DecodeDecprytReq(const std::string &line, decprytReq &out)
{
    out = decprytReq();
    Json obj;
    Error err = ParseRequest(line, obj, out.Method, out.Id);
    if (err.ok()) err = ReadString(obj, "namespace", out.Namespace);
    if (err.ok()) err = ReadFieldParams(obj, out.Params);
    return err;
}

Json FieldsResult(const std::vector<ConfigurationField> &fields)
{
    // Starts as an object so that a result without fields is {} and not null. DecodeResponse takes
    // a null result as absent, which would lose the difference between an empty result and none.
    Json j = Json::object();
    if (!fields.empty()) j["fields"] = FieldsJson(fields);
    return j;
}

// Sends the decrypted key as "mk_data". The cipher text, IV and verification code of the entry are
// not sent.
Json MasterKeyListResult(const std::vector<masterKey> &keys)
{
    Json arr = Json::array();
    for (const masterKey &k : keys) {
        Json o;
        o["mk_id"] = k.Id;
        o["mk_data"] = k.PlainData;
        o["latest"] = k.Latest;
        o["effective_time"] = k.EffectiveTime;
        arr.push_back(std::move(o));
    }
    Json j;
    // DecodeMasterKeyListResult looks for this exact spelling. If only one side changed it, the
    // list would decode as empty without an error.
    j["master_key_llst"] = std::move(arr);
    return j;
}

rpcResponse SuccessResponse(const std::string &method, const std::string &id, Json result)
{
    rpcResponse r;
    r.Method = method;
    r.Id = id;
    r.Result = std::move(result);
    return r;
}

// Takes no cause: every failed request gets the same code and message, so the reason has to be
// found in the log.
rpcResponse ErrorResponse(const std::string &method, const std::string &id)
{
    rpcResponse r;
    r.Method = method;
    r.Id = id;
    r.Error = rpcResponseError{ErrorCodeRequestFailed.Code, ErrorCodeRequestFailed.Msg};
    return r;
}

Error EncodeResponse(const rpcResponse &response, std::string &out)
{
    out.clear();
    // Building or dumping the JSON can throw. As out is assigned last, it stays empty when that
    // happens.
    try {
        Json j;
        j["method"] = response.Method;
        j["id"] = response.Id;
        if (response.Result) j["result"] = *response.Result;
        if (response.Error) {
            Json e;
            e["code"] = response.Error->Code;
            e["message"] = response.Error->Message;
            j["error"] = std::move(e);
        }
        out = Dump(j);
    } catch (const std::exception &e) {
        return Error::New(std::string("json encode failed: ") + e.what());
    }
    return Error();
}

std::string EncodeDecprytConfigurationFieldsReq(const decprytConfigurationFieldsReq &req)
{
    return Dump(FieldRequestJson(req, nullptr));
}

std::string EncodeGetMasterKeyListReq(const getMasterKeyListReq &req)
{
    Json j;
    j["method"] = req.Method;
    j["id"] = req.Id;
    if (req.Params) {
        Json p;
        p["namespace"] = req.Params->Namespace;
        j["params"] = std::move(p);
    }
    return Dump(j);
}

std::string EncodeEncryptReq(const encryptReq &req) { return Dump(FieldRequestJson(req, &req.Namespace)); }
std::string EncodeDecprytReq(const decprytReq &req) { return Dump(FieldRequestJson(req, &req.Namespace)); }

// Accepts a response with a result, an error, both or neither, so the caller has to test which of
// them is set.
Error DecodeResponse(const std::string &text, rpcResponse &out)
{
    out = rpcResponse();
    Json obj;
    Error err = Parse(text, obj);
    if (err.ok()) err = ReadString(obj, "method", out.Method);
    if (err.ok()) err = ReadString(obj, "id", out.Id);
    if (err.failed()) return err;
    if (const Json *r = Member(obj, "result")) {
        if (!r->is_object()) return TypeError("result", "an object");
        out.Result = *r;
    }
    if (const Json *e = Member(obj, "error")) {
        if (!e->is_object()) return TypeError("error", "an object");
        rpcResponseError re;
        // A missing code keeps the default of rpcResponseError. A number written with a fraction,
        // such as 1.0, is not an integer to the parser and is refused.
        const Json *code = Member(*e, "code");
        if (code != nullptr) {
            if (!code->is_number_integer()) return TypeError("code", "an integer");
            if (!qorv::JsonToInt(*code, re.Code)) return TypeError("code", "a 64-bit integer");
        }
        err = ReadString(*e, "message", re.Message);
        if (err.failed()) return err;
        out.Error = std::move(re);
    }
    return Error();
}

// Reverses FieldsResult: {} decodes to an empty list.
Error DecodeFieldsResult(const Json &result, std::vector<ConfigurationField> &out)
{
    if (!result.is_object()) return TypeError("result", "an object");
    return ReadFields(result, out);
}

// Fills the four members that MasterKeyListResult writes and leaves the others at their defaults.
// On an error, out keeps the entries read before the bad one, so its content counts only on
// success.
Error DecodeMasterKeyListResult(const Json &result, std::vector<masterKey> &out)
{
    out.clear();
    if (!result.is_object()) return TypeError("result", "an object");
    const Json *list = Member(result, "master_key_llst");
    if (list == nullptr) return Error();
    if (!list->is_array()) return TypeError("master_key_llst", "an array");
    for (const Json &e : *list) {
        if (!e.is_object()) return TypeError("master_key_llst", "an array of objects");
        masterKey k;
        Error err = ReadString(e, "mk_id", k.Id);
        if (err.ok()) err = ReadString(e, "mk_data", k.PlainData);
        if (err.failed()) return err;
        if (const Json *latest = Member(e, "latest")) {
            if (!latest->is_boolean()) return TypeError("latest", "a boolean");
            k.Latest = latest->get<bool>();
        }
        if (const Json *t = Member(e, "effective_time")) {
            if (!t->is_number_integer()) return TypeError("effective_time", "an integer");
            // The parser also accepts unsigned values above the signed range, such as
            // 9223372036854775808, so the conversion to int64_t is checked separately.
            if (!qorv::JsonToInt(*t, k.EffectiveTime)) return TypeError("effective_time", "a 64-bit integer");
        }
        out.push_back(std::move(k));
    }
    return Error();
}

}  // namespace keld::rpc
