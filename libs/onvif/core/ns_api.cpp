#include "core/ns_api.h"

#include <cstring>

#include "core/ovf_device.h"
#include "core/ovf_search.h"
#include "soap/discovery.h"

namespace {

NvcStream *stream_of(NvcDevice *dev, int channel, int stream)
{
    NvcChannel *ch = dev ? dev->getChannel(channel) : nullptr;
    return ch ? ch->stream(stream) : nullptr;
}

NvcPTZ *ptz_of(NvcDevice *dev, int channel)
{
    if (!dev || channel < 0 || channel >= dev->getChannelCnt()) return nullptr;
    NvcChannel *ch = dev->getChannel(channel);
    return ch ? ch->ptz() : nullptr;
}

}  // namespace

// One forwarding function per PTZ operation: -4 without the object.
#define PTZ_FWD(name, params, args)                            \
    int NSPtz_##name(NvcDevice *dev, int channel params)       \
    {                                                          \
        NvcPTZ *p = ptz_of(dev, channel);                      \
        return p ? p->name args : NVCERR_BADPARAM;             \
    }
#define P(...) , __VA_ARGS__

extern "C" {

PTZ_FWD(left, P(float s), (s))
PTZ_FWD(right, P(float s), (s))
PTZ_FWD(up, P(float s), (s))
PTZ_FWD(down, P(float s), (s))
PTZ_FWD(left_up, P(float a, float b), (a, b))
PTZ_FWD(right_up, P(float a, float b), (a, b))
PTZ_FWD(left_down, P(float a, float b), (a, b))
PTZ_FWD(right_down, P(float a, float b), (a, b))
PTZ_FWD(stop, , ())
PTZ_FWD(zoomin, P(float s), (s))
PTZ_FWD(zoomout, P(float s), (s))
PTZ_FWD(focusin, P(float s), (s))
PTZ_FWD(focusout, P(float s), (s))
PTZ_FWD(focusStop, , ())
PTZ_FWD(auxGetCnt, , ())
PTZ_FWD(auxLocate, P(int i), (i))
PTZ_FWD(presetGetCnt, , ())
PTZ_FWD(presetAdd, P(int n, const char *name), (n, name))
PTZ_FWD(presetRemove, P(int i), (i))
PTZ_FWD(presetLocate, P(int i), (i))
PTZ_FWD(presetLocate_presetNo, P(int n), (n))
PTZ_FWD(patrolGetGroupCnt, , ())
PTZ_FWD(patrolSetGroupName, P(int g, const char *name), (g, name))
PTZ_FWD(patrolAddPreset, P(int g, int n, int stay), (g, n, stay))
PTZ_FWD(patrolDelPreset, P(int g, int n), (g, n))
PTZ_FWD(patrolModify, P(int g, const OVF_PTZ_PATROL_INFO *info), (g, info))
PTZ_FWD(patrolLocate, P(int g), (g))
PTZ_FWD(patrolStop, P(int g), (g))
PTZ_FWD(patrolStart, , ())
PTZ_FWD(patrolCreate, , ())
PTZ_FWD(patrolDel, P(int g), (g))
PTZ_FWD(trailRecStart, P(int t, const char *name), (t, name))
PTZ_FWD(trailRecStop, P(int t), (t))
PTZ_FWD(trailLocate, P(int t), (t))
PTZ_FWD(trailStop, , ())
PTZ_FWD(scanSetLeft, , ())
PTZ_FWD(scanSetRight, , ())
PTZ_FWD(scanLocate, P(int i), (i))
PTZ_FWD(scanStop, , ())
PTZ_FWD(homeSetStart, P(int a, int b), (a, b))
PTZ_FWD(absolutePositionMove, P(int pan, int tilt, int zoom), (pan, tilt, zoom))

int NSPtz_presetGetInfoFromIpc(NvcDevice *dev, int channel)
{
    NvcPTZ *p = ptz_of(dev, channel);
    return p ? p->presetGetInfoFromIPC() : NVCERR_BADPARAM;
}

int NSPtz_patrolGetInfoFromIpc(NvcDevice *dev, int channel)
{
    NvcPTZ *p = ptz_of(dev, channel);
    return p ? p->patrolGetInfoFromIPC() : NVCERR_BADPARAM;
}

int NSPtz_trailGetCnt(NvcDevice *dev, int channel, int)
{
    NvcPTZ *p = ptz_of(dev, channel);
    return p ? p->trailGetCnt() : NVCERR_BADPARAM;
}

const char *NSPtz_auxGet(NvcDevice *dev, int channel, int index)
{
    NvcPTZ *p = ptz_of(dev, channel);
    return p ? p->auxGet(index) : nullptr;
}

const NvcPreset_t *NSPtz_presetGet(NvcDevice *dev, int channel, int index)
{
    NvcPTZ *p = ptz_of(dev, channel);
    return p ? p->presetGet(index) : nullptr;
}

const NvcPatrolGroup_t *NSPtz_patrolGetGroup(NvcDevice *dev, int channel, int index)
{
    NvcPTZ *p = ptz_of(dev, channel);
    return p ? p->patrolGetGroup(index) : nullptr;
}

const char *NSPtz_trailGet(NvcDevice *dev, int channel, int index)
{
    NvcPTZ *p = ptz_of(dev, channel);
    return p ? p->trailGet(index) : nullptr;
}

int NSPtz_absolutePositionGet(NvcDevice *dev, int channel, int *pan, int *tilt, int *zoom)
{
    NvcPTZ *p = ptz_of(dev, channel);
    if (!p || !pan || !tilt || !zoom) return NVCERR_BADPARAM;
    return p->absolutePositionGet(*pan, *tilt, *zoom);
}


const char *NVCSDK_GetVersion()
{
    static const std::string v = std::string("\n Fendrel Version: 2.1.2.20220518, BuildTime: ") + __DATE__ " " __TIME__ "\n";
    return v.c_str();
}

int NVCSDK_Init(FILE *log)
{
    return NVCSDK_Init_Ex(log, "eth0");
}

int NVCSDK_Init_Ex(FILE *log, const char *ifname)
{
    const char *name = ifname && ifname[0] ? ifname : "eth0";
    if (strlen(name) >= sizeof g_ethName) return NVCERR_BADPARAM;
    Nvc_Init(log);
    OvfNvc_Init();
    snprintf(g_ethName, sizeof g_ethName, "%s", name);
    return 0;
}

NvcSearch *NSDev_Search(const char *ifname, int type, int mode, const char *first, const char *last, int timeout_s)
{
    if (type == 0) return nullptr;
    if (type != 1) {
        zk_log("NSDev_Search", "ERROR: searchType not support\n");
        return nullptr;
    }
    auto *s = new OvfSearch();
    s->search(ifname, mode, first, last, timeout_s);
    return s;
}

int NSDev_Search_Free(NvcSearch *search)
{
    if (!search) return NVCERR_BADPARAM;
    delete search;
    return 0;
}

int NSDev_GetCnt(NvcSearch *search)
{
    return search ? search->getCnt() : NVCERR_BADPARAM;
}

SearchedDevInfo_t *NSDev_GetSearchedInfo(NvcSearch *search, int index, SearchedDevInfo_t *info)
{
    if (!search || !info) return nullptr;
    memset(info, 0, sizeof *info);
    return search->getSearchedDevInfo(index, info);
}

NvcDevice *NSDev_Create(NvcSearch *search, int index)
{
    return search ? search->createDevice(index) : nullptr;
}

NvcDevice *NSDev_NewZk1(const char *, unsigned short, void *)
{
    return nullptr;
}

NvcDevice *NSDev_NewOnvif(const char *address, const char *url)
{
    if (!address) return nullptr;
    ovfTargetInfo_s t{};
    if (strlen(address) >= sizeof t.ip) return nullptr;
    snprintf(t.ip, sizeof t.ip, "%s", address);
    int n = url ? snprintf(t.service_url, sizeof t.service_url, "%s", url)
                : snprintf(t.service_url, sizeof t.service_url, "http://%s/onvif/device_service", address);
    if (n < 0 || static_cast<size_t>(n) >= sizeof t.service_url) return nullptr;
    return new OvfNvcDevice(&t);
}

int NSDev_SetupServiceUrl(NvcDevice *dev, const char *address, const char *url)
{
    auto *o = dynamic_cast<OvfNvcDevice *>(dev);
    return o ? o->setupServiceUrl(address, url) : NVCERR_BADPARAM;
}

int NSDev_Connect(NvcDevice *dev, const char *user, const char *password, int flag)
{
    return dev ? dev->connect(user, password, flag) : NVCERR_BADPARAM;
}

const int *NSDev_Capabilities(NvcDevice *dev)
{
    return dev ? dev->getCapabilities() : nullptr;
}

int NSDev_Disconnect(NvcDevice *dev)
{
    return dev ? dev->disconnect() : NVCERR_BADPARAM;
}

int NSDev_Destroy(NvcDevice *dev)
{
    if (!dev) return NVCERR_BADPARAM;
    delete dev;
    return 0;
}

int NSDev_GetStreamCnt(NvcDevice *dev)
{
    NvcChannel *ch = dev ? dev->getChannel(0) : nullptr;
    return ch ? ch->streamCount() : NVCERR_BADPARAM;
}

int NSDev_GetOnlineChannels(NvcDevice *dev, int *channels, int *count)
{
    return dev ? dev->getOnlineChannels(channels, count) : NVCERR_BADPARAM;
}

int NSDev_GetOnlineChannelsName(NvcDevice *dev, char (*names)[256], int *count)
{
    return dev ? dev->OnlineChannelsName(names, count) : NVCERR_BADPARAM;
}

int NSStream_Start(NvcDevice *dev, int channel, int stream, int mode, NvcAfterPlaying after, NvcFrameGetted frame,
                   Start_param_t *param)
{
    NvcStream *s = stream_of(dev, channel, stream);
    return s ? s->start(mode, after, frame, param) : NVCERR_BADPARAM;
}

int NSStreamGet_Rtsp_Url(NvcDevice *dev, int channel, int stream, char *url)
{
    NvcStream *s = stream_of(dev, channel, stream);
    return s ? s->get_rtsp_url(url) : NVCERR_BADPARAM;
}

int NSStreamGet_Replay_Rtsp_Url(NvcDevice *dev, int channel, int stream, char *url, char *recording_token)
{
    NvcStream *s = stream_of(dev, channel, stream);
    return s ? s->get_replay_rtsp_url(url, recording_token) : NVCERR_BADPARAM;
}

int NSStreamGet_Snapshot_Url(NvcDevice *dev, int channel, int stream, char *url)
{
    NvcStream *s = stream_of(dev, channel, stream);
    return s ? s->get_snapshot_url(url) : NVCERR_BADPARAM;
}

int NSStreamGet_Snapshot_Data(NvcDevice *dev, int channel, int stream, const char *url, const char *text, char *out)
{
    NvcStream *s = stream_of(dev, channel, stream);
    return s ? s->get_snapshot_data(url, dev->getName(), dev->getPasswd(), text, out) : NVCERR_BADPARAM;
}

int NSDev_Subscribe(NvcDevice *dev, const char *consumer, std::string &reference)
{
    return dev ? dev->subscribe(consumer, reference) : NVCERR_BADPARAM;
}

int NSDev_Unsubscribe(NvcDevice *dev, const char *reference)
{
    return dev ? dev->Unsubscribe(reference) : NVCERR_BADPARAM;
}

int NSStream_GetAudioEnc(NvcDevice *dev, int channel, int stream, AencParam_t *&out)
{
    NvcStream *s = stream_of(dev, channel, stream);
    return s ? s->getAudioEnc(out) : NVCERR_BADPARAM;
}

#define NS_INFO_TEXT(fn, getter)                      \
    const char *fn(NvcDevice *dev)                    \
    {                                                 \
        NvcInfo *i = dev ? dev->getInfo() : nullptr;  \
        return i ? i->getter() : nullptr;             \
    }
NS_INFO_TEXT(NSInfo_GetFirmware, getFirmware)
NS_INFO_TEXT(NSInfo_GetHardware, getHardware)
NS_INFO_TEXT(NSInfo_GetManufacture, getManufacture)
NS_INFO_TEXT(NSInfo_GetModel, getModel)
NS_INFO_TEXT(NSInfo_GetSn, getSn)
NS_INFO_TEXT(NSInfo_GetIpaddr, getIpaddr)
NS_INFO_TEXT(NSInfo_GetServiceAddr, getServiceAddr)
NS_INFO_TEXT(NSInfo_GetName, getName)
#undef NS_INFO_TEXT

int NSInfo_SetName(NvcDevice *dev, const char *name)
{
    NvcInfo *i = dev ? dev->getInfo() : nullptr;
    return i ? i->setName(name) : NVCERR_BADPARAM;
}

const SystemTime *NSInfo_GetTime(NvcDevice *dev)
{
    NvcInfo *i = dev ? dev->getInfo() : nullptr;
    return i ? i->getTime() : nullptr;
}

int NSInfo_SetTime(NvcDevice *dev, const SystemTime *time, int flag)
{
    NvcInfo *i = dev ? dev->getInfo() : nullptr;
    return i ? i->setTime(time, flag != 0) : NVCERR_BADPARAM;
}

int NSEvent_Subscribe(NvcDevice *dev, const char *consumer, std::string &reference)
{
    NvcEvent *e = dev ? dev->getEvent() : nullptr;
    return e ? e->Subscribe(consumer, reference) : -1;
}

int NSEvent_Unsubscribe(NvcDevice *dev, const char *reference)
{
    NvcEvent *e = dev ? dev->getEvent() : nullptr;
    return e ? e->Unsubscribe(reference) : -1;
}

int NSEvent_Renew(NvcDevice *dev, const char *reference)
{
    NvcEvent *e = dev ? dev->getEvent() : nullptr;
    return e ? e->Renew(reference) : -1;
}

int NSEvent_SetSynchronizationPoint(NvcDevice *dev, const char *reference)
{
    NvcEvent *e = dev ? dev->getEvent() : nullptr;
    return e ? e->SetSynchronizationPoint(reference) : -1;
}

const NvcMDetect_t *NSEvent_GetMDetect(NvcDevice *dev, int)
{
    NvcEvent *e = dev ? dev->getEvent() : nullptr;
    return e ? e->getMDetect() : nullptr;
}

int NSEvent_SetMDetect(NvcDevice *dev, int, const NvcMDetect_t *md)
{
    NvcEvent *e = dev ? dev->getEvent() : nullptr;
    return e ? e->setMDetect(md) : -1;
}

int NSEvent_CreatePullPointSubscribe(NvcDevice *dev, std::string &reference)
{
    NvcEvent *e = dev ? dev->getEvent() : nullptr;
    return e ? e->CreatePullPointSubscribe(reference) : -1;
}

int NSEvent_PullMessages(NvcDevice *dev, const char *reference, Brakmont::Kirnet::CAsyncHttpClient *client,
                         Brakmont::Kirnet::AsyncHttpCallback &callback, std::string id)
{
    NvcEvent *e = dev ? dev->getEvent() : nullptr;
    return e ? e->PullMessages(reference, client, callback, std::move(id)) : -1;
}

int NSEvent_HandlerAlarmInfo(NvcDevice *dev, const std::string &reply, std::vector<AlarmInfo_t> &alarms)
{
    NvcEvent *e = dev ? dev->getEvent() : nullptr;
    if (!e) return -1;
    if (reply.empty()) return -2;
    return e->HandlerAlarmInfo(reply, alarms);
}

int NSOsd_GetParam(NvcDevice *dev, int channel, int, NvcOsd_t **out)
{
    NvcChannel *ch = dev ? dev->getChannel(channel) : nullptr;
    if (!ch || !out) return -1;
    return ch->getOsd(*out);
}

int NSOsd_SetParam(NvcDevice *dev, int channel, int, const NvcOsd_t *osd)
{
    NvcChannel *ch = dev ? dev->getChannel(channel) : nullptr;
    return ch ? ch->setOsd(osd) : -1;
}

#define NS_MAINT_PATH(fn, op)                                           \
    int fn(NvcDevice *dev, const char *path)                            \
    {                                                                   \
        NvcMaintenance *m = dev ? dev->getMaintenance() : nullptr;      \
        return m ? m->op(path) : NVCERR_BADPARAM;                       \
    }
NS_MAINT_PATH(NSMaintenance_Backup, backup)
NS_MAINT_PATH(NSMaintenance_Restore, restore)
NS_MAINT_PATH(NSMaintenance_Upgrade_start, upgrade_start)
#undef NS_MAINT_PATH

int NSMaintenance_Upgrade_cancel(NvcDevice *dev)
{
    NvcMaintenance *m = dev ? dev->getMaintenance() : nullptr;
    return m ? m->upgrade_cancel() : NVCERR_BADPARAM;
}

int NSMaintenance_Reboot(NvcDevice *dev)
{
    NvcMaintenance *m = dev ? dev->getMaintenance() : nullptr;
    return m ? m->reboot() : NVCERR_BADPARAM;
}

int NSMaintenance_Factory_default(NvcDevice *dev, int hard)
{
    NvcMaintenance *m = dev ? dev->getMaintenance() : nullptr;
    return m ? m->factory_default(hard != 0) : NVCERR_BADPARAM;
}

int NSMaintenance_Upgrade_status(NvcDevice *dev)
{
    NvcMaintenance *m = dev ? dev->getMaintenance() : nullptr;
    return m ? m->upgrade_status() : 2;
}

int NSMaintenance_Upgrade_err(NvcDevice *dev)
{
    NvcMaintenance *m = dev ? dev->getMaintenance() : nullptr;
    return m ? m->upgrade_err() : 0;
}

int NSMaintenance_Upgrade_get_progress(NvcDevice *dev)
{
    NvcMaintenance *m = dev ? dev->getMaintenance() : nullptr;
    return m ? m->upgrade_get_progress() : NVCERR_BADPARAM;
}
}
