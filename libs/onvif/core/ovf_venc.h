// The encoder objects of one stream of an ONVIF device: OvfNvcVenc reads
// and writes its video encoder configuration over the Media service and
// reads its audio encoder settings and options; OvfNvcVenc2 does the video
// part over Media 2.  The constructors read the encoder's abilities and
// current settings from the device; a read that fails (or finds no
// context) leaves the records as they were and stores the fault in the
// calling thread's error record.
//
// Threads: no lock; one thread uses an encoder object at a time.
#pragma once

#include <string>
#include <vector>

#include "soap/channel.h"
#include "soap/soap_core.h"

class OvfNvcVenc : public NvcVenc {
public:
    OvfNvcVenc();
    // `audio_token`: the profile's audio encoder configuration (null or
    // empty: none).
    OvfNvcVenc(ovfTargetInfo_s *target, const char *media_addr, const char *profile_token, const char *venc_token,
               const char *audio_token);
    ~OvfNvcVenc() override;

    // Re-reads the settings.
    const VencParam_t *getParam() override;
    // 0, -1 without context, or the converted code of the device's fault.
    // The record keeps `p` either way.
    int setParam(const VencParam_t *p) override;
    // Re-read on every call.
    const AencAbility_t *getAencAbility() override;
    const AencParam_t *getAencParam() override;

    void buildParam();
    void buildAbility();
    void buildAencParam();
    void buildAencAbility();

    const std::string &configName() const { return m_name; }

protected:
    ovfTargetInfo_s *m_dev = nullptr;
    std::string m_serviceAddr, m_profileToken, m_configToken, m_aduioToken, m_name;
    int m_h264Profile = 0, m_useCount = 1, m_encodingInterval = 0, m_sessionTimeout = 0, m_encoding = 0;
    int m_mcastType = 0;
    char m_mcastAddr[32] = {0};
    int m_mcastPort = 0, m_mcastTtl = 0, m_mcastAutoStart = 0;
};

class OvfNvcVenc2 : public OvfNvcVenc {
public:
    OvfNvcVenc2();
    // `index`: which of the configurations the device lists is this
    // stream's (the first when outside the list).
    OvfNvcVenc2(ovfTargetInfo_s *target, const char *media2_addr, const char *profile_token, const char *venc_token,
                const char *audio_token, int index);
    ~OvfNvcVenc2() override;

    const VencParam_t *getParam() override;
    // Bit rate and frame rate are kept within the ranges the device
    // reported; the stored quality and GOP length are sent as they are (the
    // GOP only when within its range).  On success the record takes p's
    // codec, resolution, rate-control mode, bit rate and frame rate.
    int setParam(const VencParam_t *p) override;

    void buildParam2();
    void buildAbility2();

    const std::string &encoderProfile() const { return m_encProfile; }

private:
    std::string m_encProfile;
    int m_index = -1;
};

// ONVIF audio encoding (0 G.711, 1 G.726, 2 AAC) to the ability's codec
// (1, 2, 3; 0 for another).
int getAudioEncoding(int encoding);
// Largest item; 0 for a null or empty list.
int getAudioMaxIntList(const int *items, int count);
// Smallest item, leading zeros passed over; 0 for a null or empty list.
int getAudioMinIntList(const int *items, int count);
// A Media 2 number list ("25 15 10"): pieces below 1 dropped, the rest as
// whole numbers (at most 255), ascending.
std::vector<int> ovf_number_list(const char *text);
