#pragma once

// What the component tests give a component in place of the application record: the session's
// data, owned here; a session whose broker calls go straight to a fake broker; the popups the main
// view asked for. What only the record's session adds to a call (the handle following the shown
// account, the typed keys thrown away after it) is tested on the record (tui/session_test.cpp).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/fake_broker.h"
#include "tui/components/context.h"
#include "tui/components/main_view.h"

namespace kelvix::tui::test_context {

class FakeSession : public SessionCommands {
public:
    explicit FakeSession(std::shared_ptr<testing::FakeHandle> h) : h_(std::move(h)) {}

    int connects = 0, disconnects = 0, refreshes = 0;
    // What a refresh does to the lists; its answer is whether it changed them.
    std::function<bool()> on_refresh;
    // The settings and logins saves were asked for, and what they answer.
    std::vector<std::pair<Config, std::optional<Login>>> saves;
    std::optional<std::string> save_reply;

    void connect() override { ++connects; }
    void disconnect() override { ++disconnects; }
    Result<std::string> place_order(const trading::OrderRequest& o) override {
        return h_->place_order(o.symbol, o.side, o.order_type, o.quantity, o.limit_price, std::nullopt, o.tif,
                               o.position_effect, std::nullopt);
    }
    Result<std::string> cancel_order(const std::string& account, const std::string& order_id) override {
        return h_->cancel_order(account, order_id);
    }
    Result<std::string> close_position(const std::string& code, const std::string& symbol) override {
        return h_->close_position(code, symbol);
    }
    void subscribe_quotes(const std::string& symbol) override { (void)h_->subscribe_quotes({symbol}); }
    bool refresh() override {
        ++refreshes;
        return on_refresh ? on_refresh() : false;
    }
    void switch_account(const Account& account) override { (void)h_->switch_account(account.id); }
    std::optional<std::string> save_config(Config next, std::optional<Login> login) override {
        saves.emplace_back(std::move(next), std::move(login));
        return save_reply;
    }

private:
    std::shared_ptr<testing::FakeHandle> h_;
};

// The session's data a component reads, a fake session on a fake broker, and the status line.
struct FakeRecord {
    std::shared_ptr<testing::FakeHandle> h = std::make_shared<testing::FakeHandle>();
    FakeSession session{h};
    AppState state;
    SessionOrders orders;
    Config config;
    Connection connection = Connection::Connected;
    bool stream_ended = false;
    std::optional<std::string> handle_account;
    std::string broker_name = "dxtrade";
    std::optional<std::string> active_symbol;
    std::string status_line;

    SessionView view() const {
        return SessionView{state,          orders,      config,        connection, stream_ended,
                           handle_account, broker_name, active_symbol, status_line};
    }
    Context context() { return Context{view(), session, status_line}; }
    void quote(std::string sym, std::optional<double> bid, std::optional<double> ask, std::optional<double> last) {
        PriceQuote q;
        q.symbol = sym;
        q.bid = bid;
        q.ask = ask;
        q.last = last;
        state.quotes[sym] = q;
    }
};

// The popups the main view opened.
struct FakePopups : MainViewPopups {
    std::vector<std::pair<Side, std::string>> forms;
    int pickers = 0, editors = 0;
    void open_order_form(Side side, const std::string& symbol) override { forms.emplace_back(side, symbol); }
    void open_account_picker() override { ++pickers; }
    void open_config_editor() override { ++editors; }
};

// The main view with its own state and a fake record around it.
struct MainViewRecord : FakeRecord {
    MainView mv;
    FakePopups popups;
    std::optional<widgets::Rect> frame;  // none: no frame drawn yet

    // One key press; true when it asked to quit.
    bool press(const KeyEvent& key) {
        MainViewContext ctx{context(), frame, popups};
        return main_view::on_key(mv, ctx, key);
    }
    void bind(std::string k, std::string action, std::optional<double> qty = std::nullopt,
              std::optional<double> offset = std::nullopt) {
        config.hotkeys.push_back({std::move(k), std::move(action), qty, offset});
    }
};

}  // namespace kelvix::tui::test_context
