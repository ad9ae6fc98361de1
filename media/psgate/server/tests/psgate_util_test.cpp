// psgate's small pieces: the byte FIFO and the length-prefixed record
// packer (shared with the UDP receive side), the RFC 3339 reader, the
// worker hash, the HTTP API's route table
// and the choice of a UDP receive manager.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/tolm_buffer.h"
#include "base/tolm_time.h"
#include "net/http_client.h"
#include "psgate_httpd.h"
#include "psgate_server.h"
#include "psgate_worker.h"

TEST(TolmBuffer, RefusesWhatExceedsTheLimitAndKeepsItsBytes)
{
    TolmBuffer b(1);
    b.SetMaxSize(10);
    ASSERT_EQ(b.SaveData("12345678", 8), 0);
    EXPECT_EQ(b.SaveData("abc", 3), -1);
    char *p = nullptr;
    int n = 0;
    b.GetData(&p, &n);
    ASSERT_EQ(n, 8);
    EXPECT_EQ(std::string(p, 8), "12345678");
    EXPECT_EQ(b.MaxFreeSize(), 2);
    EXPECT_EQ(b.SaveData("ab", 2), 0);
    EXPECT_EQ(b.DataLen(), 10);
}

TEST(TolmBuffer, GrowsByDoublingUpToTheLimit)
{
    TolmBuffer b;
    ASSERT_EQ(b.SaveData("hello", 5), 0);
    EXPECT_EQ(b.Capacity(), 8);
    b.SetMaxSize(12);
    ASSERT_EQ(b.SaveData("worldwo", 7), 0);
    EXPECT_EQ(b.Capacity(), 12);  // 16 capped at the maximum
    EXPECT_EQ(b.DataLen(), 12);
}

TEST(TolmBuffer, PopNeedsThePointerItGaveAndMoveToNeedsRoom)
{
    TolmBuffer b;
    ASSERT_EQ(b.SaveData("abcdef", 6), 0);
    char *p = nullptr;
    int n = 0;
    b.GetData(&p, &n);
    char other[4];
    EXPECT_EQ(b.PopData(other, 2), -1);
    EXPECT_EQ(b.PopData(p + 1, 2), -1);
    EXPECT_EQ(b.DataLen(), 6);
    ASSERT_EQ(b.PopData(p, 2), 0);
    b.GetData(&p, &n);
    EXPECT_EQ(std::string(p, (size_t)n), "cdef");

    char small[3];
    EXPECT_EQ(b.MoveTo(small, 3), -2);
    EXPECT_EQ(b.DataLen(), 4);
    EXPECT_EQ(b.MoveTo(nullptr, 10), -1);
    char big[8] = {0};
    EXPECT_EQ(b.MoveTo(big, 8), 4);
    EXPECT_TRUE(b.IsEmpty());
    EXPECT_EQ(std::string(big, 4), "cdef");
    ASSERT_EQ(b.SaveData("xy", 2), 0);
    b.GetData(&p, &n);
    EXPECT_EQ(b.PopData(p, 99), 0);
    EXPECT_TRUE(b.IsEmpty());
}

TEST(BuffPackMgr, PacksRecordsAndStartsOverWhenFull)
{
    BuffPackMgr pack(40);
    std::string ten(10, 'a'), twenty(20, 'b');
    EXPECT_EQ(pack.pack(ten.data(), 10), 14);
    EXPECT_EQ(pack.size(), 14);
    EXPECT_EQ(pack.pack(twenty.data(), 20), 24);
    EXPECT_EQ(pack.size(), 38);
    EXPECT_EQ(pack.pack("zz", 2), 6);
    EXPECT_EQ(pack.size(), 6);  // the earlier records were dropped first
    EXPECT_EQ(pack.pack("", 0), 0);
    EXPECT_EQ(pack.pack(nullptr, 3), -1);
    std::string huge(37, 'c');
    EXPECT_EQ(pack.pack(huge.data(), 37), -1);

    BuffUnPackMgr un(pack.data(), pack.size());
    const char *d = nullptr;
    int len = 0;
    ASSERT_EQ(un.unpack(&d, &len), 2);
    EXPECT_EQ(std::string(d, 2), "zz");
    EXPECT_EQ(un.unpack(&d, &len), 0);
}

TEST(BuffUnPackMgr, ADamagedLengthStopsForGood)
{
    BuffPackMgr pack(100);
    pack.pack("first", 5);
    pack.pack("second", 6);
    std::vector<char> bytes(pack.data(), pack.data() + pack.size());
    int32_t lie = 1000;
    memcpy(&bytes[9], &lie, 4);  // second record's length claims too much
    BuffUnPackMgr un(bytes.data(), (int)bytes.size());
    const char *d = nullptr;
    int len = 0;
    ASSERT_EQ(un.unpack(&d, &len), 5);
    EXPECT_EQ(un.unpack(&d, &len), -1);
    EXPECT_EQ(un.unpack(&d, &len), -1);

    int32_t negative = -5;
    std::vector<char> neg(12, 0);
    memcpy(neg.data(), &negative, 4);
    BuffUnPackMgr un2(neg.data(), (int)neg.size());
    EXPECT_EQ(un2.unpack(&d, &len), -1);
    BuffUnPackMgr empty(nullptr, 0);
    EXPECT_EQ(empty.unpack(&d, &len), -1);
}

struct Rfc3339Case {
    const char *text;
    int rc;
    int y, mo, d, h, mi, s, ms;
    float zone;  // NAN-free: checked only when rc == 0
    long long unix_seconds;
};

TEST(Rfc3339, FieldsZonesAndTimestamps)
{
    // Tests run with TZ=Asia/Shanghai (zone 8 now and in 1970).
    const float host = TolmTime::get_time_zone_hours();
    const Rfc3339Case cases[] = {
        {"2024-03-01T08:00:00.250+08:00", 0, 2024, 3, 1, 8, 0, 0, 250, 8.0f, 1709251200LL},
        {"2024-03-01T00:00:00Z", 0, 2024, 3, 1, 0, 0, 0, 0, 0.0f, 1709251200LL},
        {"2024-02-29T19:30:00-04:30", 0, 2024, 2, 29, 19, 30, 0, 0, -4.5f, 1709251200LL},
        {"20240301080000", 0, 2024, 3, 1, 8, 0, 0, 0, host, 1709251200LL + (8 - (long long)host) * 3600},
        {"2024-03-01 08:00:00", 0, 2024, 3, 1, 8, 0, 0, 0, host, 1709251200LL + (8 - (long long)host) * 3600},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = -1;
        float zone = 99.0f;
        EXPECT_EQ(TolmTime::data_time_string_to_int_rfc3339(c.text, y, mo, d, h, mi, s, ms, zone), c.rc);
        EXPECT_EQ(y, c.y);
        EXPECT_EQ(mo, c.mo);
        EXPECT_EQ(d, c.d);
        EXPECT_EQ(h, c.h);
        EXPECT_EQ(mi, c.mi);
        EXPECT_EQ(s, c.s);
        EXPECT_EQ(ms, c.ms);
        EXPECT_FLOAT_EQ(zone, c.zone);
        EXPECT_EQ(TolmTime::rfc3339_2_utc_timestamp(c.text), c.unix_seconds);
    }
}

TEST(Rfc3339, AnOffsetWithoutColonIsNotSupported)
{
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    float zone = 42.0f;
    testing::internal::CaptureStdout();
    EXPECT_EQ(TolmTime::data_time_string_to_int_rfc3339("2024-03-01T08:00:00+0800", y, mo, d, h, mi, s, ms, zone), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("not support, 2024-03-01T08:00:00+0800"), std::string::npos);
    EXPECT_FLOAT_EQ(zone, 42.0f);
    EXPECT_EQ(y, 2024);
    // Hostile or truncated texts: no crash, no read past the end.
    for (const char *t : {"", "2", "2024-", "2024-03-01T", "2024-03-01T08:00:00+", "2024-03-01T08:00:00+08:", "Zzzz",
                          "9999999999-99-99T99:99:99.99999+99:99"}) {
        TolmTime::data_time_string_to_int_rfc3339(t, y, mo, d, h, mi, s, ms, zone);
        (void)TolmTime::rfc3339_2_utc_timestamp(t);
    }
    EXPECT_EQ(TolmTime::data_time_string_to_int_rfc3339(nullptr, y, mo, d, h, mi, s, ms, zone), -1);
}

TEST(PsgateHash, OneKeyOneWorkerAndSignedBytes)
{
    // Stable, NUL-terminated and sensitive to the sign of high bytes: the
    // same key with a byte 0x80 and the byte read unsigned must differ from
    // the plain FNV-1a over unsigned bytes.
    EXPECT_EQ(PsgateServer::psgate_stream_hash("34020000001320000001_1"),
              PsgateServer::psgate_stream_hash("34020000001320000001_1"));
    EXPECT_EQ(PsgateServer::psgate_stream_hash(std::string("abc\0def", 7)), PsgateServer::psgate_stream_hash("abc"));
    auto unsigned_fnv_mixed = [](const std::string &k) {
        uint32_t h = 2166136261u;
        for (unsigned char c : k) {
            h ^= c;
            h *= 16777619u;
        }
        h *= 8193u;
        h ^= h >> 7;
        h *= 9u;
        h ^= h >> 17;
        h *= 33u;
        return h;
    };
    std::string ascii = "device-7_live";
    EXPECT_EQ(PsgateServer::psgate_stream_hash(ascii), unsigned_fnv_mixed(ascii));
    std::string high = "dev\xe4\xb8\xad";
    EXPECT_NE(PsgateServer::psgate_stream_hash(high), unsigned_fnv_mixed(high));
    // Spread: 64 channel keys over 16 workers use most of them.
    std::set<uint32_t> used;
    for (int i = 0; i < 64; i++) used.insert(PsgateServer::psgate_stream_hash("3402000000132000" + std::to_string(i)) % 16);
    EXPECT_GE(used.size(), 10u);
}

TEST(PsgateHttpd, RoutesByModeAnywhereInThePath)
{
    const struct {
        const char *uri;
        const char *mode;
    } cases[] = {
        {"/v1/paas/media/device/get_live_url", "live"},
        {"/v1/paas/psgate/device/get_live_url", "live"},
        {"/v1/paas/media/device/get_vod_url", "vod"},
        {"/v1/paas/psgate/device/get_download_url", "down"},
        {"/prefix/v1/paas/psgate/device/get_talk_url", "talk"},
        {"/v1/paas/media/device/get_talk_url?x=1", "talk"},
        {"/v1/paas/playhub/device/get_live_url", ""},
        {"/other?next=/v1/paas/media/device/get_live_url", ""},
        {"", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(psgate_httpd_route(c.uri), c.mode) << c.uri;
}

TEST(PsgateWorker, ChoiceOfUdpReceiveManager)
{
    const struct {
        std::vector<int> weights;
        int index;
        int mode;
        bool create;
    } cases[] = {
        {{20}, 1, 0, true},              // full: a second one is made
        {{3}, 0, 0, false},              // one manager: the least loaded
        {{0, 2}, 0, 1, false},           // low average: packed on the first with room
        {{2, 1}, 0, 1, false},           // packing: the first with room, not the least loaded
        {{15, 2}, 1, 0, false},          // average above 3: the least loaded
        {{10, 8}, 1, 0, false},          // average above 3: the least loaded
        {{15, 16}, 2, 0, true},          // none with room: a new one
        {std::vector<int>(16, 20), 0, 0, false},  // 16 full ones: no more, least loaded
    };
    for (const auto &c : cases) {
        int mode = -1;
        bool create = false;
        EXPECT_EQ(PsgateWorker::choose_udp_recver(c.weights, mode, create), c.index);
        EXPECT_EQ(mode, c.mode);
        EXPECT_EQ(create, c.create);
    }
}
