// Channels, PTZ and encoders against the fake ONVIF camera: one process
// serving recorders with 1, 2, 3 and 16 channels, two of four inputs (one
// input without a profile) and one without Media 2, each reached at its
// own port.  Every recorder gets one channel per video source with its
// own two streams, a PTZ object per channel and an encoder object per
// stream; PTZ moves, presets and tours and encoder settings reach the
// camera as it reads them back.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <map>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/ns_api.h"
#include "core/ovf_device.h"
#include "core/ovf_ptz.h"
#include "core/ovf_venc.h"
#include "tests/support/child_process.h"
#include "onvif_case_camera.h"
#include "tests/support/fake_onvif_camera.h"

using qorv::test::FakeOnvifCamera;
using qorv::test::FakeOnvifOptions;

namespace {

const char *kUser = "admin";
const std::string kPassword = "control-" + std::string(36, 'p');
const int kChannels[] = {1, 2, 3, 16};

class OnvifCoreControl : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        OvfNvc_Init();
        FakeOnvifOptions o;
        o.user = kUser;
        o.password = kPassword;
        // Recorders 4 and 5: four inputs, the third without any profile;
        // recorder 4 names itself UNIVIEW.
        // Recorder 6: two channels, the Media service only.
        o.cameras = 7;
        o.channel_list = {1, 2, 3, 16, 4, 4, 2};
        o.extra = {"--camera-manufacturer", "4=UNIVIEW", "--camera-unprofiled", "4=2", "--camera-unprofiled", "5=2",
                   "--camera-no-media2", "6"};
        cam = new FakeOnvifCamera(o);
        ASSERT_TRUE(cam->ready()) << cam->error();
        ASSERT_EQ(cam->ports().size(), 7u);
    }
    static void TearDownTestSuite()
    {
        delete cam;
        cam = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(cam && cam->ready()); }

    static std::string url(int k, const std::string &svc)
    {
        return "http://127.0.0.1:" + std::to_string(cam->ports()[static_cast<size_t>(k)]) + "/onvif/" + svc;
    }
    static ovfTargetInfo_s target_of(int k, const std::string &password = kPassword)
    {
        ovfTargetInfo_s t{};
        snprintf(t.ip, sizeof t.ip, "127.0.0.1");
        snprintf(t.service_url, sizeof t.service_url, "%s", url(k, "device_service").c_str());
        ovf_target_set_credentials(&t, kUser, password.c_str());
        return t;
    }
    // A connected device handle for recorder k.
    static std::unique_ptr<OvfNvcDevice> connected(int k)
    {
        ovfTargetInfo_s t = target_of(k);
        auto dev = std::make_unique<OvfNvcDevice>(&t);
        int rc = dev->connect(kUser, kPassword.c_str(), 0);
        EXPECT_EQ(rc, 0) << "recorder " << k;
        return rc == 0 ? std::move(dev) : nullptr;
    }
    bool seen(const std::string &text, size_t from) { return cam->wait_output(text, 5000, from); }

    static FakeOnvifCamera *cam;
};
FakeOnvifCamera *OnvifCoreControl::cam = nullptr;

// Over Media 2 every video source has a channel with its PTZ object and
// the profile map keeps each source's two streams.  One source, or a
// recorder of sixteen, has its streams on its channels; two or three
// sources are one camera: all streams on channel 0 (at most four, the
// others refused), the other channels without streams.  Each stream's
// encoder is read over Media 2 at the Media 2 address.
TEST_F(OnvifCoreControl, RecordersOfOneTwoThreeAndSixteenChannels)
{
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE("recorder of " + std::to_string(kChannels[k]) + " channels");
        const bool one_channel = kChannels[k] == 2 || kChannels[k] == 3;
        size_t at = cam->mark();
        std::unique_ptr<OvfNvcDevice> dev = connected(k);
        ASSERT_TRUE(dev);
        ASSERT_EQ(dev->getChannelCnt(), kChannels[k]);
        int online[kDeviceMaxChannels], count = 0;
        ASSERT_EQ(NSDev_GetOnlineChannels(dev.get(), online, &count), 0);
        EXPECT_EQ(count, kChannels[k]);
        // Channel c's streams as the profile map has them, and the profile
        // tokens of the stream objects channel by channel.
        std::vector<std::vector<std::string>> held(static_cast<size_t>(kChannels[k]));
        for (int c = 0; c < kChannels[k]; ++c) {
            for (int s = 0; s < 2; ++s) {
                std::string tok = "prof_" + std::to_string(c) + "_" + std::to_string(s);
                size_t owner = one_channel ? 0 : static_cast<size_t>(c);
                if (held[owner].size() < 4) held[owner].push_back(tok);
            }
        }
        for (int c = 0; c < kChannels[k]; ++c) {
            SCOPED_TRACE(c);
            NvcChannel *ch = dev->getChannel(c);
            ASSERT_NE(ch, nullptr);
            const ChannelProfiles &cp = dev->profiles().at(c);
            EXPECT_EQ(cp.videoSourceToken, "vs_" + std::to_string(c));
            ASSERT_EQ(cp.streams.size(), 2u);
            for (int s = 0; s < 2; ++s) {
                EXPECT_EQ(cp.streams[static_cast<size_t>(s)].stream, s);
                EXPECT_EQ(cp.streams[static_cast<size_t>(s)].profileToken,
                          "prof_" + std::to_string(c) + "_" + std::to_string(s));
            }
            const std::vector<std::string> &want = held[static_cast<size_t>(c)];
            ASSERT_EQ(ch->streamCount(), static_cast<int>(want.size()));
            for (size_t s = 0; s < want.size(); ++s) {
                // Each stream's own encoder, read over Media 2 at connect.
                auto *v = dynamic_cast<OvfNvcVenc2 *>(ch->venc(static_cast<int>(s)));
                ASSERT_NE(v, nullptr);
                const VencParam_t *p = v->NvcVenc::getParam();
                const bool main = want[s].back() == '0';
                EXPECT_EQ(p->width, main ? 1920 : 640) << want[s];
                EXPECT_EQ(p->kbitrate, main ? 4096 : 512) << want[s];
                EXPECT_EQ(p->videoType, 1);
            }
            auto *ptz = dynamic_cast<OvfNvcPTZ *>(ch->ptz());
            ASSERT_NE(ptz, nullptr);
            EXPECT_EQ(ptz->profileToken(), "prof_" + std::to_string(c) + "_0");
        }
        EXPECT_EQ(dev->getChannel(kChannels[k]), nullptr);
        EXPECT_EQ(NSPtz_stop(dev.get(), kChannels[k]), NVCERR_BADPARAM);
        // Media 2 is asked at its own address (the media address and "2").
        EXPECT_NE(cam->request_line("tr2 GetProfiles", at).find("path=/onvif/media_service2"), std::string::npos);
        EXPECT_NE(cam->request_line("tr2 GetVideoEncoderConfigurations", at).find("path=/onvif/media_service2"),
                  std::string::npos);
    }
}

TEST_F(OnvifCoreControl, MovesThroughTheCApiReachTheirChannel)
{
    std::unique_ptr<OvfNvcDevice> dev = connected(1);
    ASSERT_TRUE(dev);
    NvcDevice *d = dev.get();
    size_t at = cam->mark();
    ASSERT_EQ(NSPtz_right(d, 1, 50), 0);
    EXPECT_TRUE(seen("ContinuousMove auth=wsse ch=1 x=0.200000 y=0.000000 zoom=None timeout=None", at));
    at = cam->mark();
    ASSERT_EQ(NSPtz_zoomin(d, 1, 125), 0);
    EXPECT_TRUE(seen("ContinuousMove auth=wsse ch=1 x=None y=None zoom=0.500000", at));
    at = cam->mark();
    ASSERT_EQ(NSPtz_stop(d, 1), 0);
    EXPECT_TRUE(seen("Stop auth=wsse ch=1 pantilt=true zoom=true", at));
    at = cam->mark();
    ASSERT_EQ(NSPtz_focusin(d, 1, 50), 0);
    EXPECT_TRUE(seen("timg Move auth=wsse continuous=0.500000", at));
    ASSERT_EQ(NSPtz_focusStop(d, 1), 0);
    at = cam->mark();
    ASSERT_EQ(NSPtz_absolutePositionMove(d, 1, 2700, -900, 32), 0);
    EXPECT_TRUE(seen("AbsoluteMove auth=wsse ch=1 x=0.500000 y=-0.500000 zoom=0.250000", at));
    int p = 0, t = 0, z = 0;
    ASSERT_EQ(NSPtz_absolutePositionGet(d, 1, &p, &t, &z), 0);
    EXPECT_EQ(p, 2700);
    EXPECT_EQ(t, -900);
    EXPECT_EQ(z, 32);
    // Channel 0 kept its own position.
    ASSERT_EQ(NSPtz_absolutePositionGet(d, 0, &p, &t, &z), 0);
    EXPECT_EQ(p, 1800);
    EXPECT_EQ(z, 0);
    EXPECT_EQ(NSPtz_auxGetCnt(d, 1), 2);
    EXPECT_STREQ(NSPtz_auxGet(d, 1, 1), "tt:Wiper|Off");
    EXPECT_EQ(NSPtz_auxLocate(d, 1, 0), NVCERR_FUNC_NOT_SUPPORT);
    EXPECT_EQ(NSPtz_trailLocate(d, 1, 0), NVCERR_FUNC_NOT_SUPPORT);
    EXPECT_EQ(NSPtz_left(d, 2, 50), NVCERR_BADPARAM);
}

TEST_F(OnvifCoreControl, PresetsAndToursKeptWithTheDevicesTokens)
{
    std::unique_ptr<OvfNvcDevice> dev = connected(1);
    ASSERT_TRUE(dev);
    NvcDevice *d = dev.get();
    ASSERT_EQ(NSPtz_presetGetCnt(d, 0), 0);
    // The device chooses the first token, the next follow its form.
    ASSERT_EQ(NSPtz_presetAdd(d, 0, -1, "Gate"), 0);
    ASSERT_EQ(NSPtz_presetGetCnt(d, 0), 1);
    const NvcPreset_t *p = NSPtz_presetGet(d, 0, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->token, "preset_1");
    EXPECT_EQ(p->presetNo, 1);
    size_t at = cam->mark();
    ASSERT_EQ(NSPtz_presetAdd(d, 0, 5, "Door"), 0);
    EXPECT_TRUE(seen("SetPreset auth=wsse ch=0 token=preset_5 name=5_Door", at));
    ASSERT_EQ(NSPtz_presetAdd(d, 0, 5, "Back door"), 0);  // overwritten, not doubled
    ASSERT_EQ(NSPtz_presetGetCnt(d, 0), 2);
    at = cam->mark();
    ASSERT_EQ(NSPtz_presetLocate_presetNo(d, 0, 5), 0);
    EXPECT_TRUE(seen("GotoPreset auth=wsse ch=0 token=preset_5", at));
    // Channel 1 has presets of its own.
    EXPECT_EQ(NSPtz_presetGetCnt(d, 1), 0);

    // A tour of the two presets; a spot naming no preset is left out.
    EXPECT_EQ(NSPtz_patrolGetGroupCnt(d, 0), 0);
    EXPECT_EQ(NSPtz_patrolCreate(d, 0), 0);  // "tour_1": id 0
    ASSERT_EQ(NSPtz_patrolGetGroupCnt(d, 0), 1);
    at = cam->mark();
    ASSERT_EQ(NSPtz_patrolAddPreset(d, 0, 0, 5, 10), 0);
    EXPECT_TRUE(seen("spots=preset_5/10", at));
    OVF_PTZ_PATROL_INFO info{};
    info.count = 3;
    info.entries[0] = {1, 4};
    info.entries[1] = {99, 3};
    info.entries[2] = {5, 7};
    at = cam->mark();
    ASSERT_EQ(NSPtz_patrolModify(d, 0, 0, &info), 0);
    EXPECT_TRUE(seen("spots=preset_1/4,preset_5/7", at));
    ASSERT_EQ(NSPtz_patrolSetGroupName(d, 0, 0, "Front"), 0);
    ASSERT_EQ(NSPtz_patrolStart(d, 0), 0);
    {
        // What the device now holds, read by a fresh object.
        ovfTargetInfo_s t = target_of(1);
        OvfNvcPTZ fresh(&t, "prof_0_0", "vs_0", url(1, "ptz_service").c_str(), url(1, "imaging_service").c_str());
        ASSERT_EQ(fresh.patrolGetInfoFromIPC(), 1);
        const NvcPatrolGroup_t *g = fresh.patrolGetGroup(0);
        EXPECT_STREQ(g->name, "Front");
        EXPECT_EQ(g->state, 1);  // touring
        ASSERT_EQ(g->spotCnt, 2);
        EXPECT_EQ(g->spots[0].presetNo, 1);
        EXPECT_EQ(g->spots[1].presetNo, 5);
        EXPECT_EQ(g->spots[1].stayTime, 7);
    }
    at = cam->mark();
    ASSERT_EQ(NSPtz_patrolStop(d, 0, 0), 0);
    EXPECT_TRUE(seen("operation=Stop", at));
    ASSERT_EQ(NSPtz_patrolDel(d, 0, 0), 0);
    EXPECT_EQ(NSPtz_patrolGetGroupCnt(d, 0), 0);
    EXPECT_EQ(NSPtz_patrolStart(d, 0), NVCERR_BADPARAM);

    ASSERT_EQ(NSPtz_presetRemove(d, 0, 0), 0);
    ASSERT_EQ(NSPtz_presetGetCnt(d, 0), 1);
    EXPECT_STREQ(NSPtz_presetGet(d, 0, 0)->token, "preset_5");
    ASSERT_EQ(NSPtz_presetRemove(d, 0, 0), 0);
    EXPECT_EQ(NSPtz_presetGetCnt(d, 0), 0);
}

// Presets keep the numbers users gave them, whatever tokens the camera
// chooses: set, list, locate and delete agree, also for a fresh handle (a
// gateway that restarted).  Two cameras: one that takes tokens of its own
// form for new presets, one that takes only the tokens it chose itself.
TEST(OnvifCorePresetNumbers, UsersNumbersSurviveTheCamerasOwnTokens)
{
    OvfNvc_Init();
    struct Step {
        const char *what;
        char op;  // 's' set, 'd' delete
        int number;
        const char *name;
        int result;                               // of the operation
        std::map<int, std::string> expected;     // number -> name, as listed
    };
    const std::vector<Step> steps = {
        {"5 on a camera without presets", 's', 5, "gate", 0, {{5, "gate"}}},
        {"17", 's', 17, "door", 0, {{5, "gate"}, {17, "door"}}},
        {"255", 's', 255, "yard", 0, {{5, "gate"}, {17, "door"}, {255, "yard"}}},
        {"5 again: overwritten", 's', 5, "front gate", 0, {{5, "front gate"}, {17, "door"}, {255, "yard"}}},
        {"delete 17", 'd', 17, "", 0, {{5, "front gate"}, {255, "yard"}}},
        {"delete 17 again", 'd', 17, "", NVCERR_BADPARAM, {{5, "front gate"}, {255, "yard"}}},
        {"17 set after its delete", 's', 17, "back door", 0, {{5, "front gate"}, {17, "back door"}, {255, "yard"}}},
    };
    for (const char *tokens : {"slots", "own"}) {
        SCOPED_TRACE(std::string("camera taking ") + tokens + " tokens");
        FakeOnvifCamera cam(case_camera_options(kUser, kPassword, {"--preset-tokens", tokens}));
        ASSERT_TRUE(cam.ready()) << cam.error();
        ovfTargetInfo_s t = case_camera_target(cam);
        OvfNvcDevice dev(&t);
        ASSERT_EQ(dev.connect(kUser, kPassword.c_str(), 0), 0);
        // The list as a map, and each listed number located to its token.
        auto check = [&](NvcDevice *d, const std::map<int, std::string> &want) {
            int n = NSPtz_presetGetCnt(d, 0);
            ASSERT_EQ(n, static_cast<int>(want.size()));
            std::map<int, std::string> listed, token_of;
            for (int i = 0; i < n; ++i) {
                const NvcPreset_t *p = NSPtz_presetGet(d, 0, i);
                ASSERT_NE(p, nullptr);
                listed[p->presetNo] = p->name;
                token_of[p->presetNo] = p->token;
            }
            EXPECT_EQ(listed, want);
            for (const auto &[number, name] : want) {
                size_t at = cam.mark();
                ASSERT_EQ(NSPtz_presetLocate_presetNo(d, 0, number), 0) << number;
                EXPECT_TRUE(cam.wait_output("GotoPreset auth=wsse ch=0 token=" + token_of[number] + " ", 5000, at))
                    << number << cam.output().substr(at);
            }
        };
        for (const Step &st : steps) {
            SCOPED_TRACE(st.what);
            if (st.op == 's') {
                EXPECT_EQ(NSPtz_presetAdd(&dev, 0, st.number, st.name), st.result);
            } else {
                // As the gateway deletes by number: the listed index.
                int n = NSPtz_presetGetCnt(&dev, 0), index = -1;
                for (int i = 0; i < n; ++i)
                    if (NSPtz_presetGet(&dev, 0, i)->presetNo == st.number) index = i;
                EXPECT_EQ(NSPtz_presetRemove(&dev, 0, index), st.result);
            }
            check(&dev, st.expected);
        }
        // The numbers live on the camera: a new handle reads them back.
        OvfNvcDevice again(&t);
        ASSERT_EQ(again.connect(kUser, kPassword.c_str(), 0), 0);
        check(&again, steps.back().expected);
        EXPECT_EQ(cam.output().find("SetPreset auth=refused", 0) != std::string::npos, std::string(tokens) == "own")
            << "only the camera keeping its own tokens refuses ours";
    }
}

TEST_F(OnvifCoreControl, WrongPasswordGivesTheDevicesRefusal)
{
    ovfTargetInfo_s t = target_of(0, kPassword + "x");
    OvfNvcPTZ ptz(&t, "prof_0_0", "vs_0", url(0, "ptz_service").c_str(), url(0, "imaging_service").c_str());
    EXPECT_EQ(ptz.move(50, 0, 0, 0), NVCERR_WRONG_PASSWD);
    EXPECT_EQ(NvcError::getObject()->getErrno() != 0, true);
    EXPECT_EQ(ptz.presetGetCnt(), NVCERR_WRONG_PASSWD);
    EXPECT_EQ(ptz.presetGet(0), nullptr);
    OvfNvcVenc2 v(&t, url(0, "media_service2").c_str(), "prof_0_0", "enc_0_0", "", 0);
    EXPECT_EQ(v.NvcVenc::getParam()->width, 0);  // nothing read, nothing invented
    VencParam_t p{25, 1024, 4, 50, 640, 360, 1, 1, {0, 0}};
    EXPECT_EQ(v.setParam(&p), NVCERR_WRONG_PASSWD);
}

TEST_F(OnvifCoreControl, EncoderSettingsOverMedia2AndMedia)
{
    std::unique_ptr<OvfNvcDevice> dev = connected(0);
    ASSERT_TRUE(dev);
    NvcVenc *v = dev->getChannel(0)->venc(0);
    ASSERT_NE(v, nullptr);
    const VencAbility_t *a = v->getAbility();
    EXPECT_EQ(a->framerateMin, 10);
    EXPECT_EQ(a->framerateMax, 25);
    EXPECT_EQ(a->gopMax, 100);
    EXPECT_EQ(a->kbitrateMax, 8192);
    EXPECT_EQ(a->resolutionCnt, 2);
    ASSERT_EQ(a->codecCnt, 1);
    EXPECT_EQ(a->codecs[0], 1);
    VencParam_t before = *v->getParam();
    EXPECT_EQ(before.gop, 50);
    EXPECT_EQ(before.rcMode, 1);
    VencParam_t p = before;
    p.width = 1280;
    p.height = 720;
    p.kbitrate = 20000;
    p.framerate = 60;
    size_t at = cam->mark();
    ASSERT_EQ(v->setParam(&p), 0);
    EXPECT_TRUE(seen("SetVideoEncoderConfiguration auth=wsse token=enc_0_0 width=1280 height=720 fps=25 "
                     "bitrate=8192 gov=50",
                     at));
    const VencParam_t *now = v->getParam();
    EXPECT_EQ(now->width, 1280);
    EXPECT_EQ(now->kbitrate, 8192);
    ASSERT_EQ(v->setParam(&before), 0);
    EXPECT_EQ(v->getParam()->width, 1920);

    // The same stream over Media, with its audio encoder.
    ovfTargetInfo_s t = target_of(0);
    OvfNvcVenc m(&t, url(0, "media_service").c_str(), "prof_0_1", "enc_0_1", "aenc_0");
    EXPECT_EQ(m.NvcVenc::getParam()->width, 640);
    EXPECT_EQ(m.getAbility()->framerateMax, 30);
    EXPECT_EQ(m.getAbility()->qualityMax, 6);
    const AencAbility_t *aa = m.getAencAbility();
    ASSERT_EQ(aa->optionCnt, 2);
    EXPECT_EQ(aa->options[0].codec, 1);
    EXPECT_EQ(aa->options[0].sampleRateMax, 16);
    EXPECT_EQ(aa->options[0].sampleRateMin, 8);
    EXPECT_EQ(aa->options[1].codec, 3);
    EXPECT_EQ(aa->options[1].bitrateMax, 0);
    const AencParam_t *ap = m.getAencParam();
    EXPECT_EQ(ap->enabled, 1);
    EXPECT_EQ(ap->encoding, 0);  // G.711
    EXPECT_EQ(ap->sampleRate, 8);
    EXPECT_EQ(ap->bitrate, 64);
    VencParam_t q = *m.getParam();
    q.gop = 25;
    at = cam->mark();
    ASSERT_EQ(m.setParam(&q), 0);
    EXPECT_TRUE(seen("token=enc_0_1 width=640 height=360 fps=25 bitrate=512 gov=25 persist=false", at));
    q.gop = 50;
    ASSERT_EQ(m.setParam(&q), 0);
}

// A recorder that numbers its channels by its inputs (UNIVIEW, DAHUA)
// keeps an input without profiles as a placeholder channel, so channel
// numbers stay the recorder's; another maker's recorder of the same
// inputs gets one channel per input that has profiles.
TEST_F(OnvifCoreControl, RecorderInputWithoutProfileKeepsItsChannelNumber)
{
    size_t at = cam->mark();
    std::unique_ptr<OvfNvcDevice> dev = connected(4);
    ASSERT_TRUE(dev);
    ASSERT_EQ(dev->getChannelCnt(), 4);
    for (int c : {0, 1, 3}) {
        SCOPED_TRACE(c);
        NvcChannel *ch = dev->getChannel(c);
        ASSERT_NE(ch, nullptr);
        ASSERT_EQ(ch->streamCount(), 2);
        EXPECT_EQ(dev->profiles().at(c).videoSourceToken, "vs_" + std::to_string(c));
        EXPECT_EQ(dev->profiles().at(c).streams[1].profileToken, "prof_" + std::to_string(c) + "_1");
        EXPECT_NE(ch->ptz(), nullptr);
        ASSERT_NE(dynamic_cast<OvfNvcVenc2 *>(ch->venc(1)), nullptr);
        EXPECT_EQ(ch->venc(1)->NvcVenc::getParam()->width, 640);  // read over Media 2
    }
    // One stream counter over the recorder: inputs 0, 1 and 3 in turn.
    std::vector<int> numbers;
    for (int c : {0, 1, 3})
        for (const StreamProfiles &sp : dev->profiles().at(c).streams) numbers.push_back(sp.stream);
    EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    // The inputs are listed at the Media 2 address, the profiles at the
    // media address, the encoders read at the Media 2 address.
    EXPECT_NE(cam->request_line("trt GetVideoSources", at).find("path=/onvif/media_service2"), std::string::npos);
    const std::string profiles = cam->request_line("trt GetProfiles", at);
    EXPECT_NE(profiles.find("path=/onvif/media_service"), std::string::npos) << profiles;
    EXPECT_EQ(profiles.find("path=/onvif/media_service2"), std::string::npos) << profiles;
    EXPECT_NE(cam->request_line("tr2 GetVideoEncoderConfigurations", at).find("path=/onvif/media_service2"),
              std::string::npos);
    NvcChannel *placeholder = dev->getChannel(2);
    ASSERT_NE(placeholder, nullptr);
    EXPECT_EQ(placeholder->streamCount(), 1);
    EXPECT_EQ(placeholder->ptz(), nullptr);
    EXPECT_EQ(placeholder->venc(0), nullptr);
    EXPECT_EQ(dev->profiles().at(2).videoSourceToken, "vs_2");
    ASSERT_TRUE(seen("REQ trt GetProfiles", at));
    EXPECT_NE(cam->request_line("GetVideoSources", at), "");
    EXPECT_EQ(cam->request_line("tr2 GetProfiles", at), "");
    char uri[kStreamUrlSize];
    EXPECT_EQ(NSStreamGet_Rtsp_Url(dev.get(), 3, 0, uri), 0);

    std::unique_ptr<OvfNvcDevice> other = connected(5);
    ASSERT_TRUE(other);
    ASSERT_EQ(other->getChannelCnt(), 3);
    EXPECT_EQ(other->profiles().at(2).videoSourceToken, "vs_3");
}

// The recorders' variant is chosen by the whole manufacturer text, cases
// aside: "Dahua" and "UNIVIEW" number channels by their inputs (the input
// without profiles stays a placeholder), "Dahua Technology" is another
// text and takes the common way (Media 2), as does "Uniview Tech".
TEST(OnvifCoreVendor, RecorderVariantChosenByTheWholeManufacturerText)
{
    OvfNvc_Init();
    struct Case {
        const char *manufacturer;
        bool by_inputs;
    } cases[] = {{"Dahua", true}, {"uniview", true}, {"UNIVIEW", true}, {"Dahua Technology", false},
                 {"Uniview Tech", false}, {"ZHEJIANG DAHUA", false}};
    FakeOnvifOptions o = case_camera_options(kUser, kPassword);
    o.cameras = static_cast<int>(std::size(cases));
    o.channels = 4;
    for (size_t k = 0; k < std::size(cases); ++k) {
        const std::string n = std::to_string(k);
        o.extra.insert(o.extra.end(), {"--camera-manufacturer", n + "=" + cases[k].manufacturer,
                                       "--camera-unprofiled", n + "=2"});
    }
    FakeOnvifCamera cam(o);
    ASSERT_TRUE(cam.ready()) << cam.error();
    for (size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(cases[k].manufacturer);
        ovfTargetInfo_s t = case_camera_target(cam, k);
        size_t at = cam.mark();
        OvfNvcDevice dev(&t);
        ASSERT_EQ(dev.connect(kUser, kPassword.c_str(), 0), 0);
        EXPECT_EQ(dev.getChannelCnt(), cases[k].by_inputs ? 4 : 3);
        ASSERT_TRUE(cam.wait_output("GetProfiles auth=wsse", 5000, at));
        EXPECT_EQ(cam.request_line("trt GetVideoSources", at) != "", cases[k].by_inputs);
        EXPECT_EQ(cam.request_line("tr2 GetProfiles", at) != "", !cases[k].by_inputs);
    }
}

// A recorder without Media 2: channels and streams from its Media
// profiles, each stream's encoder read over Media.
TEST_F(OnvifCoreControl, RecorderWithMediaOnly)
{
    size_t at = cam->mark();
    std::unique_ptr<OvfNvcDevice> dev = connected(6);
    ASSERT_TRUE(dev);
    ASSERT_EQ(dev->getChannelCnt(), 2);
    EXPECT_NE(cam->request_line("GetProfiles", at).find("tr2 GetProfiles auth=refused fault=ter:ActionNotSupported"),
              std::string::npos);
    EXPECT_NE(cam->request_line("trt GetProfiles", at), "");
    for (int c = 0; c < 2; ++c) {
        NvcChannel *ch = dev->getChannel(c);
        ASSERT_NE(ch, nullptr);
        ASSERT_EQ(ch->streamCount(), 2);
        EXPECT_EQ(dev->profiles().at(c).streams[1].videoEncoderToken, "enc_" + std::to_string(c) + "_1");
        for (int s = 0; s < 2; ++s) {
            auto *v = dynamic_cast<OvfNvcVenc *>(ch->venc(s));
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(dynamic_cast<OvfNvcVenc2 *>(ch->venc(s)), nullptr);
            EXPECT_EQ(v->NvcVenc::getParam()->width, s == 0 ? 1920 : 640);
            EXPECT_EQ(v->getAbility()->framerateMax, 30);  // the Media options' range
        }
    }
}

// The command-line client against the 3-channel recorder (one camera of
// three sources over Media 2: its streams, and so its encoders and
// replays, on channel 0): replay URIs, encoder settings, the clock set in a zone of the caller's choosing, DNS,
// the interface's address,
// and PTZ moves, presets and tours on its third channel, in order.
TEST_F(OnvifCoreControl, ProbeToolSetsAndMoves)
{
    // The clock is set to the present in UTC+5:30: the device's UTC clock
    // stays where it was (a UsernameToken is dated by it).
    time_t now = time(nullptr);
    time_t local = now + 5 * 3600 + 30 * 60;
    struct tm lt {};
    gmtime_r(&local, &lt);
    char when[32];
    strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &lt);
    size_t at = cam->mark();
    int status = -1;
    std::string out = qorv::test::run_capture(
        {ONVIF_PROBE_BINARY, "--url", url(2, "device_service"), "--ip", "127.0.0.1", "--user", kUser,
         "--password-stdin", "--replay", "--set-time", when, "--zone", "5.5", "--set-dns", "10.0.0.54,10.0.0.55",
         "--set-network", "10.0.0.21,255.255.252.0,10.0.0.2",
         "--set-encoder", "0/3=1280,720,15,20000", "--ptz-channel", "2", "--move", "50,-25,0,3", "--stop",
         "--absolute", "2700,-900,32", "--position", "--preset-add", "1,Gate", "--preset-add", "3,Door",
         "--preset-goto", "3", "--tour-create", "--tour-add", "0,3,10", "--tours", "--tour-start", "--tour-stop", "0",
         "--tour-del", "0", "--preset-remove", "3", "--preset-remove", "1", "--presets"},
        &status, kPassword + "\n", true);
    EXPECT_EQ(status, 0) << out;
    for (const char *line :
         {"channels 3\n", "encoder 0/3 640x360 fps=25 kbit=512 gop=50", "replay 0 recording=rec_0 ", "replay 1: no stream\n", "replay 2: no stream\n",
          "uri=rtsp://127.0.0.1:8554/replay/rec_0\n", "time set result=0\n", "zone=+5.50\n",
          "dns set result=0 now 10.0.0.54 10.0.0.55\n",
          "network set result=0 now ip=10.0.0.21 mask=255.255.252.0 gateway=10.0.0.2\n",
          "encoder set 0/3 result=0 now 1280x720 fps=15 kbit=8192\n",
          "ptz move 50,-25,0,3 result=0\n", "position pan=2700 tilt=-900 zoom=32\n", "ptz preset-add 3,Door result=0\n",
          "tour 0 token=tour_1 name=tour_1 state=0 spots=3/10\n", "ptz tour-del 0 result=0\n", "presets 0\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_EQ(out.find(kPassword), std::string::npos);
    // What the recorder read.
    std::string set = cam->request_line("SetSystemDateAndTime", at);
    size_t u = set.find("utc=");
    ASSERT_NE(u, std::string::npos) << set;
    struct tm ut {};
    ASSERT_NE(strptime(set.c_str() + u + 4, "%Y-%m-%dT%H:%M:%S", &ut), nullptr) << set;
    EXPECT_LE(std::abs(static_cast<long>(timegm(&ut) - now)), 5L) << set;  // 10:20 at +5:30 is 04:50 UTC
    EXPECT_NE(cam->request_line("ContinuousMove", at).find("ch=2 x=0.200000 y=-0.100000 zoom=None timeout=PT3S"),
              std::string::npos);
    EXPECT_NE(cam->request_line("GotoPreset", at).find("ch=2 token=preset_3"), std::string::npos);
    EXPECT_NE(cam->request_line("SetDNS", at).find("from_dhcp=false manual=10.0.0.54,10.0.0.55"), std::string::npos);
    EXPECT_NE(cam->request_line("SetNetworkInterfaces", at).find("address=10.0.0.21 prefix=22 dhcp=false"),
              std::string::npos);
    EXPECT_NE(cam->request_line("SetNetworkDefaultGateway", at).find("gateway=10.0.0.2"), std::string::npos);

    // A malformed action is refused before anything is sent for it.
    out = qorv::test::run_capture({ONVIF_PROBE_BINARY, "--url", url(2, "device_service"), "--ip", "127.0.0.1",
                                   "--user", kUser, "--password-stdin", "--move", "1,2"},
                                  &status, kPassword + "\n", true);
    EXPECT_EQ(status, 2) << out;
    EXPECT_NE(out.find("bad argument for --move: 1,2"), std::string::npos) << out;
}

}  // namespace
