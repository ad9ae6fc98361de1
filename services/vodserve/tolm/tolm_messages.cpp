/*
 * Turns the bytes a player sends into typed requests for the session's handlers, and builds the
 * JSON bodies and framed messages that go back. Incoming data runs from the reader's framer to the
 * dispatch by message type; handshake, heartbeat and speed bodies are decoded by the shared
 * packager, the two skip bodies by the helpers here. The first error stops the reading and travels
 * up to the caller. Going out, the JSON builders return a body only, which still has to be given
 * its header before it is sent.
 */
#include "tolm/tolm_messages.h"

#include <nlohmann/json.hpp>

#include "jsonint/json_int.h"


namespace vodserve::tolm {

using svc::Error;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

namespace {

// Turns the parser's exceptions into an Error, so none leaves the decoder. An empty body fails
// here too, since it is not valid JSON.
Error decodeObject(std::span<const uint8_t> body, Json &out)
{
    try {
        out = Json::parse(body.begin(), body.end());
    } catch (const std::exception &e) {
        return Error::New(std::string("invalid json: ") + e.what());
    }
    // Valid JSON such as [1] or 5 is refused, because the helpers below look fields up by key.
    if (!out.is_object()) return Error::New("json: body is not an object");
    return Error();
}

// An absent or null key succeeds and leaves `out` as it was, so the caller's default stands. Any
// other type fails: {"start_time": 5} gives "cannot unmarshal number into field start_time of type
// string".
Error takeString(const Json &j, const char *key, std::string &out)
{
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return Error();
    if (!it->is_string()) return svc::Errorf("json: cannot unmarshal %s into field %s of type string", it->type_name(), key);
    out = it->get<std::string>();
    return Error();
}

Error takeInt(const Json &j, const char *key, int64_t &out)
{
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return Error();
    // True for signed and unsigned integers alike, but false for 5.0, which falls through to the
    // type error below.
    if (it->is_number_integer()) {
        if (!qorv::JsonToInt(*it, out)) return svc::Errorf("json: cannot unmarshal number into field %s of type int", key);
        return Error();
    }
    return svc::Errorf("json: cannot unmarshal %s into field %s of type int", it->type_name(), key);
}

// A body of {} decodes with StartPos still 0, so the handler cannot tell a missing position from
// an explicit 0.
Error parseSkipPos(std::span<const uint8_t> body, TolmMessageSkipPosReq &out)
{
    Json j;
    Error err = decodeObject(body, j);
    if (err.ok()) err = takeInt(j, "start_pos", out.StartPos);
    return err;
}

// Both texts are optional and their content is not checked here: {} reaches the handler as two
// empty strings, and judging them is the handler's part.
Error parseSkipTime(std::span<const uint8_t> body, TolmMessageSkipTimeReq &out)
{
    Json j;
    Error err = decodeObject(body, j);
    if (err.ok()) err = takeString(j, "start_time", out.StartTime);
    if (err.ok()) err = takeString(j, "start_date", out.StartDate);
    return err;
}

}  // namespace

// An unset handler counts as success, so a session may leave out those it has no use for.
Error ParseMessageBody(uint16_t type, std::span<const uint8_t> body, const TolmHandlers &h)
{
    // The packager's callbacks capture `h` by reference; that holds because the packager lives no
    // longer than this call.
    svc::tolm::TolmMessagePackager p;
    switch (type) {
    case kHandshakeReq:
        p.HandleHandshakeReq = [&](TolmMessageHandshakeReq *r) { return h.handshake ? h.handshake(*r) : Error(); };
        return p.ParseHandshakeReq(body);
    case kHeartbeatPing:
        p.HandleHeartbeatPing = [&](TolmMessageHeartbeatPing *r) { return h.heartbeat ? h.heartbeat(*r) : Error(); };
        return p.ParseHeartbeatPing(body);
    case kChangeSpeed:
        p.HandleChangePlaySpeed = [&](TolmMessageChangePlaySpeedReq *r) { return h.speed ? h.speed(*r) : Error(); };
        return p.ParseChangeSpeedReq(body);
    // The body is decoded before the handler is looked at, so a malformed skip fails the
    // connection even when no handler is set.
    case kSkipPos: {
        TolmMessageSkipPosReq r;
        Error err = parseSkipPos(body, r);
        if (err.failed()) return err;
        return h.skipPos ? h.skipPos(r) : Error();
    }
    case kSkipTime: {
        TolmMessageSkipTimeReq r;
        Error err = parseSkipTime(body, r);
        if (err.failed()) return err;
        return h.skipTime ? h.skipTime(r) : Error();
    }
    // An unknown type is no error: its body is ignored and the connection goes on.
    default:
        return Error();
    }
}

TolmServerMessageReader::TolmServerMessageReader(TolmHandlers handlers)
    : m_handlers(std::move(handlers)),
      m_framer(tolmwire::FramerLimits{(uint32_t)(kMaxClientMessageSize - kHeaderSize), 0, 0})
{
}

// Drains the framer on each call, because one read may hold several messages; returning after the
// first would leave the others waiting until the player sends again. A message split over two
// reads gives need_more first and is handled when its rest arrives.
Error TolmServerMessageReader::Read(std::span<const uint8_t> data)
{
    m_framer.offer(data);
    tolmwire::FramedMessage m;
    for (;;) {
        const tolmwire::FrameStatus st = m_framer.next(m);
        if (st == tolmwire::FrameStatus::need_more) return Error();
        if (st != tolmwire::FrameStatus::message)
            return svc::Errorf("readMessage error message is too big, size is %llu bytes",
                               (unsigned long long)m_framer.message_size());
        // The framed bytes begin with the header, so its 6 bytes are skipped to reach the body.
        Error err = ParseMessageBody(m.header.type, m.bytes.subspan(kHeaderSize), m_handlers);
        if (err.failed()) return Error::New("readMessage error " + err.text());
    }
}

// The caller provides at least kHeaderSize writable bytes at `out`; `len` counts the body alone.
void PutHeader(uint8_t *out, uint16_t type, uint32_t len) { tolmwire::encode_header(type, len, out); }

std::vector<uint8_t> PackageMessage(uint16_t type, std::span<const uint8_t> body)
{
    return svc::tolm::TolmMessagePackager::PackageMessage(type, body);
}

std::vector<uint8_t> PackageMessage(uint16_t type, const std::string &body)
{
    // The explicit span selects the overload above; the length comes from size(), so an empty
    // string makes a message of the header alone.
    return PackageMessage(type, std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(body.data()), body.size()));
}

// Keys keep the order they are added in: (-1, "", "bad token") gives
// {"result":-1,"public_key":"","reason":"bad token"}. The texts must be valid UTF-8, since dump()
// throws otherwise.
std::string PackageHandshakeResp(int64_t result, const std::string &publicKey, const std::string &reason)
{
    OrderedJson j;
    j["result"] = result;
    j["public_key"] = publicKey;
    if (!reason.empty()) j["reason"] = reason;
    return j.dump();
}

std::string PackageHeartbeatPong(int64_t timeout)
{
    OrderedJson j;
    j["timeout"] = timeout;
    return j.dump();
}

std::string PackagePlaybackDuration(int64_t duration)
{
    OrderedJson j;
    j["duration"] = duration;
    return j.dump();
}

// Checks the form of `dateTime`, not the calendar, and writes `out` only on success.
Error PackagePlaybackProcessInfo(uint64_t frameTimestamp, int64_t duration, int64_t curTime,
                                 const std::string &dateTime, std::string &out)
{
    // "2006-01-02 15:04:05" -> "20060102150405"
    if (dateTime.size() != 19 || dateTime[4] != '-' || dateTime[7] != '-' || dateTime[10] != ' ' ||
        dateTime[13] != ':' || dateTime[16] != ':')
        return Error::New("parsing time \"" + dateTime + "\": invalid date time");
    std::string clock;
    for (size_t i = 0; i < dateTime.size(); ++i) {
        // Skips the five separators checked above, which leaves 19 - 5 = 14 digits.
        if (i == 4 || i == 7 || i == 10 || i == 13 || i == 16) continue;
        if (dateTime[i] < '0' || dateTime[i] > '9') return Error::New("parsing time \"" + dateTime + "\": invalid date time");
        clock += dateTime[i];
    }
    OrderedJson j;
    // Sent as a decimal string, while the duration and current time beside it are JSON numbers; a
    // player depends on that difference in type.
    j["cur_date_time"] = std::to_string(frameTimestamp);
    j["duration"] = duration;
    j["cur_time"] = curTime;
    j["cur_date_clock"] = clock;
    out = j.dump();
    return Error();
}

std::string PackageEventNotify(int64_t event)
{
    OrderedJson j;
    j["event"] = event;
    return j.dump();
}

}  // namespace vodserve::tolm
