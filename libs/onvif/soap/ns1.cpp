/*
 * Sends ONVIF Media 2 requests and reads the answers into plain structs. OP_BEGIN clears resp and
 * builds the envelope, the ins helpers add the operation's children, one exchange leaves the
 * parsed answer in s->resp, and its elements are then read into resp. The request lives in the
 * soap context: soap_prepare keeps a body that is already there, so a context used again needs
 * ONVIF_RE_DIGEST_SOAP first, or the new operation lands beside the old one.
 */
#include "soap/ns1.h"

#include "soap/op_util.h"

int zksoap_call___ns1__GetProfiles(soap *s, const char *endpoint, const char *action, _ns1__GetProfiles *,
                                   _ns1__GetProfilesResponse *resp)
{
    // OP_BEGIN looks the operation up by __func__, so the function's name matters:
    // zksoap_call___ns1__GetProfiles gives the key "ns1:GetProfiles". Under a name the registry
    // lacks, the call returns -1 before anything is sent.
    OP_BEGIN("ns1:GetProfiles", nullptr);
    // Media 2 leaves the configurations out of the profiles unless a Type asks for them.
    ins(op, "ns1:Type", "All");
    int rc = soap_send_and_recv(s);
    // The code is passed on as it is, for example NVCERR_SERVER_BAD_CONTENT, where OP_EXCHANGE
    // would turn it into -1.
    if (rc < 0) return rc;
    TiXmlElement *first = hxml_get_element(s->resp.content, "Profiles");
    if (hxml_get_array_count_ignore_ns(first, "Profiles") <= 0) return -1;
    bool bad = false;
    resp->Profiles = hxml_read_array<ns1__MediaProfile>(s, first, "Profiles", &resp->__sizeProfiles,
                                                        [s, &bad](TiXmlElement *e, ns1__MediaProfile *p) {
                                                            // After the first profile that fails, the rest are
                                                            // skipped and the call returns -1, although
                                                            // resp->Profiles has been assigned by then.
                                                            if (!bad && hxml_get_media2_Profile(s, e, p) != 0) bad = true;
                                                        });
    return bad ? -1 : 0;
}

int zksoap_call___ns1__GetVideoEncoderConfigurations(soap *s, const char *endpoint, const char *action,
                                                     ns1__GetConfiguration *req,
                                                     _ns1__GetVideoEncoderConfigurationsResponse *resp)
{
    OP_BEGIN("ns1:GetVideoEncoderConfigurations", nullptr);
    // ins adds the element whatever its text, unlike ins_if, so both tokens appear in the request
    // even when req is null.
    ins(op, "ns1:ConfigurationToken", req && req->ConfigurationToken ? req->ConfigurationToken : "");
    ins(op, "ns1:ProfileToken", req && req->ProfileToken ? req->ProfileToken : "");
    OP_EXCHANGE(reply);
    TiXmlElement *first = hxml_get_element(reply, "Configurations");
    // An answer without configurations counts as a failure here, while the options call below
    // returns 0 for an answer without options.
    if (hxml_get_array_count_ignore_ns(first, "Configurations") <= 0) {
        ZKLOG("no video encoder configuration in the reply\n");
        return -1;
    }
    resp->Configurations = hxml_read_array<tt__VideoEncoder2Configuration>(
        s, first, "Configurations", &resp->__sizeConfigurations,
        [s](TiXmlElement *e, tt__VideoEncoder2Configuration *c) { hxml_get_dup_VideoEncoder2Configurations(s, e, c); });
    return 0;
}

int zksoap_call___ns1__GetVideoEncoderConfigurationOptions(soap *s, const char *endpoint, const char *action,
                                                           ns1__GetConfiguration *req,
                                                           _ns1__GetVideoEncoderConfigurationOptionsResponse *resp)
{
    OP_BEGIN("ns1:GetVideoEncoderConfigurationOptions", nullptr);
    ins(op, "ns1:ConfigurationToken", req && req->ConfigurationToken ? req->ConfigurationToken : "");
    ins(op, "ns1:ProfileToken", req && req->ProfileToken ? req->ProfileToken : "");
    OP_EXCHANGE(reply);
    resp->Options = hxml_read_array<tt__VideoEncoder2ConfigurationOptions>(
        s, hxml_get_element(reply, "Options"), "Options", &resp->__sizeOptions,
        [s](TiXmlElement *e, tt__VideoEncoder2ConfigurationOptions *o) {
            hxml_get_dup_VideoEncoder2ConfigurationsOptions(s, e, o);
        });
    return 0;
}

int zksoap_call___ns1__SetVideoEncoderConfiguration(soap *s, const char *endpoint, const char *action,
                                                    _ns1__SetVideoEncoderConfiguration *req, int *resp)
{
    OP_BEGIN("ns1:SetVideoEncoderConfiguration", nullptr);
    // Without a configuration the request still goes out, with an empty operation element.
    if (req && req->Configuration) {
        const tt__VideoEncoder2Configuration *c = req->Configuration;
        TiXmlElement *e = ins(op, "ns1:Configuration");
        if (c->token) e->SetAttribute("token", c->token);
        // GovLength is a pointer so that "not given" (null, no attribute) differs from a given 0.
        if (c->GovLength) e->SetAttribute("GovLength", *c->GovLength);
        if (c->Profile) e->SetAttribute("Profile", c->Profile);
        ins_if(e, "tt:Name", c->Name);
        ins_int(e, "tt:UseCount", c->UseCount);
        ins_if(e, "tt:Encoding", c->Encoding);
        if (c->Resolution) {
            TiXmlElement *r = ins(e, "tt:Resolution");
            ins_int(r, "tt:Width", c->Resolution->Width);
            ins_int(r, "tt:Height", c->Resolution->Height);
        }
        ins_float(e, "tt:Quality", c->Quality);
        // Inserted outside the test, so the element is present even when c->RateControl is null.
        TiXmlElement *rc = ins(e, "tt:RateControl", "");
        if (c->RateControl) {
            if (c->RateControl->ConstantBitRate)
                rc->SetAttribute("ConstantBitRate", hxml_bool_to_str(*c->RateControl->ConstantBitRate));
            // The cast drops any fraction: a limit of 29.97 would be sent as 29.
            ins_int(rc, "tt:FrameRateLimit", static_cast<int>(c->RateControl->FrameRateLimit));
            ins_int(rc, "tt:BitrateLimit", c->RateControl->BitrateLimit);
        }
        if (const tt__MulticastConfiguration *m = c->Multicast) {
            TiXmlElement *me = ins(e, "tt:Multicast");
            if (m->Address) {
                TiXmlElement *a = ins(me, "tt:Address");
                ins(a, "tt:Type", hxml_IPType_to_str(m->Address->Type));
                // Type 1 selects the IPv6 address and other values the IPv4 one; an address held
                // for the other family is not sent.
                if (m->Address->Type == 1)
                    ins_if(a, "tt:IPv6Address", m->Address->IPv6Address);
                else
                    ins_if(a, "tt:IPv4Address", m->Address->IPv4Address);
            }
            ins_int(me, "tt:Port", m->Port);
            ins_int(me, "tt:TTL", m->TTL);
            ins(me, "tt:AutoStart", hxml_bool_to_str(m->AutoStart));
        }
    }
    // The answer's content is not read: a SOAP fault already makes the exchange fail, so getting
    // past this line means the device accepted the request.
    OP_EXCHANGE(reply);
    return 0;
}

int zksoap_call___ns1__GetOSDs(soap *s, const char *endpoint, const char *action, _ns1__GetOSDs *,
                               _ns1__GetOSDsResponse *resp)
{
    OP_BEGIN("ns1:GetOSDs", nullptr);
    ins(op, "ns1:OSDToken", "");
    ins(op, "ns1:ConfigurationToken", "");
    OP_EXCHANGE(reply);
    // The result is 0 whatever was found, so callers go by __sizeOSDs.
    resp->OSDs = hxml_read_OSDs(s, hxml_get_element(reply, "OSDs"), &resp->__sizeOSDs);
    return 0;
}

int zksoap_call___ns1__SetOSD(soap *s, const char *endpoint, const char *action, _ns1__SetOSD *req, void *)
{
    // OP_BEGIN names resp and takes sizeof *resp, which the void pointer of this signature could
    // not give; being null, it is not cleared.
    int *resp = nullptr;
    OP_BEGIN("ns1:SetOSD", nullptr);
    if (req && req->OSD) soap_write_OSD(op, "ns1:OSD", req->OSD);
    OP_EXCHANGE(reply);
    return 0;
}

int zksoap_call___ns1__GetStreamUri(soap *s, const char *endpoint, const char *action, _ns1__GetStreamUri *req,
                                    _ns1__GetStreamUriResponse *resp)
{
    OP_BEGIN("ns1:GetStreamUri", nullptr);
    ins(op, "ns1:Protocol", req && req->Protocol ? req->Protocol : "RTSP");
    ins(op, "ns1:ProfileToken", req ? req->ProfileToken : nullptr);
    // Unlike the list calls, this one fails when there is no response element; a 0 still does not
    // promise a Uri, so callers check resp->Uri.
    OP_EXCHANGE_NEED(reply);
    resp->Uri = hxml_get_dup_str(s, reply, "Uri");
    return 0;
}
