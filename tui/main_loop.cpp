#include "tui/main_loop.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <deque>
#include <cmath>
#include <exception>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "tui/components/main_view.h"
#include "core/process/quit_signal.h"
#include "tui/screen_modes.h"
#include "tui/session.h"
#include "core/process/debug_log.h"
#include "core/text/utf8.h"

namespace kelvix::tui {

namespace {

// The order log's own thread leaves its notices; one a pass becomes the status text.
void show_order_log_notice(App& app) {
    if (!app.journal.order_logger) return;
    if (auto notice = app.journal.order_logger->take_notice()) app.screen.status_line = std::move(*notice);
}

// The connect thread's outcome, taken without waiting.
enum class ConnectPoll { Nothing, Died, Done };

ConnectPoll poll_connect(App& app, ConnectResult& result) {
    if (!app.session.connect_rx) return ConnectPoll::Nothing;
    RecvStatus st = app.session.connect_rx->try_recv(result);
    if (st == RecvStatus::Empty) return ConnectPoll::Nothing;
    return st == RecvStatus::Closed ? ConnectPoll::Died : ConnectPoll::Done;
}

void take_connect_result(App& app, ConnectPoll polled, ConnectResult& result) {
    if (polled == ConnectPoll::Nothing) return;
    if (polled == ConnectPoll::Died) {
        app.screen.status_line = "Connection thread died";
        app.session.connecting = false;
        app.session.connect_rx.reset();
        return;
    }
    if (!result) {
        std::string text = result.error().to_string();
        app.screen.status_line = fmt::format("Connection failed: {}", text);
        app.session.connecting = false;
        app.session.connect_rx.reset();
        write_debug_line(fmt::format("connection failed: {}\n", text));
        return;
    }
    BrokerSession session = std::move(*result);
    // A session's table starts from its own snapshot: a stored order of the session before (one
    // whose stream did not start) would otherwise stand in for the same order's state now.
    app.session_orders.clear();
    app.orders_merge_due = true;
    app.session.broker_name = session.handle ? session.handle->broker_name() : std::string();
    app.app_state = std::move(session.snapshot);
    Result<StreamStart> started =
        session.streamer ? session.streamer->start() : Result<StreamStart>(fail(Error::io("no event stream")));
    session.streamer.reset();
    if (started) {
        app.session.handle.reset();
        app.session.event_rx.reset();
        app.session.handle = std::move(session.handle);
        app.session.event_rx.emplace(std::move(started->events));
        if (started->thread.joinable()) started->thread.detach();
        app.session.stream_ended = false;
        // The connect left the handle on the account the snapshot shows.
        app.session.handle_account = app.session.shown_account = app.app_state.current_account_id();
        app.screen.status_line = fmt::format("Connected to {}", app.session.broker_name);
        write_debug_line(fmt::format("connected to {}\n", app.session.broker_name));
    } else {
        std::string text = started.error().to_string();
        app.screen.status_line = fmt::format("Stream failed: {}", text);
        write_debug_line(fmt::format("stream failed: {}\n", text));
        session.handle.reset();
    }
    app.session.connecting = false;
    app.session.connect_rx.reset();

    if (app.services.start_order_log) {
        auto logger = app.services.start_order_log();
        if (logger) {
            // The log of the session before ends as a disconnect ends it: what it still holds is
            // written, or its loss is kept for the exit.
            stop_order_log(app);
            app.journal.order_logger = std::move(*logger);
        } else {
            write_debug_line(fmt::format("order logger failed: {}\n", logger.error()));
        }
    }
    // The orders the session started with (a working order placed before the connect) come in
    // no event: a push or a fill repeats them only when they change.
    if (app.journal.order_logger && !app.app_state.orders.empty()) {
        app.journal.order_logger->log_orders(app.app_state.current_account_id().value_or(std::string()),
                                             app.app_state.orders);
    }
}

// Whether applying the event can change the account's order list (or bring in buffered orders).
bool may_change_orders(const BrokerEvent& ev) {
    return !(std::holds_alternative<ev::Quote>(ev) || std::holds_alternative<ev::Tick>(ev) ||
             std::holds_alternative<ev::AccountMetrics>(ev) || std::holds_alternative<ev::Positions>(ev) ||
             std::holds_alternative<ev::Instruments>(ev) || std::holds_alternative<ev::MarketDepth>(ev) ||
             std::holds_alternative<ev::TimeAndSale>(ev) || std::holds_alternative<ev::ShortLocateDestinations>(ev) ||
             std::holds_alternative<ev::ShortLocateUpdate>(ev) || std::holds_alternative<ev::DefaultRoutes>(ev) ||
             std::holds_alternative<ev::UserSettings>(ev));
}

// The current account moved by a push (the platform's session was switched elsewhere): the old
// account's orders leave the table as after a switch from the picker (the new account's come with
// its own events), and the handle follows, so that nothing is sent to an account not on screen.
void account_moved(App& app) {
    app.session_orders.clear();
    app.orders_merge_due = true;
    follow_current_account(app);
    if (auto blocked = trading::live_block(trading_permission(app))) {
        app.screen.status_line = std::move(*blocked);
    }
}

void apply_events(App& app, std::deque<BrokerEvent>& events, bool closed) {
    for (BrokerEvent& ev : events) {
        const bool moves_account =
            std::holds_alternative<ev::Accounts>(ev) || std::holds_alternative<ev::AccountSwitched>(ev);
        if (may_change_orders(ev)) app.orders_merge_due = true;
        if (auto* o = std::get_if<ev::Orders>(&ev)) {
            // One list, read by the order log's thread and kept by the state, is not copied here.
            OrderList list(std::move(o->orders));
            if (app.journal.order_logger) {
                // The list the state holds now goes with it: when the state replaces it, the log's
                // thread holds the last reference (it keeps the event until it has made the new
                // list's rows), and freeing thousands of orders is no part of the pass.
                std::shared_ptr<const std::vector<Order>> outgoing;
                if (!app.app_state.orders.empty()) outgoing = app.app_state.orders.shared();
                app.journal.order_logger->log_shared_orders(o->account_id, list.shared(), std::move(outgoing));
            }
            app.app_state.apply_orders(o->account_id, std::move(list), std::move(o->change));
            // The account state keeps only the latest order list, and TWS sends one changed order
            // per list: merged only at the end of the pass, all but the last of a burst would be lost.
            app.sync_session_orders();
            continue;
        }
        app.app_state.apply(std::move(ev));
        if (moves_account && app.session.handle) {
            std::optional<std::string> now = app.app_state.current_account_id();
            if (now != app.session.shown_account) {
                app.session.shown_account = std::move(now);
                account_moved(app);
            }
        }
    }
    if (closed && app.session.handle && !app.session.stream_ended) {
        // The session keeps its handle (requests may still work), but nothing will update the
        // screen any more: quotes and orders shown are frozen from here on.
        app.session.stream_ended = true;
        // An order the gateway took just before it went away may or may not be working there;
        // with no update to come, the trader has to look in TWS itself.
        std::vector<std::string> unknown = app.session.handle->unconfirmed_orders();
        app.screen.status_line = unknown.empty() ? std::string("Stream ended — press d, then c to reconnect")
                                                 : fmt::format(
                                                       "Stream ended — order {} state unknown, check TWS; press d, "
                                                       "then c to reconnect",
                                                       fmt::join(unknown, ", "));
        write_debug_line("stream ended\n");
    }
}

void follow_active_symbol(App& app) {
    std::optional<std::string> candidate = main_view::selected_symbol(app.screen.main_view, session_view(app));
    if (!candidate || candidate == app.screen.active_symbol) return;
    write_debug_line(fmt::format("active symbol → {}\n", *candidate));
    if (app.session.handle) (void)app.session.handle->subscribe_quotes({*candidate});
    app.screen.active_symbol = std::move(candidate);
}

// A reply or an error text can be the whole body of an answer (megabytes of a page): one line
// shows a few hundred characters of it, and drawing the rest on every pass would stall the screen.
constexpr size_t kShownChars = 500;

void bound_shown(std::string& text) {
    if (text.size() <= kShownChars) return;  // never more characters than bytes
    std::string_view head = utf8_prefix(text, kShownChars);
    if (head.size() == text.size()) return;
    text = std::string(head) + "…";
}

void bound_shown_texts(App& app) {
    bound_shown(app.screen.status_line);
    bound_shown(app.screen.order_entry.status);
    bound_shown(app.screen.config_editor.status);
}

using Clock = std::chrono::steady_clock;

// After an order, cancel or close call the broker tells what became of it over the stream, a
// moment after the call's answer (the platform pushes the order list once it has answered; TWS
// sends the order's status). A quit in that moment waits for it a little, so that the order log
// gets the rows of an order that was placed: until the order list has changed and stayed quiet
// for a short while, or a second after the call at most.
constexpr auto kWordAfterCall = std::chrono::milliseconds(1000);
constexpr auto kQuietAfterOrders = std::chrono::milliseconds(150);

void await_word_on_last_call(App& app, std::optional<Clock::time_point> call_end) {
    if (!call_end) return;
    const Clock::time_point deadline = *call_end + kWordAfterCall;
    bool orders_came = false;
    for (Clock::time_point now = Clock::now(); now < deadline; now = Clock::now()) {
        if (!app.session.event_rx || app.session.stream_ended) return;
        const Clock::time_point until = orders_came ? std::min(deadline, now + kQuietAfterOrders) : deadline;
        // Nothing queued: the quiet time or the second is over, or the stream has ended.
        if (!app.session.event_rx->wait_for(std::chrono::ceil<std::chrono::milliseconds>(until - now))) return;
        const Revision orders_before = app.app_state.orders.generation();
        update_before_draw(app);
        if (app.app_state.orders.generation() != orders_before) orders_came = true;
    }
}

}  // namespace

void update_before_draw(App& app) {
    ConnectResult result = fail(Error::io("no result"));
    ConnectPoll polled = poll_connect(app, result);
    bool connected_now = polled == ConnectPoll::Done && result.has_value();
    // The events already waiting are taken in one swap: what arrives while they are applied
    // waits for the next pass, so a fast producer cannot hold the redraw back.
    std::deque<BrokerEvent> events;
    bool closed = false;
    if (app.session.event_rx && !connected_now) events = app.session.event_rx->drain(closed);
    // Only work out where the selections point when the lists are about to change.
    bool changing = connected_now || !events.empty() || app.orders_merge_due;
    SelectionAnchor anchor;
    if (changing) anchor = anchor_selections(app);
    take_connect_result(app, polled, result);
    if (connected_now && app.session.event_rx) {
        // The snapshot's orders go into the table before any event: an order event of TWS holds
        // only the order it changed, and replaces the state's list with it.
        app.sync_session_orders();
        events = app.session.event_rx->drain(closed);
    }
    apply_events(app, events, closed);
    if (app.orders_merge_due) app.sync_session_orders();
    if (changing || !events.empty()) {
        restore_selections(app, anchor);
    } else {
        clamp_selections(app);
    }
    follow_active_symbol(app);
    show_order_log_notice(app);
    bound_shown_texts(app);
}

bool handle_event(App& app, const TermEvent& event) {
    const ModeEntry& mode = mode_entry(app.screen.mode);
    if (event.is_paste()) {
        mode.on_paste(app, event.text);
        return false;
    }
    if (!event.is_key()) return false;
    const Revision orders_before = app.app_state.orders.generation();
    const Revision session_before = app.session_orders.revision();
    const bool quit = mode.on_key(app, event.key);
    // Keys and popups change the account state through calls of their own (refresh, account
    // switch); the next pass merges whatever they left. Most keys leave both lists alone.
    if (app.app_state.orders.generation() != orders_before || app.session_orders.revision() != session_before)
        app.orders_merge_due = true;
    bound_shown_texts(app);
    return quit;
}

Status run_tui(App& app, LoopScreen& screen) {
    // When the last broker call of a key ended, while what the broker says of it may still be on
    // its way.
    std::optional<Clock::time_point> call_end;
    auto quit = [&app, &call_end] {
        await_word_on_last_call(app, call_end);
        do_disconnect(app);
    };
    // A screen that fails (a hung-up terminal fails its reads and writes, sometimes before its
    // SIGHUP arrives) still ends the session after one more pass over the waiting events, so
    // that the order log writes out what they held.
    auto screen_failed = [&app, &quit](Status st) -> Status {
        update_before_draw(app);
        quit();
        return quit_signal() != 0 ? Status{} : st;
    };
    for (;;) {
        update_before_draw(app);
        // Seen after the pass has taken in the events that were waiting, as a quit key would be.
        if (quit_signal() != 0) {
            quit();
            return {};
        }
        if (auto st = screen.draw(app); !st) return screen_failed(st);
        auto ev = screen.poll(std::min<uint64_t>(app.refresh_ms, INT_MAX));
        if (!ev) return screen_failed(fail(ev.error()));
        // A key read together with the signal is dropped: the next pass quits.
        if (quit_signal() != 0) continue;
        bool asked_to_quit = handle_event(app, *ev);
        if (app.screen.discard_input) {
            app.screen.discard_input = false;
            call_end = Clock::now();
            screen.discard_input();
        }
        if (asked_to_quit) {
            quit();
            return {};
        }
    }
}

}  // namespace kelvix::tui
