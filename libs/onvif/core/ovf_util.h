// Small helpers of the ONVIF library: percent-decoding of scope texts into
// a caller's buffer, sleeping and waiting on a watched value, and the
// monotonic clock in microseconds.  The thread id (common_get_thread_id)
// and the millisecond clock (Ovf_Comm_GetMs) live with the SOAP engine,
// which needs them first (soap/soap_core.h).
#pragma once

#include <cstdint>

#include "soap/soap_core.h"

// Decodes "%hh" escapes of `src` into `dst` (at most size - 1 characters,
// always terminated; "+" stays).  A "%" without two hexadecimal digits
// behind it is copied as it is.  Returns dst.
char *mw_ascii2space(char *dst, const char *src, int size);
void mw_sleep(int ms);
// Prints a prompt and reads one character from standard input.
int common_pause();
// 0 as soon as *value equals `expected`, -1 once the whole-second clock has
// reached the start plus timeout_ms / 1000 (checked after each 10 ms sleep).
int mw_wait_ms(unsigned timeout_ms, const volatile int *value, int expected);
uint64_t Ovf_Comm_GetUs();
