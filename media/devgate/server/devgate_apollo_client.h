// devgate's build of the configuration-centre client.  It differs from the
// framework's only in which namespaces become properties: exactly devgate's
// four ("global.register.center" for Redis, the two JWT namespaces and
// "global.elb.inside" for unitdesk), each with the keys devgate reads.  Any
// other namespace is loaded and followed but handed on without properties,
// so it changes nothing.  The scheme (HTTPS when the HTTP API has its
// certificate, key and pass phrase), the reply checks, release keys, long
// polling and the follow-up thread are the framework client's.
//
// Threads: as the framework's client (start-up on the main thread, then its
// own polling thread).
#pragma once

#include <string>

#include "platform/apollo_client.h"

class DevgateApolloClient : public ApolloClient {
public:
    DevgateApolloClient(int log_tag, OnLoadNamesapce *callback);

    // "global.elb.inside": the unitdesk endpoint only.
    static int parse_elb_inside_unitdesk(const void *configurations, ApolloNamespace &ns);
};
