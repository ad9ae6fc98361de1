// dash's build of the configuration-centre client: the framework's client
// with dash's namespaces turned into properties: the two JWT namespaces,
// "global.elb.inside" (the playback service) and "https" (the certificate,
// key and pass phrase of the HTTPS player front end: "pemPath", "keyPath",
// "keyPasswd", each when present, in that order).  Any other namespace is
// followed but handed on without properties.
//
// Threads: as the framework's client.
#pragma once

#include <string>

#include "platform/apollo_client.h"

class DashApolloClient : public ApolloClient {
public:
    DashApolloClient(int log_tag, OnLoadNamesapce *callback);
};
