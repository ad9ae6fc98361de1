// PTZ, encoder and user objects against a scripted device (replies of the
// test's choosing): the requests each call writes, and what the objects
// make of replies that the fake camera never gives (hundreds of presets,
// tokens without digits, unusual encoder options).
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "core/ns_api.h"
#include "core/ovf_device.h"
#include "core/ovf_ptz.h"
#include "core/ovf_venc.h"
#include "scripted_soap.h"

namespace {

// The record starts zeroed, so fields not set here stay zero, and snprintf cuts a text to its
// field's size. The URL has to come from the scripted device, since that is where requests are
// recorded. The tests hold the result in a local declared before the objects that take its
// address, so it outlives them.
ovfTargetInfo_s target_for(const ScriptedSoap &dev)
{
    ovfTargetInfo_s t{};
    snprintf(t.ip, sizeof t.ip, "127.0.0.1");
    snprintf(t.service_url, sizeof t.service_url, "%s", dev.url("/onvif/device_service").c_str());
    ovf_target_set_credentials(&t, "admin", "secret");
    return t;
}

// Plain substring search, exact in case, spacing and attribute order. An expected fragment such as
// x="1.000000" y="-0.040000" therefore fails if the writer swaps the attributes or prints another
// number of decimals. The same helper picks the scripted reply and checks the requests.
bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

std::string presets_reply(const std::vector<std::string> &tokens)
{
    // An empty entry produces a Preset element without a token attribute, not one with an empty
    // token. Names follow the position: {"", "5"} gives P0 without a token and P1 with token 5, so
    // name and token can be told apart.
    std::string out = "<tptz:GetPresetsResponse>";
    for (size_t i = 0; i < tokens.size(); ++i) {
        out += tokens[i].empty() ? "<tptz:Preset>" : "<tptz:Preset token=\"" + tokens[i] + "\">";
        out += "<tt:Name>P" + std::to_string(i) + "</tt:Name></tptz:Preset>";
    }
    return out + "</tptz:GetPresetsResponse>";
}

// ---------------------------------------------------------------- moves

TEST(OnvifPtz, ContinuousMoveSpeedsOnTheLibraryScale)
{
    // One reply serves every request here, because the move cases are judged by the request text
    // and by the return value 0.
    ScriptedSoap dev([](const std::string &) { return "<tptz:ContinuousMoveResponse/>"; });
    ovfTargetInfo_s t = target_for(dev);
    OvfNvcPTZ ptz(&t, "prof_0", "vs_0", dev.url().c_str(), dev.url("/onvif/imaging").c_str());
    // The lambdas capture nothing, so they convert to plain function pointers. Full pan and tilt
    // speed is 250: 50 / 250 gives 0.2, -10 / 250 gives -0.04, and 300 is held at 1.0. Zoom is
    // held to the same limits but has a floor: 10 would be 0.04 and is sent as 0.1.
    struct Case {
        const char *what;
        int (*call)(OvfNvcPTZ &);
        const char *pantilt;  // null: none sent
        const char *zoom;     // null: none sent
        const char *timeout;  // null: none sent
    } cases[] = {
        {"move(300,-10,0,0)", [](OvfNvcPTZ &p) { return p.move(300, -10, 0, 0); }, "x=\"1.000000\" y=\"-0.040000\"",
         nullptr, nullptr},
        {"move(0,0,10,0): slow zoom raised to a tenth", [](OvfNvcPTZ &p) { return p.move(0, 0, 10, 0); }, nullptr,
         "x=\"0.100000\"", nullptr},
        {"move(0,0,0,0): empty velocity", [](OvfNvcPTZ &p) { return p.move(0, 0, 0, 0); }, nullptr, nullptr, nullptr},
        {"right(50)", [](OvfNvcPTZ &p) { return p.right(50); }, "x=\"0.200000\" y=\"0.000000\"", nullptr, nullptr},
        {"left_down(50,25)", [](OvfNvcPTZ &p) { return p.left_down(50, 25); }, "x=\"-0.200000\" y=\"-0.100000\"",
         nullptr, nullptr},
        {"up(250)", [](OvfNvcPTZ &p) { return p.up(250); }, "x=\"0.000000\" y=\"1.000000\"", nullptr, nullptr},
        {"zoomout(10)", [](OvfNvcPTZ &p) { return p.zoomout(10); }, nullptr, "x=\"-0.100000\"", nullptr},
        {"move(0,0,-900,5)", [](OvfNvcPTZ &p) { return p.move(0, 0, -900, 5); }, nullptr, "x=\"-1.000000\"", "PT5S"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Drops the requests of the previous case, so the text examined below belongs to this
        // call.
        dev.clear();
        ASSERT_EQ(c.call(ptz), 0);
        std::string r = dev.last("ContinuousMove");
        ASSERT_TRUE(has(r, "<tptz:ProfileToken>prof_0</tptz:ProfileToken>")) << r;
        EXPECT_TRUE(has(r, "Velocity")) << r;
        // A null expectation is a check too: the element has to be missing altogether. An axis
        // sent with speed zero would fail here, as would an empty element. For move(0,0,0,0) this
        // leaves a Velocity with neither axis inside.
        if (c.pantilt)
            EXPECT_TRUE(has(r, std::string("<tt:PanTilt ") + c.pantilt)) << r;
        else
            EXPECT_FALSE(has(r, "PanTilt")) << r;
        if (c.zoom)
            EXPECT_TRUE(has(r, std::string("<tt:Zoom ") + c.zoom)) << r;
        else
            EXPECT_FALSE(has(r, "tt:Zoom")) << r;
        // Of the cases above, the one with a non-zero last argument, 5, expects a Timeout, written
        // as the duration PT5S. For 0 the element is left out instead of being sent as PT0S.
        if (c.timeout)
            EXPECT_TRUE(has(r, std::string("<tptz:Timeout>") + c.timeout + "</tptz:Timeout>")) << r;
        else
            EXPECT_FALSE(has(r, "Timeout")) << r;
    }
}

TEST(OnvifPtz, FocusSpeedsAndStops)
{
    // The prefix decides which service is being stopped: timg:Stop ends a focus movement and
    // tptz:Stop ends pan, tilt and zoom. Both have to be tested before the fallback, or a stop
    // would be answered as a move.
    ScriptedSoap dev([](const std::string &r) {
        return has(r, "timg:Stop") ? "<timg:StopResponse/>" : has(r, "tptz:Stop") ? "<tptz:StopResponse/>"
                                                                                 : "<timg:MoveResponse/>";
    });
    ovfTargetInfo_s t = target_for(dev);
    // The imaging URL differs from the PTZ one on purpose. Focus requests have to go there and
    // name the video source vs_3, whereas the moves above name the profile.
    OvfNvcPTZ ptz(&t, "prof_0", "vs_3", dev.url().c_str(), dev.url("/onvif/imaging").c_str());
    // Focus runs on a scale of 100, not 250: 40 becomes 0.4 and 30 outwards becomes -0.3. Zero
    // means full speed, and values beyond the scale end at full speed too. The sign comes from the
    // call, so focusout(-500) still sends -1.0.
    struct Case {
        bool in;
        float v;
        const char *speed;
    } cases[] = {{true, 0, "1.000000"},   {true, 250, "1.000000"},  {true, 40, "0.400000"},
                 {false, 30, "-0.300000"}, {false, 0, "-1.000000"}, {false, -500, "-1.000000"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.v);
        dev.clear();
        ASSERT_EQ(c.in ? ptz.focusin(c.v) : ptz.focusout(c.v), 0);
        std::string r = dev.last("timg:Move");
        EXPECT_TRUE(has(r, "POST /onvif/imaging ")) << r;
        EXPECT_TRUE(has(r, "<timg:VideoSourceToken>vs_3</timg:VideoSourceToken>")) << r;
        EXPECT_TRUE(has(r, std::string("<tt:Continuous><tt:Speed>") + c.speed + "</tt:Speed>")) << r;
    }
    // Stopping focus needs the video source token again, while stop() names both PanTilt and Zoom
    // as true, so one request halts both.
    ASSERT_EQ(ptz.focusStop(), 0);
    EXPECT_TRUE(has(dev.last("timg:Stop"), "<timg:VideoSourceToken>vs_3</timg:VideoSourceToken>"));
    ASSERT_EQ(ptz.stop(), 0);
    std::string r = dev.last("tptz:Stop");
    EXPECT_TRUE(has(r, "<tptz:PanTilt>true</tptz:PanTilt>") && has(r, "<tptz:Zoom>true</tptz:Zoom>")) << r;
}

TEST(OnvifPtz, AbsolutePositionsBothWays)
{
    // These values check the way back from device units. Pan -1 is the low end and reads as 0,
    // tilt 0.25 times 1800 reads as 450, and zoom 1 reads as 128.
    std::string status = "<tptz:GetStatusResponse><tptz:PTZStatus><tt:Position><tt:PanTilt x=\"-1\" y=\"0.25\"/>"
                         "<tt:Zoom x=\"1\"/></tt:Position></tptz:PTZStatus></tptz:GetStatusResponse>";
    ScriptedSoap dev([&status](const std::string &r) {
        return has(r, "tptz:GetStatus") ? status : std::string("<tptz:AbsoluteMoveResponse/>");
    });
    ovfTargetInfo_s t = target_for(dev);
    OvfNvcPTZ ptz(&t, "prof_0", "vs_0", dev.url().c_str(), dev.url().c_str());
    // Pan 0 to 3600 covers -1 to 1, so 1800 is the middle, 0.0. Tilt is divided by 1800, so 900
    // gives 0.5, and zoom by 128, so 64 gives 0.5. No Speed element goes out, which leaves the
    // speed to the device.
    ASSERT_EQ(ptz.absolutePositionMove(1800, 900, 64), 0);
    std::string r = dev.last("AbsoluteMove");
    EXPECT_TRUE(has(r, "<tt:PanTilt x=\"0.000000\" y=\"0.500000\"")) << r;
    EXPECT_TRUE(has(r, "<tt:Zoom x=\"0.500000\"")) << r;
    EXPECT_FALSE(has(r, "Speed")) << r;
    // Start values that no expected result equals, so an output left unwritten shows up. This
    // matters most for pan, whose right answer is 0.
    int p = -9, tl = -9, z = -9;
    ASSERT_EQ(ptz.absolutePositionGet(p, tl, z), 0);
    EXPECT_EQ(p, 0);
    EXPECT_EQ(tl, 450);
    EXPECT_EQ(z, 128);
    // A status without a position says nothing: refused, outputs kept.
    dev.set_reply([](const std::string &) {
        return "<tptz:GetStatusResponse><tptz:PTZStatus></tptz:PTZStatus></tptz:GetStatusResponse>";
    });
    // Three sevens add up to 21, so the sum below shows that a failed read left the caller's
    // values alone.
    p = tl = z = 7;
    EXPECT_EQ(ptz.absolutePositionGet(p, tl, z), NVCERR_SERVER_BAD_CONTENT);
    EXPECT_EQ(p + tl + z, 21);
    // A refused request: the device's code, the fault in the error record.
    dev.set_reply([](const std::string &) { return "FAULT ter:NotAuthorized"; });
    // The NotAuthorized fault comes back as the library's wrong-password code instead of a general
    // failure, and the shared error record is filled as well.
    EXPECT_EQ(ptz.absolutePositionMove(0, 0, 0), NVCERR_WRONG_PASSWD);
    EXPECT_NE(NvcError::getObject()->getErrno(), 0);
}

// ---------------------------------------------------------------- presets

TEST(OnvifPtz, PresetNumbersComeFromTheTokens)
{
    // The reply lambda holds this vector by reference, so assigning to it changes what the device
    // lists next without setting up a new device.
    std::vector<std::string> tokens;
    ScriptedSoap dev([&tokens](const std::string &) { return presets_reply(tokens); });
    ovfTargetInfo_s t = target_for(dev);
    // The first run of digits in the token gives the number: Preset_003 is 3, and 12ab7 is 12, not
    // 127 or 7. A token without digits falls back to its position, so Home is 0 and Door is 1.
    struct Case {
        std::vector<std::string> tokens;
        std::vector<int> numbers;
    } cases[] = {
        {{"1", "2", "10"}, {1, 2, 10}},
        {{"Home", "Door"}, {0, 1}},
        {{"Preset_003", "12ab7"}, {3, 12}},
        // A preset without token is skipped; one whose token does not fit
        // the record whole would name another preset: skipped too.
        {{"", "5", std::string(40, 'x') + "9", "6"}, {5, 6}},
    };
    for (const Case &c : cases) {
        tokens = c.tokens;
        // A new object per case, so no preset list kept from the case before can answer for this
        // one.
        OvfNvcPTZ ptz(&t, "prof_0", "vs_0", dev.url().c_str(), dev.url().c_str());
        ASSERT_EQ(ptz.presetGetInfoFromIPC(), static_cast<int>(c.numbers.size()));
        for (size_t i = 0; i < c.numbers.size(); ++i) {
            ASSERT_NE(ptz.presetGet(static_cast<int>(i)), nullptr);
            EXPECT_EQ(ptz.presetGet(static_cast<int>(i))->presetNo, c.numbers[i]) << i;
        }
        // The index one past the end has to give null, which also shows that skipped presets left
        // no empty entry behind.
        EXPECT_EQ(ptz.presetGet(static_cast<int>(c.numbers.size())), nullptr);
    }
    tokens.clear();
    // Tokens P1 to P450 overrun the table, which holds 400 presets. The surplus is dropped and the
    // read still succeeds. Index 399 then holds P400 with number 400, so number and index differ
    // by one throughout.
    for (int i = 0; i < 450; ++i) tokens.push_back("P" + std::to_string(i + 1));
    OvfNvcPTZ ptz(&t, "prof_0", "vs_0", dev.url().c_str(), dev.url().c_str());
    // No explicit read comes first: asking for the count is enough to fetch the list on a new
    // object.
    EXPECT_EQ(ptz.presetGetCnt(), 400);
    EXPECT_EQ(ptz.presetGet(399)->presetNo, 400);
    EXPECT_EQ(ptz.GetPresetIndexById(400), 399);
    EXPECT_EQ(ptz.GetPresetIndexById(401), -1);
    EXPECT_EQ(ptz.GetPresetIdByToken("P17"), 17);
    // P401 has a perfectly readable number, but it lies beyond the 400 stored presets. The lookup
    // searches the table and does not work the number out of the token text.
    EXPECT_EQ(ptz.GetPresetIdByToken("P401"), -1);
}

// The number a preset name carries, and the name shown without it.
TEST(OnvifPtz, PresetNamesCarryTheirNumbers)
{
    // A name carries a number when it starts with one to six digits followed directly by an
    // underscore. 999999_n still counts and 1234567_n does not. Leading zeros are read as decimal,
    // so 017 is 17, and the split is at the first underscore, which leaves x_y whole.
    struct Case {
        const char *name;
        int number;        // -1: carries none
        const char *shown;
    } cases[] = {
        {"5_gate", 5, "gate"}, {"255_", 255, ""}, {"017_x_y", 17, "x_y"}, {"999999_n", 999999, "n"},
        {"1234567_n", -1, ""}, {"gate", -1, ""}, {"5gate", -1, ""}, {"_5", -1, ""}, {"", -1, ""},
        {"Preset 1", -1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Values that cannot be mistaken for a parsed result. The outputs are examined only when a
        // number is expected, so a refused name makes no promise about them.
        int n = -7;
        const char *rest = nullptr;
        EXPECT_EQ(ovf_preset_name_number(c.name, &n, &rest), c.number >= 0);
        if (c.number >= 0) {
            EXPECT_EQ(n, c.number);
            EXPECT_STREQ(rest, c.shown);
        }
    }
    // A null name has to be refused before either output pointer is touched, since both are null
    // here.
    EXPECT_FALSE(ovf_preset_name_number(nullptr, nullptr, nullptr));
    // The opposite direction. A missing name leaves just the prefix 5_, a form the parser accepts:
    // 255_ above reads as 255 with an empty name.
    EXPECT_EQ(ovf_preset_name_with_number(17, "door"), "17_door");
    EXPECT_EQ(ovf_preset_name_with_number(5, nullptr), "5_");
}

TEST(OnvifPtz, PresetTokensInTheDevicesForm)
{
    // The digits of an existing token are replaced and padded with zeros to the same width:
    // Preset001 with 5 gives Preset005. A longer number widens the token, so P01 with 123 gives
    // P123. Text after the digits stays, as in A12B. A template without digits yields the bare
    // number.
    struct Case {
        const char *tmpl;
        int n;
        const char *token;  // null: does not fit
    } cases[] = {
        {"Preset001", 5, "Preset005"}, {"A01B", 12, "A12B"}, {"7", 5, "5"},         {"PTZ", 5, "5"},
        {"", 3, "3"},                  {"P01", 123, "P123"}, {"preset_1", 42, "preset_42"},
        {"PRESET0001", 3, "PRESET0003"}, {"X000001", 7, "X000007"}, {"A1", -2, "A-2"},
        {"Preset_of_a_much_longer_n_0001", 123456, nullptr},
    };
    for (const Case &c : cases) {
        // The size decides the last case: its 26 characters of text plus the six digits of 123456
        // make 32, and the terminator would be the 33rd. The function has to report failure
        // instead of returning a shortened token, which could name another preset.
        char out[32];
        bool ok = ovf_preset_token(c.tmpl, c.n, out, sizeof out);
        EXPECT_EQ(ok, c.token != nullptr) << c.tmpl;
        if (c.token) {
            EXPECT_STREQ(out, c.token) << c.tmpl;
        }
    }
}

TEST(OnvifPtz, PresetsAreAddedAndLocatedByTheDevicesTokens)
{
    std::vector<std::string> tokens = {"Preset001", "Preset002"};
    std::string set_token = "Preset005";
    // The handler keeps no state: adding or removing a preset does not change the tokens it lists.
    // The opening bracket in each pattern limits the match to the start of an element, so closing
    // tags do not count.
    ScriptedSoap dev([&](const std::string &r) -> std::string {
        if (has(r, "<tptz:GetPresets")) return presets_reply(tokens);
        if (has(r, "<tptz:SetPreset"))
            return "<tptz:SetPresetResponse><tptz:PresetToken>" + set_token +
                   "</tptz:PresetToken></tptz:SetPresetResponse>";
        if (has(r, "<tptz:RemovePreset")) return "<tptz:RemovePresetResponse/>";
        return "<tptz:GotoPresetResponse/>";
    });
    ovfTargetInfo_s t = target_for(dev);
    OvfNvcPTZ ptz(&t, "prof_0", "vs_0", dev.url().c_str(), dev.url().c_str());
    // A new number: a token of the device's form.
    ASSERT_EQ(ptz.presetAdd(5, "gate"), 0);
    std::string r = dev.last("<tptz:SetPreset");
    EXPECT_TRUE(has(r, "<tptz:PresetToken>Preset005</tptz:PresetToken>")) << r;
    // The number travels in the name.
    EXPECT_TRUE(has(r, "<tptz:PresetName>5_gate</tptz:PresetName>")) << r;
    EXPECT_EQ(dev.count("<tptz:GetPresets"), 2u);  // read first, read again after
    // An existing number: that preset's own token.
    ASSERT_EQ(ptz.presetAdd(2, "door"), 0);
    EXPECT_TRUE(has(dev.last("<tptz:SetPreset"), "<tptz:PresetToken>Preset002</tptz:PresetToken>"));
    // -1: the device chooses.
    ASSERT_EQ(ptz.presetAdd(-1, "any"), 0);
    // The pattern ends in a bracket and has no prefix, so it would catch an opening or closing
    // PresetToken tag with any namespace prefix.
    EXPECT_FALSE(has(dev.last("<tptz:SetPreset"), "PresetToken>"));
    // Located by number: the stored preset's token, else the device's form.
    ASSERT_EQ(ptz.presetLocate_presetNo(2), 0);
    EXPECT_TRUE(has(dev.last("GotoPreset"), "<tptz:PresetToken>Preset002</tptz:PresetToken>"));
    // Number 3 is not in the list, yet the request is still sent, with a token built like the
    // others. The device is left to decide whether that preset exists.
    ASSERT_EQ(ptz.presetLocate_presetNo(3), 0);
    EXPECT_TRUE(has(dev.last("GotoPreset"), "<tptz:PresetToken>Preset003</tptz:PresetToken>"));
    // Unlike presetLocate_presetNo, this one takes an index. Index 1 is Preset002, and index 2 is
    // refused because the scripted list still has two entries after the adds above.
    ASSERT_EQ(ptz.presetLocate(1), 0);
    EXPECT_TRUE(has(dev.last("GotoPreset"), "<tptz:PresetToken>Preset002</tptz:PresetToken>"));
    EXPECT_EQ(ptz.presetLocate(2), NVCERR_BADPARAM);
    EXPECT_EQ(ptz.presetRemove(-1), NVCERR_BADPARAM);
    ASSERT_EQ(ptz.presetRemove(0), 0);
    EXPECT_TRUE(has(dev.last("RemovePreset"), "<tptz:PresetToken>Preset001</tptz:PresetToken>"));

    // A device that lists no preset: the number alone, and no token when
    // adding (an empty one would name nothing).
    tokens.clear();
    // A second object is needed because the first one already holds the two presets it read before
    // the list was emptied.
    OvfNvcPTZ fresh(&t, "prof_0", "vs_0", dev.url().c_str(), dev.url().c_str());
    ASSERT_EQ(fresh.presetLocate_presetNo(3), 0);
    EXPECT_TRUE(has(dev.last("GotoPreset"), "<tptz:PresetToken>3</tptz:PresetToken>"));
    // The device answers with 7 although number 5 was asked for. A token that differs from the
    // request is no error when the device does the choosing.
    set_token = "7";
    ASSERT_EQ(fresh.presetAdd(5, "first"), 0);
    EXPECT_FALSE(has(dev.last("<tptz:SetPreset"), "PresetToken>"));
    char out[32];
    // With no stored preset there is no form to copy, which is reported as a lack of resources and
    // not as a bad argument. A missing buffer is the caller's mistake and gets the other code.
    EXPECT_EQ(fresh._makeAddedToken(5, out, sizeof out), NVCERR_NO_FREE_RESOURCE);
    EXPECT_EQ(fresh._makeAddedToken(5, nullptr, 0), NVCERR_BADPARAM);
}

// ---------------------------------------------------------------- tours

std::string tours_reply(int count, const std::vector<std::string> &tokens, bool stay)
{
    // Tours beyond the given tokens are named t0, t1 and so on by position, so a large count needs
    // no long token list. Each tour has a single spot at Preset002, and the stay flag decides
    // whether that spot states its time.
    std::string out = "<tptz:GetPresetToursResponse>";
    for (int i = 0; i < count; ++i) {
        std::string tok =
            i < static_cast<int>(tokens.size()) ? tokens[static_cast<size_t>(i)] : "t" + std::to_string(i);
        out += "<tptz:PresetTour token=\"" + tok + "\"><tt:Name>Tour" + std::to_string(i) +
               "</tt:Name><tt:Status><tt:State>Touring</tt:State></tt:Status><tt:AutoStart>false</tt:AutoStart>"
               "<tt:TourSpot><tt:PresetDetail><tt:PresetToken>Preset002</tt:PresetToken></tt:PresetDetail>" +
               std::string(stay ? "<tt:StayTime>PT20S</tt:StayTime>" : "") + "</tt:TourSpot></tptz:PresetTour>";
    }
    return out + "</tptz:GetPresetToursResponse>";
}

TEST(OnvifPtz, ToursSelectedByIdOrIndex)
{
    // These three values are held by reference and changed later to turn the same device into
    // another one. The tokens run against the positions, with id 2 at index 0 and id 1 at index 1,
    // so that selecting by id and by index can be told apart.
    int count = 2;
    std::vector<std::string> tour_tokens = {"2T", "1T"};
    bool stay = false;
    ScriptedSoap dev([&](const std::string &r) -> std::string {
        // The plural s separates this pattern from GetPresetTours, so the order of these two
        // checks does not matter.
        if (has(r, "<tptz:GetPresets")) return presets_reply({"Preset001", "Preset002", "Preset007"});
        if (has(r, "<tptz:GetPresetTours")) return tours_reply(count, tour_tokens, stay);
        if (has(r, "<tptz:CreatePresetTour"))
            return "<tptz:CreatePresetTourResponse><tptz:PresetTourToken>9tour</tptz:PresetTourToken>"
                   "</tptz:CreatePresetTourResponse>";
        if (has(r, "<tptz:OperatePresetTour")) return "<tptz:OperatePresetTourResponse/>";
        if (has(r, "<tptz:RemovePresetTour")) return "<tptz:RemovePresetTourResponse/>";
        return "<tptz:ModifyPresetTourResponse/>";
    });
    ovfTargetInfo_s t = target_for(dev);
    {
        // The inner scope ends this object before the device changes its tours, and the second
        // object below starts with nothing stored.
        OvfNvcPTZ ptz(&t, "prof_0", "vs_0", dev.url().c_str(), dev.url().c_str());
        // Nothing read yet: an index is outside the (unread) list.
        EXPECT_EQ(ptz.patrolDel(0), NVCERR_BADPARAM);
        EXPECT_EQ(dev.count("RemovePresetTour"), 0u);
        // Asking for the count makes the object read the tours, after which indexes become valid.
        ASSERT_EQ(ptz.patrolGetGroupCnt(), 2);
        const NvcPatrolGroup_t *g = ptz.patrolGetGroup(0);
        ASSERT_NE(g, nullptr);
        // The Touring state is stored as 1, and the spot's preset number is taken from its token,
        // so Preset002 becomes 2.
        EXPECT_EQ(g->state, 1);
        EXPECT_EQ(g->spotCnt, 1);
        EXPECT_EQ(g->spots[0].presetNo, 2);
        EXPECT_EQ(g->spots[0].stayTime, 15);  // none given
        // id 1 is the second tour's ("1T"), not index 1... which it also is:
        // tour "2T" is selected by 2? No: 2 is not below the count.
        EXPECT_EQ(ptz.patrolAddPreset(2, 7, 10), -17);
        // A change sends the whole tour, not just the new spot. The request therefore has to
        // repeat Preset002, with the default of 15 seconds filled in because the device gave no
        // time, followed by Preset007 with the 10 seconds asked for.
        ASSERT_EQ(ptz.patrolAddPreset(1, 7, 10), 0);
        std::string r = dev.last("ModifyPresetTour");
        EXPECT_TRUE(has(r, "<tptz:PresetTour token=\"1T\">")) << r;
        EXPECT_TRUE(has(r, "<tt:PresetToken>Preset002</tt:PresetToken></tt:PresetDetail><tt:StayTime>PT15S"
                           "</tt:StayTime>")) << r;
        EXPECT_TRUE(has(r, "<tt:PresetToken>Preset007</tt:PresetToken></tt:PresetDetail><tt:StayTime>PT10S"
                           "</tt:StayTime>")) << r;
        // After the device accepts, the stored tour is updated as well. The other tour keeps its
        // single spot, which shows that the right record was changed.
        EXPECT_EQ(ptz.patrolGetGroup(1)->spotCnt, 2);
        EXPECT_EQ(ptz.patrolGetGroup(1)->spots[1].presetNo, 7);
        EXPECT_EQ(ptz.patrolGetGroup(0)->spotCnt, 1);
        // A preset the device does not have is refused before sending.
        dev.clear();
        EXPECT_EQ(ptz.patrolAddPreset(0, 99, 10), NVCERR_BADPARAM);
        EXPECT_EQ(dev.count("ModifyPresetTour"), 0u);
        ASSERT_EQ(ptz.patrolDelPreset(1, 2), 0);
        r = dev.last("ModifyPresetTour");
        EXPECT_FALSE(has(r, "Preset002")) << r;
        EXPECT_TRUE(has(r, "Preset007")) << r;
        EXPECT_EQ(ptz.patrolGetGroup(1)->spotCnt, 1);
        // Only the first tour is modified whole; unknown presets dropped.
        OVF_PTZ_PATROL_INFO info{};
        // Entries are pairs of preset number and stay time. Number 42 is not on the device, so of
        // the three entries two are sent and stored, and the call still succeeds.
        info.count = 3;
        info.entries[0] = {1, 5};
        info.entries[1] = {42, 5};
        info.entries[2] = {7, 8};
        EXPECT_EQ(ptz.patrolModify(1, &info), NVCERR_FUNC_NOT_SUPPORT);
        // A description holds at most 128 entries.
        OVF_PTZ_PATROL_INFO bad = info;
        // One value on either side of the allowed range, -1 and 129. The count has to be checked
        // before the loop over the fixed array relies on it.
        for (int n : {-1, kPtzMaxPatrolEntries + 1}) {
            bad.count = n;
            EXPECT_EQ(ptz.patrolModify(0, &bad), NVCERR_BADPARAM) << n;
        }
        ASSERT_EQ(ptz.patrolModify(0, &info), 0);
        r = dev.last("ModifyPresetTour");
        EXPECT_TRUE(has(r, "token=\"2T\"")) << r;
        EXPECT_TRUE(has(r, "Preset001") && has(r, "Preset007") && !has(r, "Preset042")) << r;
        EXPECT_EQ(ptz.patrolGetGroup(0)->spotCnt, 2);
        // A rename goes out as a full tour as well. Finding Preset001 in the request shows that
        // the spots travel along and the new name does not empty the tour.
        ASSERT_EQ(ptz.patrolSetGroupName(0, "Front"), 0);
        r = dev.last("ModifyPresetTour");
        EXPECT_TRUE(has(r, "<tt:Name>Front</tt:Name>") && has(r, "Preset001")) << r;
        EXPECT_STREQ(ptz.patrolGetGroup(0)->name, "Front");
        EXPECT_EQ(ptz.patrolSetGroupName(5, "x"), NVCERR_BADPARAM);
        ASSERT_EQ(ptz.patrolLocate(1), 0);
        r = dev.last("OperatePresetTour");
        EXPECT_TRUE(has(r, "<tptz:PresetTourToken>1T</tptz:PresetTourToken>") && has(r, "Start")) << r;
        // With two tours, 2 is past the last index, so it can match only as the number at the
        // start of token 2T. That tour sits at index 0.
        ASSERT_EQ(ptz.patrolStop(2), 0);  // id 2: tour "2T"
        r = dev.last("OperatePresetTour");
        EXPECT_TRUE(has(r, "<tptz:PresetTourToken>2T</tptz:PresetTourToken>") && has(r, "Stop")) << r;
        EXPECT_EQ(ptz.patrolLocate(5), NVCERR_BADPARAM);
        ASSERT_EQ(ptz.patrolStart(), 0);
        EXPECT_TRUE(has(dev.last("OperatePresetTour"), "2T"));
        // The result is the number at the start of the new token, 9 from 9tour. The device still
        // lists two tours, so the count of three comes from the stored list, to which the created
        // tour was added.
        EXPECT_EQ(ptz.patrolCreate(), 9);
        EXPECT_EQ(ptz.patrolGetGroupCnt(), 3);
        // Index 0 holds 2T. Removing it moves 1T to the front of the stored list, so indexes a
        // caller kept from before no longer fit.
        ASSERT_EQ(ptz.patrolDel(0), 0);
        EXPECT_TRUE(has(dev.last("RemovePresetTour"), "<tptz:PresetTourToken>2T</tptz:PresetTourToken>"));
        EXPECT_EQ(ptz.patrolGetGroupCnt(), 2);
        EXPECT_STREQ(ptz.patrolGetGroup(0)->token, "1T");
    }
    // A device with 40 tours: the first 32; a given stay time is kept.
    count = 40;
    stay = true;
    tour_tokens = {"x", "y"};
    OvfNvcPTZ ptz(&t, "prof_0", "vs_0", dev.url().c_str(), dev.url().c_str());
    // Of the 40 tours 32 are kept and that number is returned. The last kept one, index 31, shows
    // that the PT20S from the device replaces the default of 15.
    EXPECT_EQ(ptz.patrolGetInfoFromIPC(), 32);
    EXPECT_EQ(ptz.patrolGetGroup(31)->spots[0].stayTime, 20);
    // Tokens that do not start with a number all have id 0: the first.
    ASSERT_EQ(ptz.patrolAddPreset(0, 1, 3), 0);
    EXPECT_TRUE(has(dev.last("ModifyPresetTour"), "token=\"x\""));
    // The table is full with 32 tours, so a new one has no place, even though the script would
    // accept the request.
    EXPECT_EQ(ptz.patrolCreate(), NVCERR_NO_FREE_RESOURCE);  // 32 stored
    EXPECT_EQ(ptz.patrolStart(), 0);
}

TEST(OnvifPtz, AuxiliaryCommandsAreListedButNeverReportedDone)
{
    ScriptedSoap dev([](const std::string &) {
        return "<tptz:GetNodesResponse><tptz:PTZNode token=\"n0\"><tt:Name>A</tt:Name><tt:AuxiliaryCommands>tt:Wiper|On"
               "</tt:AuxiliaryCommands><tt:AuxiliaryCommands>tt:Wiper|Off</tt:AuxiliaryCommands></tptz:PTZNode>"
               "<tptz:PTZNode token=\"n1\"><tt:Name>B</tt:Name><tt:AuxiliaryCommands>tt:IRLamp|On"
               "</tt:AuxiliaryCommands></tptz:PTZNode><tptz:PTZNode token=\"n2\"><tt:Name>C</tt:Name></tptz:PTZNode>"
               "</tptz:GetNodesResponse>";
    });
    ovfTargetInfo_s t = target_for(dev);
    OvfNvcPTZ ptz(&t, "prof_0", "vs_0", dev.url().c_str(), dev.url().c_str());
    // The commands of one node replace those of the node before instead of being added: n1 leaves
    // one entry where n0 had two. Node n2 has none and does not clear the list.
    EXPECT_EQ(ptz.auxGetCnt(), 1);  // the last node with commands wins
    EXPECT_STREQ(ptz.auxGet(0), "tt:IRLamp|On");
    EXPECT_EQ(ptz.auxGet(1), nullptr);
    dev.clear();
    // The index is still checked first: a listed command answers not supported, an index past the
    // end answers bad parameter. Neither sends a request, as the empty record below shows.
    EXPECT_EQ(ptz.auxLocate(0), NVCERR_FUNC_NOT_SUPPORT);
    EXPECT_EQ(ptz.auxLocate(1), NVCERR_BADPARAM);
    EXPECT_TRUE(dev.requests().empty());
    // What the base leaves unsupported stays so.
    EXPECT_EQ(ptz.trailRecStart(0, "t"), NVCERR_FUNC_NOT_SUPPORT);
    EXPECT_EQ(ptz.homeSetStart(0, 0), NVCERR_FUNC_NOT_SUPPORT);
    EXPECT_EQ(ptz.trailGetCnt(), 0);
}

// The base table: a removed entry takes its token with it, so the others
// keep theirs (a later locate or delete names the right preset).
TEST(OnvifPtz, BaseTableRemovesWholeEntries)
{
    // Deriving from the base class gives the test access to its table, so entries can be set
    // without a device. fill() resets the count first and does no bounds check, so the list passed
    // in has to fit the table.
    struct Table : NvcPTZ {
        void fill(const std::vector<std::pair<int, std::string>> &entries)
        {
            m_presetCnt = 0;
            for (const auto &e : entries) {
                NvcPreset_t &p = m_presets[m_presetCnt++];
                p.presetNo = e.first;
                snprintf(p.name, sizeof p.name, "n%d", e.first);
                snprintf(p.token, sizeof p.token, "%s", e.second.c_str());
            }
        }
    } t;
    struct Case {
        int remove;
        std::vector<std::string> tokens;  // what stays, in order
    } cases[] = {{0, {"tokB", "tokC"}}, {1, {"tokA", "tokC"}}, {2, {"tokA", "tokB"}}};
    for (const Case &c : cases) {
        // Refilled for each case, since the removal before has shortened the table.
        t.fill({{1, "tokA"}, {2, "tokB"}, {3, "tokC"}});
        // The base class returns the number of entries left, here 2, whereas the ONVIF object
        // above returns 0 on success. Callers cannot treat the two results alike.
        ASSERT_EQ(t.presetRemove(c.remove), 2);
        for (size_t i = 0; i < c.tokens.size(); ++i) {
            const NvcPreset_t *p = t.presetGet(static_cast<int>(i));
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p->token, c.tokens[i]) << "removed " << c.remove << ", entry " << i;
            // The expected number is worked out from the fourth letter of the token: tokC gives
            // 'C' - 'A' + 1 = 3. It shows that number and token moved together when the gap was
            // closed.
            EXPECT_EQ(p->presetNo, c.tokens[i][3] - 'A' + 1);
        }
        EXPECT_EQ(t.presetGet(2), nullptr);
    }
}

TEST(OnvifPtz, CApiWithoutPtzObjectAnswersBadParam)
{
    // The C functions accept a null device and answer with the failure value of their return type,
    // an error code or a null pointer.
    EXPECT_EQ(NSPtz_left(nullptr, 0, 50), NVCERR_BADPARAM);
    EXPECT_EQ(NSPtz_presetGet(nullptr, 0, 0), nullptr);
    EXPECT_EQ(NSPtz_patrolGetGroup(nullptr, 0, 0), nullptr);
    // A tour record, not a caller's description of one.
    static_assert(std::is_same_v<decltype(NSPtz_patrolGetGroup(nullptr, 0, 0)), const NvcPatrolGroup_t *>);
    // Fixes the layout that callers of the C interface share: one int for the count, then two ints
    // per entry, with no padding. With 128 entries that makes 257 ints. A new field would stop the
    // build here.
    static_assert(sizeof(OVF_PTZ_PATROL_INFO) == sizeof(int) * (1 + 2 * kPtzMaxPatrolEntries));
    int p, t, z;
    EXPECT_EQ(NSPtz_absolutePositionGet(nullptr, 0, &p, &t, &z), NVCERR_BADPARAM);
    // The device object is created without contacting anything, so channel 0 does not exist yet. A
    // negative channel has to be refused in the same way. The object belongs to the caller and is
    // released with NSDev_Destroy.
    NvcDevice *dev = NSDev_NewOnvif("127.0.0.1", nullptr);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(NSPtz_stop(dev, 0), NVCERR_BADPARAM);  // not connected: no channel
    EXPECT_EQ(NSPtz_auxGet(dev, -1, 0), nullptr);
    NSDev_Destroy(dev);
}

// ---------------------------------------------------------------- encoders

std::string venc2_options(const std::vector<std::string> &sets)
{
    // The lambda is called on the spot and joins the option sets in the order given. The order
    // matters to the tests, as the ranges of a later set can replace those of an earlier one.
    return "<tr2:GetVideoEncoderConfigurationOptionsResponse>" +
           [&] {
               std::string o;
               for (const std::string &s : sets) o += s;
               return o;
           }() +
           "</tr2:GetVideoEncoderConfigurationOptionsResponse>";
}

// The default GOP list is deliberately out of order. Reading it has to give 5 as the smallest and
// 60 as the largest, so taking the first value, 10, as the minimum would fail.
std::string venc2_set(const char *enc, const char *rates, int qmax, int bmin, int bmax, const char *gov = "10 5 60")
{
    return std::string("<tr2:Options GovLengthRange=\"") + gov + "\" FrameRatesSupported=\"" + rates +
           "\"><tt:Encoding>" + enc + "</tt:Encoding><tt:QualityRange><tt:Min>1</tt:Min><tt:Max>" +
           std::to_string(qmax) + "</tt:Max></tt:QualityRange><tt:ResolutionsAvailable><tt:Width>1280</tt:Width>"
           "<tt:Height>720</tt:Height></tt:ResolutionsAvailable><tt:BitrateRange><tt:Min>" + std::to_string(bmin) +
           "</tt:Min><tt:Max>" + std::to_string(bmax) + "</tt:Max></tt:BitrateRange></tr2:Options>";
}

std::string venc2_configs(int n)
{
    // Each configuration differs by its position: number i has token e<i>, GOP 30 + i and width
    // 1920 - i. One look at the width tells which one was read. The fractions 25.5 and 4.7 are
    // there to be cut to 25 and 4.
    std::string out = "<tr2:GetVideoEncoderConfigurationsResponse>";
    for (int i = 0; i < n; ++i)
        out += "<tr2:Configurations token=\"e" + std::to_string(i) + "\" GovLength=\"" + std::to_string(30 + i) +
               "\" Profile=\"High\"><tt:Name>Enc" + std::to_string(i) +
               "</tt:Name><tt:UseCount>1</tt:UseCount><tt:Encoding>H265</tt:Encoding><tt:Resolution><tt:Width>" +
               std::to_string(1920 - i) + "</tt:Width><tt:Height>1080</tt:Height></tt:Resolution>"
               "<tt:RateControl ConstantBitRate=\"false\"><tt:FrameRateLimit>25.5</tt:FrameRateLimit>"
               "<tt:BitrateLimit>4096</tt:BitrateLimit></tt:RateControl><tt:Quality>4.7</tt:Quality>"
               "</tr2:Configurations>";
    return out + "</tr2:GetVideoEncoderConfigurationsResponse>";
}

TEST(OnvifVenc, NumberListsOfMedia2)
{
    // The result is sorted upwards and fractions are cut, so "30 25 15.9" gives 15, 25, 30. The
    // value 0.5 is left out, words that are not numbers are skipped, and a null text counts as an
    // empty list.
    struct Case {
        const char *text;
        std::vector<int> want;
    } cases[] = {{"0.5 1 2 25 30", {1, 2, 25, 30}}, {"", {}},           {nullptr, {}},
                 {"30 25 15.9", {15, 25, 30}},       {"x 12 y", {12}},    {"1 100", {1, 100}}};
    for (const Case &c : cases) EXPECT_EQ(ovf_number_list(c.text), c.want) << (c.text ? c.text : "null");
    std::string many;
    // A list of 300 numbers is cut to 255 instead of being refused.
    for (int i = 0; i < 300; ++i) many += std::to_string(i + 1) + " ";
    EXPECT_EQ(ovf_number_list(many.c_str()).size(), 255u);
}

TEST(OnvifVenc, AudioListsAndCodecs)
{
    struct Case {
        std::vector<int> items;
        int max, min;
    } cases[] = {{{64, 32, 0}, 64, 0}, {{0, 32, 64}, 64, 32}, {{}, 0, 0}, {{16}, 16, 16}};
    for (const Case &c : cases) {
        EXPECT_EQ(getAudioMaxIntList(c.items.data(), static_cast<int>(c.items.size())), c.max);
        EXPECT_EQ(getAudioMinIntList(c.items.data(), static_cast<int>(c.items.size())), c.min);
    }
    // A null list gives 0 even when the count claims three items, the same answer as for an empty
    // list.
    EXPECT_EQ(getAudioMaxIntList(nullptr, 3), 0);
    EXPECT_EQ(getAudioMinIntList(nullptr, 3), 0);
    // The first three codec values are shifted up by one, which leaves 0 free to stand for an
    // unknown codec such as 7.
    EXPECT_EQ(getAudioEncoding(0), 1);
    EXPECT_EQ(getAudioEncoding(1), 2);
    EXPECT_EQ(getAudioEncoding(2), 3);
    EXPECT_EQ(getAudioEncoding(7), 0);
}

TEST(OnvifVenc, Media2AbilityAndSettingsFromTheDevice)
{
    // The three sets have clearly different ranges, so the result shows where it came from. A
    // maximum quality of 100 or a bit rate range of 1 to 2 would mean that the JPEG set had been
    // mixed in.
    std::string options = venc2_options({venc2_set("H264", "25 15", 6, 64, 4096),
                                          venc2_set("H265", "0.5 1 2 25 30", 9, 32, 8192),
                                          venc2_set("JPEG", "5", 100, 1, 2)});
    ScriptedSoap dev([&](const std::string &r) {
        return has(r, "GetVideoEncoderConfigurationOptions") ? options : venc2_configs(2);
    });
    ovfTargetInfo_s t = target_for(dev);
    OvfNvcVenc2 v(&t, dev.url("/onvif/media2").c_str(), "prof_0", "e0", "", 3);
    const VencAbility_t *a = v.getAbility();
    ASSERT_EQ(a->codecCnt, 2);  // the JPEG set skipped
    EXPECT_EQ(a->codecs[0], 1);
    EXPECT_EQ(a->codecs[1], 2);
    EXPECT_EQ(a->qualityMax, 9);  // the H.265 set's ranges
    EXPECT_EQ(a->kbitrateMin, 32);
    EXPECT_EQ(a->kbitrateMax, 8192);
    EXPECT_EQ(a->framerateMin, 1);
    EXPECT_EQ(a->framerateMax, 30);
    // Five rates are listed but four stored, because 0.5 is dropped. The smallest and largest of
    // those left, 1 and 30, are also the reported range.
    ASSERT_EQ(a->framerateCnt, 4);
    EXPECT_EQ(a->framerates[0], 1);
    EXPECT_EQ(a->framerates[3], 30);
    EXPECT_EQ(a->gopMin, 5);
    EXPECT_EQ(a->gopMax, 60);
    EXPECT_EQ(a->resolutionCnt, 1);
    EXPECT_EQ(a->rcModeCnt, 2);
    // Index 3 of two configurations: the first.
    const VencParam_t *p = v.getParam();
    EXPECT_EQ(p->width, 1920);
    EXPECT_EQ(p->height, 1080);
    EXPECT_EQ(p->videoType, 2);
    EXPECT_EQ(p->rcMode, 1);  // variable bit rate
    EXPECT_EQ(p->kbitrate, 4096);
    EXPECT_EQ(p->framerate, 25);
    EXPECT_EQ(p->quality, 4);
    EXPECT_EQ(p->gop, 30);
    EXPECT_EQ(v.encoderProfile(), "High");
    EXPECT_EQ(v.configName(), "Enc0");
    EXPECT_EQ(v.getAencAbility()->optionCnt, 0);  // no audio encoder: nothing asked
    EXPECT_EQ(dev.count("GetAudioEncoderConfigurationOptions"), 0u);

    // Index 1 picks the second configuration, recognised by its width: 1920 - 1 = 1919.
    OvfNvcVenc2 second(&t, dev.url("/onvif/media2").c_str(), "prof_1", "e1", "", 1);
    EXPECT_EQ(second.getParam()->width, 1919);

    // Without frame rates the range is 1..25.
    options = venc2_options({venc2_set("H264", "", 6, 64, 4096)});
    OvfNvcVenc2 plain(&t, dev.url("/onvif/media2").c_str(), "prof_0", "e0", "", 0);
    EXPECT_EQ(plain.getAbility()->framerateMin, 1);
    EXPECT_EQ(plain.getAbility()->framerateMax, 25);
    EXPECT_EQ(plain.getAbility()->framerateCnt, 0);
}

TEST(OnvifVenc, Media2WritesWithinTheReportedRanges)
{
    std::string options = venc2_options({venc2_set("H264", "1 25", 6, 32, 8192)});
    ScriptedSoap dev([&](const std::string &r) -> std::string {
        // Writing needs three kinds of reply: the options for the limits, the answer to the write,
        // and the stored configuration from which values not taken from the caller are filled in.
        if (has(r, "GetVideoEncoderConfigurationOptions")) return options;
        if (has(r, "SetVideoEncoderConfiguration")) return "<tr2:SetVideoEncoderConfigurationResponse/>";
        return venc2_configs(1);
    });
    ovfTargetInfo_s t = target_for(dev);
    // Parameters are given by position: frame rate and bit rate first, then quality and GOP, the
    // picture size, the rate mode and the codec. In the first case 60 frames and 20000 kbit/s
    // exceed the reported 25 and 8192, so the limits are sent.
    struct Case {
        const char *what;
        std::string options;
        VencParam_t p;
        std::vector<std::string> sent, not_sent;
    } cases[] = {
        {"bit rate and frame rate clamped, CBR for mode 0, stored quality and GOP",
         venc2_options({venc2_set("H264", "1 25", 6, 32, 8192)}),
         VencParam_t{60, 20000, 1, 99, 1280, 720, 0, 1, {0, 0}},
         {"ConstantBitRate=\"true\"", "<tt:BitrateLimit>8192</tt:BitrateLimit>",
          "<tt:FrameRateLimit>25</tt:FrameRateLimit>", "<tt:Encoding>H264</tt:Encoding>", "GovLength=\"30\"",
          "Profile=\"High\"", "<tt:Quality>4.000000</tt:Quality>", "<tt:Width>1280</tt:Width>", "token=\"e0\""},
         {}},
        {"VBR and H.265; a range the device did not report limits nothing",
         venc2_options({"<tr2:Options><tt:Encoding>H265</tt:Encoding></tr2:Options>"}),
         VencParam_t{12, 20000, 1, 50, 640, 360, 1, 2, {0, 0}},
         {"ConstantBitRate=\"false\"", "<tt:BitrateLimit>20000</tt:BitrateLimit>", "<tt:Encoding>H265</tt:Encoding>",
          "<tt:FrameRateLimit>12</tt:FrameRateLimit>"},
         // The stored GOP lies outside a range of none: not sent.
         {"GovLength"}},
        {"a stored GOP outside the reported range is left out",
         venc2_options({venc2_set("H264", "1 25", 6, 32, 8192, "40 60")}),
         VencParam_t{25, 1024, 1, 50, 640, 360, 1, 1, {0, 0}}, {"<tt:BitrateLimit>1024</tt:BitrateLimit>"},
         {"GovLength"}},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        options = c.options;
        OvfNvcVenc2 v(&t, dev.url("/onvif/media2").c_str(), "prof_0", "e0", "", 0);
        ASSERT_EQ(v.setParam(&c.p), 0);
        std::string r = dev.last("SetVideoEncoderConfiguration");
        for (const std::string &s : c.sent) EXPECT_TRUE(has(r, s)) << s << "\n" << r;
        for (const std::string &s : c.not_sent) EXPECT_FALSE(has(r, s)) << s << "\n" << r;
        // The record takes what was asked, unclamped; quality and GOP stay.
        EXPECT_EQ(v.getAbility()->codecCnt, 1);
        // Calls the base version by name to see the stored record. The device object's own version
        // reads from the device, and the script would still answer with a width of 1920, hiding
        // what setParam stored.
        VencParam_t after = *static_cast<NvcVenc &>(v).NvcVenc::getParam();
        EXPECT_EQ(after.kbitrate, c.p.kbitrate);
        EXPECT_EQ(after.width, c.p.width);
        // Quality 4 and GOP 30 are the values read from the device. They differ from those in the
        // cases, so the record shows that the caller's were not taken.
        EXPECT_EQ(after.quality, 4);
        EXPECT_EQ(after.gop, 30);
    }
    // From here every request fails, including the reads behind the write. The new object
    // therefore has nothing stored, and its width stays 0 instead of taking the 640 that was
    // refused.
    dev.set_reply([](const std::string &) { return "FAULT ter:InvalidArgVal"; });
    OvfNvcVenc2 v(&t, dev.url("/onvif/media2").c_str(), "prof_0", "e0", "", 0);
    VencParam_t p{25, 1024, 1, 50, 640, 360, 1, 1, {0, 0}};
    EXPECT_EQ(v.setParam(&p), NVCERR_SERVER_BAD_PARAM);
    EXPECT_EQ(v.getParam()->width, 0);  // unreadable: the record as it was
    EXPECT_EQ(v.setParam(nullptr), NVCERR_BADPARAM);
}

TEST(OnvifVenc, MediaKeepsTheDevicesEncodingAndSendsH264Settings)
{
    // A configuration with values a write could easily lose: JPEG encoding, a use count of 2, an
    // encoding interval of 2 and a full multicast address. The write further down has to carry
    // them back unchanged.
    const char *config =
        "<trt:GetVideoEncoderConfigurationResponse><trt:Configuration token=\"j0\"><tt:Name>Jpeg</tt:Name>"
        "<tt:UseCount>2</tt:UseCount><tt:Encoding>JPEG</tt:Encoding><tt:Resolution><tt:Width>704</tt:Width><tt:Height>"
        "576</tt:Height></tt:Resolution><tt:Quality>3</tt:Quality><tt:RateControl><tt:FrameRateLimit>10"
        "</tt:FrameRateLimit><tt:EncodingInterval>2</tt:EncodingInterval><tt:BitrateLimit>800</tt:BitrateLimit>"
        "</tt:RateControl><tt:Multicast><tt:Address><tt:Type>IPv4</tt:Type><tt:IPv4Address>239.1.2.3</tt:IPv4Address>"
        "</tt:Address><tt:Port>5000</tt:Port><tt:TTL>4</tt:TTL><tt:AutoStart>false</tt:AutoStart></tt:Multicast>"
        "<tt:SessionTimeout>PT30S</tt:SessionTimeout></trt:Configuration></trt:GetVideoEncoderConfigurationResponse>";
    ScriptedSoap dev([&](const std::string &r) -> std::string {
        // The options request has to be recognised before the fallback. Otherwise it would be
        // answered with the configuration, and the maximum quality of 5 would be missing.
        if (has(r, "<trt:GetVideoEncoderConfigurationOptions"))
            return "<trt:GetVideoEncoderConfigurationOptionsResponse><trt:Options><tt:QualityRange><tt:Min>1</tt:Min>"
                   "<tt:Max>5</tt:Max></tt:QualityRange></trt:Options></trt:GetVideoEncoderConfigurationOptionsResponse>";
        if (has(r, "<trt:SetVideoEncoderConfiguration")) return "<trt:SetVideoEncoderConfigurationResponse/>";
        return config;
    });
    ovfTargetInfo_s t = target_for(dev);
    OvfNvcVenc v(&t, dev.url("/onvif/media").c_str(), "prof_0", "j0", nullptr);
    EXPECT_EQ(v.getAbility()->qualityMax, 5);
    EXPECT_EQ(v.getAbility()->codecCnt, 0);  // no H.264 options
    const VencParam_t *p = v.getParam();
    EXPECT_EQ(p->width, 704);
    EXPECT_EQ(p->framerate, 10);
    EXPECT_EQ(p->kbitrate, 800);
    // This configuration says nothing about a constant bit rate, so variable, 1, is taken. JPEG is
    // neither of the known codecs 1 and 2 and reads as 0.
    EXPECT_EQ(p->rcMode, 1);
    EXPECT_EQ(p->videoType, 0);
    EXPECT_EQ(v.getAencAbility()->optionCnt, 0);
    // Works on a copy, since getParam() gives read access to the object's own record.
    VencParam_t w = *p;
    w.videoType = 1;
    w.gop = 25;
    w.width = 352;
    w.height = 288;
    ASSERT_EQ(v.setParam(&w), 0);
    std::string r = dev.last("<trt:SetVideoEncoderConfiguration");
    // Asking for codec 1 does not change the encoding, which stays JPEG, but the GOP of 25 and the
    // H.264 profile are sent all the same. The session timeout does not come from the device:
    // PT60S goes out although it reported PT30S.
    for (const char *s : {"<tt:Encoding>JPEG</tt:Encoding>", "<tt:GovLength>25</tt:GovLength>",
                          "<tt:H264Profile>Baseline</tt:H264Profile>", "<tt:EncodingInterval>2</tt:EncodingInterval>",
                          "<tt:IPv4Address>239.1.2.3</tt:IPv4Address>", "<tt:Port>5000</tt:Port>",
                          "<tt:Width>352</tt:Width>", "<tt:UseCount>2</tt:UseCount>", "<tt:Name>Jpeg</tt:Name>",
                          "<trt:ForcePersistence>false</trt:ForcePersistence>", "PT60S"})
        EXPECT_TRUE(has(r, s)) << s << "\n" << r;
}

// ---------------------------------------------------------------- users

TEST(OnvifUser, AccountsAnswerNotSupportedAfterTheirArgumentsAreChecked)
{
    // No scripted device is running in this test, so the expected codes have to be reached without
    // an answer from one.
    ovfTargetInfo_s t{};
    OvfNvcUser u(&t, "http://127.0.0.1:1/onvif/device_service");
    const std::string long_name(64, 'u');
    // All calls share one signature, so the table can hold them as plain function pointers. The
    // second argument is the 64-character text, used where a name or password has to be too long.
    // Level 7 is not a bad argument: it gets the same answer as a known level.
    struct Case {
        const char *what;
        int (*call)(OvfNvcUser &, const std::string &);
        int want;
    } cases[] = {
        {"getCnt", [](OvfNvcUser &x, const std::string &) { return x.getCnt(); }, NVCERR_FUNC_NOT_SUPPORT},
        {"add", [](OvfNvcUser &x, const std::string &) { return x.add("op", "pw", USER_OPERATOR); },
         NVCERR_FUNC_NOT_SUPPORT},
        {"add, level 7", [](OvfNvcUser &x, const std::string &) { return x.add("op", "pw", UserPower_e(7)); },
         NVCERR_FUNC_NOT_SUPPORT},
        {"add, null name", [](OvfNvcUser &x, const std::string &) { return x.add(nullptr, "pw", USER_USER); },
         NVCERR_BADPARAM},
        {"add, name too long", [](OvfNvcUser &x, const std::string &n) { return x.add(n.c_str(), "pw", USER_USER); },
         NVCERR_BADPARAM},
        {"modify, password too long",
         [](OvfNvcUser &x, const std::string &n) { return x.modify("op", n.c_str(), USER_USER); }, NVCERR_BADPARAM},
        {"modify", [](OvfNvcUser &x, const std::string &) { return x.modify("op", "pw", USER_ADMIN); },
         NVCERR_FUNC_NOT_SUPPORT},
        {"del", [](OvfNvcUser &x, const std::string &) { return x.del("op"); }, NVCERR_FUNC_NOT_SUPPORT},
        {"del, empty name", [](OvfNvcUser &x, const std::string &) { return x.del(""); }, NVCERR_BADPARAM},
    };
    for (const Case &c : cases) {
        // The error record is shared by the whole program. Without clearing it, the code left by
        // the previous case could pass for the one expected now.
        NvcError::getObject()->clearError();
        EXPECT_EQ(c.call(u, long_name), c.want) << c.what;
        EXPECT_EQ(NvcError::getObject()->getErrno(), c.want) << c.what;
    }
    EXPECT_EQ(u.get(0), nullptr);
    EXPECT_EQ(u.getIndex("op"), NVCERR_NO_ASSIGNED_RESOURCE);
}

}  // namespace

namespace {

// A Media-only device (Media 2 not supported) with the profiles given:
// name and video source configuration token each (the source token is the
// configuration token with "vs" for "vsc").
struct MediaProfilesDevice {
    // vs_conf has to have at least the three characters of "vsc", because the reply cuts them off
    // with substr(3).
    struct Profile {
        std::string name, vs_conf;
    };
    std::vector<Profile> profiles;
    // The reply function holds the address of this object, so it must not be copied or moved after
    // construction. It reads the profiles when a request arrives, which lets a test fill them in
    // after the device exists but before connecting.
    ScriptedSoap dev{[this](const std::string &r) { return reply(r); }};

    std::string reply(const std::string &r)
    {
        // The service addresses in the reply are built from the device's own base URL, so requests
        // that follow the capabilities come back to this script.
        const std::string base = dev.url("");
        if (has(r, "<tds:GetCapabilities"))
            return "<tds:GetCapabilitiesResponse><tds:Capabilities><tt:Device><tt:XAddr>" + base +
                   "/onvif/device_service</tt:XAddr></tt:Device><tt:Media><tt:XAddr>" + base +
                   "/onvif/media_service</tt:XAddr></tt:Media></tds:Capabilities></tds:GetCapabilitiesResponse>";
        if (has(r, "<tds:GetDeviceInformation"))
            return "<tds:GetDeviceInformationResponse><tds:Manufacturer>Acme</tds:Manufacturer><tds:Model>R8"
                   "</tds:Model></tds:GetDeviceInformationResponse>";
        // Refusing the Media 2 request makes the library ask for the Media profiles, which are the
        // ones under test.
        if (has(r, "<ns1:GetProfiles")) return "FAULT ter:ActionNotSupported";
        if (has(r, "<trt:GetProfiles")) {
            std::string out = "<trt:GetProfilesResponse>";
            for (size_t i = 0; i < profiles.size(); ++i) {
                const Profile &p = profiles[i];
                // Turns a configuration token into its source token: vsc_a without its first three
                // characters is _a, which gives vs_a. Profiles with the same configuration
                // therefore share a source.
                std::string source = "vs" + p.vs_conf.substr(3);
                out += "<trt:Profiles token=\"p" + std::to_string(i) + "\"><tt:Name>" + p.name +
                       "</tt:Name><tt:VideoSourceConfiguration token=\"" + p.vs_conf + "\"><tt:SourceToken>" + source +
                       "</tt:SourceToken></tt:VideoSourceConfiguration><tt:VideoEncoderConfiguration token=\"e" +
                       std::to_string(i) + "\"/></trt:Profiles>";
            }
            return out + "</trt:GetProfilesResponse>";
        }
        // Requests not handled above are refused, and connect() still has to succeed. The channels
        // may not depend on optional services.
        return "FAULT ter:ActionNotSupported";
    }
};

}  // namespace

// The channels and streams of Media profiles come from their names: a
// camera's MainStream and SubStream(s), a recorder's MainStream per input
// with the SubStream<N> of input N; profiles named otherwise are grouped by
// their video source configuration.
TEST(OnvifMediaProfiles, ChannelsAndStreamsFromTheProfileNames)
{
    using Profile = MediaProfilesDevice::Profile;
    struct Case {
        const char *what;
        std::vector<Profile> profiles;
        // Per channel: its streams as "profile token/stream number", and its name.
        std::map<int, std::pair<std::string, std::string>> want;
    } cases[] = {
        {"one camera, MainStream and SubStream",
         {{"MainStream", "vsc_a"}, {"SubStream", "vsc_a"}},
         {{0, {"p0/0 p1/1", "SubStream"}}}},
        {"one camera, stream numbers read from the names",
         {{"MainStream", "vsc_a"}, {"SubStream1", "vsc_a"}, {"SubStream2", "vsc_a"}},
         {{0, {"p0/0 p1/0 p2/1", "SubStream2"}}}},
        {"a recorder of two inputs",
         {{"MainStream", "vsc_a"}, {"SubStream1", "vsc_a"}, {"MainStream", "vsc_b"}, {"SubStream2", "vsc_b"}},
         {{0, {"p0/0 p1/1", "MainStream"}}, {1, {"p2/0 p3/1", "MainStream"}}}},
        {"a sub stream before any main stream is left out",
         {{"SubStream3", "vsc_c"}, {"MainStream", "vsc_a"}, {"SubStream1", "vsc_a"}, {"MainStream", "vsc_b"}},
         {{0, {"p1/0 p2/1", "MainStream"}}, {1, {"p3/0", "MainStream"}}}},
        {"other names: grouped by video source configuration",
         {{"Profile_1", "vsc_a"}, {"Profile_2", "vsc_a"}, {"Profile_3", "vsc_b"}, {"Profile_4", "vsc_b"}},
         {{0, {"p0/0 p1/1", "Profile_1"}}, {1, {"p2/0 p3/1", "Profile_3"}}}},
    };
    // Device and client are built anew for each case, since the channels are worked out while
    // connecting.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MediaProfilesDevice d;
        d.profiles = c.profiles;
        ovfTargetInfo_s t = target_for(d.dev);
        OvfNvcDevice dev(&t);
        ASSERT_EQ(dev.connect("admin", "secret", 0), 0);
        std::map<int, std::pair<std::string, std::string>> got;
        for (const auto &[ch, cp] : dev.profiles()) {
            std::string streams;
            // Joins the streams in stored order, separated by spaces: tokens p2 and p3 with
            // numbers 0 and 1 become "p2/0 p3/1". The order is thereby tested too.
            for (const StreamProfiles &sp : cp.streams)
                streams += (streams.empty() ? "" : " ") + sp.profileToken + "/" + std::to_string(sp.stream);
            got[ch] = {streams, cp.name};
            // Stops the test before the next line uses the pointer. The channel object has to
            // exist for every profile group and report the same number of streams.
            ASSERT_NE(dev.getChannel(ch), nullptr);
            EXPECT_EQ(dev.getChannel(ch)->streamCount(), static_cast<int>(cp.streams.size()));
        }
        // Comparing the maps as a whole also catches a channel too many or one with the wrong
        // number, which a check per expected channel would miss.
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(dev.getChannelCnt(), static_cast<int>(c.want.size()));
    }
}
