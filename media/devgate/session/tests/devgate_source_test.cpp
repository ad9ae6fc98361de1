// devgate's stream hub and the send-queue rules of its sessions, with
// sessions that have no socket.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/tolm_config.h"
#include "devgate_messages.h"
#include "devgate_source.h"
#include "session_test_util.h"
#include "tolm/media_cipher.h"
#include "tolm/tolm_message.h"

using sesstest::BareSession;
using sesstest::bytes_message;
using sesstest::LogCapture;
using sesstest::RecordingRtmpDevice;

namespace {

constexpr int FRAME = TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME;

// Hands a session one message the way a hub would. The message is deleted as soon as on_message
// returns, so what the session queues can't depend on this object staying alive.
void push(BareSession &s, int type, bool key)
{
    OstnetSharedPtrMessage *m = bytes_message(type);
    s.on_message(m, key);
    delete m;
}

}  // namespace

TEST(Source, SecondDeviceRefusedFirstKeepsServing)
{
    LogCapture log;
    // The hub is declared before its sessions, here and in the other tests, so it is destroyed
    // after them and their pointers to it stay valid.
    devgate::DevgateSource src("live", "D_001_00", nullptr);
    BareSession dev1(10, "live", TOLM_ROLE_DEV), dev2(11, "live", TOLM_ROLE_DEV), cli(12, "live", TOLM_ROLE_CLIENT);
    // The devices are attached directly instead of through join, so the test sees the return
    // values and has to detach them itself with del_device_conn.
    EXPECT_EQ(src.add_device_conn(&dev1), 0);
    EXPECT_EQ(src.add_device_conn(&dev2), -1);
    EXPECT_TRUE(log.contains("source add device live D_001_00, maybe relogin"));
    EXPECT_EQ(src.get_device(), &dev1);
    // Detaching the refused one changes nothing.
    src.del_device_conn(&dev2);
    EXPECT_EQ(src.get_device(), &dev1);
    cli.join(&src);
    OstnetSharedPtrMessage *m = bytes_message(TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SPEED);
    // The command must reach only the device that was accepted; the count of 0 on dev2 shows that
    // the refused one gets no copy.
    EXPECT_EQ(src.send_to_device(m, TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SPEED, &cli), 0);
    delete m;
    EXPECT_EQ(dev1.count_queued(TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SPEED), 1);
    EXPECT_EQ(dev2.count_queued(TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SPEED), 0);
    cli.leave();
    src.del_device_conn(&dev1);
}

TEST(Source, DeviceLeavingNotifiesEveryClientAndDropsPassword)
{
    devgate::DevgateSource src("live", "D_001_00", nullptr);
    BareSession dev(10, "live", TOLM_ROLE_DEV);
    // The hub keeps the addresses of joined sessions. Holding each one through a unique_ptr keeps
    // its address fixed while the vector grows.
    std::vector<std::unique_ptr<BareSession>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.emplace_back(new BareSession(20 + i, "live", TOLM_ROLE_CLIENT));
        clients.back()->join(&src);
    }
    dev.join(&src);
    // The password is kept by the hub as well as sent, and get_passwd returns it until the device
    // leaves.
    EXPECT_EQ(src.send_passwd_to_all_client("{\"encrypt_enable\":0}", 0), 0);
    EXPECT_EQ(src.get_passwd(), "{\"encrypt_enable\":0}");
    // One call has three effects: the device pointer is cleared, the stored password is dropped,
    // and each client gets one offline event and moves to TOLM_SESSION_NOTIFIED.
    dev.leave();
    EXPECT_EQ(src.get_device(), nullptr);
    EXPECT_EQ(src.get_passwd(), "");
    for (auto &c : clients) {
        EXPECT_EQ(c->count_queued(devgate::DEVGATE_EVENT_DEVICE_OFFLINE), 1);
        EXPECT_EQ(c->get_conn_status(), devgate::TOLM_SESSION_NOTIFIED);
    }
    // Clients still hold the hub, so losing the device alone must not make it ready for
    // destruction.
    EXPECT_FALSE(src.should_destroy());
    for (auto &c : clients) c->leave();
}

TEST(Source, PasswordOnlyToClientsWithPublicKey)
{
    TolmConfig config;
    ::TolmServer server{config};
    // peer plays the client's side: its public key goes into the session, and its private key
    // stays here to open what the session queues.
    RsaVerify peer;
    ASSERT_EQ(peer.generate_rsa_key(), 0);
    devgate::DevgateSource src("live", "D_001_00", nullptr);
    BareSession dev(10, "live", TOLM_ROLE_DEV, "", &server);
    BareSession no_key(20, "live", TOLM_ROLE_CLIENT, "", &server);
    BareSession with_key(21, "live", TOLM_ROLE_CLIENT, peer.get_public_key(), &server);
    no_key.join(&src);
    with_key.join(&src);
    dev.join(&src);
    const std::string pw = "{\"encrypt_enable\":1,\"encrypted_key\":\"00\",\"iv\":\"00\"}";
    // A client without a key is skipped and doesn't count as a failure, so the result is still 0.
    EXPECT_EQ(src.send_passwd_to_all_client(pw, 0), 0);
    EXPECT_EQ(no_key.count_queued(TOLM_MESSAGE_TYPE_ZUQ_MEDIA_ECRYPT_PASSWD), 0);
    ASSERT_EQ(with_key.count_queued(TOLM_MESSAGE_TYPE_ZUQ_MEDIA_ECRYPT_PASSWD), 1);
    // What the client gets opens with its own private key to the password.
    OstnetSharedPtrMessage *m = with_key.queued().back();
    TolmUserData ud(TOLM_MESSAGE_TYPE_ZUQ_MEDIA_ECRYPT_PASSWD);
    ASSERT_TRUE(ud.decoder(m->data(), m->data_len()));
    int clen = 0;
    const char *cipher = ud.get_user_data(clen);
    unsigned char plain[512];
    // plen goes in as the room in plain and comes back as the length of the decrypted text, which
    // the comparison below uses.
    int plen = sizeof(plain);
    ASSERT_EQ(peer.decrypt_by_rsa_private_key((const unsigned char *)cipher, clen, plain, plen), 0);
    EXPECT_EQ(std::string((const char *)plain, (size_t)plen), pw);

    // A client with a key that is not one: distribution stops there with -1;
    // clients go in the order they joined.
    BareSession bad(15, "live", TOLM_ROLE_CLIENT, "not a key", &server);
    bad.join(&src);
    BareSession late(16, "live", TOLM_ROLE_CLIENT, peer.get_public_key(), &server);
    late.join(&src);
    LogCapture log;
    EXPECT_EQ(src.send_passwd_to_all_client(pw, 0), -1);
    EXPECT_TRUE(log.contains("crypt_by_3rd_public_key error."));
    EXPECT_EQ(with_key.count_queued(TOLM_MESSAGE_TYPE_ZUQ_MEDIA_ECRYPT_PASSWD), 2);  // joined before the bad one
    EXPECT_EQ(late.count_queued(TOLM_MESSAGE_TYPE_ZUQ_MEDIA_ECRYPT_PASSWD), 0);      // after it: nothing
    late.leave();
    bad.leave();
    no_key.leave();
    with_key.leave();
    dev.leave();
}

TEST(Source, LastClientOfVodTellsDevice)
{
    // want_notices is how many client-left events the device gets once both clients are gone. A
    // live device gets none.
    struct Case {
        std::string mode;
        int want_notices;
    };
    for (const Case &c : {Case{"vod", 1}, Case{"talk", 1}, Case{"live", 0}}) {
        devgate::DevgateSource src(c.mode, "S", nullptr);
        BareSession dev(10, c.mode, TOLM_ROLE_DEV);
        BareSession a(20, c.mode, TOLM_ROLE_CLIENT), b(21, c.mode, TOLM_ROLE_CLIENT);
        dev.join(&src);
        a.join(&src);
        b.join(&src);
        // One client remains after this, so the device must not be told yet, whatever the mode.
        a.leave();
        EXPECT_EQ(dev.count_queued(devgate::DEVGATE_EVENT_CLIENT_LEFT), 0) << c.mode;
        b.leave();
        EXPECT_EQ(dev.count_queued(devgate::DEVGATE_EVENT_CLIENT_LEFT), c.want_notices) << c.mode;
        dev.leave();
    }
}

TEST(Source, RtmpDeviceGetsItsOwnCommands)
{
    devgate::DevgateSource src("vod", "S", nullptr);
    RecordingRtmpDevice dev;
    ASSERT_EQ(src.add_device_conn(&dev), 0);
    // One command for a key frame, four playback commands and one plain user message, which
    // together cover the ways an RTMP device is addressed.
    const int types[] = {TOLM_MESSAGE_TYPE_CMD_LIVE_REQ_I_FRAME, TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SPEED,
                         TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SKIP,    TOLM_MESSAGE_TYPE_CMD_PLAYBACK_START_TIME,
                         TOLM_MESSAGE_TYPE_CMD_PLAYBACK_START,   TOLM_MESSAGE_TYPE_ZUQ_USER_MSG};
    for (int t : types) {
        OstnetSharedPtrMessage *m = bytes_message(t);
        EXPECT_EQ(src.send_to_device(m, t, nullptr), 0);
        delete m;
    }
    // The I-frame request turns into a key-frame request, the four playback commands are recorded
    // by type in the order sent, and all six also arrive as messages.
    EXPECT_EQ(dev.key_frame_reqs, 1);
    EXPECT_EQ(dev.vod_cmds, (std::vector<int>{0x0201, 0x0203, 0x0205, 0x020B}));
    EXPECT_EQ(dev.messages.size(), 6u);
    EXPECT_FALSE(src.is_device_over_limit());
    src.del_device_conn(&dev);
    OstnetSharedPtrMessage *m = bytes_message(0x0201);
    // With no device attached the send fails with -1. The message still belongs to the caller, who
    // deletes it in both cases.
    EXPECT_EQ(src.send_to_device(m, 0x0201, nullptr), -1);
    delete m;
}

TEST(Source, GoesOnceEmpty)
{
    LogCapture log;
    devgate::DevgateSource src("live", "D_002_01", nullptr);
    // A hub that has had no session yet is idle already. Joining ends that, and the last leave
    // makes should_destroy true.
    EXPECT_TRUE(src.is_idle());
    BareSession cli(20, "live", TOLM_ROLE_CLIENT);
    cli.join(&src);
    EXPECT_FALSE(src.is_idle());   // the worker's collection must not take it
    EXPECT_FALSE(src.should_destroy());
    cli.leave();
    EXPECT_TRUE(src.should_destroy());
    // The line must appear exactly once, so asking should_destroy again must not log it again.
    EXPECT_EQ(log.count("source should destroy, m_play_mode:live, m_stream_name:D_002_01"), 1u);
    EXPECT_EQ(src.get_worker(), nullptr);
    // Without a device a pause or resume is only logged and reported as 0, unlike send_to_device,
    // which returns -1.
    EXPECT_EQ(src.notify_device_play_or_pause("0"), 0);
    EXPECT_TRUE(log.contains("device conn is not ready or device close by itself!"));
}

// ---- queue rules of a session ----

TEST(DevgateQueue, LiveCleansOnKeyFrameOver250AndAt720)
{
    BareSession s(20, "live", TOLM_ROLE_CLIENT);
    // Only an admitted session queues messages, so the state is set explicitly before the counting
    // starts.
    s.set_status(devgate::TOLM_SESSION_ADMITTED);
    push(s, FRAME, true);
    for (int i = 0; i < 250; ++i) push(s, FRAME, false);
    push(s, TOLM_MESSAGE_TYPE_CMD_PLAYBACK_FILE_DURATION, false);   // 252 queued, one not a frame
    // A key frame that finds more than 250 messages queued makes the older frames useless, since a
    // decoder can start afresh from it. 252 are waiting here: 251 frames go, the 0x0207 message
    // stays and the key frame follows it.
    push(s, FRAME, true);
    // Every frame went, the other message stayed, the key frame is queued.
    EXPECT_EQ(s.queued_types(), (std::vector<int>{0x0207, FRAME}));

    s.clear_queue();
    // One key frame and 718 others make 719. The length is checked before a message is added, so
    // the 720th still fits and the next one finds 720 and triggers the clean-up.
    push(s, FRAME, true);
    for (int i = 0; i < 718; ++i) push(s, FRAME, false);
    EXPECT_EQ(s.queued_types().size(), 719u);
    push(s, FRAME, false);   // 719 queued: no clean-up yet
    EXPECT_EQ(s.queued_types().size(), 720u);
    push(s, FRAME, false);   // 720 queued: clean, then this P frame is queued
    EXPECT_EQ(s.queued_types(), (std::vector<int>{FRAME}));
}

TEST(DevgateQueue, LiveWaitsForKeyFrameFirst)
{
    BareSession s(20, "live", TOLM_ROLE_CLIENT);
    // A decoder can't use a P frame before a key frame, so this one is dropped, while the command
    // behind it passes. After the first key frame both kinds are queued.
    push(s, FRAME, false);
    push(s, TOLM_MESSAGE_TYPE_CMD_PLAYBACK_FILE_OVER, false);
    EXPECT_EQ(s.queued_types(), (std::vector<int>{0x0208}));
    push(s, FRAME, true);
    push(s, FRAME, false);
    EXPECT_EQ(s.count_queued(FRAME), 2);
    // Not admitted: nothing is queued.
    BareSession idle(21, "live", TOLM_ROLE_CLIENT);
    idle.set_status(devgate::TOLM_SESSION_HANDSHAKE);
    push(idle, FRAME, true);
    EXPECT_TRUE(idle.queued_types().empty());
}

TEST(DevgateQueue, VodPausesDeviceOnceAndResumesAtTwo)
{
    devgate::DevgateSource src("vod", "S", nullptr);
    BareSession dev(10, "vod", TOLM_ROLE_DEV), cli(20, "vod", TOLM_ROLE_CLIENT);
    dev.join(&src);
    cli.join(&src);
    // These are all non-key frames, and they are queued, so playback doesn't wait for a key frame
    // as live does. The 101st push finds 100 waiting, which is not yet over the limit.
    for (int i = 0; i < 101; ++i) push(cli, FRAME, false);
    EXPECT_EQ(dev.count_queued(TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SPEED), 0);
    // This push finds 101 waiting and pauses the device. The two after it find even more, but the
    // count must stay at 1 because the pause has already been sent.
    push(cli, FRAME, false);   // 101 queued
    push(cli, FRAME, false);
    push(cli, FRAME, false);
    EXPECT_EQ(dev.count_queued(TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SPEED), 1);
    EXPECT_EQ(cli.get_vod_control_speed(), "0");

    cli.check_and_enable_vod_down_talk_readable();   // still full: nothing
    EXPECT_EQ(dev.count_queued(TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SPEED), 1);
    // Two left is the level at which the device is resumed. The wide gap between 101 and 2 keeps
    // the device from being switched on and off around one limit.
    cli.drain_to(2);
    cli.check_and_enable_vod_down_talk_readable();
    EXPECT_EQ(dev.count_queued(TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SPEED), 2);
    EXPECT_EQ(cli.get_vod_control_speed(), "1");
    // The resume carries the client's speed.
    OstnetSharedPtrMessage *last = dev.queued().back();
    TolmMessagePayloadPlaybackSpeedReq sp;
    ASSERT_TRUE(sp.decoder(last->data(), last->data_len()));
    EXPECT_STREQ(sp.get_playback_speed(), "1");
    cli.check_and_enable_vod_down_talk_readable();   // nothing more to do
    EXPECT_EQ(dev.count_queued(TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SPEED), 2);

    // 0x020A empties the queue first.
    push(cli, TOLM_MESSAGE_TYPE_CMD_VOD_DOWN_READY, false);
    EXPECT_EQ(cli.queued_types(), (std::vector<int>{0x020A}));
    cli.leave();
    dev.leave();
}

// Tokens (and devgate's own play-URL API) name a download "down", some
// clients "download": either way a client that cannot keep up pauses the
// device and resumes it once drained, as a playback does.
TEST(DevgateQueue, DownloadPausesDeviceWhateverItsName)
{
    for (const char *mode : {"down", "download"}) {
        SCOPED_TRACE(mode);
        devgate::DevgateSource src(mode, "S", nullptr);
        BareSession dev(10, mode, TOLM_ROLE_DEV), cli(20, mode, TOLM_ROLE_CLIENT);
        dev.join(&src);
        cli.join(&src);
        // 104 is the same count as in the playback test, 101 without effect and three beyond the
        // limit, so a single pause is expected again.
        for (int i = 0; i < 104; ++i) push(cli, FRAME, false);
        EXPECT_EQ(dev.count_queued(TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SPEED), 1);
        EXPECT_EQ(cli.get_vod_control_speed(), "0");
        cli.drain_to(2);
        cli.check_and_enable_vod_down_talk_readable();
        EXPECT_EQ(dev.count_queued(TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SPEED), 2);
        EXPECT_EQ(cli.get_vod_control_speed(), "1");
        cli.leave();
        dev.leave();
    }
}

TEST(DevgateQueue, TalkDeviceDropsFramesOver75)
{
    // In a talk the device is the receiver, so the limit is tested on a device session.
    BareSession dev(10, "talk", TOLM_ROLE_DEV);
    push(dev, TOLM_MESSAGE_TYPE_CMD_TALK_START, false);
    // The 75th frame finds 75 messages, the start command included, and is added. The next one
    // finds 76, so the waiting frames are dropped, the command stays and the new frame is queued.
    for (int i = 0; i < 75; ++i) push(dev, FRAME, false);
    EXPECT_EQ(dev.queued_types().size(), 76u);
    push(dev, FRAME, false);
    EXPECT_EQ(dev.queued_types(), (std::vector<int>{0x020C, FRAME}));
}

// ---- time-outs of a session (the send pass calls check_timeout) ----

TEST(DevgateTimeouts, NoticeFirstThenClose)
{
    // data_ms is the limit for silence; the other two limits are 400 ms in each row. A row that
    // sets it to 60000 keeps the silence check out of the way so another notice can show.
    struct Case {
        const char *name;
        std::string mode;
        int role;
        bool with_device;
        bool with_client;
        int want_event;   // 0: none
        int data_ms;
    };
    const Case cases[] = {
        {"device without clients", "live", TOLM_ROLE_DEV, true, false, 0x030B, 400},
        {"live client without device", "live", TOLM_ROLE_CLIENT, false, true, 0x030A, 60000},
        // Both checks fire: the silence wins.
        {"live client without device or data", "live", TOLM_ROLE_CLIENT, false, true, 0x030E, 400},
        {"live client without data", "live", TOLM_ROLE_CLIENT, true, true, 0x030E, 400},
        {"talk device without data", "talk", TOLM_ROLE_DEV, true, true, 0x030E, 400},
        {"talk client: no data check", "talk", TOLM_ROLE_CLIENT, true, true, 0, 400},
        {"live device with clients: no data check", "live", TOLM_ROLE_DEV, true, true, 0, 400},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        devgate::DevgateSource src(c.mode, "S", nullptr);
        BareSession self(30, c.mode, c.role);
        BareSession other_dev(10, c.mode, TOLM_ROLE_DEV), other_cli(20, c.mode, TOLM_ROLE_CLIENT);
        self.set_timeouts(400, 400, c.data_ms);
        // A session under test is joined once, in its own role. The live client needs its device
        // first, if there is one; a device row reads only with_client.
        if (c.role == TOLM_ROLE_DEV) {
            self.join(&src);
            if (c.with_client) other_cli.join(&src);
        } else {
            if (c.with_device) other_dev.join(&src);
            self.join(&src);
        }
        // Nothing has run out right after joining. This guards against limits counted from a zero
        // start time.
        EXPECT_FALSE(self.check_timeout());
        usleep(600 * 1000);
        if (c.want_event == 0) {
            EXPECT_FALSE(self.check_timeout());
            EXPECT_EQ(self.get_conn_status(), devgate::TOLM_SESSION_ADMITTED);
        } else {
            // The first expiry only queues the notice and changes the state, which leaves time for
            // the peer to receive it. The second, another 600 ms later, closes the session and
            // takes it out of the hub.
            EXPECT_TRUE(self.check_timeout());
            EXPECT_EQ(self.count_queued(c.want_event), 1);
            EXPECT_EQ(self.get_conn_status(), devgate::TOLM_SESSION_NOTIFIED);
            usleep(600 * 1000);
            EXPECT_TRUE(self.check_timeout());
            EXPECT_EQ(self.get_conn_status(), devgate::TOLM_SESSION_CLOSED);
            EXPECT_EQ(self.get_devgate_source(), nullptr);   // it left the hub
        }
        // leave is called for all three, also for those that never joined or have left already, so
        // it has to tolerate both.
        self.leave();
        other_cli.leave();
        other_dev.leave();
    }
}

TEST(DevgateTimeouts, PausedPlaybackIsNotSilence)
{
    devgate::DevgateSource src("vod", "S", nullptr);
    BareSession dev(10, "vod", TOLM_ROLE_DEV), cli(20, "vod", TOLM_ROLE_CLIENT);
    dev.join(&src);
    cli.join(&src);
    // Only the silence limit is short. The other two are a minute, so a time-out here could come
    // from nothing else.
    cli.set_timeouts(60000, 60000, 100);
    // The client asked for speed "0": no data is expected.
    TolmMessagePayloadPlaybackSpeedReq sp;
    sp.set_plaback_speed("0", 1);
    char *buf = nullptr;
    int len = 0;
    ASSERT_TRUE(sp.encoder(buf, len));
    std::vector<char> bytes(buf, buf + len);
    delete[] buf;
    // The encoded bytes go through the session's own parser as if they had arrived from the
    // network. That both stores the speed and relays the command to the device.
    EXPECT_EQ(cli.parse_message(bytes.data(), (int)bytes.size()), 0);
    EXPECT_EQ(cli.get_vod_speed(), "0");
    EXPECT_EQ(dev.count_queued(TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SPEED), 1);   // relayed
    // 150 ms is past the 100 ms limit, so without the exception for speed "0" the check would
    // return true.
    usleep(150 * 1000);
    EXPECT_FALSE(cli.check_timeout());
    cli.leave();
    dev.leave();
}
