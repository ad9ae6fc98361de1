// A counting semaphore for bridgeline's threads, over the infrastructure
// library's (Infra::CSemaphore).  Post(n) lets n waiters through; Wait
// blocks until one unit is there and takes it.
//
// Thread: any thread may post and wait.
#pragma once

#include "infra/Mutex.h"

namespace Brakmont {

class Semaphore {
public:
    explicit Semaphore(int initial = 0);
    virtual ~Semaphore();
    Semaphore(const Semaphore &) = delete;
    Semaphore &operator=(const Semaphore &) = delete;

    void Wait();
    // Adds one unit n times; n of 0 or less does nothing.
    void Post(int n = 1);

private:
    Infra::CSemaphore m_sem;
};

}  // namespace Brakmont
