// What the stream thread remembers of the order lists it has read: per account, the last list's
// orders with the exact text each came in. The platform sends an account's whole order list again
// after every change to one of its orders, so nearly every order of a list is byte for byte the
// one before: such an order is not decoded again, and the message says which orders are new,
// changed or gone. The list a message carries is one given out before that its readers have let
// go of, with only the orders that differ copied in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/dxtrade/message.h"

namespace kelvix::dxtrade {

class KnownOrders {
public:
    // At most this many accounts' lists are kept; the one used longest ago makes room.
    static constexpr size_t kMaxAccounts = 16;

    // Stays where it was made: it points into its own lists (`last_read_`).
    KnownOrders() = default;
    KnownOrders(const KnownOrders&) = delete;
    KnownOrders& operator=(const KnownOrders&) = delete;

    // The envelope `text` ({"type":"ORDERS", "accountId", "body"} as one JSON object) as the
    // message that decoding it gives, with the change against the account's list before; nothing
    // when the text is not such an envelope or anything in it does not decode (the caller then
    // decodes it the usual way, and gets the same message or its `Unknown`).
    std::optional<msg::Orders> read(std::string_view text);

    // An "ORDERS" message of the account decoded the usual way: the list kept is no longer the
    // account's last one.
    void forget(const std::string& account_id);

    size_t accounts() const { return lists_.size(); }

private:
    // One order as it decodes, shared by the lists that hold the same text, so that a list sent
    // again decodes only the texts that changed. Its number (never the same for two entries) is
    // kept beside it in each list that holds it.
    struct Entry {
        Order order;
    };
    // A list of orders given out with a message, kept to be filled again once nobody else holds
    // it: the orders of the entries it was last filled from, by their numbers.
    struct Given {
        std::shared_ptr<std::vector<Order>> orders;
        std::vector<uint64_t> filled_from;
    };
    // Where an order's text lies in its account's `texts`.
    struct Span {
        size_t at = 0;
        size_t size = 0;
    };
    struct List {
        uint64_t number = 0;
        uint64_t used = 0;
        // The orders' texts, one after the other in one block that passes from each list to the
        // next of the account: a text that is sent again stays where it is, and a new one is put
        // at the end. So the orders of a list sent again are compared with the block front to
        // back, rather than with a text per order somewhere in memory.
        std::string texts;
        std::vector<std::shared_ptr<const Entry>> entries;
        std::vector<Span> spans;        // each entry's text in `texts`
        std::vector<uint64_t> numbers;  // each entry's number, read without going to the entry
        // Each key's last position in the list; the keys are views into the entries' orders.
        std::unordered_map<std::string_view, size_t> last_of_key;
        bool repeats = false;  // some key is held by more than one order of the list
        // The texts' positions, made only when a list sent again is not in the same order.
        std::unordered_map<std::string_view, size_t> by_text;
        // The lists given out for this account's last messages.
        std::vector<Given> given;

        std::string_view text_of(size_t i) const { return std::string_view(texts).substr(spans[i].at, spans[i].size); }
    };

    // Whether `now` holds orders of the same keys as `before`, in the same places, each key once.
    static bool same_keys(const List& before, const std::vector<const Entry*>& now);
    // The orders of `entries` (the entries of `list`, by their `numbers`) as a list for a message:
    // one of the lists given out before that nobody holds any more, with only the orders that
    // differ copied in, or else a new one.
    static OrderList give_out(List& list, const std::vector<const Entry*>& entries);

    std::unordered_map<std::string, List> lists_;
    uint64_t uses_ = 0;
    uint64_t entries_made_ = 0;
    List* last_read_ = nullptr;  // the list of the account read last
};

}  // namespace kelvix::dxtrade
