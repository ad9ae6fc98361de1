#include "bridgeline_semaphore.h"

namespace Brakmont {

Semaphore::Semaphore(int initial) : m_sem(initial) {}

Semaphore::~Semaphore() = default;

void Semaphore::Wait() { m_sem.wait(); }

void Semaphore::Post(int n)
{
    for (int i = 0; i < n; ++i) m_sem.signal();
}

}  // namespace Brakmont
