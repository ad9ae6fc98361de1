// The device layer's log lines (the infra logger; a written FATAL aborts).
#pragma once

#include "infra/Logging/Logger.h"

#define DEV_LOG(level) ::Brakmont::Infra::CLogger(__FILE__, __LINE__, (level), __func__).stream()
#define DEV_LOG_DEBUG DEV_LOG(::Brakmont::Infra::LOG_DEBUG)
#define DEV_LOG_INFO DEV_LOG(::Brakmont::Infra::LOG_INFO)
#define DEV_LOG_WARN DEV_LOG(::Brakmont::Infra::LOG_WARN)
#define DEV_LOG_ERROR DEV_LOG(::Brakmont::Infra::LOG_ERROR)
