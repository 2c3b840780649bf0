// The account's order list: a vector of orders that other readers (the order log's thread) can
// hold without a copy, copied only when it is changed while someone else still holds it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "core/model/orders_change.h"
#include "core/model/types.h"

// Builds with ThreadSanitizer: g++ says so with __SANITIZE_THREAD__, clang with __has_feature.
#if defined(__SANITIZE_THREAD__)
#define KELVIX_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KELVIX_THREAD_SANITIZER 1
#endif
#endif

namespace kelvix {

// Whether `p` is the only reference to its object, so that its holder may write the object in
// place. The last other holder may have let go of it just now on another thread (the order log's,
// once it has written the list's rows): the count's read here acquires that release, so all the
// other thread read of the object happens before this thread writes it. std::shared_ptr's
// use_count() alone is a relaxed read, which orders nothing.
template <class T>
bool sole_holder(const std::shared_ptr<T>& p) {
    if (p.use_count() != 1) return false;
#if defined(KELVIX_THREAD_SANITIZER)
    // ThreadSanitizer does not model fences (g++ warns that it does not support them). The count's
    // own read-modify-writes acquire the same release, in a way it sees: a copy taken and dropped
    // again, which only a build with it pays for.
    { [[maybe_unused]] std::shared_ptr<T> acquire = p; }
#else
    std::atomic_thread_fence(std::memory_order_acquire);
#endif
    return true;
}

class OrderList {
public:
    using value_type = Order;
    using size_type = std::size_t;
    using reference = Order&;
    using const_reference = const Order&;
    using iterator = std::vector<Order>::iterator;
    using const_iterator = std::vector<Order>::const_iterator;

    OrderList() : generation_(next_generation()) {}
    OrderList(std::vector<Order> orders)  // NOLINT: a list of orders is an order list
        : list_(orders.empty() ? nullptr : std::make_shared<std::vector<Order>>(std::move(orders))),
          generation_(next_generation()) {}
    OrderList(std::initializer_list<Order> orders) : OrderList(std::vector<Order>(orders)) {}
    // A list its maker keeps, to fill it again once it holds the only reference; until then the
    // list is read as it is, and a holder that changes it first makes a copy of its own.
    explicit OrderList(std::shared_ptr<std::vector<Order>> list)
        : list_(list && !list->empty() ? std::move(list) : nullptr), generation_(next_generation()) {}
    OrderList(const OrderList& other) : list_(other.list_), generation_(next_generation()) {}
    OrderList(OrderList&& other) noexcept : list_(std::move(other.list_)), generation_(next_generation()) {
        other.generation_ = next_generation();
    }
    OrderList& operator=(const OrderList& other) {
        list_ = other.list_;
        generation_ = next_generation();
        return *this;
    }
    OrderList& operator=(OrderList&& other) noexcept {
        list_ = std::move(other.list_);
        other.list_.reset();
        generation_ = next_generation();
        other.generation_ = next_generation();
        return *this;
    }
    OrderList& operator=(std::vector<Order> orders) { return *this = OrderList(std::move(orders)); }
    OrderList& operator=(std::initializer_list<Order> orders) { return *this = OrderList(orders); }

    // The list to read; stays as it is for as long as the pointer is held.
    std::shared_ptr<const std::vector<Order>> shared() const {
        if (list_) return list_;
        return std::make_shared<const std::vector<Order>>();
    }
    const std::vector<Order>& vec() const { return list_ ? *list_ : empty_list(); }
    operator const std::vector<Order>&() const { return vec(); }  // NOLINT: read as a vector

    // Moves the orders out when nobody else holds them, else copies them; leaves the list empty.
    std::vector<Order> take() && {
        std::vector<Order> out;
        if (list_) out = sole_holder(list_) ? std::move(*list_) : *list_;
        list_.reset();
        generation_ = next_generation();
        return out;
    }

    // A value that changes with every change of the list (and every access that could change it)
    // and is never the same for two lists of the process: an unchanged value means an unchanged list.
    uint64_t generation() const { return generation_; }

    // How the list differs from the one its sender sent before it; kept only as long as the
    // list stays as it was when the description was attached (null: not known).
    void set_change(std::shared_ptr<const OrdersChange> change) {
        change_ = std::move(change);
        change_generation_ = generation_;
    }
    const OrdersChange* change() const {
        return change_ && change_generation_ == generation_ ? change_.get() : nullptr;
    }

    size_type size() const { return vec().size(); }
    bool empty() const { return vec().empty(); }
    const Order* data() const { return vec().data(); }
    const_iterator begin() const { return vec().begin(); }
    const_iterator end() const { return vec().end(); }
    const_iterator cbegin() const { return vec().begin(); }
    const_iterator cend() const { return vec().end(); }
    const Order& operator[](size_type i) const { return vec()[i]; }
    const Order& at(size_type i) const { return vec().at(i); }
    const Order& front() const { return vec().front(); }
    const Order& back() const { return vec().back(); }

    // Writable access: the list is made this object's own first.
    std::vector<Order>& mut() {
        generation_ = next_generation();
        if (!list_) list_ = std::make_shared<std::vector<Order>>();
        else if (!sole_holder(list_)) list_ = std::make_shared<std::vector<Order>>(*list_);
        return *list_;
    }
    iterator begin() { return mut().begin(); }
    iterator end() { return mut().end(); }
    Order& operator[](size_type i) { return mut()[i]; }
    void push_back(const Order& o) { mut().push_back(o); }
    void push_back(Order&& o) { mut().push_back(std::move(o)); }
    template <class... Args>
    Order& emplace_back(Args&&... args) {
        return mut().emplace_back(std::forward<Args>(args)...);
    }
    void reserve(size_type n) { mut().reserve(n); }
    void clear() {
        list_.reset();
        generation_ = next_generation();
    }

    friend bool operator==(const OrderList& a, const OrderList& b) { return a.vec() == b.vec(); }
    friend bool operator==(const OrderList& a, const std::vector<Order>& b) { return a.vec() == b; }

private:
    static uint64_t next_generation() {
        static std::atomic<uint64_t> next{1};
        return next.fetch_add(1, std::memory_order_relaxed);
    }
    static const std::vector<Order>& empty_list() {
        static const std::vector<Order> empty;
        return empty;
    }

    std::shared_ptr<std::vector<Order>> list_;  // null: empty
    uint64_t generation_;
    std::shared_ptr<const OrdersChange> change_;
    uint64_t change_generation_ = 0;
};

}  // namespace kelvix
