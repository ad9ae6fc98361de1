// The SOAP reply reader on arbitrary bytes: the HTTP status and envelope
// split, the fault reader, and the record readers the operations run over
// a parsed reply (profiles, encoder settings, PullMessages alarms); and
// the bytes as a reply document, which must be TinyXML's parse of the same
// text whenever it is read.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <string>
#include <vector>

#include <tinyxml.h>

#include "soap/hxml.h"
#include "soap/tev.h"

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
    xmlDoc_t view{};
    if (hxml_build_xml_doc(reply.c_str(), &view) == 0) {
        const std::string safe = hxml_utf8_sanitize(reply.c_str(), strlen(reply.c_str()));
        TiXmlDocument ref;
        ref.SetTabSize(0);
        ref.Parse(safe.c_str(), nullptr, TIXML_ENCODING_UTF8);
        if (ref.Error()) abort();
        TiXmlPrinter mine, theirs;
        view.doc->Accept(&mine);
        ref.Accept(&theirs);
        if (strcmp(mine.CStr(), theirs.CStr()) != 0) abort();
    }
    hxml_free_doc(&view);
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
    };
    for (const char *s : seeds) out->emplace_back(s, s + std::string(s).size());
    return out->size();
}
