// The gateway's client of the configuration centre (plain HTTP).
//
// getApolloNamespaceCfg stores the settings, fetches every namespace once
// (each handed to the callback before it returns) and then follows them
// from the thread "apolloClient" by long polling the centre's notification
// interface, refetching and handing over every namespace that changed.
//
// A namespace's notification id moves forward only once its configuration
// was fetched and handed over, so a change whose fetch failed is fetched
// again on the next poll.  After a failed poll the thread polls again after
// the retry pause (5 s unless set); after a successful one after the poll
// pause (10 s unless set).  Configuration bodies carry secrets: they are
// never logged.
//
// Results: 0 success, -1 failure; nothing throws.
//
// Threads: getApolloNamespaceCfg once, from one thread; the callback runs on
// that thread for the first fetch and on "apolloClient" afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Brakmont {
namespace ThirdMiddleware {

struct apolloNamespaceT {
    std::string appId;
    std::string namespaceName;
    std::string releaseKey;
    std::string properties;  // the "configurations" object, styled JSON
};

struct apolloNotificationsT {
    std::string namespaceName;
    int32_t notificationId = -1;
};

class CApolloClientImpl;

class CApolloClient {
public:
    typedef std::function<void(std::vector<apolloNamespaceT>)> Callback;

    static CApolloClient *instance();

    CApolloClient();
    // Stops the polling thread (it ends within one request's time-out).
    ~CApolloClient();
    CApolloClient(const CApolloClient &) = delete;
    CApolloClient &operator=(const CApolloClient &) = delete;

    int getApolloNamespaceCfg(const std::string &appId, const std::string &cluster,
                              const std::vector<std::string> &namespaces, const std::string &host, unsigned int port,
                              const Callback &callback);

    // Before getApolloNamespaceCfg: the pauses after a successful and
    // after a failed poll, and the long poll's time-out in seconds (70).
    void setPauses(unsigned int pollPauseMs, unsigned int retryPauseMs);
    void setRequestTimeout(int seconds);
    // Ends the polling thread (also done by the destructor).
    void stop();
    // Long polls made so far (failed ones included).
    unsigned long polls() const;

private:
    CApolloClientImpl *m_impl;
};

}  // namespace ThirdMiddleware
}  // namespace Brakmont
