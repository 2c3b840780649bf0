#include "core/dxtrade/known_orders.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <unordered_set>
#include <utility>

#include "core/dxtrade/json_parse.h"
#include "core/model/records_json.h"

namespace kelvix::dxtrade {

namespace {

constexpr size_t npos = std::string_view::npos;

// Texts not found where the list before had them, before the list before is looked up by text.
constexpr size_t kMissesBeforeLookup = 16;

// How many bytes of texts no list holds any more an account's block of texts may carry beyond the
// bytes its list holds.
constexpr size_t kStaleTextBytes = 64 * 1024;

// Lists given out per account that are kept to be filled again: the state holds the last one, and
// the one before is free once the order log's thread has written it. A list that comes while the
// log still holds that one is a copy of its own, as every list was before.
constexpr size_t kGivenPerAccount = 2;

// List numbers come from one counter for the whole process, so that a reader can never take a
// list of one stream (or one account) for a list of another.
std::atomic<uint64_t> g_next_list{1};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skip_blanks(std::string_view s, size_t p) {
    while (p < s.size() && is_blank(s[p])) ++p;
    return p;
}

// The bytes that matter while skipping a nested value: quotes and brackets. Everything else is
// passed over in the inner loop, which is most of an order's text.
constexpr std::array<bool, 256> kStructural = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : {'"', '{', '}', '[', ']'}) t[c] = true;
    return t;
}();

// The position after the string that starts at s[p] (a quote); npos when it does not end.
size_t skip_string(std::string_view s, size_t p) {
    const char* d = s.data();
    const size_t n = s.size();
    for (++p;;) {
        while (p < n && d[p] != '"' && d[p] != '\\') ++p;
        if (p >= n) return npos;
        if (d[p] == '"') return p + 1;
        p += 2;  // the escaped byte cannot end the string
    }
}

// The position after the object or array that starts at s[p]; npos when it does not close. Only
// the nesting is followed: what lies in between is left to the JSON reader.
size_t skip_nested(std::string_view s, size_t p) {
    const char* d = s.data();
    const size_t n = s.size();
    size_t depth = 0;
    for (;;) {
        while (p < n && !kStructural[static_cast<unsigned char>(d[p])]) ++p;
        if (p >= n) return npos;
        const char c = d[p];
        if (c == '"') {
            p = skip_string(s, p);
            if (p == npos) return npos;
            continue;
        }
        if (c == '{' || c == '[') ++depth;
        else if (--depth == 0) return p + 1;
        ++p;
    }
}

// The position after the value that starts at s[p]; npos when there is none.
size_t skip_value(std::string_view s, size_t p) {
    if (p >= s.size()) return npos;
    if (s[p] == '"') return skip_string(s, p);
    if (s[p] == '{' || s[p] == '[') return skip_nested(s, p);
    const size_t from = p;
    while (p < s.size() && !is_blank(s[p]) && s[p] != ',' && s[p] != '}' && s[p] != ']') ++p;
    return p == from ? npos : p;
}

// A string of printable ASCII without escapes at s[p], as the names and the type of an envelope
// are; anything else is left to the JSON reader. Moves p past it.
bool plain_string(std::string_view s, size_t& p, std::string_view& out) {
    if (p >= s.size() || s[p] != '"') return false;
    const size_t from = ++p;
    while (p < s.size() && s[p] != '"') {
        const unsigned char c = static_cast<unsigned char>(s[p]);
        if (c < 0x20 || c > 0x7e || c == '\\') return false;
        ++p;
    }
    if (p >= s.size()) return false;
    out = s.substr(from, p - from);
    ++p;
    return true;
}

// Calls `take(at)` for each element of the array at s[p], each an object starting at s[at];
// `take` gives back where the element ends (npos: the array is not taken). Moves p past the array.
template <class Take>
bool for_each_object(std::string_view s, size_t& p, Take&& take) {
    if (p >= s.size() || s[p] != '[') return false;
    p = skip_blanks(s, p + 1);
    if (p < s.size() && s[p] == ']') {
        ++p;
        return true;
    }
    for (;;) {
        if (p >= s.size() || s[p] != '{') return false;
        const size_t end = take(p);
        if (end == npos) return false;
        p = skip_blanks(s, end);
        if (p >= s.size()) return false;
        if (s[p] == ']') {
            ++p;
            return true;
        }
        if (s[p] != ',') return false;
        p = skip_blanks(s, p + 1);
    }
}

// A value read alone from the envelope, held to the nesting limit it has inside the envelope.
std::optional<nlohmann::json> parse_at_depth(std::string_view text, int depth) {
    JsonParseOptions opt;
    opt.max_depth = kMaxJsonDepth - depth;
    return parse_json(text, opt);
}

// The order's key, or null when it has none a reader could keep it by (such an order is never
// named as new, changed or gone).
const std::string* key_of(const Order& o) {
    const auto& k = order_key(o);
    return k && !k->empty() ? &*k : nullptr;
}

}  // namespace

bool KnownOrders::same_keys(const List& before, const std::vector<const Entry*>& now) {
    if (before.repeats || before.entries.size() != now.size()) return false;
    for (size_t i = 0; i < now.size(); ++i) {
        if (now[i] == before.entries[i].get()) continue;
        const std::string* a = key_of(before.entries[i]->order);
        const std::string* b = key_of(now[i]->order);
        if ((a == nullptr) != (b == nullptr) || (a && *a != *b)) return false;
    }
    return true;
}

void KnownOrders::forget(const std::string& account_id) {
    if (auto it = lists_.find(account_id); it != lists_.end()) {
        if (last_read_ == &it->second) last_read_ = nullptr;
        lists_.erase(it);
    }
}

OrderList KnownOrders::give_out(List& list, const std::vector<const Entry*>& entries) {
    const size_t n = entries.size();
    if (n == 0) return OrderList();
    for (Given& g : list.given) {
        if (g.orders.use_count() != 1) continue;
        // The last other holder let go, perhaps on another thread: all it did with the list is
        // seen here before the list is written.
        std::atomic_thread_fence(std::memory_order_acquire);
        std::vector<Order>& orders = *g.orders;
        if (orders.size() > n) orders.erase(orders.begin() + static_cast<std::ptrdiff_t>(n), orders.end());
        g.filled_from.resize(orders.size());
        for (size_t i = 0; i < n; ++i) {
            const uint64_t number = list.numbers[i];
            if (i == orders.size()) {
                orders.push_back(entries[i]->order);
                g.filled_from.push_back(number);
            } else if (g.filled_from[i] != number) {
                orders[i] = entries[i]->order;
                g.filled_from[i] = number;
            }
        }
        return OrderList(g.orders);
    }
    Given g{std::make_shared<std::vector<Order>>(), {}};
    g.orders->reserve(n);
    g.filled_from.reserve(n);
    for (const Entry* e : entries) g.orders->push_back(e->order);
    g.filled_from = list.numbers;
    OrderList out(g.orders);
    if (list.given.size() < kGivenPerAccount) list.given.push_back(std::move(g));
    return out;
}

std::optional<msg::Orders> KnownOrders::read(std::string_view text) {
    // Most frames carry quotes: they are let go at once.
    if (text.find(R"("ORDERS")") == npos) return std::nullopt;

    // The envelope: one object whose "type" is "ORDERS", each of its three names at most once
    // (as the envelope reader wants), and nothing after it.
    size_t p = skip_blanks(text, 0);
    if (p >= text.size() || text[p] != '{') return std::nullopt;
    p = skip_blanks(text, p + 1);
    bool type_seen = false, account_seen = false, body_seen = false;
    std::string_view account_text;
    std::string account;
    std::vector<std::string_view> others;

    // The orders: those whose text the account's last list held are taken from it, the others
    // decoded. Lists sent again mostly keep their order, so the text at the position after the
    // last one found is tried first, then the one after it (an order left the list); a text found
    // so ends where that one ended, and its bytes are not scanned for the object's end. An order
    // that changed or came in is at neither; only a list that misses more often than that is
    // looked up by text.
    List* prev = nullptr;
    List next;
    std::vector<size_t> found;  // the position in `prev` each order's text had
    std::vector<size_t> fresh;  // the positions of the orders decoded afresh
    // Each order's entry. Those of the list before are taken from it only once nothing can fail,
    // and then moved rather than shared: its entries are not touched one by one.
    std::vector<const Entry*> now;
    size_t guess = 0;
    size_t misses = 0;
    auto take = [&](size_t at, size_t end) -> size_t {
        size_t j = npos;
        if (prev) {
            const size_t n = prev->entries.size();
            auto is_here = [&](size_t k) {
                const std::string_view t = prev->text_of(k);
                const size_t room = (end == npos ? text.size() : end) - at;
                return (end == npos ? room >= t.size() : room == t.size()) && text.compare(at, t.size(), t) == 0;
            };
            if (guess < n && is_here(guess)) j = guess;
            else if (guess + 1 < n && is_here(guess + 1)) j = guess + 1;
            if (j != npos) end = at + prev->text_of(j).size();
        }
        if (end == npos) end = skip_nested(text, at);
        if (end == npos) return npos;
        const std::string_view t = text.substr(at, end - at);
        if (prev && j == npos && ++misses > kMissesBeforeLookup) {
            if (prev->by_text.empty()) {
                const size_t n = prev->entries.size();
                prev->by_text.reserve(n);
                for (size_t k = 0; k < n; ++k) prev->by_text.try_emplace(prev->text_of(k), k);
            }
            if (auto it = prev->by_text.find(t); it != prev->by_text.end()) j = it->second;
        }
        found.push_back(j);
        if (j != npos) {
            guess = j + 1;
            now.push_back(prev->entries[j].get());
            next.entries.emplace_back();
            next.spans.push_back(prev->spans[j]);
            next.numbers.push_back(prev->numbers[j]);
            return end;
        }
        // Where in `text` until it is put with the account's texts.
        fresh.push_back(next.spans.size());
        next.spans.push_back(Span{at, end - at});
        // Inside the envelope an order sits two levels down (the envelope, the body).
        auto v = parse_at_depth(t, 2);
        if (!v) return npos;
        auto o = read_order(*v);
        if (!o) return npos;
        fill_in_order(*o, account);
        next.entries.push_back(std::make_shared<const Entry>(Entry{std::move(*o)}));
        now.push_back(next.entries.back().get());
        next.numbers.push_back(++entries_made_);
        return end;
    };
    // Whose orders the body holds: known once the account has been read, before the body or after.
    auto read_account = [&]() -> bool {
        if (account_seen) {
            auto v = parse_at_depth(account_text, 1);
            if (!v) return false;
            account = value_to_string(*v);
        }
        if (auto it = lists_.find(account); it != lists_.end()) {
            prev = &it->second;
            // A list sent again is mostly as long as before.
            const size_t n = prev->entries.size();
            found.reserve(n);
            now.reserve(n);
            next.entries.reserve(n);
            next.spans.reserve(n);
            next.numbers.reserve(n);
        }
        return true;
    };
    // The body's elements, when it comes before the account: read once the account is known.
    std::vector<std::pair<size_t, size_t>> deferred;
    bool deferring = false;

    for (;;) {
        std::string_view name;
        if (!plain_string(text, p, name)) return std::nullopt;
        p = skip_blanks(text, p);
        if (p >= text.size() || text[p] != ':') return std::nullopt;
        p = skip_blanks(text, p + 1);
        if (name == "type") {
            std::string_view type;
            if (type_seen || !plain_string(text, p, type) || type != "ORDERS") return std::nullopt;
            type_seen = true;
        } else if (name == "body") {
            if (body_seen) return std::nullopt;
            body_seen = true;
            deferring = !account_seen;
            if (!deferring && !read_account()) return std::nullopt;
            const bool taken = deferring ? for_each_object(text, p,
                                                           [&](size_t at) {
                                                               const size_t end = skip_nested(text, at);
                                                               if (end != npos) deferred.emplace_back(at, end);
                                                               return end;
                                                           })
                                         : for_each_object(text, p, [&](size_t at) { return take(at, npos); });
            if (!taken) return std::nullopt;
        } else {
            const size_t end = skip_value(text, p);
            if (end == npos) return std::nullopt;
            if (name == "accountId") {
                if (account_seen) return std::nullopt;
                account_seen = true;
                account_text = text.substr(p, end - p);
            } else {
                others.push_back(text.substr(p, end - p));
            }
            p = end;
        }
        p = skip_blanks(text, p);
        if (p >= text.size()) return std::nullopt;
        if (text[p] == '}') break;
        if (text[p] != ',') return std::nullopt;
        p = skip_blanks(text, p + 1);
    }
    if (skip_blanks(text, p + 1) != text.size() || !type_seen || !body_seen) return std::nullopt;
    // The other members are of no use, but an envelope whose JSON is not valid is no message.
    for (std::string_view v : others)
        if (!parse_at_depth(v, 1)) return std::nullopt;
    if (deferring) {
        if (!read_account()) return std::nullopt;
        for (const auto& [at, end] : deferred)
            if (take(at, end) == npos) return std::nullopt;
    }
    next.number = g_next_list.fetch_add(1, std::memory_order_relaxed);

    // The new texts go after the account's others. Once most of the block holds texts no list has
    // any more, the list's texts are written into a new one in the list's order; the list before
    // keeps the old block until it is let go of below.
    std::string& kept = prev ? prev->texts : next.texts;
    size_t live = 0, added = 0;
    for (const Span& s : next.spans) live += s.size;
    for (size_t i : fresh) added += next.spans[i].size;
    const bool rewrite = kept.size() + added > 2 * live + kStaleTextBytes;
    if (rewrite) {
        std::string texts;
        texts.reserve(live);
        for (size_t i = 0, k = 0; i < next.spans.size(); ++i) {
            Span& s = next.spans[i];
            const bool is_fresh = k < fresh.size() && fresh[k] == i;
            if (is_fresh) ++k;
            const std::string_view t = (is_fresh ? text : std::string_view(kept)).substr(s.at, s.size);
            s.at = texts.size();
            texts.append(t);
        }
        next.texts = std::move(texts);
    } else {
        // Its views into the block would not outlast the block's growing, should the list before
        // stay for another read.
        if (prev) prev->by_text.clear();
        for (size_t i : fresh) {
            Span& s = next.spans[i];
            const std::string_view t = text.substr(s.at, s.size);
            s.at = kept.size();
            kept.append(t);
        }
    }
    const std::string& now_texts = rewrite ? next.texts : kept;
    auto now_text = [&](size_t i) { return std::string_view(now_texts).substr(next.spans[i].at, next.spans[i].size); };

    // What changed against the list before, by key.
    auto change = std::make_shared<OrdersChange>();
    change->list = next.number;
    change->after = prev ? prev->number : 0;
    if (prev && same_keys(*prev, now)) {
        // The same orders in the same places, each key once: none came or went, the ones whose
        // text differs changed, and the keys' positions are the list before's. Only the keys of
        // the orders decoded afresh are pointed at their new records.
        next.last_of_key = std::move(prev->last_of_key);
        for (size_t i = 0; i < now.size(); ++i) {
            if (now[i] == prev->entries[i].get()) continue;
            const std::string* key = key_of(now[i]->order);
            if (!key) continue;
            if (prev->text_of(i) != now_text(i)) change->changed.push_back(i);
            auto node = next.last_of_key.extract(*key);
            node.key() = *key;
            next.last_of_key.insert(std::move(node));
        }
    } else {
        std::unordered_set<std::string_view> repeated;
        next.last_of_key.reserve(now.size());
        for (size_t i = 0; i < now.size(); ++i) {
            const std::string* key = key_of(now[i]->order);
            if (!key) continue;
            auto [it, inserted] = next.last_of_key.try_emplace(*key, i);
            if (!inserted) {
                it->second = i;
                repeated.insert(*key);
            }
        }
        next.repeats = !repeated.empty();
        for (size_t i = 0; i < now.size(); ++i) {
            const std::string* key = key_of(now[i]->order);
            if (!key) continue;
            size_t before = npos;  // the key's last position in the list before
            if (prev)
                if (auto it = prev->last_of_key.find(*key); it != prev->last_of_key.end()) before = it->second;
            if (before == npos) {
                change->added.push_back(i);
            } else if ((!repeated.empty() && repeated.contains(*key)) ||
                       (found[i] != before && prev->text_of(before) != now_text(i))) {
                change->changed.push_back(i);
            }
        }
        if (prev) {
            for (size_t j = 0; j < prev->entries.size(); ++j) {
                const std::string* key = key_of(prev->entries[j]->order);
                if (!key || prev->last_of_key.find(*key)->second != j) continue;
                if (!next.last_of_key.contains(*key)) change->gone.push_back(*key);
            }
        }
    }

    // The lists given out stay with the account; another account's are let go, so that only the
    // account being read holds copies of its orders beyond the ones its readers hold.
    if (prev) next.given = std::move(prev->given);
    if (last_read_ && last_read_ != prev) last_read_->given.clear();
    msg::Orders out;
    out.account_id = account;
    std::vector<size_t> holder;  // where in the new list an entry of the list before went first
    if (prev) holder.assign(prev->entries.size(), npos);
    out.orders = give_out(next, now);
    out.change = std::move(change);

    // Kept only now that nothing can fail: a list given up on leaves the one before in place.
    if (prev) {
        if (!rewrite) next.texts = std::move(prev->texts);
        for (size_t i = 0; i < found.size(); ++i) {
            const size_t j = found[i];
            if (j == npos) continue;
            if (holder[j] == npos) {
                next.entries[i] = std::move(prev->entries[j]);
                holder[j] = i;
            } else {
                next.entries[i] = next.entries[holder[j]];
            }
        }
    }
    if (!prev && lists_.size() >= kMaxAccounts) {
        auto oldest = std::min_element(lists_.begin(), lists_.end(),
                                       [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
        lists_.erase(oldest);
    }
    next.used = ++uses_;
    auto [slot, inserted] = lists_.insert_or_assign(std::move(account), std::move(next));
    last_read_ = &slot->second;
    return out;
}

}  // namespace kelvix::dxtrade
