// Client authentication of RTSP and HTTP; see http_auth.h.
#include "httpauth/http_auth.h"

#include <cstdio>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <strings.h>

#include "base64/base64.h"

namespace httpauth {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The characters that end a token: blanks, the separators of the challenge
// grammar and the start of a quoted string.
bool ends_token(char c) { return is_blank(c) || c == ',' || c == '=' || c == '"'; }

// The sizes are compared first, so a prefix is no match ("auth" stays apart from "auth-int") and
// neither view needs a terminator.
bool iequals(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A reading position over borrowed text, which must outlive the cursor and the views token()
// returns. seek() takes its position unchecked, and token() needs one no further than the end,
// because substr throws beyond it. The callers therefore step forward only over a character they
// have just seen.
class Cursor {
public:
    explicit Cursor(std::string_view text) : m_text(text) {}
    bool done() const { return m_pos >= m_text.size(); }
    // The '\0' at the end matches no separator, so a test such as peek() == '=' is simply false
    // there.
    char peek() const { return done() ? '\0' : m_text[m_pos]; }
    size_t pos() const { return m_pos; }
    void seek(size_t pos) { m_pos = pos; }
    void skip_blanks()
    {
        while (!done() && is_blank(m_text[m_pos])) ++m_pos;
    }
    void skip_blanks_and_commas()
    {
        while (!done() && (is_blank(m_text[m_pos]) || m_text[m_pos] == ',')) ++m_pos;
    }
    // Stops on the separator without consuming it. When the position is already on one, the result
    // is empty and the position does not move, so a loop over tokens must step on by itself or it
    // would spin.
    std::string_view token()
    {
        size_t start = m_pos;
        while (!done() && !ends_token(m_text[m_pos])) ++m_pos;
        return m_text.substr(start, m_pos - start);
    }
    // A quoted string after its opening quote, with its quoted pairs
    // unescaped; false when the text ends before the closing quote.
    bool quoted(std::string *out)
    {
        ++m_pos;  // the opening quote
        while (!done()) {
            char c = m_text[m_pos++];
            if (c == '"') return true;
            // The character after a backslash is taken as it is, so an escaped quote joins the
            // value instead of ending it.
            if (c == '\\') {
                if (done()) return false;
                c = m_text[m_pos++];
            }
            out->push_back(c);
        }
        return false;
    }

private:
    std::string_view m_text;
    size_t m_pos = 0;
};

// Names match in any letter case, names not listed here are dropped, and a repeated parameter
// replaces the earlier value.
void assign(AuthChallenge *c, std::string_view name, std::string value)
{
    if (iequals(name, "realm")) {
        c->realm = std::move(value);
    } else if (iequals(name, "domain")) {
        c->domain = std::move(value);
    } else if (iequals(name, "nonce")) {
        c->nonce = std::move(value);
    } else if (iequals(name, "opaque")) {
        c->opaque = std::move(value);
    } else if (iequals(name, "algorithm")) {
        c->algorithm = std::move(value);
    } else if (iequals(name, "qop")) {
        c->qop = std::move(value);
    } else if (iequals(name, "charset")) {
        c->charset = std::move(value);
    } else if (iequals(name, "stale")) {
        c->stale = iequals(value, "true") ? 1 : (iequals(value, "false") ? 0 : -1);
    }
}

// The qop of the answer: "auth" when offered, else "auth-int"; "" for a
// challenge without qop.  False when a qop list offers neither.
bool choose_qop(std::string_view offered, std::string *qop)
{
    qop->clear();
    // A list of nothing but separators counts as no qop at all, unlike a list of unknown names
    // such as "auth-conf", which is refused below.
    if (offered.find_first_not_of(" \t,") == std::string_view::npos) return true;
    bool auth = false, auth_int = false;
    Cursor c(offered);
    while (true) {
        c.skip_blanks_and_commas();
        if (c.done()) break;
        std::string_view t = c.token();
        if (t.empty()) {
            c.seek(c.pos() + 1);  // a stray "=" or quote
            continue;
        }
        // Both are noted before choosing, so "auth-int, auth" still gives "auth".
        if (iequals(t, "auth")) auth = true;
        if (iequals(t, "auth-int")) auth_int = true;
    }
    if (auth) {
        *qop = "auth";
    } else if (auth_int) {
        *qop = "auth-int";
    } else {
        return false;
    }
    return true;
}

// A value may not break the header it is written into.
bool header_safe(std::string_view s)
{
    for (char c : s) {
        if (c == '\r' || c == '\n' || c == '\0') return false;
    }
    return true;
}

// Escapes quotes and backslashes so that a value cannot end its own quoted string: a"b goes out as
// a\"b. Line breaks are not handled here; authorization_value refuses them beforehand.
void append_quoted(std::string *out, std::string_view name, std::string_view value)
{
    out->append(name);
    out->append("=\"");
    for (char c : value) {
        if (c == '"' || c == '\\') out->push_back('\\');
        out->push_back(c);
    }
    out->push_back('"');
}

}  // namespace

// The outer loop reads a scheme, the inner one its parameters. Commas separate both parameters and
// challenges, so what follows a word decides: in 'Basic realm="r", Digest realm="r"' the word
// Digest is followed by another word and not by "=", which makes it the next scheme.
size_t parse_www_authenticate(std::string_view value, std::vector<AuthChallenge> *out)
{
    // A value of exactly kMaxChallengeText characters is still read; a longer one is refused
    // whole, not cut.
    if (out == nullptr || value.size() > kMaxChallengeText) return 0;
    size_t added = 0;
    Cursor c(value);
    while (added < kMaxChallengesPerValue) {
        c.skip_blanks_and_commas();
        if (c.done()) break;
        std::string_view scheme = c.token();
        if (scheme.empty()) break;  // a value that starts with "=" or a quote
        AuthChallenge ch;
        ch.scheme_name = std::string(scheme);
        ch.scheme = iequals(scheme, "Basic") ? AuthScheme::Basic
                                             : (iequals(scheme, "Digest") ? AuthScheme::Digest : AuthScheme::Unknown);
        bool broken = false;
        while (true) {
            c.skip_blanks_and_commas();
            if (c.done()) break;
            size_t name_start = c.pos();
            std::string_view name = c.token();
            c.skip_blanks();
            if (c.peek() != '=') {
                // A word without "=" starts the next challenge; a quote
                // where a name belongs breaks the value off.
                if (name.empty()) {
                    broken = true;
                } else {
                    // Back to the start of the word, so that the outer loop reads it again as a
                    // scheme. Without this the scheme would be lost and its first parameter name
                    // taken for one.
                    c.seek(name_start);
                }
                break;
            }
            // "name=" followed by more "=", a comma or the end is a token68
            // ("Negotiate abc=="); it carries nothing this module reads.
            size_t after_name = c.pos();
            c.seek(after_name + 1);
            if (c.peek() == '=' || c.peek() == ',' || c.done()) {
                while (c.peek() == '=') c.seek(c.pos() + 1);
                continue;
            }
            c.skip_blanks();
            std::string v;
            if (c.peek() == '"') {
                if (!c.quoted(&v)) {
                    broken = true;
                    break;
                }
            } else {
                // A bare value ends at the next separator: realm=r,nonce=n gives "r" and leaves
                // the comma for the next round.
                v = std::string(c.token());
            }
            if (name.empty()) {
                broken = true;
                break;
            }
            assign(&ch, name, std::move(v));
        }
        // The broken challenge is dropped with the parameters already read, and nothing after it
        // is looked at.
        if (broken) break;
        out->push_back(std::move(ch));
        ++added;
    }
    return added;
}

// The outputs are written only on success and may be null when just the yes or no is wanted, as in
// choose_challenge.
bool digest_algorithm(const AuthChallenge &challenge, DigestHash *hash, bool *sess)
{
    std::string_view a = challenge.algorithm;
    DigestHash h;
    bool s;
    if (a.empty() || iequals(a, "MD5")) {
        h = DigestHash::Md5, s = false;
    } else if (iequals(a, "MD5-sess")) {
        h = DigestHash::Md5, s = true;
    } else if (iequals(a, "SHA-256")) {
        h = DigestHash::Sha256, s = false;
    } else if (iequals(a, "SHA-256-sess")) {
        h = DigestHash::Sha256, s = true;
    } else {
        return false;
    }
    if (hash) *hash = h;
    if (sess) *sess = s;
    return true;
}

// Two passes, so Basic is considered only once no Digest challenge has qualified. A Digest
// challenge must also offer a qop that choose_qop accepts, since digest_response would refuse it
// later.
int choose_challenge(const std::vector<AuthChallenge> &challenges)
{
    for (size_t i = 0; i < challenges.size(); ++i) {
        const AuthChallenge &c = challenges[i];
        std::string qop;
        if (c.scheme == AuthScheme::Digest && !c.nonce.empty() && digest_algorithm(c, nullptr, nullptr) &&
            choose_qop(c.qop, &qop)) {
            return (int)i;
        }
    }
    for (size_t i = 0; i < challenges.size(); ++i) {
        if (challenges[i].scheme == AuthScheme::Basic) return (int)i;
    }
    return -1;
}

// Two digits for each byte, so 32 for MD5 and 64 for SHA-256. The lower case matters:
// digest_response hashes this text again, and other letters would change the response. Empty when
// OpenSSL reports a failure.
std::string digest_hex(DigestHash hash, std::string_view text)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    const EVP_MD *type = hash == DigestHash::Sha256 ? EVP_sha256() : EVP_md5();
    if (EVP_Digest(text.data(), text.size(), md, &n, type, nullptr) != 1) return {};
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (unsigned int i = 0; i < n; ++i) {
        out.push_back(digits[md[i] >> 4]);
        out.push_back(digits[md[i] & 0x0f]);
    }
    return out;
}

std::string make_cnonce()
{
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) return {};
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

// Hashes in three steps: ha1 over the user, ha2 over the request, then the response over both with
// the nonce. Either output may be null, and neither is written on failure.
bool digest_response(const AuthChallenge &challenge, const DigestRequest &request, std::string *response,
                     std::string *qop)
{
    DigestHash hash;
    bool sess = false;
    if (challenge.scheme != AuthScheme::Digest || !digest_algorithm(challenge, &hash, &sess)) return false;
    std::string q;
    if (!choose_qop(challenge.qop, &q)) return false;
    // The "-sess" forms and every qop hash the cnonce, so they need one; the plain form without
    // qop does not.
    if ((sess || !q.empty()) && request.cnonce.empty()) return false;
    auto join = [](std::initializer_list<std::string_view> parts) {
        std::string s;
        bool first = true;
        for (std::string_view p : parts) {
            if (!first) s.push_back(':');
            s.append(p);
            first = false;
        }
        return s;
    };
    std::string ha1 = digest_hex(hash, join({request.username, challenge.realm, request.password}));
    if (sess) ha1 = digest_hex(hash, join({ha1, challenge.nonce, request.cnonce}));
    // The string of the inner digest_hex lives until the whole expression ends, so the view join
    // takes of it stays valid. An empty body is hashed too, not left out.
    std::string ha2 = q == "auth-int" ? digest_hex(hash, join({request.method, request.uri, digest_hex(hash, request.body)}))
                                      : digest_hex(hash, join({request.method, request.uri}));
    std::string r;
    if (q.empty()) {
        r = digest_hex(hash, join({ha1, challenge.nonce, ha2}));
    } else {
        // Eight digits and the terminator: 1 gives "00000001", the largest uint32_t "ffffffff".
        char nc[9];
        snprintf(nc, sizeof(nc), "%08x", request.nc);
        r = digest_hex(hash, join({ha1, challenge.nonce, nc, request.cnonce, q, ha2}));
    }
    if (ha1.empty() || r.empty()) return false;
    if (response) *response = std::move(r);
    if (qop) *qop = std::move(q);
    return true;
}

std::string authorization_value(const AuthChallenge &challenge, const DigestRequest &request)
{
    // Password and method are checked too, although neither is written to the header as it stands.
    // The body is not, as it is only hashed.
    if (!header_safe(request.username) || !header_safe(request.password) || !header_safe(request.uri) ||
        !header_safe(request.method) || !header_safe(request.cnonce)) {
        return {};
    }
    if (challenge.scheme == AuthScheme::Basic) {
        // RFC 7617: the user-id cannot carry the colon that ends it.
        if (request.username.find(':') != std::string_view::npos) return {};
        std::string credentials(request.username);
        credentials.push_back(':');
        credentials.append(request.password);
        return "Basic " + qorv::base64::encode(credentials);
    }
    // digest_response does not look for an empty nonce, so the test has to be made here.
    if (challenge.scheme != AuthScheme::Digest || challenge.nonce.empty()) return {};
    // The server's texts go back into the header too.
    if (!header_safe(challenge.realm) || !header_safe(challenge.nonce) || !header_safe(challenge.opaque) ||
        !header_safe(challenge.algorithm)) {
        return {};
    }
    // The offered qop list needs no check above, because what goes out is the literal choose_qop
    // picked and not the server's text.
    std::string response, qop;
    if (!digest_response(challenge, request, &response, &qop)) return {};
    std::string v = "Digest ";
    append_quoted(&v, "username", request.username);
    v.append(", ");
    append_quoted(&v, "realm", challenge.realm);
    v.append(", ");
    append_quoted(&v, "nonce", challenge.nonce);
    v.append(", ");
    append_quoted(&v, "uri", request.uri);
    if (!challenge.algorithm.empty()) {
        // A token: echoed as the server wrote it.
        v.append(", algorithm=");
        // Written without quotes or escapes, which works because digest_response succeeded: the
        // text is then one of the four names digest_algorithm accepts.
        v.append(challenge.algorithm);
    }
    // These have to be the same texts that went into the hash, nc in the same eight digits
    // included, or the server works out another response.
    if (!qop.empty()) {
        char nc[9];
        snprintf(nc, sizeof(nc), "%08x", request.nc);
        v.append(", qop=");
        v.append(qop);
        v.append(", nc=");
        v.append(nc);
        v.append(", ");
        append_quoted(&v, "cnonce", request.cnonce);
    }
    v.append(", ");
    append_quoted(&v, "response", response);
    if (!challenge.opaque.empty()) {
        v.append(", ");
        append_quoted(&v, "opaque", challenge.opaque);
    }
    return v;
}

bool AuthState::on_challenges(const std::vector<std::string_view> &www_authenticate_values)
{
    std::vector<AuthChallenge> all;
    // All values go into one list before the choice, so a Digest challenge in a later header still
    // beats Basic in an earlier one.
    for (std::string_view v : www_authenticate_values) parse_www_authenticate(v, &all);
    int i = choose_challenge(all);
    if (i < 0) return false;
    AuthChallenge &chosen = all[(size_t)i];
    // Compared before m_challenge is overwritten. The same nonce sent again keeps the cnonce and
    // lets nc run on.
    bool fresh = !m_active || chosen.nonce != m_challenge.nonce || chosen.scheme != m_challenge.scheme ||
                 chosen.algorithm != m_challenge.algorithm;
    if (fresh && chosen.scheme == AuthScheme::Digest) {
        // Made before any member changes, so a failing random source leaves the earlier state in
        // force.
        std::string cnonce = make_cnonce();
        if (cnonce.empty()) return false;
        m_cnonce = std::move(cnonce);
        m_nc = 0;
    }
    m_challenge = std::move(chosen);
    m_active = true;
    return true;
}

std::string AuthState::authorization(std::string_view username, std::string_view password, std::string_view method,
                                     std::string_view uri, std::string_view body)
{
    if (!m_active) return {};
    DigestRequest r;
    r.username = username;
    r.password = password;
    r.method = method;
    r.uri = uri;
    r.body = body;
    r.cnonce = m_cnonce;
    // The count is tried as m_nc + 1 and kept only when a value was built: the first request under
    // a nonce carries 00000001, the next 00000002, and a refused one leaves no gap.
    r.nc = m_nc + 1;
    std::string v = authorization_value(m_challenge, r);
    if (!v.empty()) ++m_nc;
    return v;
}

}  // namespace httpauth
