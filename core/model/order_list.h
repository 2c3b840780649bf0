// The account's order list: a vector of orders that other readers (the order log's thread) can
// hold without a copy. Once handed out, the vector is never written again: a change goes into a
// copy of the list's own.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "core/model/orders_change.h"
#include "core/model/revision.h"
#include "core/model/types.h"

namespace kelvix {

class OrderList {
public:
    using value_type = Order;
    using size_type = std::size_t;
    using reference = Order&;
    using const_reference = const Order&;
    using iterator = std::vector<Order>::iterator;
    using const_iterator = std::vector<Order>::const_iterator;

    OrderList() : revision_(Revision::next()) {}
    OrderList(std::vector<Order> orders)  // NOLINT: a list of orders is an order list
        : list_(orders.empty() ? nullptr : std::make_shared<std::vector<Order>>(std::move(orders))),
          revision_(Revision::next()) {}
    OrderList(std::initializer_list<Order> orders) : OrderList(std::vector<Order>(orders)) {}
    // A vector its maker fills again once every holder has let go of it (its deleter hands it
    // back): read as it is, and copied by a holder that changes it.
    explicit OrderList(std::shared_ptr<std::vector<Order>> list)
        : list_(list && !list->empty() ? std::move(list) : nullptr),
          handed_out_(list_ != nullptr),
          revision_(Revision::next()) {}
    // A copy reads the same vector: from then on neither writes it.
    OrderList(const OrderList& other) : list_(other.list_), revision_(Revision::next()) {
        handed_out_ = other.handed_out_ = list_ != nullptr;
    }
    OrderList(OrderList&& other) noexcept
        : list_(std::move(other.list_)),
          handed_out_(std::exchange(other.handed_out_, false)),
          revision_(Revision::next()) {
        other.revision_ = Revision::next();
    }
    OrderList& operator=(const OrderList& other) {
        if (this == &other) return *this;
        list_ = other.list_;
        handed_out_ = other.handed_out_ = list_ != nullptr;
        revision_ = Revision::next();
        return *this;
    }
    OrderList& operator=(OrderList&& other) noexcept {
        list_ = std::move(other.list_);
        other.list_.reset();
        handed_out_ = std::exchange(other.handed_out_, false);
        revision_ = Revision::next();
        other.revision_ = Revision::next();
        return *this;
    }
    OrderList& operator=(std::vector<Order> orders) { return *this = OrderList(std::move(orders)); }
    OrderList& operator=(std::initializer_list<Order> orders) { return *this = OrderList(orders); }

    // The list to read; stays as it is for as long as the pointer is held, also on another
    // thread: this list never writes the vector again.
    std::shared_ptr<const std::vector<Order>> shared() const {
        if (!list_) return std::make_shared<const std::vector<Order>>();
        handed_out_ = true;
        return list_;
    }
    const std::vector<Order>& vec() const { return list_ ? *list_ : empty_list(); }
    operator const std::vector<Order>&() const { return vec(); }  // NOLINT: read as a vector

    // Moves the orders out when the vector was never handed out, else copies them; leaves the
    // list empty.
    std::vector<Order> take() && {
        std::vector<Order> out;
        if (list_) out = handed_out_ ? *list_ : std::move(*list_);
        list_.reset();
        handed_out_ = false;
        revision_ = Revision::next();
        return out;
    }

    // Changes with every change of the list (and every access that could change it): an
    // unchanged mark means an unchanged list.
    Revision generation() const { return revision_; }

    // How the list differs from the one its sender sent before it; kept only as long as the
    // list stays as it was when the description was attached (null: not known).
    void set_change(std::shared_ptr<const OrdersChange> change) {
        change_ = std::move(change);
        change_revision_ = revision_;
    }
    const OrdersChange* change() const { return change_ && change_revision_ == revision_ ? change_.get() : nullptr; }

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

    // Writable access: a vector that was handed out is copied first, and the copy is this
    // list's own.
    std::vector<Order>& mut() {
        revision_ = Revision::next();
        if (!list_) {
            list_ = std::make_shared<std::vector<Order>>();
        } else if (handed_out_) {
            list_ = std::make_shared<std::vector<Order>>(*list_);
            handed_out_ = false;
        }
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
        handed_out_ = false;
        revision_ = Revision::next();
    }

    friend bool operator==(const OrderList& a, const OrderList& b) { return a.vec() == b.vec(); }
    friend bool operator==(const OrderList& a, const std::vector<Order>& b) { return a.vec() == b; }

private:
    static const std::vector<Order>& empty_list() {
        static const std::vector<Order> empty;
        return empty;
    }

    std::shared_ptr<std::vector<Order>> list_;  // null: empty
    // Another holder may read `list_` (a copy of this list, or the order log's thread): it is
    // never written again. Only this list's own calls set it, so it needs no count of holders.
    mutable bool handed_out_ = false;
    Revision revision_;
    std::shared_ptr<const OrdersChange> change_;
    Revision change_revision_;
};

}  // namespace kelvix
