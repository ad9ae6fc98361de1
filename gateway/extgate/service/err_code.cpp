#include "service/err_code.h"

namespace extgate {

namespace {

struct Row {
    int32_t code;
    const char *message;
};

// The same text stands under two codes in three places (2 and 1000, 200 and
// 1007, 202 and 1008): distinct entries, each caller names its code.
const Row kRows[] = {
    {0, "success"},
    {1, "fail"},
    {2, "invalid param"},
    {3, "unknown type"},
    {4, "start server failed"},
    {5, "invalid time format"},
    {100, "start thread failed"},
    {200, "device already exist"},
    {201, "unknown device vendor"},
    {202, "device not exist"},
    {203, "channel modified"},
    {204, "channel nomodified"},
    {205, "channel offline"},
    {300, "session already exist"},
    {301, "session not exist"},
    {302, "session unknown type"},
    {304, "session start failed"},
    {400, "tolm connect failed"},
    {401, "transpond create failed"},
    {600, "oct connect fail"},
    {601, "oct get dev info fail"},
    {602, "search exist"},
    {700, "ehome init fail"},
    {800, "connect success"},
    {801, "waiting connect"},
    {802, "connect failed"},
    {1000, "invalid param"},
    {1001, "invalid ip"},
    {1002, "invalid password"},
    {1003, "unsupported method"},
    {1004, "task already exist"},
    {1005, "platform already exist"},
    {1006, "platform not exist"},
    {1007, "device already exist"},
    {1008, "device not exist"},
    {1009, "device offline"},
    {1010, "device online"},
    {1011, "channel not exist"},
    {1012, "record not exist"},
    {1030, "token overdue"},
    {1040, "search failed"},
    {1050, "inner error"},
    {1300, "database error"},
    {1301, "redis error"},
    {1302, "mq error"},
};

}  // namespace

const ErrCode::Table &ErrCode::table()
{
    static const Table t = [] {
        Table m;
        for (const Row &r : kRows) m[r.code] = std::make_shared<const ErrCode>(r.code, r.message);
        return m;
    }();
    return t;
}

ErrCode::Ptr ErrCode::find(int32_t code)
{
    const Table &t = table();
    auto it = t.find(code);
    return it == t.end() ? nullptr : it->second;
}

std::string ErrCode::message_of(int32_t code)
{
    Ptr p = find(code);
    return p ? p->message() : std::string();
}

}  // namespace extgate
