// The gateway's numbered error codes and their texts.
//
// The inner device-management route of the HTTP API and its device search
// answer every request with one entry of this table, as the pair
// `errorcode` and `message`, so the numbers and texts are part of the
// gateway's reply format.  The table is built on first use (a function-local
// static, so it exists whatever the order in which the program's objects are
// built) and never changed afterwards.
//
// Threads: any; the table is only read once built.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace extgate {

class ErrCode {
public:
    ErrCode(int32_t code, std::string message) : m_code(code), m_message(std::move(message)) {}

    int32_t code() const { return m_code; }
    const std::string &message() const { return m_message; }

    using Ptr = std::shared_ptr<const ErrCode>;
    using Table = std::map<int32_t, Ptr>;

    // The whole table (45 entries).
    static const Table &table();
    // The entry of a code; null for a code outside the table.
    static Ptr find(int32_t code);
    // The text of a code; "" for a code outside the table.
    static std::string message_of(int32_t code);

private:
    int32_t m_code;
    std::string m_message;
};

// The codes the gateway's own code hands out.
enum : int32_t {
    ERR_SUCCESS = 0,
    ERR_FAIL = 1,
    ERR_DEVICE_ALREADY_EXIST = 200,
    ERR_DEVICE_NOT_EXIST = 202,
    ERR_INVALID_PARAM = 1000,
    ERR_UNSUPPORTED_METHOD = 1003,
    ERR_API_DEVICE_ALREADY_EXIST = 1007,
    ERR_API_DEVICE_NOT_EXIST = 1008,
    ERR_TOKEN_OVERDUE = 1030,
    ERR_SEARCH_FAILED = 1040,
    ERR_INNER_ERROR = 1050,
};

}  // namespace extgate
