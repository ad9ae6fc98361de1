#include "config/config_center.h"

#include "centrewire/centre.h"

int dispatch_namespaces(const std::vector<ApolloNamespace> &namespaces, const std::vector<NamespaceHandler> &handlers,
                        const NamespaceDispatchReport &report)
{
    centrewire::NamespaceRule<ApolloNamespace, int> rule;
    rule.name_of = [](const ApolloNamespace &ns) { return ns.namespace_name; };
    rule.is_failure = [](int ret) { return ret != 0; };
    rule.begin = report.begin;
    rule.failed = report.failed;
    auto handler_of = [&handlers](const std::string &name) -> std::function<int(const ApolloNamespace &)> {
        for (const NamespaceHandler &h : handlers) {
            if (h.name != name) continue;
            if (h.handle) return h.handle;
            return [](const ApolloNamespace &) { return 0; };
        }
        return nullptr;
    };
    return centrewire::take_in(namespaces, handler_of, rule);
}
