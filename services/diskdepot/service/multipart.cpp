/*
 * Splits a multipart/form-data body into parts and looks them up by name. BoundaryOf takes the
 * boundary out of the Content-Type header, Parse cuts the body at that boundary and fills the list
 * of parts, and Value and File then search the list for a plain field or an uploaded file. Parse
 * and BoundaryOf share the helper param, which reads one parameter of a header value.
 */
#include "diskdepot/service/multipart.h"

#include <algorithm>
#include <cctype>

namespace diskdepot::multipart {

using svc::Error;

namespace {

std::string lower(std::string_view s)
{
    std::string out(s);
    // tolower is undefined for negative values other than EOF, hence the cast for bytes above 127.
    for (char &c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The parameter `key` of a header value "type; a=b; key="v"" ("" and false
// when absent).  Quoted values may hold backslash escapes.
bool param(std::string_view value, const std::string &key, std::string &out)
{
    // Here pos is the offset in value of the semicolon before the parameter being read. out is
    // written only on a match, so a caller wanting "" for an absent key must pass it in empty.
    size_t pos = value.find(';');
    while (pos != std::string_view::npos) {
        std::string_view rest = value.substr(pos + 1);
        size_t eq = rest.find('=');
        size_t semi = rest.find(';');
        if (eq == std::string_view::npos) return false;
        // A segment without "=" is stepped over: in "form-data; x; name=a" pos moves from 9 to 12,
        // the second semicolon.
        if (semi != std::string_view::npos && semi < eq) {
            pos += 1 + semi;
            continue;
        }
        std::string name = lower(trim(rest.substr(0, eq)));
        std::string_view v = rest.substr(eq + 1);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        std::string parsed;
        size_t consumed = 0;
        if (!v.empty() && v.front() == '"') {
            size_t i = 1;
            for (; i < v.size() && v[i] != '"'; ++i) {
                // The backslash is dropped and the next character taken as it is, so an escaped
                // quote does not end the value.
                if (v[i] == '\\' && i + 1 < v.size()) ++i;
                parsed += v[i];
            }
            if (i >= v.size()) return false;  // unterminated quote
            consumed = i + 1;
        } else {
            size_t end = v.find(';');
            parsed = std::string(trim(v.substr(0, end)));
            consumed = end == std::string_view::npos ? v.size() : end;
        }
        // name was lowered but key was not, so key must be given in lower case. The first match
        // wins.
        if (name == key) {
            out = parsed;
            return true;
        }
        // Searching only after the consumed value keeps a semicolon inside quotes from being taken
        // as a separator.
        size_t next = v.substr(consumed).find(';');
        if (next == std::string_view::npos) return false;
        // v is a view into value, so the pointer difference gives the offset of the next semicolon
        // in value.
        pos = static_cast<size_t>((v.data() + consumed + next) - value.data());
    }
    return false;
}

}  // namespace

Error BoundaryOf(const std::string &contentType, std::string &boundary)
{
    boundary.clear();
    std::string_view ct = contentType;
    std::string_view type = trim(ct.substr(0, ct.find(';')));
    if (lower(type) != "multipart/form-data") return Error::New("request Content-Type isn't multipart/form-data");
    // A boundary of 70 characters is accepted, one of 71 refused.
    if (!param(ct, "boundary", boundary) || boundary.empty() || boundary.size() > 70)
        return Error::New("no multipart boundary param in Content-Type");
    return Error();
}

Error Parse(std::string_view body, const std::string &boundary, std::vector<Part> &parts)
{
    parts.clear();
    const std::string dash = "--" + boundary;
    // The CRLF before the dashes belongs to the delimiter, so it is not counted in the part's
    // body.
    const std::string delim = "\r\n" + dash;
    // The first delimiter may open the body or follow a preamble.
    size_t pos;
    // A delimiter at the very start has no CRLF before it, so it is matched without one.
    if (body.substr(0, dash.size()) == dash) {
        pos = dash.size();
    } else {
        size_t d = body.find(delim);
        if (d == std::string_view::npos) return Error::New("multipart: NextPart: EOF");
        pos = d + delim.size();
    }
    for (;;) {
        // After a delimiter: "--" closes the body, else optional blanks and
        // CRLF start a part.
        if (body.substr(pos, 2) == "--") return Error();
        while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
        if (body.substr(pos, 2) != "\r\n") return Error::New("multipart: malformed delimiter");
        pos += 2;
        if (parts.size() >= kMaxParts) return Error::New("multipart: too many parts");
        size_t headEnd = body.find("\r\n\r\n", pos);
        size_t headLen;
        // The CRLF right after the delimiter line is itself the blank line; the search above may
        // have found a later one, so headEnd is set back to pos.
        if (body.substr(pos, 2) == "\r\n") {  // a part without headers
            headEnd = pos;
            headLen = 0;
        } else {
            if (headEnd == std::string_view::npos) return Error::New("multipart: part head without its end");
            // The extra 2 takes in the last header's CRLF, so that every header line ends in one.
            // With pos 10 and headEnd 50, headLen is 42 and the body starts at 54.
            headLen = headEnd - pos + 2;
        }
        if (headLen > kMaxPartHead) return Error::New("multipart: part head too long");
        Part part;
        std::string_view head = body.substr(pos, headLen);
        while (!head.empty()) {
            size_t eol = head.find("\r\n");
            std::string_view line = head.substr(0, eol);
            head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 2);
            size_t colon = line.find(':');
            if (colon == std::string_view::npos) return Error::New("multipart: malformed part header");
            if (lower(trim(line.substr(0, colon))) != "content-disposition") continue;
            std::string_view value = trim(line.substr(colon + 1));
            if (lower(trim(value.substr(0, value.find(';')))) != "form-data") continue;
            param(value, "name", part.name);
            // Having a filename parameter is what makes a part a file, even when its value is
            // empty.
            part.isFile = param(value, "filename", part.filename);
        }
        const size_t bodyStart = headEnd + (headLen == 0 ? 2 : 4);
        size_t end = body.find(delim, bodyStart);
        if (end == std::string_view::npos) return Error::New("multipart: NextPart: EOF");
        part.body = body.substr(bodyStart, end - bodyStart);
        parts.push_back(std::move(part));
        // pos never passes the end of body, which substr needs in order not to throw.
        pos = end + delim.size();
    }
}

std::string Value(const std::vector<Part> &parts, const std::string &name)
{
    // File parts are skipped, and of several fields with one name the first is returned. An absent
    // field and an empty one both give "".
    for (const Part &p : parts)
        if (!p.isFile && p.name == name) return std::string(p.body);
    return "";
}

const Part *File(const std::vector<Part> &parts, const std::string &name)
{
    // The pointer is into parts, so it holds only while that vector is left unchanged.
    for (const Part &p : parts)
        if (p.isFile && p.name == name) return &p;
    return nullptr;
}

}  // namespace diskdepot::multipart
