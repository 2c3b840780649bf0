#include "tui/app.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <exception>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "journal/sqlite_order_log.h"
#include "tui/components/config_editor.h"
#include "tui/worker_pool.h"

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

// Byte comparison of the short texts orders are made of (ids, codes, times), inlined: a list
// sent again compares thousands of them, and a library call per text is most of that work.
bool same_bytes(const char* a, const char* b, size_t n) {
    for (; n >= 8; a += 8, b += 8, n -= 8) {
        uint64_t x, y;
        std::memcpy(&x, a, 8);
        std::memcpy(&y, b, 8);
        if (x != y) return false;
    }
    for (; n > 0; ++a, ++b, --n)
        if (*a != *b) return false;
    return true;
}

bool same_text(const std::string& a, const std::string& b) {
    return a.size() == b.size() && same_bytes(a.data(), b.data(), a.size());
}

bool same(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || same_text(*a, *b);
}

template <class T>
bool same(const std::optional<T>& a, const std::optional<T>& b) {
    return a == b;
}

bool same_leg(const OrderLeg& a, const OrderLeg& b) {
    return same(a.quantity, b.quantity) && same(a.filled_quantity, b.filled_quantity) &&
           same(a.remaining_quantity, b.remaining_quantity) && same(a.average_price, b.average_price) &&
           same(a.price, b.price) && same(a.leg_ratio, b.leg_ratio) && same(a.instrument, b.instrument) &&
           same(a.position_effect, b.position_effect);
}

bool same_legs(const std::optional<std::vector<OrderLeg>>& a, const std::optional<std::vector<OrderLeg>>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    if (a->size() != b->size()) return false;
    for (size_t i = 0; i < a->size(); ++i)
        if (!same_leg((*a)[i], (*b)[i])) return false;
    return true;
}

constexpr size_t kMergePrefetchAhead = 4;

template <class T>
void prefetch_lines(const T* p) {
    const char* bytes = reinterpret_cast<const char*>(p);
    for (size_t at = 0; at < sizeof(T); at += 64) __builtin_prefetch(bytes + at);
}

// Whether a stored order and its version in a list sent again are equal (as Order's own
// comparison says, field by field). Most of a list sent again is unchanged and goes through
// every field; an order that did change mostly differs in what an update moves (version,
// fills, times, status), which comes first so that it returns before the texts and legs are read.
bool same_order(const Order& a, const Order& b) {
    const bool equal =
        same(a.version, b.version) && same(a.filled_quantity, b.filled_quantity) &&
        same(a.remaining_quantity, b.remaining_quantity) && same(a.average_price, b.average_price) &&
        same(a.final_status, b.final_status) && same(a.modified_time, b.modified_time) &&
        same(a.last_fill_time, b.last_fill_time) && same(a.created_time, b.created_time) &&
        same(a.quantity, b.quantity) && same(a.limit_price, b.limit_price) && same(a.leg_count, b.leg_count) &&
        same(a.status, b.status) && same(a.transaction_time, b.transaction_time) && same(a.issue_time, b.issue_time) &&
        same(a.order_id, b.order_id) && same(a.order_chain_id, b.order_chain_id) && same(a.order_code, b.order_code) &&
        same(a.client_order_id, b.client_order_id) && same(a.action_code, b.action_code) &&
        same(a.account, b.account) && same(a.order_type, b.order_type) && same(a.instrument, b.instrument) &&
        same(a.side, b.side) && same(a.tif, b.tif) && same(a.time_in_force, b.time_in_force) &&
        same(a.reject_reason, b.reject_reason) && same_legs(a.legs, b.legs) && same(a.instruments, b.instruments);
    // Every test build checks the hand-written comparison against the one Order declares, so a
    // field added there and missed here fails the tests.
    assert(equal == (a == b));
    return equal;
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
        if (same_order(stored, order)) return;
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
    // The hints are rewritten in place (position i is read before it is written): a list sent
    // again allocates nothing here unless it brings new orders.
    merge_hint_.resize(orders.size(), SIZE_MAX);
    if (entries_.empty()) {
        // The first list of a session (tens of thousands of orders on a busy day) is taken in
        // without growing the list and its index step by step.
        entries_.reserve(orders.size());
        index_.reserve(orders.size());
    }
    // First, which orders equal the entry their position went to last time. That comparison is
    // nearly all the work of a list sent again and changes nothing, so a long list is compared
    // in parts on several cores.
    merge_same_.assign(orders.size(), 0);
    auto compare = [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            // Each order and its stored version span a dozen cache lines, and a list of
            // thousands is mostly out of the cache by the time it is merged: they are asked for
            // a few orders ahead.
            if (const size_t ahead = i + kMergePrefetchAhead; ahead < end) {
                prefetch_lines(&orders[ahead]);
                if (merge_hint_[ahead] < entries_.size()) prefetch_lines(&entries_[merge_hint_[ahead]]);
            }
            const auto& key = order_key(orders[i]);
            const size_t hint = merge_hint_[i];
            merge_same_[i] = key && !key->empty() && hint < entries_.size() && same_text(entries_[hint].first, *key) &&
                             same_order(entries_[hint].second, orders[i]);
        }
    };
    // Waking the helpers costs tens of microseconds: shorter lists are compared here alone.
    constexpr size_t kCompareApart = 4096;
    constexpr size_t kComparePart = 1024;
    const size_t parts = (orders.size() + kComparePart - 1) / kComparePart;
    if (orders.size() >= kCompareApart) {
        WorkerPool::shared().run(
            parts, [&](size_t p) { compare(p * kComparePart, std::min(orders.size(), (p + 1) * kComparePart)); });
    } else {
        compare(0, orders.size());
    }
    // Then the changes, in list order. An order found equal above still is, unless an earlier
    // order of this list with the same key changed its entry since.
    ++merge_serial_;
    merge_touched_.resize(entries_.size(), 0);
    auto touch = [&](size_t entry) {
        if (entry < merge_touched_.size()) merge_touched_[entry] = merge_serial_;
    };
    for (size_t i = 0; i < orders.size(); ++i) {
        // Decided without reading the order again.
        if (merge_same_[i] && merge_touched_[merge_hint_[i]] != merge_serial_) continue;
        const Order& o = orders[i];
        const auto& key = order_key(o);
        size_t& hint = merge_hint_[i];
        if (!key || key->empty()) {
            hint = SIZE_MAX;
            continue;
        }
        if (hint < entries_.size() && same_text(entries_[hint].first, *key)) {
            Order& stored = entries_[hint].second;
            if (same_order(stored, o)) continue;
            if (sorted_valid_ && time_text(stored) != time_text(o)) sorted_valid_ = false;
            stored = o;
            changed(hint);
            touch(hint);
            continue;
        }
        upsert(*key, o);
        hint = index_.find(*key)->second;
        touch(hint);
    }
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

trading::Permission trading_permission(const App& app) {
    return {app.app_state.current_account ? &*app.app_state.current_account : nullptr, app.config.account.allow_live};
}

void follow_current_account(App& app) {
    std::optional<std::string> shown = app.app_state.current_account_id();
    if (!app.session.handle || !shown || shown == app.session.handle_account) return;
    app.session.handle->follow_account(*shown);
    app.session.handle_account = std::move(shown);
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
