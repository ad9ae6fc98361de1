// The cameras of each lower platform with their last known status, kept
// across the removal of the platform's record: a platform that falls silent,
// logs out or is removed takes its cameras offline with it, and one that
// registers again brings back those that were online before it left.  Its
// catalogue (answers and change notices) keeps the roster up to date.
//
// Thread: any; one lock guards the whole roster.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace federator::gb {

class CameraRoster {
public:
    // At most `perPlatform` cameras of one platform are kept (the
    // catalogue's own bound); cameras past it are not followed.
    explicit CameraRoster(size_t perPlatform = 100000) : m_perPlatform(perPlatform) {}
    void SetLimit(size_t perPlatform);

    // A camera entered or its status changed (1 online, 0 offline).
    void Note(const std::string &platformID, const std::string &deviceID, int64_t status);
    // A camera deleted from its platform.
    void Forget(const std::string &platformID, const std::string &deviceID);
    // The platform left: every camera of it, to be marked offline (their
    // statuses are kept for its return).
    std::vector<std::string> Leave(const std::string &platformID);
    // The platform registered: after it had left, its cameras that were
    // online, to be marked online again; otherwise none.
    std::vector<std::string> Return(const std::string &platformID);
    size_t Count(const std::string &platformID) const;

private:
    struct Cameras {
        std::map<std::string, int64_t> status;  // device id -> last known status
        bool away = false;
    };
    size_t m_perPlatform;
    mutable std::mutex m_mu;
    std::map<std::string, Cameras> m_platforms;
};

}  // namespace federator::gb
