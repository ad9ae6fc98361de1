// The URL routes; they register themselves with the API server.
//
// Threads: handlers run on the HTTP server's pool, any number at once.
#pragma once

#include "urlsmith/api/api.h"

namespace urlsmith::api {

// "/v1/paas/urlsmith/device/get_live_streaming".
void deviceGetLiveStreaming(const httplib::Request &r, httplib::Response &w);

// "/v1/paas/urlsmith/device/get_p2p".
void deviceGetP2P(const httplib::Request &r, httplib::Response &w);

// The cloud-storage playback routes and the RTMP push routes.
void InstallCloudStorageRoutes(APIServer &server);
void InstallRTMPPushRoutes(APIServer &server);

// Every built route onto `server` (before Start).
void InstallRoutes(APIServer &server);

}  // namespace urlsmith::api
