// The base of the driver tests' stand-ins for a platform's REST client: the
// session operations succeed without a network, and each stand-in says
// how it answers the platform's routes (Call).
#pragma once

#include <cstdint>
#include <string>

#include "wrapper/open_api_wrapper.h"

namespace federator::nvxpro::test {

class QuietWrapper : public OpenAPIWrapper {
public:
    Error Login(int64_t, const std::string &, const std::string &, const std::string &, int64_t,
                const std::string &) override
    {
        return Error();
    }
    Error Logout(int64_t) override { return Error(); }
    Error GetUserID(int64_t &) override { return Error(); }
    Error KeepAlive(int64_t) override { return Error(); }
};

}  // namespace federator::nvxpro::test
