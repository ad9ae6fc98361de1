// The request records as the registry's routes read them: every member
// lands where its key says, a member of the wrong kind is named in the
// error (the first one in reading order), null or absent members keep
// their defaults.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fleetreg/core/records.h"

using namespace fleetreg;

// The values in each body differ from one another, so two members swapped by the decoder would
// show in the joined strings below.
TEST(FleetregRecords, EveryMemberLandsWhereItsKeySays)
{
    GBOnlineAuthReq a;
    // The key "other" belongs to no member; it must be skipped without an error.
    ASSERT_TRUE(Decode(R"({"sip_server_ip":"10.0.0.1","sip_server_port":5060,"algorithm":"MD5","user_name":"u",
        "realm":"r","uri":"sip:x","nonce":"n","response":"resp","access_protocol":"GB28181","cnonce":"c",
        "qop":"auth","nc":"00000001","other":1})",
                       a)
                    .ok());
    EXPECT_EQ(a.sip_server_ip, "10.0.0.1");
    EXPECT_EQ(a.sip_server_port, 5060);
    // Joined in this order the values read MD5, u, r, sip:x, n, resp, so one comparison checks six
    // members and their places.
    EXPECT_EQ(a.algorithm + a.user_name + a.realm + a.uri + a.nonce + a.response, "MD5ursip:xnresp");
    EXPECT_EQ(a.access_protocol + a.cnonce + a.qop + a.nc, "GB28181cauth00000001");

    AddThirdDeviceReq t;
    ASSERT_TRUE(Decode(R"({"username":"admin","password":"pw","device_ip":"1.2.3.4","device_port":80,
        "channel_num":4,"software_version":"v1","access_protocol":"ONVIF","idc_id":"idc",
        "stream_transport_mode":"TCP"})",
                       t)
                    .ok());
    EXPECT_EQ(t.username + t.password + t.device_ip, "adminpw1.2.3.4");
    EXPECT_EQ(t.device_port, 80);
    EXPECT_EQ(t.channel_num, 4);
    EXPECT_EQ(t.software_version + t.access_protocol + t.idc_id + t.stream_transport_mode, "v1ONVIFidcTCP");

    AddDeviceReq d;
    // The three channels cover a full object, a null and an object without channel_index.
    ASSERT_TRUE(Decode(R"({"sip_auth_password":"p","channel_total":2,"stream_transport_mode":"UDP",
        "enable_auth":true,"access_protocol":"GB28181",
        "channels":[{"channel_index":1,"channel_id":"c1"},null,{"channel_id":"c3"}]})",
                       d)
                    .ok());
    EXPECT_EQ(d.sip_auth_password + d.stream_transport_mode + d.access_protocol, "pUDPGB28181");
    EXPECT_EQ(d.channel_total, 2);
    // enable_auth is optional, so a body that leaves it out can be told from one that sends false.
    EXPECT_EQ(d.enable_auth, std::optional<bool>(true));
    // The null must keep its place: if it were skipped, c3 would move to index 1 and the size
    // would be 2.
    ASSERT_EQ(d.channels.size(), 3u);  // a null channel stands as an empty one
    EXPECT_EQ(d.channels[0].channel_index, 1);
    EXPECT_EQ(d.channels[0].channel_id, "c1");
    EXPECT_EQ(d.channels[1].channel_index, 0);
    EXPECT_EQ(d.channels[1].channel_id, "");
    EXPECT_EQ(d.channels[2].channel_id, "c3");

    Update28181DeviceReq u;
    // In an update, a null password and the missing enable_auth both leave the optional empty, so
    // code that applies the record sees no value for either. Only stream_transport_mode is set.
    ASSERT_TRUE(Decode(R"({"stream_transport_mode":"TCP","sip_auth_password":null})", u).ok());
    EXPECT_FALSE(u.sip_auth_password.has_value());
    EXPECT_EQ(u.stream_transport_mode, std::optional<std::string>("TCP"));
    EXPECT_FALSE(u.enable_auth.has_value());

    BatchDeleteReq b;
    ASSERT_TRUE(Decode(R"({"devices":["a","b"],"access_protocol":"GB28181"})", b).ok());
    EXPECT_EQ(b.devices, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(b.access_protocol, "GB28181");

    ReassignDeviceReq r;
    ASSERT_TRUE(Decode(R"({"devices":[{"device_id":"d1","access_protocol":"ONVIF","new_idc_id":"i2"}]})", r).ok());
    ASSERT_EQ(r.devices.size(), 1u);
    EXPECT_EQ(r.devices[0].device_id + r.devices[0].access_protocol + r.devices[0].new_idc_id, "d1ONVIFi2");

    GetGbDownPlatformsReq g;
    ASSERT_TRUE(Decode("null", g).ok());  // null stands for an empty object
    EXPECT_TRUE(g.platforms.empty());
}

// Each row pairs a record type with a body and the exact text expected. The texts name the
// innermost field, so a bad channel_index inside channels is reported as channel_index, without a
// path or an index.
TEST(FleetregRecords, AMemberOfTheWrongKindIsNamed)
{
    using Decoder = std::function<std::string(const std::string &)>;
    // Wraps a record type in a function from body to error text, so that one table can hold rows
    // for different types. The lambda keeps its own copy of the record and must be mutable because
    // Decode writes to it. Rows that share a decoder also share that record, which does no harm as
    // only the error text is compared.
    auto as = [](auto record) -> Decoder {
        return [record](const std::string &body) mutable {
            svc::Error e = Decode(body, record);
            return e.ok() ? std::string("ok") : e.text();
        };
    };
    const Decoder auth = as(GBOnlineAuthReq()), add = as(AddDeviceReq()), update = as(Update28181DeviceReq()),
                  batch = as(BatchDeleteReq()), channels = as(GBChannelReq()), reassign = as(ReassignDeviceReq()),
                  platform = as(AddGbDownPlatformReq()), third = as(UpdateThirdDeviceReq()),
                  ctrl = as(AccessCtrlDeviceInfo());
    struct Case {
        // Points at one of the decoders above, which live until the test ends and so outlast the
        // table.
        const Decoder *decode;
        const char *body, *want;
    };
    // Reading order is the order of the record's members, not of the body: with nc before
    // sip_server_ip in the text and both wrong, sip_server_ip is named. In the same way
    // channel_total is told before the bad entry in channels. Numbers are not converted either, so
    // "5060" and 1.5 both fail as integers.
    const Case cases[] = {
        {&auth, "{", "json: invalid body"},
        {&auth, "[1]", "json: body is not an object"},
        {&auth, R"({"sip_server_port":"5060"})", "json: field sip_server_port: want integer"},
        {&auth, R"({"sip_server_port":1.5})", "json: field sip_server_port: want integer"},
        {&auth, R"({"realm":7})", "json: field realm: want string"},
        // The first mismatch in reading order is the one told.
        {&auth, R"({"nc":1,"sip_server_ip":2})", "json: field sip_server_ip: want string"},
        {&auth, R"({"sip_server_ip":null,"nc":null})", "ok"},
        {&add, R"({"enable_auth":"yes"})", "json: field enable_auth: want boolean"},
        {&add, R"({"channels":{}})", "json: field channels: want array"},
        {&add, R"({"channels":[1]})", "json: field channels: want array of objects"},
        {&add, R"({"channels":[{"channel_index":"1"}]})", "json: field channel_index: want integer"},
        {&add, R"({"channel_total":"x","channels":[7]})", "json: field channel_total: want integer"},
        {&update, R"({"sip_auth_password":1})", "json: field sip_auth_password: want string"},
        {&update, R"({"enable_auth":0})", "json: field enable_auth: want boolean"},
        {&batch, R"({"devices":"a"})", "json: field devices: want array"},
        {&batch, R"({"devices":["a",1]})", "json: field devices: want array of strings"},
        {&channels, R"({"channels":[{"channel_id":5}]})", "json: field channel_id: want string"},
        {&reassign, R"({"devices":{}})", "json: field devices: want array"},
        {&reassign, R"({"devices":[null]})", "json: field devices: want array of objects"},
        {&reassign, R"({"devices":[{"new_idc_id":3}]})", "json: field new_idc_id: want string"},
        {&platform, R"({"platform_port":"5060"})", "json: field platform_port: want integer"},
        {&platform, R"({"platform_owner_ip":false})", "json: field platform_owner_ip: want string"},
        {&third, R"({"device_port":[]})", "json: field device_port: want integer"},
        {&ctrl, R"({"device_id":{}})", "json: field device_id: want string"},
    };
    // Printing the body on a mismatch identifies the row, since the table has no names.
    for (const Case &c : cases) EXPECT_EQ((*c.decode)(c.body), c.want) << c.body;
}
