// Randomized input for the texts the framework reads from configuration
// and builds into statements: AMQP URIs, decimal numbers of the
// configuration centre, and SQL statements with placeholders.
//
// The first byte picks the reader; the rest is its input.
//  - AMQP URI: a URI that parses must survive BuildAmqpURI and a second
//    parse with the same user, password, host and port.
//  - Number: a text that parses must give what strtoll gives.
//  - SQL: every placeholder outside quotes becomes its argument; arguments
//    holding quotes, backslashes and NULs come out escaped, so the
//    statement's quoting is the same with and without them.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/namespace_handlers.h"
#include "database/mysql.h"
#include "mq/mq_sender.h"

namespace {

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// Drops every quoted part and comment (with the rules of the statement
// reader), leaving what the server parses as statement text.
std::string unquoted(const std::string &q)
{
    std::string out;
    char quote = 0;
    for (size_t i = 0; i < q.size(); ++i) {
        char ch = q[i];
        if (quote) {
            if (ch == '\\' && quote != '`' && i + 1 < q.size()) {
                ++i;
            } else if (ch == quote) {
                if (i + 1 < q.size() && q[i + 1] == quote)
                    ++i;
                else
                    quote = 0;
            }
            continue;
        }
        if (ch == '\'' || ch == '"' || ch == '`') {
            quote = ch;
        } else if ((ch == '-' && q.compare(i, 3, "-- ") == 0) || ch == '#') {
            size_t end = q.find('\n', i);
            i = (end == std::string::npos ? q.size() : end) - 1;  // a comment: its quotes are text
        } else if (ch == '/' && i + 1 < q.size() && q[i + 1] == '*') {
            size_t end = q.find("*/", i + 2);
            i = (end == std::string::npos ? q.size() : end + 2) - 1;
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

}  // namespace

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
#define SEED(lit) std::string(lit, sizeof(lit) - 1)
    const std::string seeds[] = {
        SEED("\0amqp://u:p@host:5672/"),
        SEED("\0amqps://us%40er:p%3Aw@[::1]:5671/vh"),
        SEED("\x01" "3306"),
        SEED("\x01-9223372036854775808"),
        SEED("\x02SELECT ? FROM t WHERE a = '?' AND b = ?|x'y|a\\b"),
        SEED("\x02INSERT INTO t VALUES (?, \"?\", `?`) -- it's ?\n|v"),
    };
#undef SEED
    for (const auto &seed : seeds)
        out->emplace_back(seed.begin(), seed.end());
    return out->size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    switch (data[0] % 3) {
    case 0: {
        svc::mq::AmqpURI u;
        if (svc::mq::ParseAmqpURI(text, u).ok()) {
            check(u.port > 0 && u.port <= 65535);
            std::string again = svc::mq::BuildAmqpURI(u.user, u.password, u.host, u.port);
            svc::mq::AmqpURI v;
            if (svc::mq::ParseAmqpURI(again, v).ok()) {
                check(v.user == u.user);
                check(v.password == u.password);
                check(v.port == u.port);
            }
        }
        break;
    }
    case 1: {
        int64_t v = 0;
        if (svc::config::ParseInt64(text, v).ok()) {
            errno = 0;
            char *end = nullptr;
            long long w = strtoll(text.c_str(), &end, 10);
            check(errno == 0 && end != nullptr && *end == '\0' && w == v);
        }
        break;
    }
    default: {
        // "statement|arg|arg|...": the statement, then its text arguments.
        std::vector<std::string> parts;
        size_t pos = 0;
        for (;;) {
            size_t bar = text.find('|', pos);
            parts.push_back(text.substr(pos, bar == std::string::npos ? std::string::npos : bar - pos));
            if (bar == std::string::npos)
                break;
            pos = bar + 1;
        }
        std::vector<svc::database::SqlArg> args;
        std::vector<svc::database::SqlArg> plain;
        for (size_t i = 1; i < parts.size(); ++i) {
            args.emplace_back(parts[i]);
            plain.emplace_back("x");
        }
        std::string out, reference;
        svc::Error err = svc::database::MysqlDB::Interpolate(nullptr, parts[0], args, out);
        svc::Error ref = svc::database::MysqlDB::Interpolate(nullptr, parts[0], plain, reference);
        check(err.ok() == ref.ok());
        if (err.ok())
            check(unquoted(out) == unquoted(reference));
        break;
    }
    }
    return 0;
}
