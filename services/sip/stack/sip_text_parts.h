// The pieces of a SIP message's text as libosip2 prints them, written
// straight from the parsed structure: URIs, name-addresses with their
// parameters, Vias, Call-ID and CSeq.  The stack's two text writers (the
// answers written from a request, the plain requests it sends) are made of
// these.  Each writer appends when every byte of the part is one the
// library prints as it is in that place, and returns false otherwise: the
// caller then drops what it wrote and takes the library's printer.
//
// Characters are checked against one byte-class table, in the same pass
// that copies them.
//
// Threads: plain functions; the structures are only read.
#pragma once

#include <osipparser2/osip_message.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace sip::stack::text {

// Byte classes (a byte may be in several).
enum : unsigned char {
    kWord = 1,     // letters, digits, "-", ".", "_": names, hosts, methods
    kDigit = 2,    // digits: ports, CSeq numbers
    kPlain = 4,    // a word and "~": URI users, passwords, URI parameters, tags
    kToken = 8,    // a plain word and "!%*+`'": header parameters, transports
    kCallId = 16,  // a token and "()/:?{}[]": the two halves of a Call-ID
    kValue = 32,   // printable ASCII and tab: a parsed header's value
    kText = 64,    // printable ASCII and bytes above it: a value of our own
};

struct ByteClasses {
    unsigned char of[256] = {};
    constexpr ByteClasses()
    {
        for (int c = 0x20; c < 0x7f; ++c) of[c] = kValue | kText;
        for (int c = 0x80; c < 0x100; ++c) of[c] = kText;
        of[(unsigned char)'\t'] = kValue;
        const unsigned char word = kWord | kPlain | kToken | kCallId;
        for (int c = '0'; c <= '9'; ++c) of[c] |= word | kDigit;
        for (int c = 'a'; c <= 'z'; ++c) of[c] |= word;
        for (int c = 'A'; c <= 'Z'; ++c) of[c] |= word;
        for (char c : {'-', '.', '_'}) of[(unsigned char)c] |= word;
        of[(unsigned char)'~'] |= kPlain | kToken | kCallId;
        for (char c : {'!', '%', '*', '+', '`', '\''}) of[(unsigned char)c] |= kToken | kCallId;
        for (char c : {'(', ')', '/', ':', '?', '{', '}', '[', ']'}) of[(unsigned char)c] |= kCallId;
    }
};
inline constexpr ByteClasses kByteClasses;

// True when `s` is not empty and every byte of it is of `cls`.
inline bool All(std::string_view s, unsigned cls)
{
    if (s.empty()) return false;
    for (char c : s)
        if (!(kByteClasses.of[(unsigned char)c] & cls)) return false;
    return true;
}

// Appends `s` when it is not null, not empty and every byte of it is of
// `cls`; otherwise false and nothing appended.  (Inline: the writers call
// it for every part.)
inline bool Put(std::string &o, const char *s, unsigned cls)
{
    if (!s) return false;
    const unsigned char *p = (const unsigned char *)s;
    while (kByteClasses.of[*p] & cls) ++p;
    const size_t n = (size_t)(p - (const unsigned char *)s);
    if (n == 0 || *p) return false;
    o.append(s, n);
    return true;
}
bool Put(std::string &o, std::string_view s, unsigned cls);

// `n` in decimal, right-aligned in `width` places.
void PutNumber(std::string &o, size_t n, int width = 0);

// "sip:user:password@host:port;params" of a sip or sips URI (the scheme in
// any case, as it came) without headers.
bool PutUri(std::string &o, const osip_uri_t *u);

// ";name" or ";name=value" for each parameter, names and values of `cls`.
bool PutParams(std::string &o, const osip_list_t &params, unsigned cls);

// From, To or Contact: "<uri>;params" (a display name is refused).
bool PutNameAddr(std::string &o, const osip_from_t *h);

// The line "Via: SIP/2.0/UDP host:port;params\r\n"; `port` above 0
// replaces the Via's own.
bool PutVia(std::string &o, const osip_via_t *v, int port = 0);

// The lines "Call-ID: number@host\r\n" and "CSeq: number METHOD\r\n".
bool PutCallId(std::string &o, const osip_call_id_t *cid);
bool PutCSeq(std::string &o, const osip_cseq_t *cs);

}  // namespace sip::stack::text
