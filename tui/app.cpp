/*
 * Builds the terminal application's start-up record and keeps its session order list in step with
 * the account state's orders. sync_session_orders skips the merge when neither list moved since
 * the last one. It merges only the changes when the stream's change follows the list merged last;
 * otherwise it merges the whole list.
 */
#include "tui/app.h"

#include "core/secrets/credentials.h"
#include "tui/components/context.h"
#include "journal/sqlite_order_log.h"

namespace kelvix::tui {

void App::sync_session_orders() {
    orders_merge_due = false;
    // Merging the list the session list already took in changes nothing.
    if (app_state.orders.generation() == merged_orders_generation &&
        session_orders.revision() == merged_session_revision)
        return;
    const OrdersChange* change = app_state.orders.change();
    // The change-only merge needs a change made after the list merged last, with the session list
    // untouched since; otherwise the whole list is merged.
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
    return permission_of(app.app_state, app.config.account.allow_live, app.session.handle_account);
}

void follow_current_account(App& app) {
    std::optional<std::string> shown = app.app_state.current_account_id();
    // Stops without a handle or a shown account, or when the handle already follows that account.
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
    // With no order-log starter given, the SQLite order log is used.
    if (!app.services.start_order_log) app.services.start_order_log = start_sqlite_order_log;
    app.refresh_ms = config.tui.refresh_ms;
    // Reads config before it is moved into the record below.
    app.screen.config_editor = ConfigEditor::from_config(config, load_login(app.services));
    app.config = std::move(config);
    app.config_path = std::move(config_path);
    return app;
}

}  // namespace kelvix::tui
