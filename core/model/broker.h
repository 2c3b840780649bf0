// The seam between the terminal and a broker: the request interface, the streamer, the session a
// connect returns, and the events a back end pushes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "core/model/channel.h"
#include "core/model/error.h"
#include "core/model/events.h"
#include "core/model/state.h"
#include "core/model/types.h"

namespace kelvix {

// The broker operations. Shared by reference count and called from more than one thread: every
// implementation protects its own state.
class BrokerHandle {
public:
    virtual ~BrokerHandle() = default;

    virtual Result<std::string> place_order(std::string_view symbol, std::string_view side, std::string_view order_type,
                                            double quantity, std::optional<double> limit_price,
                                            std::optional<double> stop_price, std::string_view tif,
                                            std::optional<std::string> position_effect,
                                            std::optional<std::string> instrument_id) = 0;
    virtual Result<std::string> cancel_order(std::string_view account_id, std::string_view order_id) = 0;
    virtual Result<std::string> close_position(std::string_view position_code, std::string_view symbol) = 0;
    virtual Result<std::vector<SymbolSuggest>> search_symbol(std::string_view text) = 0;
    virtual Result<Instrument> get_instrument_info(std::string_view symbol) = 0;
    virtual Status switch_account(std::string_view account_id) = 0;
    // The platform moved the session to `account_id` by itself (a push said so): later orders,
    // closes and history requests name it. Sends nothing, as the platform is there already. A
    // back end whose platform never moves a session by itself keeps the default, which does nothing.
    virtual void follow_account(std::string_view account_id);
    virtual Status subscribe_quotes(const std::vector<std::string>& symbols);
    virtual Status subscribe_depth(const std::vector<std::string>& add, const std::vector<std::string>& remove);
    virtual Status subscribe_timeandsale(const std::vector<std::string>& add, const std::vector<std::string>& remove);
    virtual Result<std::vector<Position>> get_positions();
    virtual Result<std::vector<Order>> get_orders();
    virtual std::string broker_name() const = 0;
    virtual Status request_order_history(int64_t from_ms, int64_t to_ms);
    virtual Status request_short_locate(std::string_view symbol, int64_t quantity);
    virtual Status accept_short_locate(std::string_view id);
    virtual Status decline_short_locate(std::string_view id);
    virtual void disconnect();

    // The ids of orders this handle sent that the broker has not confirmed in any way (no status,
    // no listing, no refusal), in the order sent. Read when the event stream has ended: their
    // state is unknown to us.
    virtual std::vector<std::string> unconfirmed_orders() const { return {}; }

    // Whether get_positions/get_orders really fetch (a back end that keeps the empty defaults
    // must not have its lists blanked by a refresh).
    virtual bool fetches_lists() const { return false; }
};

using SharedHandle = std::shared_ptr<BrokerHandle>;

struct StreamStart {
    Receiver<BrokerEvent> events;
    std::thread thread;  // the caller detaches it
};

// Owned by one holder; start() is called once and the streamer is dropped after it.
class BrokerStreamer {
public:
    virtual ~BrokerStreamer() = default;
    virtual Result<StreamStart> start() = 0;
};

struct BrokerSession {
    AppState snapshot;
    SharedHandle handle;
    std::unique_ptr<BrokerStreamer> streamer;
};

}  // namespace kelvix
