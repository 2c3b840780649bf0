#include "core/dxtrade/known_orders.h"

#include <algorithm>
#include <array>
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

// Lists kept to be filled again: the state holds the last one given out, and the one before
// comes back once the order log's thread has written it.
constexpr size_t kListsKept = 2;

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

// The orders of the body: those whose text the account's last list held are taken from it, the
// others decoded. Lists sent again mostly keep their order, so the text at the position after the
// last one found is tried first, then the one after it (an order left the list); a text found so
// ends where that one ended, and its bytes are not scanned for the object's end. An order that
// changed or came in is at neither; only a list that misses more often than that is looked up by
// text.
struct KnownOrders::Reading {
    Reading(std::string_view t, uint64_t& made) : text(t), entries_made(&made) {}

    std::string_view text;
    uint64_t* entries_made;  // numbers the entries made
    std::string account;
    List* prev = nullptr;
    List next;
    std::vector<size_t> found;  // the position in `prev` each order's text had; npos: decoded afresh
    std::vector<size_t> fresh;  // the positions of the orders decoded afresh
    // Each order's entry. Those of the list before are taken from it only once the list is read,
    // and then moved rather than shared: its entries are not touched one by one.
    std::vector<const Entry*> now;
    size_t guess = 0;
    size_t misses = 0;
    // The block the new list's texts lie in once keep_texts has put them there.
    const std::string* now_texts = nullptr;
    bool rewritten = false;  // the texts were written into a block of their own

    std::string_view now_text(size_t i) const {
        return std::string_view(*now_texts).substr(next.spans[i].at, next.spans[i].size);
    }

    // The order whose text starts at text[at] (and ends at `end`, when known); gives where it
    // ends, npos when it does not decode.
    size_t take(size_t at, size_t end) {
        size_t j = prev ? where_it_was(at, end) : npos;
        if (j != npos) end = at + prev->spans[j].size;
        if (end == npos) end = skip_nested(text, at);
        if (end == npos) return npos;
        const std::string_view t = text.substr(at, end - at);
        if (prev && j == npos && ++misses > kMissesBeforeLookup) j = looked_up(t);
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
        next.numbers.push_back(++*entries_made);
        return end;
    }

    // The position in the list before, next to the last one found, whose text stands at text[at].
    size_t where_it_was(size_t at, size_t end) const {
        const size_t n = prev->entries.size();
        auto is_here = [&](size_t k) {
            const std::string_view t = prev->text_of(k);
            const size_t room = (end == npos ? text.size() : end) - at;
            return (end == npos ? room >= t.size() : room == t.size()) && text.compare(at, t.size(), t) == 0;
        };
        if (guess < n && is_here(guess)) return guess;
        if (guess + 1 < n && is_here(guess + 1)) return guess + 1;
        return npos;
    }

    // The position in the list before of an order with the text `t`, wherever it is.
    size_t looked_up(std::string_view t) const {
        if (prev->by_text.empty()) {
            const size_t n = prev->entries.size();
            prev->by_text.reserve(n);
            for (size_t k = 0; k < n; ++k) prev->by_text.try_emplace(prev->text_of(k), k);
        }
        auto it = prev->by_text.find(t);
        return it == prev->by_text.end() ? npos : it->second;
    }
};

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

void KnownOrders::forget(const std::string& account_id) { lists_.erase(account_id); }

bool KnownOrders::read_account(Reading& r, std::string_view account_text, bool account_seen) {
    if (account_seen) {
        auto v = parse_at_depth(account_text, 1);
        if (!v) return false;
        r.account = value_to_string(*v);
    }
    if (auto it = lists_.find(r.account); it != lists_.end()) {
        r.prev = &it->second;
        // A list sent again is mostly as long as before.
        const size_t n = r.prev->entries.size();
        r.found.reserve(n);
        r.now.reserve(n);
        r.next.entries.reserve(n);
        r.next.spans.reserve(n);
        r.next.numbers.reserve(n);
    }
    return true;
}

// The envelope: one object whose "type" is "ORDERS", each of its three names at most once (as
// the envelope reader wants), and nothing after it. The body's orders are read as they come once
// the account is known; a body before the account is read once the account is.
bool KnownOrders::read_envelope(Reading& r) {
    const std::string_view text = r.text;
    size_t p = skip_blanks(text, 0);
    if (p >= text.size() || text[p] != '{') return false;
    p = skip_blanks(text, p + 1);
    bool type_seen = false, account_seen = false, body_seen = false, body_first = false;
    std::string_view account_text;
    std::vector<std::string_view> others;
    std::vector<std::pair<size_t, size_t>> deferred;  // the body's orders, when it comes first
    for (;;) {
        std::string_view name;
        if (!plain_string(text, p, name)) return false;
        p = skip_blanks(text, p);
        if (p >= text.size() || text[p] != ':') return false;
        p = skip_blanks(text, p + 1);
        if (name == "type") {
            std::string_view type;
            if (type_seen || !plain_string(text, p, type) || type != "ORDERS") return false;
            type_seen = true;
        } else if (name == "body") {
            if (body_seen) return false;
            body_seen = true;
            body_first = !account_seen;
            const bool taken = body_first ? for_each_object(text, p,
                                                            [&](size_t at) {
                                                                const size_t end = skip_nested(text, at);
                                                                if (end != npos) deferred.emplace_back(at, end);
                                                                return end;
                                                            })
                                          : read_account(r, account_text, account_seen) &&
                                                for_each_object(text, p, [&](size_t at) { return r.take(at, npos); });
            if (!taken) return false;
        } else {
            const size_t end = skip_value(text, p);
            if (end == npos) return false;
            if (name == "accountId") {
                if (account_seen) return false;
                account_seen = true;
                account_text = text.substr(p, end - p);
            } else {
                others.push_back(text.substr(p, end - p));
            }
            p = end;
        }
        p = skip_blanks(text, p);
        if (p >= text.size()) return false;
        if (text[p] == '}') break;
        if (text[p] != ',') return false;
        p = skip_blanks(text, p + 1);
    }
    if (skip_blanks(text, p + 1) != text.size() || !type_seen || !body_seen) return false;
    // The other members are of no use, but an envelope whose JSON is not valid is no message.
    for (std::string_view v : others)
        if (!parse_at_depth(v, 1)) return false;
    if (body_first) {
        if (!read_account(r, account_text, account_seen)) return false;
        for (const auto& [at, end] : deferred)
            if (r.take(at, end) == npos) return false;
    }
    return true;
}

void KnownOrders::keep_texts(Reading& r) {
    // The new texts go after the account's others. Once most of the block holds texts no list has
    // any more, the list's texts are written into a new one in the list's order; the list before
    // keeps the old block until take_over.
    List& next = r.next;
    std::string& kept = r.prev ? r.prev->texts : next.texts;
    size_t live = 0, added = 0;
    for (const Span& s : next.spans) live += s.size;
    for (size_t i : r.fresh) added += next.spans[i].size;
    r.rewritten = kept.size() + added > 2 * live + kStaleTextBytes;
    if (r.rewritten) {
        std::string texts;
        texts.reserve(live);
        for (size_t i = 0, k = 0; i < next.spans.size(); ++i) {
            Span& s = next.spans[i];
            const bool is_fresh = k < r.fresh.size() && r.fresh[k] == i;
            if (is_fresh) ++k;
            const std::string_view t = (is_fresh ? r.text : std::string_view(kept)).substr(s.at, s.size);
            s.at = texts.size();
            texts.append(t);
        }
        next.texts = std::move(texts);
        r.now_texts = &next.texts;
        return;
    }
    // Its views into the block would not outlast the block's growing, should the list before
    // stay for another read.
    if (r.prev) r.prev->by_text.clear();
    for (size_t i : r.fresh) {
        Span& s = next.spans[i];
        const std::string_view t = r.text.substr(s.at, s.size);
        s.at = kept.size();
        kept.append(t);
    }
    r.now_texts = &kept;
}

std::shared_ptr<OrdersChange> KnownOrders::describe_change(Reading& r) {
    auto change = std::make_shared<OrdersChange>();
    change->list = r.next.mark;
    if (r.prev) change->after = r.prev->mark;
    if (r.prev && same_keys(*r.prev, r.now)) changes_in_place(r, *change);
    else changes_by_key(r, *change);
    return change;
}

void KnownOrders::changes_in_place(Reading& r, OrdersChange& change) {
    // The same orders in the same places, each key once: none came or went, the ones whose text
    // differs changed, and the keys' positions are the list before's. Only the keys of the orders
    // decoded afresh are pointed at their new records.
    List& prev = *r.prev;
    List& next = r.next;
    next.last_of_key = std::move(prev.last_of_key);
    for (size_t i = 0; i < r.now.size(); ++i) {
        if (r.now[i] == prev.entries[i].get()) continue;
        const std::string* key = key_of(r.now[i]->order);
        if (!key) continue;
        if (prev.text_of(i) != r.now_text(i)) change.changed.push_back(i);
        auto node = next.last_of_key.extract(*key);
        node.key() = *key;
        next.last_of_key.insert(std::move(node));
    }
}

void KnownOrders::changes_by_key(Reading& r, OrdersChange& change) {
    const List* prev = r.prev;
    List& next = r.next;
    const auto& now = r.now;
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
            change.added.push_back(i);
        } else if ((!repeated.empty() && repeated.contains(*key)) ||
                   (r.found[i] != before && prev->text_of(before) != r.now_text(i))) {
            change.changed.push_back(i);
        }
    }
    if (prev) {
        for (size_t j = 0; j < prev->entries.size(); ++j) {
            const std::string* key = key_of(prev->entries[j]->order);
            if (!key || prev->last_of_key.find(*key)->second != j) continue;
            if (!next.last_of_key.contains(*key)) change.gone.push_back(*key);
        }
    }
}

std::unique_ptr<KnownOrders::Given> KnownOrders::Returned::take() {
    std::lock_guard lk(mu_);
    if (lists_.empty()) return nullptr;
    std::unique_ptr<Given> g = std::move(lists_.back());
    lists_.pop_back();
    return g;
}

void KnownOrders::Returned::give_back(std::unique_ptr<Given> list) {
    std::unique_lock lk(mu_);
    if (lists_.size() >= kListsKept) {
        lk.unlock();
        return;  // freed outside the lock: thousands of orders take a while
    }
    try {
        lists_.push_back(std::move(list));
    } catch (...) {
        // Out of memory: it is freed.
    }
}

OrderList KnownOrders::give_out(const Reading& r) {
    const size_t n = r.now.size();
    if (n == 0) return OrderList();
    std::unique_ptr<Given> g = returned_->take();
    if (!g) g = std::make_unique<Given>();
    std::vector<Order>& orders = g->orders;
    if (orders.size() > n) orders.erase(orders.begin() + static_cast<std::ptrdiff_t>(n), orders.end());
    g->filled_from.resize(orders.size());
    orders.reserve(n);
    g->filled_from.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const uint64_t number = r.next.numbers[i];
        if (i == orders.size()) {
            orders.push_back(r.now[i]->order);
            g->filled_from.push_back(number);
        } else if (g->filled_from[i] != number) {
            orders[i] = r.now[i]->order;
            g->filled_from[i] = number;
        }
    }
    // The last holder hands the list back; until then nobody writes it (an OrderList copies a
    // list its maker fills again before changing it).
    std::shared_ptr<Given> owner(
        g.release(), [returned = returned_](Given* given) { returned->give_back(std::unique_ptr<Given>(given)); });
    return OrderList(std::shared_ptr<std::vector<Order>>(owner, &owner->orders));
}

void KnownOrders::take_over(Reading& r) {
    if (!r.prev) return;
    List& prev = *r.prev;
    if (!r.rewritten) r.next.texts = std::move(prev.texts);
    std::vector<size_t> holder(prev.entries.size(), npos);  // where in the new list an entry went first
    for (size_t i = 0; i < r.found.size(); ++i) {
        const size_t j = r.found[i];
        if (j == npos) continue;
        if (holder[j] == npos) {
            r.next.entries[i] = std::move(prev.entries[j]);
            holder[j] = i;
        } else {
            r.next.entries[i] = r.next.entries[holder[j]];
        }
    }
}

void KnownOrders::keep(std::string account, List next) {
    if (!lists_.contains(account) && lists_.size() >= kMaxAccounts) {
        auto oldest = std::min_element(lists_.begin(), lists_.end(),
                                       [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
        lists_.erase(oldest);
    }
    next.used = ++uses_;
    lists_.insert_or_assign(std::move(account), std::move(next));
}

std::optional<msg::Orders> KnownOrders::read(std::string_view text) {
    // Most frames carry quotes: they are let go at once.
    if (text.find(R"("ORDERS")") == npos) return std::nullopt;
    Reading r(text, entries_made_);
    if (!read_envelope(r)) return std::nullopt;
    r.next.mark = Revision::next();
    keep_texts(r);
    msg::Orders out;
    out.change = describe_change(r);
    out.account_id = r.account;
    out.orders = give_out(r);
    // Only now that the list is read: a list given up on leaves the one before in place.
    take_over(r);
    keep(std::move(r.account), std::move(r.next));
    return out;
}

}  // namespace kelvix::dxtrade
