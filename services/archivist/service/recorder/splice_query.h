// The read side of splice tasks and their deletion.
//
// A task's recordings lie in the storage of the node that ran it: a
// deletion received by another node is forwarded once to that node (the
// forwarded request carries a mark, and a node never forwards a request
// that already carries it, so two nodes that disagree on an address cannot
// bounce a deletion between them).
//
// Threads: plain functions over the shared MySQL pool; the storage client
// is shared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/jwt_key_config.h"
#include "database/mysql.h"
#include "utils/error.h"

namespace archivist::storage {
class Client;
}

namespace archivist::recorder {

using svc::Error;

inline constexpr const char *kForwardedHeader = "X-Archivist-Forwarded";

struct SpliceTaskStatus {
    std::string TaskID;
    std::string TaskName;
    int64_t TaskStatus = 0;
    std::string CreateTime;  // "YYYY-MM-DD hh:mm:ss" as stored
};

// Start and end: "YYYY-MM-DD hh:mm:ss", both included; order "asc"/"desc".
Error SpliceQuery(svc::database::MysqlDB &db, const std::string &startTime, const std::string &endTime,
                  const std::string &order, int64_t pageIndex, int64_t pageSize, std::vector<SpliceTaskStatus> &out,
                  int64_t &total);
Error SpliceQueryOneTaskStatus(svc::database::MysqlDB &db, const std::string &taskID,
                               std::optional<SpliceTaskStatus> &out);

struct SpliceDeleteContext {
    svc::database::MysqlDB *db = nullptr;
    storage::Client *storage = nullptr;  // this node's backend
    std::string lanAddr;                 // api_service.lan_addr
    int64_t listeningPort = 0;           // api_service.listening_port
    bool useHTTPS = false;               // api_service.cert_path set
    bool forwarded = false;              // the request came from another node
    // Signs the forwarded request (nullptr: the process's interface key).
    svc::config::JWTKeyConfig *keys = nullptr;
};

// Deletes the task's files and rows here, or forwards the deletion to the
// node that holds its recordings; `forwardedBody` then holds that node's
// answer.
Error SpliceDelete(const SpliceDeleteContext &ctx, const std::string &taskID, std::optional<std::string> &forwardedBody);

}  // namespace archivist::recorder
