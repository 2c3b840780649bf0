// What the stream thread remembers of the order lists it has read: per account, the last list's
// orders with the exact text each came in. The platform sends an account's whole order list again
// after every change to one of its orders, so nearly every order of a list is byte for byte the
// one before: such an order is not decoded again, and the message says which orders are new,
// changed or gone. The list a message carries is one given out before that its last holder has
// handed back, with only the orders that differ copied in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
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

    // Stays one: a copy would share the lists handed back (`returned_`) but number its entries
    // on its own, and take a list the other filled for one of its own.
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
    // Where an order's text lies in its account's `texts`.
    struct Span {
        size_t at = 0;
        size_t size = 0;
    };
    struct List {
        Revision mark;
        uint64_t used = 0;
        // The orders' texts, one after the other in one block that passes from each list to the
        // next of the account: a text that is sent again stays where it is, and a new one is put
        // at the end. So the orders of a list sent again are compared with the block front to
        // back, and the entries themselves are not touched.
        std::string texts;
        std::vector<std::shared_ptr<const Entry>> entries;
        std::vector<Span> spans;        // each entry's text in `texts`
        std::vector<uint64_t> numbers;  // each entry's number, read without going to the entry
        // Each key's last position in the list; the keys are views into the entries' orders.
        std::unordered_map<std::string_view, size_t> last_of_key;
        bool repeats = false;  // some key is held by more than one order of the list
        // The texts' positions, made only when a list sent again is not in the same order.
        std::unordered_map<std::string_view, size_t> by_text;

        std::string_view text_of(size_t i) const { return std::string_view(texts).substr(spans[i].at, spans[i].size); }
    };
    // A list given out with a message: its orders, and the numbers of the entries they are
    // copies of.
    struct Given {
        std::vector<Order> orders;
        std::vector<uint64_t> filled_from;
    };
    // Where given lists come back when their last holder lets go of them, on whichever thread
    // that is; the lock orders that thread's reads of a list before the stream thread fills it
    // again. Shared with the lists' deleters, so that a list let go of after the stream ended
    // still has somewhere to go.
    class Returned {
    public:
        std::unique_ptr<Given> take();
        void give_back(std::unique_ptr<Given> list);

    private:
        std::mutex mu_;
        std::vector<std::unique_ptr<Given>> lists_;
    };
    // One envelope's orders, read against the account's list before.
    struct Reading;

    // The envelope's members, its body's orders into `r`; false when it is no such envelope.
    bool read_envelope(Reading& r);
    // Whose orders the body holds, and the account's list before, if any.
    bool read_account(Reading& r, std::string_view account_text, bool account_seen);
    // Puts the texts of the orders decoded afresh with the account's others.
    static void keep_texts(Reading& r);
    // How the list read differs from the list before, by key.
    static std::shared_ptr<OrdersChange> describe_change(Reading& r);
    // A list of the same keys in the same places as the list before: only the texts tell.
    static void changes_in_place(Reading& r, OrdersChange& change);
    // Any other list: each key looked up in the list before.
    static void changes_by_key(Reading& r, OrdersChange& change);
    // Whether `now` holds orders of the same keys as `before`, in the same places, each key once.
    static bool same_keys(const List& before, const std::vector<const Entry*>& now);
    // The orders read as a list for a message: one handed back, filled again where it differs,
    // or a new one.
    OrderList give_out(const Reading& r);
    // The list before's texts and entries go to the list read, moved rather than shared.
    static void take_over(Reading& r);
    // Keeps the list read as its account's last one.
    void keep(std::string account, List next);

    std::unordered_map<std::string, List> lists_;
    uint64_t uses_ = 0;
    uint64_t entries_made_ = 0;
    std::shared_ptr<Returned> returned_ = std::make_shared<Returned>();
};

}  // namespace kelvix::dxtrade
