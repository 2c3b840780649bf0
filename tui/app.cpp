#include "tui/app.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include <date/date.h>
#include <date/tz.h>

#include "tui/main_loop.h"


namespace kelvix::tui {

void SessionOrders::upsert(const std::string& key, const Order& order) {
    auto it = index_.find(key);
    if (it != index_.end()) {
        entries_[it->second].second = order;
        return;
    }
    index_.emplace(key, entries_.size());
    entries_.emplace_back(key, order);
}

void SessionOrders::clear() {
    entries_.clear();
    index_.clear();
}

const Order* SessionOrders::find(std::string_view key) const {
    auto it = index_.find(std::string(key));
    return it == index_.end() ? nullptr : &entries_[it->second].second;
}

const std::optional<std::string>& order_key(const Order& o) {
    return o.order_chain_id ? o.order_chain_id : o.order_id;
}

std::optional<std::string> position_identity(const Position& p) {
    if (p.uid) return "u:" + *p.uid;
    if (p.position_key) {
        // The unit separator cannot appear in either id the back ends send.
        return "k:" + p.position_key->instrument_id.value_or("") + "\x1f" +
               p.position_key->position_code.value_or("");
    }
    return std::nullopt;
}

void App::sync_session_orders() {
    for (const Order& o : app_state.orders) {
        const auto& key = order_key(o);
        if (!key || key->empty()) continue;
        session_orders.upsert(*key, o);
    }
}

namespace {
const std::string& time_text(const Order& o) {
    static const std::string empty;
    if (o.transaction_time) return *o.transaction_time;
    if (o.issue_time) return *o.issue_time;
    return empty;
}
}  // namespace

std::vector<size_t> sorted_order_indices(const SessionOrders& session_orders) {
    const auto& entries = session_orders.entries();
    std::vector<size_t> idx(entries.size());
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    // Equal times: the order seen later comes first, so a new order never slides under an old
    // one with the same (or no) time text, and rows never swap between passes.
    std::sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
        const std::string& ta = time_text(entries[a].second);
        const std::string& tb = time_text(entries[b].second);
        if (ta != tb) return ta > tb;
        return a > b;
    });
    return idx;
}

std::vector<Order> sorted_orders(const SessionOrders& session_orders) {
    std::vector<Order> out;
    out.reserve(session_orders.size());
    for (size_t i : sorted_order_indices(session_orders)) out.push_back(session_orders.entries()[i].second);
    return out;
}

std::pair<int64_t, int64_t> order_range_ms_at(int64_t now_ms) {
    using namespace std::chrono;
    const int64_t fallback = now_ms - 64'800'000;
    try {
        const date::time_zone* tz = date::locate_zone("America/New_York");
        sys_time<milliseconds> now{milliseconds{now_ms}};
        auto local = tz->to_local(now);
        date::local_days day = date::floor<date::days>(local);
        date::local_info info = tz->get_info(day);
        if (info.result == date::local_info::nonexistent) return {fallback, now_ms};
        // unique or ambiguous: `first` is the earlier of the two instants.
        auto start = date::sys_seconds{day.time_since_epoch() - info.first.offset};
        return {duration_cast<milliseconds>(start.time_since_epoch()).count(), now_ms};
    } catch (const std::exception&) {
        return {fallback, now_ms};
    }
}

std::pair<int64_t, int64_t> today_order_range_ms() {
    using namespace std::chrono;
    int64_t now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return order_range_ms_at(now);
}

App make_app(Config config, std::string config_path, AppServices services) {
    App app;
    app.services = std::move(services);
    if (!app.services.start_order_log) app.services.start_order_log = start_sqlite_order_log;
    app.refresh_ms = config.tui.refresh_ms;
    if (app.services.load_credentials) {
        app.config_editor = ConfigEditor::from_config(config, app.services.load_credentials());
    } else {
        app.config_editor = ConfigEditor::from_config(config);
    }
    app.config = std::move(config);
    app.config_path = std::move(config_path);
    return app;
}

}  // namespace kelvix::tui
