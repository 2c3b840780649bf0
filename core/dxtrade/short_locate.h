// Short-locate push bodies as the shared locate requests the account state keeps by id.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/dxtrade/wire_records.h"
#include "core/model/types.h"

namespace kelvix::dxtrade {

// The current wall-clock time, UTC, to the second, in the epoch_ms_to_iso form.
std::string now_time_text();

ShortLocateStatus locate_order_status(std::string_view state);
ShortLocateStatus locate_update_status(std::string_view status);

// One element of a "SHORT_LOCATE_ORDER" list.
ShortLocateRequest locate_request_from_order(const ShortLocateOrderWire& o);
// The body of the four update types; nothing when it carries neither "id" nor "requestId".
std::optional<ShortLocateRequest> locate_request_from_update(const ShortLocateUpdateBody& b);

}  // namespace kelvix::dxtrade
