#include "soap/trt.h"

#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <cctype>
#include <string>

#include "soap/op_util.h"
#include "soap/wsse.h"

TRT_OP(GetProfiles, _trt__GetProfilesResponse)
{
    (void)req;
    OP_BEGIN("trt:GetProfiles", "");
    int rc = soap_send_and_recv(s);
    if (rc < 0) return rc;
    TiXmlElement *reply = s->resp.content;
    if (!reply) return rc;
    resp->Profiles = hxml_read_array<tt__Profile>(s, hxml_get_element(reply, "Profiles"), "Profiles",
                                                  &resp->__sizeProfiles,
                                                  [s](TiXmlElement *e, tt__Profile *p) { hxml_get_Profile(s, e, p); });
    return 0;
}

TRT_OP(GetProfile, _trt__GetProfileResponse)
{
    OP_BEGIN("trt:GetProfile", nullptr);
    if (req) ins_if(op, "trt:ProfileToken", req->ProfileToken);
    OP_EXCHANGE_NEED(reply);
    TiXmlElement *p = hxml_get_element(reply, "Profile");
    if (!p) return 0;
    resp->Profile = soap_new_rec<tt__Profile>(s);
    if (resp->Profile) hxml_get_Profile(s, p, resp->Profile);
    return 0;
}

static int read_media_uri(soap *s, TiXmlElement *reply, tt__MediaUri **out)
{
    TiXmlElement *m = hxml_get_element(reply, "MediaUri");
    if (!m) return 0;
    tt__MediaUri *u = *out = soap_new_rec<tt__MediaUri>(s);
    if (!u) return 0;
    u->Uri = hxml_get_dup_str(s, m, "Uri");
    u->InvalidAfterConnect = hxml_get_bool(m, "InvalidAfterConnect");
    u->InvalidAfterReboot = hxml_get_bool(m, "InvalidAfterReboot");
    u->Timeout = hxml_get_duration(m, "Timeout");
    return 0;
}

TRT_OP(GetStreamUri, _trt__GetStreamUriResponse)
{
    OP_BEGIN("trt:GetStreamUri", nullptr);
    if (!req) return -1;
    if (const tt__StreamSetup *ss = req->StreamSetup) {
        TiXmlElement *e = ins(op, "trt:StreamSetup");
        ins(e, "tt:Stream", ss->Stream ? "RTP-Multicast" : "RTP-Unicast");
        if (ss->Transport) ins(ins(e, "tt:Transport"), "tt:Protocol", hxml_TransportProtocol_to_str(ss->Transport->Protocol));
    }
    ins_if(op, "trt:ProfileToken", req->ProfileToken);
    OP_EXCHANGE_NEED(reply);
    return read_media_uri(s, reply, &resp->MediaUri);
}

TRT_OP(GetSnapshotUri, _trt__GetSnapshotUriResponse)
{
    OP_BEGIN("trt:GetSnapshotUri", nullptr);
    ins(op, "trt:ProfileToken", req && req->ProfileToken ? req->ProfileToken : "");
    OP_EXCHANGE(reply);
    return read_media_uri(s, reply, &resp->MediaUri);
}

int zksoap_call___trt__GetSnapshotData(soap *s, const char *snapshot_uri, const char *authorization,
                                       _trt__GetSnapshotData *, _trt__GetSnapshotDataResponse *resp)
{
    if (!resp || !resp->picture) return -1;
    resp->picture->clear();
    if (soap_prepare(s, __func__, snapshot_uri, nullptr) < 0) {
        ZKLOG("zksoap_call___trt__GetSnapshotData soap_prepare error:%d\n", -1);
        return -1;
    }
    snprintf(s->authorization, sizeof s->authorization, "%s", authorization ? authorization : "");
    std::string out;
    int rc = soap_digest_send_and_recv(s, out);
    if (rc == 0 && out.empty()) rc = -1;
    if (rc == 0 || rc == NVCERR_HTTP_UNAUTHORIZED) *resp->picture = out;
    return rc == 0 || rc == NVCERR_HTTP_UNAUTHORIZED ? rc : -1;
}

int ovf_get_snapshot(soap *s, const char *snapshot_uri, const char *device_host, const char *user,
                     const char *password, std::string &picture)
{
    if (!s || !snapshot_uri || !device_host) return -1;
    if (soap_prepare(s, "zksoap_call___trt__GetSnapshotData", snapshot_uri, nullptr) < 0) return -1;
    if (strcmp(s->host, device_host) != 0) {
        soap_set_self_err(s, NVCERR_OPERATION_REFUSED, "snapshot URI names another host than the device");
        ZKLOG("snapshot URI host %s is not the device %s: refused\n", s->host, device_host);
        return -1;
    }
    _trt__GetSnapshotData req{};
    _trt__GetSnapshotDataResponse resp{};
    resp.picture = &picture;
    int rc = zksoap_call___trt__GetSnapshotData(s, snapshot_uri, nullptr, &req, &resp);
    if (rc != NVCERR_HTTP_UNAUTHORIZED) return rc;
    std::string answer = http_digest_answer(picture, user ? user : "", password ? password : "", "GET", s->path);
    picture.clear();
    if (answer.empty() || answer.size() >= sizeof s->authorization) return NVCERR_WRONG_PASSWD;
    rc = zksoap_call___trt__GetSnapshotData(s, snapshot_uri, answer.c_str(), &req, &resp);
    std::fill(answer.begin(), answer.end(), '\0');
    memset(s->authorization, 0, sizeof s->authorization);
    if (rc == NVCERR_HTTP_UNAUTHORIZED) {
        picture.clear();
        return NVCERR_WRONG_PASSWD;
    }
    return rc;
}

TRT_OP(GetVideoSources, _trt__GetVideoSourcesResponse)
{
    (void)req;
    OP_BEGIN("trt:GetVideoSources", "");
    OP_EXCHANGE_NEED(reply);
    TiXmlElement *first = hxml_get_element(reply, "VideoSources");
    int n = hxml_get_array_count_ignore_ns(first, "VideoSources");
    if (n <= 0) return -1;
    bool bad = false;
    resp->VideoSources = hxml_read_array<tt__VideoSource>(s, first, "VideoSources", &resp->__sizeVideoSources,
                                                          [s, &bad](TiXmlElement *e, tt__VideoSource *v) {
                                                              if (hxml_get_VideoSource(s, e, v) != 0) bad = true;
                                                          });
    return bad ? -1 : 0;
}

TRT_OP(GetVideoEncoderConfiguration, _trt__GetVideoEncoderConfigurationResponse)
{
    OP_BEGIN("trt:GetVideoEncoderConfiguration", nullptr);
    if (req) ins_if(op, "trt:ConfigurationToken", req->ConfigurationToken);
    OP_EXCHANGE_NEED(reply);
    resp->Configuration = hxml_get_dup_VideoEncoderConfiguration(s, hxml_get_element(reply, "Configuration"));
    return 0;
}

TRT_OP(GetVideoEncoderConfigurationOptions, _trt__GetVideoEncoderConfigurationOptionsResponse)
{
    OP_BEGIN("trt:GetVideoEncoderConfigurationOptions", nullptr);
    if (req) {
        ins_if(op, "trt:ConfigurationToken", req->ConfigurationToken);
        ins_if(op, "trt:ProfileToken", req->ProfileToken);
    }
    OP_EXCHANGE_NEED(reply);
    TiXmlElement *o = hxml_get_element(reply, "Options");
    if (!o) return 0;
    auto *opt = resp->Options = soap_new_rec<tt__VideoEncoderConfigurationOptions>(s);
    if (!opt) return 0;
    opt->QualityRange = hxml_get_dup_IntRange(s, hxml_get_element(o, "QualityRange"));
    TiXmlElement *h = hxml_get_element(o, "H264");
    if (!h) return 0;
    auto *h264 = opt->H264 = soap_new_rec<tt__H264Options>(s);
    if (!h264) return 0;
    h264->ResolutionsAvailable = hxml_get_dup_VideoResolution2Array(s, hxml_get_element(h, "ResolutionsAvailable"),
                                                                    "ResolutionsAvailable",
                                                                    &h264->__sizeResolutionsAvailable);
    h264->GovLengthRange = hxml_get_dup_IntRange(s, hxml_get_element(h, "GovLengthRange"));
    h264->FrameRateRange = hxml_get_dup_IntRange(s, hxml_get_element(h, "FrameRateRange"));
    h264->EncodingIntervalRange = hxml_get_dup_IntRange(s, hxml_get_element(h, "EncodingIntervalRange"));
    return 0;
}

TRT_OP(SetVideoEncoderConfiguration, _trt__Empty)
{
    OP_BEGIN("trt:SetVideoEncoderConfiguration", nullptr);
    if (!req) return -1;
    if (const tt__VideoEncoderConfiguration *c = req->Configuration) {
        TiXmlElement *e = ins(op, "trt:Configuration");
        if (c->token) e->SetAttribute("token", c->token);
        ins_if(e, "tt:Name", c->Name);
        ins_int(e, "tt:UseCount", c->UseCount);
        ins(e, "tt:Encoding", hxml_VideoEncoding_to_str(c->Encoding));
        if (c->Resolution) {
            TiXmlElement *r = ins(e, "tt:Resolution");
            ins_int(r, "tt:Width", c->Resolution->Width);
            ins_int(r, "tt:Height", c->Resolution->Height);
        }
        ins_float(e, "tt:Quality", c->Quality);
        if (c->RateControl) {
            TiXmlElement *r = ins(e, "tt:RateControl");
            ins_int(r, "tt:FrameRateLimit", c->RateControl->FrameRateLimit);
            ins_int(r, "tt:EncodingInterval", c->RateControl->EncodingInterval);
            ins_int(r, "tt:BitrateLimit", c->RateControl->BitrateLimit);
        }
        if (c->H264) {
            TiXmlElement *h = ins(e, "tt:H264");
            ins_int(h, "tt:GovLength", c->H264->GovLength);
            ins(h, "tt:H264Profile", hxml_H264Profile_to_str(c->H264->H264Profile));
        }
        if (const tt__MulticastConfiguration *m = c->Multicast) {
            TiXmlElement *me = ins(e, "tt:Multicast");
            if (m->Address) {
                TiXmlElement *a = ins(me, "tt:Address");
                ins(a, "tt:Type", hxml_IPType_to_str(m->Address->Type));
                if (m->Address->Type == 1)
                    ins_if(a, "tt:IPv6Address", m->Address->IPv6Address);
                else
                    ins_if(a, "tt:IPv4Address", m->Address->IPv4Address);
            }
            ins_int(me, "tt:Port", m->Port);
            ins_int(me, "tt:TTL", m->TTL);
            ins(me, "tt:AutoStart", hxml_bool_to_str(m->AutoStart));
        }
        char b[64];
        ins(e, "tt:SessionTimeout", hxml_duration_to_str(c->SessionTimeout, b, sizeof b));
    }
    ins(op, "trt:ForcePersistence", hxml_bool_to_str(req->ForcePersistence));
    OP_EXCHANGE(reply);
    return 0;
}

TRT_OP(GetAudioEncoderConfiguration, _trt__GetAudioEncoderConfigurationResponse)
{
    OP_BEGIN("trt:GetAudioEncoderConfiguration", nullptr);
    ins(op, "trt:ConfigurationToken", req ? req->ConfigurationToken : nullptr);
    OP_EXCHANGE(reply);
    TiXmlElement *c = hxml_get_element(reply, "Configuration");
    if (!c) return 0;
    auto *a = resp->Configuration = soap_new_rec<tt__AudioEncoderConfiguration>(s);
    if (!a) return 0;
    a->Name = hxml_get_dup_str(s, c, "Name");
    a->UseCount = hxml_get_int(c, "UseCount");
    a->token = hxml_get_dup_attr(s, c, "token");
    a->Encoding = hxml_get_enum__tt__AudioEncoding(c, "Encoding");
    a->Bitrate = hxml_get_int(c, "Bitrate");
    a->SampleRate = hxml_get_int(c, "SampleRate");
    return 0;
}

static float *attr_float_dup(soap *s, TiXmlElement *e, const char *name)
{
    const char *v = hxml_get_attr(e, name);
    if (!v) return nullptr;
    float *f = soap_new_rec<float>(s);
    if (f) sscanf(v, "%f", f);
    return f;
}

tt__OSDConfiguration *hxml_read_OSDs(soap *s, TiXmlElement *first, int *count)
{
    return hxml_read_array<tt__OSDConfiguration>(s, first, "OSDs", count, [s](TiXmlElement *e, tt__OSDConfiguration *o) {
        o->token = hxml_get_dup_attr(s, e, "token");
        o->Type = hxml_get_enum__tt__OSDType(e, "Type");
        if (const char *ref = hxml_get_value(e, "VideoSourceConfigurationToken")) {
            if ((o->VideoSourceConfigurationToken = soap_new_rec<tt__OSDReference>(s)))
                o->VideoSourceConfigurationToken->token = soap_strdup(s, ref);
        }
        if (TiXmlElement *t = hxml_get_element(e, "TextString")) {
            if ((o->TextString = soap_new_rec<tt__OSDTextConfiguration>(s))) {
                o->TextString->Type = hxml_get_dup_str(s, t, "Type");
                o->TextString->DateFormat = hxml_get_dup_str(s, t, "DateFormat");
                o->TextString->TimeFormat = hxml_get_dup_str(s, t, "TimeFormat");
                o->TextString->PlainText = hxml_get_dup_str(s, t, "PlainText");
            }
        }
        if (TiXmlElement *p = hxml_get_element(e, "Position")) {
            if ((o->Position = soap_new_rec<tt__OSDPosConfiguration>(s))) {
                o->Position->Type = hxml_get_dup_str(s, p, "Type");
                TiXmlElement *pos = hxml_get_element(p, "Pos");
                if (o->Position->Type && strcmp(o->Position->Type, "Custom") == 0 && pos &&
                    (o->Position->Pos = soap_new_rec<tt__Vector>(s))) {
                    o->Position->Pos->x = attr_float_dup(s, pos, "x");
                    o->Position->Pos->y = attr_float_dup(s, pos, "y");
                }
            }
        }
    });
}

TRT_OP(GetOSDs, _trt__GetOSDsResponse)
{
    OP_BEGIN("trt:GetOSDs", nullptr);
    ins(op, "trt:ConfigurationToken", req ? req->ConfigurationToken : nullptr);
    OP_EXCHANGE(reply);
    resp->OSDs = hxml_read_OSDs(s, hxml_get_element(reply, "OSDs"), &resp->__sizeOSDs);
    return 0;
}

void soap_write_OSD(TiXmlElement *op, const char *name, const tt__OSDConfiguration *o)
{
    TiXmlElement *e = ins(op, name);
    if (!e) return;
    if (o->token) e->SetAttribute("token", o->token);
    if (o->VideoSourceConfigurationToken)
        ins_if(e, "tt:VideoSourceConfigurationToken", o->VideoSourceConfigurationToken->token);
    ins(e, "tt:Type", hxml_OSDType_to_str(o->Type));
    if (o->Position) {
        TiXmlElement *p = ins(e, "tt:Position");
        ins_if(p, "tt:Type", o->Position->Type);
        if (o->Position->Pos && o->Position->Pos->x && o->Position->Pos->y) {
            TiXmlElement *pos = ins(p, "tt:Pos");
            attr_float(pos, "x", *o->Position->Pos->x);
            attr_float(pos, "y", *o->Position->Pos->y);
        }
    }
    if (const tt__OSDTextConfiguration *t = o->TextString) {
        TiXmlElement *te = ins(e, "tt:TextString");
        ins_if(te, "tt:Type", t->Type);
        ins_if(te, "tt:DateFormat", t->DateFormat);
        ins_if(te, "tt:TimeFormat", t->TimeFormat);
        if (t->FontSize) ins_int(te, "tt:FontSize", *t->FontSize);
        ins_if(te, "tt:PlainText", t->PlainText);
    }
}

TRT_OP(SetOSD, _trt__Empty)
{
    OP_BEGIN("trt:SetOSD", nullptr);
    if (req && req->OSD) soap_write_OSD(op, "trt:OSD", req->OSD);
    OP_EXCHANGE(reply);
    return 0;
}

TRT_OP(CreateOSD, _trt__Empty)
{
    OP_BEGIN("trt:CreateOSD", nullptr);
    if (!req || !req->OSD || !req->OSD->Position || !req->OSD->TextString) {
        soap_set_self_err(s, NVCERR_BADPARAM, "CreateOSD needs a position and a text");
        return -1;
    }
    const tt__OSDConfiguration *o = req->OSD;
    TiXmlElement *e = ins(op, "trt:OSD");
    e->SetAttribute("token", "");
    if (o->VideoSourceConfigurationToken)
        ins_if(e, "tt:VideoSourceConfigurationToken", o->VideoSourceConfigurationToken->token);
    ins(e, "tt:Type", "Text");
    TiXmlElement *p = ins(e, "tt:Position");
    if (o->Position->Type && *o->Position->Type) {
        ins(p, "tt:Type", o->Position->Type);
    } else {
        ins(p, "tt:Type", "Custom");
        TiXmlElement *pos = ins(p, "tt:Pos");
        pos->SetAttribute("x", "0.4");
        pos->SetAttribute("y", "-0.9");
    }
    TiXmlElement *t = ins(e, "tt:TextString");
    const char *type = o->TextString->Type ? o->TextString->Type : "";
    ins(t, "tt:Type", type);
    if (strcmp(type, "Plain") == 0) {
        ins(t, "tt:PlainText", o->TextString->PlainText ? o->TextString->PlainText : "");
    } else if (strcmp(type, "DateAndTime") == 0) {
        ins(t, "tt:DateFormat", "yyyy/MM/dd");
        ins(t, "tt:TimeFormat", "HH:mm:ss");
    }
    OP_EXCHANGE(reply);
    return 0;
}

TRT_OP(DeleteOSD, _trt__Empty)
{
    OP_BEGIN("trt:DeleteOSD", nullptr);
    ins(op, "trt:OSDToken", req ? req->OSDToken : nullptr);
    OP_EXCHANGE(reply);
    return 0;
}

TRT_OP(SetSynchronizationPoint, _trt__Empty)
{
    OP_BEGIN("trt:SetSynchronizationPoint", nullptr);
    ins(op, "trt:ProfileToken", req ? req->ProfileToken : nullptr);
    OP_EXCHANGE(reply);
    return 0;
}

TRT_OP(GetOSD, _trt__GetOSDResponse)
{
    OP_BEGIN("trt:GetOSD", nullptr);
    if (req) ins_if(op, "trt:OSDToken", req->OSDToken);
    OP_EXCHANGE_NEED(reply);
    TiXmlElement *e = hxml_get_element(reply, "OSD");
    if (!e) return 0;
    auto *o = resp->OSD = soap_new_rec<tt__OSDConfiguration>(s);
    if (!o) return 0;
    o->token = hxml_get_dup_attr(s, e, "token");
    o->Type = hxml_get_enum__tt__OSDType(e, "Type");
    if (TiXmlElement *p = hxml_get_element(e, "Position")) {
        if ((o->Position = soap_new_rec<tt__OSDPosConfiguration>(s))) {
            o->Position->Type = hxml_get_dup_str(s, p, "Type");
            if (TiXmlElement *pos = hxml_get_element(p, "Pos")) {
                if ((o->Position->Pos = soap_new_rec<tt__Vector>(s))) {
                    o->Position->Pos->x = attr_float_dup(s, pos, "x");
                    o->Position->Pos->y = attr_float_dup(s, pos, "y");
                }
            }
        }
    }
    if (TiXmlElement *t = hxml_get_element(e, "TextString")) {
        if (auto *ts = o->TextString = soap_new_rec<tt__OSDTextConfiguration>(s)) {
            ts->Type = hxml_get_dup_str(s, t, "Type");
            ts->DateFormat = hxml_get_dup_str(s, t, "DateFormat");
            ts->TimeFormat = hxml_get_dup_str(s, t, "TimeFormat");
            ts->FontSize = hxml_get_dup_Int(s, t, "FontSize");
            ts->PlainText = hxml_get_dup_str(s, t, "PlainText");
        }
    }
    return 0;
}

TRT_OP(GetOSDOptions, _trt__Empty)
{
    (void)req;
    OP_BEGIN("trt:GetOSDOptions", nullptr);
    ins(op, "trt:ConfigurationToken", "");
    OP_EXCHANGE(reply);
    return 0;
}

static tt__IntList *int_list(soap *s, TiXmlElement *list)
{
    if (!list) return nullptr;
    auto *l = soap_new_rec<tt__IntList>(s);
    if (!l) return nullptr;
    l->Items = hxml_read_array<int>(s, hxml_get_element(list, "Items"), "Items", &l->__sizeItems,
                                    [](TiXmlElement *e, int *v) { *v = hxml_text(e) ? atoi(hxml_text(e)) : 0; });
    return l;
}

TRT_OP(GetAudioEncoderConfigurationOptions, _trt__GetAudioEncoderConfigurationOptionsResponse)
{
    OP_BEGIN("trt:GetAudioEncoderConfigurationOptions", nullptr);
    if (req) {
        ins_if(op, "trt:ConfigurationToken", req->ConfigurationToken);
        ins_if(op, "trt:ProfileToken", req->ProfileToken);
    }
    OP_EXCHANGE(reply);
    TiXmlElement *outer = hxml_get_element(reply, "Options");
    if (!outer) return -1;
    auto *o = resp->Options = soap_new_rec<tt__AudioEncoderConfigurationOptions>(s);
    if (!o) return 0;
    o->Options = hxml_read_array<tt__AudioEncoderConfigurationOption>(
        s, hxml_get_element(outer, "Options"), "Options", &o->__sizeOptions,
        [s](TiXmlElement *e, tt__AudioEncoderConfigurationOption *a) {
            a->Encoding = hxml_get_enum__tt__AudioEncoding(e, "Encoding");
            TiXmlElement *br = hxml_get_element(e, "BitrateList");
            if (!br) return;
            a->BitrateList = int_list(s, br);
            a->SampleRateList = int_list(s, hxml_get_element(e, "SampleRateList"));
        });
    return 0;
}
