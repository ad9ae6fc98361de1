// Hostile bytes into the RTMP publish engine, after a good handshake and
// connect or from the first byte on, cut into reads of input-chosen sizes:
// nothing may read out of bounds, leak or crash.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "rtmp_publish_test_util.h"

using namespace rtmp_pub_test;

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    auto add = [&](const std::string &s) { out->emplace_back(s.begin(), s.end()); };
    std::string pub = cmd_msg(connect_cmd()) + cmd_msg(command("createStream", 2, null())) +
                      cmd_msg(command("publish", 3, null() + str("dev1_1_0?token=T") + str("live")), 1);
    std::string md = str("@setDataFrame") + str("onMetaData") +
                     ecma(3, prop("width", num(320)) + prop("height", num(240)) + prop("framerate", num(25)));
    pub += message(5, 18, 1, 0, md);
    pub += message(6, 9, 1, 0, std::string("\x17\x00\x00\x00\x00\x01\x42\x00\x1e\xff\xe1\x00\x02\x67\x42\x01\x00\x01\x68", 19));
    pub += message(6, 9, 1, 40, std::string("\x17\x01\x00\x00\x00\x00\x00\x00\x03\x65\x88\x84", 12));
    pub += message(7, 8, 1, 0, std::string("\xaf\x00\x12\x10", 4));
    pub += message(7, 8, 1, 20, std::string("\xaf\x01\x21\x10\x04", 5));
    pub += cmd_msg(command("_result", 10001, null() + object(prop("ok", num(1)))), 0, 60000);
    pub += cmd_msg(command("ZMV.KeepAlive", 12, null() + object(prop("seq", num(1)))), 0, 60000);
    pub += message(2, 1, 0, 0, be(4096, 4));
    add(std::string("\x01\x40", 2) + pub);
    add(std::string("\x01\x00", 2) + pub);
    add(std::string("\x00\x10", 2) + simple_c0c1());
    return out->size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    FakeHost host;
    host.tokens["T"] = "dev1";
    Feeder f(host);
    if (size < 2) return 0;
    host.records.insert("dev1_1_0");
    if (data[0] & 1) {
        // Start behind a good handshake, with a call of ours outstanding.
        if (f.feed(simple_c0c1()) != 0 || f.feed(std::string(1536, '\x11')) != 0) return 0;
        f.session.send_insert_key_frame_req();
    }
    // The rest arrives in reads of the size the second byte picks.
    size_t read_size = (size_t)data[1] * 8 + 1;
    for (size_t i = 2; i < size; i += read_size) {
        size_t n = std::min(read_size, size - i);
        if (f.feed(std::string((const char *)data + i, n)) < 0) break;
    }
    return 0;
}
