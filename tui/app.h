// The terminal application's record, owned by the UI thread: what the components share (the
// session and its channels, the account state, the session order list, the order log) and the
// screen: the status line, the mode and the components that own their own part of it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/model/broker.h"
#include "core/model/channel.h"
#include "core/config/config.h"
#include "core/model/error.h"
#include "core/model/events.h"
#include "core/model/revision.h"
#include "core/model/state.h"
#include "core/model/types.h"
#include "core/trading/order_rules.h"
#include "tui/components/account_picker_state.h"
#include "tui/components/config_editor_state.h"
#include "tui/components/main_view_state.h"
#include "tui/components/order_form_state.h"
#include "journal/order_log.h"
#include "tui/session_orders.h"
#include "tui/widgets/buffer.h"

namespace kelvix::tui {

// Which component receives the keys: the main view, or the popup over it.
enum class Mode : uint8_t { Normal = 0, OrderEntry = 1, AccountSwitch = 2, ConfigEditor = 3 };

using ConnectResult = Result<BrokerSession>;
using ConnectFn = std::function<ConnectResult(const Config&)>;

// Outside services the record calls, replaceable so that tests can drive every outcome.
struct AppServices {
    // Connects a session on the connect thread; empty: the configured back end's connect.
    ConnectFn connect;
    // The secret store; empty: kelvix::config::load_credentials / save_credentials.
    std::function<Result<std::pair<std::string, std::string>>()> load_credentials;
    std::function<Status(std::string_view, std::string_view)> save_credentials;
    // Starts a fresh order log after a connect, or gives the failure text; empty: no order log.
    std::function<std::expected<std::shared_ptr<OrderLog>, std::string>()> start_order_log;
};

// The broker session the record holds: its handle, its channels and where the connect stands.
struct AppSession {
    std::optional<Receiver<BrokerEvent>> event_rx;
    std::optional<Receiver<ConnectResult>> connect_rx;
    bool connecting = false;
    // The event channel of the held session has closed (its stream thread ended).
    bool stream_ended = false;
    std::string broker_name;
    // The account the handle was last moved to (by the connect, the picker, or following the
    // state), and the current account the screen showed after the last event: a push that moves
    // the platform's session (its web front end switching) moves the state, and the handle must
    // follow before it sends anything.
    std::optional<std::string> handle_account;
    std::optional<std::string> shown_account;
    // Last, so that a record dropped while connected lets go of the handle before its channels.
    SharedHandle handle;  // absent when null
};

// The order log of the session, and what the order logs stopped before it could not write.
struct AppJournal {
    std::shared_ptr<OrderLog> order_logger;  // absent when null
    // What the stopped order logs could not write, for standard error once the terminal is back.
    std::string order_log_loss;
};

// What the screen shows and which component receives the keys.
struct AppScreen {
    Mode mode = Mode::Normal;
    std::string status_line;
    MainView main_view;
    OrderEntry order_entry;
    AccountPicker account_picker;
    ConfigEditor config_editor;
    std::optional<std::string> active_symbol;
    // The size of the last frame drawn (the loop's screen sets it before drawing); the keys that act
    // on a table's selected row go by the room the tables had in it. None before the first frame.
    std::optional<widgets::Rect> frame;
    // Set by a key that made an order-sending call: the loop then throws away what was typed
    // while the call blocked the screen, so a key pressed again "because nothing happened"
    // cannot send a second order.
    bool discard_input = false;
};

struct App {
    AppScreen screen;
    AppState app_state;
    AppJournal journal;
    Config config;
    // The file the configuration was loaded from; the editor saves there.
    std::string config_path;
    uint64_t refresh_ms = 100;
    SessionOrders session_orders;
    AppSession session;
    AppServices services;

    // Something may have changed `app_state.orders` since the last merge (a connect, an event
    // that touches orders, a key): the loop merges only then, as merging the same list again
    // changes nothing and copies every order.
    bool orders_merge_due = true;
    // The account list and the session list as the last merge left them: a merge of the same
    // list into the same session list again is skipped.
    Revision merged_orders_generation;
    Revision merged_session_revision;
    // The mark the stream gave the list merged last (none: no such list): a list that says how it
    // differs from that one is merged by its changes alone, when nothing else changed the session
    // list.
    Revision merged_orders_list;

    // Merges the orders of `app_state` into `session_orders`.
    void sync_session_orders();
};

// What the session may trade (see permission_of).
trading::Permission trading_permission(const App& app);

// Tells the handle the account the screen shows when it names another one (the platform moved
// there by itself), so that orders, closes and the history request go where the trader looks.
void follow_current_account(App& app);

// The stored login: through the record's own secret store when it has one, else the desktop's.
Result<std::pair<std::string, std::string>> load_login(const AppServices& services);

// The initial record of start-up: empty state, the editor from the configuration, the redraw
// interval from tui.refresh_ms.
App make_app(Config config, std::string config_path, AppServices services = {});

}  // namespace kelvix::tui
