/*
 * Asks the device registry three things over signed JSON POSTs: the platforms of a key, one
 * platform's settings, and whether it accepts a digest. Each call builds a body, sends it, and
 * puts the reply through decode, which demands a JSON object before code and msg are read; only
 * code 1000 counts as success. The settings and digest questions have a blocking form through
 * utils::PostSigned and a callback form through one shared asynchronous client. Both forms use the
 * same body builders and the same reply judges, so they reach the same verdicts. Results are
 * written to the caller only after every check has passed.
 */
#include "federator/service/fleetregclient/fleetreg_client.h"

#include <nlohmann/json.hpp>

#include <iterator>
#include <utility>

#include "api/json_body.h"
#include "http_client/async_client.h"
#include "federator/config/config.h"
#include "federator/service/driver/driver.h"
#include "federator/utils/utils.h"
#include "log/log.h"
#include "loglimit/log_limiter.h"
#include "utils/encoding.h"

namespace federator::fleetregclient {

using nlohmann::ordered_json;
using svc::Error;

namespace {

// The registry's answers hold a few hundred platforms at most.
constexpr size_t kMaxListEntries = 100000;

// Common first step for every reply. It fails only on text that is not a JSON object or on
// unusable code or msg fields; a refusal by the registry still returns no error here, so each
// caller must test code itself. The parsed tree stays in j for reading the data part afterwards.
Error decode(const std::string &reply, nlohmann::json &j, int64_t &code, std::string &msg)
{
    Error err = svc::api::ParseBodyObject(reply, j);
    if (err.failed()) return svc::Errorf("umarsh resp: %s failed: %s\n", reply.c_str(), err.c_str());
    svc::api::JsonFields f{j};
    f.Int("code", code);
    f.Str("msg", msg);
    if (f.err.failed()) return svc::Errorf("umarsh resp: %s failed: %s\n", reply.c_str(), f.err.c_str());
    return Error();
}

}  // namespace

// Asked twice per registration: written straight into the text rather than
// through a JSON tree.  Text that is not UTF-8 is refused by the JSON
// writer, with the writer's own words.
Error AuthRequestBody(const RegisterAuthRequest &req, std::string &body)
{
    // Order matters twice: it is the key order on the wire, and kAlways splits it by index.
    // Entries 0 to 6 (algorithm to access_protocol) are written even when empty, while 7 to 9
    // (cnonce, qop, nc) are skipped when empty. A new mandatory key must go before cnonce and
    // raise kAlways.
    const std::pair<const char *, const std::string *> texts[] = {
        {"algorithm", &req.algorithm}, {"user_name", &req.user_name}, {"realm", &req.realm},
        {"uri", &req.uri},             {"nonce", &req.nonce},         {"response", &req.response},
        {"access_protocol", &req.access_protocol}, {"cnonce", &req.cnonce}, {"qop", &req.qop},
        {"nc", &req.nc}};
    // The last three only when the platform's answer carried them.
    constexpr size_t kAlways = 7;
    std::string out;
    // Only an estimate: 256 covers the keys, the port and the short fields. Escaping can make the
    // text longer, in which case the string simply grows.
    out.reserve(256 + req.sip_server_ip.size() + req.user_name.size() + req.realm.size() + req.uri.size() +
                req.nonce.size() + req.response.size() + req.cnonce.size());
    // Points at the first text that could not be written. Once set, the loop stops and the
    // half-built text in out is dropped, so body keeps its old content on failure.
    const std::string *bad = nullptr;
    out += "{\"sip_server_ip\":";
    if (!svc::utils::AppendJSONString(out, req.sip_server_ip)) bad = &req.sip_server_ip;
    out += ",\"sip_server_port\":";
    out += std::to_string(req.sip_server_port);
    for (size_t i = 0; i < std::size(texts) && !bad; ++i) {
        const auto &[key, text] = texts[i];
        // With qop "auth" but an empty cnonce, for example, index 7 is skipped and index 8 is
        // still written; each optional key is judged on its own.
        if (i >= kAlways && text->empty()) continue;
        out += ",\"";
        out += key;
        out += "\":";
        if (!svc::utils::AppendJSONString(out, *text)) bad = text;
    }
    out += '}';
    // The failing text is serialized again only to make the JSON library throw, as its message is
    // the error wanted. The return after the catch covers the case where the library accepts what
    // AppendJSONString refused.
    if (bad) {
        try {
            (void)ordered_json(*bad).dump();
        } catch (const std::exception &e) {
            return svc::Errorf("json: %s", e.what());
        }
        return Error::New("json: text is not UTF-8");
    }
    body = std::move(out);
    return Error();
}

std::string RegistryBase()
{
    // Certificate path and address are taken from one snapshot, so the scheme always belongs to
    // the same configuration as the address, even if the configuration changes between calls.
    config::Snapshot s = config::TakeSnapshot();
    return std::string(s.certPath.empty() ? "http" : "https") + "://" + s.fleetregAddr;
}

// Checks run in a fixed order: transport, reply shape, every list entry, then the code. An
// accepted reply without entries gives an empty list and no error.
Error FleetregHandler::GetPlatformList(const std::string &key, getPlatformListResp &out) const
{
    const std::string url = RegistryBase() + "/v1/paas/fleetreg/third_device/get_device_list";
    const std::string body = ordered_json{{"access_protocol", driver::kAccessNvxPro}, {"extgate_key", key}}.dump();
    std::string reply;
    Error err = utils::PostSigned(url, body, reply);
    if (err.failed()) return err;
    nlohmann::json j;
    // Filled privately and moved to out at the very end, so a failure halfway through the list
    // leaves the caller's object as it was.
    getPlatformListResp r;
    err = decode(reply, j, r.code, r.msg);
    if (err.failed()) return err;
    svc::api::JsonFields f{j};
    if (const nlohmann::json *data = f.Object("data")) {
        svc::api::JsonFields d{*data};
        if (const nlohmann::json *list = d.List("device_list", kMaxListEntries)) {
            for (const nlohmann::json &e : *list) {
                if (!e.is_object()) {
                    // One malformed entry rejects the whole list instead of being skipped. The
                    // error is stored in d.err, since a break leaves only the loop, and is then
                    // carried up to f.err, where it is reported with the reply.
                    d.err = Error::New("json: device_list entry is not an object");
                    break;
                }
                svc::api::JsonFields ef{e};
                PlatformListEntry p;
                ef.Str("device_id", p.device_id);
                ef.Str("username", p.username);
                ef.Str("password", p.password);
                ef.Str("device_ip", p.device_ip);
                ef.Int("device_port", p.device_port);
                ef.Str("software_version", p.software_version);
                // Each entry has its own field reader, so its error must be copied outward before
                // ef goes out of scope.
                if (ef.err.failed()) {
                    d.err = ef.err;
                    break;
                }
                r.device_list.push_back(std::move(p));
            }
        }
        if (d.err.failed()) f.err = d.err;
    }
    if (f.err.failed()) return svc::Errorf("umarsh resp: %s failed: %s\n", reply.c_str(), f.err.c_str());
    // Tested after the fields, so a reply with both a malformed list and a refusing code is
    // reported as a decoding failure.
    if (r.code != 1000)
        return svc::Errorf("GetPlatformList failed, url: %s req: %s resp: %s", url.c_str(), body.c_str(), reply.c_str());
    out = std::move(r);
    return Error();
}

namespace {

std::string platformInfoURL() { return RegistryBase() + "/v1/paas/fleetreg/cascaded_platform/get_platform_info"; }

// {"platforms":[id]}, asked at every registration: written straight.
std::string platformInfoBody(const std::string &platformID)
{
    std::string body = "{\"platforms\":[";
    if (svc::utils::AppendJSONString(body, platformID))
        body += "]}";
    else
        body = ordered_json{{"platforms", ordered_json::array({platformID})}}.dump();
    return body;
}

// Judges the reply for both forms of the settings request; url and body serve only the error text.
// All entries are decoded although just the first is used, so a malformed second entry fails the
// call too. out is assigned only on success.
Error decodePlatformInfo(const std::string &url, const std::string &body, const std::string &reply,
                         PlatformInfoRes &out)
{
    nlohmann::json j;
    int64_t code = 0;
    std::string msg;
    Error err = decode(reply, j, code, msg);
    if (err.failed()) return err;
    std::vector<PlatformInfoRes> list;
    svc::api::JsonFields f{j};
    if (const nlohmann::json *data = f.Object("data")) {
        svc::api::JsonFields d{*data};
        if (const nlohmann::json *l = d.List("platforms", kMaxListEntries)) {
            for (const nlohmann::json &e : *l) {
                if (!e.is_object()) {
                    d.err = Error::New("json: platforms entry is not an object");
                    break;
                }
                svc::api::JsonFields ef{e};
                PlatformInfoRes p;
                ef.Str("stream_transport_mode", p.stream_transport_mode);
                ef.Str("platform_ip", p.platform_ip);
                ef.Int("platform_port", p.platform_port);
                if (ef.err.failed()) {
                    d.err = ef.err;
                    break;
                }
                list.push_back(std::move(p));
            }
        }
        if (d.err.failed()) f.err = d.err;
    }
    if (f.err.failed()) return svc::Errorf("umarsh resp: %s failed: %s\n", reply.c_str(), f.err.c_str());
    if (code != 1000)
        return svc::Errorf("GetPlatformInfoFromFleetreg failed, url: %s req: %s resp: %s", url.c_str(), body.c_str(),
                           reply.c_str());
    // Reached only with code 1000: the registry answered properly but listed no platform.
    if (list.empty()) return Error::New("transportMode empty");
    // The request names a single id, so the first entry is taken as its answer.
    out = list.front();
    return Error();
}

// Declared ahead of its definition further down, because GetPlatformInfoThen already needs it.
// Both unnamed namespace blocks are the same namespace within one source file, so this is the same
// function.
svc::http_client::AsyncClient &registryClient();
qorv::LogLimiter g_registrySendLog;

// What the blocking client's call gives for an answer of the
// asynchronous one (the same error texts).
Error sentResult(const std::string &url, const std::string &body, bool withheld,
                 const svc::http_client::AsyncResult &r)
{
    // No usable HTTP answer came, so the 500 in the text is a fixed figure and not a status from
    // the registry. Callers that need to tell the two apart must look at r.err, as
    // RegisterAuthThen does.
    if (r.err.failed()) {
        svc::log::Limitedf(svc::log::kWarn, g_registrySendLog, "uri[%s] do request failed:%s", url.c_str(),
                           r.err.c_str());
        return svc::Errorf("HttpRequest code: %d url: %s body: %s failed: %s\n", 500, url.c_str(),
                           withheld ? "<withheld>" : body.c_str(), r.err.c_str());
    }
    // Only 200 passes; another success status such as 204 is an error as well.
    if (r.status != 200)
        return svc::Errorf("HttpRequest code: %d url: %s body: %s failed: %s\n", r.status, url.c_str(),
                           withheld ? "<withheld>" : body.c_str(), "<nil>");
    return Error();
}

}  // namespace

Error FleetregHandler::GetPlatformInfoFromFleetreg(const std::string &platformID, PlatformInfoRes &out) const
{
    // The id travels inside the JSON body and not in the URL path, so it needs no ValidExternalID
    // test as in authRequest.
    const std::string url = platformInfoURL();
    const std::string body = platformInfoBody(platformID);
    std::string reply;
    // A read in the registry, asked at every registration: on a kept
    // connection.
    Error err = utils::PostSigned(url, body, reply, nullptr, utils::Connection::Kept);
    if (err.failed()) return err;
    return decodePlatformInfo(url, body, reply, out);
}

void FleetregHandler::GetPlatformInfoThen(const std::string &platformID, PlatformInfoDone done) const
{
    std::string bearer;
    // The token is made before anything is sent. If that fails, done runs on the caller's thread
    // before this method returns, so the caller must not hold a lock that done takes.
    Error err = utils::SignedHeader(bearer);
    if (err.failed()) {
        done(err, PlatformInfoRes{});
        return;
    }
    std::string url = platformInfoURL(), body = platformInfoBody(platformID);
    svc::http_client::AsyncClient::Headers headers{{"Authorization", std::move(bearer)}};
    // url and body are passed as copies because the callback runs later and needs its own for
    // error texts. On an error, info reaches done with its default values.
    registryClient().Send("POST", url, headers, body,
                          [url, body, done = std::move(done)](svc::http_client::AsyncResult &&r) {
                              PlatformInfoRes info;
                              Error e = sentResult(url, body, false, r);
                              if (e.ok()) e = decodePlatformInfo(url, body, r.body, info);
                              done(e, info);
                          });
}

namespace {

// The registry's answer to a digest check: no error exactly when it
// accepts.  `sendErr`: the request failed or was answered another status
// than 200 (the answer's status in `status`, 0 when none came).
Error judgeAuthReply(const std::string &url, const std::string &platformID, Error sendErr, int status,
                     const std::string &reply, bool *unavailable)
{
    // Status 0 or 503 sets unavailable, while 404 leaves it false: the registry did answer. A
    // reply that cannot be decoded does not touch the flag, so callers must set it to false
    // beforehand.
    if (sendErr.failed()) {
        if (unavailable) *unavailable = status == 0 || status >= 500;
        return sendErr;
    }
    nlohmann::json j;
    int64_t code = 0;
    std::string msg;
    Error err = decode(reply, j, code, msg);
    if (err.failed()) return err;
    if (code != 1000) {
        // Code 1004 means no verdict was reached; any other code besides 1000, say 1001, counts as
        // a refusal of the digest.
        if (unavailable) *unavailable = code == kRegistryDatabaseFailed;
        return svc::Errorf("RegisterAuth failed, url: %s platform: %s code: %lld msg: %s", url.c_str(),
                           platformID.c_str(), static_cast<long long>(code), svc::log::LogField(msg, 128).c_str());
    }
    return Error();
}

Error authRequest(const std::string &platformID, const RegisterAuthRequest &req, std::string &url,
                  std::string &body)
{
    // The id becomes part of the URL path, so it is checked before the URL is built; a slash or
    // question mark there could change which resource is addressed.
    if (!utils::ValidExternalID(platformID)) return svc::Errorf("invalid platform id");
    url = RegistryBase() + "/v1/paas/fleetreg/auth/" + platformID;
    return AuthRequestBody(req, body);
}

// The registrations' client: a registration storm asks the registry (the
// digest, the platform's settings) thousands of times a second, and no
// thread waits on its answers.  Kept
// for the process's life (it serves until exit).
svc::http_client::AsyncClient &registryClient()
{
    // Initialized once even when several threads arrive together, as the language guarantees for
    // function statics. The object is never deleted, so no destructor runs at exit while callbacks
    // may still be under way.
    static auto *c = [] {
        svc::http_client::AsyncOptions o;
        o.connections = 32;
        o.connectTimeoutMs = 3000;
        o.responseTimeoutMs = 30000;
        o.name = "fed-registry";
        return new svc::http_client::AsyncClient(o);
    }();
    return *c;
}


}  // namespace

Error FleetregHandler::RegisterAuth(const std::string &platformID, const RegisterAuthRequest &req,
                                    bool *unavailable) const
{
    // Cleared first, so errors that arise before sending, such as an invalid id, also leave a
    // defined value.
    if (unavailable) *unavailable = false;
    std::string url, body;
    Error err = authRequest(platformID, req, url, body);
    if (err.failed()) return err;
    std::string reply;
    int status = 0;
    // The digest check only reads in the registry (sent twice at worst,
    // when a kept connection closes under it): on a kept connection, not a
    // TCP set-up each.  The body holds the platform's digest answer, from
    // which its password can be recovered offline: it never goes into an
    // error (which is logged), only the platform id and the outcome do.
    err = utils::PostSigned(url, body, reply, &status, utils::Connection::Kept, utils::BodyInErrors::Withheld);
    return judgeAuthReply(url, platformID, err, status, reply, unavailable);
}

void FleetregHandler::RegisterAuthThen(const std::string &platformID, const RegisterAuthRequest &req,
                                       AuthDone done) const
{
    std::string url, body, bearer;
    Error err = authRequest(platformID, req, url, body);
    // The token is requested only for a request that could be built. Either failure goes to done
    // at once on the caller's thread, with unavailable false.
    if (err.ok()) err = utils::SignedHeader(bearer);
    if (err.failed()) {
        done(err, false);
        return;
    }
    svc::http_client::AsyncClient::Headers headers{{"Authorization", std::move(bearer)}};
    // The body is moved away and not captured, so the callback cannot quote it; sentResult gets an
    // empty string and the withheld flag instead.
    registryClient().Send("POST", url, headers, std::move(body),
                          [url, platformID, done = std::move(done)](svc::http_client::AsyncResult &&r) {
                              Error sendErr = sentResult(url, std::string(), true, r);
                              bool unavailable = false;
                              // A failed send is passed on as status 0, which judgeAuthReply reads
                              // as no answer and so as unavailable, matching the blocking form.
                              Error e = judgeAuthReply(url, platformID, sendErr, r.err.failed() ? 0 : r.status,
                                                       r.body, &unavailable);
                              done(e, e.failed() && unavailable);
                          });
}

FleetregHandler &GetFleetregHandler()
{
    // One instance serves all callers; the class has no data members, so sharing it between
    // threads needs no lock.
    static FleetregHandler h;
    return h;
}

}  // namespace federator::fleetregclient
