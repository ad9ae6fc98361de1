// Cell motion detection: the analytics service operations (prefix tan)
// that read and write the cell motion engine's sensitivity and the cell
// motion detector's active cells, and the cell codec (one bit per cell,
// PackBits, Base64) of the "ActiveCells" text.
#pragma once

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
