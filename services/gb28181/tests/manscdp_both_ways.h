// Every MANSCDP reader run on one body, the plain reader allowed and the
// DOM alone: the two readings as text (every field of every decoder and
// every error text), for the equivalence test and the fuzz target.
#pragma once

#include <string>

#include "manscdp/manscdp.h"

namespace gb28181::manscdp::both_ways {

// Builds one string from many values; each method appends and returns the same object, so calls
// chain. Every value is written as length, colon, bytes and semicolon: "ab" becomes "2:ab;" and an
// empty string "0:;". The length keeps neighbours apart, so "ab","c" and "a","bc" give different
// text even when a value itself contains a colon or semicolon.
struct Put {
    std::string out;
    Put &s(const std::string &v)
    {
        out += std::to_string(v.size());
        out += ':';
        out += v;
        out += ';';
        return *this;
    }
    Put &i(int64_t v) { return s(std::to_string(v)); }
    Put &u(uint64_t v) { return s(std::to_string(v)); }
    // "%a" writes the exact binary value in hexadecimal, so two doubles that differ only in the
    // last bit still give different text; a short decimal form could round both to the same
    // digits.
    Put &d(double v)
    {
        char b[64];
        snprintf(b, sizeof b, "%a", v);
        return s(b);
    }
    // The "failed " prefix keeps a failure apart from success even if its own text is "ok".
    Put &err(const svc::Error &e) { return s(e.ok() ? std::string("ok") : "failed " + e.text()); }
    Put &common(const MsgCommon &c) { return s(c.CmdType).u(c.SN).s(c.DeviceID); }
    Put &catalog(const CatalogResp &c)
    {
        common(c.Common).i(c.SumNum).s(c.Num).u(c.Items.size());
        for (const auto &it : c.Items)
            s(it.DeviceID).s(it.Name).s(it.Manufacturer).s(it.Model).s(it.ParentID).s(it.Status).s(it.CivilCode)
                .s(it.Event).i(it.Info.PTZType).s(it.Info.DownloadSpeed).s(it.Info.Resolution);
        return *this;
    }
    Put &info(const DeviceInfoResp &r)
    {
        return common(r.Common).s(r.DeviceName).s(r.Result).s(r.Manufacturer).s(r.Model).s(r.Firmware).i(r.Channel);
    }
};

// Every decoder on the body; `plainReads` counts the reads of its text
// that went the plain way, `reads` all reads of its text.
inline std::string ReadAll(const std::string &body, int *plainReads = nullptr, int *reads = nullptr)
{
    Put p;
    int plain = 0, all = 0;
    // Must run straight after a decode of `body`, because it asks about the latest read. Decodes
    // of `kept` are not followed by it, so they stay out of both counts; a full run ends with
    // `all` at 11.
    auto seen = [&] {
        plain += LastReadWasPlainForTests() ? 1 : 0;
        ++all;
    };
    MsgBodyHeader h;
    ParsedBody kept;
    // The chain relies on C++17 order: the decode inside err() finishes before the arguments of
    // the later calls are evaluated, so kept.empty() here, and the sizes further down, describe
    // the decoded result.
    p.s("head").err(DecodeMANSCDPHeader(body, &h, &kept)).s(h.CmdCategory).common(h.Common).i(kept.empty());
    seen();
    {
        CatalogResp c;
        p.s("catalog").err(DecodeCatalogResp(body, &c)).catalog(c);
        seen();
        // Cleared before reuse, so that no field left by the previous decode shows up in the next
        // reading.
        c = {};
        p.s("catalog kept").err(DecodeCatalogResp(kept, &c)).catalog(c);
        c = {};
        p.s("catalog notify").err(DecodeCatalogNotify(body, &c)).catalog(c);
        seen();
    }
    {
        DeviceInfoResp d;
        p.s("info").err(DecodeDeviceInfoResp(body, &d)).info(d);
        seen();
        d = {};
        p.s("info kept").err(DecodeDeviceInfoResp(kept, &d)).info(d);
    }
    {
        DeviceStatusResp r;
        p.s("status").err(DecodeDeviceStatusResp(body, &r)).common(r.Common).s(r.Result).s(r.Online).s(r.Status)
            .s(r.Encode).s(r.Record).s(r.DeviceTime).i(r.AlarmstatusNum).u(r.Alarmstatus.size());
        seen();
        for (const auto &a : r.Alarmstatus) p.s(a.DeviceID).s(a.DutyStatus);
    }
    {
        ConfigDownloadResp r;
        p.s("config").err(DecodeConfigDownloadResp(body, &r)).common(r.Common).s(r.Result).s(r.Basic.Name)
            .s(r.Basic.Expiration).i(r.Basic.HeartBeatInterval).i(r.Basic.HeartBeatCount);
        seen();
    }
    {
        ModifyDeviceNameResp r;
        p.s("name").err(DecodeModifyDeviceNameResp(body, &r)).common(r.Common).s(r.Result);
        seen();
    }
    {
        PresetQueryResp r;
        p.s("presets").err(DecodePresetQueryResp(body, &r)).common(r.Common).s(r.Num).u(r.Items.size());
        seen();
        for (const auto &it : r.Items) p.i(it.PresetID).s(it.PresetName);
    }
    {
        RecordListResp r;
        p.s("records").err(DecodeRecordListResp(body, &r)).common(r.Common).i(r.SumNum).s(r.Num).u(r.Items.size());
        seen();
        for (const auto &it : r.Items)
            p.s(it.DeviceID).s(it.Name).s(it.StartTime).s(it.EndTime).s(it.Type).i(it.FileSize).u(it.TagID);
    }
    {
        MediaStatusNotify r;
        p.s("media").err(DecodeMediaStatusNotify(body, &r)).common(r.Common).i(r.NotifyType);
        seen();
    }
    {
        SubscribeAlarmResp r;
        p.s("alarm").err(DecodeSubscribeAlarmResp(body, &r)).common(r.Common).i(r.AlarmPriority).i(r.AlarmMethod)
            .i(r.AlarmInfo).s(r.AlarmTime).s(r.AlarmDescription).d(r.Longitude).d(r.Latitude).u(r.Info.size());
        seen();
        for (const auto &it : r.Info) p.i(it.AlarmType).i(it.EventType);
    }
    if (plainReads) *plainReads = plain;
    if (reads) *reads = all;
    return p.out;
}

// The same through the DOM alone.
inline std::string ReadAllByDom(const std::string &body)
{
    // Has to be a named local: it lives until ReadAll has returned, while a temporary would be
    // gone before the first decode.
    DomOnlyForTests domOnly;
    return ReadAll(body);
}

}  // namespace gb28181::manscdp::both_ways
