// The registry's MySQL store: the seven tables (created when missing), the
// check that an id is not yet used by any device, platform or access
// controller, and the id guard under which an add tests and inserts.
//
// Every statement goes through the framework's placeholder interface, so an
// id is always data, never SQL.
//
// Threads: one Store per process, shared by the HTTP tasks, the notice
// tasks, the gateway monitor and the migration worker; the MySQL pool
// inside is safe for concurrent use and every call borrows a connection.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "database/mysql.h"
#include "fleetreg/core/content_crypto.h"
#include "utils/error.h"

namespace fleetreg::store {

inline constexpr const char *kTableGbDevice = "fleetreg_gb_device";
inline constexpr const char *kTableGbChannel = "fleetreg_gb_channel";
inline constexpr const char *kTableCascadedPlatform = "fleetreg_cascaded_platform";
inline constexpr const char *kTableThirdDevice = "fleetreg_third_device";
inline constexpr const char *kTableAccessController = "fleetreg_access_controller";
inline constexpr const char *kTableThirdPlatform = "fleetreg_third_platform";
inline constexpr const char *kTableDataMigrationService = "fleetreg_data_migration_service";

// The CREATE TABLE IF NOT EXISTS statements, in creation order.
const std::vector<std::string> &SchemaStatements();

struct ExistenceScope {
    bool thirdDevice = false;
    bool thirdPlatform = false;
    bool gbCascadedPlatform = false;
};

class Store {
public:
    explicit Store(std::shared_ptr<svc::database::MysqlDB> db) : m_db(std::move(db)) {}

    svc::database::MysqlDB &db() { return *m_db; }
    const std::shared_ptr<svc::database::MysqlDB> &handle() const { return m_db; }

    svc::Error CreateTables();

    // Whether `id` is a GB28181 or grid device, an access controller, or
    // (as `scope` enables) a foreign device, vendor platform or lower
    // platform.  A failed query is an error, never "absent".  With `tx`
    // the query runs inside that transaction.
    svc::Error CheckDeviceIsExistInAllTable(const std::string &id, const ExistenceScope &scope, bool &exists,
                                            svc::database::MysqlTx *tx = nullptr);

    // Runs `work` in one transaction while holding the registry-wide lock of
    // `id` (a MySQL named lock, so several registry instances agree), then
    // commits when `work` returned no error; otherwise rolls back.  Two adds
    // of one id, into the same or different tables, are thus serialised.
    svc::Error WithIdLock(const std::string &id, const std::function<svc::Error(svc::database::MysqlTx &)> &work);

private:
    std::shared_ptr<svc::database::MysqlDB> m_db;
};

// The text of a column of a row ("" for NULL or missing), and as a number.
std::string Text(const svc::database::SqlRows &rows, size_t row, const char *column);
int64_t Int(const svc::database::SqlRows &rows, size_t row, const char *column);
bool Bool(const svc::database::SqlRows &rows, size_t row, const char *column);

// "?, ?, ?" with n placeholders (n >= 1).
std::string Placeholders(size_t n);

// The SET list of an UPDATE built column by column ("a = ?, b = ?"), its
// values bound in the same order.
struct UpdateSet {
    std::string sets;
    std::vector<svc::database::SqlArg> args;

    void Add(const char *column, svc::database::SqlArg value);
    // A sealed password in its five columns: the cipher in `cipherColumn`,
    // its iv and work key under `keyPrefix` ("<prefix>_iv", "<prefix>_work_key",
    // "<prefix>_work_key_iv"), and the master key's id.
    void AddSealed(const crypto::SealedSecret &s, const std::string &cipherColumn, const std::string &keyPrefix);
    bool empty() const { return args.empty(); }
};

}  // namespace fleetreg::store
