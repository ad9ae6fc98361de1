// The protocol-neutral model of a network video device that callers of the
// ONVIF library work through: the device handle NvcDevice with its
// channels (NvcChannel, soap/channel.h) and its identity, event, user,
// network, log and maintenance objects, the search result set NvcSearch,
// and the profile records a device keeps per channel.  Every operation has
// a default; one that a device class does not replace answers -3 (not
// supported) or an empty value, never a success it did not earn.
//
// Ownership: a device owns its channels and objects and deletes them
// through their virtual destructors; deleted pointers are set to null.
// Threads: one thread drives a device at a time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "soap/channel.h"
#include "soap/tan.h"
#include "soap/tev.h"

constexpr int kDeviceMaxChannels = 128;
// User names and passwords are kept whole: fields as wide as the target
// record's; a longer one is refused, never cut.
constexpr int kCredentialSize = 64;

struct StreamProfiles {
    int stream = 0;
    std::string profileToken;
    std::string videoEncoderToken;
    std::string audioEncoderToken;
    int sourceConfNumber = 0;
};

struct ChannelProfiles {
    int channel = 0;
    std::string videoSourceToken;
    std::string profileToken;
    std::string configToken;
    std::string audioToken;
    std::string name;
    std::vector<StreamProfiles> streams;
};

// A device clock as the identity object holds it.
struct SystemTime {
    // The device's own wall clock, in the zone below.
    int year, month, day, hour, minute, second;
    float timeZone;  // hours east of UTC (8 for UTC+8, -3.5 for UTC-3:30)
    int ntp;         // non-zero when the device takes its time from NTP
    char ntpServer[64];
    int daylightSavings;
};

// One network interface.
struct Network_t {
    char name[12];
    int dhcp;
    char ip[16];
    char mask[16];
    char gateway[16];
    char mac[20];
};

class NvcInfo {
public:
    NvcInfo();
    virtual ~NvcInfo() = default;
    virtual const char *getName() { return m_name; }
    virtual int setName(const char *) { return NVCERR_FUNC_NOT_SUPPORT; }
    virtual const SystemTime *getTime() { return &m_time; }
    virtual int setTime(const SystemTime *, bool) { return NVCERR_FUNC_NOT_SUPPORT; }
    const char *getFirmware() const { return m_firmware; }
    const char *getHardware() const { return m_hardware; }
    const char *getManufacture() const { return m_manufacturer; }
    const char *getModel() const { return m_model; }
    const char *getSn() const { return m_serial; }
    const char *getIpaddr() const { return m_ip; }
    const char *getServiceAddr() const { return m_serviceAddr; }

protected:
    char m_type[32];
    char m_hardware[128];
    char m_name[128];
    char m_serial[32];
    char m_firmware[32];
    char m_manufacturer[32];
    char m_model[32];
    SystemTime m_time;
    char m_ip[32];
    char m_serviceAddr[128];
};

class NvcEvent {
public:
    virtual ~NvcEvent() = default;
    virtual const NvcMDetect_t *getMDetect() { return nullptr; }
    virtual int setMDetect(const NvcMDetect_t *) { return NVCERR_FUNC_NOT_SUPPORT; }
    virtual int Subscribe(const char *, std::string &) { return NVCERR_FUNC_NOT_SUPPORT; }
    virtual int Unsubscribe(const char *) { return NVCERR_FUNC_NOT_SUPPORT; }
    virtual int Renew(const char *) { return NVCERR_FUNC_NOT_SUPPORT; }
    virtual int SetSynchronizationPoint(const char *) { return NVCERR_FUNC_NOT_SUPPORT; }
    virtual int CreatePullPointSubscribe(std::string &) { return NVCERR_FUNC_NOT_SUPPORT; }
    virtual int PullMessages(const char *, Brakmont::Kirnet::CAsyncHttpClient *, Brakmont::Kirnet::AsyncHttpCallback &,
                             std::string)
    {
        return NVCERR_FUNC_NOT_SUPPORT;
    }
    virtual int HandlerAlarmInfo(const std::string &, std::vector<AlarmInfo_t> &) { return NVCERR_FUNC_NOT_SUPPORT; }

protected:
    NvcMDetect_t m_md{};
};

class NvcMaintenance {
public:
    virtual ~NvcMaintenance() = default;
    virtual int backup(const char *) { return NVCERR_FUNC_NOT_SUPPORT; }
    virtual int restore(const char *) { return NVCERR_FUNC_NOT_SUPPORT; }
    virtual int factory_default(bool) { return NVCERR_FUNC_NOT_SUPPORT; }
    virtual int reboot() { return NVCERR_FUNC_NOT_SUPPORT; }
    virtual int upgrade_start(const char *) { return NVCERR_FUNC_NOT_SUPPORT; }
    virtual int upgrade_get_progress() { return 0; }
    virtual int upgrade_status() { return 2; }
    virtual int upgrade_err() { return 0; }
    virtual int upgrade_cancel() { return NVCERR_FUNC_NOT_SUPPORT; }
};

class NvcNetwork {
public:
    NvcNetwork();
    virtual ~NvcNetwork() = default;
    virtual int getNetworkCnt() { return m_count; }
    virtual const Network_t *getNetwork(int index) { return index >= 0 && index < m_count ? &m_net : nullptr; }
    virtual int setNetwork(int, const Network_t *) { return NVCERR_FUNC_NOT_SUPPORT; }
    // Copies the first two DNS servers into the non-null buffers (16 bytes).
    virtual int getDns(char *first, char *second);
    virtual int setDns(const char *first, const char *second);
    virtual int setDns(bool, const char *, const char *) { return NVCERR_FUNC_NOT_SUPPORT; }
    virtual int reboot_system() { return NVCERR_FUNC_NOT_SUPPORT; }

protected:
    int m_count = 0;
    Network_t m_net{};
    char m_token[32] = {0};
    int m_mtu = 0;
    char m_dns[4][16] = {};
};

class NvcLog {
public:
    virtual ~NvcLog() = default;
};

// ONVIF user levels.
enum UserPower_e { USER_ADMIN = 0, USER_OPERATOR = 1, USER_USER = 2, USER_ANONYMOUS = 3 };

struct NvcUserRecord {
    char name[kCredentialSize];
    char password[kCredentialSize];
    int level;
};

class NvcUser {
public:
    NvcUser();
    virtual ~NvcUser() = default;
    virtual int getCnt() { return m_count; }
    virtual int add(const char *, const char *, UserPower_e) { return NVCERR_FUNC_NOT_SUPPORT; }
    virtual int del(const char *) { return NVCERR_FUNC_NOT_SUPPORT; }
    virtual int modify(const char *, const char *, UserPower_e) { return NVCERR_FUNC_NOT_SUPPORT; }
    const NvcUserRecord *get(int index) const { return index >= 0 && index < m_count ? &m_users[index] : nullptr; }
    // Index of the first record named `name`; -7 without one.
    int getIndex(const char *name) const;

protected:
    int m_count = 0;
    NvcUserRecord m_users[32];
};

// One device found by a search.
struct SearchedDevInfo_t {
    char host[16];
    int port;
    char path[64];
    char mac[20];
    char name[64];  // as wide as the discovery record's: names are not cut
    char hardware[64];
    int ownBrand;
};

class NvcDevice;

class NvcSearch {
public:
    virtual ~NvcSearch() = default;
    virtual SearchedDevInfo_t *getSearchedDevInfo(int, SearchedDevInfo_t *info) { return info; }
    virtual int search(int, const char *, const char *, int) { return NVCERR_FUNC_NOT_SUPPORT; }
    virtual NvcDevice *createDevice(int) { return nullptr; }
    int getCnt() const { return m_count; }

protected:
    int m_count = 0;
};

// Capability slots of NvcDevice::getCapabilities().
enum {
    CAP_ANALYTICS_RULES = 0,
    CAP_DEVICE,
    CAP_EVENTS,
    CAP_IMAGING,
    CAP_MEDIA,
    CAP_PTZ,
    CAP_RECORDING,
    CAP_COUNT
};

class NvcDevice {
public:
    NvcDevice();
    virtual ~NvcDevice();
    NvcDevice(const NvcDevice &) = delete;
    NvcDevice &operator=(const NvcDevice &) = delete;

    virtual NvcInfo *getInfo() { return m_info; }
    // Placeholder device with one channel and default objects: -3, as it
    // has no protocol to reach anything with.
    virtual int connect(const char *user, const char *password, int flag);
    virtual int subscribe(const char *consumer, std::string &out);
    virtual int Unsubscribe(const char *reference);
    virtual int disconnect();
    virtual const int *getCapabilities() { return m_cap; }

    NvcChannel *getChannel(int index) const;
    int getChannelCnt() const { return m_channelCnt; }
    NvcEvent *getEvent() const { return m_event; }
    NvcMaintenance *getMaintenance() const { return m_maintenance; }
    NvcNetwork *getNetwork() const { return m_network; }
    NvcUser *getUser() const { return m_user; }
    NvcAnalytics *getAnalytics() const { return m_analytics; }
    const char *getName() const { return m_userName; }
    const char *getPasswd() const { return m_password; }
    const char *getProtocol() const { return m_protocol; }
    // Channel numbers of the profile map, ascending; room for `max` entries.
    int getOnlineChannels(int *out, int *count, int max = kDeviceMaxChannels) const;
    // Channel names of the profile map (256-byte slots), ascending.
    int OnlineChannelsName(char (*names)[256], int *count, int max = kDeviceMaxChannels) const;
    const std::map<int, ChannelProfiles> &profiles() const { return m_profiles; }

protected:
    // Stores both, or neither when one does not fit whole (-4).
    int storeCredentials(const char *user, const char *password);

    NvcInfo *m_info = nullptr;
    int m_channelCnt = 0;
    NvcChannel *m_channels[kDeviceMaxChannels] = {};
    NvcUser *m_user = nullptr;
    NvcNetwork *m_network = nullptr;
    NvcLog *m_log = nullptr;
    NvcMaintenance *m_maintenance = nullptr;
    char m_userName[kCredentialSize] = {0};
    char m_password[kCredentialSize] = {0};
    char m_protocol[32] = {0};
    int m_cap[CAP_COUNT] = {};
    NvcEvent *m_event = nullptr;
    NvcAnalytics *m_analytics = nullptr;
    int m_connectTid = 0;
    std::map<int, ChannelProfiles> m_profiles;
};

// Sets the library's log stream (null: no log).
int Nvc_Init(FILE *log);
