// Recordings kept on a camera's own storage: the search service (prefix
// tse) by recordings and by recording events, the replay URI (prefix trp),
// and the recording-search objects NvcRecord / OvfNvcRecord that turn the
// events into recorded segments.  Token texts are bounded (127
// characters); result lists hold at most kXmlMaxArray entries per reply.
#pragma once

#include <cstdint>
#include <list>

#include "soap/hxml.h"

struct _tse__FindRecordings {
    int *MaxMatches;
    int64_t KeepAliveTime;
};
struct _tse__FindRecordingsResponse {
    char *SearchToken;
};
struct _tse__GetRecordingSearchResults {
    char *SearchToken;
    int *MinResults, *MaxResults;
    int64_t *WaitTime;
};
struct tt__RecordingInformation {
    char *RecordingToken;
    int64_t *EarliestRecording;
    int64_t *LatestRecording;
};
struct tt__FindRecordingResultList {
    int SearchState;  // Searching 1, Completed 2
    int __sizeRecordingInformation;
    tt__RecordingInformation *RecordingInformation;
};
struct _tse__GetRecordingSearchResultsResponse {
    tt__FindRecordingResultList *ResultList;
};
struct _tse__GetRecordingSummary {
    int unused;
};
struct tt__RecordingSummary {
    int64_t DataFrom, DataUntil;
    int NumberRecordings;
};
struct _tse__GetRecordingSummaryResponse {
    tt__RecordingSummary *Summary;
};
struct _tse__FindEvents {
    int64_t *StartPoint, *EndPoint;
    const char *SourceToken;  // the channel's own video source
};
struct _tse__FindEventsResponse {
    char *SearchToken;
};
struct _tse__GetEventSearchResults {
    char *SearchToken;
};
struct tt__FindEventResult {
    char *RecordingToken;
    char *TrackToken;
    int64_t Time;
    char *Value;
};
struct tt__FindEventResultList {
    int SearchState;
    int __sizeResult;
    tt__FindEventResult *Result;
};
struct _tse__GetEventSearchResultsResponse {
    tt__FindEventResultList *ResultList;
};
struct _trp__GetReplayUri {
    void *StreamSetup;
    char *RecordingToken;
};
struct _trp__GetReplayUriResponse {
    char *Uri;
};

int zksoap_call___tse__FindRecordings(soap *, const char *, const char *, _tse__FindRecordings *,
                                      _tse__FindRecordingsResponse *);
int zksoap_call___tse__GetRecordingSearchResults(soap *, const char *, const char *, _tse__GetRecordingSearchResults *,
                                                 _tse__GetRecordingSearchResultsResponse *);
int zksoap_call___tse__GetRecordingSummary(soap *, const char *, const char *, _tse__GetRecordingSummary *,
                                           _tse__GetRecordingSummaryResponse *);
int zksoap_call___tse__FindEvents(soap *, const char *, const char *, _tse__FindEvents *, _tse__FindEventsResponse *);
int zksoap_call___tse__GetEventSearchResults(soap *, const char *, const char *, _tse__GetEventSearchResults *,
                                             _tse__GetEventSearchResultsResponse *);
int zksoap_call___trp__GetReplayUri(soap *, const char *, const char *, _trp__GetReplayUri *,
                                    _trp__GetReplayUriResponse *);

// Text times ("%d-%d-%dT%d:%d:%d", UTC) to Unix seconds; 0 when unreadable.
int64_t tse_read_time(const char *text);

struct FileRecordingsInfo_t {
    int64_t start, end;
    char token[128];
};
struct RecordingsInfo_t {
    int64_t time;
    unsigned char recording;
    char token[128];
};

// Recorded segments from recording start/stop events in time order.
void tse_events_to_segments(const std::list<RecordingsInfo_t> &events, std::list<FileRecordingsInfo_t> &out);

class NvcRecord {
public:
    virtual ~NvcRecord() = default;
    virtual int findRecordings(int64_t *start, int64_t *end, int unused, char *token, size_t token_size);
    virtual int findRecordingsEx(int64_t start, int64_t end, int passes, char *token, size_t token_size,
                                 std::list<FileRecordingsInfo_t> &out);
};

class OvfNvcRecord : public NvcRecord {
public:
    // `source_token`: the channel's video source, searched for its events.
    OvfNvcRecord(ovfTargetInfo_s *target, const char *search_addr, const char *source_token = nullptr);
    int findRecordings(int64_t *start, int64_t *end, int unused, char *token, size_t token_size) override;
    int findRecordingsEx(int64_t start, int64_t end, int passes, char *token, size_t token_size,
                         std::list<FileRecordingsInfo_t> &out) override;
    int getRecordingSummary(int &count, int64_t &from, int64_t &until);

private:
    ovfTargetInfo_s *m_target;
    char m_addr[128];
    char m_source[64];
};
