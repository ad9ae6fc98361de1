// Puts psgate's parts together: the client sessions behind the Tolm
// listener, its stream hub's maker and the session
// host handed to the server (psgate::SessionHost: the settings the sessions
// read of the configuration, their workers' media connectors, the GB28181
// device connections).  Lives in the library psgate_app, which links the server
// with the sessions and device connections.
//
// Threads: call once on the main thread before the server is initialised.
#pragma once

#include <memory>

#include "net/tolm_worker.h"
#include "transport/transport_host.h"

class PsgateServer;

// The maker of psgate's stream hub (psgate::PsgateSource), handed to the
// server when it is built: PsgateServer server(psgate_source_creator()).
SourceCreator psgate_source_creator();

// The session host reads the configuration of `server`; the caller keeps
// the answer until the server is gone (its workers use the host to the end).
std::unique_ptr<TransportHost> psgate_install_parts(PsgateServer &server);
