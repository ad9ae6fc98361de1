// How a service thread asks the scheduler to treat it.
#pragma once

namespace svc::utils {

// Schedules the calling thread as batch work (SCHED_BATCH, priority 0): when
// another thread wakes it, it does not preempt the waker, but runs when the
// threads on its core wait or use up their slice.  For a thread fed by hand-
// offs (a worker woken per request, a writer woken per queued command): on a
// shared core the feeding thread finishes its pass and hands on more before
// the woken one runs, instead of two context switches per hand-off; on a
// machine with an idle core the woken thread still runs there at once.
// False where the kernel refuses the policy (the thread then runs as any
// thread does).
bool ScheduleAsBatchWork();

}  // namespace svc::utils
