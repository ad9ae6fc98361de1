// Hand-written AMF0 and RTMP byte builders for the tests of the RTMP stack
// and of the servers that speak RTMP (players, publishing devices).  They
// spell the wire layouts out byte by byte, independently of the codec under
// test, so that tests compare the codec against the layouts themselves.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace rtmp_test {

inline std::string be(uint64_t v, int n)
{
    std::string s;
    for (int i = n - 1; i >= 0; --i) s.push_back((char)((v >> (8 * i)) & 0xFF));
    return s;
}

inline std::string le32(uint32_t v)
{
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back((char)((v >> (8 * i)) & 0xFF));
    return s;
}

// A property name or a string body without marker.
inline std::string utf8(const std::string &s) { return be(s.size(), 2) + s; }
inline std::string str(const std::string &s) { return std::string(1, '\x02') + utf8(s); }
inline std::string long_str(const std::string &s) { return std::string(1, '\x0C') + be(s.size(), 4) + s; }
inline std::string num(double d)
{
    uint64_t bits = 0;
    memcpy(&bits, &d, sizeof(bits));
    return std::string(1, '\x00') + be(bits, 8);
}
inline std::string boolean(bool b) { return std::string(1, '\x01') + std::string(1, b ? '\x01' : '\x00'); }
inline std::string null() { return std::string(1, '\x05'); }
inline std::string undefined() { return std::string(1, '\x06'); }
inline std::string object_end() { return std::string("\x00\x00\x09", 3); }
inline std::string prop(const std::string &name, const std::string &value) { return utf8(name) + value; }
// An object of already encoded properties.
inline std::string object(const std::string &props) { return std::string(1, '\x03') + props + object_end(); }
inline std::string ecma(uint32_t count, const std::string &props)
{
    return std::string(1, '\x08') + be(count, 4) + props + object_end();
}
inline std::string strict(uint32_t count, const std::string &elems)
{
    return std::string(1, '\x0A') + be(count, 4) + elems;
}

// A format-0 chunk basic and message header for chunk stream cid (< 64).
inline std::string fmt0(int cid, uint32_t ts, uint32_t len, uint8_t type, uint32_t sid)
{
    return std::string(1, (char)(cid & 0x3F)) + be(ts, 3) + be(len, 3) + std::string(1, (char)type) + le32(sid);
}
inline std::string fmt1(int cid, uint32_t delta, uint32_t len, uint8_t type)
{
    return std::string(1, (char)(0x40 | (cid & 0x3F))) + be(delta, 3) + be(len, 3) + std::string(1, (char)type);
}
inline std::string fmt2(int cid, uint32_t delta) { return std::string(1, (char)(0x80 | (cid & 0x3F))) + be(delta, 3); }
inline std::string fmt3(int cid) { return std::string(1, (char)(0xC0 | (cid & 0x3F))); }

}  // namespace rtmp_test
