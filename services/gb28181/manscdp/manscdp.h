// The MANSCDP bodies of GB/T 28181: the XML documents carried by MESSAGE,
// SUBSCRIBE and NOTIFY between the gateway and a camera or recorder.
//
// Bodies we build start with the GB2312 declaration followed at once by one
// root element whose children are written in a fixed order, without
// whitespace (peers compare byte for byte in practice).  Bodies we read are
// UTF-8 (the SIP layer converts them) or GB18030, converted here; any other
// bytes, and NUL bytes, are refused before the XML parser sees them, which
// is handed only whole, NUL-terminated UTF-8.  Element names match
// exactly, unknown elements are ignored, a missing element leaves its field
// empty or 0, and a number that is not a number fails the whole decode.
//
// Bodies of the plain shape cameras write (elements with at most one
// attribute, each holding children or one run of plain text) are read in
// one pass without a DOM; everything else goes through TinyXML's DOM, and
// both readings give the same fields and errors.
//
// Readers take hostile input: documents over kMaxBodyBytes, nested deeper
// than kMaxDepth or with more than kMaxItems list items are refused before
// or while parsing, so a body can neither exhaust the stack nor memory.
//
// Threads: stateless; every function may run on any thread at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "utils/error.h"

namespace gb28181::manscdp {

inline constexpr const char *kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"GB2312\"?>";
inline constexpr size_t kMaxBodyBytes = 1 << 20;
inline constexpr int kMaxDepth = 16;
inline constexpr size_t kMaxItems = 10000;

// ---- common heads ----

struct MsgCommon {
    std::string CmdType;
    uint64_t SN = 0;
    std::string DeviceID;
};

struct MsgBodyHeader {
    std::string CmdCategory;  // "Response", "Notify", "Control" or "Query"
    MsgCommon Common;
};

// A body's document as DecodeMANSCDPHeader read it, for the decoders that
// take one instead of the text (so that a body whose head is read first is
// parsed once).  Empty until a header decode has filled it.
class ParsedBody {
public:
    ParsedBody();
    ~ParsedBody();
    ParsedBody(ParsedBody &&) noexcept;
    ParsedBody &operator=(ParsedBody &&) noexcept;
    ParsedBody(const ParsedBody &) = delete;
    ParsedBody &operator=(const ParsedBody &) = delete;
    bool empty() const { return !m_doc; }

    struct Doc;
    const Doc *doc() const { return m_doc.get(); }

private:
    friend svc::Error DecodeMANSCDPHeader(const std::string &body, MsgBodyHeader *out, ParsedBody *keep);
    std::unique_ptr<Doc> m_doc;
};

// Category by the first of the literal opening tags "<Response>",
// "<Notify>", "<Control>", "<Query>" found in the body, then the common
// head of whatever root the body has.  With `keep`, the document read is
// kept there when the head decodes.
svc::Error DecodeMANSCDPHeader(const std::string &body, MsgBodyHeader *out, ParsedBody *keep = nullptr);

// ---- bodies the gateway sends ----

std::string EncodeCatalogReq(uint64_t sn, const std::string &deviceId);
std::string EncodeSubscribeCatalogReq(uint64_t sn, const std::string &deviceId, const std::string &startTime = "",
                                      const std::string &endTime = "");
std::string EncodeDeviceInfoReq(uint64_t sn, const std::string &deviceId);
std::string EncodePresetQueryReq(uint64_t sn, const std::string &deviceId);
std::string EncodeRecordListReq(uint64_t sn, const std::string &deviceId, const std::string &type,
                                const std::string &startTime, const std::string &endTime);
std::string EncodeSubscribeAlarmReq(uint64_t sn, const std::string &deviceId, int64_t startPriority,
                                    int64_t endPriority, int64_t method);
// The same subscription with its time window (empty texts are written as
// empty elements), as upper platforms send it to a lower platform.
std::string EncodeSubscribeAlarmReq(uint64_t sn, const std::string &deviceId, int64_t startPriority,
                                    int64_t endPriority, int64_t method, const std::string &startTime,
                                    const std::string &endTime);
std::string EncodePtzCtrlReq(uint64_t sn, const std::string &deviceId, const std::string &ptzCmd);

struct DragZoomItem {
    int64_t PlayWinLength = 0, PlayWinWidth = 0, MidPointX = 0, MidPointY = 0, LengthX = 0, LengthY = 0;
};
std::string EncodeDragZoomReq(uint64_t sn, const std::string &deviceId, bool zoomIn, const DragZoomItem &item);

struct HomePositionItem {
    int64_t Enabled = 0, ResetTime = 0, PresetIndex = 0;
};
std::string EncodeHomePositionReq(uint64_t sn, const std::string &deviceId, const HomePositionItem &item);
std::string EncodeIFrameCmdReq(uint64_t sn, const std::string &deviceId);
std::string EncodeRebootDeviceReq(uint64_t sn, const std::string &deviceId);
// DeviceControl with one command element: RecordCmd ("Record",
// "StopRecord"), GuardCmd ("SetGuard", "ResetGuard"), AlarmCmd
// ("ResetAlarm"); the command is written as given.
std::string EncodeRecordCmdReq(uint64_t sn, const std::string &deviceId, const std::string &cmd);
std::string EncodeGuardCmdReq(uint64_t sn, const std::string &deviceId, const std::string &cmd);
std::string EncodeAlarmCmdReq(uint64_t sn, const std::string &deviceId, const std::string &cmd);
std::string EncodeDeviceStatusReq(uint64_t sn, const std::string &deviceId);
// An empty type is written as an empty element.
std::string EncodeConfigDownloadReq(uint64_t sn, const std::string &deviceId, const std::string &configType);

struct BasicParam {
    std::string Name, Expiration;
    int64_t HeartBeatInterval = 0, HeartBeatCount = 0;
};
// DeviceConfig with the whole BasicParam (name, expiry, heartbeat).
std::string EncodeDeviceConfigReq(uint64_t sn, const std::string &deviceId, const BasicParam &basic);
std::string EncodeModifyDeviceNameReq(uint64_t sn, const std::string &deviceId, const std::string &name);
std::string EncodeBroadcastReq(uint64_t sn, const std::string &deviceId, const std::string &sourceId,
                               const std::string &targetId);

// ---- bodies the gateway receives ----

struct CatalogItemInfo {
    int64_t PTZType = 0;
    std::string DownloadSpeed, Resolution;
};
struct CatalogDeviceListItem {
    std::string DeviceID, Name, Manufacturer, Model, ParentID, Status, CivilCode, Event;
    CatalogItemInfo Info;
};
struct CatalogResp {  // root Response (CatalogNotifyReq: root Notify)
    MsgCommon Common;
    int64_t SumNum = 0;
    std::string Num;  // attribute of DeviceList; not used
    std::vector<CatalogDeviceListItem> Items;
};
svc::Error DecodeCatalogResp(const std::string &body, CatalogResp *out);
// The same from the document a header decode kept (an empty one fails).
svc::Error DecodeCatalogResp(const ParsedBody &body, CatalogResp *out);
svc::Error DecodeCatalogNotify(const std::string &body, CatalogResp *out);

struct DeviceInfoResp {
    MsgCommon Common;
    std::string DeviceName, Result, Manufacturer, Model, Firmware;
    int64_t Channel = 0;
};
svc::Error DecodeDeviceInfoResp(const std::string &body, DeviceInfoResp *out);
svc::Error DecodeDeviceInfoResp(const ParsedBody &body, DeviceInfoResp *out);

struct AlarmStatusItem {
    std::string DeviceID, DutyStatus;
};
struct DeviceStatusResp {
    MsgCommon Common;
    std::string Result, Online, Status, Encode, Record, DeviceTime;
    int64_t AlarmstatusNum = 0;  // attribute Num of Alarmstatus
    std::vector<AlarmStatusItem> Alarmstatus;
};
svc::Error DecodeDeviceStatusResp(const std::string &body, DeviceStatusResp *out);

struct ConfigDownloadResp {
    MsgCommon Common;
    std::string Result;
    BasicParam Basic;
};
svc::Error DecodeConfigDownloadResp(const std::string &body, ConfigDownloadResp *out);

struct ModifyDeviceNameResp {
    MsgCommon Common;
    std::string Result;
};
svc::Error DecodeModifyDeviceNameResp(const std::string &body, ModifyDeviceNameResp *out);

struct PresetItem {
    int64_t PresetID = 0;
    std::string PresetName;
};
struct PresetQueryResp {
    MsgCommon Common;
    std::string Num;
    std::vector<PresetItem> Items;
};
svc::Error DecodePresetQueryResp(const std::string &body, PresetQueryResp *out);

struct RecordListItem {
    std::string DeviceID, Name, StartTime, EndTime, Type;
    int64_t FileSize = 0;
    uint64_t TagID = 0;
};
struct RecordListResp {
    MsgCommon Common;
    int64_t SumNum = 0;
    std::string Num;
    std::vector<RecordListItem> Items;
};
svc::Error DecodeRecordListResp(const std::string &body, RecordListResp *out);

// A stream sender's notice about its media (root Notify); NotifyType 121
// is the end of the recorded file.
inline constexpr int64_t kMediaStatusEndOfFile = 121;
struct MediaStatusNotify {
    MsgCommon Common;
    int64_t NotifyType = 0;
};
svc::Error DecodeMediaStatusNotify(const std::string &body, MediaStatusNotify *out);

struct AlarmInfoItem {
    int64_t AlarmType = 0;
    int64_t EventType = 0;  // AlarmTypeParam/EventType
};
struct SubscribeAlarmResp {  // root Notify
    MsgCommon Common;
    int64_t AlarmPriority = 0, AlarmMethod = 0, AlarmInfo = 0;
    std::string AlarmTime, AlarmDescription;
    double Longitude = 0, Latitude = 0;
    std::vector<AlarmInfoItem> Info;
};
svc::Error DecodeSubscribeAlarmResp(const std::string &body, SubscribeAlarmResp *out);

// ---- for the tests that hold the plain reader to the DOM's reading ----

// Bodies are read without a DOM where they have the plain shape cameras
// write, and through TinyXML's DOM otherwise; the two must give the same
// fields and errors.  While one of these lives, this thread's reads take
// the DOM only.
class DomOnlyForTests {
public:
    DomOnlyForTests();
    ~DomOnlyForTests();
    DomOnlyForTests(const DomOnlyForTests &) = delete;
    DomOnlyForTests &operator=(const DomOnlyForTests &) = delete;

private:
    bool m_was;
};
// Whether this thread's last body read went the plain way.
bool LastReadWasPlainForTests();

// ---- PTZ command code (16 upper-case hex digits) ----

enum PtzType : int64_t { kPtzPresetSet = 4, kPtzPresetDelete = 5, kPtzPresetCall = 6 };
std::string PTZEncodeMove(int64_t pan, int64_t tilt, int64_t zoom);
std::string PTZEncodeFi(int64_t focus, int64_t iris);
// Empty text for a kind other than set, delete or call.
std::string PTZEncodePreset(uint64_t tag, int64_t kind, uint64_t presetNo);

// ---- helpers ----

// CR LF pairs, then remaining LFs, each become one blank (log lines).
std::string FilterCRLF(const std::string &bytes);
// UTF-8 text to GBK (the encoding the devices expect); fails on text that
// is not valid UTF-8 or has no GBK form.
svc::Error EncodeGBK(const std::string &utf8, std::string *out);

}  // namespace gb28181::manscdp
