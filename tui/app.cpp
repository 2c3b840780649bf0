#include "tui/app.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>

#include <date/date.h>
#include <date/tz.h>

#include "tui/sqlite_order_log.h"

namespace kelvix::tui {

namespace {
// Revisions come from one counter for the whole process, so that no two different lists (one
// replaced by another, or two records) can ever be told apart by revision alone and be equal.
std::atomic<uint64_t> g_next_revision{1};

const std::string& time_text(const Order& o) {
    static const std::string empty;
    if (o.transaction_time) return *o.transaction_time;
    if (o.issue_time) return *o.issue_time;
    return empty;
}
}  // namespace

SessionOrders::SessionOrders() : log_epoch_(g_next_revision.fetch_add(1, std::memory_order_relaxed)) {}

void SessionOrders::changed(size_t entry) {
    revision_ = g_next_revision.fetch_add(1, std::memory_order_relaxed);
    // A log much longer than the list says less than "look at everything" and costs memory.
    if (change_log_.size() >= 4 * entries_.size() + 1024) {
        change_log_.clear();
        log_epoch_ = g_next_revision.fetch_add(1, std::memory_order_relaxed);
    }
    change_log_.push_back(entry);
}

void SessionOrders::upsert(const std::string& key, const Order& order) {
    auto it = index_.find(key);
    if (it != index_.end()) {
        Order& stored = entries_[it->second].second;
        // A list is sent whole again after a change to one of its orders: the others stay.
        if (stored == order) return;
        // The rows' order hangs on the time texts and the first-seen positions alone.
        if (sorted_valid_ && time_text(stored) != time_text(order)) sorted_valid_ = false;
        stored = order;
        changed(it->second);
        return;
    }
    index_.emplace(key, entries_.size());
    entries_.emplace_back(key, order);
    sorted_valid_ = false;
    changed(entries_.size() - 1);
}

void SessionOrders::merge(const std::vector<Order>& orders) {
    std::vector<size_t> hint(orders.size(), SIZE_MAX);
    for (size_t i = 0; i < orders.size(); ++i) {
        const Order& o = orders[i];
        const auto& key = order_key(o);
        if (!key || key->empty()) continue;
        if (i < merge_hint_.size() && merge_hint_[i] < entries_.size() && entries_[merge_hint_[i]].first == *key) {
            const size_t at = merge_hint_[i];
            hint[i] = at;
            Order& stored = entries_[at].second;
            if (stored == o) continue;
            if (sorted_valid_ && time_text(stored) != time_text(o)) sorted_valid_ = false;
            stored = o;
            changed(at);
            continue;
        }
        upsert(*key, o);
        hint[i] = index_.find(*key)->second;
    }
    merge_hint_ = std::move(hint);
}

void SessionOrders::clear() {
    revision_ = g_next_revision.fetch_add(1, std::memory_order_relaxed);
    entries_.clear();
    index_.clear();
    sorted_.clear();
    sorted_valid_ = false;
    change_log_.clear();
    log_epoch_ = g_next_revision.fetch_add(1, std::memory_order_relaxed);
    merge_hint_.clear();
}

const std::vector<size_t>& SessionOrders::sorted_indices() const {
    if (sorted_valid_ && sorted_.size() == entries_.size()) return sorted_;
    // Sorting thousands of records by their time texts is slow when each comparison chases two
    // records; the texts' first 24 bytes (a whole ISO-8601 time with milliseconds) are packed
    // once into integers that compare in the same byte order.
    struct Key {
        uint64_t packed[3];
        std::string_view time;
        size_t index;
    };
    // Packed prefixes that differ order the texts as a byte-wise comparison would (a shorter text
    // packs as if padded with zero bytes); only equal prefixes need the texts themselves. Equal
    // times: the order seen later comes first, so a new order never slides under an old one with
    // the same (or no) time text, and rows never swap between passes.
    auto later_first = [](const Key& a, const Key& b) {
        for (int w = 0; w < 3; ++w)
            if (a.packed[w] != b.packed[w]) return a.packed[w] > b.packed[w];
        if (a.time != b.time) return a.time > b.time;
        return a.index > b.index;
    };
    const size_t n = entries_.size();
    std::vector<Key> keys(n);
    bool ascending = true;  // orders mostly arrive in time order: then the answer is the list reversed
    for (size_t i = 0; i < n; ++i) {
        Key& k = keys[i];
        k.time = time_text(entries_[i].second);
        k.index = i;
        for (int w = 0; w < 3; ++w) {
            uint64_t v = 0;
            for (size_t b = 0; b < 8; ++b) {
                const size_t at = static_cast<size_t>(w) * 8 + b;
                v = (v << 8) | (at < k.time.size() ? static_cast<unsigned char>(k.time[at]) : 0u);
            }
            k.packed[w] = v;
        }
        if (i > 0 && ascending && later_first(keys[i - 1], k)) ascending = false;
    }
    if (ascending) std::reverse(keys.begin(), keys.end());
    else std::sort(keys.begin(), keys.end(), later_first);
    sorted_.resize(n);
    for (size_t i = 0; i < n; ++i) sorted_[i] = keys[i].index;
    sorted_valid_ = true;
    return sorted_;
}

const Order* SessionOrders::find(std::string_view key) const {
    auto it = index_.find(std::string(key));
    return it == index_.end() ? nullptr : &entries_[it->second].second;
}

const std::optional<std::string>& order_key(const Order& o) { return o.order_chain_id ? o.order_chain_id : o.order_id; }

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
    session_orders.merge(app_state.orders);
    merged_orders_generation = app_state.orders.generation();
    merged_session_revision = session_orders.revision();
}

std::vector<size_t> sorted_order_indices(const SessionOrders& session_orders) {
    return session_orders.sorted_indices();
}

std::vector<Order> sorted_orders(const SessionOrders& session_orders) {
    std::vector<Order> out;
    out.reserve(session_orders.size());
    for (size_t i : sorted_order_indices(session_orders)) out.push_back(session_orders.entries()[i].second);
    return out;
}

std::pair<int64_t, int64_t> order_range_ms_at(int64_t now_ms, const std::string& zone) {
    using namespace std::chrono;
    const int64_t fallback = now_ms - 64'800'000;
    try {
        const date::time_zone* tz = date::locate_zone(zone);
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
