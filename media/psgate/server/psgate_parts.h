// Puts psgate's parts together: the client sessions behind the Tolm
// listener, psgate's token store, its stream hub, and the session host
// handed to the server (psgate::SessionHost: the settings the sessions read
// of the configuration, their workers' media connectors, the GB28181 device
// connections).  Lives in the library psgate_app, which links the server
// with the sessions and device connections.
//
// Threads: call once on the main thread before the server is initialised.
#pragma once

class PsgateServer;

void psgate_install_parts(PsgateServer &server);
