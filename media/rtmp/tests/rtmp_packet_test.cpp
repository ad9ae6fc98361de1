// RTMP messages, control packets and command packets against the byte
// layouts written out by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "rtmp/rtmp_protocol_stack.h"
#include "tests/support/rtmp_test_bytes.h"

using namespace vrx;
namespace t = rtmp_test;

namespace {

// Turns a packet into a string for comparison. A successful encode allocates the payload with
// new[] and leaves it to the caller, so it is released here. After a failure the output is not
// touched, as encode has not set it.
std::string encode(VrxPacket *p, int *ret)
{
    int size = -1;
    char *payload = nullptr;
    *ret = p->encode(size, payload);
    if (*ret != 0) return std::string();
    std::string out(payload, (size_t)size);
    delete[] payload;
    return out;
}

// Decodes bytes (from a private copy) into the packet.
int decode(VrxPacket *p, const std::string &bytes)
{
    // The extra byte keeps the array non-empty for empty input. The copy is freed on return, so
    // whatever a test reads from the packet afterwards must have been copied out by decode.
    std::unique_ptr<char[]> buf(new char[bytes.size() + 1]);
    memcpy(buf.get(), bytes.data(), bytes.size());
    VrxStream s;
    // initialize refuses a size of 0, so for empty input the packet gets an uninitialised stream,
    // which reports itself as empty.
    if (!bytes.empty()) s.initialize(buf.get(), (int)bytes.size());
    return p->decode(&s);
}

}  // namespace

// Checks which message type number each header test accepts, and the type, times and preferred
// chunk stream that each initialiser sets.
TEST(RtmpMessage, HeaderDefaultsTestsAndInitialisers)
{
    VrxMessageHeader h;
    EXPECT_EQ(h.timestamp_delta, 0);
    EXPECT_EQ(h.payload_length, 0);
    EXPECT_EQ(h.message_type, 0);
    EXPECT_EQ(h.stream_id, 0);
    EXPECT_EQ(h.timestamp, 0);
    // A fresh header already prefers chunk stream 3, the one the command initialiser also picks.
    EXPECT_EQ(h.perfer_cid, 3);

    struct TypeCase {
        uint8_t type;
        bool (VrxMessageHeader::*test)();
    } types[] = {
        {1, &VrxMessageHeader::is_set_chunk_size},      {3, &VrxMessageHeader::is_ackledgement},
        {4, &VrxMessageHeader::is_user_control_message}, {5, &VrxMessageHeader::is_window_ackledgement_size},
        {6, &VrxMessageHeader::is_set_peer_bandwidth},   {8, &VrxMessageHeader::is_audio},
        {9, &VrxMessageHeader::is_video},                {15, &VrxMessageHeader::is_amf3_data},
        {17, &VrxMessageHeader::is_amf3_command},        {18, &VrxMessageHeader::is_amf0_data},
        {20, &VrxMessageHeader::is_amf0_command},        {22, &VrxMessageHeader::is_aggregate},
    };
    // Running each test over all 256 type values shows that it accepts its own number and no
    // other.
    for (auto &tc : types) {
        for (int v = 0; v < 256; ++v) {
            h.message_type = (uint8_t)v;
            EXPECT_EQ((h.*tc.test)(), v == tc.type) << "type " << v;
        }
    }

    // Commands and scripts are sent at time 0, while audio and video take the time they are given.
    // Each kind has its own preferred chunk stream: 3, 4, 7 and 6.
    struct InitCase {
        std::function<void(VrxMessageHeader &)> init;
        uint8_t type;
        int64_t time;
        int cid;
    } inits[] = {
        {[](VrxMessageHeader &x) { x.initialize_amf0_command(100, 1); }, 20, 0, 3},
        {[](VrxMessageHeader &x) { x.initialize_amf0_script(100, 1); }, 18, 0, 4},
        {[](VrxMessageHeader &x) { x.initialize_audio(100, 777, 1); }, 8, 777, 7},
        {[](VrxMessageHeader &x) { x.initialize_video(100, 888, 1); }, 9, 888, 6},
    };
    for (auto &ic : inits) {
        VrxMessageHeader x;
        // The leftover 5 shows that the command and script initialisers really reset the time to 0
        // rather than leaving it.
        x.timestamp = 5;
        ic.init(x);
        EXPECT_EQ(x.message_type, ic.type);
        EXPECT_EQ(x.payload_length, 100);
        EXPECT_EQ(x.timestamp, ic.time);
        // The delta gets the same value as the absolute time, for example 777 in both for audio.
        EXPECT_EQ(x.timestamp_delta, ic.time);
        EXPECT_EQ(x.stream_id, 1);
        EXPECT_EQ(x.perfer_cid, ic.cid);
    }
}

// The copies share one payload through a common count, and whichever holder goes last frees it.
TEST(RtmpMessage, SharedPayloadIsFreedOnce)
{
    // Every destruction order of three holders; the sanitizer reports a
    // double free or a leak.
    int orders[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    for (auto &order : orders) {
        VrxMessageHeader h;
        // The header starts with a payload length of 0, and create replaces it with the size it is
        // given, 16.
        h.initialize_video(0, 40, 1);
        auto *m = new VrxSharedPtrMessage();
        char *payload = new char[16];
        ASSERT_EQ(m->create(&h, payload, 16), 0);
        EXPECT_EQ(m->header.payload_length, 16);
        // The count is the number of other holders, not the total: 0 for a single owner and 2 once
        // there are three.
        EXPECT_EQ(m->count(), 0);
        VrxSharedPtrMessage *c1 = m->copy();
        VrxSharedPtrMessage *c2 = m->copy();
        EXPECT_EQ(m->count(), 2);
        // The copy points at the same bytes, so a change made through one holder would show in all
        // of them.
        EXPECT_EQ(c1->payload, payload);
        EXPECT_EQ(c2->size, 16);
        EXPECT_EQ(c2->header.timestamp, 40);
        VrxSharedPtrMessage *all[3] = {m, c1, c2};
        delete all[order[0]];
        // After the first delete two holders are left, so each sees one other. After the second
        // the last one sees none and frees the payload.
        EXPECT_EQ(all[order[1]]->count(), 1);
        delete all[order[1]];
        EXPECT_EQ(all[order[2]]->count(), 0);
        delete all[order[2]];
    }

    // A C-allocated payload, and taking over another message's payload.
    VrxSharedPtrMessage m;
    VrxMessageHeader h;
    // Memory from malloc must go back through free, not delete[], so create has to be told which
    // kind it receives.
    char *p = (char *)malloc(8);
    ASSERT_EQ(m.create(&h, p, 8, VrxSharedPtrMessage::VRX_PAYLOAD_MALLOC), 0);
    // A message that already has a payload refuses another. Ownership of p stays with the first
    // create, so it is still freed only once.
    EXPECT_EQ(m.create(&h, p, 8), -1);
    EXPECT_EQ(m.create(nullptr), -1);

    VrxCommonMessage common;
    ASSERT_EQ(common.create_payload(10), 0);
    common.header.initialize_audio(10, 3, 1);
    // create from a common message moves the payload instead of copying it. The source is left
    // with null and size 0, so its destructor has nothing to free.
    VrxSharedPtrMessage taker;
    ASSERT_EQ(taker.create(&common), 0);
    EXPECT_EQ(common.payload, nullptr);
    EXPECT_EQ(common.size, 0);
    EXPECT_EQ(taker.size, 10);
    EXPECT_TRUE(taker.header.is_audio());
    VrxSharedPtrMessage empty;
    // A message that was never created has nothing to share, so copy gives null and callers must
    // check for it.
    EXPECT_EQ(empty.copy(), nullptr);
}

TEST(RtmpMessage, ChunkStreamStartsEmpty)
{
    // The id comes from the constructor. The message pointer starts as null, meaning no message is
    // in progress.
    VrxChunkStream cs(9);
    EXPECT_EQ(cs.fmt, 0);
    EXPECT_EQ(cs.cid, 9);
    EXPECT_EQ(cs.msg, nullptr);
    EXPECT_EQ(cs.msg_count, 0);
    EXPECT_FALSE(cs.extended_timestamp);
    cs.msg = new VrxCommonMessage();  // freed with the chunk stream
}

namespace {

// Reports a size of 5 and then fails to write, which takes encode past its size step and into its
// error path with a buffer to clean up.
class FailingPacket : public VrxPacket {
public:
    int get_size() override { return 5; }
    int encode_packet(VrxStream *) override { return -3; }
};

}  // namespace

// encode works on its own buffer and sets the two outputs only on success, so a caller may ignore
// both after an error and has nothing to free.
TEST(RtmpPacket, EncodeFailureLeavesPlacesUntouched)
{
    FailingPacket p;
    int size = 77;
    // The address of a local serves as a recognisable pointer. It must never reach delete[], so
    // every encode here has to fail.
    char marker = 0;
    char *payload = &marker;
    // The code from encode_packet is passed through unchanged: -3 and not a general -1.
    EXPECT_EQ(p.encode(size, payload), -3);
    EXPECT_EQ(size, 77);
    EXPECT_EQ(payload, &marker);

    // The base class can neither encode nor decode, and its size, type and chunk stream are 0. A
    // packet type has to override what it supports.
    VrxPacket base;
    EXPECT_EQ(base.encode(size, payload), -1);
    EXPECT_EQ(base.get_size(), 0);
    EXPECT_EQ(base.get_message_type(), 0);
    EXPECT_EQ(base.get_perfer_cid(), 0);
    VrxStream s;
    EXPECT_EQ(base.decode(&s), -1);

    // Decode-only packets do not encode.
    VrxCloseStreamPacket close_stream;
    EXPECT_EQ(close_stream.encode(size, payload), -1);
    EXPECT_EQ(payload, &marker);
}

// Each row builds a packet, encodes it and compares the bytes with a hand-made layout, together
// with the message type and preferred chunk stream. Control packets use chunk stream 2, while
// commands use 3 or 5.
TEST(RtmpPacket, EncodeTable)
{
    struct Case {
        const char *name;
        // The factory returns a new packet, which the loop below owns and deletes.
        std::function<VrxPacket *()> make;
        std::string expected;
        int type;
        int cid;
    };
    // Properties are written in the order in which they were set, so "app" must come before
    // "tcUrl" both here and in the row that uses it.
    std::string connect_obj = t::object(t::prop("app", t::str("live")) +
                                        t::prop("tcUrl", t::str("rtmp://127.0.0.1/live")));
    Case cases[] = {
        {"set chunk size",
         [] {
             // The value goes out as four big-endian bytes: 60000 is 00 00 EA 60.
             auto *p = new VrxSetChunkSizePacket();
             p->chunk_size = 60000;
             return p;
         },
         t::be(60000, 4), 1, 2},
        {"acknowledgement",
         [] {
             auto *p = new VrxAcknowledgementPacket();
             p->sequence_number = 0x01020304;
             return p;
         },
         std::string("\x01\x02\x03\x04", 4), 3, 2},
        {"window ack size",
         [] {
             auto *p = new VrxSetWindowAckSizePacket();
             p->ackowledgement_window_size = 2500000;
             return p;
         },
         t::be(2500000, 4), 5, 2},
        {"peer bandwidth default", [] { return new VrxSetPeerBandwidthPacket(); },
         std::string("\x00\x00\x00\x00\x02", 5), 6, 2},
        {"peer bandwidth",
         [] {
             auto *p = new VrxSetPeerBandwidthPacket();
             p->bandwidth = 2500000;
             // One type byte follows the four bandwidth bytes. Hard is 0, while the default in the
             // row above is 2, so the type has to be set explicitly here.
             p->type = VrxPeerBandwidthHard;
             return p;
         },
         t::be(2500000, 4) + std::string("\x00", 1), 6, 2},
        {"stream begin",
         [] {
             // The event type takes two bytes and its data four, giving 6 in total.
             auto *p = new VrxUserControlPacket();
             p->event_type = SrcPCUCStreamBegin;
             p->event_data = 1;
             return p;
         },
         std::string("\x00\x00\x00\x00\x00\x01", 6), 4, 2},
        {"ping response",
         [] {
             auto *p = new VrxUserControlPacket();
             p->event_type = SrcPCUCPingResponse;
             p->event_data = 0x11223344;
             return p;
         },
         std::string("\x00\x07\x11\x22\x33\x44", 6), 4, 2},
        {"set buffer length",
         [] {
             auto *p = new VrxUserControlPacket();
             p->event_type = SrcPCUCSetBufferLength;
             p->event_data = 1;
             // Only this event carries the extra four bytes, so the packet grows from 6 to 10.
             p->extra_data = 3000;
             return p;
         },
         std::string("\x00\x03\x00\x00\x00\x01", 6) + t::be(3000, 4), 4, 2},
        {"connect",
         [] {
             // The arguments object exists from construction, and although empty it is still
             // written, hence the trailing empty object.
             auto *p = new VrxConnectAppPacket();
             p->command_object->set("app", VrxAmf0Any::str("live"));
             p->command_object->set("tcUrl", VrxAmf0Any::str("rtmp://127.0.0.1/live"));
             return p;
         },
         t::str("connect") + t::num(1) + connect_obj + t::object(""), 20, 3},
        {"connect without arguments",
         [] {
             auto *p = new VrxConnectAppPacket();
             // The packet owns its arguments, so they are deleted before the pointer is cleared.
             // Null leaves the object out altogether, which differs from an empty one.
             delete p->args;
             p->args = nullptr;
             return p;
         },
         t::str("connect") + t::num(1) + t::object(""), 20, 3},
        {"connect result",
         [] {
             auto *p = new VrxConnectAppResPacket();
             // props is written before info, and the transaction id is 1 without being set.
             p->props->set("fmsVer", VrxAmf0Any::str("FMS/3,5,3,888"));
             p->info->set("level", VrxAmf0Any::str("status"));
             p->info->set("code", VrxAmf0Any::str("NetConnection.Connect.Success"));
             return p;
         },
         t::str("_result") + t::num(1) + t::object(t::prop("fmsVer", t::str("FMS/3,5,3,888"))) +
             t::object(t::prop("level", t::str("status")) +
                       t::prop("code", t::str("NetConnection.Connect.Success"))),
         20, 3},
        {"call",
         [] {
             auto *p = new VrxCallPacket();
             p->command_name = "getStreamLength";
             p->transaction_id = 3;
             // This is an AMF null value, which is written as a marker. A C++ null pointer would
             // leave the field out, as in the next row.
             p->command_object = VrxAmf0Any::null();
             p->arguments = VrxAmf0Any::str("cam1");
             return p;
         },
         t::str("getStreamLength") + t::num(3) + t::null() + t::str("cam1"), 20, 3},
        {"call without values",
         [] {
             auto *p = new VrxCallPacket();
             // With neither object nor arguments set, only the name and the default transaction id
             // 0 are written.
             p->command_name = "ping";
             return p;
         },
         t::str("ping") + t::num(0), 20, 3},
        {"call result",
         [] {
             auto *p = new VrxCallResPacket(3);
             // The constructor takes the id of the call being answered, so that the caller can
             // match the result to its request.
             p->command_object = VrxAmf0Any::null();
             p->response = VrxAmf0Any::number(0);
             return p;
         },
         t::str("_result") + t::num(3) + t::null() + t::num(0), 20, 3},
        {"create stream", [] { return new VrxCreateStreamPacket(); },
         t::str("createStream") + t::num(2) + t::null(), 20, 3},
        {"create stream result", [] { return new VrxCreateStreamResPacket(4, 1); },
         t::str("_result") + t::num(4) + t::null() + t::num(1), 20, 3},
        {"release stream", [] { return VrxFMLEStartPacket::create_release_stream("cam1"); },
         t::str("releaseStream") + t::num(2) + t::null() + t::str("cam1"), 20, 3},
        {"FCPublish", [] { return VrxFMLEStartPacket::create_FC_publish("cam1"); },
         t::str("FCPublish") + t::num(3) + t::null() + t::str("cam1"), 20, 3},
        {"encoder start result", [] { return new VrxFMLEStartResPacket(5); },
         t::str("_result") + t::num(5) + t::null() + t::undefined(), 20, 3},
        {"publish",
         [] {
             // The type is not set, so the default "live" is written after the stream name.
             auto *p = new VrxPublishPacket();
             p->transaction_id = 5;
             p->stream_name = "talk1";
             return p;
         },
         t::str("publish") + t::num(5) + t::null() + t::str("talk1") + t::str("live"), 20, 5},
        {"play",
         [] {
             // Start -2, duration -1 and reset true are the defaults, and all three are written
             // even though only the name was set.
             auto *p = new VrxPlayPacket();
             p->stream_name = "cam1?token=x";
             return p;
         },
         t::str("play") + t::num(0) + t::null() + t::str("cam1?token=x") + t::num(-2) + t::num(-1) +
             t::boolean(true),
         20, 5},
        {"play result",
         [] {
             auto *p = new VrxPlayResPacket();
             // The description object is the last value, after the null that fills the place of
             // the command object.
             p->desc->set("code", VrxAmf0Any::str("NetStream.Play.Start"));
             return p;
         },
         t::str("_result") + t::num(0) + t::null() + t::object(t::prop("code", t::str("NetStream.Play.Start"))), 20,
         5},
        {"onBWDone", [] { return new VrxOnBWDonePacket(); }, t::str("onBWDone") + t::num(0) + t::null(), 20, 3},
        {"onStatus call",
         [] {
             auto *p = new VrxOnStatusCallPacket();
             p->data->set("level", VrxAmf0Any::str("status"));
             p->data->set("code", VrxAmf0Any::str("NetStream.Play.Reset"));
             return p;
         },
         t::str("onStatus") + t::num(0) + t::null() +
             t::object(t::prop("level", t::str("status")) + t::prop("code", t::str("NetStream.Play.Reset"))),
         20, 5},
        {"bandwidth start play", [] { return VrxBandwidthPacket::create_start_play(); },
         t::str("onVrxBandCheckStartPlayBytes") + t::num(0) + t::null() + t::object(""), 20, 5},
        {"onStatus data",
         [] {
             // As a data message, type 18, this has neither transaction id nor null: the object
             // follows the name directly, unlike the onStatus call above.
             auto *p = new VrxOnStatusDataPacket();
             p->data->set("code", VrxAmf0Any::str("NetStream.Data.Start"));
             return p;
         },
         t::str("onStatus") + t::object(t::prop("code", t::str("NetStream.Data.Start"))), 18, 5},
        {"sample access",
         [] {
             auto *p = new VrxSampleAccessPacket();
             // The video flag is written first and stays false by default, so setting only the
             // audio flag gives false, true.
             p->audio_sample_access = true;
             return p;
         },
         t::str("|RtmpSampleAccess") + t::boolean(false) + t::boolean(true), 18, 5},
        {"onMetaData",
         [] {
             auto *p = new VrxOnMetaDataPacket();
             // The metadata goes out as a plain object under the name alone, with no
             // "@setDataFrame" in front, although decode accepts that prefix.
             p->metadata->set("width", VrxAmf0Any::number(1280));
             return p;
         },
         t::str("onMetaData") + t::object(t::prop("width", t::num(1280))), 18, 4},
        {"onCustomData", [] { return new VrxOnCustomDataPacket(); }, t::str("onCustomData") + t::object(""), 18, 4},
        // What a player sends while it plays a recording.
        {"pause",
         [] {
             auto *p = new VrxPausePacket();
             // A new packet means pause, so only the time is set. The resume row has to clear the
             // flag itself.
             p->time_ms = 1500;
             return p;
         },
         t::str("pause") + t::num(0) + t::null() + t::boolean(true) + t::num(1500), 20, 5},
        {"resume",
         [] {
             auto *p = new VrxPausePacket();
             p->transaction_id = 7;
             p->is_pause = false;
             return p;
         },
         t::str("pause") + t::num(7) + t::null() + t::boolean(false) + t::num(0), 20, 5},
        {"seek",
         [] {
             auto *p = new VrxSeekPacket();
             // The offset is sent as an AMF number, a double, with no unit attached.
             p->offset = 60000;
             return p;
         },
         t::str("seek") + t::num(0) + t::null() + t::num(60000), 20, 5},
    };
    for (auto &c : cases) {
        // The smart pointer also frees the packet when the ASSERT below leaves the function early.
        std::unique_ptr<VrxPacket> p(c.make());
        int ret = 0;
        std::string got = encode(p.get(), &ret);
        ASSERT_EQ(ret, 0) << c.name;
        EXPECT_EQ(got, c.expected) << c.name;
        // The size is worked out separately from the writing, so a new field has to be added in
        // both places. A mismatch shows up here.
        EXPECT_EQ(p->get_size(), (int)c.expected.size()) << c.name;
        EXPECT_EQ(p->get_message_type(), c.type) << c.name;
        EXPECT_EQ(p->get_perfer_cid(), c.cid) << c.name;
    }
}

TEST(RtmpPacket, ControlDecodeTable)
{
    // Chunk sizes from 128 to 65536 are accepted, both ends included: 127 and 65537 fail.
    struct Case {
        std::string bytes;
        int expected_ret;
        int32_t expected_value;
    } chunk_sizes[] = {
        {t::be(127, 4), -1, 127},   {t::be(128, 4), 0, 128}, {t::be(65536, 4), 0, 65536},
        {t::be(65537, 4), -1, 65537}, {std::string("\x00\x00\x10", 3), -1, 128},
    };
    for (auto &c : chunk_sizes) {
        VrxSetChunkSizePacket p;
        EXPECT_EQ(decode(&p, c.bytes), c.expected_ret) << c.expected_value;
        // An out-of-range value is still stored although decode returns -1, so a caller must check
        // the result before using the field. The 3-byte input fails before anything is stored, and
        // the default 128 remains.
        EXPECT_EQ(p.chunk_size, c.expected_value);
    }

    VrxSetWindowAckSizePacket ack;
    EXPECT_EQ(decode(&ack, t::be(5000000, 4)), 0);
    EXPECT_EQ(ack.ackowledgement_window_size, 5000000);
    VrxSetWindowAckSizePacket short_ack;
    EXPECT_EQ(decode(&short_ack, std::string("\x00\x01", 2)), -1);

    // Event 3 needs 10 bytes. Six would be enough for other events, such as the ping below, so the
    // length check depends on the event type read first.
    VrxUserControlPacket buffer6;
    EXPECT_EQ(decode(&buffer6, std::string("\x00\x03\x00\x00\x00\x01", 6)), -1);
    VrxUserControlPacket buffer10;
    EXPECT_EQ(decode(&buffer10, std::string("\x00\x03\x00\x00\x00\x01", 6) + t::be(1500, 4)), 0);
    EXPECT_EQ(buffer10.event_type, SrcPCUCSetBufferLength);
    EXPECT_EQ(buffer10.event_data, 1);
    EXPECT_EQ(buffer10.extra_data, 1500);
    // The size follows the event type that was decoded: 10 for this event and 6 for the ping.
    EXPECT_EQ(buffer10.get_size(), 10);
    VrxUserControlPacket ping;
    EXPECT_EQ(decode(&ping, std::string("\x00\x06\x00\x00\x12\x34", 6)), 0);
    EXPECT_EQ(ping.event_type, SrcPCUCPingRequest);
    EXPECT_EQ(ping.event_data, 0x1234);
    EXPECT_EQ(ping.get_size(), 6);
    // Three bytes hold the event type but not its four data bytes.
    VrxUserControlPacket short_uc;
    EXPECT_EQ(decode(&short_uc, std::string("\x00\x06\x00", 3)), -1);
}

TEST(RtmpPacket, ConnectDecode)
{
    std::string obj = t::object(t::prop("app", t::str("live")) + t::prop("tcUrl", t::str("rtmp://h/live")) +
                                t::prop("objectEncoding", t::num(0)));
    VrxConnectAppPacket p;
    ASSERT_EQ(decode(&p, t::str("connect") + t::num(1) + obj), 0);
    EXPECT_EQ(p.transaction_id, 1);
    EXPECT_EQ(p.command_object->ensure_property_string("tcUrl")->to_str(), "rtmp://h/live");
    // The input had no arguments, yet decode leaves an empty object rather than null, so callers
    // can look up properties without a null check.
    ASSERT_NE(p.args, nullptr);
    EXPECT_EQ(p.args->count(), 0);
    int ret = 0;
    // For that reason encoding again gives the input plus an empty object, not the same bytes.
    EXPECT_EQ(encode(&p, &ret), t::str("connect") + t::num(1) + obj + t::object(""));

    VrxConnectAppPacket with_args;
    ASSERT_EQ(decode(&with_args, t::str("connect") + t::num(1) + obj +
                                      t::object(t::prop("extprotocol", t::str("tolm")))),
              0);
    EXPECT_EQ(with_args.args->ensure_property_string("extprotocol")->to_str(), "tolm");

    // Each row breaks one rule: wrong name, empty name, a string as the transaction id, no command
    // object, and arguments that are not an object. The last shows that an optional value must
    // still have the right type when it is present.
    const std::string bad[] = {
        t::str("connekt") + t::num(1) + obj,
        t::str("") + t::num(1) + obj,
        t::str("connect") + t::str("1") + obj,
        t::str("connect") + t::num(1),
        t::str("connect") + t::num(1) + obj + t::str("not an object"),
    };
    for (auto &b : bad) {
        VrxConnectAppPacket q;
        EXPECT_EQ(decode(&q, b), -1);
    }
}

TEST(RtmpPacket, PlayDecodeTable)
{
    // Everything up to the stream name is required. The three values after it are optional but go
    // by position, so duration can only be given after start.
    const std::string head = t::str("play") + t::num(0) + t::null() + t::str("cam1?token=xyz");
    // The expected fields are listed for failing rows too: whatever was read before the error
    // stays set, and the rest keeps the defaults -2, -1 and true.
    struct Case {
        std::string tail;
        int ret;
        double start;
        double duration;
        bool reset;
    } cases[] = {
        {"", 0, -2, -1, true},
        {t::num(-1000), 0, -1000, -1, true},
        {t::num(0) + t::num(5000), 0, 0, 5000, true},
        {t::num(0) + t::num(-1) + t::num(0), 0, 0, -1, false},
        {t::num(0) + t::num(-1) + t::num(2), 0, 0, -1, true},
        {t::num(0) + t::num(-1) + t::boolean(false), 0, 0, -1, false},
        {t::num(0) + t::num(-1) + t::str("x"), -1, 0, -1, true},
        {t::num(0) + t::num(-1) + std::string("\x0B", 1), -1, 0, -1, true},
        {t::str("nope"), -1, -2, -1, true},
    };
    for (auto &c : cases) {
        VrxPlayPacket p;
        EXPECT_EQ(decode(&p, head + c.tail), c.ret);
        // The query part stays in the name. decode does not split it off, so later code has to do
        // that.
        EXPECT_EQ(p.stream_name, "cam1?token=xyz");
        EXPECT_EQ(p.start, c.start);
        EXPECT_EQ(p.duration, c.duration);
        // Reset may be a boolean or a number, where 0 means false and 2 means true. A string fails
        // and leaves the default true.
        EXPECT_EQ(p.reset, c.reset);
    }
    VrxPlayPacket wrong;
    EXPECT_EQ(decode(&wrong, t::str("pause") + t::num(0) + t::null() + t::str("s")), -1);
    // The null between transaction id and stream name is required. Without it the name is not
    // taken in its place.
    VrxPlayPacket no_null;
    EXPECT_EQ(decode(&no_null, t::str("play") + t::num(0) + t::str("s")), -1);
}

TEST(RtmpPacket, StreamCommandsDecode)
{
    // Three commands share one layout and one packet type, so the decoded name is the only thing
    // that tells them apart.
    for (const char *name : {"releaseStream", "FCPublish", "FCUnpublish"}) {
        VrxFMLEStartPacket p;
        ASSERT_EQ(decode(&p, t::str(name) + t::num(2) + t::null() + t::str("talk1")), 0) << name;
        EXPECT_EQ(p.command_name, name);
        EXPECT_EQ(p.transaction_id, 2);
        EXPECT_EQ(p.stream_name, "talk1");
    }
    // The layout is right but the name is not one of the accepted three, so decode refuses it.
    VrxFMLEStartPacket other;
    EXPECT_EQ(decode(&other, t::str("FCSubscribe") + t::num(2) + t::null() + t::str("talk1")), -1);

    VrxPublishPacket pub;
    ASSERT_EQ(decode(&pub, t::str("publish") + t::num(5) + t::null() + t::str("talk1")), 0);
    EXPECT_EQ(pub.stream_name, "talk1");
    // The publish type is optional and falls back to "live" when the message ends after the stream
    // name.
    EXPECT_EQ(pub.type, "live");
    VrxPublishPacket pub2;
    ASSERT_EQ(decode(&pub2, t::str("publish") + t::num(5) + t::null() + t::str("talk1") + t::str("record")), 0);
    EXPECT_EQ(pub2.type, "record");

    VrxPausePacket pause;
    ASSERT_EQ(decode(&pause, t::str("pause") + t::num(0) + t::null() + t::boolean(false) + t::num(1234)), 0);
    EXPECT_FALSE(pause.is_pause);
    EXPECT_EQ(pause.time_ms, 1234);
    VrxPausePacket pause_short;
    // Both the flag and the time are required for pause, unlike the optional values of play.
    EXPECT_EQ(decode(&pause_short, t::str("pause") + t::num(0) + t::null() + t::boolean(true)), -1);

    VrxSeekPacket seek;
    ASSERT_EQ(decode(&seek, t::str("seek") + t::num(0) + t::null() + t::num(60000)), 0);
    EXPECT_EQ(seek.offset, 60000);
    VrxSeekPacket seek_bad;
    EXPECT_EQ(decode(&seek_bad, t::str("seeek") + t::num(0) + t::null() + t::num(60000)), -1);

    // This packet is only ever read, as its encode fails. Name, transaction id and null are all it
    // needs.
    VrxCloseStreamPacket close_stream;
    ASSERT_EQ(decode(&close_stream, t::str("deleteStream") + t::num(7) + t::null()), 0);
    EXPECT_EQ(close_stream.command_name, "deleteStream");
    EXPECT_EQ(close_stream.transaction_id, 7);

    VrxCreateStreamPacket cs;
    ASSERT_EQ(decode(&cs, t::str("createStream") + t::num(4) + t::null()), 0);
    EXPECT_EQ(cs.transaction_id, 4);
    VrxCreateStreamPacket cs_bad;
    // Even a value that carries no information is required: without the null the command is
    // refused.
    EXPECT_EQ(decode(&cs_bad, t::str("createStream") + t::num(4)), -1);
}

TEST(RtmpPacket, AnswersDecode)
{
    VrxConnectAppResPacket res;
    ASSERT_EQ(decode(&res, t::str("_result") + t::num(1) + t::object(t::prop("fmsVer", t::str("x"))) +
                               t::object(t::prop("code", t::str("NetConnection.Connect.Success")))),
              0);
    EXPECT_EQ(res.info->ensure_property_string("code")->to_str(), "NetConnection.Connect.Success");
    // The layout is the same as in the success case, so the refusal comes from the name alone. An
    // "_error" answer has to be handled by other means.
    VrxConnectAppResPacket err;
    EXPECT_EQ(decode(&err, t::str("_error") + t::num(1) + t::object("") + t::object("")), -1);

    // The constructor values are placeholders that decode replaces with 4 and 1 from the message.
    VrxCreateStreamResPacket csr(0, 0);
    ASSERT_EQ(decode(&csr, t::str("_result") + t::num(4) + t::null() + t::num(1)), 0);
    EXPECT_EQ(csr.transaction_id, 4);
    EXPECT_EQ(csr.stream_id, 1);

    VrxFMLEStartResPacket fr(0);
    ASSERT_EQ(decode(&fr, t::str("_result") + t::num(2) + t::null() + t::undefined()), 0);
    EXPECT_EQ(fr.transaction_id, 2);
    // The last value has to be undefined. Null is a different marker and is refused, although both
    // carry no data.
    VrxFMLEStartResPacket fr_bad(0);
    EXPECT_EQ(decode(&fr_bad, t::str("_result") + t::num(2) + t::null() + t::null()), -1);
}

TEST(RtmpPacket, CallDecode)
{
    VrxCallPacket call;
    ASSERT_EQ(decode(&call, t::str("getStreamLength") + t::num(3) + t::null() + t::str("cam1")), 0);
    EXPECT_EQ(call.command_name, "getStreamLength");
    // The pointer is set and holds an AMF null. This is different from the null pointer below,
    // which means that no value was sent.
    ASSERT_NE(call.command_object, nullptr);
    EXPECT_TRUE(call.command_object->is_null());
    ASSERT_NE(call.arguments, nullptr);
    EXPECT_EQ(call.arguments->to_str(), "cam1");

    VrxCallPacket only_obj;
    ASSERT_EQ(decode(&only_obj, t::str("x") + t::num(3) + t::object(t::prop("a", t::num(1)))), 0);
    EXPECT_TRUE(only_obj.command_object->is_object());
    // Arguments are optional and stay a null pointer when the message ends, so callers must test
    // the pointer first.
    EXPECT_EQ(only_obj.arguments, nullptr);

    VrxCallPacket empty_name;
    EXPECT_EQ(decode(&empty_name, t::str("") + t::num(3) + t::null()), -1);
    // The command object is required when decoding, although encode leaves it out when it is null.
    // A call encoded without values therefore cannot be decoded again.
    VrxCallPacket no_object;
    EXPECT_EQ(decode(&no_object, t::str("x") + t::num(3)), -1);
}

TEST(RtmpPacket, DataPacketsDecode)
{
    VrxOnMetaDataPacket meta;
    // The "@setDataFrame" prefix is dropped and the name after it is kept. The values arrive as an
    // ECMA array here and as a plain object below, and both end up in metadata.
    ASSERT_EQ(decode(&meta, t::str("@setDataFrame") + t::str("onMetaData") +
                                t::ecma(2, t::prop("width", t::num(640)) + t::prop("height", t::num(480)))),
              0);
    EXPECT_EQ(meta.name, "onMetaData");
    ASSERT_EQ(meta.metadata->count(), 2);
    // Properties keep the order in which they arrived.
    EXPECT_EQ(meta.metadata->key_at(0), "width");
    EXPECT_EQ(meta.metadata->ensure_property_number("height")->to_number(), 480);

    VrxOnMetaDataPacket meta_obj;
    ASSERT_EQ(decode(&meta_obj, t::str("onMetaData") + t::object(t::prop("duration", t::num(0)))), 0);
    EXPECT_EQ(meta_obj.metadata->count(), 1);

    // A readable value that is not an object or array is accepted and ignored, so success does not
    // mean that there is any metadata.
    VrxOnMetaDataPacket meta_other;
    ASSERT_EQ(decode(&meta_other, t::str("onMetaData") + t::num(3)), 0);
    EXPECT_EQ(meta_other.metadata->count(), 0);

    VrxOnMetaDataPacket meta_bad;
    // After the prefix a second string is needed for the real name, and a number there is an
    // error.
    EXPECT_EQ(decode(&meta_bad, t::str("@setDataFrame") + t::num(3)), -1);

    VrxOnCustomDataPacket custom;
    ASSERT_EQ(decode(&custom, t::str("onCustomData") + t::ecma(1, t::prop("k", t::str("v")))), 0);
    EXPECT_EQ(custom.data->ensure_property_string("k")->to_str(), "v");
    VrxOnCustomDataPacket custom_bad;
    // The marker 0x0B comes without its body, so the value cannot be read at all. That is an
    // error, unlike a readable value of another kind.
    EXPECT_EQ(decode(&custom_bad, t::str("onCustomData") + std::string("\x0B", 1)), -1);

    VrxBandwidthPacket stop_play;
    ASSERT_EQ(decode(&stop_play, t::str("onVrxBandCheckStopPlayBytes") + t::num(0) + t::null() +
                                     t::object(t::prop("duration_ms", t::num(3000)))),
              0);
    EXPECT_TRUE(stop_play.is_stop_play());
    EXPECT_EQ(stop_play.data->ensure_property_number("duration_ms")->to_number(), 3000);
    // The data object may be left out for this command. data is then an empty object and not null.
    VrxBandwidthPacket starting;
    ASSERT_EQ(decode(&starting, t::str("onVrxBandCheckStartingPlayBytes") + t::num(0) + t::null()), 0);
    EXPECT_TRUE(starting.is_starting_play());
    EXPECT_EQ(starting.data->count(), 0);
}

TEST(RtmpPacket, BandwidthFactoriesAndTests)
{
    struct Case {
        VrxBandwidthPacket *(*make)();
        const char *name;
        // Null marks the two commands that have no test of their own. No entry in the list below
        // equals null, so every test must return false for them.
        bool (VrxBandwidthPacket::*test)();
    } cases[] = {
        {&VrxBandwidthPacket::create_start_play, "onVrxBandCheckStartPlayBytes", &VrxBandwidthPacket::is_start_play},
        {&VrxBandwidthPacket::create_starting_play, "onVrxBandCheckStartingPlayBytes",
         &VrxBandwidthPacket::is_starting_play},
        {&VrxBandwidthPacket::create_playing, "onVrxBandCheckPlaying", nullptr},
        {&VrxBandwidthPacket::create_stop_play, "onVrxBandCheckStopPlayBytes", &VrxBandwidthPacket::is_stop_play},
        {&VrxBandwidthPacket::create_stopped_play, "onVrxBandCheckStoppedPlayBytes",
         &VrxBandwidthPacket::is_stopped_play},
        {&VrxBandwidthPacket::create_start_publish, "onVrxBandCheckStartPublishBytes",
         &VrxBandwidthPacket::is_start_publish},
        {&VrxBandwidthPacket::create_starting_publish, "onVrxBandCheckStartingPublishBytes",
         &VrxBandwidthPacket::is_starting_publish},
        {&VrxBandwidthPacket::create_publishing, "onVrxBandCheckPublishing", nullptr},
        {&VrxBandwidthPacket::create_stop_publish, "onVrxBandCheckStopPublishBytes",
         &VrxBandwidthPacket::is_stop_publish},
        {&VrxBandwidthPacket::create_stopped_publish, "onVrxBandCheckStoppedPublishBytes",
         &VrxBandwidthPacket::is_stopped_publish},
        {&VrxBandwidthPacket::create_finish, "onVrxBandCheckFinished", &VrxBandwidthPacket::is_finish},
        {&VrxBandwidthPacket::create_final, "finalClientPacket", &VrxBandwidthPacket::is_final},
    };
    bool (VrxBandwidthPacket::*all_tests[])() = {
        &VrxBandwidthPacket::is_start_play,   &VrxBandwidthPacket::is_starting_play,
        &VrxBandwidthPacket::is_stop_play,    &VrxBandwidthPacket::is_stopped_play,
        &VrxBandwidthPacket::is_start_publish, &VrxBandwidthPacket::is_starting_publish,
        &VrxBandwidthPacket::is_stop_publish, &VrxBandwidthPacket::is_stopped_publish,
        &VrxBandwidthPacket::is_finish,       &VrxBandwidthPacket::is_final,
    };
    for (auto &c : cases) {
        std::unique_ptr<VrxBandwidthPacket> p(c.make());
        EXPECT_EQ(p->command_name, c.name);
        EXPECT_EQ(p->transaction_id, 0);
        for (auto test : all_tests) {
            // Each packet goes through the whole list, and only the test that belongs to its
            // command may say true. This catches two tests that compare against the same name.
            EXPECT_EQ((p.get()->*test)(), test == c.test) << c.name;
        }
    }
    VrxBandwidthPacket p;
    // Without a factory the command name is "onStatus", which is none of the bandwidth commands.
    EXPECT_EQ(p.command_name, "onStatus");
    // set_command returns the packet itself, which allows calls to be chained.
    EXPECT_EQ(p.set_command("finalClientPacket"), &p);
    EXPECT_TRUE(p.is_final());
}

TEST(RtmpPacket, ClientTypeNames)
{
    EXPECT_EQ(vrx_client_type_string(VrxRtmpConnPlay), "Play");
    EXPECT_EQ(vrx_client_type_string(VrxRtmpConnFMLEPublish), "publish(FMLEPublish)");
    EXPECT_EQ(vrx_client_type_string(VrxRtmpConnFlashPublish), "publish(FlashPublish)");
    EXPECT_EQ(vrx_client_type_string(VrxRtmpConnUnknown), "Unknown");
    // The value 9 has no name in the table, so the fallback has to cover values outside the known
    // ones as well as the explicit unknown type.
    EXPECT_EQ(vrx_client_type_string((VrxRtmpConnType)9), "Unknown");
    VrxResponse res;
    // A response starts with stream id 1, the same id used for the stream in the create stream
    // result above.
    EXPECT_EQ(res.stream_id, 1);
}
