// Cell motion detection: the analytics service operations (prefix tan)
// that read and write the cell motion engine's sensitivity and the cell
// motion detector's active cells, and the cell codec (one bit per cell,
// PackBits, Base64) of the "ActiveCells" text.
#pragma once

#include <string>

#include "soap/hxml.h"

struct _tan__GetConfigs {
    char *ConfigurationToken;
};
struct _tan__GetConfigsResponse {
    int count;
    tt__Config *items;
};
struct _tan__ModifyConfigs {
    char *ConfigurationToken;
    int count;
    tt__Config *items;
};
struct _tan__Empty {
    int unused;
};

int zksoap_call___tan__GetAnalyticsModules(soap *, const char *, const char *, _tan__GetConfigs *,
                                           _tan__GetConfigsResponse *);
int zksoap_call___tan__GetRules(soap *, const char *, const char *, _tan__GetConfigs *, _tan__GetConfigsResponse *);
int zksoap_call___tan__ModifyAnalyticsModules(soap *, const char *, const char *, _tan__ModifyConfigs *, _tan__Empty *);
// Refuses (NVCERR_BADPARAM, nothing sent) a rule whose ActiveCells is empty:
// that would switch the detector off on most cameras.
int zksoap_call___tan__ModifyRules(soap *, const char *, const char *, _tan__ModifyConfigs *, _tan__Empty *);

constexpr int kCellMaxRows = 18;
constexpr int kCellMaxColumns = 22;

// grid: 4 bytes per row, the cell (r, c) is bit c%8 of byte 4r + c/8.
char *tan_cellEncode(const unsigned char *grid, int rows, int columns, char *out, int out_size);
int tan_cellDecode(const char *text, int len, unsigned char *grid, int rows, int columns);
void tan_packbits(const unsigned char *in, unsigned char *out, unsigned int in_len, unsigned int *out_len);
void tan_unpackbits(unsigned char *out, const unsigned char *in, unsigned int out_cap, unsigned int in_len,
                    unsigned int *out_len);

struct NvcMDetect_t {
    int bEnable;
    int sensitivity;
    int reserved0[4];
    int bValid;
    int columns;
    int rows;
    unsigned char cells[4 * kCellMaxRows];
    int reserved1[8];
};

class NvcAnalytics {
public:
    NvcAnalytics() = default;
    virtual ~NvcAnalytics() = default;
    virtual const NvcMDetect_t *getMDetect();
    virtual int setMDetect(const NvcMDetect_t *md);

protected:
    int m_reserved[8] = {};
    NvcMDetect_t m_md{};
};

class OvfNvcAnalytics : public NvcAnalytics {
public:
    OvfNvcAnalytics(ovfTargetInfo_s *target, const char *analytics_addr, const char *media_addr);
    const NvcMDetect_t *getMDetect() override;
    // 0, or -1 null record, -2 no context, -3 profiles unusable, -4 no
    // analytics token, -5 modules unreadable, -6 module update failed, -7
    // rules unreadable, -8 rule update failed.
    int setMDetect(const NvcMDetect_t *md) override;

private:
    int analyticsToken(soap *s, std::string &token);

    ovfTargetInfo_s *m_target;
    char m_analytics[256];
    char m_media[256];
};
