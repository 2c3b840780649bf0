// What a component sees of the program besides its own state: the session's data, read-only,
// and the commands it gives the session. The application record builds both for each key press
// and each frame (tui/screen_modes.cpp); a component's tests give it a fake (test_context.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/config/config.h"
#include "core/model/error.h"
#include "core/model/state.h"
#include "core/model/types.h"
#include "core/trading/order_rules.h"
#include "tui/components/key_bindings.h"  // for Connection
#include "tui/session_orders.h"

namespace kelvix::tui {

// A broker login: user name and password.
using Login = std::pair<std::string, std::string>;

// What may be traded: the account an order would go to and the live-account permission. That is
// the account the state shows as current (the handle follows it before sending); with none shown,
// the account the handle was last moved to, refused as a live one.
trading::Permission permission_of(const AppState& state, bool allow_live,
                                  const std::optional<std::string>& handle_account);

// The session's data as the components read and draw it: views into the record, for one key
// press or one frame.
struct SessionView {
    const AppState& state;
    const SessionOrders& orders;
    // The configuration the program runs with.
    const Config& config;
    Connection connection = Connection::Disconnected;
    // The session is still held, but its stream has ended: nothing it shows is live any more.
    bool stream_ended = false;
    // The account the session's handle was last moved to.
    const std::optional<std::string>& handle_account;
    // The session's broker name ("dxtrade", "ibkr"); empty without a session.
    const std::string& broker_name;
    // The symbol the hotkeys trade and the quote line shows.
    const std::optional<std::string>& active_symbol;
    const std::string& status_line;

    bool connected() const { return connection == Connection::Connected; }
    trading::Permission permission() const { return permission_of(state, config.account.allow_live, handle_account); }
};

// Lookups in the account state by the symbol's exact text.
const Position* find_position(const AppState& state, std::string_view symbol);
const Instrument* find_instrument(const AppState& state, std::string_view symbol);
const PriceQuote* find_quote(const AppState& state, std::string_view symbol);
// The tick of the symbol's instrument, when the account state knows one.
std::optional<double> price_increment_of(const AppState& state, std::string_view symbol);

// The commands a component gives the session. Each broker call goes out once, on the UI thread;
// a call that blocked the screen has the loop throw away what was typed meanwhile. The calls
// that need the session's handle are made only while the view says connected.
class SessionCommands {
public:
    virtual ~SessionCommands() = default;
    // Starts a connect of the configured broker / ends the session (or the connect under way).
    virtual void connect() = 0;
    virtual void disconnect() = 0;
    // Sends a decided order on the account the screen shows.
    virtual Result<std::string> place_order(const trading::OrderRequest& order) = 0;
    // Cancels the order `order_id` of `account`.
    virtual Result<std::string> cancel_order(const std::string& account, const std::string& order_id) = 0;
    // Closes the position `code` (shown as `symbol`) on the account the screen shows.
    virtual Result<std::string> close_position(const std::string& code, const std::string& symbol) = 0;
    // Asks for the symbol's quotes (while there is a session).
    virtual void subscribe_quotes(const std::string& symbol) = 0;
    // Fetches the positions and open orders again where the back end keeps them, then asks for
    // today's order history, and says in the status line how it went. True when it changed the
    // lists, so that the caller puts its selections back on their rows.
    virtual bool refresh() = 0;
    // Switches the session to `account`: the session order list is emptied and the new account's
    // history asked for; the status line says how it went.
    virtual void switch_account(const Account& account) = 0;
    // Stores `login` (none: keep the stored one) in the secret store and `next` in the file that
    // was loaded, and only then runs with `next`; says so in the status line. Otherwise the text
    // that says why not, with the program, the file and the store as they were.
    virtual std::optional<std::string> save_config(Config next, std::optional<Login> login) = 0;
};

// What a component's keys see: the session's data and commands, and the status line at the
// bottom of the screen.
struct Context {
    SessionView view;
    SessionCommands& session;
    std::string& status_line;
};

}  // namespace kelvix::tui
