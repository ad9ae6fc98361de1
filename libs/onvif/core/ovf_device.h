// The ONVIF device handle: logs in with a UsernameToken digest on every
// request, learns the device's services and their addresses from
// GetCapabilities (rewriting addresses that name another IPv4 host than the
// one the device is reached at, so a camera behind address translation
// stays reachable), reads its identity, and builds its channels and
// streams from its Media 2 profiles, else its Media profiles.
//
// Results of connect: 0 connected, -12 credentials refused, -4 a user name
// or password longer than the device record takes (refused, not cut), -11
// unreachable, other negative codes for other failures.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/nvc_device.h"
#include "core/ovf_stream.h"

// The identity object: device information read at construction.
class OvfNvcInfo : public NvcInfo {
public:
    OvfNvcInfo(ovfTargetInfo_s *target, const char *device_addr);
    // 0 when the device answered GetDeviceInformation.
    int readResult() const { return m_read; }

    // The name from the device's name scope; null when unreadable.
    const char *getName() override;
    // Replaces the name scope (percent-encoded), keeping every other
    // configurable scope.
    int setName(const char *name) override;
    // The device's clock in its own zone (read from its UTC time), with its
    // NTP server; null when unreadable.
    const SystemTime *getTime() override;
    // The record's date and time are taken in the record's own zone.
    int setTime(const SystemTime *t, bool set_date_time) override;

private:
    int m_read = -1;
    ovfTargetInfo_s *m_target = nullptr;
};

// Reboot; the other maintenance operations answer as the base does
// (not supported), factory default included: the device call is not built.
class OvfNvcMaintenance : public NvcMaintenance {
public:
    OvfNvcMaintenance(ovfTargetInfo_s *target, const char *device_addr);
    int reboot() override;

private:
    ovfTargetInfo_s *m_target;
    char m_addr[128];
};

// The first network interface with the default gateway, DNS servers and
// reboot.
class OvfNvcNetwork : public NvcNetwork {
public:
    OvfNvcNetwork(ovfTargetInfo_s *target, const char *device_addr);
    // Reads the first interface and the default gateway: 1 (0 when the
    // device lists none), -1 without context, or a converted code.
    int getNetworkCnt() override;
    // Index 0 only; the name must be the stored interface's.  An identical
    // record sends nothing.
    int setNetwork(int index, const Network_t *net) override;
    int getDns(char *first, char *second) override;
    using NvcNetwork::setDns;
    int setDns(bool from_dhcp, const char *first, const char *second) override;
    int reboot_system() override;

private:
    ovfTargetInfo_s *m_target;
    char m_addr[128];
};

// The device's user accounts.  The device-service requests for them are
// not built, so nothing here can read or change an account: every
// operation answers -3 (not supported) instead of a success it did not
// earn; a null name, or a name or password longer than the records take,
// is refused first (-4).
class OvfNvcUser : public NvcUser {
public:
    OvfNvcUser(ovfTargetInfo_s *target, const char *device_addr);
    int getCnt() override;
    int add(const char *name, const char *password, UserPower_e level) override;
    int del(const char *name) override;
    int modify(const char *name, const char *password, UserPower_e level) override;

private:
    std::string m_addr;
};

// The POSIX zone text written to a device for a zone in hours east of UTC
// ("CST-8:00:00" for 8, "PKT-5:30:00" for 5.5).
std::string ovf_tz_text(float zone);

class OvfNvcDevice : public NvcDevice {
public:
    explicit OvfNvcDevice(const ovfTargetInfo_s *target);
    ~OvfNvcDevice() override;

    NvcInfo *getInfo() override;
    int connect(const char *user, const char *password, int pre_connect) override;
    const int *getCapabilities() override;

    int setupServiceUrl(const char *address, const char *service_url);
    int buildCapabilities();
    int correct_XAddr_for_capabilities(const char *xaddr, char *out, int size);

    const ovfTargetInfo_s &target() const { return m_target; }
    const std::string &deviceAddr() const { return m_xaddrDevice; }
    const std::string &eventsAddr() const { return m_xaddrEvents; }
    const std::string &imagingAddr() const { return m_xaddrImaging; }
    const std::string &mediaAddr() const { return m_xaddrMedia; }
    const std::string &analyticsAddr() const { return m_xaddrAnalytics; }
    const std::string &ptzAddr() const { return m_xaddrPtz; }
    const std::string &searchAddr() const { return m_xaddrSearch; }
    const std::string &replayAddr() const { return m_xaddrReplay; }

private:
    // Reads the device's clock again: true when it moved since the last
    // reading (a refused token is then worth another try).
    bool clockMovedSinceRead();
    // Vendor hook by the upper-cased manufacturer; -1: nothing to do.
    int mediaProfileParseVendor(const std::string &manufacturer);
    int media2ProfileParse();
    int mediaProfileParse(int flag);
    // One channel per distinct video source, its streams in profile order.
    struct ProfileIn {
        std::string name, token, vsConfToken, sourceToken, vencToken, aencToken;
        int replyIndex = 0;  // the profile's place in the device's reply
    };
    // The Media 2 profiles: one channel per video source; a device of two
    // or three sources is one camera whose streams all go to channel 0.
    int buildMedia2Channels(const std::vector<ProfileIn> &in);
    // The recorders' variant: `sources` are the device's video sources in
    // its order, each a channel (one without profiles as a placeholder);
    // stream numbers count over all profiles, encoders over Media 2.
    int buildChannels(const std::vector<ProfileIn> &in, const std::vector<std::string> &sources);
    // Channels and streams of the Media profiles by their names (main and
    // sub streams), else grouped by video source configuration.
    int buildNamedChannels(const std::vector<ProfileIn> &in);
    // The channel objects of a profile map (streams in their order, each
    // with its Media encoder object).
    int buildChannelsFrom(const std::map<int, ChannelProfiles> &channels);
    // Recorders numbering channels by their video sources (DAHUA, UNIVIEW).
    int mediaProfileParseUniview();
    void dropChannels();

    std::string m_vsTokenList[kDeviceMaxChannels];
    ovfTargetInfo_s m_target;
    std::string m_xaddrDevice, m_xaddrEvents, m_xaddrImaging, m_xaddrMedia, m_xaddrAnalytics, m_xaddrPtz,
        m_xaddrSearch, m_xaddrReplay;
};

// Makes writes to closed sockets fail instead of ending the process.
int OvfNvc_Init();
