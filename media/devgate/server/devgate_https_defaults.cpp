/*
 * Hands the connect, receive and send time-outs, in that order, to HttpsClient.
 */
#include "devgate_https_defaults.h"

#include "httpc/https_client.h"

void devgate_install_https_defaults()
{
    HttpsClient::set_default_timeouts(DEVGATE_HTTPS_CONNECT_MS, DEVGATE_HTTPS_RECV_MS, DEVGATE_HTTPS_SEND_MS);
}
