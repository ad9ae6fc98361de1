#include "tolm/tolm_packager.h"

#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "jsonint/json_int.h"
#include "tolmwire/header.h"

namespace svc::tolm {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

bool EqualFold(const std::string &a, const char *b)
{
    size_t n = strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The member for a record field: an exact key wins, otherwise the first key
// equal to it without regard to letter case; null when there is none.
const Json *FindMember(const Json &obj, const char *key)
{
    auto it = obj.find(key);
    if (it != obj.end()) return &*it;
    for (auto m = obj.begin(); m != obj.end(); ++m) {
        if (EqualFold(m.key(), key)) return &m.value();
    }
    return nullptr;
}

std::string TypeName(const Json &v)
{
    if (v.is_string()) return "string";
    if (v.is_boolean()) return "bool";
    if (v.is_number()) return "number";
    if (v.is_array()) return "array";
    if (v.is_object()) return "object";
    return "value";
}

// A missing or null member leaves the field as it is.
Error ReadString(const Json &obj, const char *key, std::string *field)
{
    const Json *v = FindMember(obj, key);
    if (v == nullptr || v->is_null()) return Error();
    if (!v->is_string()) {
        return Error::New("json: cannot unmarshal " + TypeName(*v) + " into field " + key + " of type string");
    }
    *field = v->get<std::string>();
    return Error();
}

Error ReadInt(const Json &obj, const char *key, int64_t *field)
{
    const Json *v = FindMember(obj, key);
    if (v == nullptr || v->is_null()) return Error();
    if (qorv::JsonToInt(*v, *field)) return Error();
    if (v->is_number_unsigned()) {
        return Errorf("json: cannot unmarshal number %llu into field %s of type int",
                      (unsigned long long)v->get<uint64_t>(), key);
    }
    return Error::New("json: cannot unmarshal " + TypeName(*v) + " into field " + key + " of type int");
}

// Parses a whole body as one JSON object.
Error ParseObject(std::span<const uint8_t> body, Json *out)
{
    if (body.empty()) return Error::New("unexpected end of JSON input");
    try {
        *out = Json::parse(body.begin(), body.end());
    } catch (const std::exception &e) {
        return Error::New(std::string("invalid json: ") + e.what());
    }
    if (!out->is_object()) return Error::New("json: cannot unmarshal " + TypeName(*out) + " into an object");
    return Error();
}

template <typename Record>
Error Deliver(const std::function<Error(Record *)> &handler, Record *record)
{
    if (!handler) return Error();
    return handler(record);
}

Error Dump(const OrderedJson &j, std::vector<uint8_t> *out)
{
    try {
        std::string text = j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
        out->assign(text.begin(), text.end());
    } catch (const std::exception &e) {
        return Error::New(std::string("json encode failed: ") + e.what());
    }
    return Error();
}

}  // namespace

std::unique_ptr<TolmMessagePackager> NewTolmMessagePackager() { return std::make_unique<TolmMessagePackager>(); }

bool TolmMessagePackager::ParseMessageHeader(std::span<const uint8_t> bytes, uint16_t *type, uint32_t *bodyLength)
{
    tolmwire::Header h;
    if (!tolmwire::decode_header(bytes.data(), bytes.size(), &h)) return false;
    *type = h.type;
    *bodyLength = h.payload_len;
    return true;
}

std::vector<uint8_t> TolmMessagePackager::PackageMessageHeader(uint16_t type, uint32_t bodyLength)
{
    std::vector<uint8_t> header(kMessageHeaderSize);
    tolmwire::encode_header(type, bodyLength, header.data());
    return header;
}

std::vector<uint8_t> TolmMessagePackager::PackageMessage(uint16_t type, std::span<const uint8_t> body)
{
    std::vector<uint8_t> msg = PackageMessageHeader(type, static_cast<uint32_t>(body.size()));
    msg.insert(msg.end(), body.begin(), body.end());
    return msg;
}

Error TolmMessagePackager::PackageHandshakeReq(const std::string &mode, const std::string &streamName,
                                                     const std::string &token, int64_t role,
                                                     const std::string &publicKey, std::vector<uint8_t> *out) const
{
    OrderedJson j;
    j["mode"] = mode;
    j["stream_name"] = streamName;
    j["token"] = token;
    j["role"] = role;
    j["public_key"] = publicKey;
    return Dump(j, out);
}

Error TolmMessagePackager::PackageHeartbeatPing(int64_t timeout, std::vector<uint8_t> *out) const
{
    OrderedJson j;
    j["timeout"] = timeout;
    return Dump(j, out);
}

Error TolmMessagePackager::ParseMessageBody(uint32_t type, std::span<const uint8_t> body)
{
    const uint16_t t = static_cast<uint16_t>(type & 0xffff);
    if (t == kMessageTypeFrameData) return ParseFrameData(type, body);
    if (t == kMessageTypeMediaPassword) return ParseMediaPassword(body);
    if (!body.empty()) {
        // Senders may leave stray bytes behind the object: cut after the last "}".
        size_t end = body.size();
        while (end > 0 && body[end - 1] != '}') --end;
        if (end == 0) return Error::New("body error (invalid json)");
        body = body.first(end);
    }
    switch (t) {
    case kMessageTypeHandshakeReq:
        return ParseHandshakeReq(body);
    case kMessageTypeHandshakeResp:
        return ParseHandshakeResp(body);
    case kMessageTypeChangePlaySpeed:
        return ParseChangeSpeedReq(body);
    case kMessageTypeSkipTime:
        return ParseSkipTimeReq(body);
    case kMessageTypeHeartbeatPing:
        return ParseHeartbeatPing(body);
    case kMessageTypeHeartbeatPong:
        return ParseHeartbeatPong(body);
    default:
        return Error();
    }
}

Error TolmMessagePackager::ParseHandshakeReq(std::span<const uint8_t> body)
{
    Json j;
    Error err = ParseObject(body, &j);
    TolmMessageHandshakeReq rec;
    if (err.ok()) err = ReadString(j, "mode", &rec.Mode);
    if (err.ok()) err = ReadString(j, "stream_name", &rec.StreamName);
    if (err.ok()) err = ReadString(j, "token", &rec.Token);
    if (err.ok()) err = ReadInt(j, "role", &rec.Role);
    if (err.ok()) err = ReadString(j, "public_key", &rec.PublicKey);
    if (err.failed()) return err;
    return Deliver(HandleHandshakeReq, &rec);
}

Error TolmMessagePackager::ParseHandshakeResp(std::span<const uint8_t> body)
{
    Json j;
    Error err = ParseObject(body, &j);
    TolmMessageHandshakeResp rec;
    if (err.ok()) err = ReadInt(j, "result", &rec.Result);
    if (err.ok()) err = ReadString(j, "public_key", &rec.PublicKey);
    if (err.failed()) return err;
    return Deliver(HandleHandshakeResp, &rec);
}

Error TolmMessagePackager::ParseHeartbeatPing(std::span<const uint8_t> body)
{
    Json j;
    Error err = ParseObject(body, &j);
    TolmMessageHeartbeatPing rec;
    if (err.ok()) err = ReadInt(j, "timeout", &rec.Timeout);
    if (err.failed()) return err;
    return Deliver(HandleHeartbeatPing, &rec);
}

Error TolmMessagePackager::ParseHeartbeatPong(std::span<const uint8_t> body)
{
    Json j;
    Error err = ParseObject(body, &j);
    TolmMessageHeartbeatPong rec;
    if (err.ok()) err = ReadInt(j, "timeout", &rec.Timeout);
    if (err.failed()) return err;
    return Deliver(HandleHeartbeatPong, &rec);
}

Error TolmMessagePackager::ParseChangeSpeedReq(std::span<const uint8_t> body)
{
    Json j;
    Error err = ParseObject(body, &j);
    TolmMessageChangePlaySpeedReq rec;
    if (err.ok()) err = ReadString(j, "speed", &rec.Speed);
    if (err.failed()) return err;
    return Deliver(HandleChangePlaySpeed, &rec);
}

Error TolmMessagePackager::ParseSkipTimeReq(std::span<const uint8_t> body)
{
    Json j;
    Error err = ParseObject(body, &j);
    TolmMessageSkipTimeReq rec;
    if (err.ok()) err = ReadString(j, "start_time", &rec.StartTime);
    if (err.failed()) return err;
    return Deliver(HandleSkipTime, &rec);
}

Error TolmMessagePackager::ParseMediaPassword(std::span<const uint8_t> body)
{
    TolmMessageMediaPassword rec;
    rec.Password = body;
    return Deliver(HandleMediaPassword, &rec);
}

Error TolmMessagePackager::ParseFrameData(uint32_t type, std::span<const uint8_t> body)
{
    TolmMessageFrameData rec;
    rec.MessageType = type;
    rec.Frame = body;
    return Deliver(HandleFrameData, &rec);
}

}  // namespace svc::tolm
