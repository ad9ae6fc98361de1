// The gateway tests wait on its log lines with the shared watcher.
#pragma once

#include "tests/support/log_watch.h"

namespace gbtest {
using LogWatch = qorv::test::LogWatch;
}  // namespace gbtest
