/*
 * Prepares the disks listed in a YAML file, spreads new recording directories over them by free
 * space, and removes the oldest day when space runs low. DoDiskCheck loads the disk table and
 * fills the balancer before it starts the task thread, so AllocateHdisk has weights to work with
 * once it returns. From then on each pass queries the disks, replaces the balancer's nodes and
 * decides whether to clean. The balancer has its own mutex, while the manager's mutex covers only
 * the stop flag. The disk table is read without a lock, which holds only as long as nothing
 * changes it after loading.
 */
#include "storage/local/diskmanager/disk_manager.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "config/service_config.h"
#include "log/log.h"

namespace fs = std::filesystem;

namespace archivist::storage::diskmanager {

namespace {

const char *kLoadTag = "[localDiskManager]loadHdisks";

// Accepts eight digits that form a plausible date, so other folders beside the day folders are
// never chosen for removal. The digit test comes first because std::stoi throws on text without a
// number, and the month is checked before it indexes the table. "20240431" is refused, since day
// 31 exceeds 30.
bool isDayName(const std::string &s)
{
    if (s.size() != 8) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    int y = std::stoi(s.substr(0, 4)), m = std::stoi(s.substr(4, 2)), d = std::stoi(s.substr(6, 2));
    if (y < 1970 || m < 1 || m > 12 || d < 1) return false;
    static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return d <= days[m - 1];
}

}  // namespace

Error StatvfsFreeMB(const std::string &mount, int64_t &freeMB)
{
    struct statvfs st {};
    if (statvfs(mount.c_str(), &st) != 0) return svc::Errorf("statfs %s: %s", mount.c_str(), strerror(errno));
    freeMB = (int64_t)(((unsigned long long)st.f_bavail * st.f_bsize) >> 20);
    return Error();
}

// Creates each prefix of the path in turn. For "/record/a" the first piece is empty and skipped,
// then "/record" and "/record/a" are made. EEXIST is accepted at each level, which also covers
// another process making the same directory, and the final check catches a plain file at the end
// of the path.
Error MakeDirs(const std::string &path)
{
    std::error_code ec;
    if (fs::is_directory(path, ec)) return Error();
    std::string cur;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos) next = path.size();
        cur = path.substr(0, next);
        pos = next + 1;
        if (cur.empty()) continue;
        if (mkdir(cur.c_str(), 0750) != 0 && errno != EEXIST)
            return svc::Errorf("MkdirAll %s return %s", path.c_str(), strerror(errno));
    }
    if (!fs::is_directory(path, ec)) return svc::Errorf("MkdirAll %s return not a directory", path.c_str());
    return Error();
}

// Clearing currentWeight restarts the rotation, so each status pass begins a new cycle.
void LoadBalancer::SetNodes(std::vector<LoadBalanceNode> nodes)
{
    std::lock_guard<std::mutex> g(m_mu);
    m_nodes = std::move(nodes);
    for (auto &n : m_nodes) n.currentWeight = 0;
}

// Each node gains its weight, the highest wins, and the winner pays back the total. With weights
// 300 for A and 100 for B, four calls give A, A, B, A and then both are back at 0. A tie goes to
// the earlier node, and if all weights are 0 the first node is still returned.
std::string LoadBalancer::SelectBest()
{
    std::lock_guard<std::mutex> g(m_mu);
    if (m_nodes.empty()) return "";
    int64_t total = 0;
    LoadBalanceNode *best = nullptr;
    for (auto &n : m_nodes) {
        n.currentWeight += n.Weight;
        total += n.Weight;
        if (!best || n.currentWeight > best->currentWeight) best = &n;
    }
    best->currentWeight -= total;
    return best->Name;
}

LocalDiskManager::LocalDiskManager(DiskManagerOptions options) : m_options(std::move(options))
{
    // A caller may pass empty functions in the options, and calling an empty std::function throws.
    if (!m_options.clock) m_options.clock = SystemNow;
    if (!m_options.freeSpace) m_options.freeSpace = StatvfsFreeMB;
    if (m_options.storageRootDir.empty()) m_options.storageRootDir = "/record";
}

LocalDiskManager::~LocalDiskManager() { Stop(); }

// May be called repeatedly, as the second join is skipped. It waits for a pass that is already
// under way, including a running removal. The flag is set under the mutex so that the task cannot
// miss the wake-up between testing it and going to sleep.
void LocalDiskManager::Stop()
{
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_stop = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

std::vector<hdiskNode> LocalDiskManager::Hdisks() const
{
    std::vector<hdiskNode> v;
    for (auto &[k, n] : m_hdisks) v.push_back(n);
    return v;
}

// The day is in local time, in the same YYYYMMDD form as the day folders, so the two can be
// compared as strings.
std::string LocalDiskManager::Today() const
{
    time_t t = std::chrono::system_clock::to_time_t(m_options.clock());
    struct tm tmv {};
    localtime_r(&t, &tmv);
    return svc::Sprintf("%04d%02d%02d", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday);
}

// Fills the disk table from the file. A bad entry, or a real file where the link should go, skips
// that disk; failing to make the disk's folder, the root or the link ends the load with an error.
Error LocalDiskManager::loadHdisks(const std::string &path)
{
    std::string text;
    Error err = svc::config::ReadWholeFile(path, text);
    if (err.failed()) {
        svc::log::Errorf("%s failed, please contact operater!, %s", "[localDiskManager]loadDiskConfig", err.c_str());
        return err;
    }
    struct Entry {
        std::string mount, node, serial;
    };
    // Entries are collected before any disk is touched, so a file that does not parse creates no
    // folders or links.
    std::vector<Entry> entries;
    m_minFreeGB = 100;
    try {
        YAML::Node root = YAML::Load(text);
        if (root["hdisk_min_free"]) m_minFreeGB = root["hdisk_min_free"].as<int64_t>();
        if (root["hdisks"]) {
            for (const auto &e : root["hdisks"]) {
                Entry en;
                if (e["mount"]) en.mount = e["mount"].as<std::string>();
                if (e["node"]) en.node = e["node"].as<std::string>();
                if (e["serial_num"]) en.serial = e["serial_num"].as<std::string>();
                entries.push_back(en);
            }
        }
    } catch (const std::exception &ex) {
        return svc::Errorf("parse %s: %s", path.c_str(), ex.what());
    }
    for (const auto &en : entries) {
        // The serial number names a folder and a link: it must be one plain
        // path component.
        if (!IsSafePathPart(en.serial) || en.mount.empty()) {
            svc::log::Errorf("%s failed, invalid hdisk entry mount %s serial %s", kLoadTag, en.mount.c_str(),
                             en.serial.c_str());
            continue;
        }
        hdiskNode n;
        n.MountPath = en.mount;
        n.DevNode = en.node;
        n.HdiskSerialNum = en.serial;
        n.SymlinkPath = m_options.storageRootDir + "/" + en.serial;
        std::string folder = en.mount + "/" + en.serial;
        err = MakeDirs(folder);
        if (err.failed()) {
            svc::log::Errorf("%s createFolder failed, %s %s", kLoadTag, folder.c_str(), err.c_str());
            return err;
        }
        err = MakeDirs(m_options.storageRootDir);
        if (err.failed()) return err;
        // The link: an old link is replaced; a real file or folder there is
        // someone else's and is left alone.
        struct stat st {};
        // lstat looks at the link itself; stat would follow it and report the target directory. A
        // dangling link is therefore found and replaced too.
        if (lstat(n.SymlinkPath.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) {
                svc::log::Errorf("%s failed, %s is not a symbolic link", kLoadTag, n.SymlinkPath.c_str());
                continue;
            }
            unlink(n.SymlinkPath.c_str());
        }
        if (symlink(folder.c_str(), n.SymlinkPath.c_str()) != 0) {
            err = svc::Errorf("%s Symlink failed, %s ---> %s, %s", kLoadTag, folder.c_str(), n.SymlinkPath.c_str(),
                              strerror(errno));
            svc::log::Errorf("%s", err.c_str());
            return err;
        }
        svc::log::Infof("%s, success %s ---> %s", kLoadTag, folder.c_str(), n.SymlinkPath.c_str());
        Error e1 = MakeDirs(folder + "/normal");
        if (e1.ok()) e1 = MakeDirs(folder + "/alarm");
        if (e1.failed()) {
            svc::log::Errorf("%s createFolder failed, %s %s", kLoadTag, folder.c_str(), e1.c_str());
            continue;
        }
        // Entered last, so the table holds only disks whose folder, link and both subfolders are
        // in place.
        m_hdisks[en.serial] = n;
    }
    if (m_hdisks.empty()) return Error::New("no valid disk");
    return Error();
}

Error LocalDiskManager::DoDiskCheck(const std::string &dir)
{
    // A second load would alter the table while the task and other callers read it without a lock.
    if (m_thread.joinable() || !m_hdisks.empty()) return Error::New("disk check already started");
    std::string path = dir + "/hdisk.yaml";
    svc::log::Infof("[localDiskManager]doDiskCheck start, hdisk config path %s", path.c_str());
    Error err = loadHdisks(path);
    if (err.failed()) {
        svc::log::Errorf("%s failed, %s", kLoadTag, err.c_str());
        return err;
    }
    // Run on the calling thread to fill the balancer. The result is ignored because cleaning is
    // left to the task, which makes its own pass as soon as it starts.
    CheckAllHdisksStatus();
    if (m_options.startCheckTask) m_thread = std::thread([this] { run(); });
    return Error();
}

void LocalDiskManager::run()
{
    std::unique_lock<std::mutex> lk(m_mu);
    while (!m_stop) {
        // The lock is released during the pass so that Stop can set the flag without waiting for
        // disk work. The wait below tests the flag first, so a stop requested during the pass ends
        // the loop at once.
        lk.unlock();
        if (CheckAllHdisksStatus()) DeleteOldestFiles();
        lk.lock();
        m_cv.wait_for(lk, m_options.checkInterval, [this] { return m_stop; });
    }
}

bool LocalDiskManager::CheckAllHdisksStatus()
{
    std::vector<LoadBalanceNode> nodes;
    bool answered = false;
    // Stays true until one disk is above the threshold. With a threshold of 100, a disk with
    // 103423 MiB free counts as 100 GiB and still asks for cleaning; 103424 MiB counts as 101 and
    // does not.
    bool need = true;
    for (const auto &[serial, n] : m_hdisks) {
        int64_t freeMB = 0;
        Error err = m_options.freeSpace(n.MountPath, freeMB);
        if (err.failed()) {
            svc::log::Warnf("[localDiskManager]getHdiskFreeSizeMB failed, %s", err.c_str());
            // A disk that did not answer is left out of the new node list, so it gets no
            // recordings until a later pass reaches it.
            continue;
        }
        answered = true;
        LoadBalanceNode node;
        node.Name = serial;
        node.Weight = freeMB / 1024;
        if (node.Weight > m_minFreeGB) need = false;
        nodes.push_back(node);
    }
    m_balancer.SetNodes(std::move(nodes));
    // A pass in which no disk answered knows nothing about free space.
    if (!answered) return false;
    if (need) svc::log::Infof("[localDiskManager]checkAllHdisksStatus, success, need clean");
    return need;
}

Error LocalDiskManager::AllocateHdisk(std::string &linkPath)
{
    linkPath.clear();
    std::string name = m_balancer.SelectBest();
    Error err;
    if (name.empty()) {
        err = Error::New("no disk can be used");
    } else {
        auto it = m_hdisks.find(name);
        if (it == m_hdisks.end())
            err = svc::Errorf("%s not found in hdisks", name.c_str());
        else
            linkPath = it->second.SymlinkPath;
    }
    if (err.failed()) svc::log::Warnf("%s failed, %s", "[localDiskManager]AllocateHdisk", err.c_str());
    return err;
}

// Searches the type folders of all disks, as the oldest day may be on only one of them.
// Fixed-width names sort by date, so "20240229" is less than "20240301", and today's and later
// days are passed over. A disk that cannot be opened adds nothing. Empty means no candidate.
std::string LocalDiskManager::findOldestDay() const
{
    std::string today = Today();
    std::string oldest;
    for (const auto &[serial, n] : m_hdisks) {
        std::error_code ec;
        for (const auto &type : fs::directory_iterator(n.SymlinkPath, ec)) {
            std::error_code ec2;
            if (!type.is_directory(ec2)) continue;
            for (const auto &day : fs::directory_iterator(type.path(), ec2)) {
                std::error_code ec3;
                std::string name = day.path().filename().string();
                if (!day.is_directory(ec3) || !isDayName(name) || name >= today) continue;
                if (oldest.empty() || name < oldest) oldest = name;
            }
        }
    }
    return oldest;
}

// Removes one day per call, so a disk set that is still short of space waits for the next pass.
void LocalDiskManager::DeleteOldestFiles()
{
    const char *tag = "[localDiskManager]deleteOldestFiles";
    std::string day = findOldestDay();
    if (day.empty()) {
        svc::log::Errorf("%s failed, not find oldest Folder", tag);
        return;
    }
    // Asked before anything is removed, so a refusal leaves all folders in place. Without a
    // callback the removal goes ahead.
    if (m_options.callbackOnDeleteOldestFiles) {
        Error err = m_options.callbackOnDeleteOldestFiles(day);
        if (err.failed()) {
            svc::log::Warnf("%s failed, %s", tag, err.c_str());
            return;
        }
    }
    for (const auto &[serial, n] : m_hdisks) {
        std::error_code ec;
        for (const auto &type : fs::directory_iterator(n.SymlinkPath, ec)) {
            std::error_code ec2;
            if (!type.is_directory(ec2)) continue;
            std::string path = type.path().string() + "/" + day;
            if (!fs::exists(path, ec2)) continue;
            fs::remove_all(path, ec2);
            // A failed removal is logged and the loop goes on with the other folders.
            if (ec2)
                svc::log::Warnf("%s failed, path %s %s", tag, path.c_str(), ec2.message().c_str());
            else
                svc::log::Infof("%s %s success", tag, path.c_str());
        }
    }
}

std::optional<bool> LocalDiskManager::HasRoomFor(int64_t bytes) const
{
    bool answered = false;
    for (const auto &kv : m_hdisks) {
        int64_t freeMB = 0;
        if (m_options.freeSpace(kv.second.MountPath, freeMB).failed()) continue;
        answered = true;
        // The request is rounded up to whole MiB: 1 byte needs 1 MiB free, and 1048577 bytes need
        // 2. The first disk with enough room ends the search.
        if (freeMB >= 0 && freeMB >= (bytes + (1 << 20) - 1) >> 20) return true;
    }
    if (!answered) return std::nullopt;
    return false;
}

// Keyed by mount path, unlike the disk table, which is keyed by serial number. One failing disk
// empties the map and fails the call, so callers do not see partial figures.
Error LocalDiskManager::GetAllHdiskStats(std::map<std::string, HdiskStats> &out) const
{
    out.clear();
    for (const auto &[serial, n] : m_hdisks) {
        struct statvfs st {};
        if (statvfs(n.MountPath.c_str(), &st) != 0) {
            Error err = Error::New(strerror(errno));
            svc::log::Errorf("%s failed, %s, %s", "[localDiskManager]GetAllHdiskStats", n.MountPath.c_str(),
                             err.c_str());
            out.clear();
            return err;
        }
        HdiskStats s;
        s.TotalSize = (int64_t)(((unsigned long long)st.f_blocks * st.f_frsize) >> 20);
        s.AvailSize = (int64_t)(((unsigned long long)st.f_bavail * st.f_frsize) >> 20);
        s.FreeSize = (int64_t)(((unsigned long long)st.f_bfree * st.f_frsize) >> 20);
        out[n.MountPath] = s;
    }
    return Error();
}

}  // namespace archivist::storage::diskmanager
