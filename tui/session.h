// Starting and ending a broker session (the connect thread, the disconnect), and the session's
// services that the components ask for through their context: sending a decided order, cancels
// and closes, the refresh, the account switch and saving the configuration.
#pragma once

#include <optional>
#include <string>

#include "tui/app.h"
#include "tui/components/context.h"

namespace kelvix::tui {

// Starts the connect thread for the record's configuration; the loop picks up its result.
void start_connect(App& app);
// Ends the session and resets the record.
void do_disconnect(App& app);
// Tells the session's order log to finish, waits while it writes what it holds, and keeps the
// line naming what it could not write for the exit.
void stop_order_log(App& app);

// The broker calls below need the session's handle. Each one that goes out has the loop throw
// away what was typed while it blocked the screen, so that a key pressed again "because nothing
// happened" sends nothing twice.

// Sends a decided order on the account the screen shows (the handle follows it first).
Result<std::string> send_order_request(App& app, const trading::OrderRequest& order);
// Cancels the order `order_id` of `account`.
Result<std::string> cancel_order(App& app, const std::string& account, const std::string& order_id);
// Closes the position `code` (shown as `symbol`) on the account the screen shows.
Result<std::string> close_position(App& app, const std::string& code, const std::string& symbol);
// Positions and the current account's open orders again (where the back end fetches them; the
// order log gets the orders before the state does), then today's order history; the status line
// says how it went. True when it changed the lists.
bool refresh(App& app);
// Switches the session to `account`: the state moves to it at once, the session order list is
// emptied (the old account's orders would be merged straight back) and the new account's history
// asked for; the status line says how it went.
void switch_account(App& app, const Account& account);
// Stores `login` (DXtrade; none for Interactive Brokers) in the secret store, then `next` in the
// file that was loaded; only then the program runs with it (allow live, the debug log) and the
// status line says so. A step that fails puts back what the steps before it changed and gives the
// text that says why.
std::optional<std::string> save_config(App& app, Config next, std::optional<Login> login);

// The session's commands as the components give them, on the record.
class RecordSession final : public SessionCommands {
public:
    explicit RecordSession(App& app) : app_(app) {}
    void connect() override { start_connect(app_); }
    void disconnect() override { do_disconnect(app_); }
    Result<std::string> place_order(const trading::OrderRequest& order) override {
        return send_order_request(app_, order);
    }
    Result<std::string> cancel_order(const std::string& account, const std::string& order_id) override {
        return tui::cancel_order(app_, account, order_id);
    }
    Result<std::string> close_position(const std::string& code, const std::string& symbol) override {
        return tui::close_position(app_, code, symbol);
    }
    void subscribe_quotes(const std::string& symbol) override;
    bool refresh() override { return tui::refresh(app_); }
    void switch_account(const Account& account) override { tui::switch_account(app_, account); }
    std::optional<std::string> save_config(Config next, std::optional<Login> login) override {
        return tui::save_config(app_, std::move(next), std::move(login));
    }

private:
    App& app_;
};

}  // namespace kelvix::tui
