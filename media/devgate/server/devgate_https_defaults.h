// The time-outs devgate's blocking HTTP(S) clients start with: 5 s to
// connect, 10 s for each receive and each send (the cluster registration
// and the other blocking requests that set none of their own).
#pragma once

constexpr int DEVGATE_HTTPS_CONNECT_MS = 5000;
constexpr int DEVGATE_HTTPS_RECV_MS = 10000;
constexpr int DEVGATE_HTTPS_SEND_MS = 10000;

// Makes them the process default; main calls it before any client exists.
void devgate_install_https_defaults();
