#include "soap/tse.h"

#include <cstdio>
#include <ctime>
#include <string>
#include <utility>

#include "soap/devinfo.h"
#include "soap/op_util.h"

int64_t tse_read_time(const char *text)
{
    int y, mo, d, h, mi, se;
    if (!text || sscanf(text, "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &se) != 6) return 0;
    if (y < 1970 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 || se > 60)
        return 0;
    return ovf_mkgmtime(static_cast<uint32_t>(y), static_cast<uint32_t>(mo), static_cast<uint32_t>(d),
                        static_cast<uint32_t>(h), static_cast<uint32_t>(mi), static_cast<uint32_t>(se));
}

static int64_t *dup_time(soap *s, const char *text)
{
    int64_t *t = soap_new_rec<int64_t>(s);
    if (t) *t = tse_read_time(text);
    return t;
}

int zksoap_call___tse__FindRecordings(soap *s, const char *endpoint, const char *action, _tse__FindRecordings *req,
                                      _tse__FindRecordingsResponse *resp)
{
    OP_BEGIN("tse:FindRecordings", nullptr);
    if (!req || !req->MaxMatches) return -1;
    ins(op, "tse:Scope");
    ins_int(op, "tse:MaxMatches", *req->MaxMatches);
    char b[32];
    ins(op, "tse:KeepAliveTime", hxml_duration_to_str(req->KeepAliveTime, b, sizeof b));
    OP_EXCHANGE(reply);
    resp->SearchToken = hxml_get_dup_str(s, reply, "SearchToken");
    return 0;
}

int zksoap_call___tse__GetRecordingSearchResults(soap *s, const char *endpoint, const char *action,
                                                 _tse__GetRecordingSearchResults *req,
                                                 _tse__GetRecordingSearchResultsResponse *resp)
{
    OP_BEGIN("tse:GetRecordingSearchResults", nullptr);
    if (!req || !req->MinResults || !req->MaxResults || !req->WaitTime) return -1;
    ins(op, "tse:SearchToken", req->SearchToken);
    ins_int(op, "tse:MinResults", *req->MinResults);
    ins_int(op, "tse:MaxResults", *req->MaxResults);
    char b[32];
    ins(op, "tse:WaitTime", hxml_duration_to_str(*req->WaitTime, b, sizeof b));
    OP_EXCHANGE(reply);
    auto *rl = resp->ResultList = soap_new_rec<tt__FindRecordingResultList>(s);
    TiXmlElement *list = hxml_get_element(reply, "ResultList");
    TiXmlElement *first = hxml_get_element(list, "RecordingInformation");
    if (!rl || !first) return 0;
    const char *state = hxml_get_value(list, "SearchState");
    rl->SearchState = state && strcmp(state, "Completed") == 0 ? 2 : 0;
    rl->RecordingInformation = hxml_read_array<tt__RecordingInformation>(
        s, first, "RecordingInformation", &rl->__sizeRecordingInformation,
        [s](TiXmlElement *e, tt__RecordingInformation *r) {
            r->RecordingToken = hxml_get_dup_str(s, e, "RecordingToken");
            r->EarliestRecording = dup_time(s, hxml_get_value(e, "EarliestRecording"));
            r->LatestRecording = dup_time(s, hxml_get_value(e, "LatestRecording"));
        });
    return 0;
}

int zksoap_call___tse__GetRecordingSummary(soap *s, const char *endpoint, const char *action,
                                           _tse__GetRecordingSummary *, _tse__GetRecordingSummaryResponse *resp)
{
    OP_BEGIN("tse:GetRecordingSummary", nullptr);
    OP_EXCHANGE(reply);
    TiXmlElement *sum = hxml_get_element(reply, "Summary");
    if (!sum) return 0;
    auto *r = resp->Summary = soap_new_rec<tt__RecordingSummary>(s);
    if (!r) return 0;
    r->NumberRecordings = hxml_get_int(sum, "NumberRecordings");
    r->DataFrom = tse_read_time(hxml_get_value(sum, "DataFrom"));
    r->DataUntil = tse_read_time(hxml_get_value(sum, "DataUntil"));
    return 0;
}

int zksoap_call___tse__FindEvents(soap *s, const char *endpoint, const char *action, _tse__FindEvents *req,
                                  _tse__FindEventsResponse *resp)
{
    OP_BEGIN("tse:FindEvents", nullptr);
    if (!req || !req->StartPoint || !req->EndPoint) return -1;
    for (auto pair : {std::make_pair("tse:StartPoint", *req->StartPoint), std::make_pair("tse:EndPoint", *req->EndPoint)}) {
        time_t t = static_cast<time_t>(pair.second);
        struct tm g;
        char b[50];
        gmtime_r(&t, &g);
        snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02dZ", g.tm_year + 1900, g.tm_mon + 1, g.tm_mday, g.tm_hour,
                 g.tm_min, g.tm_sec);
        ins(op, pair.first, b);
    }
    ins(ins(ins(op, "tse:Scope"), "tt:IncludedSources"), "tt:Token",
        req->SourceToken && *req->SourceToken ? req->SourceToken : "VideoSource_1");
    ins(op, "tse:SearchFilter", "");
    ins(op, "tse:IncludeStartState", "false");
    ins(op, "tse:KeepAliveTime", "PT0H0M10S");
    OP_EXCHANGE(reply);
    resp->SearchToken = hxml_get_dup_str(s, reply, "SearchToken");
    return 0;
}

int zksoap_call___tse__GetEventSearchResults(soap *s, const char *endpoint, const char *action,
                                             _tse__GetEventSearchResults *req,
                                             _tse__GetEventSearchResultsResponse *resp)
{
    OP_BEGIN("tse:GetEventSearchResults", nullptr);
    ins(op, "tse:SearchToken", req ? req->SearchToken : nullptr);
    ins(op, "tse:MaxResults", "256");
    OP_EXCHANGE(reply);
    auto *rl = resp->ResultList = soap_new_rec<tt__FindEventResultList>(s);
    TiXmlElement *list = hxml_get_element(reply, "ResultList");
    if (!rl || !list) return 0;
    const char *state = hxml_get_value(list, "SearchState");
    rl->SearchState = !state ? 0 : strcmp(state, "Completed") == 0 ? 2 : strcmp(state, "Searching") == 0 ? 1 : 0;
    TiXmlElement *first = hxml_get_element(list, "Result");
    int n = hxml_get_array_count_ignore_ns(first, "Result");
    if (n > kXmlMaxArray) n = kXmlMaxArray;
    if (n <= 0) return 0;
    rl->Result = soap_new_rec<tt__FindEventResult>(s, static_cast<size_t>(n));
    if (!rl->Result) return 0;
    for (int i = 0; i < n; ++i) {
        TiXmlElement *r = hxml_get_array_item_ignore_ns(first, i, "Result");
        TiXmlElement *item = hxml_get_element__va(r, "Event", "Message", "Message", "Data", "SimpleItem", nullptr);
        const char *name = hxml_get_attr(item, "Name");
        if (!name || strcmp(name, "IsRecording") != 0) continue;
        tt__FindEventResult &e = rl->Result[rl->__sizeResult++];
        e.RecordingToken = hxml_get_dup_str(s, r, "RecordingToken");
        e.TrackToken = hxml_get_dup_str(s, r, "TrackToken");
        e.Time = tse_read_time(hxml_get_value(r, "Time"));
        e.Value = hxml_get_dup_attr(s, item, "Value");
    }
    return 0;
}

int zksoap_call___trp__GetReplayUri(soap *s, const char *endpoint, const char *action, _trp__GetReplayUri *req,
                                    _trp__GetReplayUriResponse *resp)
{
    OP_BEGIN("trp:GetReplayUri", nullptr);
    TiXmlElement *ss = ins(op, "trp:StreamSetup");
    ins(ss, "tt:Stream", "RTP-Unicast");
    ins(ins(ss, "tt:Transport"), "tt:Protocol", "UDP");
    ins(op, "trp:RecordingToken", req ? req->RecordingToken : nullptr);
    OP_EXCHANGE(reply);
    resp->Uri = hxml_get_dup_str(s, reply, "Uri");
    return 0;
}

void tse_events_to_segments(const std::list<RecordingsInfo_t> &events, std::list<FileRecordingsInfo_t> &out)
{
    FileRecordingsInfo_t seg{};
    bool first = true;
    for (const RecordingsInfo_t &ev : events) {
        if (ev.recording) {
            seg.start = seg.end = ev.time;
            snprintf(seg.token, sizeof seg.token, "%s", ev.token);
        } else {
            if (first) {
                seg.start = ev.time;
                snprintf(seg.token, sizeof seg.token, "%s", ev.token);
            }
            seg.end = ev.time;
            out.push_back(seg);
        }
        first = false;
    }
}

int NvcRecord::findRecordings(int64_t *, int64_t *, int, char *, size_t) { return NVCERR_FUNC_NOT_SUPPORT; }
int NvcRecord::findRecordingsEx(int64_t, int64_t, int, char *, size_t, std::list<FileRecordingsInfo_t> &)
{
    return NVCERR_FUNC_NOT_SUPPORT;
}

OvfNvcRecord::OvfNvcRecord(ovfTargetInfo_s *target, const char *search_addr, const char *source_token)
    : m_target(target)
{
    snprintf(m_addr, sizeof m_addr, "%s", search_addr ? search_addr : "");
    snprintf(m_source, sizeof m_source, "%s", source_token ? source_token : "");
}

static int report(soap *s, const char *func)
{
    NvcError::getObject()->setErr(s->error, s->fault_string);
    zk_log(func, "soap error: %d, errnum: %d, %s, %s\n", s->error, s->errnum, s->fault_code ? s->fault_code : "",
           s->fault_string ? s->fault_string : "");
    return ovf_err_convert(s);
}

int OvfNvcRecord::findRecordings(int64_t *start, int64_t *end, int, char *token, size_t token_size)
{
    NvcError::getObject()->clearError();
    soap *s = ONVIF_ENTER_SOAP(m_target);
    if (!s) return NVCERR_NO_FREE_RESOURCE;
    int max = 100;
    _tse__FindRecordings req{&max, 10};
    _tse__FindRecordingsResponse resp{};
    int rc = zksoap_call___tse__FindRecordings(s, m_addr, nullptr, &req, &resp);
    if (rc != 0 || s->error || !resp.SearchToken) {
        rc = rc != 0 || s->error ? report(s, __func__) : -1;
        ONVIF_LEAVE_SOAP(m_target, s);
        return rc;
    }
    ONVIF_RE_DIGEST_SOAP(s, m_target);
    int one = 1;
    int64_t wait = 10;
    _tse__GetRecordingSearchResults gr{resp.SearchToken, &one, &max, &wait};
    _tse__GetRecordingSearchResultsResponse grr{};
    rc = zksoap_call___tse__GetRecordingSearchResults(s, m_addr, nullptr, &gr, &grr);
    if (rc != 0 || s->error) {
        rc = report(s, __func__);
    } else if (!grr.ResultList || grr.ResultList->__sizeRecordingInformation < 1) {
        rc = -1;
    } else {
        const tt__RecordingInformation &ri = grr.ResultList->RecordingInformation[0];
        if (token && token_size) snprintf(token, token_size, "%s", ri.RecordingToken ? ri.RecordingToken : "");
        if (start && ri.EarliestRecording) *start = *ri.EarliestRecording;
        if (end && ri.LatestRecording) *end = *ri.LatestRecording;
        rc = 0;
    }
    ONVIF_LEAVE_SOAP(m_target, s);
    return rc;
}

int OvfNvcRecord::findRecordingsEx(int64_t start, int64_t end, int passes, char *token, size_t token_size,
                                   std::list<FileRecordingsInfo_t> &out)
{
    NvcError::getObject()->clearError();
    soap *s = ONVIF_ENTER_SOAP(m_target);
    if (!s) return NVCERR_NO_FREE_RESOURCE;
    _tse__FindEvents fe{&start, &end, m_source};
    _tse__FindEventsResponse fr{};
    int rc = zksoap_call___tse__FindEvents(s, m_addr, nullptr, &fe, &fr);
    if (rc != 0 || s->error || !fr.SearchToken) {
        rc = rc != 0 || s->error ? report(s, __func__) : -1;
        ONVIF_LEAVE_SOAP(m_target, s);
        return rc;
    }
    std::string search = fr.SearchToken;
    std::list<RecordingsInfo_t> events;
    int left = passes > 0 ? passes : 1;
    uint64_t t0 = Ovf_Comm_GetMs();
    bool found = false;
    // At most kXmlMaxArray events per pass and a bounded number of passes.
    while (left-- > 0) {
        ONVIF_RE_DIGEST_SOAP(s, m_target);
        _tse__GetEventSearchResults gr{search.data()};
        _tse__GetEventSearchResultsResponse grr{};
        rc = zksoap_call___tse__GetEventSearchResults(s, m_addr, nullptr, &gr, &grr);
        if (rc != 0 || s->error) {
            if (found) break;
            rc = report(s, __func__);
            ONVIF_LEAVE_SOAP(m_target, s);
            return rc;
        }
        bool any = false;
        for (int i = 0; grr.ResultList && i < grr.ResultList->__sizeResult; ++i) {
            const tt__FindEventResult &r = grr.ResultList->Result[i];
            RecordingsInfo_t ev{};
            ev.time = r.Time;
            ev.recording = r.Value && strcmp(r.Value, "true") == 0;
            snprintf(ev.token, sizeof ev.token, "%s", r.RecordingToken ? r.RecordingToken : "");
            if (token && token_size) snprintf(token, token_size, "%s", ev.token);
            events.push_back(ev);
            any = found = true;
        }
        if (!any || (grr.ResultList && grr.ResultList->SearchState == 2) || Ovf_Comm_GetMs() - t0 > 10000) break;
    }
    ONVIF_LEAVE_SOAP(m_target, s);
    tse_events_to_segments(events, out);
    return 0;
}

int OvfNvcRecord::getRecordingSummary(int &count, int64_t &from, int64_t &until)
{
    NvcError::getObject()->clearError();
    soap *s = ONVIF_ENTER_SOAP(m_target);
    if (!s) return NVCERR_NO_FREE_RESOURCE;
    _tse__GetRecordingSummary req{};
    _tse__GetRecordingSummaryResponse resp{};
    int rc = zksoap_call___tse__GetRecordingSummary(s, m_addr, nullptr, &req, &resp);
    if (rc != 0 || s->error) {
        rc = report(s, __func__);
    } else if (!resp.Summary) {
        rc = -1;
    } else {
        count = resp.Summary->NumberRecordings;
        from = resp.Summary->DataFrom;
        until = resp.Summary->DataUntil;
    }
    ONVIF_LEAVE_SOAP(m_target, s);
    return rc;
}
