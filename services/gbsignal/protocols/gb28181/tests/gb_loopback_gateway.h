// The gateway's settings for a driver test on loopback alone: the
// configuration reset, then the addresses, SIP identity and the one SIP port
// the driver listens on.  Tests that need the peers (Redis, MQ, a registry)
// set those on the returned configuration, or use gb_gateway_rig.h.
#pragma once

#include "gbsignal/config/config.h"

namespace gbtest {

inline gbsignal::config::ServiceConfig &LoopbackGateway(int sipPort, const char *gatewayId)
{
    gbsignal::config::ServiceConfig &c = gbsignal::config::GetConfig();
    c.Reset();
    c.NetworkInfo.LanAddr = "127.0.0.1";
    c.NetworkInfo.WanAddr = "127.0.0.1";
    c.NetworkInfo.ListeningIPs = "127.0.0.1";
    c.GBSip.SipId = gatewayId;
    c.GBSip.SipDomain = "3402000000";
    c.GBSip.SipPorts = {sipPort};
    return c;
}

}  // namespace gbtest
