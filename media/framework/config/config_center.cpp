#include "config/config_center.h"

int dispatch_namespaces(const std::vector<ApolloNamespace> &namespaces, const std::vector<NamespaceHandler> &handlers,
                        const NamespaceDispatchReport &report)
{
    for (size_t i = 0; i < namespaces.size(); ++i) {
        const ApolloNamespace &ns = namespaces[i];
        if (report.begin) report.begin(i, ns);
        for (const NamespaceHandler &h : handlers) {
            if (h.name != ns.namespace_name) continue;
            const int ret = h.handle ? h.handle(ns) : 0;
            if (ret != 0) return report.failed ? report.failed(i, ns, ret) : ret;
            break;
        }
    }
    return 0;
}
