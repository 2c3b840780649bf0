// TWS records onto the broker-neutral records: orders, statuses, accounts, security types.
#pragma once

#include <string>
#include <string_view>

#include "core/ibkr/tws/messages.h"
#include "core/model/types.h"

namespace kelvix::ibkr {

// An open order with the latest status received for its id, if any.
Order order_from_ibkr(const tws::OpenOrder& open, const tws::OrderStatus* status);
std::string normalize_order_status(std::string_view status);
Account account_from_ibkr(std::string_view account_id);

// "Stock", "Option", ... or Other("CODE") for a code without a name.
std::string security_type_name(std::string_view sec_type);
// The exchange value written as Exchange("CODE").
std::string exchange_text(std::string_view code);

}  // namespace kelvix::ibkr
