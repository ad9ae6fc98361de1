// A device side and a player for the stream hub's tests, which write down
// what the hub asks of them, and the test kinds a player may be of.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "net/tolm_connection.h"
#include "stream/source.h"
#include "tests/stream_test_kinds.h"
#include "tolm/ostnet_message.h"
#include "tolm/tolm_message.h"

namespace streamtest {

// A socket for a connection object (the other end is closed at once; the
// tests here never read or write it).
inline int make_fd()
{
    int sv[2];
    // On failure the -1 goes straight to the connection's constructor as its descriptor.
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return -1;
    close(sv[1]);
    return sv[0];
}

// A device side that records what the Source asks of it.
class FakeDevice : public TolmConnection {
public:
    FakeDevice(TolmServer *server, Source *source, const std::string &mode)
        : TolmConnection(make_fd(), 2001, CONN_TOLM, server, false)
    {
        m_source = source;
        // The mode decides later whether this side stays when the last player leaves, see
        // notify_device_client_offline().
        m_identity.set_play_mode(mode);
        m_role = TOLM_ROLE_CLIENT;
    }
    int start(TolmWorker *) override { return 0; }
    int start_client(TolmWorker *, const std::string &, const std::string &, const std::string &) override { return 0; }
    void conn_close() override
    {
        ++closes;
        // The pointer is cleared before the hub is called, so a close that comes back here during
        // del_device_conn() is counted but does not detach a second time.
        if (m_source != nullptr) {
            Source *s = m_source;
            m_source = nullptr;
            s->del_device_conn(this);
        }
        clear_fd();
    }
    int parse_message(char *, int) override { return 0; }
    // With mode "live" a call leaves offline_calls at 1 and closes at 0; with "vod" both become 1,
    // and the hub loses its device side before this returns.
    int notify_device_client_offline() override
    {
        ++offline_calls;
        // Like a device side of a recording: it leaves at once.
        if (m_identity.play_mode != "live") conn_close();
        return 0;
    }
    int notify_device_client_online() override
    {
        ++online_calls;
        // The requests answer with different numbers (7, 3, 4, 5), so a test can see that the hub
        // passed back the answer of the very call it made.
        return 7;
    }
    int set_vod_start() override
    {
        ++vod_starts;
        return 0;
    }
    int set_vod_speed(const std::string &s) override
    {
        speeds.push_back(s);
        return 3;
    }
    int set_vod_file_seek(int pos) override
    {
        seeks.push_back(pos);
        return 4;
    }
    int set_vod_time_seek(uint64_t t) override
    {
        time_seeks.push_back(t);
        return 5;
    }

    int closes = 0;
    int offline_calls = 0;
    int online_calls = 0;
    int vod_starts = 0;
    std::vector<std::string> speeds;
    std::vector<int> seeks;
    std::vector<uint64_t> time_seeks;
};

enum class Kind { Rtmp, Rtsp, Http };

// The result is a reference that FakePlayer keeps, so it has to name rules that outlive the
// player. Any kind other than Rtmp and Rtsp gets the HTTP rules.
inline const PlayerRules &rules_of(Kind k)
{
    return k == Kind::Rtmp ? streamtest::PACKAGED_PLAYER : k == Kind::Rtsp ? streamtest::DIRECT_PLAYER : streamtest::HTTP_API_CONN;
}

// A player of one kind that records what it is given.
class FakePlayer : public TolmPlayerConnection {
public:
    // CONN_RTSP is passed whatever the kind; what sets one fake player apart from another is the
    // rules returned by player_rules(). Construction does not enter the hub, join() does.
    FakePlayer(TolmServer *server, Source *source, const PlayerRules &rules, bool close_when_offline = true)
        : TolmPlayerConnection(make_fd(), 3001, CONN_RTSP, server, true),
          m_rules(rules),
          m_close_when_offline(close_when_offline)
    {
        m_source = source;
        m_role = TOLM_ROLE_CLIENT;
    }
    FakePlayer(TolmServer *server, Source *source, Kind kind, bool close_when_offline = true)
        : FakePlayer(server, source, rules_of(kind), close_when_offline)
    {
    }
    void join()
    {
        m_source->add_player(this);
        m_joined = true;
    }
    const PlayerRules &player_rules() const override { return m_rules; }
    int start(TolmWorker *) override { return 0; }
    int start_client(TolmWorker *, const std::string &, const std::string &, const std::string &) override { return 0; }
    void conn_close() override
    {
        ++closes;
        if (m_joined) {
            // Cleared before del_player(), because the last player's leaving can make the device
            // side close while this call is still running. Another close then skips the removal;
            // removing a player the hub does not have ends the process.
            m_joined = false;
            m_source->del_player(this);
        }
        clear_fd();
    }
    int parse_message(char *, int) override { return 0; }
    using TolmPlayerConnection::on_message;
    int on_message(OstnetSharedPtrMessage *msg, bool key) override
    {
        // Only the type and key flag are noted, never the message pointer, so this player adds no
        // reference to the shared message. The message must not be null.
        types.push_back(msg->get_data_type());
        keys.push_back(key);
        return 0;
    }
    int notify_client_device_online() override
    {
        ++online;
        return 0;
    }
    int notify_client_device_offline() override
    {
        ++offline;
        // By default the player leaves the hub from inside the hub's own notice. Passing false
        // keeps it joined until the test closes it.
        if (m_close_when_offline) conn_close();
        return 0;
    }
    int sent_vod_over() override
    {
        ++vod_over;
        return 0;
    }
    int notify_client_talk_format(const DeviceTalkFormat &f) override
    {
        // Replaces the earlier format, in the order codec, rate, channels, width, for example {1,
        // 8000, 1, 16}. It stays empty if the hub never told this player.
        talk = {f.codec, f.sample_rate, f.channels, f.bit_width};
        return 0;
    }

    const PlayerRules &m_rules;
    bool m_close_when_offline;
    bool m_joined = false;
    int closes = 0;
    int online = 0;
    int offline = 0;
    int vod_over = 0;
    // Grows in step with keys: entry i of both describes the same message.
    std::vector<int> types;
    std::vector<bool> keys;
    std::vector<int> talk;
};

// A shared message of a type over the encoded bytes of a Tolm message.
inline std::unique_ptr<OstnetSharedPtrMessage> message_of(TolmMessage &m)
{
    char *buf = nullptr;
    int len = 0;
    // The encoder takes buffer and length by reference and is first tried with none. If it
    // refuses, anything it left is freed (deleting null does nothing) and it is called again with
    // 6 bytes.
    if (!m.encoder(buf, len)) {
        delete[] buf;
        buf = new char[6];
        len = 6;
        m.encoder(buf, len);
    }
    auto msg = std::make_unique<OstnetSharedPtrMessage>();
    // From here the buffer belongs to the message, so it is not freed in this function.
    msg->create(buf, len);
    msg->set_data_type(m.get_msg_type());
    return msg;
}

inline std::unique_ptr<OstnetSharedPtrMessage> raw_message(int type, const std::string &bytes)
{
    // The extra byte is not part of the message: 7 bytes of input allocate 8 but give a length of
    // 7. Copying by size keeps zero bytes inside the string.
    char *buf = new char[bytes.size() + 1];
    memcpy(buf, bytes.data(), bytes.size());
    auto msg = std::make_unique<OstnetSharedPtrMessage>();
    msg->create(buf, static_cast<int>(bytes.size()));
    // The type is set apart from the bytes and not checked against them, which lets a test build a
    // message whose body does not parse.
    msg->set_data_type(type);
    return msg;
}

}  // namespace streamtest
