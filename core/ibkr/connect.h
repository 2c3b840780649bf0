// Connecting to TWS or IB Gateway: accounts, the live-account guard, the first fetches, the session.
#pragma once

#include "core/model/broker.h"
#include "core/config/config.h"

namespace kelvix::ibkr {

Result<BrokerSession> connect(const Config& config);

}  // namespace kelvix::ibkr
