// Knows which recordings a playback covers and where in them a moment lies.
// Every positioning answer is a NextRecordLocation: the frame file, the
// byte offset of a key frame in it and that key frame's timestamps.  For
// each recording it enters, the locator makes the frame file's reader,
// fetches and parses the index and works out the media password.
//
// Times are "2006-01-02 15:04:05" texts, compared as texts.
//
// Threads: no lock of its own; the recording reader calls it under its own
// lock, a key-frame request uses its own locator.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/media_password_packager/media_password_packager.h"
#include "service/recording_reader/file_reader.h"
#include "service/recording_reader/qdf_file_parser.h"
#include "service/recording_reader/recording_source.h"
#include "utils/error.h"

namespace vodserve::recording_reader {

inline constexpr int64_t kQdfBufferSize = 512000;
inline constexpr int64_t kQdfMaxSize = 10485760;

// The media password record as players get it (keys in this order).
struct MediaEncryptPassword {
    int64_t EncryptEnable = 0;
    std::string EncryptKey, EncryptIV;
    int64_t EncryptIFrameLen = 0, EncryptAFrameLen = 0, EncryptPFrameLen = 0;
};
std::string MediaEncryptPasswordJSON(const MediaEncryptPassword &p);

struct NextRecordLocation {
    std::string VosqProvider, BucketName, ZuqFileFullPath;
    int64_t ZuqFileOffset = 0, ZuqFileSize = 0;
    std::string MediaPasswordCipher, MediaPassword;
    std::optional<MediaEncryptPassword> pwd;
    int64_t StartingIFrameTimestamp = 0;
    uint64_t StartingIFrameRawTimestamp = 0;
    // The starting key frame's wall-clock second (the recording's start when
    // its index has no records).
    std::string StartingIFrameDateTimestamp;
    int64_t startingIFrameSize = 0;
    std::shared_ptr<FileReader> currentZuqFileReader;
    std::string ZuqFileEndDateTimestamp, RecordType, ArchivistIP;
    int64_t QdfFileLineTotal = 0, StartingIFrameLineIndex = 0;
};

struct LocatorParams {
    std::string name, deviceID, channelID, startTime, endTime, recordType, fileName;
    std::shared_ptr<RecordingSource> source;
    std::shared_ptr<StorageSet> storage;
};

class RecordLocator {
public:
    explicit RecordLocator(LocatorParams p);

    svc::Error Init();
    svc::Error SkipToTime(const std::string &t, bool backward, NextRecordLocation &out);
    svc::Error SkipToPos(int64_t posMs, bool backward, NextRecordLocation &out);
    // `found` false: no next recording (the end of the playback).
    svc::Error SwitchToNextRecording(bool backward, NextRecordLocation &out, bool &found);
    svc::Error GetFileDuration(int64_t &ms) const;
    svc::Error FindFirstIFrameTimestamp(int64_t &ts) const;
    svc::Error FindIFrameTimestampByOffset(int64_t offset, int64_t &systemTs, std::string &date) const;
    svc::Error FindIFrameOffsetByIndex(int64_t index, int64_t &offset) const;

    const std::vector<Recording> &Recordings() const { return m_recordings; }
    const std::string &Name() const { return m_p.name; }

private:
    svc::Error openRecording(size_t index, const std::string &T, NextRecordLocation &out);
    svc::Error fetchQdfFile(const Recording &r, std::vector<IFrameRecord> &out);
    svc::Error seekZuqFileOffset(const std::string &T, int64_t &index) const;
    svc::Error fetchMediaPassword(const Recording &r, std::optional<MediaEncryptPassword> &pwd, std::string &text);
    svc::Error fetchMediaPasswordFromVosqMetadata(const Recording &r, std::optional<MediaEncryptPassword> &pwd,
                                                  std::string &text);

    LocatorParams m_p;
    std::vector<Recording> m_recordings;
    std::optional<size_t> m_current;
    std::shared_ptr<FileReader> m_currentZuqFileReader;
    std::vector<IFrameRecord> m_iFrameRecordList;
    std::map<int64_t, size_t> m_lookup;
    std::optional<MediaEncryptPassword> m_pwd;
    std::string m_currentMediaPassword;
    media_password_packager::MediaPasswordPackagerWrapper m_mediaPasswordPackager;
};

}  // namespace vodserve::recording_reader
