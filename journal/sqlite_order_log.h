// The SQLite order log of journal/order_logger.h behind the loop's OrderLog seam.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "journal/order_log.h"

namespace kelvix {

// Starts the SQLite order log (its database below HOME), or gives the failure text.
std::expected<std::shared_ptr<OrderLog>, std::string> start_sqlite_order_log();

}  // namespace kelvix
