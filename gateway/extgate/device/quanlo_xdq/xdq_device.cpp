/*
 * Runs one camera through the SDK's function table, from login to logout, and turns gateway
 * commands into SDK calls. InitSDK() has to succeed before a device can log in; init() then
 * fetches the credentials, logs in, stores a new description and sends the online notice, and
 * onTimer() repeats it while the camera is offline. The login id ties the parts together: commands
 * pass it to the SDK, and the static callbacks use it to find the device an alarm or event belongs
 * to. Logout swaps the id for 0, so a login is ended by one caller only. Descriptions are replaced
 * by changed copies, not edited in place.
 */
#include "xdq_device.h"

#include <cstdio>
#include <cstring>

#include "device/device_log.h"
#include "infra/Utils/LogField.h"
#include "service/gateway_utils.h"
#include "xdq_rules.h"

namespace extgate {

using xdq::FieldText;
using xdq::SdkChannel;

namespace {

// The same list is sent for the device as a whole and for each of its channels.
Json::Value abilities()
{
    Json::Value a(Json::arrayValue);
    a.append("ptz");
    a.append("localstorage");
    a.append("talk");
    return a;
}

}  // namespace

CQuanloXdqDevice::CQuanloXdqDevice(const xdq::XdqDriverOptions &options, xdq::QlpuSdk &sdk)
    : m_options(options), m_sdk(sdk)
{
}

CQuanloXdqDevice::~CQuanloXdqDevice()
{
    // A device dropped without release (the manager always releases first)
    // must not leave its SDK login behind.
    const int32_t id = m_loginId.exchange(0);
    // The functions of an SDK that did not load are null pointers, so loaded() has to be tested
    // before a call through the table.
    if (id > 0 && m_sdk.loaded()) m_sdk.Logout(id);
}

// ---- SDK start ---------------------------------------------------------

int CQuanloXdqDevice::InitSDK(const xdq::XdqDriverOptions &o, xdq::QlpuSdk &sdk)
{
    // Without the library there is nothing to start; the text logged here names what was missing.
    // The result is 0 for success and 1 for failure, as in init().
    if (!sdk.loaded()) {
        DEV_LOG_ERROR << "QuanLoXDQ " << sdk.error();
        return 1;
    }
    QlpuCertRecord cert{};
    // snprintf cuts a path that is longer than its field and still ends it with a zero. The "%s"
    // keeps a percent sign in a configured path from being read as a format.
    std::snprintf(cert.ca_path, sizeof cert.ca_path, "%s", o.ca_path.c_str());
    std::snprintf(cert.key_path, sizeof cert.key_path, "%s", o.key_path.c_str());
    std::snprintf(cert.cert_path, sizeof cert.cert_path, "%s", o.cert_path.c_str());
    std::snprintf(cert.key_passphrase, sizeof cert.key_passphrase, "%s", o.key_passphrase.c_str());
    cert.forbid_rsa = o.forbid_rsa ? 1 : 0;
    int ok = sdk.InitEx(1, o.listen_ip.c_str(), o.listen_port, 6061, &cert);
    std::memset(cert.key_passphrase, 0, sizeof cert.key_passphrase);
    // A failed start with the certificate record is not final: the plain Init() is tried with the
    // same address and port, and only when that fails too does the method give up.
    if (ok) {
        DEV_LOG_INFO << "QuanLoXDQ NVX_PU_InitEx() success !";
    } else {
        auto e = sdk.lastError();
        DEV_LOG_ERROR << "QuanLoXDQ NVX_PU_InitEx() failed !  GetErrorMsg : " << e.message << " " << e.code;
        if (!sdk.Init(1, o.listen_ip.c_str(), o.listen_port)) {
            e = sdk.lastError();
            DEV_LOG_ERROR << "QuanLoXDQ NVX_PU_Init() failed !  GetErrorMsg : " << e.message << " " << e.code;
            return 1;
        }
        DEV_LOG_INFO << "QuanLoXDQ NVX_PU_Init() success !";
    }
    // This one registration serves all cameras, as the event record itself carries the login it is
    // about. Without it a camera that went away would go unnoticed, so a failure here fails the
    // start.
    if (!sdk.EventStatesCallBack(&CQuanloXdqDevice::s_funcGetEventInfoCallBack)) {
        auto e = sdk.lastError();
        DEV_LOG_ERROR << "NVX_PU_EventStatesCallBack() failed !  GetErrorMsg : " << e.message << " " << e.code;
        return 1;
    }
    // The SDK's own log file is optional: a failure is logged and the start still counts as good.
    if (sdk.WriteLogToFile(xdq::SdkLogLevel(o.log_level), o.log_path.c_str(), 10, 104857600)) {
        DEV_LOG_INFO << "NVX_PU_WriteLogToFile success";
    } else {
        DEV_LOG_ERROR << "NVX_PU_WriteLogToFile failed,msg:" << sdk.lastError().message;
    }
    return 0;
}

// ---- login -------------------------------------------------------------

int CQuanloXdqDevice::getDevLoginInfo()
{
    DeviceInfoPtr info = getDeviceInfo();
    if (!info) return 1;
    // The registry is the source of the credentials. Whatever user name and password the add
    // command brought are overwritten below, and without a registry function the login is not
    // tried at all.
    if (!m_options.get_auth_info) {
        DEV_LOG_ERROR << "dev:" << info->device_id << " no registry to ask for the login";
        return 1;
    }
    std::string user, password;
    if (m_options.get_auth_info(info->device_id, user, password) != 0) return 1;
    // The description is replaced whole: readers hold the old one.
    auto next = std::make_shared<DeviceInfo>(*info);
    next->username = user;
    next->password = password;
    setDeviceInfo(next);
    return 0;
}

// Logs the camera in and brings it online; it is used for the first login and again by onTimer().
// The registry is asked before m_loginMutex is taken, so a slow answer does not hold up a logout.
// A result of 1 leaves the device offline, to be tried again on the timer.
int CQuanloXdqDevice::init()
{
    const std::string id = deviceId();
    if (!m_sdk.loaded()) {
        DEV_LOG_ERROR << "dev:" << id << " " << m_sdk.error();
        return 1;
    }
    if (getDevLoginInfo() != 0) {
        DEV_LOG_ERROR << "dev:" << id << " get info from fleetreg failed";
        return 1;
    }
    // Read after getDevLoginInfo(), which stored a new description; a pointer taken earlier would
    // still show the old credentials.
    DeviceInfoPtr info = getDeviceInfo();
    std::unique_lock<std::mutex> lock(m_loginMutex);
    // A login left from an earlier session (the camera was reported away
    // without a logout) goes first, so the SDK holds one login per camera.
    const int32_t stale = m_loginId.exchange(0);
    if (stale > 0) m_sdk.Logout(stale);

    const int32_t login = m_sdk.Login(info->device_ip.c_str(), static_cast<int>(info->device_port),
                                      info->username.c_str(), info->password.c_str());
    // Valid logins are positive; a refused one comes back as 0.
    if (login <= 0) {
        auto e = m_sdk.lastError();
        DEV_LOG_ERROR << "dev:" << id << "  ip:" << info->device_ip << "  port:" << info->device_port
                      << "  login fail, err code:" << e.code << "  msg：" << e.message;
        lock.unlock();
        // Code 2 is the SDK's answer to a wrong password. It is the one login failure that is
        // reported as a notice, with 1001, and that notice does not mark the device online. Other
        // failures are only logged.
        if (e.code == 2) notifyOnline(1001);
        return 1;
    }

    QlpuDeviceInfo rec{};
    auto next = std::make_shared<DeviceInfo>(*info);
    if (m_sdk.GetDeviceInfo(login, &rec)) {
        // The record's texts are fixed-size fields that may be filled to the last byte without a
        // terminating zero, so they are read with their size.
        next->device_name = FieldText(rec.name, sizeof rec.name);
        next->model = FieldText(rec.model, sizeof rec.model);
        next->firmware = FieldText(rec.firmware, sizeof rec.firmware);
        next->serial_number = FieldText(rec.identity, sizeof rec.identity);
    } else {
        auto e = m_sdk.lastError();
        DEV_LOG_ERROR << "dev:" << id << "  NVX_PU_GetDeviceInfo() failed !  GetErrorMsg : " << e.message << "  "
                      << e.code;
        // The camera keeps the name it had (empty at first).
    }
    next->device_kind = DEVICE_KIND_XDQ;
    next->access_protocol = xdq::kAccessProtocol;
    next->stream_cnt = 1;
    next->channel_cnt = 1;
    next->channels.clear();
    // Channels are built anew at each login. With the count of 1 set above there is a single
    // channel, with id "0" and index 0; a camera named gate-cam gets the channel name gate-cam_0.
    for (uint32_t i = 0; i < next->channel_cnt; ++i) {
        DeviceChannel ch;
        ch.id = std::to_string(i);
        ch.name = next->device_name + "_" + ch.id;
        ch.index = static_cast<int32_t>(i);
        ch.state = 1;
        next->channels[ch.id] = ch;
    }
    next->login_id = login;
    setDeviceInfo(next);
    // The login is stored before the alarm subscription below, because the alarm callback finds
    // its device by this number; an alarm that came before it was stored would be dropped.
    m_loginId = login;
    DEV_LOG_DEBUG << "dev:" << id << "  get video channel cnt = " << next->channel_cnt;

    // The subscription names the login, not this object (see the header).
    void *user = reinterpret_cast<void *>(static_cast<intptr_t>(login));
    // A failed subscription is logged but does not undo the login: the camera comes online and can
    // be viewed and controlled, without alarms.
    if (!m_sdk.AlarmInfoStatesCallBack(login, &CQuanloXdqDevice::s_funcGetAlarmInfoCallBack, user)) {
        auto e = m_sdk.lastError();
        DEV_LOG_ERROR << "dev:" << id << "  NVX_PU_AlarmInfoStatesCallBack() failed !  GetErrorMsg : " << e.message
                      << " " << e.code;
    }
    notifyOnline(1000);
    DEV_LOG_INFO << "dev:" << id << " init ok. loginID:" << login;
    return 0;
}

// The caller holds m_loginMutex. The exchange hands the login to one caller and leaves 0 for the
// next, which then only logs a warning. The id is given up even when the SDK refuses the logout,
// so the device counts as logged out either way. With report false no offline notice is sent.
int CQuanloXdqDevice::logoutLocked(bool report)
{
    const std::string id = deviceId();
    const int32_t login = m_loginId.exchange(0);
    if (login < 1) {
        DEV_LOG_WARN << "dev:" << id << " loginID invalid,may be deleted by other";
    } else if (m_sdk.Logout(login) != 1) {
        auto e = m_sdk.lastError();
        DEV_LOG_ERROR << "dev:" << id << " logout fail  GetErrorMsg : " << e.message << " " << e.code;
    } else {
        DeviceInfoPtr info = getDeviceInfo();
        // The name is the camera's own text.
        DEV_LOG_INFO << "dev:" << id << " name:" << Brakmont::Infra::logField(info ? info->device_name : std::string())
                     << " logout success, loginID:" << login;
    }
    DeviceInfoPtr info = getDeviceInfo();
    // The description carries its own copy of the login id, which is cleared through a changed
    // copy since other threads may be reading the present one.
    if (info && info->login_id != 0) {
        auto next = std::make_shared<DeviceInfo>(*info);
        next->login_id = 0;
        setDeviceInfo(next);
    }
    // Reported once: a second logout (an SDK event racing a release) finds
    // the camera already offline.
    if (report && m_statusOnline.load()) return notifyOffline();
    return 0;
}

int CQuanloXdqDevice::LogoutOnDeviceException()
{
    // The camera is going away (the SDK reported it gone, a reboot, its
    // removal): its open streams end first, while their SDK sessions still
    // have the login, and without the login lock.
    endMediaChannels();
    std::lock_guard<std::mutex> lock(m_loginMutex);
    return logoutLocked(true);
}

int CQuanloXdqDevice::release()
{
    // Media channels first: their SDK sessions need the login.
    IDevice::release();
    // The manager releases a device it already holds as deleted; asking
    // it to delete again could only hit a camera re-added meanwhile.
    LogoutOnDeviceException();
    return 0;
}

// Does nothing while the camera is online. Otherwise it runs the whole of init(), including the
// question to the registry, so a password changed there is picked up at the next try.
int CQuanloXdqDevice::onTimer()
{
    if (m_statusOnline.load()) return 0;
    init();
    if (m_statusOnline.load()) DEV_LOG_INFO << "dev:" << deviceId() << " Re-init() success !";
    return 0;
}

// ---- notices -----------------------------------------------------------

int CQuanloXdqDevice::notifyOnline(int code)
{
    // Builds the login notice for both outcomes: 1000 for a camera that came online, 1001 for
    // refused credentials. After a first login that was refused, the name, model and firmware are
    // whatever the description already held.
    DeviceInfoPtr info = getDeviceInfo();
    if (!info) return 0;
    auto body = std::make_shared<Json::Value>(Json::objectValue);
    Json::Value &msg = *body;
    msg["method"] = "login";
    msg["code"] = code;
    msg["msg"] = code == 1001 ? "用户名密码错误" : "";
    Json::Value &p = msg["param"];
    p["device_id"] = info->device_id;
    p["device_name"] = info->device_name;
    p["device_type"] = "IPC";
    p["firmware"] = info->firmware;
    p["model"] = info->model;
    p["stream_cnt"] = info->stream_cnt;
    p["channel_cnt"] = info->channel_cnt;
    p["protocol_version"] = "v2.0.0";
    p["access_protocol"] = xdq::kAccessProtocol;
    p["ip"] = info->device_ip;
    // The port is sent as text, while the counts, channel ids and channel states stay numbers.
    p["port"] = std::to_string(info->device_port);
    Json::Value channels(Json::arrayValue);
    for (const auto &c : info->channels) {
        Json::Value ch(Json::objectValue);
        ch["channel_id"] = c.second.index;
        ch["channel_name"] = c.second.name;
        ch["channel_state"] = c.second.state;
        ch["channel_ability"] = abilities();
        channels.append(ch);
    }
    p["video_channel"] = channels;
    p["ability"] = abilities();

    // Set before the event goes out, so a handler that looks at the device finds it online
    // already. The 1001 notice skips it, which keeps onTimer() trying.
    if (code != 1001) m_statusOnline = true;
    if (m_events.online) {
        EventDeviceOnline ev;
        ev.device_id = info->device_id;
        ev.device_ip = info->device_ip;
        // The device record keeps the protocol its driver speaks.
        ev.access_protocol = xdq::kAccessProtocol;
        ev.body = body;
        m_events.online(ev);
        DEV_LOG_INFO << "dev:" << info->device_id << "  notifyOnline() success !";
    } else {
        DEV_LOG_ERROR << "dev:" << info->device_id << "  notifyOnline() failed !";
    }
    return 0;
}

int CQuanloXdqDevice::notifyOffline()
{
    DeviceInfoPtr info = getDeviceInfo();
    if (!info) return 0;
    auto body = std::make_shared<Json::Value>(Json::objectValue);
    (*body)["method"] = "logout";
    (*body)["param"]["device_id"] = info->device_id;
    (*body)["param"]["device_name"] = info->device_name;
    if (!m_events.offline) {
        DEV_LOG_ERROR << "dev:" << info->device_id << "  notifyOffline() failed !";
        return 0;
    }
    EventDeviceOffline ev;
    ev.device_id = info->device_id;
    ev.body = body;
    m_events.offline(ev);
    DEV_LOG_INFO << "dev:" << info->device_id << "  notifyOffline() success !";
    // This flag is what logoutLocked() tests before it reports and what onTimer() tests before it
    // logs in, so clearing it both silences a second logout and starts the retries.
    m_statusOnline = false;
    DEV_LOG_DEBUG << "m_statusOnline = " << m_statusOnline.load();
    return 0;
}

int CQuanloXdqDevice::notifyAlarm(int channel, const std::string &alarmType)
{
    DeviceInfoPtr info = getDeviceInfo();
    if (!info) return 0;
    auto body = std::make_shared<Json::Value>(Json::objectValue);
    (*body)["method"] = "alarm_report";
    Json::Value &p = (*body)["param"];
    p["device_id"] = info->device_id;
    p["device_name"] = info->device_name;
    // Anything that is not a recorder is reported as a camera.
    p["device_type"] = info->device_type == DEVICE_TYPE_RECORDER ? "nvr" : "ipc";
    p["channel_type"] = "video_input";
    p["channel_id"] = channel;
    p["channel_name"] = "";
    p["alarm_type"] = alarmType;
    p["alarm_status"] = "pulse";
    p["alarm_time"] = getCurrentUtcTime();
    // The id joins device, channel, alarm word and time, so two alarms of one kind differ by their
    // time digits. A 20-character device id with channel 0 and unattended_baggage_detect takes 49
    // characters before the time, well under the limit of 127.
    std::string uuid = info->device_id + "_" + std::to_string(channel) + "_" + alarmType + "_" +
                       CTime(false).ToStringTime(STR_TIME_DIGITS);
    if (uuid.size() > 127) uuid.resize(127);
    p["alarm_uuid"] = uuid;
    p["support_snap_image"] = false;
    if (!m_events.alarm) {
        DEV_LOG_ERROR << "m_callbackOnNotifyEventDeviceAlarm failed !";
        return 0;
    }
    EventDeviceAlarm ev;
    ev.device_id = info->device_id;
    ev.body = body;
    m_events.alarm(ev);
    DEV_LOG_INFO << "m_callbackOnNotifyEventDeviceAlarm success !";
    return 0;
}

// ---- SDK callbacks ------------------------------------------------------

bool QuanloXdqGetDeviceByLoginID(void *context, const std::shared_ptr<IDevice> &device)
{
    // The test findDevice applies to the devices it holds. The registry may hold devices of other
    // drivers, hence the cast and the early false.
    auto *xdq = dynamic_cast<CQuanloXdqDevice *>(device.get());
    if (!xdq) return false;
    // The context is the login number itself carried in a pointer, not an address, and must not be
    // dereferenced. A device that is logged out holds 0, which the check for a positive login
    // keeps from matching.
    const int64_t login = static_cast<int64_t>(reinterpret_cast<intptr_t>(context));
    return login > 0 && xdq->loginId() == login;
}

namespace {

// Turns the login number of a callback into its device, or null when no device holds it. The
// shared pointer keeps the device alive until the callback is done, even if it is deleted
// meanwhile.
std::shared_ptr<CQuanloXdqDevice> deviceByLogin(uint64_t login)
{
    // Logins are positive 32-bit numbers. A larger value is refused here, as a cast could
    // otherwise make it look like another login.
    if (login == 0 || login > INT32_MAX) return nullptr;
    void *context = reinterpret_cast<void *>(static_cast<intptr_t>(login));
    // The registry of the manager that started the driver.
    const auto &find = quanloXdqDriverRecord()->devices.findDevice;
    if (!find) return nullptr;
    return std::dynamic_pointer_cast<CQuanloXdqDevice>(find(context, QuanloXdqGetDeviceByLoginID));
}

}  // namespace

// Entry point for the alarms of all cameras. The user value is the login number given at
// subscription, so an alarm that arrives after its device is gone finds no device instead of a
// dead pointer.
int CQuanloXdqDevice::s_funcGetAlarmInfoCallBack(QlpuAlarmReport *report, void *user)
{
    const uint64_t login = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(user));
    if (!report) {
        DEV_LOG_ERROR << "funcGetAlarmInfoCallBack() failed !";
        return 0;
    }
    auto dev = deviceByLogin(login);
    if (!dev) {
        // An alarm of a login that has ended: no device to report it for.
        DEV_LOG_WARN << "alarm type " << report->alarm_type << " for loginID " << login
                     << " that no device holds, dropped";
        return 0;
    }
    DEV_LOG_DEBUG << "AlarmType : " << report->alarm_type;
    dev->funcGetAlarmInfoCallBack(*report);
    DEV_LOG_DEBUG << "funcGetAlarmInfoCallBack() success !";
    return 0;
}

void CQuanloXdqDevice::funcGetAlarmInfoCallBack(const QlpuAlarmReport &report)
{
    const std::string id = deviceId();
    const std::string word = xdq::AlarmWord(report.alarm_type);
    if (word.empty()) {
        DEV_LOG_DEBUG << "dev:" << id << "  unkown type:" << report.alarm_type;
        return;
    }
    // Alarms are reported on channel 0, the one channel init() creates. Type 4, for example,
    // arrives here as motion_detection.
    notifyAlarm(0, word);
    DEV_LOG_INFO << "dev:" << id << "  " << word;
}

int CQuanloXdqDevice::s_funcGetEventInfoCallBack(QlpuEventRecord *event)
{
    DEV_LOG_DEBUG << "arg = " << static_cast<const void *>(event);
    if (!event) {
        DEV_LOG_ERROR << " event isNull, failed !";
        return 0;
    }
    QlpuEventRecord ev;
    // Works on a copy, so nothing below depends on the SDK's record, not even the logout that an
    // event can cause.
    std::memcpy(&ev, event, sizeof ev);
    DEV_LOG_DEBUG << "event->ulIdentifyID = " << ev.identify_id << "  event->ulChannelId = " << ev.channel_id
                  << "  event->enEventType = " << ev.event_type;
    // Events come without a user value, so the login is taken from the record's identify_id.
    auto dev = deviceByLogin(ev.identify_id);
    if (!dev) {
        DEV_LOG_ERROR << "s_funcGetEventInfoCallBack() failed !varaible 'quanloXdq' : null eventID:"
                      << ev.identify_id;
        return 0;
    }
    dev->funcGetEventInfoCallBack(ev.channel_id, ev.event_type);
    return 0;
}

void CQuanloXdqDevice::funcGetEventInfoCallBack(uint64_t channel, int32_t type)
{
    DEV_LOG_INFO << "dev:" << deviceId() << "received event:" << type;
    // Types 4 to 7 end the session: type 6, for example, closes the streams, logs out and sends
    // the offline notice, all inside the SDK's callback. The timer then logs the camera in again.
    // Types 1 to 3 and 8 to 22 are accepted without action.
    if (type >= 4 && type <= 7) {
        LogoutOnDeviceException();
    } else if (type >= 1 && type <= 22) {
        // Other state changes need nothing of the gateway.
    } else {
        DEV_LOG_INFO << "dev:" << deviceId() << "no this event !";
    }
}

// ---- maintenance -------------------------------------------------------

int CQuanloXdqDevice::getHWInfo(DeviceCmdGetHWInfo *cmd)
{
    const std::string id = deviceId();
    QlpuDeviceInfo rec{};
    // Asks the camera afresh instead of using what init() stored, so it needs a live login.
    if (!m_sdk.loaded() || !m_sdk.GetDeviceInfo(m_loginId.load(), &rec)) {
        // lastError() can be called even when the SDK is not loaded; it then answers with code -1.
        auto e = m_sdk.lastError();
        DEV_LOG_ERROR << "dev:" << id << "  NVX_PU_GetDeviceInfo() failed !  GetErrorMsg : " << e.message << "  "
                      << e.code;
        return DEVICE_REQ_FAILED;
    }
    DeviceInfoPtr info = getDeviceInfo();
    cmd->model = FieldText(rec.model, sizeof rec.model);
    cmd->firmware = FieldText(rec.firmware, sizeof rec.firmware);
    cmd->ovqID = FieldText(rec.identity, sizeof rec.identity);
    // Hardware and manufacturer are taken from the stored description, not from the camera's
    // answer.
    cmd->hardware = info ? info->hardware : std::string();
    cmd->manufacture = info ? info->manufacturer : std::string();
    // The serial number given out is the gateway's device id; the camera's own identity goes into
    // ovqID above.
    cmd->sn = id;
    cmd->uiVersion = "unknown";
    const int32_t type = info ? info->device_type : 0;
    cmd->type = type == DEVICE_TYPE_RECORDER ? "NVR" : type == DEVICE_TYPE_CAMERA ? "IPC" : "DVR";
    DEV_LOG_INFO << "dev:" << id << "  NVX_PU_GetDeviceInfo() success !";
    return DEVICE_REQ_OK;
}

int CQuanloXdqDevice::rebootDevice(DeviceCmdRebootDevice *)
{
    const std::string id = deviceId();
    if (!m_sdk.loaded() || !m_sdk.Reboot(m_loginId.load())) {
        auto e = m_sdk.lastError();
        DEV_LOG_ERROR << "dev:" << id << "  NVX_PU_Reboot() failed !  GetErrorMsg : " << e.message << "  "
                      << e.code;
        // The camera refused: it stays up and logged in.
        return DEVICE_REQ_FAILED;
    }
    // The camera goes away; the timer logs it in again once it is back.
    LogoutOnDeviceException();
    DEV_LOG_INFO << "dev:" << id << " NVX_PU_Reboot success ! ";
    return DEVICE_REQ_OK;
}

// ---- PTZ and presets ----------------------------------------------------

int64_t CQuanloXdqDevice::ptzChannel(int32_t channelid, const char *what)
{
    // Translates a channel index into the SDK's channel number, or logs and returns -1, which the
    // PTZ commands turn into a failure before any SDK call. Index 0 gives 101. Index 1 would give
    // 201 but is refused on a camera with one channel.
    DeviceInfoPtr info = getDeviceInfo();
    const uint32_t count = info ? info->channel_cnt : 0;
    const int64_t ch = SdkChannel(channelid);
    // The negative test comes first, so a negative index is refused before the cast to unsigned. A
    // count of 0, as when there is no description, skips the range check.
    if (ch < 0 || (count > 0 && static_cast<uint32_t>(channelid) >= count)) {
        DEV_LOG_ERROR << "dev:" << deviceId() << " " << what << " channel " << channelid << " not on this camera";
        return -1;
    }
    return ch;
}

int CQuanloXdqDevice::ptzControl(const QlpuPtzControl &rec, const char *what)
{
    // The SDK takes a pointer it could write through, so it gets a copy and the caller's record
    // stays as it was; requestPtzMoveStop() reuses its record for a second command. The text in
    // what is only for the log.
    QlpuPtzControl r = rec;
    if (!m_sdk.loaded() || !m_sdk.PTZControl(m_loginId.load(), &r)) {
        auto e = m_sdk.lastError();
        DEV_LOG_ERROR << "dev:" << deviceId() << "PTZ control " << what << " NVX_PU_PTZControl() failed !"
                      << "  GetErrorMsg : " << e.message << " " << e.code;
        return DEVICE_REQ_FAILED;
    }
    DEV_LOG_INFO << "dev:" << deviceId() << "PTZ control " << what << " NVX_PU_PTZControl() success !";
    return DEVICE_REQ_OK;
}

int CQuanloXdqDevice::requestPtzAbilityGet(DeviceCmdPtzAbilityGet *cmd)
{
    // These limits are fixed values; the camera is not asked.
    cmd->max_preset = 255;
    cmd->max_patrol = 8;
    cmd->max_trail = 32;
    cmd->max_task = 1;
    return DEVICE_REQ_OK;
}

int CQuanloXdqDevice::requestPtzMoveStateGet(DeviceCmdPtzMoveStateGet *cmd)
{
    // Also a fixed value, not the camera's present speed.
    cmd->movespeed = 125;
    DEV_LOG_INFO << "dev:" << deviceId() << " success !";
    return DEVICE_REQ_OK;
}

int CQuanloXdqDevice::requestPtzMoveStart(DeviceCmdPtzMoveStart *cmd)
{
    const int64_t ch = ptzChannel(cmd->channelid, "move start");
    if (ch < 0) return DEVICE_REQ_FAILED;
    // The three values are signed speeds: panLeft 255 moves left at step 11, and panLeft -1 moves
    // right at step 1.
    return ptzControl(xdq::PtzMoveRecord(ch, cmd->panLeft, cmd->tiltUp, cmd->zoomIn), "move start");
}

int CQuanloXdqDevice::requestPtzMoveStop(DeviceCmdPtzMoveStop *cmd)
{
    const int64_t ch = ptzChannel(cmd->channelid, "move stop");
    if (ch < 0) return DEVICE_REQ_FAILED;
    // Pan/tilt and zoom have separate stop codes, and the command does not say which movement is
    // running, so both are sent. The zoom stop follows only when the first one succeeded.
    QlpuPtzControl r{};
    r.channel = ch;
    r.code = xdq::PTZ_STOP;
    if (ptzControl(r, "pan/tilt stop") != 0) return DEVICE_REQ_FAILED;
    r.code = xdq::PTZ_ZOOM_STOP;
    return ptzControl(r, "zoom stop");
}

int CQuanloXdqDevice::requestPtzFiStart(DeviceCmdPtzFiStart *cmd)
{
    const int64_t ch = ptzChannel(cmd->channelid, "focus/iris start");
    if (ch < 0) return DEVICE_REQ_FAILED;
    // The camera is put into focus mode 1 before the movement. If that fails it is only logged,
    // and the movement is tried all the same.
    if (m_sdk.loaded()) {
        QlpuFocusMode mode{};
        mode.channel = ch;
        mode.mode = 1;
        if (!m_sdk.SetPTZFocusModeV20(m_loginId.load(), &mode)) {
            auto e = m_sdk.lastError();
            DEV_LOG_ERROR << "dev:" << deviceId() << "PTZ control requestPtzFiStart() failed !  GetErrorMsg : "
                          << e.message << " " << e.code;
        }
    }
    // One record carries one movement, and the iris goes first: focusFar 255 with irisOpen -10
    // closes the iris.
    return ptzControl(xdq::PtzFocusIrisRecord(ch, cmd->focusFar, cmd->irisOpen), "focus/iris start");
}

int CQuanloXdqDevice::requestPtzFiStop(DeviceCmdPtzFiStop *cmd)
{
    const int64_t ch = ptzChannel(cmd->channelid, "focus/iris stop");
    if (ch < 0) return DEVICE_REQ_FAILED;
    // One code stops both focus and iris, so unlike the move stop a single command is enough.
    QlpuPtzControl r{};
    r.channel = ch;
    r.code = xdq::PTZ_FI_STOP;
    return ptzControl(r, "Ptz Fi Stop");
}

int CQuanloXdqDevice::requestPtzZoomZone(DeviceCmdPtzZoomZone *cmd)
{
    const int64_t ch = ptzChannel(cmd->channelid, "zoom zone");
    if (ch < 0) return DEVICE_REQ_FAILED;
    // The zone is given by its centre and size. With cmd 192, a centre of 0/0 and a size of 4094
    // by 4094 it covers the whole picture; cmd 193 uses the same corners swapped.
    return ptzControl(xdq::PtzZoomZoneRecord(ch, cmd->cmd, cmd->x, cmd->y, cmd->w, cmd->h), "zoom zone");
}

int CQuanloXdqDevice::requestPtzPresetSet(DeviceCmdPtzPresetSet *cmd)
{
    const std::string id = deviceId();
    const int64_t ch = ptzChannel(cmd->channelid, "preset set");
    if (ch < 0) return DEVICE_REQ_FAILED;
    QlpuPtzPreset rec{};
    // A name as long as the field is refused too, since one byte must remain for the terminating
    // zero. That zero comes from the cleared record, as memcpy() copies only the name's own bytes.
    if (cmd->name.size() >= sizeof rec.name) {
        DEV_LOG_ERROR << "dev:" << id << "cmd->name too long";
        return DEVICE_REQ_FAILED;
    }
    // A negative number must not reach the cast below, which would turn -1 into
    // 18446744073709551615.
    if (cmd->presetno < 0) return DEVICE_REQ_FAILED;
    rec.channel = ch;
    std::memcpy(rec.name, cmd->name.data(), cmd->name.size());
    rec.number = static_cast<uint64_t>(cmd->presetno);
    rec.op = xdq::PRESET_SET;
    if (!m_sdk.loaded() || !m_sdk.PTZ_Preset(m_loginId.load(), &rec)) {
        auto e = m_sdk.lastError();
        DEV_LOG_ERROR << "dev:" << id << "  NVX_PU_PTZ_Preset() set failed !  GetErrorMsg : " << e.message << " "
                      << e.code;
        return DEVICE_REQ_FAILED;
    }
    DEV_LOG_INFO << "dev:" << id << "  requestPtzPresetSet() success !";
    return DEVICE_REQ_OK;
}

int CQuanloXdqDevice::requestPtzPresetDel(DeviceCmdPtzPresetDel *cmd)
{
    const std::string id = deviceId();
    const int64_t ch = ptzChannel(cmd->channelid, "preset delete");
    if (ch < 0 || cmd->presetno < 0) return DEVICE_REQ_FAILED;
    QlpuPtzPreset rec{};
    rec.channel = ch;
    rec.number = static_cast<uint64_t>(cmd->presetno);
    rec.op = xdq::PRESET_DELETE;
    if (!m_sdk.loaded() || !m_sdk.PTZ_Preset(m_loginId.load(), &rec)) {
        auto e = m_sdk.lastError();
        DEV_LOG_ERROR << "dev:" << id << "  NVX_PU_PTZ_Preset() delete failed !  GetErrorMsg : " << e.message << " "
                      << e.code;
        // Two refusals get results of their own, so the caller can tell a preset in use as a guard
        // position or in a cruise from a plain failure.
        if (e.code == 10115) return DEVICE_REQ_PRESET_IS_GUARD;
        if (e.code == 10116) return DEVICE_REQ_PRESET_IN_CRUISE;
        return DEVICE_REQ_FAILED;
    }
    DEV_LOG_INFO << "dev:" << id << "  requestPtzPresetDel() success !";
    return DEVICE_REQ_OK;
}

int CQuanloXdqDevice::requestPtzPresetLocate(DeviceCmdPtzPresetLocate *cmd)
{
    const std::string id = deviceId();
    const int64_t ch = ptzChannel(cmd->channelid, "preset locate");
    if (ch < 0 || cmd->presetno < 0) return DEVICE_REQ_FAILED;
    // Only channel, number and operation are filled in; the name stays empty, as for a delete.
    QlpuPtzPreset rec{};
    rec.channel = ch;
    rec.number = static_cast<uint64_t>(cmd->presetno);
    rec.op = xdq::PRESET_GOTO;
    if (!m_sdk.loaded() || !m_sdk.PTZ_Preset(m_loginId.load(), &rec)) {
        auto e = m_sdk.lastError();
        DEV_LOG_ERROR << "dev:" << id << "  NVX_PU_PTZ_Preset() goto failed !  GetErrorMsg : " << e.message << " "
                      << e.code;
        return DEVICE_REQ_FAILED;
    }
    DEV_LOG_INFO << "dev:" << id << "  requestPtzPresetLocate() success !";
    return DEVICE_REQ_OK;
}

int CQuanloXdqDevice::requestPtzPresetsGet(DeviceCmdPtzPresetsGet *cmd)
{
    const std::string id = deviceId();
    const int64_t ch = ptzChannel(cmd->channelid, "presets get");
    if (ch < 0) return DEVICE_REQ_FAILED;
    if (!m_sdk.loaded()) return DEVICE_REQ_FAILED;
    // Pages of ten; the walk ends at the total the camera reports, and at
    // the most presets a camera can hold whatever it reports.
    const uint64_t kMaxPresets = 1024;
    uint64_t taken = 0;
    // Indexes count from 1 and both ends are included: 1 to 10, then 11 to 20. With a total of 23
    // the third page gives its first three entries and the walk ends; a total of 0 ends it on the
    // first page with an empty list.
    for (uint64_t first = 1; first <= kMaxPresets; first += 10) {
        QlpuPresetList list{};
        list.channel = ch;
        list.first_index = first;
        list.last_index = first + 9;
        if (!m_sdk.PTZ_GetPresetList(m_loginId.load(), &list)) {
            auto e = m_sdk.lastError();
            DEV_LOG_ERROR << "dev:" << id << "  NVX_PU_PTZ_GetPresetList() failed !  GetErrorMsg : " << e.message
                          << "  " << e.code;
            DEV_LOG_ERROR << "dev:" << id << "  get presetList failed !";
            // A page that fails makes the whole request fail, though presets from earlier pages
            // are already in cmd->presets.
            return DEVICE_REQ_FAILED;
        }
        // The total is taken anew from each page and capped, so a wrong number from the camera
        // cannot stretch the list beyond 1024 entries.
        const uint64_t total = std::min(list.total, kMaxPresets);
        for (const QlpuPresetEntry &entry : list.entries) {
            if (taken >= total) break;
            PresetInfo p;
            p.presetno = static_cast<int32_t>(entry.number & 0xFFFFFFFFu);
            p.name = FieldText(entry.name, sizeof entry.name);
            p.extra = 0;
            cmd->presets.push_back(p);
            ++taken;
        }
        if (taken >= total) break;
    }
    DEV_LOG_INFO << "dev:" << id << "  requestPtzPresetsGet() success !";
    return DEVICE_REQ_OK;
}

int CQuanloXdqDevice::requestPtzFocusParamGet(DeviceCmdPtzFocusParamGet *cmd)
{
    const int64_t ch = ptzChannel(cmd->channelid, "focus param get");
    if (ch < 0) return DEVICE_REQ_FAILED;
    QlpuFocusMode mode{};
    mode.channel = ch;
    if (!m_sdk.loaded() || !m_sdk.GetPTZFocusModeV20(m_loginId.load(), &mode)) {
        auto e = m_sdk.lastError();
        DEV_LOG_ERROR << "dev:" << deviceId() << "  NVX_PU_GetPTZFocusModeV20() failed !  GetErrorMsg : "
                      << e.message << " " << e.code;
        return DEVICE_REQ_FAILED;
    }
    // Mode 1, the one requestPtzFiStart() sets, is reported as 1 and every other mode as 0.
    cmd->mode = mode.mode == 1 ? 1 : 0;
    DEV_LOG_INFO << "dev:" << deviceId() << "  requestPtzFocusParamGet() success !";
    return DEVICE_REQ_OK;
}

}  // namespace extgate
