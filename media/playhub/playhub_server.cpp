#include "playhub_server.h"

#include "playhub_source.h"

PlayhubServer::PlayhubServer() { set_source_creator(create_playhub_source); }

TolmConnection *PlayhubServer::create_connection(int type, int fd, int log_handle)
{
    // No player or API connection class is built into playhub yet.
    return TolmServer::create_connection(type, fd, log_handle);
}
