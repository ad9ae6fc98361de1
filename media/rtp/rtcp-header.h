// RTCP common header and the records a session keeps about its members.
// Thread: plain data.
#pragma once

#include <cstdint>

#define RTCP_SR 200
#define RTCP_RR 201
#define RTCP_SDES 202
#define RTCP_BYE 203
#define RTCP_APP 204

// SDES item types.
#define RTCP_SDES_END 0
#define RTCP_SDES_CNAME 1
#define RTCP_SDES_NAME 2
#define RTCP_SDES_EMAIL 3
#define RTCP_SDES_PHONE 4
#define RTCP_SDES_LOC 5
#define RTCP_SDES_TOOL 6
#define RTCP_SDES_NOTE 7
#define RTCP_SDES_PRIVATE 8

struct rtcp_header_t {
    uint32_t v;       // 2 bits
    uint32_t p;       // 1 bit
    uint32_t rc;      // 5 bits: report or source count
    uint32_t pt;      // 8 bits
    uint32_t length;  // 16 bits: 32-bit words minus one
};

// The sender information of an SR.
struct rtcp_sr_t {
    uint32_t ssrc;
    uint32_t ntpmsw;
    uint32_t ntplsw;
    uint32_t rtpts;
    uint32_t spc;  // sender's packet count
    uint32_t soc;  // sender's octet count
};

// One report block.
struct rtcp_rb_t {
    uint32_t ssrc;
    uint32_t fraction : 8;
    uint32_t cumulative : 24;
    uint32_t exthsn;  // extended highest sequence number
    uint32_t jitter;
    uint32_t lsr;
    uint32_t dlsr;
};

struct rtcp_sdes_item_t {
    uint8_t pt;
    uint8_t len;
    uint8_t *data;  // owned; not zero-terminated
};
