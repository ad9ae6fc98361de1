// The recording disks ("hdisks") of a node that stores recordings locally.
//
// "hdisk.yaml" beside the configuration file lists the disks (mount path,
// device node, serial number) and the free space in GiB below which the
// oldest day is cleaned (`hdisk_min_free`, 100 by default).  Each disk gets
// its folder M/S with "normal" and "alarm" below it and a symbolic link
// root/S to it (root is "/record" unless set).  New recording directories go
// to the disk chosen by smooth weighted round-robin over the disks' free
// GiB; a check every 60 s refreshes the weights and, when no disk that
// answered has more than the threshold, removes the oldest day folder (of
// every record type, the same day the recorder's row deletion covers) from
// every disk, once the delete-oldest callback agreed.  Today's folder is
// never removed, a pass in which no disk answered removes nothing, and only
// folders named by a valid date count as days.
//
// Folders are made 0750.
//
// Threads: DoDiskCheck runs once on the starting thread; then the check
// task (one thread owned by the manager) writes the balancer, and any task
// may call AllocateHdisk and GetAllHdiskStats.  The disk table does not
// change after DoDiskCheck.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "storage/storage.h"

namespace archivist::storage::diskmanager {

struct LoadBalanceNode {
    std::string Name;
    int64_t Weight = 0;
    int64_t currentWeight = 0;
};

// Smooth weighted round-robin.  Threads: any; one mutex.
class LoadBalancer {
public:
    void SetNodes(std::vector<LoadBalanceNode> nodes);
    // The chosen node's name, "" when there is none.
    std::string SelectBest();

private:
    std::mutex m_mu;
    std::vector<LoadBalanceNode> m_nodes;
};

struct hdiskNode {
    std::string MountPath;
    std::string DevNode;
    std::string HdiskSerialNum;
    std::string SymlinkPath;
    bool Valid = true;
};

struct HdiskStats {
    int64_t TotalSize = 0;  // MiB
    int64_t AvailSize = 0;
    int64_t FreeSize = 0;
};

// Free MiB of a mount path (blocks available to unprivileged users).
using FreeSpaceQuery = std::function<Error(const std::string &mount, int64_t &freeMB)>;
Error StatvfsFreeMB(const std::string &mount, int64_t &freeMB);

struct DiskManagerOptions {
    std::string storageRootDir = "/record";
    Clock clock = SystemNow;
    FreeSpaceQuery freeSpace = StatvfsFreeMB;
    // Called with the day folder ("YYYYMMDD") about to be removed; an error
    // cancels the removal.
    std::function<Error(const std::string &day)> callbackOnDeleteOldestFiles;
    std::chrono::milliseconds checkInterval{60000};
    // false: no check task; the owner runs the passes (tests).
    bool startCheckTask = true;
};

class LocalDiskManager {
public:
    explicit LocalDiskManager(DiskManagerOptions options = DiskManagerOptions());
    ~LocalDiskManager();
    LocalDiskManager(const LocalDiskManager &) = delete;
    LocalDiskManager &operator=(const LocalDiskManager &) = delete;

    // Loads dir + "/hdisk.yaml", prepares the disks, runs one status pass
    // and starts the check task.
    Error DoDiskCheck(const std::string &dir);
    // Stops the check task (also done by the destructor).
    void Stop();

    // The link path of the disk for the next recording directory.
    Error AllocateHdisk(std::string &linkPath);
    Error GetAllHdiskStats(std::map<std::string, HdiskStats> &out) const;
    // Whether some disk has `bytes` free now (one free-space query per
    // disk); none when no disk answered.
    std::optional<bool> HasRoomFor(int64_t bytes) const;

    // One status pass: refreshes the balancer; true when cleaning is due.
    bool CheckAllHdisksStatus();
    // Removes the oldest day (see the file comment).
    void DeleteOldestFiles();

    const std::string &StorageRoot() const { return m_options.storageRootDir; }
    int64_t HdiskMinFree() const { return m_minFreeGB; }
    std::vector<hdiskNode> Hdisks() const;
    std::string Today() const;

private:
    Error loadHdisks(const std::string &path);
    std::string findOldestDay() const;
    void run();

    DiskManagerOptions m_options;
    int64_t m_minFreeGB = 100;
    std::map<std::string, hdiskNode> m_hdisks;
    LoadBalancer m_balancer;

    std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_stop = false;
    std::thread m_thread;
};

// mkdir -p with mode 0750 for what is made; an existing directory is fine.
Error MakeDirs(const std::string &path);

}  // namespace archivist::storage::diskmanager
