// The disconnector of centre mode: cuts a viewer's stream at the services
// that carry it, found through the stream cache.
//
//   - record of the channel in the central IDC: the media server directly,
//     "/v1/paas/<service name>/disconnect" on its control API;
//   - record of another IDC: the IDC proxy, which carries the same order to
//     the server with a bearer token for it;
//   - a P2P record, or no viewer named: unitdesk and then the playback
//     service, in the background;
//   - no record at all: the playback service.
// With no viewer named (a device unbound) every viewer recorded for the
// channel is also cut at its media server as above, so an unbind leaves no
// player of the device behind.
//
// Start opens the stream cache (its own Redis pool) and the two MQ
// receivers; a Redis or broker that cannot be reached ends the process.
//
// Threads: Disconnect runs on HTTP request and MQ handler tasks, any number
// at once; background orders run on tasks of their own.
#pragma once

#include <cstdint>
#include <string>

#include "urlsmith/stream_cache/stream_cache.h"
#include "utils/error.h"

namespace urlsmith::disconnector {

void Start();

// No result; failures are logged.  `streamUUID` may be empty.
void Disconnect(const std::string &streamUUID, const std::string &deviceID, int64_t channelID);

// "Bearer " + a JWT under the interface signing key with qorvExp, qorvIat
// and qorvIss = the target's service name.
svc::Error createInnerToken(const std::string &serviceName, std::string &token);

// The roads (tests call them directly).
void disconnectByUNITDESK(const std::string &uuid, const std::string &device, int64_t channel);
void disconnectByVODSERVE(const std::string &uuid, const std::string &device, int64_t channel);
void disconnectByDUV(const std::string &uuid, const std::string &device, int64_t channel,
                     const stream_cache::StreamMetadata &record);
void disconnectByIDCProxy(const std::string &uuid, const std::string &device, int64_t channel,
                          const stream_cache::StreamMetadata &record);

}  // namespace urlsmith::disconnector
