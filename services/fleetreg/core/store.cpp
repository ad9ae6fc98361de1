#include "fleetreg/core/store.h"

#include <cstdlib>

#include "log/log.h"
#include "utils/encoding.h"

#include <openssl/sha.h>

namespace fleetreg::store {

namespace log = svc::log;
using svc::Error;
using svc::database::MysqlTx;
using svc::database::SqlArg;
using svc::database::SqlRows;

namespace {
std::string thirdDeviceTable(const char *name)
{
    return std::string("CREATE TABLE IF NOT EXISTS ") + name +
           " (\n"
           "  device_id VARCHAR(255) NOT NULL,\n"
           "  username VARCHAR(255) NOT NULL DEFAULT '',\n"
           "  password TEXT NOT NULL,\n"
           "  device_ip VARCHAR(255) NOT NULL DEFAULT '',\n"
           "  device_port BIGINT NOT NULL DEFAULT 0,\n"
           "  extgate_ip VARCHAR(255) NOT NULL DEFAULT '',\n"
           "  extgate_port BIGINT NOT NULL DEFAULT 0,\n"
           "  extgate_key VARCHAR(255) NOT NULL DEFAULT '',\n"
           "  idc_id VARCHAR(255) NOT NULL DEFAULT '',\n"
           "  access_protocol VARCHAR(64) NOT NULL DEFAULT '',\n"
           "  migrate_status VARCHAR(32) NOT NULL DEFAULT '',\n"
           "  auth_password_iv VARCHAR(64) NOT NULL DEFAULT '',\n"
           "  auth_password_work_key TEXT NOT NULL,\n"
           "  auth_password_work_key_iv VARCHAR(64) NOT NULL DEFAULT '',\n"
           "  master_key_id VARCHAR(255) NOT NULL DEFAULT '',\n"
           "  stream_transport_mode VARCHAR(32) NOT NULL DEFAULT '',\n"
           "  UNIQUE KEY uk_device_id (device_id),\n"
           "  KEY idx_extgate_key (extgate_key)\n"
           ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin";
}
}  // namespace

const std::vector<std::string> &SchemaStatements()
{
    // Ids are compared byte for byte (binary collation): "ABC" and "abc"
    // are two devices, as the gateways treat them.
    static const std::vector<std::string> statements = {
        std::string("CREATE TABLE IF NOT EXISTS fleetreg_gb_device (\n"
                    "  device_id VARCHAR(255) NOT NULL,\n") +
            "  sip_auth_password TEXT NOT NULL,\n"
            "  sip_server_id VARCHAR(255) NOT NULL DEFAULT '',\n"
            "  sip_server_domain VARCHAR(255) NOT NULL DEFAULT '',\n"
            "  sip_server_ip VARCHAR(255) NOT NULL DEFAULT '',\n"
            "  sip_server_port BIGINT NOT NULL DEFAULT 0,\n"
            "  gbsignal_ip VARCHAR(255) NOT NULL DEFAULT '',\n"
            "  gbsignal_port BIGINT NOT NULL DEFAULT 0,\n"
            "  channel_num BIGINT NOT NULL DEFAULT 0,\n"
            "  stream_transport_mode VARCHAR(255) NOT NULL DEFAULT '',\n"
            "  enable_auth TINYINT(1) NOT NULL DEFAULT 1,\n"
            "  sip_auth_password_iv VARCHAR(64) NOT NULL DEFAULT '',\n"
            "  sip_auth_password_work_key TEXT NOT NULL,\n"
            "  sip_auth_password_work_key_iv VARCHAR(64) NOT NULL DEFAULT '',\n"
            "  master_key_id VARCHAR(255) NOT NULL DEFAULT '',\n"
            "  UNIQUE KEY uk_device_id (device_id)\n"
            ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin",
        "CREATE TABLE IF NOT EXISTS fleetreg_gb_channel (\n"
        "  channel_index BIGINT NOT NULL,\n"
        "  channel_id VARCHAR(255) NOT NULL DEFAULT '',\n"
        "  device_id VARCHAR(255) NOT NULL,\n"
        "  UNIQUE KEY uk_device_index (device_id, channel_index),\n"
        "  KEY idx_device_channel (device_id, channel_id)\n"
        ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin",
        std::string("CREATE TABLE IF NOT EXISTS fleetreg_cascaded_platform (\n"
                    "  device_id VARCHAR(255) NOT NULL,\n"
                    "  platform_ip VARCHAR(255) NOT NULL DEFAULT '',\n"
                    "  platform_port BIGINT NOT NULL DEFAULT 0,\n"
                    "  enable_auth TINYINT(1) NOT NULL DEFAULT 0,\n"
                    "  platform_type VARCHAR(255) NOT NULL DEFAULT '',\n"
                    "  stream_transport_mode VARCHAR(255) NOT NULL DEFAULT '',\n"
                    "  platform_owner_ip VARCHAR(255) NOT NULL DEFAULT '',\n"
                    "  sip_auth_password TEXT NOT NULL,\n"
                    "  sip_server_id VARCHAR(255) NOT NULL DEFAULT '',\n"
                    "  sip_server_domain VARCHAR(255) NOT NULL DEFAULT '',\n"
                    "  sip_server_ip VARCHAR(255) NOT NULL DEFAULT '',\n"
                    "  sip_server_port BIGINT NOT NULL DEFAULT 0,\n"
                    "  federator_lan_ip VARCHAR(255) NOT NULL DEFAULT '',\n"
                    "  federator_lan_port BIGINT NOT NULL DEFAULT 0,\n"
                    "  sip_auth_password_iv VARCHAR(64) NOT NULL DEFAULT '',\n"
                    "  sip_auth_password_work_key TEXT NOT NULL,\n"
                    "  sip_auth_password_work_key_iv VARCHAR(64) NOT NULL DEFAULT '',\n"
                    "  master_key_id VARCHAR(255) NOT NULL DEFAULT '',\n"
                    "  UNIQUE KEY uk_device_id (device_id)\n"
                    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin"),
        thirdDeviceTable(kTableThirdDevice),
        thirdDeviceTable(kTableAccessController),
        "CREATE TABLE IF NOT EXISTS fleetreg_third_platform (\n"
        "  device_id VARCHAR(255) NOT NULL,\n"
        "  username VARCHAR(255) NOT NULL DEFAULT '',\n"
        "  password TEXT NOT NULL,\n"
        "  platform_ip VARCHAR(255) NOT NULL DEFAULT '',\n"
        "  platform_port BIGINT NOT NULL DEFAULT 0,\n"
        "  platform_software_version VARCHAR(255) NOT NULL DEFAULT '',\n"
        "  federator_wan_ip VARCHAR(255) NOT NULL DEFAULT '',\n"
        "  federator_wan_port BIGINT NOT NULL DEFAULT 0,\n"
        "  federator_third_key VARCHAR(255) NOT NULL DEFAULT '',\n"
        "  idc_id VARCHAR(255) NOT NULL DEFAULT '',\n"
        "  access_protocol VARCHAR(64) NOT NULL DEFAULT '',\n"
        "  migrate_status VARCHAR(32) NOT NULL DEFAULT '',\n"
        "  auth_password_iv VARCHAR(64) NOT NULL DEFAULT '',\n"
        "  auth_password_work_key TEXT NOT NULL,\n"
        "  auth_password_work_key_iv VARCHAR(64) NOT NULL DEFAULT '',\n"
        "  master_key_id VARCHAR(255) NOT NULL DEFAULT '',\n"
        "  stream_transport_mode VARCHAR(32) NOT NULL DEFAULT '',\n"
        "  UNIQUE KEY uk_device_id (device_id),\n"
        "  KEY idx_federator_third_key (federator_third_key)\n"
        ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin",
        "CREATE TABLE IF NOT EXISTS fleetreg_data_migration_service (\n"
        "  server_name VARCHAR(255) NOT NULL,\n"
        "  access_protocol VARCHAR(64) NOT NULL DEFAULT '',\n"
        "  online_ip VARCHAR(255) NOT NULL DEFAULT '',\n"
        "  online_port BIGINT NOT NULL DEFAULT 0,\n"
        "  local_http_ip VARCHAR(255) NOT NULL DEFAULT '',\n"
        "  local_http_port BIGINT NOT NULL DEFAULT 0,\n"
        "  sip_server_id VARCHAR(255) NOT NULL DEFAULT '',\n"
        "  sip_server_domain VARCHAR(255) NOT NULL DEFAULT '',\n"
        "  payload_device BIGINT NOT NULL DEFAULT 0,\n"
        "  migrate_status VARCHAR(32) NOT NULL DEFAULT '',\n"
        "  update_time DATETIME NOT NULL,\n"
        "  UNIQUE KEY uk_server_name (server_name)\n"
        ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin",
    };
    return statements;
}

Error Store::CreateTables()
{
    for (const std::string &s : SchemaStatements()) {
        Error err = m_db->Exec(s, {});
        if (err.failed()) return svc::Errorf("create table: %s", err.c_str());
    }
    return Error();
}

Error Store::CheckDeviceIsExistInAllTable(const std::string &id, const ExistenceScope &scope, bool &exists,
                                          MysqlTx *tx)
{
    exists = false;
    std::string q = "SELECT device_id FROM (SELECT device_id FROM fleetreg_gb_device"
                    " UNION SELECT device_id FROM fleetreg_access_controller ";
    if (scope.thirdDevice) q += " UNION SELECT device_id FROM fleetreg_third_device ";
    if (scope.thirdPlatform) q += " UNION SELECT device_id FROM fleetreg_third_platform ";
    if (scope.gbCascadedPlatform) q += " UNION SELECT device_id FROM fleetreg_cascaded_platform ";
    q += ") t1 WHERE t1.device_id = ? LIMIT 1";
    SqlRows rows;
    Error err = tx ? tx->Query(q, {SqlArg(id)}, rows) : m_db->Query(q, {SqlArg(id)}, rows);
    if (err.failed()) {
        log::Warnf("%s dev:%s,err:%s", "[CheckDeviceIsExistInAllTable]", id.c_str(), err.c_str());
        return err;
    }
    exists = !rows.Rows.empty();
    return Error();
}

Error Store::WithIdLock(const std::string &id, const std::function<Error(MysqlTx &)> &work)
{
    // Named locks are at most 64 characters: the id's hash names the lock.
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256((const unsigned char *)id.data(), id.size(), md);
    const std::string name = "fleetreg:id:" + svc::utils::HexEncode(std::string((const char *)md, 20));
    std::unique_ptr<MysqlTx> tx;
    Error err = m_db->Begin(tx);
    if (err.failed()) return err;
    SqlRows rows;
    err = tx->Query("SELECT GET_LOCK(?, 10)", {SqlArg(name)}, rows);
    if (err.failed()) return err;
    if (rows.Rows.empty() || !rows.Rows[0][0] || *rows.Rows[0][0] != "1")
        return Error::New("id lock not taken within 10 s");
    err = work(*tx);
    // The named lock belongs to the session: end the transaction with a
    // plain statement, release the lock on the same connection, then hand
    // the connection back.  The lock is thus held until the rows are
    // visible to the next holder.
    Error end = tx->Exec(err.ok() ? "COMMIT" : "ROLLBACK", {});
    if (err.ok() && end.failed()) err = end;
    SqlRows released;
    Error rel = tx->Query("SELECT RELEASE_LOCK(?)", {SqlArg(name)}, released);
    if (rel.failed()) log::Warnf("%s release id lock failed, %s", "[WithIdLock]", rel.c_str());
    Error fin = tx->Commit();
    if (err.ok() && fin.failed()) err = fin;
    return err;
}

std::string Text(const SqlRows &rows, size_t row, const char *column)
{
    auto v = rows.Get(row, column);
    return v ? *v : std::string();
}

int64_t Int(const SqlRows &rows, size_t row, const char *column)
{
    auto v = rows.Get(row, column);
    return v ? std::strtoll(v->c_str(), nullptr, 10) : 0;
}

bool Bool(const SqlRows &rows, size_t row, const char *column) { return Int(rows, row, column) != 0; }

std::string Placeholders(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
    return s;
}

void UpdateSet::Add(const char *column, svc::database::SqlArg value)
{
    if (!sets.empty()) sets += ", ";
    sets += column;
    sets += " = ?";
    args.push_back(std::move(value));
}

void UpdateSet::AddSealed(const crypto::SealedSecret &s, const std::string &cipherColumn, const std::string &keyPrefix)
{
    Add(cipherColumn.c_str(), s.Cipher);
    Add((keyPrefix + "_iv").c_str(), s.Iv);
    Add((keyPrefix + "_work_key").c_str(), s.WorkKey);
    Add((keyPrefix + "_work_key_iv").c_str(), s.WorkKeyIv);
    Add("master_key_id", s.MasterKeyId);
}

}  // namespace fleetreg::store
