// SDP parser: one private copy of the text, cut in place; see sdp.h.
#include "rtsp/sdp.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "securec.h"

namespace {

// A list whose first N entries live inside the record; the rest go to a
// heap array that grows by eight entries at a time.  T is a plain record
// (zero-initialised, copied bytewise).
template <typename T, int N>
struct SdpList {
    // Entries in use across both parts. An entry's index never changes as the list grows, so order
    // of appearance in the text is kept.
    int count;
    // Entries allocated on the heap, not counting the N inside the record.
    int heap_capacity;
    T items[N];
    // Null until entry N is needed. Every string and nested array hangs off a pointer and none
    // points back into the record, so a record that itself holds lists may be moved by realloc.
    T *heap;

    // With N = 5, index 4 is items[4] and index 5 is heap[0]. No range check here: callers test
    // valid() first or loop below count. A pointer into the heap part goes stale when a later
    // add() on the same list grows it.
    T *at(int i) { return i < N ? &items[i] : &heap[i - N]; }
    const T *at(int i) const { return i < N ? &items[i] : &heap[i - N]; }
    bool valid(int i) const { return i >= 0 && i < count; }

    // A new zeroed entry at the end, or null when memory is short.
    T *add()
    {
        // For a list with N = 5, the sixth add finds count 5 and h 0, equal to the capacity 0, and
        // allocates eight entries. The next growth comes at count 13, when h is 8.
        if (count >= N) {
            int h = count - N;
            if (h == heap_capacity) {
                auto *nh = static_cast<T *>(realloc(heap, sizeof(T) * (size_t)(heap_capacity + 8)));
                // A failed realloc leaves the old block alone, and heap, capacity and count are
                // still unchanged, so release() can free the list as usual.
                if (nh == nullptr) return nullptr;
                heap = nh;
                heap_capacity += 8;
            }
        }
        T *e = at(count);
        // Heap memory arrives with arbitrary content. Zeroing makes the entry's strings null and
        // its nested lists empty, which their own add() and release() rely on.
        memset_s(e, sizeof(T), 0, sizeof(T));
        // Counted only after the entry exists and is zeroed, so a failed add leaves no half-made
        // entry for the destroy functions to visit.
        ++count;
        return e;
    }

    // Frees this list's array only. Lists nested in its entries must be released before it,
    // because their heap pointers are lost with the array.
    void release()
    {
        free(heap);
        heap = nullptr;
        heap_capacity = 0;
        count = 0;
    }
};

// The strings in this and the following records point into sdp_t::raw. The records do not own them
// and never free them one by one.
struct Connection {
    char *network;
    char *addrtype;
    char *address;
};

struct Bandwidth {
    char *type;
    char *value;
};

struct Key {
    char *method;
    char *key;
};

struct Attribute {
    char *name;
    char *value;
};

// Interval and duration are null when the line ends before them; the tokens behind those two
// become offsets.
struct Repeat {
    char *interval;
    char *duration;
    SdpList<char *, 1> offsets;
};

struct Zone {
    char *time;
    char *offset;
};

// Repeat and zone lines attach to the latest timing line before them.
struct Timing {
    char *start;
    char *stop;
    SdpList<Repeat, 1> repeats;
    SdpList<Zone, 1> zones;
};

struct Media {
    char *type;
    // Kept as text, since it may carry a count behind a slash; sdp_media_port reads the numbers on
    // request.
    char *port;
    char *proto;
    SdpList<char *, 5> formats;
    char *information;
    SdpList<Connection, 1> connections;
    SdpList<Bandwidth, 1> bandwidths;
    Key key;
    SdpList<Attribute, 5> attributes;
};

}  // namespace

// The whole parsed description. It must start zeroed: null strings mean that the line was absent,
// and zeroed lists are valid empty ones.
struct sdp_t {
    // The private copy that owns the characters of every string handed out, so those strings live
    // until sdp_destroy.
    char *raw;
    int version;
    // Either six non-null tokens or all null, as the parser copies them in together; testing the
    // first is enough.
    char *origin[6];  // user, session id, session version, network, address type, address
    char *name;
    char *information;
    char *uri;
    SdpList<char *, 1> emails;
    SdpList<char *, 1> phones;
    // The session's own connection; a non-null address marks it as present. A media without a
    // connection line falls back to it.
    Connection connection;
    SdpList<Bandwidth, 1> bandwidths;
    SdpList<Timing, 1> timings;
    Key key;
    SdpList<Attribute, 5> attributes;
    SdpList<Media, 3> media;
};

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

char *skip_blanks(char *p)
{
    while (is_blank(*p)) ++p;
    return p;
}

// The next blank-separated token of a zero-terminated line, cut in place;
// null when the line has no more tokens.
char *next_token(char **p)
{
    // On "IN IP4" the first call turns the blank into a terminator, returns "IN" and leaves the
    // cursor on "IP4". At the end of the line the cursor stays on the terminator, so further calls
    // keep returning null.
    char *s = skip_blanks(*p);
    if (*s == '\0') {
        *p = s;
        return nullptr;
    }
    char *e = s;
    while (*e && !is_blank(*e)) ++e;
    if (*e) {
        *e = '\0';
        *p = e + 1;
    } else {
        *p = e;
    }
    return s;
}

void trim_trailing(char *s)
{
    size_t n = strlen(s);
    while (n > 0 && is_blank(s[n - 1])) s[--n] = '\0';
}

// The rest of the line without leading and trailing blanks.
char *rest_of_line(char **p)
{
    // Never null: a line with nothing left gives an empty string, which callers test by its first
    // character.
    char *s = skip_blanks(*p);
    trim_trailing(s);
    *p = s + strlen(s);
    return s;
}

// "name:value": the name before the first ":" and the value behind it, both
// without trailing blanks; the value is empty without ":".
void split_colon(char *s, char **name, char **value)
{
    // Only the first colon cuts: "x:1:2" gives the name "x" and the value "1:2". Blanks right
    // after the colon stay in the value.
    char *colon = strchr(s, ':');
    if (colon) {
        *colon = '\0';
        *value = colon + 1;
    } else {
        *value = s + strlen(s);
    }
    // Must follow the cut, since trimming works from the string's end, which for the name is now
    // the former colon.
    trim_trailing(s);
    trim_trailing(*value);
    *name = s;
}

// Releases the lists inside one media entry. The entry itself belongs to the media list, which is
// released afterwards.
void destroy_media(Media *m)
{
    m->formats.release();
    m->connections.release();
    m->bandwidths.release();
    m->attributes.release();
}

void destroy_timing(Timing *t)
{
    // Each repeat owns a list of offsets, which has to go before the array that holds the repeats.
    for (int i = 0; i < t->repeats.count; ++i) t->repeats.at(i)->offsets.release();
    t->repeats.release();
    t->zones.release();
}

// sdp_parse gives up on either failure; both end in a null result for its caller.
enum LineResult { LINE_OK = 0, LINE_BAD = -1, LINE_NOMEM = -2 };

// Stores one line's value, given its type letter and the text behind "=", already terminated. The
// text is cut in place and kept by pointer, so it must lie in sdp->raw. A failure may leave an
// entry partly filled, which sdp_destroy can still release.
int parse_line(sdp_t *sdp, char type, char *line)
{
    // The latest media section, or null while still in the session part. This alone decides where
    // the i, c, b, k and a lines go, so their position relative to the m lines matters.
    Media *media = sdp->media.count > 0 ? sdp->media.at(sdp->media.count - 1) : nullptr;
    char *p = line;
    switch (type) {
    case 'v': {
        char *tok = next_token(&p);
        // Exactly one token is allowed: both "v=" and "v=0 1" are refused.
        if (tok == nullptr || next_token(&p) != nullptr) return LINE_BAD;
        int v = 0;
        for (char *c = tok; *c; ++c) {
            if (*c < '0' || *c > '9') return LINE_BAD;
            // Digits past this bound are checked but not added, so v stays within nine significant
            // digits and cannot overflow: "12345678901" gives 123456789.
            if (v < 100000000) v = v * 10 + (*c - '0');
        }
        sdp->version = v;
        return LINE_OK;
    }
    case 'o': {
        char *t[6];
        for (auto &x : t) {
            x = next_token(&p);
            if (x == nullptr) return LINE_BAD;
        }
        // Some cameras write one odd token before the network type
        // ("o=- 0 0 x IN IP4 addr"): it is passed over once.
        if (char *extra = next_token(&p)) {
            // Seven tokens are accepted only when the fourth does not start with "IN"; otherwise
            // the surplus is at the end and the line is bad.
            if (strncmp(t[3], "IN", 2) == 0) return LINE_BAD;
            // For the example above, t[3] to t[5] hold x, IN, IP4 and extra holds the address;
            // after the shift they hold IN, IP4 and the address.
            t[3] = t[4];
            t[4] = t[5];
            t[5] = extra;
        }
        if (next_token(&p) != nullptr) return LINE_BAD;
        // Copied only after every check has passed, so a bad line never leaves a partial origin.
        memcpy_s(sdp->origin, sizeof(sdp->origin), t, sizeof(t));
        return LINE_OK;
    }
    case 's':
        // A repeated line replaces the earlier value, and an empty one gives an empty string
        // rather than null.
        sdp->name = line;
        return LINE_OK;
    case 'u':
        sdp->uri = line;
        return LINE_OK;
    case 'i':
        if (media) {
            media->information = line;
        } else {
            sdp->information = line;
        }
        return LINE_OK;
    case 'e':
    case 'p': {
        char **e = (type == 'e' ? sdp->emails : sdp->phones).add();
        if (e == nullptr) return LINE_NOMEM;
        *e = line;
        return LINE_OK;
    }
    case 'c': {
        Connection c;
        // The three reads share one cursor and must run in this order. The address takes the rest
        // of the line, inner blanks included, and is empty when a token before it was missing.
        c.network = next_token(&p);
        c.addrtype = next_token(&p);
        c.address = rest_of_line(&p);
        if (c.network == nullptr || c.addrtype == nullptr || *c.address == '\0') return LINE_BAD;
        // A media section collects its connections, while the session keeps the last one given.
        if (media) {
            Connection *mc = media->connections.add();
            if (mc == nullptr) return LINE_NOMEM;
            *mc = c;
        } else {
            sdp->connection = c;
        }
        return LINE_OK;
    }
    case 'b': {
        Bandwidth *b = (media ? media->bandwidths : sdp->bandwidths).add();
        if (b == nullptr) return LINE_NOMEM;
        split_colon(line, &b->type, &b->value);
        return LINE_OK;
    }
    case 't': {
        Timing *t = sdp->timings.add();
        if (t == nullptr) return LINE_NOMEM;
        t->start = next_token(&p);
        t->stop = rest_of_line(&p);
        // An empty line leaves stop as an empty string. Sharing it keeps start non-null for
        // readers.
        if (t->start == nullptr) t->start = t->stop;
        return LINE_OK;
    }
    case 'r': {
        // A repeat before any timing has nothing to belong to.
        if (sdp->timings.count == 0) return LINE_OK;
        Timing *t = sdp->timings.at(sdp->timings.count - 1);
        Repeat *r = t->repeats.add();
        if (r == nullptr) return LINE_NOMEM;
        r->interval = next_token(&p);
        r->duration = next_token(&p);
        // Tokens are read until the line runs out, so a repeat without offsets is accepted with an
        // empty list.
        while (char *tok = next_token(&p)) {
            char **o = r->offsets.add();
            if (o == nullptr) return LINE_NOMEM;
            *o = tok;
        }
        return LINE_OK;
    }
    case 'z': {
        if (sdp->timings.count == 0) return LINE_OK;
        Timing *t = sdp->timings.at(sdp->timings.count - 1);
        for (;;) {
            char *time = next_token(&p);
            // Entries come in pairs, and a time without its offset ends the loop unstored: "100
            // -1h 200" makes one zone.
            char *offset = time ? next_token(&p) : nullptr;
            if (offset == nullptr) break;
            Zone *z = t->zones.add();
            if (z == nullptr) return LINE_NOMEM;
            z->time = time;
            z->offset = offset;
        }
        return LINE_OK;
    }
    case 'k': {
        // There is one key per level, so a later line replaces an earlier one.
        Key *k = media ? &media->key : &sdp->key;
        split_colon(line, &k->method, &k->key);
        return LINE_OK;
    }
    case 'a': {
        Attribute *a = (media ? media->attributes : sdp->attributes).add();
        if (a == nullptr) return LINE_NOMEM;
        // A flag such as "a=recvonly" has no colon and gets an empty value, never null, so a
        // lookup can tell it from a missing attribute.
        split_colon(line, &a->name, &a->value);
        return LINE_OK;
    }
    case 'm': {
        char *mtype = next_token(&p);
        char *port = next_token(&p);
        char *proto = next_token(&p);
        // Tested before add(), so a bad line creates no media. From the next line on, the new
        // entry is the current section.
        if (mtype == nullptr || port == nullptr || proto == nullptr) return LINE_BAD;
        Media *m = sdp->media.add();
        if (m == nullptr) return LINE_NOMEM;
        m->type = mtype;
        m->port = port;
        m->proto = proto;
        // The format list may stay empty; the tokens are kept as text and turned into numbers by
        // sdp_media_formats.
        while (char *tok = next_token(&p)) {
            char **f = m->formats.add();
            if (f == nullptr) return LINE_NOMEM;
            *f = tok;
        }
        return LINE_OK;
    }
    default:
        // Types this parser does not know are skipped.
        return LINE_OK;
    }
}

// 1 for "IN" in either letter case, 0 for anything else, null included.
int network_of(const char *s) { return s && strcasecmp(s, "IN") == 0 ? 1 : 0; }

// 1 for IP4, 2 for IP6, 0 for null or an unknown type.
int addrtype_of(const char *s)
{
    if (s == nullptr) return 0;
    if (strcasecmp(s, "IP4") == 0) return 1;
    if (strcasecmp(s, "IP6") == 0) return 2;
    return 0;
}

// Copies the address without its "/" suffix: "host/127" becomes "host" and needs a buffer of 5.
// When it does not fit, nothing is written and the result is -1, never a shortened address.
int copy_address(const char *address, char *buffer, int size)
{
    if (address == nullptr || buffer == nullptr || size <= 0) return -1;
    const char *slash = strchr(address, '/');
    size_t n = slash ? (size_t)(slash - address) : strlen(address);
    if (n + 1 > (size_t)size) return -1;
    if (n > 0) memcpy_s(buffer, (size_t)size, address, n);
    buffer[n] = '\0';
    return 0;
}

// A decimal number (all of the text), or -1.
int decimal_or_minus_one(const char *s)
{
    if (s == nullptr || *s == '\0') return -1;
    long long v = 0;
    for (const char *c = s; *c; ++c) {
        if (*c < '0' || *c > '9') return -1;
        // Stops growing once past the int range, yet the loop goes on so that a later non-digit
        // still gives -1. The long long holds the one extra digit, and the result is capped at
        // 0x7fffffff.
        if (v <= 0x7fffffff) v = v * 10 + (*c - '0');
    }
    return v > 0x7fffffff ? 0x7fffffff : (int)v;
}

// Null for a null description or an index out of range. The media getters below lean on this and
// make no check of sdp themselves.
const Media *media_at(const sdp_t *sdp, int m)
{
    if (sdp == nullptr || !sdp->media.valid(m)) return nullptr;
    return sdp->media.at(m);
}

// The first match in text order wins, and the comparison is case-sensitive.
const char *find_attribute(const SdpList<Attribute, 5> &list, const char *name)
{
    if (name == nullptr) return nullptr;
    for (int i = 0; i < list.count; ++i) {
        const Attribute *a = list.at(i);
        if (strcmp(a->name, name) == 0) return a->value;
    }
    return nullptr;
}

// Calls back for each match in text order, or for each attribute when name is null. The result is
// 0 whether or not something matched.
int list_attributes(const SdpList<Attribute, 5> &list, const char *name, sdp_attribute_callback cb, void *param)
{
    if (cb == nullptr) return 0;
    for (int i = 0; i < list.count; ++i) {
        const Attribute *a = list.at(i);
        if (name == nullptr || strcmp(a->name, name) == 0) cb(param, a->name, a->value);
    }
    return 0;
}

// The result is the index in the table: 0 sendrecv, 1 sendonly, 2 recvonly, 3 inactive, and -1 for
// none. The outer loop runs over the attributes, so the first direction in the text decides, not
// the table's order.
int direction_of(const SdpList<Attribute, 5> &list)
{
    static const char *const names[4] = {"sendrecv", "sendonly", "recvonly", "inactive"};
    for (int i = 0; i < list.count; ++i) {
        const Attribute *a = list.at(i);
        for (int k = 0; k < 4; ++k) {
            if (strcmp(a->name, names[k]) == 0) return k;
        }
    }
    return -1;
}

const Connection *media_connection(const sdp_t *sdp, int m)
{
    const Media *media = media_at(sdp, m);
    if (media == nullptr) return nullptr;
    // The media's first connection overrides the session's; any further ones are not consulted.
    if (media->connections.count > 0) return media->connections.at(0);
    return sdp->connection.address ? &sdp->connection : nullptr;
}

}  // namespace

extern "C" {

// Cuts a private copy into lines and hands each to parse_line. The caller's text is untouched and
// need not outlive the call. The result is null on a bad line or short memory, and otherwise
// belongs to the caller until sdp_destroy. An empty text gives an empty description.
sdp_t *sdp_parse(const char *text)
{
    if (text == nullptr) return nullptr;
    // calloc supplies the null strings and empty lists that add() and sdp_destroy depend on, even
    // when the first line already fails.
    auto *sdp = static_cast<sdp_t *>(calloc(1, sizeof(sdp_t)));
    if (sdp == nullptr) return nullptr;
    size_t len = strlen(text);
    sdp->raw = static_cast<char *>(malloc(len + 1));
    if (sdp->raw == nullptr) {
        free(sdp);
        return nullptr;
    }
    memcpy_s(sdp->raw, len + 1, text, len + 1);

    char *p = sdp->raw;
    while (*p) {
        if (*p == '\r' || *p == '\n') break;  // an empty line ends the description
        char *s = skip_blanks(p);
        // The line's end: CRLF, LF or the end of the text.
        char *e = s;
        while (*e && *e != '\r' && *e != '\n') ++e;
        char *next;
        if (*e == '\r') {
            // A CR must be followed by LF; alone at the end of a line with content it makes the
            // whole text invalid.
            if (e[1] != '\n') {
                sdp_destroy(sdp);
                return nullptr;
            }
            // The next line's start is fixed before the terminator is written and before
            // parse_line cuts the line further.
            next = e + 2;
        } else if (*e == '\n') {
            next = e + 1;
        } else {
            // At the end of the text, next points at the terminator, so the loop ends after this
            // line.
            next = e;
        }
        *e = '\0';
        if (*s == '\0') break;  // a line of blanks counts as empty
        char type = *s;
        char *q = skip_blanks(s + 1);
        // The type is a single character, with blanks allowed around "=": "v = 0" passes, "ab=0"
        // is refused.
        if (*q != '=') {
            sdp_destroy(sdp);
            return nullptr;
        }
        q = skip_blanks(q + 1);
        int rc = parse_line(sdp, type, q);
        if (rc != LINE_OK) {
            sdp_destroy(sdp);
            return nullptr;
        }
        p = next;
    }
    return sdp;
}

// Works on a partly parsed description too, which is how sdp_parse cleans up after a bad line.
void sdp_destroy(sdp_t *sdp)
{
    if (sdp == nullptr) return;
    // Nested lists go first, while the arrays holding their owners still exist.
    for (int i = 0; i < sdp->timings.count; ++i) destroy_timing(sdp->timings.at(i));
    for (int i = 0; i < sdp->media.count; ++i) destroy_media(sdp->media.at(i));
    sdp->timings.release();
    sdp->media.release();
    sdp->emails.release();
    sdp->phones.release();
    sdp->bandwidths.release();
    sdp->attributes.release();
    free(sdp->raw);
    free(sdp);
}

int sdp_version_get(const sdp_t *sdp) { return sdp ? sdp->version : 0; }

int sdp_origin_get(const sdp_t *sdp, const char **username, const char **session_id, const char **session_version,
                   const char **network, const char **addrtype, const char **address)
{
    // On failure the caller's pointers are left as they were. On success, outputs passed as null
    // are skipped.
    if (sdp == nullptr || sdp->origin[0] == nullptr) return -1;
    const char **out[6] = {username, session_id, session_version, network, addrtype, address};
    for (int i = 0; i < 6; ++i) {
        if (out[i]) *out[i] = sdp->origin[i];
    }
    return 0;
}

int sdp_origin_get_network(const sdp_t *sdp) { return sdp ? network_of(sdp->origin[3]) : 0; }
int sdp_origin_get_addrtype(const sdp_t *sdp) { return sdp ? addrtype_of(sdp->origin[4]) : 0; }

const char *sdp_session_get_name(const sdp_t *sdp) { return sdp ? sdp->name : nullptr; }
const char *sdp_session_get_information(const sdp_t *sdp) { return sdp ? sdp->information : nullptr; }
const char *sdp_uri_get(const sdp_t *sdp) { return sdp ? sdp->uri : nullptr; }

int sdp_email_count(const sdp_t *sdp) { return sdp ? sdp->emails.count : 0; }
const char *sdp_email_get(const sdp_t *sdp, int index)
{
    return sdp && sdp->emails.valid(index) ? *sdp->emails.at(index) : nullptr;
}
int sdp_phone_count(const sdp_t *sdp) { return sdp ? sdp->phones.count : 0; }
const char *sdp_phone_get(const sdp_t *sdp, int index)
{
    return sdp && sdp->phones.valid(index) ? *sdp->phones.at(index) : nullptr;
}

int sdp_connection_get(const sdp_t *sdp, const char **network, const char **addrtype, const char **address)
{
    if (sdp == nullptr || sdp->connection.address == nullptr) return -1;
    if (network) *network = sdp->connection.network;
    if (addrtype) *addrtype = sdp->connection.addrtype;
    if (address) *address = sdp->connection.address;
    return 0;
}

int sdp_connection_get_address(const sdp_t *sdp, char *buffer, int size)
{
    return sdp ? copy_address(sdp->connection.address, buffer, size) : -1;
}
int sdp_connection_get_network(const sdp_t *sdp) { return sdp ? network_of(sdp->connection.network) : 0; }
int sdp_connection_get_addrtype(const sdp_t *sdp) { return sdp ? addrtype_of(sdp->connection.addrtype) : 0; }

int sdp_bandwidth_count(const sdp_t *sdp) { return sdp ? sdp->bandwidths.count : 0; }
const char *sdp_bandwidth_get_type(const sdp_t *sdp, int index)
{
    return sdp && sdp->bandwidths.valid(index) ? sdp->bandwidths.at(index)->type : nullptr;
}
// -1 stands for a bad index as well as for a value that is not a plain decimal number.
int sdp_bandwidth_get_value(const sdp_t *sdp, int index)
{
    return sdp && sdp->bandwidths.valid(index) ? decimal_or_minus_one(sdp->bandwidths.at(index)->value) : -1;
}

int sdp_timing_count(const sdp_t *sdp) { return sdp ? sdp->timings.count : 0; }
int sdp_timing_get(const sdp_t *sdp, int index, const char **start, const char **stop)
{
    if (sdp == nullptr || !sdp->timings.valid(index)) return -1;
    const Timing *t = sdp->timings.at(index);
    if (start) *start = t->start;
    if (stop) *stop = t->stop;
    return 0;
}
// A bad index gives -1, so it differs from a timing without repeats, which gives 0.
int sdp_timing_repeat_count(const sdp_t *sdp, int index)
{
    return sdp && sdp->timings.valid(index) ? sdp->timings.at(index)->repeats.count : -1;
}
int sdp_timing_timezone_count(const sdp_t *sdp, int index)
{
    return sdp && sdp->timings.valid(index) ? sdp->timings.at(index)->zones.count : -1;
}

int sdp_attribute_count(const sdp_t *sdp) { return sdp ? sdp->attributes.count : 0; }
int sdp_attribute_get(const sdp_t *sdp, int index, const char **name, const char **value)
{
    if (sdp == nullptr || !sdp->attributes.valid(index)) return -1;
    const Attribute *a = sdp->attributes.at(index);
    if (name) *name = a->name;
    if (value) *value = a->value;
    return 0;
}
const char *sdp_attribute_find(const sdp_t *sdp, const char *name)
{
    return sdp ? find_attribute(sdp->attributes, name) : nullptr;
}
int sdp_attribute_list(const sdp_t *sdp, const char *name, sdp_attribute_callback callback, void *param)
{
    return sdp ? list_attributes(sdp->attributes, name, callback, param) : 0;
}

int sdp_media_count(const sdp_t *sdp) { return sdp ? sdp->media.count : 0; }
const char *sdp_media_type(const sdp_t *sdp, int media)
{
    const Media *m = media_at(sdp, media);
    return m ? m->type : nullptr;
}
const char *sdp_media_proto(const sdp_t *sdp, int media)
{
    const Media *m = media_at(sdp, media);
    return m ? m->proto : nullptr;
}

// Reads "5000/2" as port 5000 and count 2, and "5000" as count 1. The outputs are written only
// when the whole text is valid.
int sdp_media_port(const sdp_t *sdp, int media, int *port, int *count)
{
    const Media *m = media_at(sdp, media);
    if (m == nullptr || port == nullptr || count == nullptr) return -1;
    const char *s = m->port;
    int p = 0;
    const char *c = s;
    for (; *c >= '0' && *c <= '9'; ++c) {
        p = p * 10 + (*c - '0');
        // Checked after each digit, so p stays small enough that the next step cannot overflow an
        // int.
        if (p > 65535) return -1;
    }
    if (c == s) return -1;
    int n = 1;
    if (*c == '/') {
        const char *d = ++c;
        n = 0;
        for (; *c >= '0' && *c <= '9'; ++c) {
            n = n * 10 + (*c - '0');
            if (n > 65535) return -1;
        }
        // A slash needs at least one digit behind it: "5000/" is refused.
        if (c == d) return -1;
    }
    // Anything left over, such as the "x" in "5000x", makes the field invalid.
    if (*c != '\0') return -1;
    *port = p;
    *count = n;
    return 0;
}

// Fills at most capacity values but returns the full number of formats, so a larger result means
// the array was too short. Passing null values just asks for the count.
int sdp_media_formats(const sdp_t *sdp, int media, int *values, int capacity)
{
    const Media *m = media_at(sdp, media);
    if (m == nullptr) return -1;
    for (int i = 0; i < m->formats.count && values != nullptr && i < capacity; ++i) {
        const char *f = *m->formats.at(i);
        int v;
        // Must come before the test for "a" alone, which would otherwise take these names as well.
        if (f[0] == 'a' && f[1] == 'u') {
            v = 1001;
        } else if (f[0] == 'a') {
            v = 1004;
        } else if (f[0] == 'm') {
            v = 1005;
        } else if (f[0] == 't') {
            v = 1003;
        } else if (f[0] == 'v') {
            v = 1002;
        } else {
            // Reads leading digits only: "96" gives 96 and a text that starts with no digit gives
            // 0. Large numbers are capped at the int maximum.
            long long n = 0;
            for (const char *c = f; *c >= '0' && *c <= '9'; ++c) {
                if (n <= 0x7fffffff) n = n * 10 + (*c - '0');
            }
            v = n > 0x7fffffff ? 0x7fffffff : (int)n;
        }
        values[i] = v;
    }
    return m->formats.count;
}

// Null both for a bad index and for a media without its own information line; the session's text
// is not used instead.
const char *sdp_media_get_information(const sdp_t *sdp, int media)
{
    const Media *m = media_at(sdp, media);
    return m ? m->information : nullptr;
}

int sdp_media_get_connection_address(const sdp_t *sdp, int media, char *buffer, int size)
{
    const Connection *c = media_connection(sdp, media);
    return c ? copy_address(c->address, buffer, size) : -1;
}
int sdp_media_get_connection_network(const sdp_t *sdp, int media)
{
    const Connection *c = media_connection(sdp, media);
    return c ? network_of(c->network) : 0;
}
int sdp_media_get_connection_addrtype(const sdp_t *sdp, int media)
{
    const Connection *c = media_connection(sdp, media);
    return c ? addrtype_of(c->addrtype) : 0;
}

int sdp_media_bandwidth_count(const sdp_t *sdp, int media)
{
    const Media *m = media_at(sdp, media);
    return m ? m->bandwidths.count : 0;
}
const char *sdp_media_bandwidth_get_type(const sdp_t *sdp, int media, int index)
{
    const Media *m = media_at(sdp, media);
    return m && m->bandwidths.valid(index) ? m->bandwidths.at(index)->type : nullptr;
}
int sdp_media_bandwidth_get_value(const sdp_t *sdp, int media, int index)
{
    const Media *m = media_at(sdp, media);
    return m && m->bandwidths.valid(index) ? decimal_or_minus_one(m->bandwidths.at(index)->value) : -1;
}

// Searches the media's own attributes only, with no fall back to the session's.
const char *sdp_media_attribute_find(const sdp_t *sdp, int media, const char *name)
{
    const Media *m = media_at(sdp, media);
    return m ? find_attribute(m->attributes, name) : nullptr;
}
int sdp_media_attribute_list(const sdp_t *sdp, int media, const char *name, sdp_attribute_callback callback,
                             void *param)
{
    const Media *m = media_at(sdp, media);
    return m ? list_attributes(m->attributes, name, callback, param) : 0;
}
int sdp_media_attribute_count(const sdp_t *sdp, int media)
{
    const Media *m = media_at(sdp, media);
    return m ? m->attributes.count : 0;
}
int sdp_media_attribute_get(const sdp_t *sdp, int media, int index, const char **name, const char **value)
{
    const Media *m = media_at(sdp, media);
    if (m == nullptr || !m->attributes.valid(index)) return -1;
    const Attribute *a = m->attributes.at(index);
    if (name) *name = a->name;
    if (value) *value = a->value;
    return 0;
}

int sdp_media_mode(const sdp_t *sdp, int media)
{
    const Media *m = media_at(sdp, media);
    if (m == nullptr) return -1;
    int mode = direction_of(m->attributes);
    // The media's own direction wins over the session's, and -1 means neither names one. sdp is
    // known to be non-null here because media_at found the media.
    return mode >= 0 ? mode : direction_of(sdp->attributes);
}

}  // extern "C"
