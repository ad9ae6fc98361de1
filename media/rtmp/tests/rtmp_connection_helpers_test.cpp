// The connection-side helpers both RTMP servers share: what a peer's control
// packet does to the connection, which sent commands are remembered for
// their answers, and the message a packet is sent in.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "rtmp/rtmp_protocol_connection.h"
#include "rtmp/rtmp_protocol_stack.h"

using namespace vrx;

namespace {

std::unique_ptr<VrxPacket> user_control(int16_t event, int32_t data)
{
    auto p = std::make_unique<VrxUserControlPacket>();
    p->event_type = event;
    p->event_data = data;
    return p;
}

std::unique_ptr<VrxPacket> window(int32_t size)
{
    auto p = std::make_unique<VrxSetWindowAckSizePacket>();
    p->ackowledgement_window_size = size;
    return p;
}

TEST(RtmpConnectionHelpers, PeerControlSetsTheWindowOrAsksForAPingResponse)
{
    struct Case {
        const char *what;
        std::unique_ptr<VrxPacket> packet;
        bool ping;
        int32_t ping_timestamp;
        int window_after;
    };
    Case cases[] = {
        {"window taken", window(5000000), false, -1, 5000000},
        {"zero window ignored", window(0), false, -1, 1234},
        {"negative window ignored", window(-7), false, -1, 1234},
        {"ping request answered", user_control(SrcPCUCPingRequest, 987654), true, 987654, 1234},
        {"set buffer length ignored", user_control(SrcPCUCSetBufferLength, 3000), false, -1, 1234},
        {"ping response ignored", user_control(SrcPCUCPingResponse, 55), false, -1, 1234},
        {"stream begin ignored", user_control(SrcPCUCStreamBegin, 1), false, -1, 1234},
        {"other packet ignored", std::make_unique<VrxSetChunkSizePacket>(), false, -1, 1234},
    };
    for (auto &c : cases) {
        int in_window = 1234;
        int32_t ts = -1;
        EXPECT_EQ(vrx_take_peer_control(0, c.packet.get(), in_window, &ts), c.ping) << c.what;
        EXPECT_EQ(ts, c.ping_timestamp) << c.what;
        EXPECT_EQ(in_window, c.window_after) << c.what;
    }
}

TEST(RtmpConnectionHelpers, AcknowledgementIsDueOnlyPastAPositiveWindow)
{
    EXPECT_FALSE(vrx_acknowledgement_due(10000, 0, 0));
    EXPECT_FALSE(vrx_acknowledgement_due(10000, 0, -1));
    EXPECT_FALSE(vrx_acknowledgement_due(10000, 5000, 5000));
    EXPECT_TRUE(vrx_acknowledgement_due(10001, 5000, 5000));
    // Counts beyond 32 bits keep working.
    EXPECT_TRUE(vrx_acknowledgement_due(0x100000000ULL + 10, 0x100000000ULL - 5000, 4000));
}

TEST(RtmpConnectionHelpers, OnlySentCommandsAreRememberedForTheirAnswers)
{
    std::map<double, std::string> requests;
    VrxMessageHeader command;
    command.message_type = RTMP_MSG_AMF0CommandMessage;
    VrxMessageHeader control;
    control.message_type = RTMP_MSG_SetChunkSize;

    VrxCallPacket call;
    call.command_name = "ZMV.InsertKeyframe";
    call.transaction_id = 10001;
    vrx_record_sent_request(&command, &call, requests);
    VrxCallPacket not_a_command;
    not_a_command.command_name = "ignored";
    not_a_command.transaction_id = 10002;
    vrx_record_sent_request(&control, &not_a_command, requests);
    VrxSetChunkSizePacket chunk;
    vrx_record_sent_request(&command, &chunk, requests);

    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[10001], "ZMV.InsertKeyframe");
    // A later command of the same transaction replaces the name.
    call.command_name = "other";
    vrx_record_sent_request(&command, &call, requests);
    EXPECT_EQ(requests[10001], "other");
}

TEST(RtmpConnectionHelpers, PacketBecomesOneMessageOnTheGivenStream)
{
    VrxSetChunkSizePacket chunk;
    chunk.chunk_size = 60000;
    VrxMessageHeader header;
    header.timestamp = 99;
    std::unique_ptr<char[]> body;
    int size = -1;
    ASSERT_EQ(vrx_encode_packet_message(0, &chunk, 3, header, body, size), 0);
    ASSERT_EQ(size, 4);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(std::string(body.get(), 4), std::string("\x00\x00\xEA\x60", 4));
    EXPECT_EQ(header.payload_length, 4);
    EXPECT_EQ(header.message_type, RTMP_MSG_SetChunkSize);
    EXPECT_EQ(header.stream_id, 3);
    EXPECT_EQ(header.timestamp, 0);
    EXPECT_EQ(header.perfer_cid, chunk.get_perfer_cid());

    size = 5;
    EXPECT_EQ(vrx_encode_packet_message(0, nullptr, 0, header, body, size), -1);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(body, nullptr);
}

}  // namespace
