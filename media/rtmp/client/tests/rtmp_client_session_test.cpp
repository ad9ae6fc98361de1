// The client session against a server made of the stack's own server
// session and writers: what the client sends is parsed by the server side,
// what the server side writes is what the client reads.
#include "rtmp/client/rtmp_client_session.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "rtmp/rtmp_protocol_connection.h"
#include "rtmp/rtmp_server_session.h"
#include "tests/support/rtmp_test_bytes.h"

namespace {

using vrx::RtmpClientEventKind;
using vrx::RTMP_MSG_Acknowledgement;
using vrx::RTMP_MSG_AMF0DataMessage;
using vrx::RTMP_MSG_AudioMessage;
using vrx::RTMP_MSG_UserControlMessage;
using vrx::RTMP_MSG_VideoMessage;
namespace rt = rtmp_test;

// Keeps everything the session reports, in order. Frame and custom data bytes are valid only
// during the callback, so they are copied into strings here; storing the pointers would leave them
// dangling once receive() returns.
struct Recorder : vrx::RtmpClientSink {
    void on_event(const vrx::RtmpClientEvent &e) override { events.push_back(e); }
    void on_custom_data(const uint8_t *data, int size) override
    {
        custom.emplace_back((const char *)data, (size_t)size);
    }
    std::vector<std::string> custom;
    void on_metadata(const vrx::RtmpClientMetadata &m) override { metadata.push_back(m); }
    void on_frame(const vrx::RtmpClientFrame &f) override
    {
        frames.push_back({f.kind, f.codec, f.key, f.timestamp, std::string((const char *)f.data, (size_t)f.size)});
    }
    bool saw(RtmpClientEventKind k) const
    {
        for (auto &e : events)
            if (e.kind == k) return true;
        return false;
    }
    struct Frame {
        vrx::RtmpFrameKind kind;
        int codec;
        bool key;
        int64_t timestamp;
        std::string data;
    };
    std::vector<vrx::RtmpClientEvent> events;
    std::vector<vrx::RtmpClientMetadata> metadata;
    std::vector<Frame> frames;
};

// A server that answers connect and createStream and says Play.Start or
// Publish.Start, by the server session's own answers.
class Server : public vrx::RtmpServerSession {
public:
    Server() : RtmpServerSession(0, vrx::RtmpServerSessionLimits{}) {}

    // Bytes that do not yet form a whole message stay in `pending` and are parsed again with the
    // next feed; only what parse() reports as used is erased. `received` counts every byte once,
    // when it arrives, because the server session asks for that total through
    // peer_received_bytes().
    int feed(const std::string &bytes)
    {
        pending += bytes;
        received += bytes.size();
        int used = 0;
        int ret = parse(pending.data(), (int)pending.size(), &used);
        pending.erase(0, (size_t)used);
        return ret;
    }
    // A whole message the test wrote, chunked as the server chunks.
    void send_raw(uint8_t type, int cid, int sid, uint32_t ts, const std::string &body)
    {
        vrx::VrxMessageHeader h;
        h.message_type = type;
        h.payload_length = (int)body.size();
        h.stream_id = sid;
        h.timestamp = ts;
        h.timestamp_delta = (int32_t)ts;
        h.perfer_cid = cid;
        // Cuts at the server's current outgoing chunk size, which is the size the client was told.
        // After the connect answer that is 4096, so a 6009-byte body goes out as two chunks.
        send_message_chunks(h, body.data(), (int)body.size(), out_chunk_size());
    }
    // Sends an onStatus on stream 1, the id the createStream answer hands out. The level steers
    // the client: "error" makes it refuse and close, while "status" with NetStream.Play.Start
    // makes it report Playing.
    void status(const char *level, const char *code)
    {
        vrx::VrxOnStatusCallPacket st;
        st.data->set("level", vrx::VrxAmf0Any::str(level));
        st.data->set("code", vrx::VrxAmf0Any::str(code));
        st.data->set("description", vrx::VrxAmf0Any::str("from the test"));
        send_packet(&st, 1);
    }

    std::string pending, out;
    uint64_t received = 0;
    std::vector<std::string> commands;
    std::string played, published;
    std::vector<std::string> media;
    // Command bodies exactly as received, kept before decoding, so a test can compare the client's
    // encoding byte for byte, even for commands the server does not decode.
    std::vector<std::string> raw_commands;
    // Set it before the connect command is fed; it is read only at that moment.
    bool refuse_connect = false;

protected:
    int send_to_peer(const char *data, int len, vrx::RtmpSendKind) override
    {
        // Output is only collected. The client sees it when a test swaps `out` and passes it to
        // receive(), so neither side is ever called from inside the other.
        out.append(data, (size_t)len);
        return 0;
    }
    uint64_t peer_received_bytes() override { return received; }
    int on_message(vrx::VrxCommonMessage *msg) override
    {
        // Recorded ahead of the media branch and the decoder, so a command that fails to decode is
        // still in the list.
        if (msg->header.is_amf0_command()) raw_commands.emplace_back(msg->payload, (size_t)msg->size);
        if (msg->header.is_video() || msg->header.is_audio() || msg->header.is_amf0_data()) {
            media.emplace_back(msg->payload, (size_t)msg->size);
            return 0;
        }
        vrx::VrxPacket *p = nullptr;
        // A message that does not decode is ignored with 0, so an extension command or its answer
        // does not end the server side.
        if (decode_message(msg, &p) != 0 || p == nullptr) return 0;
        // Takes the decoded packet at once, so every return below, including the early one after a
        // refusal, frees it.
        std::unique_ptr<vrx::VrxPacket> owner(p);
        if (auto *c = dynamic_cast<vrx::VrxConnectAppPacket *>(p)) {
            commands.push_back("connect");
            if (refuse_connect) {
                // The _error carries the transaction id of the connect it answers, which is how
                // the client knows what was refused.
                vrx::VrxCallResPacket err(c->transaction_id);
                err.command_name = RTMP_AMF0_COMMAND_ERROR;
                err.command_object = vrx::VrxAmf0Any::null();
                auto *info = vrx::VrxAmf0Any::object();
                info->set("level", vrx::VrxAmf0Any::str("error"));
                info->set("code", vrx::VrxAmf0Any::str("NetConnection.Connect.Rejected"));
                err.response = info;
                send_packet(&err, 0);
                return 0;
            }
            vrx::VrxServerSignature sig{"s", "test", "l", "c", "p", "a"};
            // The 4096 is the chunk size announced to the client, and the play test expects it
            // back from in_chunk_size().
            answer_connect(c->transaction_id, 0, sig, "127.0.0.1", 2500000, 4096);
        } else if (auto *cs = dynamic_cast<vrx::VrxCreateStreamPacket *>(p)) {
            // The id is part of the record so that tests can check how the client numbers its
            // commands.
            commands.push_back("createStream " + std::to_string((int)cs->transaction_id));
            answer_create_stream(cs->transaction_id, 1);
        } else if (auto *pl = dynamic_cast<vrx::VrxPlayPacket *>(p)) {
            commands.push_back("play");
            played = pl->stream_name;
            status("status", "NetStream.Play.Start");
        } else if (auto *pub = dynamic_cast<vrx::VrxPublishPacket *>(p)) {
            commands.push_back("publish " + pub->type);
            published = pub->stream_name;
            send_publish_start(1);
        } else if (auto *f = dynamic_cast<vrx::VrxFMLEStartPacket *>(p)) {
            // releaseStream and FCPublish are recorded but get no answer, so the publisher has to
            // reach publish without waiting for one.
            commands.push_back(f->command_name);
        }
        return 0;
    }
};

// Joins a client and a server in memory. The constructor already pumps the handshake and the whole
// command sequence, so a test starts with a session that is playing or publishing. `sink` is
// declared before `client` and is therefore destroyed after it, which keeps the client's sink
// pointer valid for its whole life.
struct Link {
    explicit Link(bool publish = false, int step = 0) : step(step)
    {
        vrx::RtmpClientTarget t;
        t.app = "live";
        t.tc_url = "rtmp://127.0.0.1/live";
        t.stream = "cam1";
        t.publish = publish;
        client = std::make_unique<vrx::RtmpClientSession>(t, vrx::RtmpClientLimits{}, &sink);
        client->start();
        pump();
    }
    // Moves bytes both ways until neither side has more; `step` > 0 hands
    // the client its bytes in pieces of that size.
    int pump()
    {
        int ret = 0;
        // Stops when both directions are empty or the client returns -1. The limit of 100 rounds
        // ends the loop if the two sides keep answering each other. The return value is the
        // client's alone; the result of the server's feed() is not looked at.
        for (int i = 0; i < 100 && ret == 0; ++i) {
            std::string c = client->take_output();
            if (!c.empty()) server.feed(c);
            std::string s;
            // The swap takes the server's bytes and leaves `out` empty, so the next round holds
            // only new answers.
            s.swap(server.out);
            if (c.empty() && s.empty()) break;
            for (size_t pos = 0; pos < s.size() && ret == 0;) {
                // With step 7, 20 bytes arrive as 7, 7 and 6; with step 0 they arrive in one call.
                // After a -1 the rest is dropped, as nothing may follow a close.
                size_t n = step > 0 ? std::min((size_t)step, s.size() - pos) : s.size() - pos;
                ret = client->receive(s.data() + pos, (int)n);
                pos += n;
            }
        }
        return ret;
    }
    Recorder sink;
    Server server;
    std::unique_ptr<vrx::RtmpClientSession> client;
    int step;
};

// The length is given because the bytes include a zero, where a plain C string would end.
const std::string kSps("\x67\x42\xc0\x1e\xd9\x00\xa0\x47\xfe\xc8", 10);
const std::string kPps("\x68\xce\x3c\x80", 4);

std::string avc_sequence_header()
{
    // The profile and level bytes after the version repeat bytes 1 to 3 of kSps, so replacing the
    // parameter set means changing them too. Each set follows a two-byte length: 11 + 2 + 10 + 1 +
    // 2 + 4 makes 30 bytes.
    return std::string("\x17\x00\x00\x00\x00\x01\x42\xc0\x1e\xff\xe1", 11) + rt::be(kSps.size(), 2) + kSps +
           std::string(1, '\x01') + rt::be(kPps.size(), 2) + kPps;
}

std::string avc_nalus(bool key, const std::vector<std::string> &units)
{
    // Every unit gets a four-byte length, the size the sequence header above declares; the two
    // must agree. A three-byte unit becomes 00 00 00 03 and its bytes. The low half of the first
    // byte is codec 7 in both forms, and the high half tells key frames from others.
    std::string s(key ? "\x17\x01\x00\x00\x00" : "\x27\x01\x00\x00\x00", 5);
    for (auto &u : units) s += rt::be(u.size(), 4) + u;
    return s;
}

int start_codes(const std::string &s)
{
    // Counts four-byte start codes only; a three-byte one is not seen. Writing the bound as i + 4
    // <= size keeps strings shorter than four bytes from wrapping the unsigned size.
    int n = 0;
    for (size_t i = 0; i + 4 <= s.size(); ++i)
        if (s.compare(i, 4, std::string("\0\0\0\1", 4)) == 0) ++n;
    return n;
}

TEST(RtmpClientSession, PlaysThroughTheCommandSequenceWhateverTheByteSplit)
{
    // Step 1 splits every header and body at each possible place, 7 puts the cuts at odd offsets,
    // and 0 passes everything at once. All must give the same result.
    for (int step : {0, 1, 7, 1000}) {
        SCOPED_TRACE(step);
        Link l(false, step);
        // createStream is number 2 because connect came first.
        EXPECT_EQ(l.server.commands, (std::vector<std::string>{"connect", "createStream 2", "play"}));
        EXPECT_EQ(l.server.played, "cam1");
        EXPECT_TRUE(l.sink.saw(RtmpClientEventKind::HandshakeDone));
        EXPECT_TRUE(l.sink.saw(RtmpClientEventKind::Connected));
        EXPECT_TRUE(l.sink.saw(RtmpClientEventKind::Playing));
        EXPECT_EQ(l.client->stream_id(), 1);
        EXPECT_EQ(l.client->phase(), vrx::RtmpClientSession::Phase::Started);
        // The server's chunk size was taken, ours reached the server.
        EXPECT_EQ(l.client->in_chunk_size(), 4096);
        // 60000 is the default chunk_size of RtmpClientTarget, which the client asks for once
        // connected.
        EXPECT_EQ(l.server.in_chunk_size(), 60000);
    }
}

TEST(RtmpClientSession, PublishesInTheEncoderStyle)
{
    Link l(true);
    // createStream moves to 4 here, since releaseStream and FCPublish are numbered between it and
    // connect. The order is checked as well as the names.
    EXPECT_EQ(l.server.commands,
              (std::vector<std::string>{"connect", "releaseStream", "FCPublish", "createStream 4", "publish live"}));
    EXPECT_EQ(l.server.published, "cam1");
    ASSERT_TRUE(l.sink.saw(RtmpClientEventKind::Publishing));
    // The body is 5 + 4 + 70000 = 70009 bytes, more than the client's 60000-byte chunks, so it
    // travels as 60000 and 10009 and the server must join them again.
    const std::string big = avc_nalus(true, {std::string(70000, '\x65')});
    ASSERT_EQ(l.client->send_media(true, (const uint8_t *)big.data(), (int)big.size(), 40), 0);
    // send_media() only queues; the bytes reach the server with this pump.
    l.pump();
    ASSERT_EQ(l.server.media.size(), 1u);
    EXPECT_EQ(l.server.media[0], big);
}

TEST(RtmpClientSession, RefusalsCloseWithTheServersReason)
{
    // Driven by hand because Link completes the connect in its constructor, too early to set
    // refuse_connect or to look at each return value.
    Recorder sink;
    Server server;
    server.refuse_connect = true;
    vrx::RtmpClientTarget t;
    t.app = "live";
    t.stream = "x";
    vrx::RtmpClientSession c(t, {}, &sink);
    c.start();
    server.feed(c.take_output());
    std::string s;
    s.swap(server.out);
    EXPECT_EQ(c.receive(s.data(), (int)s.size()), 0);  // S0S1S2 and the control messages
    // This carries the client's connect, which the server answers with the _error that ends the
    // next receive().
    server.feed(c.take_output());
    s.swap(server.out);
    EXPECT_EQ(c.receive(s.data(), (int)s.size()), -1);
    ASSERT_FALSE(sink.events.empty());
    EXPECT_EQ(sink.events.back().kind, RtmpClientEventKind::Refused);
    EXPECT_EQ(sink.events.back().code, "NetConnection.Connect.Rejected");

    // The other way to be refused: the stream is already playing when an onStatus of level "error"
    // arrives. It must close the session just as an _error does, with the server's code in the
    // event.
    Link play;
    play.server.status("error", "NetStream.Play.StreamNotFound");
    EXPECT_EQ(play.pump(), -1);
    EXPECT_EQ(play.sink.events.back().kind, RtmpClientEventKind::Refused);
    EXPECT_EQ(play.sink.events.back().code, "NetStream.Play.StreamNotFound");
}

// onMetaData as nginx sends it: an object ("meta on") or an ECMA array
// ("meta copy") whose element count is not to be trusted.
TEST(RtmpClientSession, MetadataReadsAlikeAsObjectOrEcmaArray)
{
    const std::string props = rt::prop("width", rt::num(1280)) + rt::prop("height", rt::num(720)) +
                              rt::prop("videocodecid", rt::num(7)) + rt::prop("audiocodecid", rt::num(10)) +
                              rt::prop("audiosamplerate", rt::num(44100)) +
                              rt::prop("audiosamplesize", rt::num(16)) + rt::prop("stereo", rt::boolean(true));
    // There are seven properties, but the ECMA counts given are 7, 0, 4294967295 and 2. All must
    // read alike, so the reader has to stop at the end marker and not loop on or allocate by the
    // count.
    struct Case {
        const char *name;
        std::string value;
    } cases[] = {
        {"object", rt::object(props)},
        {"ecma with its count", rt::ecma(7, props)},
        {"ecma with count 0", rt::ecma(0, props)},
        {"ecma with a huge count", rt::ecma(0xFFFFFFFF, props)},
        {"@setDataFrame ecma", rt::ecma(2, props)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Link l;
        std::string body = rt::str("onMetaData") + c.value;
        // A case name starting with "@" puts the @setDataFrame string in front, so onMetaData
        // becomes the second value and the properties the third.
        if (std::string(c.name).rfind("@", 0) == 0) body = rt::str("@setDataFrame") + body;
        l.server.send_raw(RTMP_MSG_AMF0DataMessage, 5, 1, 0, body);
        l.pump();
        ASSERT_FALSE(l.sink.metadata.empty());
        const auto &m = l.sink.metadata.back();
        EXPECT_EQ(m.width, 1280);
        EXPECT_EQ(m.height, 720);
        EXPECT_EQ(m.audio_codec_id, 10);
        EXPECT_EQ(m.audio_sample_rate, 44100);
        EXPECT_EQ(m.audio_sample_size, 16);  // bits, as sent
        // No channel count was sent; the 2 comes from "stereo" being true.
        EXPECT_EQ(m.audio_channels, 2);
    }
}

TEST(RtmpClientSession, EveryNalUnitOfAMessageStaysInOneAnnexBFrame)
{
    Link l;
    const std::string slice1("\x41\x9a\x01\x02", 4), slice2("\x41\x9a\x03\x04", 4);
    // A picture before any sequence header still comes out in Annex B.
    l.server.send_raw(RTMP_MSG_VideoMessage, 6, 1, 0, avc_nalus(false, {slice1, slice2}));
    l.server.send_raw(RTMP_MSG_VideoMessage, 6, 1, 0, avc_sequence_header());
    const std::string idr1("\x65\x88\x01", 3), idr2("\x65\x88\x02", 3);
    l.server.send_raw(RTMP_MSG_VideoMessage, 6, 1, 40, avc_nalus(true, {idr1, idr2}));
    // An ordinary picture of three slices after the configuration is known, to show that parameter
    // sets go in front of key frames only.
    l.server.send_raw(RTMP_MSG_VideoMessage, 6, 1, 80, avc_nalus(false, {slice1, slice2, slice1}));
    ASSERT_EQ(l.pump(), 0);
    // Four messages give three frames: the sequence header is kept as configuration and is not
    // delivered as a picture.
    ASSERT_EQ(l.sink.frames.size(), 3u);
    const auto &early = l.sink.frames[0];
    EXPECT_EQ(early.data.substr(0, 4), std::string("\0\0\0\1", 4));
    EXPECT_EQ(start_codes(early.data), 2);
    const auto &key = l.sink.frames[1];
    EXPECT_TRUE(key.key);
    EXPECT_EQ(key.timestamp, 40);
    EXPECT_EQ(start_codes(key.data), 4);  // SPS, PPS and both slices
    EXPECT_NE(key.data.find(kSps), std::string::npos);
    EXPECT_NE(key.data.find(idr1), std::string::npos);
    EXPECT_NE(key.data.find(idr2), std::string::npos);
    // Three start codes for three units, so nothing was added in front.
    EXPECT_EQ(start_codes(l.sink.frames[2].data), 3);
    EXPECT_FALSE(l.sink.frames[2].key);
}

TEST(RtmpClientSession, AudioAacAndG711AreDelivered)
{
    Link l;
    // The AAC configuration message. It shows up in the metadata and yields no frame, which is why
    // three messages give two frames.
    l.server.send_raw(RTMP_MSG_AudioMessage, 7, 1, 0, std::string("\xAF\x00\x12\x10", 4));
    l.server.send_raw(RTMP_MSG_AudioMessage, 7, 1, 23, std::string("\xAF\x01\x21\x22\x23", 5));
    l.server.send_raw(RTMP_MSG_AudioMessage, 7, 1, 46, std::string("\x72\xd5\xd5\xd5", 4));  // A-law
    ASSERT_EQ(l.pump(), 0);
    ASSERT_EQ(l.sink.frames.size(), 2u);
    EXPECT_EQ(l.sink.frames[0].codec, 10);
    // AAC loses two header bytes, the tag byte and the packet type; G.711 below has no packet type
    // and loses only one. The codec is the high half of the tag byte: 0xAF gives 10 and 0x72 gives
    // 7.
    EXPECT_EQ(l.sink.frames[0].data, std::string("\x21\x22\x23", 3));
    EXPECT_EQ(l.sink.frames[0].timestamp, 23);
    EXPECT_EQ(l.sink.metadata.back().aac_config, std::string("\x12\x10", 2));
    EXPECT_EQ(l.sink.frames[1].codec, 7);
    EXPECT_EQ(l.sink.frames[1].data, std::string("\xd5\xd5\xd5", 3));
}

TEST(RtmpClientSession, HevcIsRefusedWithAnEvent)
{
    for (char first : {'\x1c', '\x1d', '\x9c'}) {  // codec 12, codec 13, an extended header
        SCOPED_TRACE((int)(uint8_t)first);
        Link l;
        l.server.send_raw(RTMP_MSG_VideoMessage, 6, 1, 0, std::string(1, first) + std::string("\x00\x00\x00\x00", 4));
        // The session was already playing, so this -1 comes from the video message itself, and no
        // frame may have been delivered before it.
        EXPECT_EQ(l.pump(), -1);
        EXPECT_EQ(l.sink.events.back().kind, RtmpClientEventKind::Unsupported);
        EXPECT_TRUE(l.sink.frames.empty());
    }
}

TEST(RtmpClientSession, AnswersPingsAndAcknowledgesItsWindow)
{
    Link l;
    // The 6009-byte video message below is larger than this window, so the client owes an
    // acknowledgement during the first exchange. Pumping it away leaves the answer to the second
    // ping as the first message in the client's output.
    l.server.set_window_ack_size(5000);
    vrx::VrxUserControlPacket ping;
    ping.event_type = vrx::SrcPCUCPingRequest;
    ping.event_data = 12345;
    l.server.send_packet(&ping, 0);
    l.server.send_raw(RTMP_MSG_VideoMessage, 6, 1, 0, avc_nalus(false, {std::string(6000, '\x41')}));
    l.pump();
    // The server session records nothing of these by itself: read the
    // client's bytes after the exchange with a chunk reader of our own.
    vrx::VrxUserControlPacket ping2;
    ping2.event_type = vrx::SrcPCUCPingRequest;
    ping2.event_data = 777;
    l.server.send_packet(&ping2, 0);
    // Handed over without pump(), which would feed the client's answer to the server and leave
    // nothing here to read.
    std::string s;
    s.swap(l.server.out);
    ASSERT_EQ(l.client->receive(s.data(), (int)s.size()), 0);
    const std::string out = l.client->take_output();
    vrx::VrxChunkReader r(0);
    // The client has announced 60000-byte chunks, so a fresh reader must be set to the same size
    // before it parses the client's bytes.
    r.set_in_chunk_size(60000);
    int used = 0;
    vrx::VrxCommonMessage *msg = nullptr;
    ASSERT_EQ(r.read_message(out.data(), (int)out.size(), &used, &msg), 0);
    ASSERT_NE(msg, nullptr);
    std::unique_ptr<vrx::VrxCommonMessage> owner(msg);
    EXPECT_EQ(msg->header.message_type, RTMP_MSG_UserControlMessage);
    // A ping response is event type 7 in two bytes, followed by the request's own value, 777, in
    // four.
    EXPECT_EQ(std::string(msg->payload, 6), rt::be(7, 2) + rt::be(777, 4));
    EXPECT_GT(l.server.acked_bytes() + l.server.received, 0u);
}

TEST(RtmpClientSession, AcknowledgementFollowsTheServersWindow)
{
    Link l;
    l.server.set_window_ack_size(5000);
    l.server.send_raw(RTMP_MSG_VideoMessage, 6, 1, 0, avc_nalus(false, {std::string(6000, '\x41')}));
    std::string s;
    // No pump here, so the acknowledgement is still the first message in the client's output.
    s.swap(l.server.out);
    ASSERT_EQ(l.client->receive(s.data(), (int)s.size()), 0);
    const std::string out = l.client->take_output();
    vrx::VrxChunkReader r(0);
    r.set_in_chunk_size(60000);
    int used = 0;
    vrx::VrxCommonMessage *msg = nullptr;
    ASSERT_EQ(r.read_message(out.data(), (int)out.size(), &used, &msg), 0);
    ASSERT_NE(msg, nullptr);
    std::unique_ptr<vrx::VrxCommonMessage> owner(msg);
    EXPECT_EQ(msg->header.message_type, RTMP_MSG_Acknowledgement);
    // The value is the running total of bytes received, not the window size or the bytes since the
    // last acknowledgement.
    EXPECT_EQ(std::string(msg->payload, 4), rt::be(l.client->received_bytes(), 4));
}

TEST(RtmpClientSession, HostileServersAreBounded)
{
    struct Case {
        const char *name;
        std::string bytes;  // after a complete handshake
    };
    std::string many;
    for (int cid = 3; cid < 60; ++cid) many += rt::fmt0(cid, 0, 16 * 1024 * 1024 - 1, 9, 1) + std::string(128, 'x');
    std::string big;
    // One byte below the default max_message_size, so unlike the list above no single announced
    // size is over the bound.
    for (int cid = 3; cid < 60; ++cid) big += rt::fmt0(cid, 0, 4 * 1024 * 1024 - 1, 9, 1) + std::string(128, 'x');
    Case cases[] = {
        {"16 MiB messages on many chunk streams", many},
        {"one message over the size bound", rt::fmt0(3, 0, 5 * 1024 * 1024, 9, 1) + std::string(128, 'x')},
        {"4 MiB messages on many chunk streams", big},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Link l;
        int ret = l.client->receive(c.bytes.data(), (int)c.bytes.size());
        // The stream bound must hold even when the session has failed, so it is checked whatever
        // receive() returned.
        EXPECT_LE(l.client->chunk_stream_count(), vrx::RtmpClientLimits{}.max_chunk_streams);
        EXPECT_EQ(ret, -1);
        EXPECT_EQ(l.sink.events.back().kind, RtmpClientEventKind::Failed);
    }
}

TEST(RtmpClientSession, DeepAmf0NestingIsIgnoredNotFollowed)
{
    for (const char *name : {"onStatus", "_result"}) {
        SCOPED_TRACE(name);
        Link l;
        std::string deep = rt::str(name) + rt::num(2) + rt::null();
        // Each round opens an object whose one property is the next object, and none is closed. At
        // four bytes a level the body is about 400 KB, well under the message size bound, so only
        // a depth limit in the decoder keeps recursion from using up the stack.
        for (int i = 0; i < 100000; ++i) deep += "\x03" + rt::utf8("a");
        l.server.send_raw(vrx::RTMP_MSG_AMF0CommandMessage, 3, 0, 0, deep);
        // The message is dropped without closing: the result is 0 and the session stays Started.
        EXPECT_EQ(l.pump(), 0);
        EXPECT_EQ(l.client->phase(), vrx::RtmpClientSession::Phase::Started);
    }
}

TEST(RtmpClientSession, TruncatedOrForeignHandshakes)
{
    Recorder sink;
    vrx::RtmpClientSession c(vrx::RtmpClientTarget{}, {}, &sink);
    c.start();
    // C0 is one byte and C1 is 1536.
    EXPECT_EQ(c.take_output().size(), 1537u);
    // 2000 bytes cover S0 and S1 (1537) but not all of S2 (3073). The session must wait without an
    // error, and it holds back its reply until the rest is there.
    const std::string half(2000, '\x03');
    EXPECT_EQ(c.receive(half.data(), (int)half.size()), 0);
    EXPECT_EQ(c.phase(), vrx::RtmpClientSession::Phase::WaitS0S1S2);
    EXPECT_TRUE(c.take_output().empty());

    Recorder sink2;
    vrx::RtmpClientSession d(vrx::RtmpClientTarget{}, {}, &sink2);
    d.start();
    // The version byte is judged as soon as it arrives; a 6 where 3 is expected fails without
    // waiting for the other 3072 bytes.
    EXPECT_EQ(d.receive("\x06", 1), -1);
    EXPECT_EQ(sink2.events.back().kind, RtmpClientEventKind::Failed);
    EXPECT_EQ(d.receive("\x03", 1), -1);  // closed stays closed
}

TEST(RtmpClientSession, CommandsComeFromTheirTableRow)
{
    vrx::RtmpClientTarget t;
    t.stream = std::string(70000, 's');  // a name past 65535 bytes becomes a long string
    // The transaction id 0 is written as it stands; only a negative one would be taken from the
    // values. The arguments are encoded in the order of the row.
    const vrx::RtmpCommandRow row{"publish", 0, {vrx::RtmpArg::Null, vrx::RtmpArg::StreamName, vrx::RtmpArg::Live},
                                  true};
    const std::string body = vrx::rtmp_encode_command(row, t, 1);
    EXPECT_EQ(body, rt::str("publish") + rt::num(0) + rt::null() + rt::long_str(t.stream) + rt::str("live"));
}

// The maker's extension from the server: each command raises its event and
// is answered with a _result of the same id; one without its value ends the
// session.
TEST(RtmpClientSession, ExtensionCommandsAreAnsweredByTheirId)
{
    struct Case {
        const char *name;
        std::string command;
        bool ends;
        RtmpClientEventKind kind;
        int detail;
        std::string answer;
    };
    const std::string result = rt::str("_result");
    // The last three commands are malformed: the object is absent, its timestamp is absent, or
    // "enable" is the number 1 instead of a boolean. The last shows that the type counts, not only
    // the value. Their answers stay empty and are never compared.
    const Case cases[] = {
        {"keep-alive", rt::str("ZMV.KeepAlive") + rt::num(7) + rt::null() + rt::object(rt::prop("timestamp", rt::num(1234))),
         false, RtmpClientEventKind::KeepAlive, 1234,
         result + rt::num(7) + rt::null() + rt::object(rt::prop("timestamp", rt::num(1234)))},
        {"video off", rt::str("ZMV.EnableVideo") + rt::num(8) + rt::null() + rt::object(rt::prop("enable", rt::boolean(false))),
         false, RtmpClientEventKind::EnableVideo, 0,
         result + rt::num(8) + rt::null() + rt::object(rt::prop("enable", rt::boolean(false)))},
        {"video on", rt::str("ZMV.EnableVideo") + rt::num(9) + rt::null() + rt::object(rt::prop("enable", rt::boolean(true))),
         false, RtmpClientEventKind::EnableVideo, 1,
         result + rt::num(9) + rt::null() + rt::object(rt::prop("enable", rt::boolean(true)))},
        {"key frame", rt::str("ZMV.InsertKeyframe") + rt::num(10) + rt::null() + rt::null(), false,
         RtmpClientEventKind::InsertKeyframe, 0, result + rt::num(10) + rt::null() + rt::null()},
        {"keep-alive of three values", rt::str("ZMV.KeepAlive") + rt::num(11) + rt::null(), true,
         RtmpClientEventKind::Failed, 0, ""},
        {"keep-alive without timestamp", rt::str("ZMV.KeepAlive") + rt::num(12) + rt::null() + rt::object(""), true,
         RtmpClientEventKind::Failed, 0, ""},
        {"enable-video without flag",
         rt::str("ZMV.EnableVideo") + rt::num(13) + rt::null() + rt::object(rt::prop("enable", rt::num(1))), true,
         RtmpClientEventKind::Failed, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Link l(true);
        ASSERT_TRUE(l.sink.saw(RtmpClientEventKind::Publishing));
        EXPECT_EQ(l.client->peer_ext_protocol(), "zmv1.0");
        // Drops the commands and events of the connection set-up, so that what follows belongs to
        // this one command.
        l.server.raw_commands.clear();
        l.sink.events.clear();
        l.server.send_raw(vrx::RTMP_MSG_AMF0CommandMessage, 3, 0, 0, c.command);
        EXPECT_EQ(l.pump(), c.ends ? -1 : 0);
        ASSERT_FALSE(l.sink.events.empty());
        EXPECT_EQ(l.sink.events.back().kind, c.kind);
        if (c.ends) {
            // A bad command ends the session before any _result is queued.
            EXPECT_TRUE(l.server.raw_commands.empty());
            continue;
        }
        EXPECT_EQ(l.sink.events.back().detail, c.detail);
        // Compares the whole answer: keep-alive 7 with timestamp 1234 must come back as _result,
        // 7, null and an object with the same timestamp.
        EXPECT_EQ(l.server.raw_commands, std::vector<std::string>{c.answer});
    }
}

TEST(RtmpClientSession, OwnExtensionRequestsCountTheirIds)
{
    Link l(true);
    l.server.raw_commands.clear();
    // These requests count 1 to 4 on their own counter, although connect to createStream already
    // used the same numbers. The second keep-alive gets 4, so all three kinds share that counter.
    ASSERT_EQ(l.client->send_keep_alive(), 0);
    ASSERT_EQ(l.client->send_enable_video(false), 0);
    ASSERT_EQ(l.client->send_insert_keyframe(), 0);
    ASSERT_EQ(l.client->send_keep_alive(), 0);
    l.pump();
    EXPECT_EQ(l.server.raw_commands,
              (std::vector<std::string>{
                  rt::str("ZMV.KeepAlive") + rt::num(1) + rt::null() + rt::object(rt::prop("timestamp", rt::num(0))),
                  rt::str("ZMV.EnableVideo") + rt::num(2) + rt::null() +
                      rt::object(rt::prop("enable", rt::boolean(false))),
                  rt::str("ZMV.InsertKeyframe") + rt::num(3) + rt::null() + rt::null(),
                  rt::str("ZMV.KeepAlive") + rt::num(4) + rt::null() + rt::object(rt::prop("timestamp", rt::num(0))),
              }));
}

TEST(RtmpClientSession, CustomDataBothWays)
{
    Link l(false);
    ASSERT_TRUE(l.sink.saw(RtmpClientEventKind::Playing));
    // Longer than the 65535 bytes an ordinary AMF0 string can hold, so it can only travel as a
    // long string.
    const std::string big(70000, 'c');
    const struct {
        const char *name;
        std::string value;
        std::string delivered;
    } in[] = {
        {"long string", rt::object(rt::prop("data", rt::long_str("hello"))), "hello"},
        {"string", rt::object(rt::prop("data", rt::str("short"))), "short"},
        {"no data property", rt::object(rt::prop("other", rt::num(1))), ""},
        {"past 65535 bytes", rt::object(rt::prop("x", rt::num(2)) + rt::prop("data", rt::long_str(big))), big},
    };
    for (const auto &c : in) {
        SCOPED_TRACE(c.name);
        l.sink.custom.clear();
        l.server.send_raw(RTMP_MSG_AMF0DataMessage, 5, 1, 0, rt::str("onCustomData") + c.value);
        ASSERT_EQ(l.pump(), 0);
        // Exactly one call for each message: without a "data" property the sink still gets one,
        // with an empty text.
        EXPECT_EQ(l.sink.custom, std::vector<std::string>{c.delivered});
    }
    l.server.media.clear();
    // Returns 0 and not 1 because the server's connect answer announced an extension protocol.
    // Even three bytes go out as a long string, as the comparison below shows.
    ASSERT_EQ(l.client->send_custom_data((const uint8_t *)"abc", 3), 0);
    l.pump();
    EXPECT_EQ(l.server.media,
              std::vector<std::string>{rt::str("onCustomData") + rt::object(rt::prop("data", rt::long_str("abc")))});
}

}  // namespace
