// Short background tasks of the service (token announcements, disconnect
// orders, notices): each runs on a thread of its own and nothing waits for
// it, except tests, which wait until none is left.
//
// Threads: any thread starts tasks; WaitBackgroundIdle from a test thread.
#pragma once

#include <chrono>
#include <functional>

namespace urlsmith::service {

void RunBackground(std::function<void()> task);
// True once no task is running (false when `limit` passed first).
bool WaitBackgroundIdle(std::chrono::milliseconds limit = std::chrono::milliseconds(30000));

}  // namespace urlsmith::service
