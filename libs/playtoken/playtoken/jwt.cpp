/*
 * Signs JSON claims into three-segment HMAC tokens and verifies such tokens, with helpers that
 * read single claims out of the result. Signing writes the claims as compact text, base64url
 * encodes them behind a fixed header and appends the MAC. Verifying splits the token, decodes and
 * parses the segments, takes the digest from the header and recomputes the MAC over the received
 * text. Time claims are not looked at during verification, so a caller that relies on them has to
 * run check_registered_times on the verified claims.
 */
#include "playtoken/jwt.h"

#include <limits>
#include <set>
#include <vector>

#include "base64/base64.h"
#include "jsonint/json_int.h"

namespace playtoken {

namespace {

// The digest an "alg" text names, exact case.
bool hmac_digest_of(const std::string &alg, Digest &out)
{
    if (alg == "HS256") out = Digest::sha256;
    else if (alg == "HS384") out = Digest::sha384;
    else if (alg == "HS512") out = Digest::sha512;
    else return false;
    return true;
}

bool has_nul(const nlohmann::json &j)
{
    return j.is_string() && j.get_ref<const std::string &>().find('\0') != std::string::npos;
}

// A NumericDate claim: false when present and not a number.
bool numeric_claim(const nlohmann::json &claims, const char *name, bool &present, double &value)
{
    // The caller reuses one flag and one value for several claims, so the flag is cleared first; a
    // missing or null claim leaves it false and the value untouched.
    present = false;
    auto it = claims.find(name);
    if (it == claims.end() || it->is_null()) return true;
    if (!it->is_number()) return false;
    present = true;
    value = it->get<double>();
    return true;
}

}  // namespace

bool base64url_decode(std::string_view text, std::string &out)
{
    qorv::base64::DecodeRules rules;
    rules.alphabet = qorv::base64::Alphabet::Url;
    rules.padded = false;
    return qorv::base64::decode(text.data(), text.size(), out, rules);
}

std::string base64url_encode(std::string_view bytes)
{
    return qorv::base64::encode(bytes.data(), bytes.size(), qorv::base64::Alphabet::Url, false);
}

bool parse_json(std::string_view text, bool strict, nlohmann::json &out)
{
    out = nlohmann::json();
    bool refused = false;
    // One set of member names per object still open, innermost last. In {"a":1,"b":{"a":2}} the
    // inner "a" goes into its own set, so it is no duplicate.
    std::vector<std::set<std::string>> names;
    nlohmann::json::parser_callback_t check = [&](int, nlohmann::json::parse_event_t event, nlohmann::json &parsed) {
        using E = nlohmann::json::parse_event_t;
        switch (event) {
        case E::object_start: names.emplace_back(); break;
        case E::object_end:
            if (!names.empty()) names.pop_back();
            break;
        case E::key:
            if (has_nul(parsed) || names.empty() || !names.back().insert(parsed.get<std::string>()).second)
                refused = true;
            break;
        // The parser stores non-negative integers as unsigned and negative ones as signed, so only
        // the former can pass the signed maximum: 9223372036854775807 is kept,
        // 18446744073709551615 refused.
        case E::value:
            // Integers past the signed 64-bit range were never read by the
            // older readers either.
            if (has_nul(parsed) || (parsed.is_number_unsigned() && !qorv::JsonInt<int64_t>(parsed)))
                refused = true;
            break;
        default: break;
        }
        // Returning false would only drop this one value and let the rest parse as valid, so a
        // refusal is noted in the flag and acted on after the parse.
        return true;
    };
    try {
        nlohmann::json j = strict ? nlohmann::json::parse(text.begin(), text.end(), check)
                                  : nlohmann::json::parse(text.begin(), text.end());
        if (refused || j.is_discarded()) return false;
        out = std::move(j);
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

SignStatus jwt_sign_hs256(std::string_view key, const nlohmann::json &claims, std::string &token, std::string *detail)
{
    token.clear();
    // Checked before writing, because an array or a plain value would also serialise without
    // complaint.
    if (!claims.is_object()) return SignStatus::not_object;
    std::string payload;
    try {
        // Object members are kept ordered by key (byte order).
        payload = claims.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const std::exception &e) {
        if (detail) *detail = e.what();
        return SignStatus::not_utf8;
    }
    // Built once, on the first call, and already carrying the dot that separates it from the
    // payload.
    static const std::string kHeaderText = base64url_encode(kHs256Header) + ".";
    std::string signing = kHeaderText + base64url_encode(payload);
    std::string sig;
    if (!hmac(Digest::sha256, key, signing, sig)) return SignStatus::crypto;
    token = signing + "." + base64url_encode(sig);
    return SignStatus::ok;
}

VerifyStatus jwt_verify(std::string_view token, std::string_view key, const VerifyRules &rules, VerifiedToken &out)
{
    out = VerifiedToken();
    if (rules.max_len != 0 && token.size() > rules.max_len) return VerifyStatus::too_long;
    // For "a.b.c" d1 is 1 and d2 is 3, so the segments are the one-character pieces at 0, 2 and 4.
    size_t d1 = token.find('.');
    size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
    if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
        return VerifyStatus::segments;  // a JWE has five
    std::string_view head_text = token.substr(0, d1), body_text = token.substr(d1 + 1, d2 - d1 - 1),
                     sig_text = token.substr(d2 + 1);
    if (rules.require_segments && (head_text.empty() || body_text.empty() || sig_text.empty()))
        return VerifyStatus::empty_segment;
    std::string head, body, sig;
    if (!base64url_decode(head_text, head) || !base64url_decode(body_text, body) || !base64url_decode(sig_text, sig))
        return VerifyStatus::base64;
    // Filled locally and moved to the caller only once the signature matches, so claims that
    // failed a check never reach it.
    VerifiedToken v;
    // The usual header needs no parser.
    if (head == kHs256Header) v.header = nlohmann::json{{"alg", "HS256"}, {"typ", "JWT"}};
    else if (!parse_json(head, rules.strict_json, v.header)) return VerifyStatus::bad_json;
    if (!parse_json(body, rules.strict_json, v.claims)) return VerifyStatus::bad_json;
    if (!v.header.is_object()) return VerifyStatus::header_not_object;
    auto alg = v.header.find("alg");
    if (alg == v.header.end() || !alg->is_string()) return VerifyStatus::no_alg;
    if (!hmac_digest_of(alg->get<std::string>(), v.digest)) {
        out.header = std::move(v.header);  // for the caller's error text
        return VerifyStatus::bad_alg;
    }
    if (rules.require_object_claims && !v.claims.is_object()) return VerifyStatus::claims_not_object;
    // HMAC itself accepts an empty key, so it has to be refused here.
    if (key.empty()) return VerifyStatus::no_key;
    std::string expect;
    // The MAC covers the first two segments exactly as received, without the second dot; writing
    // the parsed JSON out again could give other bytes.
    if (!hmac(v.digest, key, token.substr(0, d2), expect)) return VerifyStatus::crypto;
    if (!equal_bytes(expect, sig)) return VerifyStatus::bad_signature;
    out = std::move(v);
    return VerifyStatus::ok;
}

std::string header_alg(const nlohmann::json &header)
{
    if (!header.is_object()) return std::string();
    auto alg = header.find("alg");
    return alg != header.end() && alg->is_string() ? alg->get<std::string>() : std::string();
}

// The pointer leads into the claims object itself, so it holds only while that object lives and
// the member is not changed.
const std::string *claim_text(const nlohmann::json &claims, std::string_view name)
{
    if (!claims.is_object()) return nullptr;
    auto it = claims.find(name);
    if (it == claims.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string &>();
}

std::optional<int64_t> claim_int(const nlohmann::json &claims, std::string_view name)
{
    if (!claims.is_object()) return std::nullopt;
    auto it = claims.find(name);
    if (it == claims.end()) return std::nullopt;
    return qorv::JsonInt<int64_t>(*it);
}

TimeStatus check_registered_times(const nlohmann::json &claims, double now)
{
    bool present;
    double v;
    if (!numeric_claim(claims, "exp", present, v)) return TimeStatus::bad_exp;
    // The value is read only when present is true. A time equal to now passes here and in the two
    // checks below.
    if (present && now > v) return TimeStatus::expired;
    if (!numeric_claim(claims, "iat", present, v)) return TimeStatus::bad_iat;
    if (present && now < v) return TimeStatus::not_issued;
    if (!numeric_claim(claims, "nbf", present, v)) return TimeStatus::bad_nbf;
    if (present && now < v) return TimeStatus::not_yet_valid;
    return TimeStatus::ok;
}

}  // namespace playtoken
