/*
 * Names the loudest of three block peaks as the active source.
 */
#include "control/control.h"

const char* control_active_source(int pk_m, int pk_p, int pk_n)
{
    if (pk_m < CONTROL_SOURCE_PEAK_MIN && pk_p < CONTROL_SOURCE_PEAK_MIN &&
        pk_n < CONTROL_SOURCE_PEAK_MIN)
        return "none";
    // Ties favour media: peaks 90, 90 and 10 give media.
    if (pk_m >= pk_p && pk_m >= pk_n) return "media";
    if (pk_p >= pk_n) return "phone";
    return "nav";
}
