// The SOAP reply reader on arbitrary bytes: the HTTP status and envelope
// split, the fault reader, and the record readers the operations run over
// a parsed reply (profiles, encoder settings, PullMessages alarms); and
// the bytes as a reply document, which must be TinyXML's parse of the same
// text whenever it is read, node for node; the scan that reads plain
// replies without TinyXML's parser, which must give TinyXML's parse or
// leave the text to it.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <string>
#include <vector>

#include <tinyxml.h>

#include "soap/hxml.h"
#include "soap/tev.h"
#include "xml_tree_difference.h"

// A document whose shape the bytes choose: elements with names and
// attributes from short lists, holding elements, a text or nothing, and
// now and then a piece that is not plain (entities, comments, spaces where
// TinyXML trims, a wrong closing tag...).
struct MarkupFromBytes {
    MarkupFromBytes(const uint8_t *bytes, size_t n) : data(bytes), size(n) {}
    const uint8_t *data;
    size_t size;
    size_t at = 0;
    std::string out;

    unsigned next() { return at < size ? data[at++] : 0; }
    template <size_t N>
    const char *pick(const char *const (&list)[N]) { return list[next() % N]; }
    void noise()
    {
        static const char *const odd[] = {"&amp;", "&#65;", "<!--c-->", "<![CDATA[q]]>", "<?p?>", " ", "  ", "\n",
                                          "\t", "\v", "\xc3\xa9", ">", "\"", "'", "<", "/", "</a >", "x"};
        if (next() % 8 == 0) out += pick(odd);
    }
    void element(int depth)
    {
        static const char *const names[] = {"a", "b", "c:d", "A", "e.f-g_h"};
        static const char *const attributes[] = {"", " x=\"1\"", " y='2' z=\"3\"", "x='1'", " x = \"a\tb\"",
                                                 " x='1' x='2'", " x=1", " u=\"&amp;\""};
        static const char *const texts[] = {"x", "y z", "Fleet camera 7", "a \"b\" 'c' > d", " x", "x ", "x  y",
                                            "x\ny", "&lt;"};
        const std::string name = pick(names);
        out += "<" + name + pick(attributes);
        const unsigned kind = next() % 4;
        if (kind == 0 || depth > 6) {
            out += next() % 2 ? "/>" : " />";
            return;
        }
        out += ">";
        noise();
        if (kind == 1) {
            out += pick(texts);
        } else if (kind == 2) {
            for (unsigned n = next() % 4; n > 0 && at < size; --n) {
                element(depth + 1);
                if (next() % 4 == 0) out += "\n  ";
            }
        }
        noise();
        out += next() % 16 == 0 ? "</" + std::string(pick(names)) + ">" : "</" + name + ">";
    }
    std::string document()
    {
        static const char *const prologs[] = {"", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "\n",
                                              "<?xml version='1.0' standalone='yes'?>\r\n", "<?xml ?>"};
        // Envelopes: namespace declarations only (the prefix of "c:d" or
        // not, a default namespace), or with another attribute among them.
        static const char *const envelopes[] = {
            "",
            "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\">",
            "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" xmlns:c='urn:c'>",
            "<env:Envelope xmlns=\"urn:d\" xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\">",
            "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" note=\"1\" xmlns:c='urn:c'>",
            "<env:Envelope xmlnsx=\"u\" xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\">",
            "<env:Envelope xmlns:c='urn:c' xmlns:env='urn:not-soap'>",
        };
        out = pick(prologs);
        const std::string envelope = pick(envelopes);
        out += envelope;
        if (!envelope.empty()) out += next() % 4 ? "<env:Body>" : "<env:Header><c:d>h</c:d></env:Header><env:Body>";
        element(0);
        noise();
        if (!envelope.empty()) out += "</env:Body></env:Envelope>";
        return out;
    }
};

// The scan takes a text only as TinyXML's parse `ref` of it, or leaves it
// untouched.
static void scan_against_tinyxml(const std::string &text, const TiXmlDocument &ref)
{
    if (hxml_check_xml(text.data(), text.size())) return;
    TiXmlDocument scanned;
    if (hxml_scan_document(text.data(), text.size(), &scanned)) {
        if (ref.Error() || !xml_tree_difference(&scanned, &ref).empty()) abort();
    } else if (scanned.FirstChild()) {
        abort();
    }
}

// The text read as a reply document, held against TinyXML's parse of it
// (the text as the reader sees it: bytes that are no UTF-8 become '?'),
// then scanned.
static void read_against_tinyxml(const std::string &text)
{
    const std::string safe = hxml_utf8_sanitize(text.c_str(), strlen(text.c_str()));
    TiXmlDocument ref;
    ref.SetTabSize(0);
    ref.Parse(safe.c_str(), nullptr, TIXML_ENCODING_UTF8);
    xmlDoc_t view{}, tinyxml_view{};
    const int rc = hxml_build_xml_doc(text.c_str(), &view);
    // The reader with the scan and TinyXML's alone take and refuse the
    // same replies.
    if (rc != hxml_build_xml_doc(text.c_str(), &tinyxml_view, false)) abort();
    if (rc == 0) {
        if (ref.Error()) abort();
        if (!xml_namespace_difference(view.doc, &ref).empty()) abort();
        hxml_whole_document(view.doc);
        TiXmlPrinter mine, theirs;
        view.doc->Accept(&mine);
        ref.Accept(&theirs);
        if (strcmp(mine.CStr(), theirs.CStr()) != 0) abort();
        if (!xml_tree_difference(view.doc, &ref).empty()) abort();
        if (!xml_tree_difference(view.doc, tinyxml_view.doc).empty()) abort();
    }
    hxml_free_doc(&view);
    hxml_free_doc(&tinyxml_view);
    scan_against_tinyxml(safe, ref);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string reply(reinterpret_cast<const char *>(data), size);
    soap *s = soap_create(nullptr);
    if (soap_parse_reply(s, reply) == 0 && s->resp.content) {
        TiXmlElement *c = s->resp.content;
        int n = 0;
        tt__Profile *p = hxml_read_array<tt__Profile>(s, hxml_get_element(c, "Profiles"), "Profiles", &n,
                                                      [s](TiXmlElement *e, tt__Profile *r) { hxml_get_Profile(s, e, r); });
        (void)p;
        ns1__MediaProfile m2{};
        hxml_get_media2_Profile(s, hxml_get_element(c, "Profiles"), &m2);
        tt__Config cfg{};
        hxml_get_Analytics_Config(s, hxml_get_element(c, "AnalyticsModule"), &cfg);
        hxml_get_dup_DateTime(s, hxml_get_element__va(c, "SystemDateAndTime", "UTCDateTime", nullptr));
        ovf_err_convert(s);
    }
    soap_destroy(s);
    read_against_tinyxml(reply);
    // Arbitrary bytes are seldom plain enough for the scan: the same bytes
    // also steer a writer of elements, so that plain documents and ones a
    // piece away from plain are read both ways.
    read_against_tinyxml(MarkupFromBytes(data, size).document());
    soap *s2 = soap_create(nullptr);
    std::vector<AlarmInfo_t> alarms;
    hxml_get_HandlerPullMessages(s2, reply, alarms);
    soap_destroy(s2);
    return 0;
}

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    const char *seeds[] = {
        "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\">"
        "<e:Body><t:GetProfilesResponse xmlns:t=\"urn:t\"><t:Profiles token=\"a\"><t:Name>n</t:Name>"
        "<t:VideoEncoderConfiguration token=\"v\"><t:Resolution><t:Width>1</t:Width></t:Resolution>"
        "<t:RateControl><t:BitrateLimit>9</t:BitrateLimit></t:RateControl></t:VideoEncoderConfiguration>"
        "<t:Configurations><t:VideoEncoder GovLength=\"5\"/></t:Configurations></t:Profiles>"
        "</t:GetProfilesResponse></e:Body></e:Envelope>",
        "HTTP/1.1 400 Bad\r\n\r\n<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\"><e:Body><e:Fault>"
        "<e:Code><e:Value>e:Sender</e:Value><e:Subcode><e:Value>ter:NotAuthorized</e:Value></e:Subcode></e:Code>"
        "<e:Reason><e:Text>Sender not Authorized</e:Text></e:Reason></e:Fault></e:Body></e:Envelope>",
        "HTTP/1.1 200 OK\r\n\r\n<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\"><e:Body><t:R "
        "xmlns:t=\"urn:t\"><w:NotificationMessage xmlns:w=\"urn:w\"><w:Message><tt:Message xmlns:tt=\"urn:tt\" "
        "UtcTime=\"x\" PropertyOperation=\"Changed\"><tt:Data><tt:SimpleItem Name=\"IsMotion\" Value=\"true\"/>"
        "</tt:Data></tt:Message></w:Message></w:NotificationMessage></t:R></e:Body></e:Envelope>",
        ("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n13\r\n<e:Envelope xmlns:e\r\n40\r\n=\"http://www."
         "w3.org/2003/05/soap-envelope\"><e:Body><R/></e:Body>\r\nd\r\n</e:Envelope>\r\n0\r\n\r\n"),
        "<?xml version=\"1.0\"?><e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\" xmlns:a='u' "
        "b = \"x&amp;y\"c=\"1\"><e:Body><R/></e:Body></e:Envelope>",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" "
        "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"><env:Body>\n <tds:GetDeviceInformationResponse>"
        "<tds:Manufacturer>Fleet</tds:Manufacturer><tds:Model a='1' b=\"2\">F 1</tds:Model><tds:HardwareId/>"
        "</tds:GetDeviceInformationResponse>\n</env:Body></env:Envelope>\n",
    };
    for (const char *s : seeds) out->emplace_back(s, s + std::string(s).size());
    return out->size();
}
