/*
 * Puts the calling thread under SCHED_BATCH, for which Linux accepts only static priority 0.
 */
#include "utils/thread_policy.h"

#include <pthread.h>
#include <sched.h>

namespace svc::utils {

bool ScheduleAsBatchWork()
{
    sched_param none{};
    none.sched_priority = 0;
    return pthread_setschedparam(pthread_self(), SCHED_BATCH, &none) == 0;
}

}  // namespace svc::utils
