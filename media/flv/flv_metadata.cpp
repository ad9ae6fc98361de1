/*
 * Bounds a metadata double before the cast, which is undefined outside int.
 */
#include "flv/flv_metadata.h"

namespace flv {

int metadata_int(double v)
{
    if (!(v == v)) return 0;  // NaN
    if (v >= 2147483647.0) return 2147483647;
    if (v <= -2147483648.0) return -2147483647 - 1;
    return (int)v;
}

}  // namespace flv
