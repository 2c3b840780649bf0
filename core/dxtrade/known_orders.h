// What the stream thread remembers of the order lists it has read: per account, the last list's
// orders with the exact text each came in. The platform sends an account's whole order list again
// after every change to one of its orders, so nearly every order of a list is byte for byte the
// one before: such an order is not decoded again, and the message says which orders are new,
// changed or gone.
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
#include "core/model/revision.h"

namespace kelvix::dxtrade {

class KnownOrders {
public:
    // At most this many accounts' lists are kept; the one used longest ago makes room.
    static constexpr size_t kMaxAccounts = 16;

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
    // One order as it came and as it decodes, shared by the lists that hold the same text, so
    // that a list sent again decodes only the texts that changed.
    struct Entry {
        std::string text;
        Order order;
    };
    struct List {
        Revision mark;
        uint64_t used = 0;
        std::vector<std::shared_ptr<const Entry>> entries;
        // Each key's last position in the list; the keys are views into the entries' orders.
        std::unordered_map<std::string_view, size_t> last_of_key;
        bool repeats = false;  // some key is held by more than one order of the list
        // The texts' positions, made only when a list sent again is not in the same order.
        std::unordered_map<std::string_view, size_t> by_text;

        std::string_view text_of(size_t i) const { return entries[i]->text; }
    };
    // One envelope's orders, read against the account's list before.
    struct Reading;

    // The envelope's members, its body's orders into `r`; false when it is no such envelope.
    bool read_envelope(Reading& r);
    // Whose orders the body holds, and the account's list before, if any.
    bool read_account(Reading& r, std::string_view account_text, bool account_seen);
    // How the list read differs from the list before, by key.
    static std::shared_ptr<OrdersChange> describe_change(List* prev, List& next, const std::vector<size_t>& found);
    // Whether `now` holds orders of the same keys as `before`, in the same places, each key once.
    static bool same_keys(const List& before, const List& now);
    // Keeps the list read as its account's last one.
    void keep(std::string account, List next);

    std::unordered_map<std::string, List> lists_;
    uint64_t uses_ = 0;
};

}  // namespace kelvix::dxtrade
