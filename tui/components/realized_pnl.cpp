#include "tui/components/realized_pnl.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "tui/session_orders.h"

namespace kelvix::tui {

namespace {

struct OpenFill {
    double price;
    double quantity;
};

// What matching needs of one order, picked out in one walk over the (large) records so the
// passes below run over a small array. Texts are views into the orders.
struct Fill {
    enum Kind : uint8_t { None, Opening, Closing } kind = None;
    bool buy = false;
    std::string_view instrument;
    std::string_view key;
    double price = 0;
    double quantity = 0;
};

Fill pick(const Order& o) {
    Fill f;
    if (!o.legs || o.legs->empty() || !(*o.legs)[0].position_effect) return f;
    const std::string& effect = *(*o.legs)[0].position_effect;
    const bool opening = effect == "OPENING";
    if (!opening && effect != "CLOSING") return f;
    if (!o.average_price || !is_final_status(o.status)) return f;
    if (opening) {
        if (!o.filled_quantity || *o.filled_quantity == 0 || !o.instrument || o.instrument->empty()) return f;
        f.kind = Fill::Opening;
        f.instrument = *o.instrument;
        f.quantity = std::fabs(*o.filled_quantity);
    } else {
        const double q = std::fabs(o.filled_quantity.value_or(0.0));
        if (!(q > 0)) return f;
        const std::optional<std::string>& key = o.order_chain_id ? o.order_chain_id : o.order_id;
        if (!key || key->empty()) return f;
        f.kind = Fill::Closing;
        f.buy = o.side && *o.side == "BUY";
        f.instrument = o.instrument ? std::string_view(*o.instrument) : std::string_view();
        f.key = *key;
        f.quantity = q;
    }
    f.price = *o.average_price;
    return f;
}

struct Matched {
    std::vector<Fill> fills;                 // by position in the newest-first list
    std::vector<std::size_t> oldest_first;   // positions, in processing order
    std::vector<std::optional<double>> pnl;  // by position
};

Matched match(const std::vector<const Order*>& newest_first, const std::vector<std::string_view>* known_times) {
    Matched out;
    const std::size_t n = newest_first.size();
    out.fills.resize(n);
    out.pnl.resize(n);

    // The list is already sorted the other way: the runs of equal times, taken from the back and
    // each kept in its own order, are what a stable ascending sort would give. The same walk
    // that reads the records finds the runs and checks the order.
    std::vector<std::string_view> own_times;
    if (!known_times) own_times.resize(n);
    const std::vector<std::string_view>& times = known_times ? *known_times : own_times;
    std::vector<std::size_t> run_starts;
    bool descending = true;
    bool any_opening = false;
    for (std::size_t i = 0; i < n; ++i) {
        const Order& o = *newest_first[i];
        if (!known_times) own_times[i] = order_time_text(o);
        if (i == 0 || times[i] != times[i - 1]) {
            if (i > 0 && times[i] > times[i - 1]) descending = false;
            run_starts.push_back(i);
        }
        out.fills[i] = pick(o);
        any_opening = any_opening || out.fills[i].kind == Fill::Opening;
    }
    out.oldest_first.reserve(n);
    if (descending) {
        std::size_t end = n;
        for (auto it = run_starts.rbegin(); it != run_starts.rend(); ++it) {
            for (std::size_t i = *it; i < end; ++i) out.oldest_first.push_back(i);
            end = *it;
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) out.oldest_first.push_back(i);
        std::stable_sort(out.oldest_first.begin(), out.oldest_first.end(),
                         [&](std::size_t a, std::size_t b) { return times[a] < times[b]; });
    }
    if (!any_opening) return out;

    struct Fifo {
        std::vector<OpenFill> fills;
        std::size_t head = 0;  // fills before it are used up
    };
    std::unordered_map<std::string_view, Fifo> open_fills;
    for (std::size_t pos : out.oldest_first) {
        const Fill& f = out.fills[pos];
        if (f.kind == Fill::Opening) open_fills[f.instrument].fills.push_back(OpenFill{f.price, f.quantity});
    }

    for (std::size_t pos : out.oldest_first) {
        const Fill& c = out.fills[pos];
        if (c.kind != Fill::Closing) continue;
        auto it = open_fills.find(c.instrument);
        if (it == open_fills.end()) continue;
        Fifo& fifo = it->second;
        double remaining = c.quantity;
        double pnl = 0;
        while (remaining > 0 && fifo.head < fifo.fills.size()) {
            OpenFill& f = fifo.fills[fifo.head];
            const double m = std::min(remaining, f.quantity);
            pnl += c.buy ? (f.price - c.price) * m : (c.price - f.price) * m;
            f.quantity -= m;
            remaining -= m;
            if (f.quantity < 0.0001) ++fifo.head;
        }
        out.pnl[pos] = pnl;
    }
    return out;
}

}  // namespace

bool is_final_status(const std::optional<std::string>& status) { return status && kelvix::is_final_status(*status); }

std::unordered_map<std::string_view, double> realized_pnl(const std::vector<const Order*>& newest_first) {
    const Matched m = match(newest_first, nullptr);
    std::unordered_map<std::string_view, double> pnl_by_key;
    for (std::size_t pos : m.oldest_first)
        if (m.pnl[pos]) pnl_by_key.insert_or_assign(m.fills[pos].key, *m.pnl[pos]);
    return pnl_by_key;
}

std::vector<std::optional<double>> realized_pnl_by_row(const std::vector<const Order*>& newest_first) {
    return match(newest_first, nullptr).pnl;
}

std::vector<std::optional<double>> realized_pnl_by_row(const std::vector<const Order*>& newest_first,
                                                       const std::vector<std::string_view>& times) {
    return match(newest_first, &times).pnl;
}

RealizedPnlCache::Kept RealizedPnlCache::keep(const Order& o) {
    const Fill f = pick(o);
    Kept k;
    if (f.kind == Fill::None) return k;
    k.kind = f.kind;
    k.buy = f.buy;
    k.price = f.price;
    k.quantity = f.quantity;
    k.time = packed_time(order_time_text(o));
    auto [it, added] = group_of_.try_emplace(std::string(f.instrument), static_cast<int32_t>(members_.size()));
    if (added) members_.emplace_back();
    k.instrument = it->second;
    return k;
}

void RealizedPnlCache::rebuild(const std::vector<Entry>& entries) {
    kept_.clear();
    by_entry_.clear();
    group_of_.clear();
    members_.clear();
    std::vector<std::size_t> all(entries.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    update(entries, all);
}

void RealizedPnlCache::update(const std::vector<Entry>& entries, const std::vector<std::size_t>& changed) {
    kept_.resize(entries.size());
    by_entry_.resize(entries.size());
    std::vector<int32_t> dirty;
    std::vector<bool> is_dirty;
    auto mark = [&](int32_t g) {
        if (g < 0) return;
        const auto at = static_cast<std::size_t>(g);
        if (at >= is_dirty.size()) is_dirty.resize(members_.size() > at ? members_.size() : at + 1);
        if (is_dirty[at]) return;
        is_dirty[at] = true;
        dirty.push_back(g);
    };
    for (std::size_t i : changed) {
        if (i >= entries.size()) continue;
        const Kept was = kept_[i];
        const Kept now = keep(entries[i].second);
        // A change of anything but the fill can still move the fill in time, so a group is matched
        // again whenever one of its fills was touched.
        if (was.kind == Fill::None && now.kind == Fill::None) continue;
        by_entry_[i].reset();
        mark(was.instrument);
        mark(now.instrument);
        if (now.kind != Fill::None && (was.kind == Fill::None || was.instrument != now.instrument))
            members_[static_cast<std::size_t>(now.instrument)].push_back(i);
        kept_[i] = now;
    }
    for (int32_t g : dirty) match_group(entries, g);
}

void RealizedPnlCache::match_group(const std::vector<Entry>& entries, int32_t group) {
    std::vector<std::size_t>& in = members_[static_cast<std::size_t>(group)];
    // Entries that left the group stay listed until it is matched again.
    std::erase_if(in, [&](std::size_t i) { return kept_[i].kind == Fill::None || kept_[i].instrument != group; });
    // Oldest first; equal times put the later entry first, as the newest-first table (later entry
    // first) read from the back in runs does. The packed times are at hand: only equal ones need
    // the orders' own texts.
    std::sort(in.begin(), in.end(), [&](std::size_t a, std::size_t b) {
        if (const int c = compare_packed(kept_[a].time, kept_[b].time)) return c < 0;
        const std::string_view ta = order_time_text(entries[a].second);
        const std::string_view tb = order_time_text(entries[b].second);
        if (ta != tb) return ta < tb;
        return a > b;
    });
    in.erase(std::unique(in.begin(), in.end()), in.end());
    std::vector<OpenFill> open;
    for (std::size_t i : in) {
        const Kept& k = kept_[i];
        if (k.kind == Fill::Opening) open.push_back(OpenFill{k.price, k.quantity});
    }
    std::size_t head = 0;
    for (std::size_t i : in) {
        const Kept& c = kept_[i];
        if (c.kind != Fill::Closing) continue;
        if (open.empty()) {
            by_entry_[i].reset();
            continue;
        }
        double remaining = c.quantity;
        double pnl = 0;
        while (remaining > 0 && head < open.size()) {
            OpenFill& f = open[head];
            const double m = std::min(remaining, f.quantity);
            pnl += c.buy ? (f.price - c.price) * m : (c.price - f.price) * m;
            f.quantity -= m;
            remaining -= m;
            if (f.quantity < 0.0001) ++head;
        }
        by_entry_[i] = pnl;
    }
}

}  // namespace kelvix::tui
