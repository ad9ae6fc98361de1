// An SDK build that lacks most functions (see CMakeLists.txt).
#include "gateway/extgate/device/quanlo_xdq/qlpu_sdk_api.h"

extern "C" __attribute__((visibility("default"))) int NVX_PU_InitEx(int, const char *, int, int, QlpuCertRecord *)
{
    return 1;
}

extern "C" __attribute__((visibility("default"))) int NVX_PU_Init(int, const char *, int)
{
    return 1;
}
