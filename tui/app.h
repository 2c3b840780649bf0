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
#include "core/model/state.h"
#include "core/model/types.h"
#include "core/trading/order_rules.h"
#include "tui/components/account_picker_state.h"
#include "tui/components/config_editor_state.h"
#include "tui/components/main_view_state.h"
#include "tui/components/order_form_state.h"
#include "journal/order_log.h"

namespace kelvix::tui {

// Which component receives the keys: the main view, or the popup over it.
enum class Mode : uint8_t { Normal = 0, OrderEntry = 1, AccountSwitch = 2, ConfigEditor = 3 };

// Every order seen in this session, one entry per order key, in first-seen order. Entries are
// replaced by later versions of the same key and never removed except by clear().
class SessionOrders {
public:
    using Entry = std::pair<std::string, Order>;

    SessionOrders();

    // Replaces the order stored under `key` when it differs, or appends it.
    void upsert(const std::string& key, const Order& order);
    // Upserts every order of the list that has a non-empty order key, in list order.
    void merge(const std::vector<Order>& orders);
    void clear();
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const std::vector<Entry>& entries() const { return entries_; }
    std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
    std::vector<Entry>::const_iterator end() const { return entries_.end(); }
    const Order* find(std::string_view key) const;
    // The entries' indexes newest first (see sorted_order_indices), worked out again only after
    // an entry was added, the list was cleared or a stored order's time text changed.
    const std::vector<size_t>& sorted_indices() const;
    // Changes with every clear and every upsert that adds or changes an entry, and is never the
    // same for two different lists of the process (lists that were copied from each other share
    // it until one of them changes).
    uint64_t revision() const { return revision_; }
    // The indexes of the entries added or changed, in the order of the changes, since the log
    // began; a new `log_epoch()` means it began again (a clear, or a log grown long), and a
    // reader that kept a position in the old one must look at every entry.
    const std::vector<size_t>& change_log() const { return change_log_; }
    uint64_t log_epoch() const { return log_epoch_; }

private:
    void changed(size_t entry);

    std::vector<Entry> entries_;
    std::unordered_map<std::string, size_t> index_;
    mutable std::vector<size_t> sorted_;
    mutable bool sorted_valid_ = false;
    uint64_t revision_ = 0;
    std::vector<size_t> change_log_;
    uint64_t log_epoch_ = 0;
    // For each position of the list merged last, the entry its order went to: a list sent again
    // mostly holds the same orders in the same places, and a text comparison is cheaper than a
    // hash lookup.
    std::vector<size_t> merge_hint_;
    // Scratch of a merge: which positions equal their hinted entry, and which entries this merge
    // (numbered by merge_serial_) has changed.
    std::vector<uint8_t> merge_same_;
    std::vector<uint64_t> merge_touched_;
    uint64_t merge_serial_ = 0;
};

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
    uint64_t merged_orders_generation = 0;
    uint64_t merged_session_revision = 0;

    // Merges the orders of `app_state` into `session_orders`.
    void sync_session_orders();
};

// What the session may trade: the account the screen shows and the live-account permission.
trading::Permission trading_permission(const App& app);

// Tells the handle the account the screen shows when it names another one (the platform moved
// there by itself), so that orders, closes and the history request go where the trader looks.
void follow_current_account(App& app);

// The order key: order_chain_id when present, else order_id (may be absent or empty).
const std::optional<std::string>& order_key(const Order& o);

// A position's identity for keeping a selection on it: its uid, else its position key.
std::optional<std::string> position_identity(const Position& p);

// Copies of all session orders, newest first (transaction_time, else issue_time, compared byte
// by byte); equal times keep the newest-seen order first.
std::vector<Order> sorted_orders(const SessionOrders& session_orders);
// The same order as row indexes into session_orders.entries(), without copying.
std::vector<size_t> sorted_order_indices(const SessionOrders& session_orders);

// (start, end) in epoch ms: today's New York midnight (the earlier one when ambiguous) up to now;
// start is 18 hours before end when New York has no midnight that day.
std::pair<int64_t, int64_t> today_order_range_ms();
// The same for a given instant, and another IANA zone's midnight (tests).
std::pair<int64_t, int64_t> order_range_ms_at(int64_t now_ms, const std::string& zone = "America/New_York");

// The initial record of start-up: empty state, the editor from the configuration, the redraw
// interval from tui.refresh_ms.
App make_app(Config config, std::string config_path, AppServices services = {});

}  // namespace kelvix::tui
