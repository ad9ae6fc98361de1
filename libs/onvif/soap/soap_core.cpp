#include "soap/soap_core.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <tinyxml.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <iterator>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "soap/devinfo.h"
#include "soap/hxml.h"
#include "soap/wsse.h"

#if defined(__SANITIZE_ADDRESS__)
#define QORV_ONVIF_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QORV_ONVIF_ASAN 1
#endif
#endif
#ifndef QORV_ONVIF_ASAN
#define QORV_ONVIF_ASAN 0
#endif
#if QORV_ONVIF_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

FILE *zkout = nullptr;

void zk_log(const char *func, const char *fmt, ...)
{
    FILE *out = zkout;
    if (!out) return;
    char line[1024];
    int n = snprintf(line, sizeof line, "[%s]: ", func);
    if (n < 0) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line + n, sizeof line - static_cast<size_t>(n), fmt, ap);
    va_end(ap);
    fputs(line, out);
    fflush(out);
}

const ErrorInfo ErrorInfoArray[] = {
    {SUCCESS, "SUCCESS"},
    {NVCERR_UNKNOWN, "NVCERR_UNKNOWN"},
    {NVCERR_DEVICE_BUSY, "NVCERR_DEVICE_BUSY"},
    {NVCERR_FUNC_NOT_SUPPORT, "NVCERR_FUNC_NOT_SUPPORT"},
    {NVCERR_BADPARAM, "NVCERR_BADPARAM"},
    {NVCERR_NO_FREE_RESOURCE, "NVCERR_NO_FREE_RESOURCE"},
    {NVCERR_NO_FREE_MEMORY, "NVCERR_NO_FREE_MEMORY"},
    {NVCERR_NO_ASSIGNED_RESOURCE, "NVCERR_NO_ASSIGNED_RESOURCE"},
    {NVCERR_OPERATION_REFUSED, "NVCERR_OPERATION_REFUSED"},
    {NVCERR_ALREADY_OPENED, "NVCERR_ALREADY_OPENED"},
    {NVCERR_ALREADY_CLOSED, "NVCERR_ALREADY_CLOSED"},
    {NVCERR_TIMEOUT, "NVCERR_TIMEOUT"},
    {NVCERR_WRONG_PASSWD, "NVCERR_WRONG_PASSWD"},
    {NVCERR_SERVER_BAD_PARAM, "NVCERR_SERVER_BAD_PARAM"},
    {NVCERR_NOT_OPENED, "NVCERR_NOT_OPENED"},
    {NVCERR_SERVER_BAD_CONTENT, "NVCERR_SERVER_BAD_CONTENT"},
    {NVCERR_SEND_ERR, "NVCERR_SEND_ERR"},
    {0, nullptr},
};

const char *soap_error_name(int code)
{
    for (const ErrorInfo *e = ErrorInfoArray; e->name; ++e)
        if (e->code == code) return e->name;
    return "";
}

const Namespace namespaces[] = {
    {"SOAP-ENV", "http://www.w3.org/2003/05/soap-envelope", "http://schemas.xmlsoap.org/soap/envelope/", nullptr},
    {"SOAP-ENC", "http://www.w3.org/2003/05/soap-encoding", "http://schemas.xmlsoap.org/soap/encoding/", nullptr},
    {"ter", "http://www.onvif.org/ver10/error", nullptr, nullptr},
    {"xsi", "http://www.w3.org/2001/XMLSchema-instance", "http://www.w3.org/*/XMLSchema-instance", nullptr},
    {"xsd", "http://www.w3.org/2001/XMLSchema", "http://www.w3.org/*/XMLSchema", nullptr},
    {"wsa", "http://schemas.xmlsoap.org/ws/2004/08/addressing", nullptr, nullptr},
    {"wsdd", "http://schemas.xmlsoap.org/ws/2005/04/discovery", nullptr, nullptr},
    {"chan", "http://schemas.microsoft.com/ws/2005/02/duplex", nullptr, nullptr},
    {"wsa5", "http://www.w3.org/2005/08/addressing", "http://schemas.xmlsoap.org/ws/2004/08/addressing", nullptr},
    {"c14n", "http://www.w3.org/2001/10/xml-exc-c14n#", nullptr, nullptr},
    {"wsu", "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd", nullptr, nullptr},
    {"xenc", "http://www.w3.org/2001/04/xmlenc#", nullptr, nullptr},
    {"wsc", "http://schemas.xmlsoap.org/ws/2005/02/sc", nullptr, nullptr},
    {"ds", "http://www.w3.org/2000/09/xmldsig#", nullptr, nullptr},
    {"wsse", "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd",
     "http://docs.oasis-open.org/wss/oasis-wss-wssecurity-secext-1.1.xsd", nullptr},
    {"wsrfbf", "http://docs.oasis-open.org/wsrf/bf-2", nullptr, nullptr},
    {"xmime", "http://tempuri.org/xmime.xsd", nullptr, nullptr},
    {"xop", "http://www.w3.org/2004/08/xop/include", nullptr, nullptr},
    {"pac", "http://www.onvif.org/ver10/pacs", nullptr, nullptr},
    {"wstop", "http://docs.oasis-open.org/wsn/t-1", nullptr, nullptr},
    {"tt", "http://www.onvif.org/ver10/schema", nullptr, nullptr},
    {"wsrfr", "http://docs.oasis-open.org/wsrf/r-2", nullptr, nullptr},
    {"acc", "http://www.onvif.org/ver10/accesscontrol/wsdl", nullptr, nullptr},
    {"act", "http://www.onvif.org/ver10/actionengine/wsdl", nullptr, nullptr},
    {"avs", "http://www.onvif.org/ver10/advancedsecurity/wsdl", nullptr, nullptr},
    {"dor", "http://www.onvif.org/ver10/doorcontrol/wsdl", nullptr, nullptr},
    {"tad", "http://www.onvif.org/ver10/analyticsdevice/wsdl", nullptr, nullptr},
    {"tan", "http://www.onvif.org/ver20/analytics/wsdl", nullptr, nullptr},
    {"tdn", "http://www.onvif.org/ver10/network/wsdl", nullptr, nullptr},
    {"tds", "http://www.onvif.org/ver10/device/wsdl", nullptr, nullptr},
    {"tev", "http://www.onvif.org/ver10/events/wsdl", nullptr, nullptr},
    {"wsnt", "http://docs.oasis-open.org/wsn/b-2", nullptr, nullptr},
    {"timg", "http://www.onvif.org/ver20/imaging/wsdl", nullptr, nullptr},
    {"tls", "http://www.onvif.org/ver10/display/wsdl", nullptr, nullptr},
    {"tmd", "http://www.onvif.org/ver10/deviceIO/wsdl", nullptr, nullptr},
    {"tptz", "http://www.onvif.org/ver20/ptz/wsdl", nullptr, nullptr},
    {"trc", "http://www.onvif.org/ver10/recording/wsdl", nullptr, nullptr},
    {"trp", "http://www.onvif.org/ver10/replay/wsdl", nullptr, nullptr},
    {"trt", "http://www.onvif.org/ver10/media/wsdl", nullptr, nullptr},
    {"trv", "http://www.onvif.org/ver10/receiver/wsdl", nullptr, nullptr},
    {"tse", "http://www.onvif.org/ver10/search/wsdl", nullptr, nullptr},
    {"ns1", "http://www.onvif.org/ver20/media/wsdl", nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------- target

int64_t ovfTargetInfo_s::clockOffset() const
{
    return __atomic_load_n(&clock_offset, __ATOMIC_RELAXED);
}

int ovf_target_set_credentials(ovfTargetInfo_s *t, const char *user, const char *password)
{
    if (!t || !user || !password) return NVCERR_BADPARAM;
    // Never cut short: a shortened password would fail on the device with
    // a misleading "wrong password".
    if (strlen(user) >= sizeof t->username || strlen(password) >= sizeof t->password) {
        ZKLOG("user name or password longer than %zu characters\n", sizeof t->username - 1);
        return NVCERR_BADPARAM;
    }
    snprintf(t->username, sizeof t->username, "%s", user);
    snprintf(t->password, sizeof t->password, "%s", password);
    return 0;
}

// ---------------------------------------------------------------- arena

namespace {
constexpr uint32_t kBlockMark = 0xACAC5C5C;
struct BlockHeader {
    uint32_t mark;
    uint32_t size;
    void *prev;
};
static_assert(sizeof(BlockHeader) == 16, "arena block header");
}  // namespace

soap *soap_create(ovfTargetInfo_s *)
{
    soap *s = static_cast<soap *>(calloc(1, sizeof(soap)));
    if (!s) return nullptr;
    s->marker = 1;
    s->fd = -1;
    s->port = 80;
    return s;
}

int soap_destroy(soap *s)
{
    if (!s) return 0;
    if (s->fd > 0) close(s->fd);
    delete s->req_doc;
    hxml_free_doc(&s->resp);
    for (void *b = s->alist; b;) {
        BlockHeader *h = static_cast<BlockHeader *>(b);
        void *prev = h->prev;
        free(h);
        b = prev;
    }
    free(s);
    return 0;
}

void *soap_malloc(soap *s, size_t size)
{
    if (!s || size > (1u << 30)) return nullptr;
    BlockHeader *h = static_cast<BlockHeader *>(malloc(size + sizeof(BlockHeader)));
    if (!h) return nullptr;
    h->mark = kBlockMark;
    h->size = static_cast<uint32_t>(size + sizeof(BlockHeader));
    h->prev = s->alist;
    s->alist = h;
    return h + 1;
}

void *soap_malloc_safe(soap *s, size_t size)
{
    void *p = soap_malloc(s, size);
    if (p) memset(p, 0, size);
    return p;
}

char *soap_strdup(soap *s, const char *text)
{
    if (!s || !text) return nullptr;
    size_t n = strlen(text) + 1;
    char *p = static_cast<char *>(soap_malloc(s, n));
    if (p) memcpy(p, text, n);
    return p;
}

// ---------------------------------------------------------------- request

TiXmlElement *soap_help_insert(TiXmlElement *parent, const char *name, const char *text)
{
    if (!parent || !name) return nullptr;
    // Linked, not inserted: InsertEndChild copies the node it is given (a
    // second allocation of every element and text of every request).
    auto *el = new TiXmlElement(name);
    if (text) el->LinkEndChild(new TiXmlText(text));
    TiXmlNode *n = parent->LinkEndChild(el);
    return n ? n->ToElement() : nullptr;
}

TiXmlElement *soap_help_insert_attr(TiXmlElement *parent, const char *name, const char *attr, const char *value)
{
    TiXmlElement *e = soap_help_insert(parent, name, nullptr);
    if (e && attr && value) e->SetAttribute(attr, value);
    return e;
}

namespace {
// The registry by "prefix:operation", built once: an operation looked up
// per call by a linear walk of every service's list costs more than the
// call's own request.
const std::unordered_map<std::string, const SoapFunction *> &function_index()
{
    static const auto *index = [] {
        auto *m = new std::unordered_map<std::string, const SoapFunction *>;
        for (const SoapService *svc = g_soap_services; svc->prefix; ++svc)
            for (const SoapFunction *f = svc->functions; f->prefix; ++f)
                m->emplace(std::string(svc->prefix) + ":" + f->name, f);  // the first of a name wins
        return m;
    }();
    return *index;
}
}  // namespace

// "zksoap_call___<prefix>__<operation>" (the operation up to its first
// '_', the prefix at most 15 characters, the operation cut at 63).
static const SoapFunction *build_function(const char *funcName)
{
    static const char kLead[] = "zksoap_call___";
    const char *p = funcName && strncmp(funcName, kLead, sizeof kLead - 1) == 0 ? funcName + sizeof kLead - 1 : nullptr;
    size_t plen = p ? strcspn(p, "_") : 0;
    const char *o = p && plen > 0 && plen <= 15 && strncmp(p + plen, "__", 2) == 0 ? p + plen + 2 : nullptr;
    size_t olen = o ? std::min<size_t>(strcspn(o, "_"), 63) : 0;
    if (!o || olen == 0) {
        ZKLOG("ERROR: parse funcname(%s) fail\n", funcName ? funcName : "");
        return nullptr;
    }
    std::string key(p, plen);
    key += ':';
    key.append(o, olen);
    const auto &index = function_index();
    auto it = index.find(key);
    if (it != index.end()) return it->second;
    ZKLOG("parse funcName:%s fail\n", funcName);
    return nullptr;
}

// Texts copied into the context's fields as snprintf(dst, size, "%s...")
// would, cut to size - 1 bytes, without the format's cost (five per call).
static size_t copy_cut(char *dst, size_t size, const char *src, size_t at = 0)
{
    size_t n = strlen(src);
    if (at + n >= size) n = size - 1 - at;
    memcpy(dst + at, src, n);
    dst[at + n] = '\0';
    return at + n;
}

static void build_action(soap *s)
{
    // Calls in a row are mostly of one service: its namespace is kept from
    // the last look-up (the prefixes are the registry's own constants).
    thread_local const char *last_prefix = nullptr;
    thread_local const Namespace *last = nullptr;
    const Namespace *found = s->function->prefix == last_prefix ? last : nullptr;
    for (const Namespace *n = found ? found : namespaces; n->id; ++n) {
        if (n == found || strcmp(n->id, s->function->prefix) == 0) {
            last_prefix = s->function->prefix;
            last = n;
            constexpr size_t kActionMax = 256;  // what the action has always been cut to
            size_t at = copy_cut(s->action, kActionMax, n->ns);
            at = copy_cut(s->action, kActionMax, "/", at);
            copy_cut(s->action, kActionMax, s->function->name, at);
            return;
        }
    }
    ZKLOG("ERROR: tag or url is NULL\n");
}

int soap_prepare(soap *s, const char *funcName, const char *endpoint, const char *action)
{
    if (!s) return -1;
    if (!endpoint || !*endpoint) {
        ZKLOG("ERROR: endpoint is NULL, funcName=%s\n", funcName ? funcName : "");
        return -1;
    }
    const SoapFunction *f = build_function(funcName);
    if (!f) {
        ZKLOG("ERROR: Failed find functions:%s\n", funcName ? funcName : "");
        return -1;
    }
    if (!s->req_doc) s->req_doc = new TiXmlDocument("nothing.xml");
    if (!s->envelope) s->envelope = s->req_doc->LinkEndChild(new TiXmlElement("SOAP-ENV:Envelope"))->ToElement();
    if (!s->body) s->body = soap_help_insert(s->envelope, "SOAP-ENV:Body", nullptr);
    s->function = f;
    if (action)
        copy_cut(s->action, sizeof s->action, action);
    else
        build_action(s);

    char url[256];
    copy_cut(url, sizeof url, endpoint);
    char *hs = strstr(url, "//");
    if (!hs) return 0;
    hs += 2;
    char *slash = strchr(hs, '/');
    if (!slash) return 0;
    copy_cut(s->path, sizeof s->path, slash);
    *slash = '\0';
    int port = 80;
    if (char *colon = strchr(hs, ':')) {
        port = atoi(colon + 1);
        *colon = '\0';
    }
    if (strlen(hs) >= sizeof s->host || port <= 0 || port > 65535) {
        soap_set_self_err(s, NVCERR_SEND_ERR, "endpoint host is no IPv4 address");
        ZKLOG("ERROR: endpoint host not usable, funcName=%s\n", funcName);
        return -1;
    }
    s->port = port;
    copy_cut(s->host, sizeof s->host, hs);
    copy_cut(s->host_header, sizeof s->host_header, s->host);
    return 0;
}

// The table's declarations as attributes of the envelope, as TinyXML
// keeps them (a name set again keeps its place and takes the new value).
static void set_namespace_attributes(TiXmlElement *envelope, const Namespace *table)
{
    for (const Namespace *n = table; n->id; ++n) {
        char name[16];
        snprintf(name, sizeof name, "xmlns:%s", n->id);
        envelope->SetAttribute(name, n->ns);
    }
}

// Declarations kept aside become attributes again (for a second table, or
// for TinyXML's own printer).
static void materialize_namespaces(soap *s)
{
    if (!s->envelope_namespaces) return;
    const Namespace *table = s->envelope_namespaces;
    s->envelope_namespaces = nullptr;
    // They were the envelope's first attributes: put them back before any
    // set since.
    std::vector<std::pair<std::string, std::string>> later;
    for (const TiXmlAttribute *a = s->envelope->FirstAttribute(); a; a = a->Next())
        later.emplace_back(a->NameTStr(), a->ValueStr());
    for (const auto &kv : later) s->envelope->RemoveAttribute(kv.first.c_str());
    set_namespace_attributes(s->envelope, table);
    for (const auto &kv : later) s->envelope->SetAttribute(kv.first.c_str(), kv.second.c_str());
}

int soap_set_namespaces(soap *s, const Namespace *table)
{
    if (!s || !s->envelope || !table) return -1;
    // Every request declares the library's 42 namespaces: kept as the
    // table they cost nothing to declare, where 42 attributes (each set by a
    // search through the ones before it) cost more than the rest of the
    // request.  Another table becomes attributes at once.
    if (table == namespaces && !s->envelope_namespaces && !s->envelope->FirstAttribute()) {
        s->envelope_namespaces = table;
        return 0;
    }
    materialize_namespaces(s);
    set_namespace_attributes(s->envelope, table);
    return 0;
}

int soap_set_namespaces_all(soap *s)
{
    return soap_set_namespaces(s, namespaces);
}

// The token as elements of the header, where TinyXML's printer and any
// reader of the document find them.
static TiXmlElement *token_security_element(const SoapHeaderToken &t)
{
    auto *sec = new TiXmlElement("wsse:Security");
    sec->SetAttribute("SOAP-ENV:mustUnderstand", "true");
    TiXmlElement *tok = soap_help_insert_attr(sec, "wsse:UsernameToken", "wsu:Id", t.id);
    soap_help_insert(tok, "wsse:Username", t.username);
    TiXmlElement *pw = soap_help_insert_attr(tok, "wsse:Password", "Type", wsse_PasswordDigestURI);
    pw->LinkEndChild(new TiXmlText(t.digest));
    TiXmlElement *nn = soap_help_insert_attr(tok, "wsse:Nonce", "EncodingType", wsse_NonceTypeURI);
    nn->LinkEndChild(new TiXmlText(t.nonce));
    soap_help_insert(tok, "wsu:Created", t.created);
    return sec;
}

// A token kept aside becomes the header's first element again.
static void materialize_header_token(soap *s)
{
    if (!s->header_token) return;
    TiXmlElement *sec = token_security_element(*s->header_token);
    s->header_token = nullptr;
    if (TiXmlNode *first = s->header->FirstChild()) {
        s->header->InsertBeforeChild(first, *sec);
        delete sec;
    } else {
        s->header->LinkEndChild(sec);
    }
}

namespace {
// Whether TinyXML's entity encoding leaves a text as it is.
bool plain_xml_text(std::string_view t)
{
    static const auto needs_entity = [] {
        std::array<bool, 256> table{};
        for (int c = 0; c < 32; ++c) table[static_cast<size_t>(c)] = true;
        for (unsigned char c : {'&', '<', '>', '"', '\''}) table[c] = true;
        return table;
    }();
    for (unsigned char c : t)
        if (needs_entity[c]) return false;
    return true;
}

void append_encoded(std::string &out, std::string_view t)
{
    if (plain_xml_text(t)) {
        out += t;
        return;
    }
    std::string e;
    TiXmlBase::EncodeString(std::string(t), &e);
    out += e;
}

void append_attribute(std::string &out, std::string_view name, std::string_view value)
{
    out += ' ';
    append_encoded(out, name);
    const bool quote = value.find('"') == std::string_view::npos;
    out += quote ? "=\"" : "='";
    append_encoded(out, value);
    out += quote ? '"' : '\'';
}

// The library's namespace table as the printer writes it as attributes,
// made once.
const std::string &namespace_text()
{
    static const std::string *text = [] {
        auto *t = new std::string;
        for (const Namespace *n = namespaces; n->id; ++n) append_attribute(*t, std::string("xmlns:") + n->id, n->ns);
        return t;
    }();
    return *text;
}

// The request's elements and texts written exactly as TinyXML's stream
// printer writes them, without its per-character encoding of texts that
// need none (every request carries the same 42 namespace URIs); false for a
// node of another kind, which the caller leaves to TinyXML's printer.
// The envelope's declarations kept as a table (`ns`) are written as its
// first attributes.
struct KeptParts {
    const TiXmlElement *envelope;
    const Namespace *ns;
    const TiXmlElement *header;
    const SoapHeaderToken *token;
};

bool write_request_node(std::string &out, const TiXmlNode *n, const KeptParts &kept)
{
    if (const TiXmlElement *e = n->ToElement()) {
        out += '<';
        out += e->ValueStr();
        if (e == kept.envelope && kept.ns) out += namespace_text();
        for (const TiXmlAttribute *a = e->FirstAttribute(); a; a = a->Next())
            append_attribute(out, a->NameTStr(), a->ValueStr());
        const TiXmlNode *first = e->FirstChild();
        const char *token = e == kept.header && kept.token ? kept.token->text : nullptr;
        if (!first && !token) {
            out += " />";
            return true;
        }
        out += '>';
        if (token) out += token;
        for (const TiXmlNode *c = first; c; c = c->NextSibling())
            if (!write_request_node(out, c, kept)) return false;
        out += "</";
        out += e->ValueStr();
        out += '>';
        return true;
    }
    if (const TiXmlText *t = n->ToText()) {
        if (t->CDATA()) return false;
        append_encoded(out, t->ValueStr());
        return true;
    }
    return false;
}
}  // namespace

std::string soap_request_text(soap *s)
{
    if (!s || !s->req_doc) return std::string();
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
    out.reserve(4096);
    bool written = true;
    const KeptParts kept = {s->envelope, s->envelope_namespaces, s->header, s->header_token};
    for (const TiXmlNode *n = s->req_doc->FirstChild(); n && written; n = n->NextSibling())
        written = write_request_node(out, n, kept);
    if (!written) {
        materialize_namespaces(s);
        materialize_header_token(s);
        TiXmlPrinter p;
        p.SetStreamPrinting();
        s->req_doc->Accept(&p);
        out.resize(out.find('\n') + 1);
        out += p.CStr();
    }
    out += "\r\n";
    return out;
}

void soap_request_document(soap *s)
{
    if (!s || !s->req_doc) return;
    materialize_namespaces(s);
    materialize_header_token(s);
}

int soap_add_header_token(soap *s, const char *id, const char *username, const char *digest, const char *nonce,
                          const char *created)
{
    if (!s || !s->header || !id || !username || !digest || !nonce || !created) return -1;
    // The parts and the text in one block of the arena.
    const char *parts[] = {id, username, digest, nonce, created};
    size_t sizes[5], total = sizeof(SoapHeaderToken);
    for (size_t k = 0; k < 5; ++k) total += (sizes[k] = strlen(parts[k])) + 1;
    const bool as_text = !s->header_token && !s->header->FirstChild();
    // The constant pieces between the parts, written once.
    static const auto *pieces = [] {
        auto *p = new std::array<std::string, 3>;
        (*p)[0] = "<wsse:Security";
        append_attribute((*p)[0], "SOAP-ENV:mustUnderstand", "true");
        (*p)[0] += "><wsse:UsernameToken";
        (*p)[1] = "</wsse:Username><wsse:Password";
        append_attribute((*p)[1], "Type", wsse_PasswordDigestURI);
        (*p)[1] += '>';
        (*p)[2] = "</wsse:Password><wsse:Nonce";
        append_attribute((*p)[2], "EncodingType", wsse_NonceTypeURI);
        (*p)[2] += '>';
        return p;
    }();
    thread_local std::string text;
    if (as_text) {
        text = (*pieces)[0];
        append_attribute(text, "wsu:Id", id);
        text += "><wsse:Username>";
        append_encoded(text, username);
        text += (*pieces)[1];
        append_encoded(text, digest);
        text += (*pieces)[2];
        append_encoded(text, nonce);
        text += "</wsse:Nonce><wsu:Created>";
        append_encoded(text, created);
        text += "</wsu:Created></wsse:UsernameToken></wsse:Security>";
        total += text.size() + 1;
    }
    char *block = static_cast<char *>(soap_malloc(s, total));
    if (!block) return -1;
    auto *t = new (block) SoapHeaderToken{};
    char *at = block + sizeof(SoapHeaderToken);
    const char **fields[] = {&t->id, &t->username, &t->digest, &t->nonce, &t->created};
    for (size_t k = 0; k < 5; ++k) {
        memcpy(at, parts[k], sizes[k] + 1);
        *fields[k] = at;
        at += sizes[k] + 1;
    }
    // Every request carries a token as its header's first element: kept as
    // its text it costs one string, where its six elements, three
    // attributes and five texts cost more to make, write and free than the
    // rest of a small request.  A token after other header elements (or a
    // second one) is kept as elements.
    if (!as_text) {
        materialize_header_token(s);
        s->header->LinkEndChild(token_security_element(*t));
        return 0;
    }
    memcpy(at, text.c_str(), text.size() + 1);
    t->text = at;
    s->header_token = t;
    return 0;
}

// ---------------------------------------------------------------- errors

void soap_set_self_err(soap *s, int code, const char *text)
{
    if (!s) return;
    s->error = s->errnum = code;
    snprintf(s->error_text, sizeof s->error_text, "%s", text ? text : "");
}

void soap_get_self_err(soap *s, int *code, const char **text)
{
    if (!s) return;
    if (code && s->error) *code = s->error;
    if (text) *text = s->error_text;
}

void soap_clear_err(soap *s)
{
    if (!s) return;
    s->error = s->errnum = 0;
    s->error_text[0] = '\0';
    s->fault_code = s->fault_subcode = s->fault_string = s->fault_detail = nullptr;
    s->http_status = 0;
}

char **soap_faultstring(soap *s) { return &s->fault_string; }
char **soap_faultcode(soap *s) { return &s->fault_code; }
char **soap_faultsubcode(soap *s) { return &s->fault_subcode; }

// Where `word` starts in `text`, found without regard to case (npos:
// nowhere).
static size_t find_no_case(std::string_view text, std::string_view word)
{
    if (word.empty()) return 0;
    if (word.size() > text.size()) return std::string_view::npos;
    const size_t n = word.size();
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    const char first = lower(word[0]);
    const char *p = text.data(), *last = text.data() + (text.size() - n);
    if (first < 'a' || first > 'z') {
        // A first character without case ("\nContent-Length"): found by
        // memchr, the rest compared without case.
        for (; p <= last && (p = static_cast<const char *>(memchr(p, first, static_cast<size_t>(last - p) + 1))); ++p)
            if (strncasecmp(p, word.data(), n) == 0) return static_cast<size_t>(p - text.data());
        return std::string_view::npos;
    }
    for (; p <= last; ++p)
        if (lower(*p) == first && strncasecmp(p, word.data(), n) == 0) return static_cast<size_t>(p - text.data());
    return std::string_view::npos;
}

const char *_zk_stristr(const char *text, const char *word)
{
    if (!text || !word) return nullptr;
    const size_t at = find_no_case(text, word);
    return at == std::string_view::npos ? nullptr : text + at;
}

int ovf_err_convert(soap *s)
{
    if (!s) return NVCERR_UNKNOWN;
    ZKLOG("fault: %s, subcode: %s\n", s->fault_string ? s->fault_string : "",
          s->fault_subcode ? s->fault_subcode : "");
    return ovf_err_convert_quiet(s);
}

int ovf_err_convert_quiet(soap *s)
{
    if (!s) return NVCERR_UNKNOWN;
    const char *fs = s->fault_string, *sub = s->fault_subcode;
    auto has = [](const char *t, const char *w) { return t && strstr(t, w); };
    if (has(fs, "Sender not Authorized") || has(fs, "401 Unauthorized") || has(fs, "OperationProhibited"))
        return NVCERR_WRONG_PASSWD;
    if (has(fs, "Timeout") || has(fs, "No route to host") || has(fs, "404 Not Found")) return NVCERR_TIMEOUT;
    if (has(fs, "HTTP Error")) return NVCERR_NO_ASSIGNED_RESOURCE;
    if (has(fs, "Parameters can not be set")) return NVCERR_PARAM_NOT_SET;
    if (has(sub, "InvalidArgVal")) return NVCERR_SERVER_BAD_PARAM;
    if (has(sub, "OperationProhibited") || has(sub, "Connection refused")) return NVCERR_OPERATION_REFUSED;
    if (has(sub, "ActionNotSupported")) return NVCERR_FUNC_NOT_SUPPORT;
    if (has(sub, "NotAuthorized")) return NVCERR_WRONG_PASSWD;
    if (s->error) return s->error;
    return NVCERR_UNKNOWN;
}

// ---------------------------------------------------------------- TCP

static std::mutex g_debug_mu;
static std::string *g_debug_reply = nullptr;

void tcp_set_debug_msg(const char *text)
{
    std::lock_guard<std::mutex> lk(g_debug_mu);
    delete g_debug_reply;
    g_debug_reply = text ? new std::string(text) : nullptr;
}

uint64_t Ovf_Comm_GetMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

static void set_errf(soap *s, int code, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
static void set_errf(soap *s, int code, const char *fmt, ...)
{
    char buf[128];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    soap_set_self_err(s, code, buf);
    zk_log("tcp_send_and_recv", "%s", buf);
}

// ---------------------------------------------------------------- calls in flight

// A switch between jobs saves and restores only what the calling convention
// asks a function to keep (callee-saved registers, the stack pointer, the
// floating-point control words).  glibc's swapcontext does the same and
// also saves the signal mask, a system call at every switch (several per
// SOAP call with calls in flight); nothing here changes the mask.  Other
// targets, and builds with shadow stacks, keep swapcontext.
#if defined(__x86_64__) && !(defined(__CET__) && (__CET__ & 2))
#define QORV_ONVIF_OWN_SWITCH 1
// qorv_onvif_stack_switch(from, to): pushes the registers kept across a
// call, stores the stack pointer in *from, takes `to` as the stack and
// pops what a switch away from it pushed.  A new stack is laid out so that
// the pops end in qorv_onvif_stack_start, which calls the function placed
// in r12's slot (it never returns).
extern "C" void qorv_onvif_stack_switch(void **from, void *to);
extern "C" void qorv_onvif_stack_start();
asm(R"(
    .text
    .globl qorv_onvif_stack_switch
    .hidden qorv_onvif_stack_switch
    .type qorv_onvif_stack_switch, @function
    .p2align 4
qorv_onvif_stack_switch:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size qorv_onvif_stack_switch, .-qorv_onvif_stack_switch

    .globl qorv_onvif_stack_start
    .hidden qorv_onvif_stack_start
    .type qorv_onvif_stack_start, @function
    .p2align 4
qorv_onvif_stack_start:
    xorl %ebp, %ebp
    callq *%r12
    ud2
    .size qorv_onvif_stack_start, .-qorv_onvif_stack_start
)");
#else
#define QORV_ONVIF_OWN_SWITCH 0
#endif

namespace {
// Where a job stands when it is not running: the saved stack pointer of
// the own switch, or swapcontext's record.
struct JobContext {
#if QORV_ONVIF_OWN_SWITCH
    void *sp = nullptr;
#else
    ucontext_t ctx;
#endif
};

// One job of soap_run_concurrently on a stack of its own.  It runs until
// an exchange of its waits for the device, then the thread goes on with
// the other jobs; one poll over every waiting job's socket resumes the
// jobs whose sockets are ready (or whose time is up).
struct Fibre {
    JobContext ctx;
    void *stack = nullptr;  // kFibreStack bytes, a guard page below
    std::function<void()> job;
    bool done = true;
    struct pollfd want = {-1, 0, 0};
    uint64_t deadline = 0;
    short revents = 0;
#if QORV_ONVIF_ASAN
    void *fake_stack = nullptr;
#endif
};

constexpr size_t kFibreStack = 512u << 10;
constexpr size_t kGuard = 4096;

struct FibreRunner {
    JobContext main_ctx;
    Fibre *current = nullptr;
#if QORV_ONVIF_ASAN
    const void *main_bottom = nullptr;
    size_t main_size = 0;
#endif
};
thread_local FibreRunner *tl_runner = nullptr;

void fibre_main();

#if QORV_ONVIF_OWN_SWITCH
void switch_context(JobContext *from, JobContext *to)
{
    qorv_onvif_stack_switch(&from->sp, to->sp);
}

// A fresh stack whose first switch to it starts fibre_main.
void make_context(JobContext *c, void *stack, size_t size)
{
    // From the top: a 16-byte aligned end, then what one switch pops —
    // the control words (MXCSR and x87 at their power-on values), r15,
    // r14, r13, r12 (the function), rbx, rbp and the return address.
    auto top = reinterpret_cast<uintptr_t>(static_cast<char *>(stack) + size) & ~static_cast<uintptr_t>(15);
    auto *slot = reinterpret_cast<uint64_t *>(top) - 10;
    c->sp = slot;
    slot[0] = 0x1F80u | (static_cast<uint64_t>(0x037Fu) << 32);
    slot[1] = 0;                                           // r15
    slot[2] = 0;                                           // r14
    slot[3] = 0;                                           // r13
    slot[4] = reinterpret_cast<uintptr_t>(&fibre_main);    // r12
    slot[5] = 0;                                           // rbx
    slot[6] = 0;                                           // rbp
    slot[7] = reinterpret_cast<uintptr_t>(&qorv_onvif_stack_start);
    slot[8] = 0;
    slot[9] = 0;
}
#else
#if QORV_ONVIF_ASAN
// The address sanitizer's own swapcontext warns that it cannot follow a
// switch; the switches here tell it themselves (the fibre annotations),
// so libc's is called.
void switch_context(JobContext *from, JobContext *to)
{
    using Swap = int (*)(ucontext_t *, const ucontext_t *);
    static Swap real = [] {
        void *libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
        void *f = libc ? dlsym(libc, "swapcontext") : nullptr;
        return f ? reinterpret_cast<Swap>(f) : &swapcontext;
    }();
    real(&from->ctx, &to->ctx);
}
#else
void switch_context(JobContext *from, JobContext *to)
{
    swapcontext(&from->ctx, &to->ctx);
}
#endif

void make_context(JobContext *c, void *stack, size_t size)
{
    getcontext(&c->ctx);
    c->ctx.uc_stack.ss_sp = stack;
    c->ctx.uc_stack.ss_size = size;
    c->ctx.uc_link = nullptr;
    makecontext(&c->ctx, fibre_main, 0);
}
#endif

// From the runner into fibre `f` and back when it waits or ends.
void resume(FibreRunner &r, Fibre &f)
{
    r.current = &f;
#if QORV_ONVIF_ASAN
    void *fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, static_cast<char *>(f.stack) + kGuard, kFibreStack);
    switch_context(&r.main_ctx, &f.ctx);
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#else
    switch_context(&r.main_ctx, &f.ctx);
#endif
    r.current = nullptr;
}

// From the running fibre back to the runner (`ending`: never resumed).
void yield_to_runner(FibreRunner &r, Fibre &f, bool ending)
{
#if QORV_ONVIF_ASAN
    __sanitizer_start_switch_fiber(ending ? nullptr : &f.fake_stack, r.main_bottom, r.main_size);
    switch_context(&f.ctx, &r.main_ctx);
    __sanitizer_finish_switch_fiber(f.fake_stack, &r.main_bottom, &r.main_size);
#else
    (void)ending;
    switch_context(&f.ctx, &r.main_ctx);
#endif
}

void fibre_main()
{
    FibreRunner &r = *tl_runner;
    Fibre &f = *r.current;
#if QORV_ONVIF_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &r.main_bottom, &r.main_size);
#endif
    try {
        f.job();
    } catch (const std::exception &e) {
        ZKLOG("a concurrent job threw: %s\n", e.what());
    } catch (...) {
        ZKLOG("a concurrent job threw\n");
    }
    f.job = nullptr;
    f.done = true;
    yield_to_runner(r, f, true);
}
}  // namespace

int soap_wait_fd(struct pollfd &p, int timeout_ms)
{
    FibreRunner *r = tl_runner;
    Fibre *f = r ? r->current : nullptr;
    p.revents = 0;
    if (!f) return poll(&p, 1, timeout_ms);
    f->want = p;
    f->deadline = Ovf_Comm_GetMs() + static_cast<uint64_t>(timeout_ms < 0 ? 0 : timeout_ms);
    f->revents = 0;
    yield_to_runner(*r, *f, false);
    p.revents = f->revents;
    return p.revents ? 1 : 0;
}

// Whether the calling code runs as a job of soap_run_concurrently (its
// waits must go through the runner, never block the thread).
static bool in_concurrent_job()
{
    return tl_runner && tl_runner->current;
}

int soap_run_concurrently(int in_flight, const std::function<std::function<void()>()> &next_job)
{
    if (in_flight < 1 || !next_job) return -1;
    if (tl_runner) {
        // Already inside a job: these run one after the other in it.
        for (std::function<void()> job = next_job(); job; job = next_job()) job();
        return 0;
    }
    FibreRunner runner;
    std::vector<Fibre> fibres(static_cast<size_t>(in_flight));
    for (Fibre &f : fibres) {
        void *m = mmap(nullptr, kFibreStack + kGuard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                       -1, 0);
        if (m == MAP_FAILED) {
            for (Fibre &g : fibres)
                if (g.stack) munmap(g.stack, kFibreStack + kGuard);
            return -1;
        }
        mprotect(m, kGuard, PROT_NONE);  // an overflow faults instead of writing below the stack
        f.stack = m;
    }
    tl_runner = &runner;
    bool more = true;
    auto start = [&](Fibre &f) {
        if (!more) return false;
        std::function<void()> job = next_job();
        if (!job) {
            more = false;
            return false;
        }
        f.job = std::move(job);
        f.done = false;
#if QORV_ONVIF_ASAN
        // A stack used before keeps the poisoned marks of its old frames.
        ASAN_UNPOISON_MEMORY_REGION(static_cast<char *>(f.stack) + kGuard, kFibreStack);
#endif
        make_context(&f.ctx, static_cast<char *>(f.stack) + kGuard, kFibreStack);
        return true;
    };
    std::vector<Fibre *> ready, waiting;
    for (Fibre &f : fibres)
        if (start(f)) ready.push_back(&f);
    std::vector<struct pollfd> ps;
    while (!ready.empty() || !waiting.empty()) {
        for (size_t i = 0; i < ready.size(); ++i) {
            Fibre *f = ready[i];
            resume(runner, *f);
            if (!f->done) {
                waiting.push_back(f);
            } else if (start(*f)) {
                ready.push_back(f);
            }
        }
        ready.clear();
        if (waiting.empty()) break;
        uint64_t now = Ovf_Comm_GetMs();
        uint64_t soonest = UINT64_MAX;
        ps.clear();
        for (Fibre *f : waiting) {
            ps.push_back(f->want);
            soonest = std::min(soonest, f->deadline);
        }
        int timeout = soonest <= now ? 0 : static_cast<int>(std::min<uint64_t>(soonest - now, 60000));
        int n = poll(ps.data(), ps.size(), timeout);
        if (n < 0 && errno != EINTR) n = 0;
        now = Ovf_Comm_GetMs();
        size_t kept = 0;
        for (size_t i = 0; i < waiting.size(); ++i) {
            Fibre *f = waiting[i];
            if (ps[i].revents || now >= f->deadline) {
                f->revents = ps[i].revents;
                ready.push_back(f);
            } else {
                waiting[kept++] = f;
            }
        }
        waiting.resize(kept);
    }
    tl_runner = nullptr;
    for (Fibre &f : fibres) munmap(f.stack, kFibreStack + kGuard);
    return 0;
}

int _ovf_creat_tcp_socket(soap *s, const char *host, int port, int timeout_ms)
{
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (!host || inet_pton(AF_INET, host, &sa.sin_addr) != 1 || port <= 0 || port > 65535) {
        set_errf(s, NVCERR_SEND_ERR, "connect %s:%d timeout,err=%s\n", host ? host : "", port, "bad address");
        return NVCERR_SEND_ERR;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        set_errf(s, NVCERR_SEND_ERR, "creat socket fail:%s\n", strerror(errno));
        return NVCERR_SEND_ERR;
    }
    int rc = connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa);
    if (rc != 0 && errno == EINPROGRESS) {
        struct pollfd p = {fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        int waited = soap_wait_fd(p, timeout_ms);
        if (waited == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
            rc = 0;
        } else {
            errno = waited == 0 ? ETIMEDOUT : (err ? err : errno);
            rc = -1;
        }
    }
    if (rc != 0) {
        set_errf(s, NVCERR_SEND_ERR, "connect %s:%d timeout,err=%s\n", host, port, strerror(errno));
        close(fd);
        return NVCERR_SEND_ERR;
    }
    // Connected, the socket blocks: a call made outside a job waits for its
    // answer in the receive itself (its time-out the socket's), one system
    // call instead of a poll and a receive; every send, and a job's
    // receive, says MSG_DONTWAIT.
    fcntl(fd, F_SETFL, 0);
    return fd;
}

// "HTTP/<major>.<minor> <status>" read as sscanf's "HTTP/%d.%d %d" reads
// it: false unless all three numbers are there.
static bool read_status_line(const char *r, int &major, int &minor, int &status)
{
    if (strncmp(r, "HTTP/", 5) != 0) return false;
    char *end = nullptr;
    long v[3];
    const char *p = r + 5;
    for (int k = 0; k < 3; ++k) {
        v[k] = strtol(p, &end, 10);
        if (end == p) return false;
        p = end;
        if (k == 0) {
            if (*p != '.') return false;
            ++p;
        }
    }
    major = static_cast<int>(v[0]);
    minor = static_cast<int>(v[1]);
    status = static_cast<int>(v[2]);
    return true;
}

// Length of the header block (through the empty line), 0 while incomplete.
static size_t header_block_len(std::string_view r)
{
    size_t p = r.find("\r\n\r\n");
    if (p != std::string_view::npos) return p + 4;
    p = r.find("\n\n");
    return p == std::string_view::npos ? 0 : p + 2;
}

constexpr size_t kMaxHeaderBlock = 64u << 10;

// The header block of `r` (its first `hl` bytes) up to a NUL in it: the
// header words are read as text, which ends there.
static std::string_view head_text(std::string_view r, size_t hl)
{
    std::string_view head = r.substr(0, hl);
    const void *nul = memchr(head.data(), '\0', head.size());
    return nul ? head.substr(0, static_cast<size_t>(static_cast<const char *>(nul) - head.data())) : head;
}

// The header line starting with `name` (found without case, name on) up to
// its line feed; empty when there is none.
static std::string_view header_line(std::string_view head, std::string_view name)
{
    const size_t at = find_no_case(head, name);
    if (at == std::string_view::npos) return {};
    const size_t eol = head.find('\n', at + 1);
    return head.substr(at, eol == std::string_view::npos ? std::string_view::npos : eol - at);
}

static bool is_chunked(std::string_view r, size_t hl)
{
    const std::string_view te = header_line(head_text(r, hl), "\nTransfer-Encoding:");
    return !te.empty() && find_no_case(te, "chunked") != std::string_view::npos;
}

// Chunked body (RFC 9112 7.1) into `out`: 1 whole, 0 not yet, -1 malformed.
static int dechunk(const std::string &body, std::string &out)
{
    out.clear();
    size_t p = 0;
    for (;;) {
        size_t eol = body.find("\r\n", p);
        if (eol == std::string::npos) return 0;
        char *end = nullptr;
        std::string line = body.substr(p, eol - p);
        unsigned long n = strtoul(line.c_str(), &end, 16);
        if (end == line.c_str() || (*end && *end != ';' && *end != ' ')) return -1;
        if (n > kSoapMaxReply) return -1;
        p = eol + 2;
        if (n == 0) return body.find("\r\n", p) == std::string::npos ? 0 : 1;
        if (body.size() < p + n + 2) return 0;
        if (body.compare(p + n, 2, "\r\n") != 0) return -1;
        out.append(body, p, n);
        p += n + 2;
    }
}

long soap_get_content_length(const char *text, size_t len)
{
    if (!text) return -1;
    const std::string_view r(text, len);
    const size_t hl = header_block_len(r);
    if (hl == 0) return 0;
    const std::string_view head = head_text(r, hl);
    const size_t cl = find_no_case(head, "\nContent-Length");
    if (cl == std::string_view::npos) return 0;
    size_t p = head.find(':', cl + 1);
    if (p == std::string_view::npos) return 0;
    ++p;
    while (p < head.size() && (head[p] == ' ' || head[p] == '\t' || head[p] == '"')) ++p;
    // The value as strtol reads it: white space, a sign, the digits (a
    // value past LONG_MAX is LONG_MAX).
    while (p < head.size() && (head[p] == ' ' || (head[p] >= '\t' && head[p] <= '\r'))) ++p;
    bool negative = false;
    if (p < head.size() && (head[p] == '+' || head[p] == '-')) negative = head[p++] == '-';
    if (p >= head.size() || head[p] < '0' || head[p] > '9') return 0;
    long n = 0;
    for (; p < head.size() && head[p] >= '0' && head[p] <= '9'; ++p) {
        const int d = head[p] - '0';
        n = n > (LONG_MAX - d) / 10 ? LONG_MAX : n * 10 + d;
    }
    if (negative && n != 0) return 0;
    return n > LONG_MAX - static_cast<long>(hl) ? LONG_MAX : static_cast<long>(hl) + n;
}

namespace {
// A connection of the transport: its socket and the receive time-out the
// kernel holds for it (-1: none given yet), so that the time-out is set
// only when a call's remaining time differs from it.
struct Link {
    int fd = -1;
    int recv_wait_ms = -1;
};

// How an exchange on a socket ended, for deciding whether the socket can
// carry another request.
struct ExchangeEnd {
    size_t head_len = 0;
    bool framed = false;       // ended by its Content-Length or last chunk, nothing beyond
    bool gone_unanswered = false;  // the peer closed (or reset) before any byte of an answer
};
}  // namespace

// Acknowledges what arrives at once rather than after the delayed-ACK time.
// A device that writes its answer's head and body apart (many camera
// servers do) holds the body back under Nagle's algorithm until the head is
// acknowledged, and TCP delays that acknowledgement (40 ms at least) on a
// connection past its first exchanges: every call on a kept-alive
// connection would wait it out.  The setting does not stick (TCP may go
// back to delaying), so it is renewed after each read that leaves the
// reply incomplete; setting it also sends an acknowledgement held back.
static void ack_at_once(int fd)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

// Slack between a call's remaining time and the receive time-out the kernel
// holds before the time-out is given again.
constexpr int kRecvWaitSlackMs = 5;

// One receive of the reply, waiting at most `left_ms`: inside a job by the
// runner's poll, then a receive that does not block; outside one by a
// blocking receive with the remaining time as the socket's time-out.  The
// bytes read, 0 at the close, -1 with errno (EAGAIN: nothing in time).
static ssize_t receive_some(Link &c, char *buf, size_t size, int left_ms)
{
    if (in_concurrent_job()) {
        struct pollfd p = {c.fd, POLLIN, 0};
        int pr = soap_wait_fd(p, left_ms);
        if (pr <= 0) {
            if (pr == 0) errno = EAGAIN;
            return -1;
        }
        return recv(c.fd, buf, size, MSG_DONTWAIT);
    }
    if (c.recv_wait_ms < 0 || c.recv_wait_ms > left_ms + kRecvWaitSlackMs || c.recv_wait_ms + kRecvWaitSlackMs < left_ms) {
        struct timeval tv;
        tv.tv_sec = left_ms / 1000;
        tv.tv_usec = static_cast<suseconds_t>(left_ms % 1000) * 1000;
        if (setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return -1;
        c.recv_wait_ms = left_ms;
    }
    return recv(c.fd, buf, size, 0);
}

// Sends `data` on the connected socket of `c` and reads the reply.
static int exchange_on(soap *s, Link &c, const char *data, int len, std::string &reply, int timeout_ms,
                       ExchangeEnd &end)
{
    const int fd = c.fd;
    uint64_t deadline = Ovf_Comm_GetMs() + static_cast<uint64_t>(timeout_ms);
    for (int sent = 0; sent < len;) {
        ssize_t n = send(fd, data + sent, static_cast<size_t>(len - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<int>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            uint64_t now = Ovf_Comm_GetMs();
            struct pollfd p = {fd, POLLOUT, 0};
            if (now >= deadline || soap_wait_fd(p, static_cast<int>(deadline - now)) <= 0) {
                set_errf(s, NVCERR_SEND_ERR, "send fail, err=%s\n", "time-out");
                return NVCERR_SEND_ERR;
            }
            continue;
        }
        end.gone_unanswered = n < 0 && (errno == EPIPE || errno == ECONNRESET);
        set_errf(s, NVCERR_SEND_ERR, "send fail, err=%s\n", strerror(errno));
        return NVCERR_SEND_ERR;
    }
    long expected = 0;
    size_t head_len = 0;
    bool chunked = false;
    char buf[4096];
    for (;;) {
        uint64_t now = Ovf_Comm_GetMs();
        if (now >= deadline) {
            set_errf(s, NVCERR_TIMEOUT, "recv timeout,err=%s\n", "no complete reply in time");
            return NVCERR_TIMEOUT;
        }
        ssize_t n = receive_some(c, buf, sizeof buf - 1, static_cast<int>(deadline - now));
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n <= 0) {
            end.gone_unanswered = reply.empty();
            // The peer closed: whole only when the announced length arrived
            // (or none was announced).
            if (expected > 0 && static_cast<long>(reply.size()) < expected) {
                set_errf(s, NVCERR_SERVER_BAD_CONTENT, "reply cut short: %zu of %ld bytes\n", reply.size(), expected);
                return NVCERR_SERVER_BAD_CONTENT;
            }
            return 0;
        }
        reply.append(buf, static_cast<size_t>(n));
        if (reply.size() > kSoapMaxReply) {
            set_errf(s, NVCERR_SERVER_BAD_CONTENT, "reply longer than %zu bytes refused\n", kSoapMaxReply);
            reply.clear();
            return NVCERR_SERVER_BAD_CONTENT;
        }
        // The header block is looked for until found (and bounded), then
        // read once: a long body is never rescanned from its start.
        if (!head_len) {
            head_len = header_block_len(reply);
            if (!head_len && reply.size() > kMaxHeaderBlock) {
                set_errf(s, NVCERR_SERVER_BAD_CONTENT, "reply header longer than %zu bytes refused\n", kMaxHeaderBlock);
                reply.clear();
                return NVCERR_SERVER_BAD_CONTENT;
            }
            if (head_len) {
                end.head_len = head_len;
                expected = soap_get_content_length(reply.data(), head_len);
                chunked = is_chunked(reply, head_len);
            }
        }
        if (expected > static_cast<long>(kSoapMaxReply)) {
            set_errf(s, NVCERR_SERVER_BAD_CONTENT, "reply longer than %zu bytes refused\n", kSoapMaxReply);
            reply.clear();
            return NVCERR_SERVER_BAD_CONTENT;
        }
        // A chunked reply is whole at its last chunk; looked for only when the
        // bytes so far end a line pair.
        if (chunked && reply.size() >= head_len + 5 && reply.compare(reply.size() - 4, 4, "\r\n\r\n") == 0) {
            std::string plain;
            if (dechunk(reply.substr(head_len), plain) == 1) {
                end.framed = true;
                return 0;
            }
        }
        if (expected > 0 && static_cast<long>(reply.size()) >= expected) {
            end.framed = !chunked && static_cast<long>(reply.size()) == expected;
            return 0;
        }
        // More is to come: what arrived is acknowledged now (an
        // acknowledgement TCP holds back is sent at once).
        ack_at_once(fd);
    }
}

int tcp_send_and_recv(soap *s, const char *host, int port, const char *data, int len, std::string &reply,
                      int timeout_ms)
{
    reply.clear();
    {
        std::lock_guard<std::mutex> lk(g_debug_mu);
        if (g_debug_reply) {
            reply = *g_debug_reply;
            return 0;
        }
    }
    if (len < 1) len = static_cast<int>(strlen(data));
    int fd = _ovf_creat_tcp_socket(s, host, port, timeout_ms);
    if (fd < 0) return NVCERR_SEND_ERR;
    if (s->fd > 0) close(s->fd);
    s->fd = fd;
    ExchangeEnd end;
    Link link;
    link.fd = fd;
    return exchange_on(s, link, data, len, reply, timeout_ms, end);
}

// ---------------------------------------------------------------- kept-alive connections

namespace {
class IdleConnections {
public:
    // An idle connection to `key` (fd -1: none).  Connections past their
    // idle time, and ones the device closed or wrote on, are closed on the
    // way; one taken back within `unchecked_ms` of its answer is not looked
    // at (a close meanwhile shows at its exchange).
    Link take(const std::string &key)
    {
        std::lock_guard<std::mutex> lk(m_mu);
        auto it = m_idle.find(key);
        if (it == m_idle.end()) return Link{};
        uint64_t now = clock();
        Link found;
        auto &list = it->second;
        while (found.fd < 0 && !list.empty()) {
            Idle c = list.back();
            list.pop_back();
            --m_total;
            const uint64_t idle = now - c.since;
            struct pollfd p = {c.link.fd, POLLIN, 0};
            if (idle > static_cast<uint64_t>(m_cfg.idle_ms) ||
                (idle >= static_cast<uint64_t>(m_cfg.unchecked_ms) && poll(&p, 1, 0) != 0)) {
                close(c.link.fd);
                continue;
            }
            found = c.link;
        }
        // An address's list stays when it runs empty (the call gives its
        // connection back in a moment: no entry made and freed per call);
        // the sweep drops empty ones.
        return found;
    }
    // Files `link` as idle; closes it when there is no room.
    void give(const std::string &key, const Link &link)
    {
        const int fd = link.fd;
        std::lock_guard<std::mutex> lk(m_mu);
        uint64_t now = clock();
        if (now - m_last_sweep >= static_cast<uint64_t>(m_cfg.idle_ms)) sweep(now);
        auto &list = m_idle[key];
        if (static_cast<int>(list.size()) >= m_cfg.max_per_address || static_cast<int>(m_total) >= m_cfg.max_total) {
            close(fd);
            if (list.empty()) m_idle.erase(key);
            return;
        }
        list.push_back({link, now});
        ++m_total;
    }
    void configure(const SoapKeepAliveConfig &cfg)
    {
        std::lock_guard<std::mutex> lk(m_mu);
        closeAll();
        m_cfg = cfg;
        m_last_sweep = clock();
    }
    void clear()
    {
        std::lock_guard<std::mutex> lk(m_mu);
        closeAll();
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lk(m_mu);
        return m_total;
    }
    bool enabled()
    {
        std::lock_guard<std::mutex> lk(m_mu);
        return m_cfg.max_per_address > 0 && m_cfg.max_total > 0;
    }

private:
    struct Idle {
        Link link;
        uint64_t since;
    };
    uint64_t clock() const { return m_cfg.clock_ms ? m_cfg.clock_ms() : Ovf_Comm_GetMs(); }
    // Closes every connection past its idle time, so that none outlives
    // it by much even when its address is not called again.
    void sweep(uint64_t now)
    {
        m_last_sweep = now;
        for (auto it = m_idle.begin(); it != m_idle.end();) {
            auto &list = it->second;
            for (size_t i = 0; i < list.size();) {
                if (now - list[i].since > static_cast<uint64_t>(m_cfg.idle_ms)) {
                    close(list[i].link.fd);
                    list.erase(list.begin() + static_cast<long>(i));
                    --m_total;
                } else {
                    ++i;
                }
            }
            it = list.empty() ? m_idle.erase(it) : std::next(it);
        }
    }
    void closeAll()
    {
        for (auto &kv : m_idle)
            for (const Idle &c : kv.second) close(c.link.fd);
        m_idle.clear();
        m_total = 0;
    }

    std::mutex m_mu;
    SoapKeepAliveConfig m_cfg;
    std::unordered_map<std::string, std::vector<Idle>> m_idle;
    size_t m_total = 0;
    uint64_t m_last_sweep = 0;
};

// Never destroyed: exchanges on other threads may still run while the
// process exits.
IdleConnections &idle_connections()
{
    static IdleConnections *c = new IdleConnections;
    return *c;
}

// Whether a whole reply leaves its connection open for another request.
bool reply_keeps_alive(const std::string &reply, size_t head_len)
{
    int major = 0, minor = 0, status = 0;
    if (!read_status_line(reply.c_str(), major, minor, status)) return false;
    if (status < 200 || status > 299) return false;
    const std::string_view value = header_line(head_text(reply, head_len), "\nConnection:");
    if (find_no_case(value, "close") != std::string_view::npos) return false;
    if (major == 1 && minor == 0) return find_no_case(value, "keep-alive") != std::string_view::npos;
    return major == 1;
}
}  // namespace

void soap_keepalive_configure(const SoapKeepAliveConfig &config)
{
    idle_connections().configure(config);
}

void soap_keepalive_clear()
{
    idle_connections().clear();
}

size_t soap_keepalive_idle_count()
{
    return idle_connections().count();
}

// Whether the reply's status is 408 (its status line looked at only when
// it holds those digits at all: most replies are read once, later).
static bool is_status_408(const std::string &reply)
{
    const std::string_view first(reply.data(), std::min(reply.find('\n'), reply.size()));
    int major = 0, minor = 0, status = 0;
    return first.find("408") != std::string_view::npos && read_status_line(reply.c_str(), major, minor, status) &&
           status == 408;
}

// The exchange of soap_send_and_recv: on an idle kept-alive connection to
// the device when there is one (once more on a fresh connection when that
// one turns out closed before answering), else on a new one; the
// connection goes back to the cache when the reply leaves it open.
static int keepalive_send_and_recv(soap *s, const char *data, int len, std::string &reply)
{
    reply.clear();
    {
        std::lock_guard<std::mutex> lk(g_debug_mu);
        if (g_debug_reply) {
            reply = *g_debug_reply;
            return 0;
        }
    }
    IdleConnections &cache = idle_connections();
    const bool keep = cache.enabled();
    const std::string key = std::string(s->host) + ":" + std::to_string(s->port);
    for (int attempt = 0;; ++attempt) {
        Link link = keep && attempt == 0 ? cache.take(key) : Link{};
        const bool reused = link.fd >= 0;
        if (!reused) link.fd = _ovf_creat_tcp_socket(s, s->host, s->port, s->recv_timeout);
        const int fd = link.fd;
        if (fd < 0) return NVCERR_SEND_ERR;
        if (s->fd > 0) close(s->fd);
        s->fd = fd;
        ExchangeEnd end;
        reply.clear();
        int rc = exchange_on(s, link, data, len, reply, s->recv_timeout, end);
        if (reused && (end.gone_unanswered || (rc == 0 && is_status_408(reply)))) {
            // The device had closed it while it was idle (a 408 is its word
            // for that, written before our request): the request never
            // reached it.
            close(fd);
            s->fd = -1;
            s->error = s->errnum = 0;
            s->error_text[0] = '\0';
            continue;
        }
        if (rc == 0 && keep && end.framed && reply_keeps_alive(reply, end.head_len)) {
            s->fd = -1;
            cache.give(key, link);
        }
        return rc;
    }
}

// ---------------------------------------------------------------- exchange

static int http_status_of(const std::string &r)
{
    int major = 0, minor = 0, status = 0;
    return read_status_line(r.c_str(), major, minor, status) ? status : 0;
}

static void read_fault(soap *s, TiXmlElement *f)
{
    auto dup = [s](TiXmlElement *e) { return soap_strdup(s, hxml_text(e)); };
    TiXmlElement *code = hxml_get_element(f, "Code");
    s->fault_code = dup(code);
    if (!s->fault_code) s->fault_code = dup(hxml_get_element(code, "Value"));
    TiXmlElement *sub = hxml_get_element(code, "Subcode");
    s->fault_subcode = dup(sub);
    if (!s->fault_subcode) s->fault_subcode = dup(hxml_get_element(sub, "Value"));
    // SOAP 1.1 faults carry faultcode / faultstring.
    if (!s->fault_code) s->fault_code = dup(hxml_get_element(f, "faultcode"));
    TiXmlElement *reason = hxml_get_element(f, "Reason");
    s->fault_string = dup(reason);
    if (!s->fault_string) s->fault_string = dup(hxml_get_element(reason, "Text"));
    if (!s->fault_string) s->fault_string = dup(hxml_get_element(f, "faultstring"));
    s->fault_detail = dup(hxml_get_element__va(f, "Detail", "Text", nullptr));
    ZKLOG("faultCode=%s faultSubcode=%s faultString=%s\n", s->fault_code ? s->fault_code : "",
          s->fault_subcode ? s->fault_subcode : "", s->fault_string ? s->fault_string : "");
}

// Where the XML of a reply starts: after the header block, else the first
// "<?xml", else the first "<"; null without any.
static const char *xml_start(const std::string &r)
{
    size_t hl = header_block_len(r);
    const char *p = r.c_str() + (hl ? hl : 0);
    while (*p == '\r' || *p == '\n') ++p;
    if (*p == '<') return p;
    if (const char *x = strstr(p, "<?xml")) return x;
    return strchr(r.c_str(), '<');
}

int soap_parse_reply(soap *s, const std::string &raw)
{
    s->http_status = http_status_of(raw);
    size_t hl = header_block_len(raw);
    std::string dechunked;
    if (hl && is_chunked(raw, hl)) {
        std::string body;
        if (dechunk(raw.substr(hl), body) != 1) {
            soap_set_self_err(s, NVCERR_SERVER_BAD_CONTENT, "chunked reply cut short or malformed");
            return s->error;
        }
        dechunked = raw.substr(0, hl) + body;
    }
    const std::string &reply = dechunked.empty() ? raw : dechunked;
    const char *x = xml_start(reply);
    if (!x) {
        // An HTTP 401 without a body is a refused login.
        std::string t = s->http_status == 401 ? "ERROR: bad passwd"
                                              : std::string("ERROR: can't find xml in resp, action=") + s->action;
        soap_set_self_err(s, s->http_status == 401 ? NVCERR_WRONG_PASSWD : NVCERR_SERVER_BAD_CONTENT, t.c_str());
        ZKLOG("%s\n", t.c_str());
        return s->error;
    }
    if (hxml_build_xml_doc(x, &s->resp) != 0) {
        bool unauth = s->http_status == 401 || (s->http_status == 0 && (strstr(x, "Unauthorized") || strstr(x, "401")));
        std::string t = unauth ? "ERROR: bad passwd" : std::string("ERROR: parse xml fail, action=") + s->action;
        soap_set_self_err(s, unauth ? NVCERR_WRONG_PASSWD : NVCERR_SERVER_BAD_CONTENT, t.c_str());
        ZKLOG("%s\n", t.c_str());
        return s->error;
    }
    if (strstr(s->resp.content->Value(), "Fault")) {
        read_fault(s, s->resp.content);
        s->error = s->errnum = NVCERR_OPERATION_REFUSED;
        return NVCERR_OPERATION_REFUSED;
    }
    if (s->http_status != 0 && (s->http_status < 200 || s->http_status > 299)) {
        // A non-fault envelope with an error status is no answer either.
        std::string t = "HTTP status " + std::to_string(s->http_status) + " without a fault, action=" + s->action;
        soap_set_self_err(s, s->http_status == 401 ? NVCERR_WRONG_PASSWD : NVCERR_SERVER_BAD_CONTENT, t.c_str());
        return s->error;
    }
    return 0;
}

int soap_send_and_recv(soap *s)
{
    if (!s || !s->req_doc) return -1;
    soap_clear_err(s);
    std::string body = soap_request_text(s);
    // The head written from its pieces (it was a format of 2048 bytes at
    // most: the context's fields are bounded well below that).
    char length[24];
    const auto [length_end, ec] = std::to_chars(length, length + sizeof length, body.size());
    (void)ec;
    const size_t path_len = strlen(s->path), host_len = strlen(s->host_header), action_len = strlen(s->action);
    std::string msg;
    msg.reserve(160 + path_len + host_len + 2 * action_len + body.size());
    msg.append("POST ", 5).append(s->path, path_len).append(" HTTP/1.1\r\nHost: ", 17).append(s->host_header, host_len);
    msg += "\r\nContent-Type: application/soap+xml; charset=utf-8; action=\"";
    msg.append(s->action, action_len).append("\"\r\nContent-Length: ", 19).append(length, length_end);
    msg += "\r\nConnection: keep-alive\r\nSOAPAction: \"";
    msg.append(s->action, action_len).append("\"\r\n\r\n", 5);
    if (msg.size() >= 2048) {
        ZKLOG("ERROR: build http req fail, action=%s\n", s->action);
        return -1;
    }
    msg += body;
    std::string reply;
    int rc = keepalive_send_and_recv(s, msg.data(), static_cast<int>(msg.size()), reply);
    // The request carried the UsernameToken: wipe it.
    std::fill(msg.begin(), msg.end(), '\0');
    if (rc < 0) {
        ZKLOG("ERROR: send and recv fail, action=%s\n", s->action);
        return rc == NVCERR_SERVER_BAD_CONTENT ? rc : -1;
    }
    int parsed = soap_parse_reply(s, reply);
    // A refused token may be a stale Created time rather than a wrong
    // password: the device's clock is read again before the next request.
    if (s->target && parsed != 0 && ovf_err_convert_quiet(s) == NVCERR_WRONG_PASSWD)
        __atomic_store_n(&s->target->clock_recheck, 1, __ATOMIC_RELAXED);
    return parsed;
}

int soap_async_send(soap *s, const SoapAsyncPost &post)
{
    if (!s || !s->req_doc || !post) return -1;
    std::string body = soap_request_text(s);
    int rc = post(s->host, s->port, s->path, body);
    std::fill(body.begin(), body.end(), '\0');
    return rc;
}

int soap_digest_send_and_recv(soap *s, std::string &out)
{
    if (!s) return -1;
    soap_clear_err(s);
    std::string req = "GET " + std::string(s->path) + " HTTP/1.1\r\nHost: " + s->host_header + "\r\n";
    if (s->authorization[0]) req += "Authorization: " + std::string(s->authorization) + "\r\n";
    req += "Connection: close\r\n\r\n";
    std::string reply;
    int rc = tcp_send_and_recv(s, s->host, s->port, req.data(), static_cast<int>(req.size()), reply,
                               s->recv_timeout > 0 ? s->recv_timeout : 3000);
    std::fill(req.begin(), req.end(), '\0');
    if (rc < 0) return -1;
    s->http_status = http_status_of(reply);
    size_t hl = header_block_len(reply);
    if (hl == 0) return -1;
    if (s->http_status == 200) {
        out = reply.substr(hl);
        return 0;
    }
    if (s->http_status == 401) {
        std::string head = reply.substr(0, hl);
        const char *w = _zk_stristr(head.c_str(), "\nWWW-Authenticate:");
        out.clear();
        if (w) {
            w += strlen("\nWWW-Authenticate:");
            while (*w == ' ') ++w;
            const char *e = w;
            while (*e && *e != '\r' && *e != '\n') ++e;
            out.assign(w, static_cast<size_t>(e - w));
        }
        return NVCERR_HTTP_UNAUTHORIZED;
    }
    return -1;
}

// ---------------------------------------------------------------- bracket

soap *ONVIF_ENTER_SOAP(ovfTargetInfo_s *target)
{
    // After a refused token the device's clock is read before signing.
    if (target && target->username[0] && __atomic_load_n(&target->clock_recheck, __ATOMIC_RELAXED))
        ovf_sync_clock(target);
    soap *s = soap_create(target);
    if (!s) return nullptr;
    s->recv_timeout = 3000;
    s->target = target;
    if (target && target->username[0] &&
        soap_wsse_add_UsernameTokenDigestEx(s, "User", target->username, target->password, target->clockOffset()) !=
            0) {
        soap_destroy(s);
        return nullptr;
    }
    return s;
}

int ONVIF_RE_DIGEST_SOAP(soap *s, ovfTargetInfo_s *target)
{
    if (!s) return -1;
    if (s->fd > 0) close(s->fd);
    s->fd = -1;
    delete s->req_doc;
    s->req_doc = nullptr;
    s->envelope = s->header = s->body = nullptr;
    s->envelope_namespaces = nullptr;
    s->header_token = nullptr;
    soap_clear_err(s);
    if (target && target->username[0])
        return soap_wsse_add_UsernameTokenDigestEx(s, "User", target->username, target->password,
                                                   target->clockOffset());
    return 0;
}

int ONVIF_LEAVE_SOAP(ovfTargetInfo_s *, soap *s)
{
    return soap_destroy(s);
}

// ---------------------------------------------------------------- NvcError

int common_get_thread_id()
{
    return static_cast<int>(syscall(SYS_gettid));
}

NvcError *NvcError::header = nullptr;
pthread_rwlock_t NvcError::m_rwlock = PTHREAD_RWLOCK_INITIALIZER;

NvcError::NvcError() : m_tid(common_get_thread_id()) {}
NvcError::NvcError(int tid) : m_tid(tid) {}

NvcError *NvcError::getObject()
{
    int tid = common_get_thread_id();
    pthread_rwlock_rdlock(&m_rwlock);
    for (NvcError *e = header; e; e = e->m_next) {
        if (e->m_tid == tid) {
            pthread_rwlock_unlock(&m_rwlock);
            return e;
        }
    }
    pthread_rwlock_unlock(&m_rwlock);
    NvcError *rec = new NvcError(tid);
    pthread_rwlock_wrlock(&m_rwlock);
    NvcError **tail = &header;
    while (*tail) tail = &(*tail)->m_next;
    *tail = rec;
    pthread_rwlock_unlock(&m_rwlock);
    return rec;
}

void NvcError::destroyError(int tid)
{
    pthread_rwlock_wrlock(&m_rwlock);
    if (!header) {
        pthread_rwlock_unlock(&m_rwlock);
        return;
    }
    for (NvcError **p = &header; *p; p = &(*p)->m_next) {
        if ((*p)->m_tid == tid) {
            NvcError *dead = *p;
            *p = dead->m_next;
            pthread_rwlock_unlock(&m_rwlock);
            delete dead;
            return;
        }
    }
    pthread_rwlock_unlock(&m_rwlock);
    ZKLOG("don't find pid: %d\n", tid);
}

void NvcError::setErr(int code, const char *text)
{
    errCode = code;
    if (text) snprintf(errInfo, sizeof errInfo, "%s", text);
}

void NvcError::clearError()
{
    errCode = 0;
    snprintf(errInfo, sizeof errInfo, "OK");
}
