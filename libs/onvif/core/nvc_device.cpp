#include "core/nvc_device.h"

#include <cstring>

NvcInfo::NvcInfo()
{
    memset(m_type, 0, sizeof m_type);
    memset(m_hardware, 0, sizeof m_hardware);
    memset(m_name, 0, sizeof m_name);
    memset(m_serial, 0, sizeof m_serial);
    memset(m_firmware, 0, sizeof m_firmware);
    memset(m_manufacturer, 0, sizeof m_manufacturer);
    memset(m_model, 0, sizeof m_model);
    memset(&m_time, 0, sizeof m_time);
    memset(m_ip, 0, sizeof m_ip);
    memset(m_serviceAddr, 0, sizeof m_serviceAddr);
}

NvcNetwork::NvcNetwork() = default;

int NvcNetwork::getDns(char *first, char *second)
{
    if (first) memcpy(first, m_dns[0], sizeof m_dns[0]);
    if (second) memcpy(second, m_dns[1], sizeof m_dns[1]);
    return 0;
}

int NvcNetwork::setDns(const char *first, const char *second)
{
    const Network_t *n = getNetwork(0);
    return setDns(n ? n->dhcp != 0 : false, first, second);
}

NvcUser::NvcUser()
{
    memset(m_users, 0, sizeof m_users);
}

int NvcUser::getIndex(const char *name) const
{
    if (!name) return NVCERR_NO_ASSIGNED_RESOURCE;
    for (int i = 0; i < m_count; ++i)
        if (strcmp(m_users[i].name, name) == 0) return i;
    return NVCERR_NO_ASSIGNED_RESOURCE;
}

NvcDevice::NvcDevice() = default;

NvcDevice::~NvcDevice()
{
    // The device owns its channels: a handle deleted while connected
    // leaves nothing behind.
    for (NvcChannel *&c : m_channels) {
        delete c;
        c = nullptr;
    }
    delete m_info;
    delete m_user;
    delete m_network;
    delete m_log;
    delete m_maintenance;
    delete m_event;
    delete m_analytics;
    m_profiles.clear();
}

int NvcDevice::storeCredentials(const char *user, const char *password)
{
    const char *p = password ? password : "";
    if (strlen(user) >= sizeof m_userName || strlen(p) >= sizeof m_password) {
        ZKLOG("user name or password longer than %zu characters: refused\n", sizeof m_userName - 1);
        return NVCERR_BADPARAM;
    }
    snprintf(m_userName, sizeof m_userName, "%s", user);
    snprintf(m_password, sizeof m_password, "%s", p);
    return 0;
}

int NvcDevice::connect(const char *user, const char *password, int)
{
    disconnect();
    if (user && storeCredentials(user, password) != 0) return NVCERR_BADPARAM;
    m_info = new NvcInfo();
    m_channels[0] = new NvcChannel(nullptr);
    m_channelCnt = 1;
    m_user = new NvcUser();
    m_event = new NvcEvent();
    m_analytics = new NvcAnalytics();
    m_network = new NvcNetwork();
    m_log = new NvcLog();
    m_maintenance = new NvcMaintenance();
    return NVCERR_FUNC_NOT_SUPPORT;
}

int NvcDevice::subscribe(const char *consumer, std::string &out)
{
    if (m_event) m_event->Subscribe(consumer, out);
    return 0;
}

int NvcDevice::Unsubscribe(const char *reference)
{
    if (m_event) m_event->Unsubscribe(reference);
    return 0;
}

int NvcDevice::disconnect()
{
    for (int i = 0; i < m_channelCnt && i < kDeviceMaxChannels; ++i) {
        delete m_channels[i];
        m_channels[i] = nullptr;
    }
    m_channelCnt = 0;
    delete m_info;
    m_info = nullptr;
    delete m_user;
    m_user = nullptr;
    delete m_event;
    m_event = nullptr;
    delete m_analytics;
    m_analytics = nullptr;
    delete m_network;
    m_network = nullptr;
    delete m_log;
    m_log = nullptr;
    delete m_maintenance;
    m_maintenance = nullptr;
    return 0;
}

NvcChannel *NvcDevice::getChannel(int index) const
{
    if (index < 0 || index >= m_channelCnt || index >= kDeviceMaxChannels) return nullptr;
    return m_channels[index];
}

int NvcDevice::getOnlineChannels(int *out, int *count, int max) const
{
    int n = 0;
    for (const auto &kv : m_profiles) {
        if (n >= max) break;
        if (out) out[n] = kv.first;
        ++n;
    }
    if (count) *count = n;
    return 0;
}

int NvcDevice::OnlineChannelsName(char (*names)[256], int *count, int max) const
{
    int n = 0;
    for (const auto &kv : m_profiles) {
        if (n >= max) break;
        if (names) snprintf(names[n], sizeof names[n], "%s", kv.second.name.c_str());
        ++n;
    }
    if (count) *count = n;
    return 0;
}

int Nvc_Init(FILE *log)
{
    zkout = log;
    return 0;
}
