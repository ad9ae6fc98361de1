#include "service/recording_reader/record_locator.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "jsonint/json_int.h"
#include "log/log.h"
#include "service/recording_reader/date_time.h"
#include "storage/s3/object_store.h"
#include "utils/encoding.h"

namespace vodserve::recording_reader {

namespace st = archivist::storage;
using svc::Error;

std::string MediaEncryptPasswordJSON(const MediaEncryptPassword &p)
{
    nlohmann::ordered_json j;
    j["encrypt_enable"] = p.EncryptEnable;
    j["encrypted_key"] = p.EncryptKey;
    j["iv"] = p.EncryptIV;
    j["iframe_len"] = p.EncryptIFrameLen;
    j["aframe_len"] = p.EncryptAFrameLen;
    j["pframe_len"] = p.EncryptPFrameLen;
    return j.dump();
}

namespace {

Error decodePassword(const std::string &text, MediaEncryptPassword &p)
{
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(text);
    } catch (const std::exception &e) {
        return Error::New(std::string("invalid media password json: ") + e.what());
    }
    if (!j.is_object()) return Error::New("invalid media password json");
    auto num = [&](const char *k, int64_t &v) -> Error {
        auto it = j.find(k);
        if (it == j.end() || it->is_null()) return Error();
        if (!qorv::JsonToInt(*it, v)) return svc::Errorf("invalid media password field %s", k);
        return Error();
    };
    auto str = [&](const char *k, std::string &v) -> Error {
        auto it = j.find(k);
        if (it == j.end() || it->is_null()) return Error();
        if (!it->is_string()) return svc::Errorf("invalid media password field %s", k);
        v = it->get<std::string>();
        return Error();
    };
    Error err = num("encrypt_enable", p.EncryptEnable);
    if (err.ok()) err = str("encrypted_key", p.EncryptKey);
    if (err.ok()) err = str("iv", p.EncryptIV);
    if (err.ok()) err = num("iframe_len", p.EncryptIFrameLen);
    if (err.ok()) err = num("aframe_len", p.EncryptAFrameLen);
    if (err.ok()) err = num("pframe_len", p.EncryptPFrameLen);
    return err;
}

}  // namespace

RecordLocator::RecordLocator(LocatorParams p) : m_p(std::move(p))
{
    if (!m_p.storage) m_p.storage = ProcessStorage();
}

Error RecordLocator::Init()
{
    Error err;
    std::vector<Recording> list;
    if (!m_p.source) {
        err = Error::New("no recording source");
    } else if (!m_p.startTime.empty() && !m_p.endTime.empty()) {
        err = m_p.source->ByTime(m_p.deviceID, m_p.channelID, m_p.startTime, m_p.endTime, m_p.recordType, list);
    } else if (m_p.fileName == "splice") {
        err = m_p.source->BySpliceTask(m_p.deviceID, list);
    } else if (!m_p.fileName.empty()) {
        err = m_p.source->ByFile(m_p.deviceID, m_p.channelID, m_p.fileName, list);
    }
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s %s", "[RecordLocator]Init", m_p.name.c_str(), err.c_str());
        return err;
    }
    m_recordings = std::move(list);
    svc::log::Info("[RecordLocator]Init", m_p.deviceID, m_p.channelID, m_p.startTime, m_p.endTime,
                   m_recordings.size(), "recordings");
    return Error();
}

Error RecordLocator::SkipToTime(const std::string &t, bool backward, NextRecordLocation &out)
{
    out = NextRecordLocation();
    std::string T = t;
    std::optional<size_t> chosen;
    if (!backward) {
        for (size_t i = 0; i < m_recordings.size(); ++i) {
            const Recording &r = m_recordings[i];
            if (r.StartTime <= t && t < r.EndTime) {
                chosen = i;
                break;
            }
            if (r.StartTime > t) {
                chosen = i;
                T = r.StartTime;
                break;
            }
        }
    } else {
        for (size_t i = m_recordings.size(); i-- > 0;) {
            const Recording &r = m_recordings[i];
            if (r.StartTime < t && t <= r.EndTime) {
                chosen = i;
                break;
            }
            if (r.EndTime < t) {
                chosen = i;
                T = r.EndTime;
                break;
            }
        }
    }
    if (!chosen) {
        svc::log::Warn("[RecordLocator]SkipToTime", m_p.name, t, "no recording");
        return Error();
    }
    return openRecording(*chosen, T, out);
}

Error RecordLocator::openRecording(size_t index, const std::string &T, NextRecordLocation &out)
{
    static const char *kTag = "[RecordLocator]SkipToTime";
    const Recording &r = m_recordings[index];
    out.VosqProvider = r.VosqProvider;
    out.BucketName = r.BucketName;
    out.ZuqFileFullPath = r.FilePath + "/" + r.ZuqFileName;
    out.ZuqFileSize = r.FileSize - r.QdfSize;
    out.MediaPasswordCipher = r.MediaPasswordCipher;
    out.ArchivistIP = r.ArchivistIP;
    out.ZuqFileEndDateTimestamp = r.EndTime;
    out.RecordType = r.RecordType;
    if (!m_current || *m_current != index) {
        if (!m_p.storage) return Error::New("no storage");
        Error err = createFileReader(*m_p.storage, r.VosqProvider, r.BucketName, out.ZuqFileFullPath, r.ArchivistIP,
                                     m_currentZuqFileReader);
        if (err.failed()) {
            svc::log::Warnf("%s createFileReader failed, %s, %s %s", kTag, m_p.name.c_str(),
                            out.ZuqFileFullPath.c_str(), err.c_str());
            m_current.reset();
            return err;
        }
        std::vector<IFrameRecord> records;
        if (!r.QdfFileName.empty()) {
            err = fetchQdfFile(r, records);
            if (err.failed()) {
                svc::log::Warnf("%s failed, %s %s", kTag, m_p.name.c_str(), err.c_str());
                m_current.reset();
                return err;
            }
        }
        // A recording without an index is read from its first byte.
        if (m_p.fileName == "splice" && !records.empty()) {
            int64_t shift = r.StartTimeMs - records[0].SystemTimestamp;
            for (auto &rec : records) rec.SystemTimestamp += shift;
        }
        m_iFrameRecordList = std::move(records);
        m_lookup.clear();
        for (size_t i = 0; i < m_iFrameRecordList.size(); ++i) m_lookup.emplace(m_iFrameRecordList[i].Offset, i);
        if (!m_iFrameRecordList.empty()) m_lookup[0] = 0;
        err = fetchMediaPassword(r, m_pwd, m_currentMediaPassword);
        if (err.failed()) {
            svc::log::Warnf("%s failed, %s %s", kTag, m_p.name.c_str(), err.c_str());
            m_current.reset();
            return err;
        }
    }
    out.pwd = m_pwd;
    out.MediaPassword = m_currentMediaPassword;
    out.currentZuqFileReader = m_currentZuqFileReader;
    int64_t idx = 0;
    Error err = seekZuqFileOffset(T, idx);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s, %s, %s, %s", "[RecordLocator]seekZuqFileOffset", m_p.name.c_str(),
                        r.ZuqFileName.c_str(), T.c_str(), err.c_str());
        return err;
    }
    if (!m_iFrameRecordList.empty()) {
        const IFrameRecord &k = m_iFrameRecordList[idx];
        out.StartingIFrameLineIndex = idx;
        out.startingIFrameSize = k.Size;
        out.ZuqFileOffset = k.Offset;
        out.StartingIFrameTimestamp = k.SystemTimestamp;
        out.StartingIFrameRawTimestamp = k.FrameTimestamp;
        out.StartingIFrameDateTimestamp = k.DateTimestamp;
    } else {
        out.StartingIFrameDateTimestamp = r.StartTime;
    }
    out.QdfFileLineTotal = (int64_t)m_iFrameRecordList.size();
    m_current = index;
    return Error();
}

Error RecordLocator::fetchQdfFile(const Recording &r, std::vector<IFrameRecord> &out)
{
    std::string path = r.FilePath + "/" + r.QdfFileName;
    std::shared_ptr<FileReader> reader;
    Error err = createFileReader(*m_p.storage, r.VosqProvider, r.BucketName, path, r.ArchivistIP, reader);
    if (err.failed()) {
        svc::log::Warnf("%s createFileReader failed, %s, %s %s", "[RecordLocator]fetchQdfFile", m_p.name.c_str(),
                        path.c_str(), err.c_str());
        return err;
    }
    // Held only while the index is read, and not zeroed: a session keeps
    // the parsed index, and only the pages the file fills are ever touched.
    int64_t bufSize = kQdfBufferSize;
    auto buf = std::make_unique_for_overwrite<uint8_t[]>((size_t)bufSize);
    st::ReadResult rr = reader->Read(buf.get(), bufSize);
    if (st::IsDestBufferTooSmall(rr.err)) {
        svc::log::Info("[RecordLocator]fetchQdfFile", m_p.name, path, svc::Sprintf("qdf file size is %lld", (long long)rr.count));
        if (rr.count > kQdfMaxSize) return rr.err;
        bufSize = (rr.count / 1024 + 1) * 1024;
        buf = std::make_unique_for_overwrite<uint8_t[]>((size_t)bufSize);
        rr = reader->Read(buf.get(), bufSize);
    }
    if (rr.err.failed()) return rr.err;
    std::string name = path.substr(path.rfind('/') + 1);
    std::string data(reinterpret_cast<const char *>(buf.get()), (size_t)std::max<int64_t>(rr.count, 0));
    err = QdfFileParser().Parse(r.StartTime, name, data, out);
    if (err.ok()) svc::log::Debug("[RecordLocator]fetchQdfFile", m_p.name, out.size(), "I frames");
    return err;
}

Error RecordLocator::seekZuqFileOffset(const std::string &T, int64_t &index) const
{
    index = 0;
    if (m_iFrameRecordList.empty()) {
        svc::log::Debug("[RecordLocator]seekZuqFileOffset", m_p.name, "no I frame");
        return Error();
    }
    for (size_t i = m_iFrameRecordList.size(); i-- > 0;) {
        if (m_iFrameRecordList[i].DateTimestamp <= T) {
            index = (int64_t)i;
            return Error();
        }
    }
    return Error::New("offset not found");
}

Error RecordLocator::fetchMediaPassword(const Recording &r, std::optional<MediaEncryptPassword> &pwd,
                                        std::string &text)
{
    pwd.reset();
    text.clear();
    if (r.EncryptEnable <= 0) return Error();
    if (r.MediaPasswordCipher.empty()) return fetchMediaPasswordFromVosqMetadata(r, pwd, text);
    std::string plain;
    Error err = m_mediaPasswordPackager.AESDecrypt(r.MediaPasswordCipher, plain);
    if (err.failed()) {
        svc::log::Warnf("%s %s failed, %s", "[RecordLocator]fetchMediaPassword", m_p.name.c_str(), err.c_str());
        return err;
    }
    MediaEncryptPassword p;
    err = decodePassword(plain, p);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s %s", "[RecordLocator]fetchMediaPassword", m_p.name.c_str(), err.c_str());
        return err;
    }
    pwd = p;
    text = MediaEncryptPasswordJSON(p);
    return Error();
}

Error RecordLocator::fetchMediaPasswordFromVosqMetadata(const Recording &r, std::optional<MediaEncryptPassword> &pwd,
                                                        std::string &text)
{
    static const char *kTag = "[RecordLocator]fetchMediaPasswordFromVosqMetadata";
    std::string path = r.FilePath + "/" + r.ZuqFileName;
    auto fail = [&](const Error &e) {
        svc::log::Warnf("%s failed, %s %s %s", kTag, m_p.name.c_str(), path.c_str(), e.c_str());
        return e;
    };
    if (!m_currentZuqFileReader) return fail(Error::New("no reader"));
    std::map<std::string, std::string> meta, lower;
    Error err = m_currentZuqFileReader->GetObjectMetadata(meta);
    if (err.failed()) return fail(err);
    for (const auto &[k, v] : meta) {
        std::string l = k;
        std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return (char)std::tolower(c); });
        lower[l] = v;
    }
    // The names the upload route hands devices.
    auto iv = lower.find(st::s3::kMetaIV);
    if (iv == lower.end()) return fail(Error::New("no iv in metadata"));
    auto wk = lower.find(st::s3::kMetaEncryptedWorkingKey);
    if (wk == lower.end()) return fail(Error::New("no encryptedworkingkey in metadata"));
    size_t dots = std::count(wk->second.begin(), wk->second.end(), '.');
    if (dots != 2) return fail(Error::New("invalid encryptedworkingkey in metadata"));
    std::string id = wk->second.substr(0, wk->second.find('.'));
    st::MasterKeys keys = m_mediaPasswordPackager.Keys();
    if (!keys.first || keys.first->find(id) == keys.first->end()) return fail(svc::Errorf("invalid master key %s", id.c_str()));
    std::string workingKey;
    // The working key has the form of a password text without its time.
    err = st::DecryptMediaPasswordText("0." + wk->second, keys, workingKey);
    if (err.failed()) return fail(err);
    MediaEncryptPassword p;
    p.EncryptEnable = r.EncryptEnable > 0 ? 1 : 0;
    p.EncryptIFrameLen = r.IframeLen;
    p.EncryptAFrameLen = r.AframeLen;
    p.EncryptPFrameLen = r.PframeLen;
    p.EncryptKey = svc::utils::HexEncode(workingKey);
    p.EncryptIV = svc::utils::HexEncode(iv->second);
    pwd = p;
    text = MediaEncryptPasswordJSON(p);
    return Error();
}

Error RecordLocator::SkipToPos(int64_t posMs, bool backward, NextRecordLocation &out)
{
    out = NextRecordLocation();
    if (m_recordings.empty()) {
        svc::log::Warn("[RecordLocator]SkipToPos", m_p.name, "no recording");
        return Error();
    }
    std::string T;
    if (!AddMilliseconds(m_recordings[0].StartTime, posMs, T)) {
        svc::log::Warn("[RecordLocator]SkipToPos", m_p.name, "invalid start time", m_recordings[0].StartTime);
        return Error();
    }
    if (T < "2000-01-01 00:00:00") {
        svc::log::Warn("[RecordLocator]SkipToPos", m_p.name, "invalid time, earlier than 2000-01-01 00:00:00");
        return Error();
    }
    return SkipToTime(T, backward, out);
}

Error RecordLocator::SwitchToNextRecording(bool backward, NextRecordLocation &out, bool &found)
{
    found = false;
    out = NextRecordLocation();
    if (m_recordings.empty() || !m_current) return Error();
    size_t cur = *m_current;
    std::string t;
    if (!backward) {
        if (cur + 1 >= m_recordings.size()) return Error();
        t = m_recordings[cur].EndTime;
        // The next recording in the list, whatever its times.
        if (m_recordings[cur + 1].StartTime > t || m_recordings[cur + 1].EndTime <= t) t = m_recordings[cur + 1].StartTime;
        svc::log::Debug("[RecordLocator]SwitchToNextRecording", m_p.name, "starttime of next recording is", t);
        Error err = openRecording(cur + 1, t, out);
        if (err.failed()) {
            svc::log::Warnf("%s failed, %s %s", "[RecordLocator]SwitchToNextRecording", m_p.name.c_str(), err.c_str());
            return err;
        }
    } else {
        if (cur == 0) return Error();
        t = m_recordings[cur].StartTime;
        if (m_recordings[cur - 1].EndTime < t || m_recordings[cur - 1].StartTime >= t) t = m_recordings[cur - 1].EndTime;
        svc::log::Debug("[RecordLocator]SwitchToNextRecording", m_p.name, "starttime of next recording is", t);
        Error err = openRecording(cur - 1, t, out);
        if (err.failed()) {
            svc::log::Warnf("%s failed, %s %s", "[RecordLocator]SwitchToNextRecording", m_p.name.c_str(), err.c_str());
            return err;
        }
    }
    found = !out.ZuqFileFullPath.empty();
    return Error();
}

Error RecordLocator::GetFileDuration(int64_t &ms) const
{
    ms = 0;
    if (m_p.fileName.empty() || m_recordings.empty()) return Error();
    const Recording &last = m_p.fileName == "splice" ? m_recordings.back() : m_recordings.front();
    int64_t a = 0, b = 0;
    if (!ParseDateTime(m_recordings.front().StartTime, a) || !ParseDateTime(last.EndTime, b)) {
        svc::log::Warn("[RecordLocator]GetFileDuration", m_p.name, "invalid time");
        return Error();
    }
    ms = std::max<int64_t>(0, (b - a) * 1000);
    svc::log::Debug("[RecordLocator]GetFileDuration", "file name", m_p.fileName, "duration", ms);
    return Error();
}

Error RecordLocator::FindFirstIFrameTimestamp(int64_t &ts) const
{
    ts = 0;
    if (m_p.fileName.empty()) return Error();
    if (!m_recordings.empty() && !m_iFrameRecordList.empty()) {
        ts = m_iFrameRecordList[m_lookup.at(0)].SystemTimestamp;
        svc::log::Debug("[RecordLocator]FindFirstIFrameTimestamp", "file name", m_p.fileName, "first i frame timestamp", ts);
        return Error();
    }
    return Error::New("not find first i frame");
}

Error RecordLocator::FindIFrameTimestampByOffset(int64_t offset, int64_t &systemTs, std::string &date) const
{
    auto it = m_lookup.find(offset);
    if (it == m_lookup.end()) return svc::Errorf("i frame offset %lld not exits", (long long)offset);
    systemTs = m_iFrameRecordList[it->second].SystemTimestamp;
    date = m_iFrameRecordList[it->second].DateTimestamp;
    return Error();
}

Error RecordLocator::FindIFrameOffsetByIndex(int64_t index, int64_t &offset) const
{
    if (index < 0 || index >= (int64_t)m_iFrameRecordList.size())
        return svc::Errorf("i frame line index %lld not exits", (long long)index);
    offset = m_iFrameRecordList[index].Offset;
    return Error();
}

}  // namespace vodserve::recording_reader
