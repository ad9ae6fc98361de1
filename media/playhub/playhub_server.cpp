/*
 * Fits the framework's server to playhub: the constructor gives the base the source maker and
 * upstream factory, and the overrides choose the connection and worker classes. Each worker
 * receives that same maker through get_source_creator.
 */
#include "playhub_server.h"

#include <new>

#include "config/tolm_config.h"
#include "net/tolm_conn_httpd.h"
#include "playhub_source.h"
#include "playhub_worker.h"
#include "rtmp/rtmp_player_connection.h"
#include "rtsp/rtsp_player_connection.h"
#include "stream/tolm_upstream.h"

PlayhubServer::PlayhubServer(TolmConfig &config) : TolmServer(config, &create_playhub_source, tolm_upstream_factory()) {}

TolmConnection *PlayhubServer::create_connection(int type, int fd, int log_handle)
{
    // With nothrow, running out of memory gives the caller null instead of an exception.
    if (type == TOLM_LISTENER_HTTP) return new (std::nothrow) TolmConnHttpd(fd, log_handle, this);
    if (type == TOLM_LISTENER_RTMP) return new (std::nothrow) RtmpPlayerConnection(fd, log_handle, this);
    if (type == TOLM_LISTENER_RTSP) return new (std::nothrow) RtspPlayerConnection(fd, log_handle, this);
    return TolmServer::create_connection(type, fd, log_handle);
}

TolmWorker *PlayhubServer::create_worker(int log_handle)
{
    return new (std::nothrow) PlayhubWorker(log_handle, m_flow_stat, get_source_creator());
}
