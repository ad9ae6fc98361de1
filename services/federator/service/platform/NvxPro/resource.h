// Mirroring of a vendor platform's resources: its domains, the device
// groups of each domain and the camera list (read page by page) become this
// system's organisations and devices, with ids of their own (a camera's
// device id is the platform id, "_" and the lower-case hex MD5 of its
// camera code), published in batches as resource notices on MQ and kept
// as device records in Redis and in the platform's device table.
//
// Answers of the platform are read leniently (keys without regard to
// letter case); a value of the wrong kind fails the answer.  A failed
// camera page is asked again a bounded number of times and then skipped;
// several skipped pages in a row end the listing, so that a platform that
// stops answering cannot keep it going for ever; a listing holds at most
// 200,000 cameras.
//
// Threads: PlatformResources locks its own tables; one mirroring runs per
// platform at a time (the resource task id guards it).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "wrapper/open_api_wrapper.h"

namespace federator::nvxpro {

struct DomainRoute {
    int64_t domaintype = 0, isAgent = 0;
    std::string domainCode, domainName;
    int64_t ipType = 0;
    std::string ip;
    int64_t domainPort = 0;
    std::string superDomain;
    int64_t isLocalDomain = 0, isProgressionTransmit = 0;
    std::string reserve;
};

struct DeviceGroup {
    std::string groupCode, groupName, parentGroupCode, domainCode;
    int64_t isExDomain = 0;
};

// The fields of a camera this system uses.
struct CameraBrief {
    std::string code, name, deviceGroupCode, domainCode;
    int64_t type = 0, status = 0;
};

// The organisation and device records of the notices (both drivers').
using OrgInfo = driver::PlatformOrgInfo;
using DeviceRecord = driver::PlatformDeviceInfo;
using driver::ToJSON;

// ---- the platform's resource routes ----

Error GetDomainRouteList(OpenAPIWrapper &w, int64_t task, std::vector<DomainRoute> &out);
// The domain code is escaped in the path.
Error GetDeviceGroupInfos(OpenAPIWrapper &w, int64_t task, const std::string &domainCode,
                          std::vector<DeviceGroup> &out);

struct PagingOptions {
    int64_t perQuery = 0;        // nvxpro.per_query_devices_num; below 2 fails
    int pageAttempts = 3;        // tries of one page before it is skipped
    int maxSkippedInRow = 3;     // skipped pages in a row that end the listing
    int pageSeconds = 30;        // one page's time, its attempts included
};
// Every camera, pages of perQuery from index 1 until a page reaches the
// total or brings no camera not listed yet (a camera given twice is kept
// once).  "per_query_devices_num need > 1"; "too many failed pages".
Error GetDeviceList(OpenAPIWrapper &w, int64_t task, const PagingOptions &o, std::vector<CameraBrief> &out,
                    int64_t &total);

// ---- the listing ----

struct DomainGroups {
    DomainRoute route;
    std::vector<DeviceGroup> groups;
};

struct Listing {
    std::vector<OrgInfo> orgs;
    std::vector<DeviceRecord> devices;
    std::vector<std::pair<std::string, std::string>> digests;  // digest, camera code
};

// Organisations of the kept domains (the domain first, then its groups)
// and one device per camera in list order, with this system's ids.
Listing BuildListing(const std::string &platformID, const std::vector<DomainGroups> &domains,
                     const std::vector<CameraBrief> &cameras);
// A device whose parent is no organisation of the listing hangs under the
// platform.
void FixDeviceParents(const std::string &platformID, Listing &l);

struct NoticeHeader {
    std::string taskID, platformID, platformName;
};
// The notices of one list: ceil(n / batch) messages of `listKey` entries
// (none for an empty list).
std::vector<nlohmann::ordered_json> BatchNotices(const std::string &method, const NoticeHeader &h,
                                                 const char *listKey, const std::vector<nlohmann::ordered_json> &entries,
                                                 size_t batch);
nlohmann::ordered_json FinishNotice(const NoticeHeader &h);

// The text after the last "#" of a camera code ("" without one).
std::string DomainCodeOfCamera(const std::string &cameraCode);

// ---- one platform's mirror ----

// What the mirror needs of the gateway.
class ResourceSink {
public:
    virtual ~ResourceSink() = default;
    // One resource notice (routing key platform.status.platform_resource_notice).
    virtual Error PublishResourceNotice(const nlohmann::ordered_json &payload) = 0;
    virtual Error AddDevice(const std::string &deviceID, int64_t status) = 0;
    virtual Error DeleteDevice(const std::string &deviceID) = 0;
    virtual Error SetDeviceStatus(const std::string &deviceID, int64_t status) = 0;
    virtual void RunTask(std::function<void()> fn) = 0;
    virtual void SleepMs(int64_t ms) = 0;
};

struct ResourceSettings {
    PagingOptions paging;
    int64_t batch = 100;      // service_param.orgs_tree_single_send_num
    int64_t pauseMs = 0;      // service_param.orgs_tree_send_interval
};

class PlatformResources : public std::enable_shared_from_this<PlatformResources> {
public:
    // `owner` keeps `wrapper` alive as long as the mirror (and a mirroring
    // under way); `sink` outlives it.
    PlatformResources(OpenAPIWrapper &wrapper, ResourceSink &sink, ResourceSettings s,
                      std::shared_ptr<void> owner = nullptr);

    // Starts the mirroring of `resourceTask` in a task of its own; the
    // running task's id again succeeds without effect; another while one
    // runs fails with "task busy".
    Error UpdatePlatformResource(int64_t task, const NoticeHeader &h);
    // Reads domains, groups and cameras and records the digests.
    Error getOrgansAndDevices(int64_t task, const std::string &platformID, Listing &out);
    void addDevice(int64_t task, const DeviceRecord &d);
    void delDevice(int64_t task, const std::string &deviceID);
    void setDeviceStatus(int64_t task, const std::string &platformID, const std::string &deviceID, int64_t status);
    // Every device of the table marked offline in Redis and the table
    // cleared (the platform was removed or lost its login).
    void clearDevices(int64_t task);
    bool findDevice(const std::string &platformID, const std::string &digest, DeviceRecord &out) const;
    std::string CameraCodeOf(const std::string &digest) const;
    // The code table as the platform's events change it: an entry entered
    // (an existing one overwritten), the digest of a camera code (searched
    // by value; empty when absent), an entry removed.
    void EnterCode(const std::string &digest, const std::string &code);
    std::string DigestOfCode(const std::string &code) const;
    void EraseDigest(const std::string &digest);
    // Whether the platform's domain table holds `code`.
    bool HasDomain(const std::string &code);
    // The route of domain `code` when the table holds it.
    bool DomainRouteOf(const std::string &code, DomainRoute &out);
    std::vector<std::string> DomainCodes();
    std::string RunningTask() const;
    size_t DeviceCount() const;

private:
    void updateResource(int64_t task, NoticeHeader h);
    void sendBatches(int64_t task, const NoticeHeader &h, const char *method, const char *listKey,
                     const std::vector<nlohmann::ordered_json> &entries);

    std::shared_ptr<void> m_owner;
    OpenAPIWrapper &m_wrapper;
    ResourceSink &m_sink;
    ResourceSettings m_settings;
    mutable std::shared_mutex m_lock;
    std::string m_taskID;
    std::map<std::string, std::string> m_devicesIDMap;  // digest -> camera code
    std::map<std::string, DeviceRecord> m_devices;      // device id -> record
    std::mutex m_mtxDomainCodes;
    std::map<std::string, DomainRoute> m_domainCodes;
};

}  // namespace federator::nvxpro
