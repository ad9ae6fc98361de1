// The stack's answers to incoming requests.  An answer carries its
// request's Vias, From, To (with our tag), Call-ID and CSeq, our User-Agent,
// then the headers its sender adds.  BuildAnswer makes it as a libosip2
// message (for callers that add a body or headers of their own before it
// is sent); AnswerText writes the text of an answer without a body
// straight from the parsed request, which is what most answers are (the
// 401 and 200 to a REGISTER, the 200 to a MESSAGE or NOTIFY, the stack's
// own 100, 408, 487, 503 ...) and saves a message's build, print and free
// for each.  Both give the same bytes:
// where the request holds a value the writer does not print exactly as
// the library would (escaped or unusual characters, an IPv6 host, a Via
// comment, URI headers ...), AnswerText takes the message path itself.
//
// Threads: plain functions; the request is only read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "stack/sip_message.h"

namespace sip::stack {

// A header an answer carries besides those copied from its request.
struct AnswerHeader {
    const char *name;
    std::string_view value;
};

// How an answer is made: status, our To tag (added when the request's To
// has none and the status is above 100), User-Agent, the top Via's port
// replaced by `via_port` when it is above 0 (the port the request came
// from), and the added headers in order.
struct AnswerSpec {
    int status = 200;
    std::string_view to_tag;
    std::string_view user_agent;
    int via_port = 0;
    const AnswerHeader *headers = nullptr;
    size_t header_count = 0;
};

// Sets the top Via's port of a message (`port` below 1: left as it is).
void SetTopViaPort(osip_message_t *m, int port);

// The answer as a libosip2 message (null when the request is null or a
// part cannot be copied).
MessagePtr BuildAnswer(const osip_message_t *req, const AnswerSpec &spec);

// Appends the answer's text to `out` when every part of the request is one
// the writer prints exactly as libosip2 does; otherwise leaves `out` as it
// was and returns false.
bool WriteAnswerText(const osip_message_t *req, const AnswerSpec &spec, std::string &out);

// The answer's text: WriteAnswerText, or else BuildAnswer's message printed
// ("" when neither can make it).
std::string AnswerText(const osip_message_t *req, const AnswerSpec &spec);

}  // namespace sip::stack
