#include "tui/app.h"

#include "core/secrets/credentials.h"
#include "journal/sqlite_order_log.h"

namespace kelvix::tui {

std::optional<std::string> position_identity(const Position& p) {
    if (p.uid) return "u:" + *p.uid;
    if (p.position_key) {
        // The unit separator cannot appear in either id the back ends send.
        return "k:" + p.position_key->instrument_id.value_or("") + "\x1f" + p.position_key->position_code.value_or("");
    }
    return std::nullopt;
}

void App::sync_session_orders() {
    orders_merge_due = false;
    // Merging the list the session list already took in changes nothing.
    if (app_state.orders.generation() == merged_orders_generation &&
        session_orders.revision() == merged_session_revision)
        return;
    const OrdersChange* change = app_state.orders.change();
    if (change && change->after != Revision() && change->after == merged_orders_list &&
        session_orders.revision() == merged_session_revision) {
        session_orders.merge_changes(app_state.orders, *change);
    } else {
        session_orders.merge(app_state.orders);
    }
    merged_orders_generation = app_state.orders.generation();
    merged_session_revision = session_orders.revision();
    merged_orders_list = change ? change->list : Revision();
}

trading::Permission trading_permission(const App& app) {
    const bool allow_live = app.config.account.allow_live;
    if (app.app_state.current_account) return {&*app.app_state.current_account, allow_live};
    // The platform named no current account after a move: the handle still sends to the account it
    // was on, which the screen no longer shows, so nothing the trader can see says it is paper.
    if (app.session.handle_account) return {nullptr, allow_live, &*app.session.handle_account};
    return {nullptr, allow_live};
}

std::optional<double> price_increment_of(const App& app, std::string_view symbol) {
    for (const Instrument& ins : app.app_state.instruments) {
        if (ins.symbol && *ins.symbol == symbol) return ins.price_increment;
    }
    return std::nullopt;
}

void follow_current_account(App& app) {
    std::optional<std::string> shown = app.app_state.current_account_id();
    if (!app.session.handle || !shown || shown == app.session.handle_account) return;
    app.session.handle->follow_account(*shown);
    app.session.handle_account = std::move(shown);
}

Result<std::pair<std::string, std::string>> load_login(const AppServices& services) {
    return services.load_credentials ? services.load_credentials() : config::load_credentials();
}

App make_app(Config config, std::string config_path, AppServices services) {
    App app;
    app.services = std::move(services);
    if (!app.services.start_order_log) app.services.start_order_log = start_sqlite_order_log;
    app.refresh_ms = config.tui.refresh_ms;
    app.screen.config_editor = ConfigEditor::from_config(config, load_login(app.services));
    app.config = std::move(config);
    app.config_path = std::move(config_path);
    return app;
}

}  // namespace kelvix::tui
