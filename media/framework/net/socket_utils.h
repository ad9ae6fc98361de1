// Small socket and clock helpers of the connection classes.
#pragma once

#include <cstdint>
#include <string>

// Monotonic clock in milliseconds: every loop timing, time-out and ban
// period of the framework uses it.
int64_t get_system_ms();

// Adds O_NONBLOCK to the descriptor's status flags.
void set_socket_noblock(int fd);

// The peer's IPv4 address as dotted text; "" when the peer name cannot be
// read.
std::string tarnel_get_peer_ip(int fd);

// The peer's port in host byte order; 0 when the peer name cannot be read.
uint16_t get_peer_port_by(int fd);

// The peer flag written into connection log lines instead of the address:
// the port with at least five digits, then the address without its dots,
// cut to 19 characters ("0055410123" for 10.1.2.3:554).
std::string mask_ip(const std::string &ip, int port);

// Copies len bytes of src to dst turning a-z into A-Z, without a terminating
// zero, and sets *dst_cap to len.  false when a pointer is null, len is not
// positive or *dst_cap is smaller than len.
bool str_2_upper(const char *src, int len, char *dst, int *dst_cap);

// |a - b| < 1e-8.
bool double_equal(double a, double b);
