// An incremental parser for HTTP/1.x-style messages (HTTP and RTSP share the
// syntax).
//
// A connection feeds whatever bytes arrive; the parser keeps them in its own
// buffer, finds the first line, the header fields and the body (decoding a
// chunked body in place) and answers questions about the parsed message
// through getters.  A message cut at any byte parses the same as when it
// arrives whole.  Names, values, first-line tokens and the body are made
// zero-terminated in place, and every pointer a getter returns points into
// the parser's buffer: it stays valid until the next http_parser_input,
// http_parser_clear or http_parser_clear_parsed_data call.
//
// The input is bounded: the header block (first line and header fields, or
// the trailer of a chunked body) may hold at most HTTP_PARSER_MAX_HEADER_SIZE
// bytes and HTTP_PARSER_MAX_HEADERS fields, and the body at most the content
// cap (http_set_max_size, per parser http_parser_set_max_content).  A message
// over a cap is refused as malformed before anything is allocated for it;
// http_parser_get_error then tells why, so that a server can answer 413 or
// 431 instead of 400.
//
// Thread ownership: a parser belongs to one connection and is used only by
// the thread that reads that connection.  The reason-phrase table and the
// process-wide content cap may be used from any thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Parser modes.
enum {
    HTTP_PARSER_RESPONSE = 0,  // first line: version, status code, reason
    HTTP_PARSER_REQUEST = 1,   // first line: method, URI, version
    // Either, decided per message by its first line: an RTSP client's
    // connection carries the server's requests (ANNOUNCE, GET_PARAMETER,
    // SET_PARAMETER, OPTIONS) between the replies to its own.
    HTTP_PARSER_ANY = 2,
};

// Results of http_parser_input.
enum {
    HTTP_PARSER_ERROR = -1,     // malformed input (or over a cap)
    HTTP_PARSER_DONE = 0,       // a whole message is parsed
    HTTP_PARSER_MORE = 1,       // more bytes needed for the first line, the header block or a chunked body
    HTTP_PARSER_BODY = 2,       // the header block is complete, the body is still arriving
    HTTP_PARSER_NOMEM = 12,     // the buffer could not grow; the buffered bytes are unchanged
};

// Why a parser stopped with HTTP_PARSER_ERROR (http_parser_get_error).
enum {
    HTTP_PARSER_OK = 0,
    HTTP_PARSER_E_FIRST_LINE = 1,      // bad request or status line
    HTTP_PARSER_E_HEADER = 2,          // bad header line (no ":", bad name, control byte, bad framing value)
    HTTP_PARSER_E_CHUNK = 3,           // bad chunk syntax
    HTTP_PARSER_E_HEADER_TOO_LARGE = 4,  // header block or trailer over HTTP_PARSER_MAX_HEADER_SIZE
    HTTP_PARSER_E_TOO_MANY_HEADERS = 5,  // more than HTTP_PARSER_MAX_HEADERS fields
    HTTP_PARSER_E_BODY_TOO_LARGE = 6,    // body over the content cap
    HTTP_PARSER_E_NOMEM = 7,
};

// Caps.  The header block cap counts every byte from the start of the
// message (blank lines before the first line included) to the end of the
// empty line.
#define HTTP_PARSER_MAX_HEADER_SIZE (64 * 1024)
#define HTTP_PARSER_MAX_HEADERS 256
// A chunk-size line (size and extensions) longer than this is malformed.
#define HTTP_PARSER_MAX_CHUNK_LINE 4096
// The content cap when none was set with http_set_max_size.
#define HTTP_PARSER_DEFAULT_MAX_CONTENT (16 * 1024 * 1024)
// Bytes that may be buffered behind a complete message (the start of the
// next pipelined one) on top of one whole message.
#define HTTP_PARSER_MAX_PIPELINED (1024 * 1024)

typedef struct http_parser_t http_parser_t;

// A fresh parser in the given mode; `param` is kept for the caller
// (http_parser_get_param).  Null when memory is short or the mode is unknown.
http_parser_t *http_parser_create(int mode, uint32_t param);
// Frees the buffer, the header table and the parser; 0.  Null is allowed.
int http_parser_destroy(http_parser_t *parser);
// Forgets everything, buffered bytes included; the caps and the log handle
// stay.
void http_parser_clear(http_parser_t *parser);
// Drops the bytes of the message just parsed (header block and body; nothing
// of a body whose length is still unknown), moves the bytes that follow it to
// the front of the buffer and starts the next message, so pipelined messages
// are parsed one after another (call http_parser_input with length 0 to parse
// what is already buffered).
void http_parser_clear_parsed_data(http_parser_t *parser);

// Appends `*bytes` bytes of `data` and parses as far as possible; returns one
// of HTTP_PARSER_DONE, _MORE, _BODY, _ERROR or _NOMEM.  On HTTP_PARSER_DONE
// `*bytes` is set to the number of buffered bytes behind the message.  A call
// with `*bytes` 0 parses what is buffered and marks the end of the input: a
// response body without length and without chunked encoding is complete
// then.  An RTSP reply (version "RTSP/...") without Content-Length has no
// body.  Once malformed, a parser stays malformed until it is cleared.
int http_parser_input(http_parser_t *parser, const void *data, size_t *bytes);

uint32_t http_parser_get_param(const http_parser_t *parser);
// HTTP_PARSER_REQUEST or HTTP_PARSER_RESPONSE: what the message being parsed
// is; HTTP_PARSER_ANY while a parser of that mode has not read its first line.
int http_parser_get_message_mode(const http_parser_t *parser);
// The log handle written into the parser's own complaints (0 by default).
void http_parser_set_log_id(http_parser_t *parser, int log_id);
// The content cap of this parser (0: the process-wide cap).
void http_parser_set_max_content(http_parser_t *parser, size_t max_content);
// HTTP_PARSER_OK or the HTTP_PARSER_E_* reason of the last failure.
int http_parser_get_error(const http_parser_t *parser);
// The number of bytes buffered (the current message and anything behind it).
size_t http_parser_buffered(const http_parser_t *parser);

// The process-wide content cap for parsers without their own; 0 restores
// HTTP_PARSER_DEFAULT_MAX_CONTENT.
void http_set_max_size(size_t bytes);
size_t http_get_max_size(void);

// ---- Getters (meaningful once the header block is parsed) ----

// The version token split at "/" and ".": "RTSP/1.0" gives "RTSP", 1, 0.
// `protocol` needs 17 bytes.  0, or -1 before the first line is parsed.
int http_get_version(const http_parser_t *parser, char protocol[17], int *major, int *minor);
// Response mode: the status code (0 before the status line is parsed).
int http_get_status_code(const http_parser_t *parser);
// Response mode: the reason text (may be empty); null otherwise.
const char *http_get_status_reason(const http_parser_t *parser);
// Request mode: the method and the URI; null otherwise.
const char *http_get_request_method(const http_parser_t *parser);
const char *http_get_request_uri(const http_parser_t *parser);

// The body, always followed by a zero byte (so a text body can be used as a
// C string); null before the header block is complete.
const void *http_get_content(const http_parser_t *parser);
// The body and the number of body bytes received so far.
const void *http_get_content_partial(const http_parser_t *parser, size_t *count);
// The content length; while it is unknown (-1), the number of body bytes
// received so far.
int64_t http_get_content_length(const http_parser_t *parser);

int http_get_header_count(const http_parser_t *parser);
// 22 (invalid argument) for an index out of range, else 0.
int http_get_header(const http_parser_t *parser, int index, const char **name, const char **value);
// The value of the first header with that name (compared without regard to
// case), or null.
const char *http_get_header_by_name(const http_parser_t *parser, const char *name);
// The same value read as a decimal integer: 0, or -1 when absent.
int http_get_header_by_name2(const http_parser_t *parser, const char *name, int *value);
// 1 when the header Connection is "close", else 0.
int http_get_connection(const http_parser_t *parser);
const char *http_get_content_type(const http_parser_t *parser);
const char *http_get_content_encoding(const http_parser_t *parser);
const char *http_get_transfer_encoding(const http_parser_t *parser);
const char *http_get_cookie(const http_parser_t *parser);
const char *http_get_location(const http_parser_t *parser);

// The reason phrase of an HTTP status code; "unknown" outside the table.
const char *http_reason_phrase(int code);

#ifdef __cplusplus
}
#endif
