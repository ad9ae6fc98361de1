// The text forms both families write outside the Tolm stream itself: the
// request a client sends the host's key agent, and the short play token.
//
// Key agent: one JSON object per connection, keys in this order, ended by a
// newline:
//   {"method":"/v1/keld_agent/decpryt_configuration_fields","id":"<id>",
//    "params":{"fields":[{"key":"<key>","value":"<value>"},...]}}
//   {"method":"/v1/keld_agent/get_master_key_list","id":"<id>",
//    "params":{"namespace":"<namespace>"}}
// Texts are written as JSON strings (quote, backslash and control
// characters escaped, everything else as it is); a text that is not UTF-8
// cannot be sent and fails the request.
//
// Short play token: three parts joined by "_": 32 hex digits of a random
// UUID, the expiry in Unix seconds (decimal), and the first 20 hex digits of
// HMAC-SHA256 under the stream secret over the first two parts and both
// "_" (the trailing "_" is signed too).  Each side computes the HMAC with its
// own crypto; the form is here.
//
// Thread: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tolmwire {

constexpr std::string_view kKeyAgentDecryptMethod = "/v1/keld_agent/decpryt_configuration_fields";
constexpr std::string_view kKeyAgentMasterKeyListMethod = "/v1/keld_agent/get_master_key_list";

struct KeyAgentField {
    std::string_view key;
    std::string_view value;
};

// The request texts, newline included; false (out empty) when a text is not
// UTF-8.
bool key_agent_decrypt_request(std::string_view id, std::span<const KeyAgentField> fields, std::string &out);
bool key_agent_master_key_request(std::string_view id, std::string_view ns, std::string &out);

// Whole, well-formed UTF-8: no stray continuation byte, no sequence cut
// short, no overlong form, no surrogate, nothing above U+10FFFF.
bool valid_utf8(std::string_view text);

// Appends `text` as a JSON string (with its quotes), byte for byte as
// nlohmann's dump() writes it: '"', '\\' and control bytes escaped (the
// short forms where JSON has them, else \u00xx), everything else as is;
// false, nothing appended, when it is not UTF-8.
bool append_json_string(std::string &out, std::string_view text);

// The same characters without the quotes, for a text that goes between the
// quotes of a template; a byte that is no part of well-formed UTF-8 becomes
// U+FFFD, so what is appended is always valid JSON.
void append_json_chars_lossy(std::string &out, std::string_view text);

// Hex digits of the signature a short token keeps.
constexpr size_t kShortTokenSignLen = 20;

// What the signature covers: uuid "_" expiry "_" (the expiry as a number, or
// as the text a received token carries).
std::string short_token_signed_part(std::string_view uuid, int64_t expire_unix_s);
std::string short_token_signed_part(std::string_view uuid, std::string_view expire_text);
// The token: the signed part and the first 20 digits of its hex HMAC; empty
// when the HMAC text is shorter.
std::string short_token_compose(std::string_view signed_part, std::string_view hex_mac);

}  // namespace tolmwire
