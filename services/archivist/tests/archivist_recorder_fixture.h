// What the recorder's tests against a real MariaDB and Redis stand on: the
// tables of a fresh database, and a fixture with a test folder holding one
// local disk ("disk1", which the disk manager sees with 500 GB free), the
// unitdesk stand-in, a MySQL pool and a recording context naming this node
// (10.9.8.7 / 203.0.113.7, port 8090, "idc-7").  A test adds what its case
// needs (storage client, timings, clock) to the context.
//
// Threads: the test's thread; the unitdesk stand-in answers on its own.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "archivist_recorder_test_util.h"
#include "database/mysql.h"
#include "service/recorder/recorder.h"
#include "storage/local/diskmanager/disk_manager.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/redis_server.h"
#include "tests/support/test_env.h"

namespace archivist_test {

// Creates the recording and API tables; 0 on success, as MariaDbServer::sql.
inline int createRecorderTables(qorv::test::MariaDbServer &db)
{
    std::string schema = qorv::test::read_file(std::string(ARCHIVIST_STORAGE_SQL_DIR) + "/archivist_recording.sql");
    schema += qorv::test::read_file(std::string(ARCHIVIST_STORAGE_SQL_DIR) + "/archivist_api.sql");
    return db.sql(schema);
}

class RecorderFixture : public ::testing::Test {
protected:
    // Call from SetUp (under ASSERT_NO_FATAL_FAILURE): `folder` names the
    // test folder, `db` is the program's MariaDB.
    void SetUpRecorder(const std::string &folder, qorv::test::MariaDbServer &db)
    {
        m_tmp = std::make_unique<qorv::test::TempDir>(folder);
        std::filesystem::create_directories(m_tmp->file("disk1"));
        qorv::test::write_file(m_tmp->file("hdisk.yaml"), "hdisk_min_free: 1\nhdisks:\n  - mount: " +
                                                              m_tmp->file("disk1") +
                                                              "\n    node: /dev/sdx\n    serial_num: SN1\n");
        archivist::storage::diskmanager::DiskManagerOptions o;
        o.storageRootDir = m_tmp->file("record");
        o.freeSpace = [](const std::string &, int64_t &mb) {
            mb = 500 * 1024;
            return svc::Error();
        };
        o.startCheckTask = false;
        m_disks = std::make_unique<archivist::storage::diskmanager::LocalDiskManager>(o);
        ASSERT_TRUE(m_disks->DoDiskCheck(m_tmp->path()).ok());
        ASSERT_EQ(m_unitdesk.start(), 0);
        ASSERT_TRUE(
            svc::database::OpenMysql(db.user(), db.password(), db.host(), db.port(), db.database(), 20, m_mysql).ok());
    }
    void TearDown() override
    {
        if (m_recorder) m_recorder->Stop();
        m_recorder.reset();
    }

    // This node's context on the pool and `redis` (service and payload
    // connections), with the unitdesk stand-in and the test master keys.
    std::shared_ptr<archivist::recorder::RecorderContext> nodeContext(qorv::test::RedisServer &redis)
    {
        auto ctx = std::make_shared<archivist::recorder::RecorderContext>();
        ctx->settings.lanAddr = "10.9.8.7";
        ctx->settings.wanAddr = "203.0.113.7";
        ctx->settings.listeningPort = 8090;
        ctx->settings.idcID = "idc-7";
        ctx->settings.unitdeskAddr = m_unitdesk.addr();
        ctx->db = m_mysql;
        ctx->serviceRedis = svc::database::ConnectRedis(redis.host(), redis.port(), redis.password());
        ctx->payloadRedis = svc::database::ConnectRedis(redis.host(), redis.port(), redis.password());
        ctx->updater = std::make_shared<archivist::storage::RowUpdater>();
        ctx->masterKeys = [] { return testMasterKeys(); };
        return ctx;
    }

    std::unique_ptr<qorv::test::TempDir> m_tmp;
    std::unique_ptr<archivist::storage::diskmanager::LocalDiskManager> m_disks;
    std::shared_ptr<svc::database::MysqlDB> m_mysql;
    UnitdeskURLs m_unitdesk;
    std::unique_ptr<archivist::recorder::Recorder> m_recorder;
};

}  // namespace archivist_test
