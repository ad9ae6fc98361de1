// The SOAP layer without a device: request building, fault mapping, XML
// readers and the refusal of hostile documents, WS-Security, time helpers,
// the discovery answer reader, the PullMessages reader and the PTZ tables.
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <cstring>
#include <string>
#include <vector>

#include "soap/devinfo.h"
#include "soap/discovery.h"
#include "soap/hxml.h"
#include "soap/tds.h"
#include "soap/tev.h"
#include "soap/tptz.h"
#include "soap/wsse.h"
#include "xml_tree_difference.h"

namespace {

// Holds one context for the length of a scope. The destructor runs on every way out, so an ASSERT_
// that returns early from a test still destroys the context. Keep it a plain local: a copy would
// hold the same pointer and destroy it a second time.
struct SoapCtx {
    soap *s = soap_create(nullptr);
    ~SoapCtx() { soap_destroy(s); }
};

// A GetDeviceInformation request prepared for a device at 10.0.0.1: 0, or
// soap_prepare's failure.
int prepare_device_information(soap *s)
{
    // The null last argument leaves the action to be built from the function name, here the tds
    // prefix and GetDeviceInformation. Callers run this before they add the operation to s->body,
    // and assert on its result first.
    return soap_prepare(s, "zksoap_call___tds__GetDeviceInformation", "http://10.0.0.1/onvif/device_service", nullptr);
}

// Splitting is checked field by field: host, port (80 when the endpoint names none) and path with
// its leading '/'. An endpoint with no '/' after its host is accepted with host and path left
// empty, while an empty endpoint or a host name too long for the field gives -1.
TEST(OnvifSoapPrepare, SplitsEndpointAndBuildsAction)
{
    // One endpoint and the fields it must leave in the context. The host and the port are compared
    // on failure too, so a refused endpoint has to leave an empty host and port 80 behind.
    struct Case {
        const char *endpoint;
        int rc;
        const char *host;
        int port;
        const char *path;
    } cases[] = {
        {"http://192.168.1.64/onvif/device_service", 0, "192.168.1.64", 80, "/onvif/device_service"},
        {"http://192.168.1.64:8080/onvif/device_service", 0, "192.168.1.64", 8080, "/onvif/device_service"},
        {"http://192.168.1.64", 0, "", 80, ""},
        {"", -1, "", 80, ""},
        {"http://a-host-name-far-too-long-for-ipv4.example/onvif", -1, "", 80, "/onvif"},
    };
    for (const Case &c : cases) {
        // A new context for each endpoint, so that fields filled by the row before cannot pass for
        // this row's result.
        SoapCtx ctx;
        EXPECT_EQ(soap_prepare(ctx.s, "zksoap_call___tds__GetCapabilities", c.endpoint, nullptr), c.rc) << c.endpoint;
        EXPECT_STREQ(ctx.s->host, c.host) << c.endpoint;
        EXPECT_EQ(ctx.s->port, c.port) << c.endpoint;
        // The path and the Host text count only for an accepted endpoint. The last row's "/onvif"
        // is therefore never compared, as its rc is -1.
        if (c.rc == 0) {
            EXPECT_STREQ(ctx.s->path, c.path) << c.endpoint;
            EXPECT_STREQ(ctx.s->host_header, c.host);
        }
    }
    SoapCtx ctx;
    // The same split with another prefix: tev selects the events address, and the operation's name
    // is put after its last '/'. This catches an action that was fixed to the device service of
    // the table above.
    ASSERT_EQ(soap_prepare(ctx.s, "zksoap_call___tev__PullMessages", "http://10.0.0.1/e", nullptr), 0);
    EXPECT_STREQ(ctx.s->action, "http://www.onvif.org/ver10/events/wsdl/PullMessages");
}

// Endpoints, paths and actions longer than the context's fields are cut
// as they always were: the endpoint to 255 bytes before it is split, the
// path to 127 and an action the caller names to 999.
TEST(OnvifSoapPrepare, LongTextsAreCutToTheirFields)
{
    const std::string long_path = "/" + std::string(300, 'p');
    // The rows stand on both sides of the path's limit: '/' and 126 letters are 127 and just fit,
    // while '/' and 125 letters are 126 and come through whole. 54 is the length of the
    // GetCapabilities action, which a long path must not shorten or overwrite.
    struct Case {
        std::string endpoint;
        const char *action;
        size_t path_len, action_len;
    } cases[] = {
        {"http://10.0.0.1" + long_path, nullptr, 127, 54},
        {"http://10.0.0.1:8080/" + std::string(126, 'q'), nullptr, 127, 54},
        {"http://10.0.0.1:8080/" + std::string(125, 'q'), nullptr, 126, 54},
        {"http://10.0.0.1/x", nullptr, 2, 54},
    };
    for (const Case &c : cases) {
        SoapCtx ctx;
        ASSERT_EQ(soap_prepare(ctx.s, "zksoap_call___tds__GetCapabilities", c.endpoint.c_str(), c.action), 0);
        EXPECT_EQ(strlen(ctx.s->path), c.path_len) << c.endpoint;
        EXPECT_EQ(std::string(ctx.s->path), c.endpoint.substr(c.endpoint.find('/', 7), c.path_len));
        EXPECT_EQ(strlen(ctx.s->action), c.action_len);
        EXPECT_STREQ(ctx.s->action, "http://www.onvif.org/ver10/device/wsdl/GetCapabilities");
    }
    // The endpoint is read up to 255 bytes: a path starting later is lost.
    {
        SoapCtx ctx;
        // 21 characters up to and with the '/', then 240 letters: 261 in all. The cut to 255 falls
        // inside the path, which still has 235 characters, more than its field takes.
        const std::string e = "http://10.0.0.1:8080/" + std::string(240, 'q');
        ASSERT_EQ(soap_prepare(ctx.s, "zksoap_call___tds__GetCapabilities", e.c_str(), nullptr), 0);
        EXPECT_EQ(strlen(ctx.s->path), 127u);
        // Here 260 characters come before "/p", so the cut to 255 drops the '/' itself. The return
        // value is left unchecked because the row is about the path alone, which must be empty.
        const std::string late = "http://10.0.0.1:8080" + std::string(240, 'h') + "/p";
        SoapCtx ctx2;
        // A second context, because the first one still holds the 127 characters of the endpoint
        // before it and would hide a path that was not set.
        soap_prepare(ctx2.s, "zksoap_call___tds__GetCapabilities", late.c_str(), nullptr);
        EXPECT_STREQ(ctx2.s->path, "");
    }
    // An action the caller names: kept up to 999 bytes.
    for (size_t n : {10u, 999u, 1000u, 1500u}) {
        SoapCtx ctx;
        const std::string a(n, 'x');
        // A named action takes the place of the one built from the function name. 999 bytes come
        // back whole and 1000 come back one short, which shows the limit is 999 and not one beside
        // it.
        ASSERT_EQ(soap_prepare(ctx.s, "zksoap_call___tds__GetCapabilities", "http://10.0.0.1/x", a.c_str()), 0);
        EXPECT_EQ(strlen(ctx.s->action), std::min<size_t>(n, 999)) << n;
    }
}

// Two ways to be unknown: a known prefix with an operation it does not have, and a name without
// the prefix's form. Both give -1, and the request document stays null, so nothing half built is
// left to print or send.
TEST(OnvifSoapPrepare, RefusesOperationsOutsideTheRegistry)
{
    SoapCtx ctx;
    EXPECT_EQ(soap_prepare(ctx.s, "zksoap_call___tds__NoSuchOperation", "http://10.0.0.1/x", nullptr), -1);
    EXPECT_EQ(soap_prepare(ctx.s, "not_an_operation", "http://10.0.0.1/x", nullptr), -1);
    EXPECT_EQ(ctx.s->req_doc, nullptr);
}

// Follows a request through its steps: credentials on the target, a context taken from it, the
// prepared envelope, the namespaces, the body, and the text last. The token is not added by the
// test; it comes from the credentials the target held when the context was entered.
TEST(OnvifSoapRequest, EnvelopeCarriesNamespacesTokenAndBody)
{
    ovfTargetInfo_s t{};
    ASSERT_EQ(ovf_target_set_credentials(&t, "admin", "secret"), 0);
    soap *s = ONVIF_ENTER_SOAP(&t);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(prepare_device_information(s), 0);
    soap_set_namespaces_all(s);
    soap_help_insert(s->body, "tds:GetDeviceInformation", "");
    std::string text = soap_request_text(s);
    // rfind with position 0 can match only at the very start, so this asks whether the text begins
    // with the declaration, a line break and the envelope. 0 means it does, npos that it does not.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<SOAP-ENV:Envelope", 0), 0u);
    EXPECT_NE(text.find("xmlns:ns1=\"http://www.onvif.org/ver20/media/wsdl\""), std::string::npos);
    size_t header = text.find("<SOAP-ENV:Header>"), body = text.find("<SOAP-ENV:Body>");
    ASSERT_NE(header, std::string::npos);
    // The two positions are compared because both elements being present would not show their
    // order. The header is asserted first, since npos would otherwise make the comparison
    // meaningless.
    EXPECT_LT(header, body);
    EXPECT_NE(text.find("<wsse:Username>admin</wsse:Username>"), std::string::npos);
    // The password may enter the request only through its digest. Finding it in the text anywhere,
    // even inside another value, fails the test.
    EXPECT_EQ(text.find("secret"), std::string::npos);
    // No indentation or line breaks inside the envelope.
    EXPECT_EQ(text.find('\n', text.find("<SOAP-ENV:Envelope")), text.size() - 1);
    // Pairs with ONVIF_ENTER_SOAP on the same target. Nothing reads the context after it, and the
    // text checked above is a string of its own.
    ONVIF_LEAVE_SOAP(&t, s);
}

// The request text is written byte for byte as TinyXML's stream printer
// writes the document, texts and attributes that need entities included.
TEST(OnvifSoapRequest, TextIsTinyXmlsStreamPrint)
{
    // A null text and an empty one are separate rows on purpose: one asks for an element without a
    // child, the other for an element given a text of no characters, and TinyXML's print decides
    // how each is written.
    struct Case {
        const char *name;
        const char *text;   // element text (null: none)
        const char *attr;   // attribute value (null: none)
    } cases[] = {
        {"plain", "Profile_1", nullptr},
        {"empty text", "", nullptr},
        {"no child", nullptr, nullptr},
        {"entities", "a&b<c>d\"e'f", "x&y<z>"},
        {"double quote in attribute", "t", "say \"hi\""},
        {"single and double quotes", "t", "it's \"q\""},
        {"control bytes", "tab\there\x01", "line\nbreak"},
        {"character reference kept", "&#x41;B", "&#x42;"},
        {"UTF-8 and Latin-1 bytes", "caf\xc3\xa9 \xe9", "\xe4\xb8\xad"},
    };
    ovfTargetInfo_s t{};
    // The '&' puts an entity into the token's user name as well, so the escaping is compared in
    // the header and not only in the elements that the rows fill.
    ASSERT_EQ(ovf_target_set_credentials(&t, "ad&min", "pw"), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row enters its own context on the shared target, so every row gets its own token
        // and body, and the credentials need to be set only once.
        soap *s = ONVIF_ENTER_SOAP(&t);
        ASSERT_EQ(soap_prepare(s, "zksoap_call___trt__GetStreamUri", "http://10.0.0.1/onvif/media", nullptr), 0);
        soap_set_namespaces_all(s);
        TiXmlElement *op = soap_help_insert(s->body, "trt:GetStreamUri", nullptr);
        TiXmlElement *tok = soap_help_insert(op, "trt:ProfileToken", c.text);
        if (c.attr) tok->SetAttribute("tt:note", c.attr);
        // An element that holds a text followed by an element, the one place in this request where
        // both stand side by side. The row's text is written again inside it, one level deeper.
        TiXmlElement *mixed = soap_help_insert(op, "trt:Mixed", "lead");
        soap_help_insert(mixed, "tt:Inner", c.text);
        // Taken before soap_request_document, which moves the token and the namespaces into the
        // document as nodes. In the other order the writer would be tested only on a document
        // already made whole.
        const std::string written = soap_request_text(s);
        // TinyXML's print of the same document with the namespaces declared
        // as the envelope's attributes and the token as the header's
        // elements.
        soap_request_document(s);
        // A copy, so the declarations added to it below do not touch the context's own document,
        // which is printed again at the end of the row.
        TiXmlDocument ref(*s->req_doc);
        // The table ends at an entry with a null id, not at a count. Setting an attribute that is
        // already there replaces its value in place, so the loop is harmless for declarations the
        // document already carries.
        for (const Namespace *n = namespaces; n->id; ++n)
            ref.RootElement()->SetAttribute(std::string("xmlns:") + n->id, n->ns);
        TiXmlPrinter p;
        p.SetStreamPrinting();
        ref.Accept(&p);
        EXPECT_EQ(written, std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n") + p.CStr() + "\r\n");
        // The context now holds the whole document instead of the parts kept aside, and the text
        // must not change for it. A caller may therefore ask for the text before or after looking
        // into the document.
        EXPECT_EQ(soap_request_text(s), written);
        ONVIF_LEAVE_SOAP(&t, s);
    }
}

// The UsernameToken comes out where TinyXML would have it had it been made
// of elements: the header's first element before those added after it, as
// elements after a header element added before it, a second token after
// the first, through TinyXML's own printer (CDATA), with texts that need
// entities; and the document made whole holds it as those elements.
TEST(OnvifSoapRequest, HeaderTokenWrittenWhereTinyXmlKeepsIt)
{
    // The things a request can have added to it, applied in the order a row lists them. The order
    // is what is tested: the token's place in the header depends on what was there before it.
    enum Step { Token, HeaderElement, CData };
    struct Case {
        const char *name;
        const char *user;
        std::vector<Step> steps;
        int tokens_kept_aside;  // tokens written from their text
    } cases[] = {
        {"token alone", "admin", {Token}, 1},
        {"token, then header elements", "admin", {Token, HeaderElement}, 1},
        {"a header element, then the token", "admin", {HeaderElement, Token}, 0},
        {"two tokens", "admin", {Token, Token}, 0},
        {"token, header element, second token", "admin", {Token, HeaderElement, Token}, 0},
        {"CDATA printed by TinyXML", "admin", {Token, HeaderElement, CData}, 1},
        {"user name with entities", "a&d<m>i\"n'", {Token, HeaderElement}, 1},
        {"empty user name", "", {Token}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SoapCtx ctx;
        ASSERT_EQ(prepare_device_information(ctx.s), 0);
        soap_set_namespaces_all(ctx.s);
        soap_help_insert(ctx.s->body, "tds:GetDeviceInformation", nullptr);
        // Taken anew after each token step, so it holds the state after the row's last token. With
        // a second token the first one's text is given up as well, which is why those rows expect
        // 0 and not 1.
        int kept = 0;
        for (Step step : c.steps) {
            if (step == Token) {
                ASSERT_EQ(soap_wsse_add_UsernameTokenDigestEx(ctx.s, "User", c.user, "pw", 0), 0);
                // header_token is set while the token exists only as text. A token added after a
                // header element, or after another token, is made of elements at once and leaves
                // the pointer null.
                kept = ctx.s->header_token ? 1 : 0;
            }
            if (step == HeaderElement) {
                // A token step before this one has already made the header, and a second
                // SOAP-ENV:Header must not appear beside it. Only the rows that begin with a
                // header element get theirs here.
                if (!ctx.s->header) ctx.s->header = soap_help_insert(ctx.s->envelope, "SOAP-ENV:Header", nullptr);
                soap_help_insert_attr(ctx.s->header, "wsa:To", "SOAP-ENV:mustUnderstand", "true");
            }
            if (step == CData) {
                // A CDATA text in the operation's element sends the whole print through TinyXML's
                // printer, while the token is still kept as text. The token must come out in its
                // place on that way too.
                TiXmlText cdata("raw <text>");
                cdata.SetCDATA(true);
                ctx.s->body->FirstChildElement()->InsertEndChild(cdata);
            }
        }
        EXPECT_EQ(kept, c.tokens_kept_aside);
        // The text comes first, while the token is still kept aside in the rows that expect it.
        // The next call turns it into elements, and the two checks after it show that neither the
        // token nor the namespace table is held twice.
        const std::string written = soap_request_text(ctx.s);
        soap_request_document(ctx.s);
        EXPECT_EQ(ctx.s->header_token, nullptr);
        EXPECT_EQ(ctx.s->envelope_namespaces, nullptr);
        TiXmlPrinter p;
        p.SetStreamPrinting();
        ctx.s->req_doc->Accept(&p);
        EXPECT_EQ(written, std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n") + p.CStr() + "\r\n");
        EXPECT_EQ(soap_request_text(ctx.s), written);
        // The token's elements in the document, in the shape and order its
        // readers (and TinyXML's printer) have always found.
        TiXmlElement *sec = ctx.s->header->FirstChildElement("wsse:Security");
        // In the row that starts with a header element, wsa:To is the header's first child and the
        // token has to be the sibling right after it. In the other rows the first wsse:Security is
        // the first token.
        if (c.steps.front() == HeaderElement) sec = ctx.s->header->FirstChildElement("wsa:To")->NextSiblingElement();
        ASSERT_NE(sec, nullptr);
        EXPECT_STREQ(sec->Value(), "wsse:Security");
        EXPECT_STREQ(sec->Attribute("SOAP-ENV:mustUnderstand"), "true");
        TiXmlElement *tok = sec->FirstChildElement();
        ASSERT_NE(tok, nullptr);
        EXPECT_STREQ(tok->Value(), "wsse:UsernameToken");
        EXPECT_STREQ(tok->Attribute("wsu:Id"), "User");
        std::vector<std::string> names;
        for (TiXmlElement *e = tok->FirstChildElement(); e; e = e->NextSiblingElement()) names.push_back(e->Value());
        // Comparing the whole list checks names, order and number at once: an element more, one
        // less or two exchanged all fail.
        EXPECT_EQ(names, (std::vector<std::string>{"wsse:Username", "wsse:Password", "wsse:Nonce", "wsu:Created"}));
        // A text child must exist even for the empty user name, where its value is "". Readers
        // that go straight to FirstChild would otherwise meet a null there.
        ASSERT_NE(tok->FirstChildElement("wsse:Username")->FirstChild(), nullptr);
        EXPECT_EQ(tok->FirstChildElement("wsse:Username")->FirstChild()->ValueStr(), c.user);
        EXPECT_STREQ(tok->FirstChildElement("wsse:Password")->Attribute("Type"), wsse_PasswordDigestURI);
        EXPECT_STREQ(tok->FirstChildElement("wsse:Nonce")->Attribute("EncodingType"), wsse_NonceTypeURI);
    }
}

// The envelope's namespace declarations come out where TinyXML would have
// them had each table been set as attributes: a table set first, then other
// attributes, a second table over the first, and a node the request writer
// leaves to TinyXML's own printer.
TEST(OnvifSoapRequest, NamespacesWrittenWhereTinyXmlKeepsThem)
{
    // tt gives a prefix another address, so a second table has something to replace, and zz is a
    // new prefix, so it also has something to append. The entry of nulls ends the table.
    static const Namespace extra[] = {
        {"tt", "http://example.com/other-schema", nullptr, nullptr},
        {"zz", "http://example.com/z", nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr},
    };
    // Steps that act on the envelope's attributes, except CData, which acts on the body and only
    // changes which printer writes the text.
    enum Step { AllTable, ExtraTable, Attribute, CData };
    struct Case {
        const char *name;
        std::vector<Step> steps;
    } cases[] = {
        {"the table alone", {AllTable}},
        {"then an attribute", {AllTable, Attribute}},
        {"an attribute, then the table", {Attribute, AllTable}},
        {"a second table over the first", {AllTable, ExtraTable}},
        {"a second table after an attribute", {AllTable, Attribute, ExtraTable}},
        {"CDATA printed by TinyXML", {AllTable, CData}},
        {"CDATA after a second table", {AllTable, Attribute, ExtraTable, CData}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SoapCtx ctx;
        ASSERT_EQ(prepare_device_information(ctx.s), 0);
        TiXmlDocument ref;
        // InsertEndChild stores a copy of the element it is given and returns that copy. The
        // returned node is the one to keep, as changes to the temporary would not reach ref.
        TiXmlElement *env = ref.InsertEndChild(TiXmlElement("SOAP-ENV:Envelope"))->ToElement();
        // Applies a table to both sides: to the context by its own call, and to the reference
        // attribute by attribute. TinyXML keeps a name's place when its value is set again and
        // puts a new name at the end, and that order is what the context has to reproduce.
        auto table = [&](const Namespace *t) {
            soap_set_namespaces(ctx.s, t);
            for (const Namespace *n = t; n->id; ++n) env->SetAttribute(std::string("xmlns:") + n->id, n->ns);
        };
        TiXmlElement *op = soap_help_insert(ctx.s->body, "tds:GetDeviceInformation", "x");
        for (Step step : c.steps) {
            if (step == AllTable) table(namespaces);
            if (step == ExtraTable) table(extra);
            if (step == Attribute) {
                // Set straight on the envelope's element, without the context's help, as any code
                // holding the node could do. The printed order must still show whether a table was
                // set before or after it.
                ctx.s->envelope->SetAttribute("note", "n");
                env->SetAttribute("note", "n");
            }
            if (step == CData) {
                TiXmlText cdata("raw <text>");
                cdata.SetCDATA(true);
                op->InsertEndChild(cdata);
            }
        }
        // Copied only after the steps have run, since InsertEndChild clones the child as it is at
        // that moment and a CDATA added later would be lacking in the reference. The attributes
        // are not copied: they were built up on env along the way.
        for (const TiXmlNode *n = ctx.s->envelope->FirstChild(); n; n = n->NextSibling()) env->InsertEndChild(*n);
        TiXmlPrinter p;
        p.SetStreamPrinting();
        ref.Accept(&p);
        EXPECT_EQ(soap_request_text(ctx.s), std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n") + p.CStr() + "\r\n");
        // Written twice, the same text.
        EXPECT_EQ(soap_request_text(ctx.s), std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n") + p.CStr() + "\r\n");
    }
}

// Operation names are read from the function name as they always were:
// the prefix up to "__", the operation up to its first '_'.
TEST(OnvifSoapPrepare, OperationNamesReadFromTheFunctionName)
{
    // The rows vary one thing at a time around a name that works: text after the operation, a
    // single '_' between prefix and operation, an empty prefix or operation, something before
    // "zksoap_call", an unknown or very long prefix, and another letter case. GetProfiles under
    // ns1 and trt shows that the prefix chooses the address.
    struct Case {
        const char *func;
        const char *action;  // null: refused
    } cases[] = {
        {"zksoap_call___tds__GetCapabilities", "http://www.onvif.org/ver10/device/wsdl/GetCapabilities"},
        {"zksoap_call___tds__GetCapabilities_more", "http://www.onvif.org/ver10/device/wsdl/GetCapabilities"},
        {"zksoap_call___ns1__GetProfiles", "http://www.onvif.org/ver20/media/wsdl/GetProfiles"},
        {"zksoap_call___trt__GetProfiles", "http://www.onvif.org/ver10/media/wsdl/GetProfiles"},
        {"zksoap_call___tds_GetCapabilities", nullptr},
        {"zksoap_call_____GetCapabilities", nullptr},
        {"zksoap_call___tds__", nullptr},
        {"zksoap_call___tds", nullptr},
        {"zksoap_call___", nullptr},
        {"xzksoap_call___tds__GetCapabilities", nullptr},
        {"zksoap_call___nosuchprefix__GetCapabilities", nullptr},
        {"zksoap_call___averyveryverylongprefix__GetCapabilities", nullptr},
        {"zksoap_call___tds__getcapabilities", nullptr},
    };
    for (const Case &c : cases) {
        SoapCtx ctx;
        int rc = soap_prepare(ctx.s, c.func, "http://10.0.0.1/x", nullptr);
        // A row with a null action is one to be refused, so the expected result is derived from it
        // rather than written twice.
        EXPECT_EQ(rc, c.action ? 0 : -1) << c.func;
        if (c.action) {
            EXPECT_STREQ(ctx.s->action, c.action) << c.func;
        }
    }
}

TEST(OnvifSoapCredentials, LongNamesAndPasswordsAreRefusedNotCut)
{
    ovfTargetInfo_s t{};
    // As many characters as the field has bytes, which leaves no room for the terminator: the
    // shortest password that has to be refused.
    std::string long_pw(sizeof t.password, 'p');
    EXPECT_EQ(ovf_target_set_credentials(&t, "admin", long_pw.c_str()), NVCERR_BADPARAM);
    // A refusal must leave the field empty. Half a password would go unnoticed here and fail only
    // later, at the device, as a wrong one.
    EXPECT_STREQ(t.password, "");
    // One character fewer fills the field together with its terminator, the longest password that
    // is taken. It must come back whole.
    std::string fits(sizeof t.password - 1, 'p');
    EXPECT_EQ(ovf_target_set_credentials(&t, "admin", fits.c_str()), 0);
    EXPECT_EQ(std::string(t.password), fits);
}

// The first two rows have the same subcode and differ in the reason alone, which shows that the
// reason is looked at before the subcode. The last two have neither, so the context's error
// decides: a set one is passed on, and 0 becomes NVCERR_UNKNOWN.
TEST(OnvifSoapFaults, ConvertsFaultsToCodes)
{
    struct Case {
        const char *reason, *subcode;
        int error;
        int want;
    } cases[] = {
        {"Sender not Authorized", "ter:InvalidArgVal", -8, NVCERR_WRONG_PASSWD},
        {"anything", "ter:InvalidArgVal", -8, NVCERR_SERVER_BAD_PARAM},
        {"anything", "ter:ActionNotSupported", -8, NVCERR_FUNC_NOT_SUPPORT},
        {"anything", "ter:NotAuthorized", -8, NVCERR_WRONG_PASSWD},
        {"Parameters can not be set", nullptr, -8, NVCERR_PARAM_NOT_SET},
        {"HTTP Error", nullptr, -8, NVCERR_NO_ASSIGNED_RESOURCE},
        {"404 Not Found", nullptr, -8, NVCERR_TIMEOUT},
        {nullptr, nullptr, NVCERR_SEND_ERR, NVCERR_SEND_ERR},
        {nullptr, nullptr, 0, NVCERR_UNKNOWN},
    };
    for (const Case &c : cases) {
        SoapCtx ctx;
        // The fields a parsed reply would fill are set by hand here, so the mapping is tested
        // apart from the reader. Rows without a reason or subcode pass null through soap_strdup.
        ctx.s->fault_string = soap_strdup(ctx.s, c.reason);
        ctx.s->fault_subcode = soap_strdup(ctx.s, c.subcode);
        ctx.s->error = c.error;
        // The message swaps null for an empty string, because streaming a null char pointer is
        // undefined behaviour and some rows have no reason or subcode.
        EXPECT_EQ(ovf_err_convert(ctx.s), c.want) << (c.reason ? c.reason : "") << " / " << (c.subcode ? c.subcode : "");
    }
}

// The status and the content are judged together. 401 means wrong credentials whether HTML or
// nothing follows it. 500 is refused even with a well-formed envelope, as that carries no fault,
// and 200 is refused when the content is no envelope of the SOAP namespace.
TEST(OnvifSoapReply, ReadsStatusEnvelopeAndFaults)
{
    const std::string env = "http://www.w3.org/2003/05/soap-envelope";
    struct Case {
        std::string reply;
        int rc;
        const char *subcode;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n<e:Envelope xmlns:e=\"" + env +
             "\"><e:Body><x:R xmlns:x=\"urn:x\"/></e:Body></e:Envelope>",
         0, nullptr},
        {"HTTP/1.1 400 Bad\r\n\r\n<e:Envelope xmlns:e=\"" + env +
             "\"><e:Body><e:Fault><e:Code><e:Value>e:Sender</e:Value><e:Subcode><e:Value>ter:NotAuthorized</e:Value>"
             "</e:Subcode></e:Code><e:Reason><e:Text>Sender not Authorized</e:Text></e:Reason></e:Fault></e:Body>"
             "</e:Envelope>",
         NVCERR_OPERATION_REFUSED, "ter:NotAuthorized"},
        {"HTTP/1.1 401 Unauthorized\r\n\r\n<html>401</html>", NVCERR_WRONG_PASSWD, nullptr},
        {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", NVCERR_WRONG_PASSWD, nullptr},
        {"HTTP/1.1 200 OK\r\n\r\n<Envelope xmlns=\"urn:not-soap\"><Body><R/></Body></Envelope>",
         NVCERR_SERVER_BAD_CONTENT, nullptr},
        {"HTTP/1.1 200 OK\r\n\r\nno xml at all", NVCERR_SERVER_BAD_CONTENT, nullptr},
        {"HTTP/1.1 500 Oops\r\n\r\n<e:Envelope xmlns:e=\"" + env + "\"><e:Body><R/></e:Body></e:Envelope>",
         NVCERR_SERVER_BAD_CONTENT, nullptr},
    };
    for (const Case &c : cases) {
        SoapCtx ctx;
        EXPECT_EQ(soap_parse_reply(ctx.s, c.reply), c.rc) << c.reply;
        // The reader's result says only that the device refused the operation. The subcode it
        // leaves on the context is what lets ovf_err_convert turn the same reply into
        // NVCERR_WRONG_PASSWD, so the conversion needs the context the reply was parsed on.
        if (c.subcode) {
            ASSERT_NE(ctx.s->fault_subcode, nullptr);
            EXPECT_STREQ(ctx.s->fault_subcode, c.subcode);
            EXPECT_EQ(ovf_err_convert(ctx.s), NVCERR_WRONG_PASSWD);
        }
    }
}

// The status of a reply's first line, as "HTTP/%d.%d %d" reads it (0 when
// it does not read).
// Header words are found without regard to case, from their first
// character on, whether it has a case or not.
TEST(OnvifSoapReply, HeaderWordsFoundWithoutCase)
{
    // A '\n' at the front of the word ties it to the start of a line, so X-Content-Length does not
    // pass for Content-Length. In the first row the status line fills 0 to 14 and '\r' is at 15,
    // which puts the match at 16. With several line breaks in a row the search has to try each as
    // a start: the match in "x\n\n\nTransfer-Encoding" begins at 3.
    struct Case {
        const char *text, *word;
        long at;  // -1: not found
    } cases[] = {
        {"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n", "\nContent-Length", 16},
        {"HTTP/1.1 200 OK\r\nX: 1\r\nCONNECTION: close\r\n", "\nConnection:", 22},
        {"HTTP/1.1 200 OK\r\nX-Content-Length: 1\r\n", "\nContent-Length", -1},
        {"\nconnection:", "\nConnection:", 0},
        {"a\nConnection", "\nConnection:", -1},
        {"Keep-Alive, CLOSE", "close", 12},
        {"cLoSe", "close", 0},
        {"clos", "close", -1},
        {"", "close", -1},
        {"abc", "", 0},
        {"x\n\n\nTransfer-Encoding: chunked", "\nTransfer-Encoding:", 3},
        {"gzip, Chunked", "chunked", 6},
    };
    for (const Case &c : cases) {
        const char *p = _zk_stristr(c.text, c.word);
        // Turned into an offset so that a match in the wrong place fails as well. An empty word is
        // found at 0, which is not the same as the -1 of a word that is not there.
        EXPECT_EQ(p ? p - c.text : -1, c.at) << c.text << " / " << c.word;
    }
    // A null text and a null word are both answered with null, so a caller can pass on a header it
    // did not get.
    EXPECT_EQ(_zk_stristr(nullptr, "x"), nullptr);
    EXPECT_EQ(_zk_stristr("x", nullptr), nullptr);
}

// A reply's whole length from its Content-Length, read as it always was:
// the header found without case, the value after the next colon past
// spaces, tabs and quotes, then as strtol reads it (white space, a sign);
// the header block read only up to a NUL in it.
TEST(OnvifSoapReply, ContentLengthReadFromTheHeaderBlock)
{
    using namespace std::string_literals;
    // The result is the header block's size plus the announced length, not the number of bytes at
    // hand. In the first row the block has 17 + 20 + 2 = 39 bytes and the result is 51, though
    // only 4 bytes of body follow. The texts with a NUL use the s suffix, since a plain literal
    // would end at the NUL when made into a string.
    struct Case {
        const char *name;
        std::string text;
        long expected;  // past the header block (-2: the block's own length), or 0
    } cases[] = {
        {"plain", "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nbody", 12},
        {"lower case", "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\n", 5},
        {"tab and quotes", "HTTP/1.1 200 OK\r\nContent-Length:\t\"7\"\r\n\r\n", 7},
        {"plus sign", "HTTP/1.1 200 OK\r\nContent-Length: +4\r\n\r\n", 4},
        {"minus zero", "HTTP/1.1 200 OK\r\nContent-Length: -0\r\n\r\n", -2},
        {"negative", "HTTP/1.1 200 OK\r\nContent-Length: -3\r\n\r\n", 0},
        {"no digits", "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n", 0},
        {"value on the next line", "HTTP/1.1 200 OK\r\nContent-Length:\r\n 42\r\n\r\n", 42},
        {"digits only in the body", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n12345", 0},
        {"no colon on its line", "HTTP/1.1 200 OK\r\nContent-LengthX\r\nY: 3\r\n\r\n", 3},
        {"no colon at all", "HTTP/1.1 200 OK\r\nContent-Length\r\n\r\n1:2", 0},
        {"lines ended by LF", "HTTP/1.0 200 OK\nContent-Length: 2\n\nab", 2},
        {"second of two", "HTTP/1.1 200 OK\r\nX-Content-Length: 1\r\nContent-Length: 6\r\n\r\n", 6},
        {"only another header's name", "HTTP/1.1 200 OK\r\nX-Content-Length: 1\r\n\r\n", 0},
        {"NUL before it", "HTTP/1.1 200 OK\r\nX: a\0b\r\nContent-Length: 9\r\n\r\n"s, 0},
        {"NUL after it", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nX: a\0b\r\n\r\n"s, 9},
        {"header block not ended", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n", 0},
        {"none", "HTTP/1.1 200 OK\r\n\r\n<a/>", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The block ends after its blank line, 4 bytes for CRLF and 2 for bare LF. The row whose
        // block never ends finds neither, but it expects 0, so the value computed here is not used
        // for it.
        const size_t block = c.text.find("\r\n\r\n") != std::string::npos ? c.text.find("\r\n\r\n") + 4
                                                                           : c.text.find("\n\n") + 2;
        // 0 stands for "no length to be had", so a real length of zero needs a mark of its own: -2
        // asks for the block's size with nothing added.
        const long want = c.expected == 0 ? 0 : static_cast<long>(block) + (c.expected == -2 ? 0 : c.expected);
        EXPECT_EQ(soap_get_content_length(c.text.data(), c.text.size()), want);
    }
    // No text at all is told apart from a text without a length: -1 here, 0 there.
    EXPECT_EQ(soap_get_content_length(nullptr, 0), -1);
}

TEST(OnvifSoapReply, StatusLineRead)
{
    // White space is skipped before each number and a sign is accepted, so -5 is read as it
    // stands. "HTTP/1.1200 OK" gives 0 because 1200 is taken as the second number and "OK" is then
    // no third. The letters of "HTTP/" must match in case and stand at the very beginning.
    struct Case {
        const char *line;
        int status;
    } cases[] = {
        {"HTTP/1.1 200 OK", 200},
        {"HTTP/1.0 401 Unauthorized", 401},
        {"HTTP/2.0 500", 500},
        {"HTTP/1.1  404  x", 404},
        {"HTTP/ 1.1 302 x", 302},
        {"HTTP/1.1 +201 x", 201},
        {"HTTP/1.1 -5 x", -5},
        {"HTTP/1.1200 OK", 0},
        {"HTTP/1 200 OK", 0},
        {"HTTP/1.x 200", 0},
        {"HTTP/1.1 OK", 0},
        {" HTTP/1.1 200 OK", 0},
        {"http/1.1 200 OK", 0},
        {"HTTP/", 0},
        {"", 0},
    };
    for (const Case &c : cases) {
        SoapCtx ctx;
        // The blank line ends the header block and no body follows. The result of the call is left
        // aside, since the subject is only the status that it stores on the context.
        soap_parse_reply(ctx.s, std::string(c.line) + "\r\n\r\n");
        EXPECT_EQ(ctx.s->http_status, c.status) << c.line;
    }
}

TEST(OnvifXml, RefusesDeclarationsDeepNestingAndOverlongDocuments)
{
    std::string deep;
    // 5000 opening tags and no closing one. The check has to refuse on the depth it counts, before
    // a parser that descends into each level gets to see the text.
    for (int i = 0; i < 5000; ++i) deep += "<a>";
    // '>' in a quoted value and '<' in a comment or CDATA are not tags. A check that counted bare
    // angle brackets would go wrong on this well-formed text.
    std::string ok = "<a><b c=\"x>y\"/><!-- <c> --><![CDATA[<d>]]></a>";
    // An element with n attributes (TinyXML compares each with the others).
    auto attributes = [](int n) {
        // Every second value holds a '>', so the counter must follow the quotes to find the tag's
        // end: attributes(2) is <a x0='' x1='>'/>. The names all differ, which leaves their number
        // as the only ground for refusal.
        std::string t = "<a";
        for (int k = 0; k < n; ++k) t += " x" + std::to_string(k) + "='" + (k % 2 ? ">" : "") + "'";
        return t + "/>";
    };
    // The texts with a NUL are built with their length, which keeps the bytes from the NUL on.
    // "<a>text" is not refused although its element never closes: the check bounds what the parser
    // is given and leaves well-formedness to it. The attribute rows sit exactly on the bound and
    // one above it.
    struct Case {
        std::string text;
        bool refused;
    } cases[] = {
        {ok, false},
        {"<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><a>&e;</a>", true},
        {"<!DOCTYPE a [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]><a>&b;</a>", true},
        {deep, true},
        {std::string("<a>\0</a>", 8), true},
        {std::string("\0<a></a>", 8), true},
        {std::string("<a></a>\0", 8), true},
        {std::string("<a b=\"x\0y\"></a>", 15), true},
        {std::string("<a b\0=\"x\"></a>", 14), true},
        {"<a b='x\"y>z' c=\"'\"><c/></a>", false},
        {"<a b=\"never closed></a>", true},
        {"<a>text", false},

        {"<a><b", true},
        {std::string(kSoapMaxReply + 1, ' '), true},
        {attributes(kXmlMaxAttributes), false},
        {attributes(kXmlMaxAttributes + 1), true},
        {"<r>" + attributes(300000) + "</r>", true},
    };
    // hxml_check_xml returns null for a text it lets through and something else for one it
    // refuses. The message shows 60 characters at most, since some of the rows are very long.
    for (const Case &c : cases)
        EXPECT_EQ(hxml_check_xml(c.text.data(), c.text.size()) != nullptr, c.refused) << c.text.substr(0, 60);
}

TEST(OnvifXml, BytesThatAreNoUtf8ReachTheParserAsQuestionMarks)
{
    // One '?' for each byte that does not belong to valid UTF-8, so the length never changes: the
    // two bytes of the cut sequence give two marks, and the overlong pair C0 80 counts as two bad
    // bytes. Valid sequences pass untouched.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"<a>\xc3\xa9</a>", "<a>\xc3\xa9</a>"},
        {"<a>\xe2\x82</a>", "<a>" + std::string(2, '?') + "</a>"},  // cut short: TinyXML would step past it
        {"<a>\xff\xc0\x80</a>", "<a>" + std::string(3, '?') + "</a>"},
        {"<a>\xd6\xd0\xce\xc4</a>", "<a>" + std::string(4, '?') + "</a>"},  // GB2312: never a reason to refuse
        {"x\xc3", "x?"},
    };
    // The length is handed over with the data, so a sequence cut by the end of the text, as in
    // "x\xc3", has to be judged without reading beyond it.
    for (const Case &c : cases) EXPECT_EQ(hxml_utf8_sanitize(c.in.data(), c.in.size()), c.out) << c.in;
    // A reply with a GB2312 name is read, the name marked.
    std::string reply = "HTTP/1.1 200 OK\r\n\r\n<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\">"
                        "<e:Body><t:R xmlns:t=\"urn:t\"><t:Name>\xc9\xe3\xcf\xf1\xbb\xfa</t:Name></t:R></e:Body>"
                        "</e:Envelope>";
    SoapCtx ctx;
    // The whole way of a reply, not the helper alone: bad bytes in one name must not cost the
    // caller the rest of the document.
    ASSERT_EQ(soap_parse_reply(ctx.s, reply), 0);
    EXPECT_NE(hxml_get_value(ctx.s->resp.content, "Name"), nullptr);
}

// A reply is the same document TinyXML makes of its whole text (the same
// print, the same attributes in the same order), or refused where TinyXML
// refuses it: the envelope's attributes plain or quirky, before and after
// an XML declaration.
TEST(OnvifXml, ReplyDocumentIsTinyXmlsParseOfTheWholeText)
{
    // No closing '>' here: the body text begins with it, so each row can put its own attributes
    // between the two. The row about a stray '/' writes its own '>' and takes the body from its
    // second character on.
    const std::string env = "xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\"";
    const std::string body = "><env:Body><tds:R xmlns:tds=\"urn:tds\" a=\"1\"><tds:M>x &amp; y</tds:M></tds:R>"
                             "</env:Body></env:Envelope>";
    std::string many;
    // Enough declarations for the envelope's attributes to be kept in number and order, each with
    // a prefix and an address of its own.
    for (int i = 0; i < 40; ++i) many += " xmlns:n" + std::to_string(i) + "=\"http://example.com/ns/" + std::to_string(i) + "\"";
    struct Case {
        const char *name;
        std::string text;
        bool read;
    } cases[] = {
        {"plain", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><env:Envelope " + env + " xmlns:tt=\"urn:tt\"" + body, true},
        {"forty declarations", "<env:Envelope " + env + many + body, true},
        {"single quotes, spaces around =", "<env:Envelope xmlns:env = 'http://www.w3.org/2003/05/soap-envelope'\n\txmlns:a='u'" + body, true},
        {"no space between attributes", "<env:Envelope " + env + "xmlns:a=\"u\"" + body, true},
        {"tab and line break in a value", "<env:Envelope " + env + " note=\"a\tb\nc  d\"" + body, true},
        {"names with . - _", "<env:Envelope " + env + " xmlns:a.b-c_d=\"u\" _x=\"1\"" + body, true},
        {"entity in a value", "<env:Envelope " + env + " note=\"a&amp;b&#x41;&bogus;\"" + body, true},
        {"'>' in a value", "<env:Envelope " + env + " note=\"a>b\"" + body, true},
        {"non-ASCII value", "<env:Envelope " + env + " note=\"caf\xc3\xa9\"" + body, true},
        {"unquoted value", "<env:Envelope " + env + " note=1" + body, true},
        {"a name given twice", "<env:Envelope " + env + " a=\"1\" a=\"2\"" + body, false},
        {"a declaration given twice", "<env:Envelope " + env + " " + env + body, false},
        {"attribute without value", "<env:Envelope " + env + " novalue" + body, false},
        {"name starting with a digit", "<env:Envelope " + env + " 1a=\"x\"" + body, false},
        {"value never closed", "<env:Envelope " + env + " a=\"x" + body, false},
        {"white space and upper-case declaration", " \r\n<?XML version='1.0'?>\n <env:Envelope " + env + body, true},
        {"'>' inside the declaration's quotes", "<?xml version='1>0'?><env:Envelope " + env + body, true},
        {"declaration with all three", "<?xml version='1.0' encoding=\"UTF-8\"  standalone = \"yes\" ?>\n<env:Envelope " + env + body, true},
        {"declaration without attributes", "<?xml ?><env:Envelope " + env + body, true},
        {"declaration without a space", "<?xml?><env:Envelope " + env + body, true},
        {"declaration with another attribute", "<?xml version=\"1.0\" other=\"x\"?><env:Envelope " + env + body, true},
        {"declaration naming the version twice", "<?xml version=\"1.0\" version=\"1.1\"?><env:Envelope " + env + body, true},
        {"declaration without space between", "<?xml version=\"1.0\"encoding=\"UTF-8\"?><env:Envelope " + env + body, true},
        {"declaration in upper case", "<?xml VERSION=\"1.0\" Encoding=\"x\"?><env:Envelope " + env + body, true},
        {"declaration with an entity", "<?xml version=\"1&amp;0\"?><env:Envelope " + env + body, true},
        {"declaration name run on", "<?xml versionx=\"1.0\"?><env:Envelope " + env + body, true},
        {"declaration, envelope without attributes", "<?xml version=\"1.0\"?><env:Envelope><env:Body/></env:Envelope>", false},
        {"comment before the envelope", "<!-- c --><env:Envelope " + env + body, true},
        {"the envelope's prefix declared on the body only", "<env:Envelope><env:Body " + env + "><tds:R xmlns:tds=\"urn:tds\"/></env:Body></env:Envelope>", false},
        {"envelope in another namespace", "<env:Envelope xmlns:env=\"urn:not-soap\"" + body, false},
        {"empty envelope", "<env:Envelope " + env + "/>", false},
        {"'/' not closing the tag", "<env:Envelope " + env + " / >" + body.substr(1), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Zeroed before the call and freed at the end of every row, whether the text was read or
        // refused.
        xmlDoc_t view{};
        int rc = hxml_build_xml_doc(c.text.c_str(), &view);
        EXPECT_EQ(rc, c.read ? 0 : -1);
        TiXmlDocument ref;
        // A tab size of 0 switches off TinyXML's tracking of rows and columns. It must be set
        // before Parse to have an effect on it.
        ref.SetTabSize(0);
        ref.Parse(c.text.c_str(), nullptr, TIXML_ENCODING_UTF8);
        // The reader may refuse more than TinyXML does, as with an envelope in another namespace.
        // What it takes, though, TinyXML must have parsed without an error, and only then is there
        // something to compare.
        if (rc == 0) {
            ASSERT_FALSE(ref.Error());
            // Compared on the document as the reader left it, ahead of hxml_whole_document. The
            // print and the attributes are compared after that call, when the document has to be
            // equal to TinyXML's in full.
            EXPECT_EQ(xml_namespace_difference(view.doc, &ref), "");
            hxml_whole_document(view.doc);
            TiXmlPrinter mine, theirs;
            mine.SetStreamPrinting();
            theirs.SetStreamPrinting();
            view.doc->Accept(&mine);
            ref.Accept(&theirs);
            EXPECT_STREQ(mine.CStr(), theirs.CStr());
            std::vector<std::pair<std::string, std::string>> a, b;
            // The attributes are held against each other as lists of pairs, so their order counts,
            // and a difference shows the names and values where the print would show two long
            // lines.
            for (const TiXmlAttribute *x = view.envelope->FirstAttribute(); x; x = x->Next())
                a.emplace_back(x->Name(), x->Value());
            for (const TiXmlAttribute *x = ref.RootElement()->FirstAttribute(); x; x = x->Next())
                b.emplace_back(x->Name(), x->Value());
            EXPECT_EQ(a, b);
            // All the readable rows share one body, so content has to be its tds:R element
            // whatever stood in the envelope's tag, and the prefix has to resolve to the
            // declaration on that element.
            EXPECT_STREQ(hxml_namespace_of(view.content), "urn:tds");
        }
        hxml_free_doc(&view);
    }
}

// Replies read by the scan must be TinyXML's parse of the same text, node
// for node; whatever the scan does not take is TinyXML's to read or refuse.
TEST(OnvifXml, ScannedReplyIsTinyXmlsParse)
{
    const std::string open = "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" "
                             "xmlns:tds=\"urn:tds\" xmlns:tt=\"urn:tt\">";
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + open + "<env:Body>";
    const std::string tail = "</env:Body></env:Envelope>";
    auto in_body = [&](const std::string &content) { return head + content + tail; };
    // n elements around one tt:V. With the envelope, the body and tds:R outside, nested(44) puts
    // tt:V at depth 48, which is taken, and nested(45) puts it at 49, which is refused.
    auto nested = [](int n) {
        std::string t;
        for (int i = 0; i < n; ++i) t += "<tt:N>";
        t += "<tt:V>1</tt:V>";
        for (int i = 0; i < n; ++i) t += "</tt:N>";
        return t;
    };
    // Double-quoted values and distinct names, all of it plain to the scan. The two rows that use
    // it therefore turn on the number of attributes and on nothing else.
    auto many_attributes = [](int n) {
        std::string t;
        for (int k = 0; k < n; ++k) t += " a" + std::to_string(k) + "=\"v\"";
        return t;
    };
    const std::string info = "<tds:GetDeviceInformationResponse><tds:Manufacturer>Fleet</tds:Manufacturer>"
                             "<tds:Model>F1</tds:Model><tds:FirmwareVersion>1.0</tds:FirmwareVersion>"
                             "<tds:SerialNumber>S-1</tds:SerialNumber><tds:HardwareId>H</tds:HardwareId>"
                             "</tds:GetDeviceInformationResponse>";
    // Two separate answers for each text. Declined by the scan but read means that TinyXML's
    // parser took over. Scanned but not read means a well-formed text that is no usable reply:
    // another namespace, or a body without content. A wrong closing tag is neither scanned nor
    // read.
    struct Case {
        const char *name;
        std::string text;
        bool scanned;  // the scan takes it
        bool read;     // hxml_build_xml_doc reads it
    } cases[] = {
        {"device information", in_body(info), true, true},
        {"indented", in_body("\n  <tds:R>\n\t<tds:M>x</tds:M>\r\n  </tds:R>\n"), true, true},
        {"empty elements three ways", in_body("<tds:R><tt:A/><tt:B /><tt:C></tt:C><tt:D x=\"1\"/></tds:R>"), true,
         true},
        {"inner attributes, both quotes, spaces around =",
         in_body("<tds:R token = 'p1' fixed=\"true\"a='2'><tt:Name>n</tt:Name></tds:R>"), true, true},
        {"tab and line break in an inner value", in_body("<tds:R note=\"a\tb\nc  d\"/>"), true, true},
        {"the other quote in a value", in_body("<tds:R a=\"it's\" b='say \"hi\" to http://example.com/x'/>"), true,
         true},
        {"entity late in a long value", in_body("<tds:R a=\"http://example.com/x?a=1&amp;b=2\"/>"), false, true},
        {"'<' late in a long value", in_body("<tds:R a=\"0123456789abcdef<g\"/>"), false, true},
        {"non-ASCII late in a long value", in_body("<tds:R a=\"0123456789abcdefcaf\xc3\xa9\"/>"), false, true},
        {"quotes and '>' in a text", in_body("<tds:M>a \"b\" 'c' > d</tds:M>"), true, true},
        {"single spaces in a text", in_body("<tds:M>Fleet camera model 7</tds:M>"), true, true},
        {"a header with elements",
         open + "<env:Header><tt:H a=\"1\">h</tt:H></env:Header><env:Body>" + info + tail,
         true, true},
        {"declaration with all three, white space after the envelope",
         "<?xml version='1.0' encoding=\"UTF-8\" standalone='yes'?>\r\n" + open + "<env:Body>" + info + tail + "\n\t ",
         true, true},
        {"no declaration", open + "<env:Body>" + info + tail, true, true},
        {"nested to the depth bound", in_body("<tds:R>" + nested(44) + "</tds:R>"), true, true},
        // The reader takes what the scan takes without hxml_check_xml: the
        // scan declines what the check refuses.
        {"nested one past the depth bound", in_body("<tds:R>" + nested(45) + "</tds:R>"), false, false},
        {"plain attributes to the check's bound", in_body("<tds:R" + many_attributes(kXmlMaxAttributes) + "/>"), true,
         true},
        {"one plain attribute past the check's bound",
         in_body("<tds:R" + many_attributes(kXmlMaxAttributes + 1) + "/>"), false, false},
        {"entity in a text", in_body("<tds:M>x &amp; y</tds:M>"), false, true},
        {"character reference in a text", in_body("<tds:M>&#65;</tds:M>"), false, true},
        {"unknown entity", in_body("<tds:M>a&bogus;</tds:M>"), false, true},
        {"entity in an inner value", in_body("<tds:R a=\"x&amp;y\"/>"), false, true},
        {"CDATA", in_body("<tds:M><![CDATA[a<b]]></tds:M>"), false, true},
        {"comment between elements", in_body("<tds:R><!-- c --><tt:A/></tds:R>"), false, true},
        {"processing instruction inside", in_body("<tds:R><?pi x?></tds:R>"), false, true},
        {"text, then an element", in_body("<tds:R>x<tt:A/></tds:R>"), false, true},
        {"an element, then text", in_body("<tds:R><tt:A/>x</tds:R>"), false, true},
        {"text with a leading space", in_body("<tds:M> x</tds:M>"), false, true},
        {"text with a trailing space", in_body("<tds:M>x </tds:M>"), false, true},
        {"two spaces in a text", in_body("<tds:M>x  y</tds:M>"), false, true},
        {"line break in a text", in_body("<tds:M>x\ny</tds:M>"), false, true},
        {"tab in a text", in_body("<tds:M>x\ty</tds:M>"), false, true},
        {"vertical tab in a text", in_body("<tds:M>\vx</tds:M>"), false, true},
        {"non-ASCII text", in_body("<tds:M>caf\xc3\xa9</tds:M>"), false, true},
        {"non-ASCII name", in_body("<tds:\xc3\xa9>x</tds:\xc3\xa9>"), false, true},
        {"closing tag with a space", in_body("<tds:M>x</tds:M >"), false, true},
        {"closing tag of another element", in_body("<tds:M>x</tds:N>"), false, false},
        {"closing tag in another case", in_body("<tds:M>x</TDS:M>"), false, false},
        {"closing tag a prefix of the name", in_body("<tds:MM>x</tds:M>"), false, false},
        {"overlapping elements", in_body("<tds:R><tt:A></tds:R></tt:A>"), false, false},
        {"a name given twice inside", in_body("<tds:R a=\"1\" a=\"2\"/>"), false, false},
        {"unquoted inner value", in_body("<tds:R a=1/>"), false, true},
        {"truncated in a text", head + "<tds:R><tds:M>x", false, false},
        {"truncated after a tag", head + "<tds:R>", false, false},
        {"truncated in a tag", head + "<tds:R a=\"1", false, false},
        {"truncated in a closing tag", head + info + "</env:Bo", false, false},
        {"nested past the depth bound", in_body(nested(60)), false, false},
        {"junk after the envelope", in_body(info) + "junk", false, true},
        {"a second root", in_body(info) + "<tt:X/>", false, true},
        {"byte-order mark", "\xEF\xBB\xBF" + in_body(info), false, true},
        {"envelope in another namespace",
         "<env:Envelope xmlns:env=\"urn:not-soap\"><env:Body>" + info + "</env:Body></env:Envelope>", true, false},
        {"body without content", in_body(""), true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TiXmlDocument ref;
        ref.SetTabSize(0);
        ref.Parse(c.text.c_str(), nullptr, TIXML_ENCODING_UTF8);
        TiXmlDocument scanned;
        // Tried on its own first, because hxml_build_xml_doc gives the same outcome whichever way
        // it read the text and so cannot show which one it was.
        EXPECT_EQ(hxml_scan_document(c.text.data(), c.text.size(), &scanned), c.scanned);
        if (c.scanned) {
            // A text the scan takes but TinyXML refuses would make the reader accept a broken
            // reply, so an error here fails the row before the trees are compared.
            ASSERT_FALSE(ref.Error()) << ref.ErrorDesc();
            EXPECT_EQ(xml_tree_difference(&scanned, &ref), "");
        } else {
            // When it declines, the scan must leave the document empty, also if it gave up late in
            // the text. Nodes left over would end up beside those of a parse into the same
            // document.
            EXPECT_EQ(scanned.FirstChild(), nullptr);
        }
        // The scan leaves the envelope's namespace and the body's content to this reader, so its
        // result is checked against a column of its own.
        xmlDoc_t view{};
        const int rc = hxml_build_xml_doc(c.text.c_str(), &view);
        EXPECT_EQ(rc, c.read ? 0 : -1);
        if (rc == 0) {
            ASSERT_FALSE(ref.Error());
            // First the namespaces on the document as read, then the trees once it has been made
            // whole. After hxml_whole_document the first comparison would no longer be looking at
            // what the reader produced.
            EXPECT_EQ(xml_namespace_difference(view.doc, &ref), "");
            hxml_whole_document(view.doc);
            EXPECT_EQ(xml_tree_difference(view.doc, &ref), "");
        }
        hxml_free_doc(&view);
    }
}

TEST(OnvifXml, FindsElementsByLocalNameAndCountsSiblings)
{
    // Three Profiles with the prefixes trt, none and x, and a Name between them: the prefix must
    // not matter, and a sibling of another name must be neither counted nor given an index.
    TiXmlDocument doc;
    doc.Parse("<r><trt:Profiles token=\"a\"><tt:Width>1</tt:Width></trt:Profiles><Name/>"
              "<Profiles token=\"b\"><Width>2</Width></Profiles><x:Profiles token=\"c\"><x:Width>3</x:Width>"
              "</x:Profiles></r>");
    // The first match is the starting point for the calls below: they count and index from it
    // along its siblings, so it takes the place of an array.
    TiXmlElement *first = hxml_get_element(doc.RootElement(), "Profiles");
    EXPECT_EQ(hxml_get_array_count_ignore_ns(first, "Profiles"), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(hxml_get_int(hxml_get_array_item_ignore_ns(first, i, "Profiles"), "Width"), i + 1);
    // Indexes run from 0, so with three elements 3 is the first one past the end and gives null.
    EXPECT_EQ(hxml_get_array_item_ignore_ns(first, 3, "Profiles"), nullptr);
    EXPECT_STREQ(hxml_get_attr(hxml_get_array_item_ignore_ns(first, 2, "Profiles"), "token"), "c");
}

TEST(OnvifXml, TypedReadersAndWriters)
{
    TiXmlDocument doc;
    doc.Parse("<r><d1>PT60S</d1><d2>120</d2><e1>H265</e1><o>Extended</o><b1>1</b1><b2>True</b2>"
              "<x attr=\"true\"><v>child</v></x></r>");
    TiXmlElement *r = doc.RootElement();
    // A duration is read in both forms, PT60S and a bare number of seconds.
    EXPECT_EQ(hxml_get_duration(r, "d1"), 60);
    EXPECT_EQ(hxml_get_duration(r, "d2"), 120);
    EXPECT_EQ(hxml_get_enum__tt__VideoEncoding(r, "e1"), 3);
    // An element that is not there gives 2 and not an error, so a caller cannot tell it from a
    // device that reported that encoding.
    EXPECT_EQ(hxml_get_enum__tt__VideoEncoding(r, "missing"), 2);
    EXPECT_EQ(hxml_get_enum__tt__OSDType(r, "o"), 0);
    EXPECT_EQ(hxml_get_bool(r, "b1"), 1);
    // The match is exact: "1" is read as true, "True" with a capital is not.
    EXPECT_EQ(hxml_get_bool(r, "b2"), 0);
    SoapCtx ctx;
    // The result is a pointer so that "not given" can be told from false. attr is an attribute of
    // x and gives 1, whereas v is a child element of x and gives null.
    int *b = hxml_get_dup_Bool(ctx.s, hxml_get_element(r, "x"), "attr");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(*b, 1);
    EXPECT_EQ(hxml_get_dup_Bool(ctx.s, hxml_get_element(r, "x"), "v"), nullptr);
    char buf[32];
    // Always six decimals, written into the caller's buffer, whose size goes along with it.
    EXPECT_STREQ(hxml_float_to_str(-0.5f, buf, sizeof buf), "-0.500000");
    EXPECT_STREQ(hxml_duration_to_str(10, buf, sizeof buf), "PT10S");
    EXPECT_STREQ(hxml_OSDType_to_str(2), "Extended");
    EXPECT_STREQ(hxml_TransportProtocol_to_str(1), "TCP");
}

TEST(OnvifWsse, DigestAndNonces)
{
    // Base64(SHA-1(nonce + created + password)) as the UsernameToken Profile
    // defines it, against Python's hashlib on the same inputs.
    std::string nonce;
    // The digest is taken over the nonce's raw bytes, so the Base64 text has to be decoded first.
    // Feeding in the text itself would give another digest.
    ASSERT_TRUE(wsse_base64_decode("LKqI6G/AikKCQrN0zqZFlg==", nonce));
    EXPECT_EQ(wsse_password_digest(nonce, "2010-09-16T07:50:45Z", "userpassword"), "tuPHnTkVsKCkmge1NLPppEcEAAD=");
    EXPECT_EQ(wsse_created_text(1700000000), "2023-11-14T22:13:20Z");
    // Asked again, in and out of order: each second's own text.
    const std::pair<int64_t, const char *> seconds[] = {
        {1700000000, "2023-11-14T22:13:20Z"}, {1700000001, "2023-11-14T22:13:21Z"},
        {1700000001, "2023-11-14T22:13:21Z"}, {1700000000, "2023-11-14T22:13:20Z"},
        {0, "1970-01-01T00:00:00Z"},          {253402300799, "9999-12-31T23:59:59Z"},
        {1700000000, "2023-11-14T22:13:20Z"},
    };
    for (const auto &[t, text] : seconds) EXPECT_EQ(wsse_created_text(t), text) << t;
    // Gathers the nonce of each request below, so they can be compared once all three are made.
    std::vector<std::string> nonces;
    // A request's token: its digest is the one of its own nonce and Created
    // text with the password (with and without one).
    for (const char *password : {"", "pass word&<>", "userpassword"}) {
        SCOPED_TRACE(password);
        // The token goes onto a context fresh from soap_create, without soap_prepare: neither the
        // endpoint nor the operation has a part in it.
        SoapCtx ctx;
        ASSERT_EQ(soap_wsse_add_UsernameTokenDigestEx(ctx.s, "User", "u", password, 0), 0);
        std::string t = soap_request_text(ctx.s);
        // Returns the text of the first element whose opening tag starts with the given string. It
        // goes on to the '>' first, as Nonce and Password carry attributes: a tag like <wsse:Nonce
        // EncodingType="u">abc=</wsse:Nonce> gives abc=. An element that is not there gives an
        // empty string.
        auto text_after = [&t](const std::string &tag) {
            size_t a = t.find(tag);
            if (a == std::string::npos) return std::string();
            a = t.find('>', a) + 1;
            return t.substr(a, t.find('<', a) - a);
        };
        nonces.push_back(text_after("<wsse:Nonce"));
        // 20 random bytes make 28 characters of Base64: seven groups of four, the last one padded.
        EXPECT_EQ(nonces.back().size(), 28u);
        std::string raw_nonce;
        ASSERT_TRUE(wsse_base64_decode(nonces.back(), raw_nonce));
        EXPECT_EQ(raw_nonce.size(), 20u);
        const std::string created = text_after("<wsu:Created");
        // The length of a text such as 2023-11-14T22:13:20Z, in whole seconds with the Z at its
        // end.
        EXPECT_EQ(created.size(), 20u);
        // Computed again from what the request itself says, just as the receiver has to do it. If
        // the digest were made with another nonce or another second than the ones written, no
        // device could confirm it.
        EXPECT_EQ(text_after("<wsse:Password"), wsse_password_digest(raw_nonce, created, password));
    }
    // A nonce used again would let a repeated request look like a new one, so requests made right
    // after one another must differ in it.
    EXPECT_NE(nonces[0], nonces[1]);
    EXPECT_NE(nonces[1], nonces[2]);
}

TEST(OnvifTime, CalendarZonesNumbersAndAddresses)
{
    EXPECT_EQ(ovf_mkgmtime(1970, 1, 1, 0, 0, 0), 0);
    // Months count from 1. The date lies just after the leap day of a century year that has one:
    // 10957 days up to 2000, then 31 and 29, make 11017 days of 86400 seconds.
    EXPECT_EQ(ovf_mkgmtime(2000, 3, 1, 0, 0, 0), 951868800);
    EXPECT_EQ(ovf_mkgmtime(2023, 11, 14, 22, 13, 20), 1700000000);
    struct Z {
        const char *tz;
        float hours;
    } zones[] = {{"CST-8", 8.0f}, {"GMT+05:30", -5.5f}, {"UTC0", 0.0f}, {"+8", 0.0f}, {nullptr, 0.0f}};
    // The sign is turned round, as in a POSIX TZ string: CST-8 lies 8 hours ahead of UTC, and
    // GMT+05:30 lies 5.5 hours behind. A text without a zone name before the number gives 0, and
    // so does null.
    for (const Z &z : zones) EXPECT_FLOAT_EQ(ovf_GetTimezoneFromString(z.tz), z.hours) << (z.tz ? z.tz : "null");
    // The digits may stand anywhere in the text. Without any the answer is -1, which keeps "Home"
    // apart from a preset with the number 0.
    EXPECT_EQ(ovf_GetNumberFromString("Preset_12"), 12);
    EXPECT_EQ(ovf_GetNumberFromString("Home"), -1);
    EXPECT_EQ(ovf_GetNumberFromString("3rd"), 3);
    struct A {
        const char *ip;
        int ok;
    } addrs[] = {{"10.0.0.1", 1}, {"10.0.0", 0}, {"256.1.1.1", 0}, {"192.168.001.010", 1}, {"1..2.3", 0}};
    for (const A &a : addrs) EXPECT_EQ(ovf_ipAddRes(a.ip), a.ok) << a.ip;
}

// Builds one discovery answer around the addresses and scopes under test. The last group of the
// endpoint's UUID, 0a1b2c3d4e5f, is what the reader turns into the MAC 0a:1b:2c:3d:4e:5f.
std::string probe_match(const std::string &xaddrs, const std::string &scopes)
{
    return "<?xml version=\"1.0\"?><e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\" "
           "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
           "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\"><e:Body><d:ProbeMatches><d:ProbeMatch>"
           "<a:EndpointReference><a:Address>urn:uuid:1-2-3-4-0a1b2c3d4e5f</a:Address></a:EndpointReference>"
           "<d:Types>tdn:NetworkVideoTransmitter</d:Types><d:Scopes>" +
           scopes + "</d:Scopes><d:XAddrs>" + xaddrs + "</d:XAddrs></d:ProbeMatch></d:ProbeMatches></e:Body></e:Envelope>";
}

// An answer may name any address, so an IPv4 one is taken only if it equals the address the answer
// came from. One that does not match is stepped over and the next in the list is tried; when none
// is left the result is -1 and both URLs stay empty. An IPv6 address is kept in a field of its own
// beside the IPv4 one.
TEST(OnvifDiscovery, ReadsAnswersAndRefusesForeignAddresses)
{
    struct Case {
        std::string xaddrs, src;
        int rc;
        const char *url, *url6;
    } cases[] = {
        {"http://10.0.0.5/onvif/device_service", "10.0.0.5", 0, "http://10.0.0.5/onvif/device_service", ""},
        {"http://10.0.0.5/onvif/device_service http://[fe80::1]/onvif/device_service", "10.0.0.5", 0,
         "http://10.0.0.5/onvif/device_service", "http://[fe80::1]/onvif/device_service"},
        {"http://10.0.0.99/onvif/device_service", "10.0.0.5", -1, "", ""},
        {"http://10.0.0.99/x http://10.0.0.5:8080/onvif/device_service", "10.0.0.5", 0,
         "http://10.0.0.5:8080/onvif/device_service", ""},
        {"", "10.0.0.5", -1, "", ""},
    };
    for (const Case &c : cases) {
        // The %20 in the name scope has to come out as a space in the target's name. The second
        // scope is there to show that the reader picks the name out from among others.
        std::string m = probe_match(c.xaddrs, "onvif://www.onvif.org/name/Front%20Door onvif://www.onvif.org/b/vemtra");
        ovfTargetInfo_s t{};
        EXPECT_EQ(ovf_parse_probe_match(m.data(), m.size(), c.src.c_str(), &t), c.rc) << c.xaddrs;
        EXPECT_STREQ(t.service_url, c.url) << c.xaddrs;
        EXPECT_STREQ(t.service_url_v6, c.url6) << c.xaddrs;
        if (c.rc == 0) {
            EXPECT_STREQ(t.name, "Front Door");
            EXPECT_STREQ(t.mac, "0a:1b:2c:3d:4e:5f");
        }
    }
    EXPECT_TRUE(rangeIp("192.168.1.10", "192.168.1.20", "192.168.1.15"));
    EXPECT_FALSE(rangeIp("192.168.1.10", "192.168.1.20", "192.168.1.21"));
    EXPECT_FALSE(rangeIp("192.168.1.10", "192.168.2.20", "192.168.1.15"));
}

TEST(OnvifEvents, PullMessagesReplyBecomesAlarms)
{
    // One notification with a single IsMotion item. op is the PropertyOperation, value goes into
    // the item as it is, and the result is put between the parts of a reply.
    auto msg = [](const char *op, const char *value) {
        return std::string("<w:NotificationMessage><w:Message><tt:Message UtcTime=\"2024-01-01T00:00:00Z\" "
                           "PropertyOperation=\"") +
               op + "\"><tt:Data><tt:SimpleItem Name=\"IsMotion\" Value=\"" + value +
               "\"/></tt:Data></tt:Message></w:Message></w:NotificationMessage>";
    };
    std::string reply = "HTTP/1.1 200 OK\r\n\r\n<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\" "
                        "xmlns:w=\"urn:w\" xmlns:tt=\"urn:tt\"><e:Body><t:PullMessagesResponse xmlns:t=\"urn:t\">"
                        "<t:CurrentTime>x</t:CurrentTime>" +
                        msg("Initialized", "true") + msg("Changed", "True") + msg("Deleted", "false") +
                        "</t:PullMessagesResponse></e:Body></e:Envelope>";
    SoapCtx ctx;
    std::vector<AlarmInfo_t> alarms;
    ASSERT_EQ(hxml_get_HandlerPullMessages(ctx.s, reply, alarms), 0);
    // Three messages give three records in their order, the deleted one included. CurrentTime, a
    // sibling of the messages, must not become a record.
    ASSERT_EQ(alarms.size(), 3u);
    EXPECT_STREQ(alarms[0].property_operation, "Initialized");
    EXPECT_EQ(alarms[0].state, 1);
    // The second message says "True" with a capital, which is not read as a set state: only the
    // lower-case one in the first message gives 1 here.
    EXPECT_EQ(alarms[1].state, 0);
    EXPECT_STREQ(alarms[2].name, "IsMotion");

    std::string flood = "HTTP/1.1 200 OK\r\n\r\n<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\" "
                        "xmlns:w=\"urn:w\" xmlns:tt=\"urn:tt\"><e:Body><t:R xmlns:t=\"urn:t\">";
    // Each message counts as an alarm, so a reply can ask for as many records as fit into it. The
    // reader stops at kPullMaxMessages and still returns 0: the surplus is dropped and the ones
    // before it are kept.
    for (int i = 0; i < 1000; ++i) flood += msg("Changed", "true");
    flood += "</t:R></e:Body></e:Envelope>";
    SoapCtx ctx2;
    // The vector still holds the three records of the first reply. Emptied, it shows the count of
    // the flood alone.
    alarms.clear();
    ASSERT_EQ(hxml_get_HandlerPullMessages(ctx2.s, flood, alarms), 0);
    EXPECT_EQ(alarms.size(), static_cast<size_t>(kPullMaxMessages));
}

TEST(OnvifPtz, DirectionsAndTables)
{
    // Catches what the direction calls hand to move(), which is where they all end, so the signs
    // can be read without a device. It also reaches the preset count, which tests outside the
    // class could not set.
    struct Recorder : NvcPTZ {
        float p = 0, t = 0, z = 0;
        int move(float pan, float tilt, float zoom, int) override
        {
            p = pan, t = tilt, z = zoom;
            return 0;
        }
        // Setting the count to 0 marks the list as read and empty. Before that the count is -1 and
        // presetAdd refuses, so the numbers could not be added.
        void seed(std::vector<int> numbers)
        {
            m_presetCnt = 0;
            for (int n : numbers) presetAdd(n, "p");
        }
    } r;
    r.left(30);
    EXPECT_EQ(r.p, -30);
    // A diagonal is one move with two speeds: right is positive pan and stays 10, down is negative
    // tilt, so 20 becomes -20.
    r.right_down(10, 20);
    EXPECT_EQ(r.p, 10);
    EXPECT_EQ(r.t, -20);
    r.zoomout(5);
    EXPECT_EQ(r.z, -5);
    // The base class on its own has no device behind it, and its movements report that they are
    // not supported. A preset count of -1 means the list has not been read, which is different
    // from a list with no entries, and adding to an unread list is refused.
    NvcPTZ bare;
    EXPECT_EQ(bare.stop(), NVCERR_FUNC_NOT_SUPPORT);
    EXPECT_EQ(bare.focusin(1), NVCERR_FUNC_NOT_SUPPORT);
    EXPECT_EQ(bare.presetGetCnt(), -1);
    EXPECT_EQ(bare.trailGetCnt(), 0);
    EXPECT_EQ(bare.presetAdd(1, "unread list"), -1);

    r.seed({3, 5});
    // Preset numbers are unique within the list, so one that is already in it is refused whatever
    // name comes with it.
    EXPECT_EQ(r.presetAdd(5, "dup"), -1);
    r.seed({3, 4});
    // presetAdd returns the new count, here 3, and puts the entry at the end. presetLocate goes
    // from an index to a preset's number, so index 2 gives 5.
    EXPECT_EQ(r.presetAdd(5, "five"), 3);
    EXPECT_EQ(r.presetLocate(2), 5);
    // The argument is an index, not a preset number. Removing index 0 takes out number 3, returns
    // the 2 that are left and moves the others down by one, so an index a caller kept from before
    // now means another preset.
    EXPECT_EQ(r.presetRemove(0), 2);
    EXPECT_EQ(r.presetLocate(0), 4);
    EXPECT_EQ(r.presetLocate(1), 5);
    EXPECT_EQ(r.presetRemove(3), -1);
}

// These calls report NVCERR_FUNC_NOT_SUPPORT where a plain 0 would let the caller believe that a
// user was created or a device reset. Neither a request nor a response is given, as the answer
// does not depend on them.
TEST(OnvifNotSupported, CallsThatCannotDoWhatTheySayReportIt)
{
    SoapCtx ctx;
    EXPECT_EQ(zksoap_call___tds__CreateUsers(ctx.s, "http://10.0.0.1/x", nullptr, nullptr, nullptr),
              NVCERR_FUNC_NOT_SUPPORT);
    EXPECT_EQ(zksoap_call___tds__SetSystemFactoryDefault(ctx.s, "http://10.0.0.1/x", nullptr, nullptr, nullptr),
              NVCERR_FUNC_NOT_SUPPORT);
    EXPECT_EQ(zksoap_call___tptz__SendAuxiliaryCommand(ctx.s, "http://10.0.0.1/x", nullptr, nullptr, nullptr),
              NVCERR_FUNC_NOT_SUPPORT);
    // The space and the '/' are both escaped. Left as it is, the '/' would split the one name into
    // two parts of the scope's path.
    EXPECT_EQ(ovf_scope_escape("Front Door/1"), "Front%20Door%2F1");
}

}  // namespace

#include "soap/tan.h"

namespace {

TEST(OnvifCells, EncodeAndDecodeTheActiveCells)
{
    // Each row takes 4 bytes, room for 32 columns, however many columns are in use. Buffers are
    // made for kCellMaxRows rows, and a cell is bit c % 8 of byte 4 * r + c / 8.
    unsigned char grid[4 * kCellMaxRows] = {0};
    grid[0] = 0xFF;
    char out[256];
    ASSERT_NE(tan_cellEncode(grid, 1, 8, out, sizeof out), nullptr);
    EXPECT_STREQ(out, "AP8=");
    unsigned char back[4 * kCellMaxRows] = {0};
    ASSERT_EQ(tan_cellDecode("AP8=", 4, back, 1, 8), 0);
    EXPECT_EQ(back[0], 0xFF);
    unsigned char clear[4 * kCellMaxRows] = {0};
    ASSERT_NE(tan_cellEncode(clear, 2, 16, out, sizeof out), nullptr);
    EXPECT_STREQ(out, "/QA=");
    // 3 rows of 8 columns need 3 bytes. A text that unpacks to fewer is refused, not filled up
    // with clear cells.
    EXPECT_EQ(tan_cellDecode("AP8A", 4, back, 3, 8), -1);  // 2 bytes for 24 cells
    // The same grid as at the start, whose text has 4 characters: with the terminator it needs 5
    // bytes, so a buffer of 4 gives null and not a cut text.
    EXPECT_EQ(tan_cellEncode(grid, 1, 8, out, 4), nullptr);  // no room for the terminator
    // A whole grid round trip with a pattern.
    unsigned char pat[4 * kCellMaxRows] = {0};
    // Sets cells scattered over all rows, with a different offset in each, so exchanged rows,
    // columns or bits would show. In row 0 these are columns 0, 5, 10 and so on, which makes its
    // first byte 0x21.
    for (int r = 0; r < kCellMaxRows; ++r)
        for (int c = 0; c < kCellMaxColumns; ++c)
            if ((r * 7 + c * 3) % 5 == 0) pat[4 * r + c / 8] |= static_cast<unsigned char>(1u << (c % 8));
    ASSERT_NE(tan_cellEncode(pat, kCellMaxRows, kCellMaxColumns, out, sizeof out), nullptr);
    unsigned char dec[4 * kCellMaxRows] = {0};
    ASSERT_EQ(tan_cellDecode(out, static_cast<int>(strlen(out)), dec, kCellMaxRows, kCellMaxColumns), 0);
    // The whole arrays are compared, not just the used columns, so the decoder must also leave
    // clear any bytes of a row beyond its last column.
    EXPECT_EQ(memcmp(pat, dec, sizeof pat), 0);
}

TEST(OnvifCells, EmptyActiveCellsAreNeverWritten)
{
    SoapCtx ctx;
    // The structs hold plain char pointers, so the literals have to be cast. That is sound only as
    // long as the call does not write to them.
    tt__SimpleItem item{const_cast<char *>("ActiveCells"), const_cast<char *>("")};
    // One simple item and no entry of the second kind. An empty value is the case under test: the
    // item is there, but it names no cells at all.
    tt__ItemList list{1, &item, 0, nullptr};
    tt__Config rule{&list, const_cast<char *>("R"), const_cast<char *>("tt:CellMotionDetector")};
    _tan__ModifyConfigs req{const_cast<char *>("va_0"), 1, &rule};
    _tan__Empty e{};
    // The refusal has to come before any connection is opened, and the descriptor still at -1
    // shows it. The endpoint is on the local machine, so a failing test would not reach a device
    // either.
    EXPECT_EQ(zksoap_call___tan__ModifyRules(ctx.s, "http://127.0.0.1:9/onvif/analytics", nullptr, &req, &e),
              NVCERR_BADPARAM);
    EXPECT_EQ(ctx.s->fd, -1);  // nothing was sent
}

}  // namespace

#include <thread>

namespace {

TEST(OnvifNvcError, OneRecordPerThread)
{
    // The calling thread's record, and the same pointer each time this thread asks. It gets an
    // error first, so that the other thread's clearError would show if the two shared a record.
    NvcError *mine = NvcError::getObject();
    mine->setErr(NVCERR_TIMEOUT, "late");
    NvcError *other = nullptr;
    int other_tid = 0;
    // The lambda writes to locals of the test by reference. They may be read only after join,
    // which also makes the writes visible here.
    std::thread t([&] {
        other = NvcError::getObject();
        other_tid = common_get_thread_id();
        other->clearError();
    });
    t.join();
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, mine);
    EXPECT_EQ(NvcError::getObject(), mine);
    EXPECT_EQ(mine->getErrno(), NVCERR_TIMEOUT);
    EXPECT_STREQ(mine->getErrInfo(), "late");
    // Read after the thread has ended: a record stays until destroyError is called for its thread
    // id, and it is not tied to the thread's life.
    EXPECT_STREQ(other->getErrInfo(), "OK");
    // From here on, other points to a record that has been given up and must not be used. The id
    // was noted inside the thread, because this call is made from another one.
    NvcError::destroyError(other_tid);
    NvcError::destroyError(other_tid);  // unknown now: left alone
    EXPECT_EQ(NvcError::getObject(), mine);
    std::string long_text(400, 'x');
    // The text is copied into a field of 256 bytes with its terminator, so 400 characters come
    // back as 255.
    mine->setErr(NVCERR_UNKNOWN, long_text.c_str());
    EXPECT_EQ(strlen(mine->getErrInfo()), 255u);
}

}  // namespace

namespace {

// The asynchronous way in two steps: the call fills the context with a finished request, and
// soap_async_send then hands host, port, path and text to a client given by the caller. No
// connection is needed to test it.
TEST(OnvifSoapAsync, PreparedRequestGoesToTheClient)
{
    ovfTargetInfo_s t{};
    ASSERT_EQ(ovf_target_set_credentials(&t, "admin", "pw"), 0);
    soap *s = ONVIF_ENTER_SOAP(&t);
    // 5 and 3 are the timeout and the message limit, which the body must show as PT5S and 3. The
    // other fields stay empty.
    _tev__PullMessages req{5, 3, nullptr, {}, ""};
    _tev__PullMessagesResponse resp{};
    // 0 means that the request is ready, not that the device has answered, so the response is not
    // looked at.
    ASSERT_EQ(zksoap_call___tev__PullMessages(s, "http://10.1.2.3:8899/onvif/pullpoint/7", nullptr, &req, &resp), 0);
    std::string host, path, body;
    int port = 0;
    // The callback copies everything into strings, because the checks run after it has returned
    // and the pointers are its arguments only. Its 0 reports that the client took the request.
    EXPECT_EQ(soap_async_send(s, [&](const char *h, int p, const char *pa, const std::string &b) {
                  host = h, port = p, path = pa, body = b;
                  return 0;
              }),
              0);
    EXPECT_EQ(host, "10.1.2.3");
    EXPECT_EQ(port, 8899);
    EXPECT_EQ(path, "/onvif/pullpoint/7");
    // The timeout goes out as a duration and the limit as a bare number, in this order and with
    // nothing between the elements.
    EXPECT_NE(body.find("<tev:Timeout>PT5S</tev:Timeout><tev:MessageLimit>3</tev:MessageLimit>"), std::string::npos);
    // The credentials were set on the target before the context was entered, so this way of
    // sending carries the token too, and the client has nothing to add.
    EXPECT_NE(body.find("<wsse:UsernameToken"), std::string::npos);
    ONVIF_LEAVE_SOAP(&t, s);
}

}  // namespace
