// A TWS API client over one socket: connect and handshake, a reader thread that routes every
// answer to the request or stream that asked for it, and the requests the back end sends.
//
// Lifetime: the socket stays open while a Client exists. Subscriptions do not keep the Client
// alive, so dropping the last Client reference closes the connection and ends every open
// subscription (each then reports its end).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/ibkr/tws/error.h"
#include "core/ibkr/tws/messages.h"

namespace kelvix::tws {

namespace detail {
struct Core;
struct Queue;
struct Route;
}  // namespace detail

enum class RecvStatus { Value, Timeout, Ended };

// One stream of answers: a request's rows, a broadcast stream or a notice stream. Dropping it
// stops the routing and, for subscriptions TWS keeps alive (account summary, positions, P&L),
// sends the cancel message.
class Subscription {
public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept;
    Subscription& operator=(Subscription&&) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

    // Waits up to `timeout` for the next message. Ended: the connection closed (or the stream
    // was never opened); end_reason() says why.
    RecvStatus recv_for(Incoming& out, std::chrono::milliseconds timeout);
    // Never waits; Timeout means nothing is queued.
    RecvStatus try_recv(Incoming& out);
    Error end_reason() const;
    int32_t request_id() const { return req_id_; }
    explicit operator bool() const { return static_cast<bool>(queue_); }

private:
    friend class Client;
    void release();
    std::shared_ptr<detail::Core> core_;
    std::shared_ptr<detail::Queue> queue_;
    std::shared_ptr<detail::Route> route_;
    int32_t req_id_ = -1;
};

struct ConnectOptions {
    std::chrono::milliseconds timeout{10'000};  // TCP connect through nextValidId
};

class Client {
public:
    // Opens the socket, sends the handshake announcing v100..176, reads the server version,
    // starts the reader thread, sends startApi and waits for nextValidId.
    static Result<std::shared_ptr<Client>> connect(std::string_view address, int32_t client_id,
                                                   ConnectOptions options = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    int server_version() const;
    const std::string& connection_time() const;
    int32_t client_id() const;
    // False once the reader has ended (EOF, reset, a broken frame).
    bool connected() const;
    // The accounts TWS announced at connect (may be empty).
    std::vector<std::string> announced_accounts() const;

    // Order ids start at TWS's next valid id and stay above every order id TWS has reported on
    // this connection (open orders and statuses, whoever placed them); each call takes one.
    int32_t next_order_id();
    // Request ids are drawn far above order ids so an error notice's id names one or the other.
    int32_t next_request_id();

    // Sends reqManagedAccts and waits for the next answer. Reset: the socket broke while sending
    // or waiting; Closed: TWS closed it; Timeout after `timeout`.
    Result<std::vector<std::string>> managed_accounts(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    Result<Subscription> account_summary(std::string_view group, std::string_view tags);
    // Positions and all-open-orders answers carry no request id, so two overlapping requests
    // would share one end message: only one of each kind runs at a time. Busy when the running
    // one does not end within `wait_turn`.
    Result<Subscription> positions(std::chrono::milliseconds wait_turn = std::chrono::seconds(10));
    Result<Subscription> all_open_orders(std::chrono::milliseconds wait_turn = std::chrono::seconds(10));
    // Open orders, order statuses, executions, commission reports and notices for order ids.
    Result<Subscription> order_updates();
    // An all-open-orders listing together with an order-update stream that takes over from it:
    // the open orders and statuses the listing gets before its end (or before it is dropped
    // unfinished) are not repeated on the stream, and every later one is on it, so a snapshot
    // built from the listing and the stream miss nothing between them. Both are in place before
    // the request goes out.
    struct ListingAndUpdates {
        Subscription listing;
        Subscription updates;
    };
    Result<ListingAndUpdates> all_open_orders_and_updates(
        std::chrono::milliseconds wait_turn = std::chrono::seconds(10));
    Result<Subscription> pnl(std::string_view account, std::string_view model_code);
    Result<Subscription> matching_symbols(std::string_view pattern);
    Result<Subscription> contract_details(const Contract& contract);
    Status place_order(int32_t order_id, const Contract& contract, const Order& order);
    // Sends the cancel and returns the answers for that order id (statuses and notices).
    Result<Subscription> cancel_order(int32_t order_id);
    // Notices without a request or order id (farm status, 1100/1101/1102, 2110, ...).
    Subscription notices();
    Status request_ids();

private:
    Client() = default;
    // Registers the route, then sends the request (none when empty).
    Result<Subscription> open(std::shared_ptr<detail::Route> route, const Result<std::string>& request,
                              int32_t req_id = -1);
    std::shared_ptr<detail::Core> core_;
    std::thread reader_;
};

// TWS notices that only inform: warnings (399, 404, 10349, the 2100s) and the cancel confirmation 202.
bool is_informational_code(int code);
// Notices about a cancel request that TWS refused (order not found, not cancellable).
bool is_cancel_refusal_code(int code);

}  // namespace kelvix::tws
