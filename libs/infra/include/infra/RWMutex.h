// Read/write lock over a POSIX rwlock: many readers or one writer.
#pragma once

namespace Brakmont {
namespace Infra {

struct CRWMutexImpl;

class CRWMutex {
public:
    CRWMutex();
    ~CRWMutex();
    CRWMutex(const CRWMutex &) = delete;
    CRWMutex &operator=(const CRWMutex &) = delete;
    bool RLock();
    bool RUnlock();
    bool Lock();
    bool Unlock();

private:
    CRWMutexImpl *m_impl;
};

}  // namespace Infra
}  // namespace Brakmont
