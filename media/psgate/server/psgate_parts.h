// Puts psgate's parts together: the client sessions behind the Tolm
// listener, psgate's token store, its stream hub, the GB28181 device
// connections, and the hooks through which sessions read the configuration,
// send their unitdesk requests and register their media connectors with
// their worker.  Lives in the library psgate_app, which links the server
// with the sessions and device connections.
//
// Threads: call once on the main thread before the server's workers start.
#pragma once

void psgate_install_parts();
