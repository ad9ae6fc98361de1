// Small helpers over libosip2's message model: owned message pointers,
// parsing with our own framing checks, serialising, header lookups and the
// random texts (Via branches, tags, Call-IDs) of the stack.
//
// Threads: plain functions; a message is used by one thread at a time.
// InitParser must have run once (the stack's constructor runs it).
#pragma once

#include <osipparser2/osip_message.h>
#include <osipparser2/osip_parser.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace sip::stack {

struct OsipMessageDeleter {
    void operator()(osip_message_t *m) const
    {
        if (m) osip_message_free(m);
    }
};
using MessagePtr = std::unique_ptr<osip_message_t, OsipMessageDeleter>;
// A parsed message held by more than one owner (a transaction and the event
// that reports it); every owner only reads it once it is shared.
using SharedMessage = std::shared_ptr<osip_message_t>;

// libosip2's parser tables; safe to call many times from many threads.
void InitParser();

// Where a message's body ends: the header block ends at the first empty line
// and the body is Content-Length bytes long ("l" is the compact form).
struct Framing {
    size_t header_bytes = 0;   // up to and including the empty line
    size_t body_bytes = 0;     // Content-Length (0 when absent)
    bool has_length = false;
};
// 1: complete framing found; 0: need more bytes; -1: malformed (bad or
// duplicate Content-Length, header block over `cap`, total over `cap`).
int FindFraming(const char *data, size_t len, size_t cap, Framing &out);

// Parses one whole message.  Refuses texts with NUL bytes in the header
// block, without a start line, or whose body is shorter than its
// Content-Length (a longer datagram is cut to the announced length).
// Checks what the stack later relies on: a request has a method, URI with
// host, one Via at least, From, To, Call-ID and CSeq whose method matches
// the request's; an answer has a status 100..699, Via, From, To, Call-ID
// and CSeq.  Returns null when any of this fails.
MessagePtr ParseMessage(const char *data, size_t len);

// The two readers ParseMessage takes, without its framing and checks: our
// own reader of the plain shapes (null when it declines the bytes), and
// libosip2's parser (null when it refuses them).  Where the first takes a
// message, both give the same structure.
MessagePtr ReadPlain(const char *data, size_t len);
MessagePtr ParseWithLibrary(const char *data, size_t len);

// Serialises (rebuilding from the structure); empty on failure.
std::string ToText(osip_message_t *m);
// The same bytes as ToText for a message of the plain shape the stack
// builds itself (start line, Vias, From, To, Call-ID, CSeq, Contacts,
// Content-Type without parameters, other headers, at most one body), written
// straight from the structure without libosip2's per-header texts (the
// parts of stack/sip_text_parts.h); false (and `out` untouched) for anything
// else: display names, escapes or reserved characters in URIs, schemes
// other than sip and sips, IPv6 hosts, authentication or routing headers,
// bytes outside plain ASCII in a header, several bodies.
bool WritePlainText(const osip_message_t *m, std::string *out);
// WritePlainText's text when it takes the message, ToText's otherwise.
std::string WireText(osip_message_t *m);
// A URI's text as libosip2 prints it ("" without one): written straight
// from the structure where the text parts take it, the library's otherwise.
std::string UriText(const osip_uri_t *u);
MessagePtr Clone(const osip_message_t *m);

// Accessors that tolerate missing parts; texts are copies ("" when absent).
std::string Method(const osip_message_t *m);        // request method or ""
std::string CSeqMethod(const osip_message_t *m);
uint32_t CSeqNumber(const osip_message_t *m);
std::string CallId(const osip_message_t *m);         // "number@host" or "number"
std::string FromTag(const osip_message_t *m);
std::string ToTag(const osip_message_t *m);
std::string FromUser(const osip_message_t *m);
std::string ToUser(const osip_message_t *m);
std::string TopBranch(const osip_message_t *m);
std::string TopViaSentBy(const osip_message_t *m);   // "host:port"
std::string HeaderValue(const osip_message_t *m, const char *lower_name);
// A REGISTER, or a MESSAGE whose body is a device's keepalive (its CmdType
// is Keepalive): what keeps devices online, which a flood of other
// requests must not crowd out.
bool IsRegistrationOrKeepalive(const osip_message_t *m);
// True when the text holds a MANSCDP CmdType element whose content is
// Keepalive (blanks around it allowed).
bool IsKeepaliveBody(std::string_view text);

// The texts the stack generates, from the system's CSPRNG.
std::string RandomHex(size_t bytes);
// n characters drawn uniformly from the letters and the digits 1 to 9 (the
// form of a digest challenge's nonce that devices expect).
std::string RandomAlnum(size_t n);
std::string NewBranch();  // "z9hG4bK" + 32 hex digits
std::string NewTag();
std::string NewCallIdNumber();

}  // namespace sip::stack
