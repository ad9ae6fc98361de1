// Small text helpers: Base64, the host's MAC address, hexadecimal digits and
// URL percent-encoding.  All functions are reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Base64 with the standard alphabet and "=" fill (RFC 4648).
std::string base64_encode(const unsigned char *bytes, size_t count);
std::string base64_encode(const std::string &bytes);
// Stops at the first "=" or the first character outside the alphabet; a
// final incomplete group of n characters gives n - 1 bytes.
std::string base64_decode(const std::string &text);

// The hardware address of the named interface as "xx:xx:xx:xx:xx:xx" (lower
// case) into buf.  0, or -1 with buf unchanged when the interface cannot be
// queried or buf is too small.
int getMac(char *buf, size_t size, const char *ifname);
// The MAC address of the first interface (in the system's order) that has an
// IPv4 address and is not "lo"; "" when there is none.
std::string getFirstETHMac();

// "0"-"9", "A"-"F" for the low four bits of n.
char ToHex(unsigned char n);
// The value of a hexadecimal digit of either case; letters beyond F give
// values above 15 (G = 16), any other character gives 0.
unsigned char FromHex(unsigned char c);

// Letters, digits and "-._~" unchanged, a blank as "+", every other byte as
// "%XX".
std::string http_url_encode(const std::string &text);
// "+" as a blank, "%XX" as its byte; a "%" with fewer than two characters
// behind it is copied unchanged.
std::string http_url_decode(const std::string &text);

// Whether an id may go into a generated URL and a log line: at most
// `max_len` bytes and free of control characters (C0 and DEL: a CR/LF would
// split the answer, the URL or the log line).  The route handlers of every
// server refuse an id that fails it.
bool tolm_url_id_valid(const std::string &id, size_t max_len = 256);
