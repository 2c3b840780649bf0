// One Atmosphere text frame of the push channel: "|"-separated pieces of message-length prefixes,
// the connection's tracking id and JSON message envelopes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dxtrade/message.h"

namespace kelvix::dxtrade {

struct AtmosphereFrame {
    std::optional<std::string> tracking_id;  // the first 36-character id piece of the frame
    std::vector<DxTradeMessage> messages;    // in frame order
};

class KnownOrders;

// Never fails: a piece that cannot be used is dropped.
AtmosphereFrame parse_atmosphere_frame(std::string_view frame);
// The same, with "ORDERS" envelopes read through what `known` remembers of the lists before
// (core/dxtrade/known_orders.h), which it updates.
AtmosphereFrame parse_atmosphere_frame(std::string_view frame, KnownOrders* known);

// One JSON text as an envelope, or nothing when it is not exactly one envelope.
std::optional<WsEnvelope> decode_envelope(std::string_view text);

// Limits on re-joining a JSON text that a "|" inside one of its strings cut into pieces.
inline constexpr std::size_t kMaxJoinedPieces = 64;
inline constexpr std::size_t kMaxJoinedBytes = 1 << 20;

}  // namespace kelvix::dxtrade
