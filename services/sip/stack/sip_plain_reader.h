// A reader of our own for the plain messages devices send the stack most
// (REGISTER with and without its digest answer, MESSAGE, and the answers to
// our MESSAGE, SUBSCRIBE and INVITE), filling libosip2's message structure
// exactly as the library's parser fills it from the same bytes, at a
// fraction of its cost.
//
// It takes only what it is sure of: CRLF line ends, no folded lines, no
// bytes outside printable ASCII in the header block, full header names
// (no compact forms), sip/sips URIs of plain characters without passwords
// or headers, name-addresses in angle brackets without display names,
// one value per header line, parameters without quotes or escapes, a
// Content-Length that is the body's, a digest Authorization with the usual
// parameters.  Everything else it declines, and the caller gives the bytes
// to libosip2 unchanged.
//
// Threads: a plain function; the message is the caller's.
#pragma once

#include <osipparser2/osip_message.h>

#include <cstddef>
#include <string_view>

namespace sip::stack {

// Reads the whole message [data, data + len) (header block, empty line,
// then exactly Content-Length bytes of body) into `m`, which must be fresh
// from osip_message_init.  False when it declines; `m` may then hold part
// of the message and must be freed, not reused.
bool ReadPlainMessage(osip_message_t *m, const char *data, size_t len);

// A From, To or Contact value as the library's osip_from_parse reads it:
// "<uri>;params" or a bare URI without parameters, of the same plain parts
// as above.  False (and `*out` null) when it declines: the caller then
// takes the library's parser.
bool ReadNameAddr(std::string_view text, osip_from_t **out);

}  // namespace sip::stack
