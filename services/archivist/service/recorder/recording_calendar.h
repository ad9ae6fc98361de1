// Month calendars of a device channel's recordings, deletion of recording
// rows by device or channel, the deletion of a cleaned day's local rows,
// and the free-space check asked before a splice task.
//
// Threads: plain functions over the shared MySQL pool and the disk
// manager's read-only disk table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "database/mysql.h"
#include "utils/error.h"

namespace archivist::storage::diskmanager {
class LocalDiskManager;
}

namespace archivist::recorder {

using svc::Error;

struct DeleteRecordFilesChannel {
    std::string DeviceID;
    int64_t ChannelID = 0;
};

// 31 characters, "1" for each day of the month on which a recording of the
// channel (of recordType when not empty) with both files non-empty runs.
Error QueryCalendarMask(svc::database::MysqlDB &db, const std::string &deviceID, const std::string &channelID,
                        const std::string &recordType, int64_t year, int64_t month, std::string &mask);

// Deletes the rows of every listed device and of every listed channel in one
// statement; both lists empty: nothing.  Files stay where they are.
Error DeleteRecordFiles(svc::database::MysqlDB &db, const std::vector<std::string> &deviceIDs,
                        const std::vector<DeleteRecordFilesChannel> &channels);

// The disk manager's delete-oldest-files callback: deletes this node's local
// rows (archivist_recording, then archivist_alarm_mix) that started before
// the last second of the day folder `day` ("YYYYMMDD").
Error deleteLocalRecordFilesFromDatabaseByDate(svc::database::MysqlDB &db, const std::string &lanAddr,
                                               const std::string &day);

// True unless the provider is "local" and no disk's free share (whole
// percent) exceeds `percentage`; a disk of total size 0 counts as full.
Error CheckHdiskHasSufficientDiskSpace(const std::string &provider, storage::diskmanager::LocalDiskManager *disks,
                                       int64_t percentage, bool &sufficient);

}  // namespace archivist::recorder
