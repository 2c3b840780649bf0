// Connecting to a DXtrade platform: login, push channel, account selection, the session.
#pragma once

#include "core/broker.h"
#include "core/config.h"

namespace kelvix::dxtrade {

Result<BrokerSession> connect(const Config& config);

}  // namespace kelvix::dxtrade
