// Small helpers of the ONVIF library: sleeping, waiting on a watched
// value, a console pause and the monotonic clock in microseconds.  The thread id (common_get_thread_id)
// and the millisecond clock (Ovf_Comm_GetMs) live with the SOAP engine and
// the percent-decoder of scope texts (mw_ascii2space) with discovery,
// which need them first.
#pragma once

#include <cstdint>

#include "soap/discovery.h"
#include "soap/soap_core.h"

void mw_sleep(int ms);
// Prints a prompt and reads one character from standard input.
int common_pause();
// 0 as soon as *value equals `expected`, -1 once the whole-second clock has
// reached the start plus timeout_ms / 1000 (checked after each 10 ms sleep).
int mw_wait_ms(unsigned timeout_ms, const volatile int *value, int expected);
uint64_t Ovf_Comm_GetUs();
