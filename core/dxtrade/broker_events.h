// DXtrade push messages as the broker events the account state and the screen understand.
#pragma once

#include <vector>

#include "core/dxtrade/message.h"
#include "core/model/events.h"
#include "core/model/state.h"

namespace kelvix::dxtrade {

// Zero, one or several events, in the order the state must see them. Consumes the message.
std::vector<BrokerEvent> into_broker_events(DxTradeMessage&& message);

// Applies the message's events to the state one after the other.
void apply_message(AppState& state, DxTradeMessage&& message);

}  // namespace kelvix::dxtrade
