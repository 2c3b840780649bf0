// A scripted back end for the terminal's tests: a BrokerHandle that records every call and
// answers with what the test set, and a streamer whose event channel the test feeds.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/broker.h"
#include "core/model/channel.h"

namespace kelvix::testing {

// One recorded place_order call; every argument is copied into owned strings, so the record
// outlives the string views the caller passed.
struct PlaceCall {
    std::string symbol, side, order_type;
    double quantity = 0;
    std::optional<double> limit_price, stop_price;
    std::string tif;
    std::optional<std::string> position_effect, instrument_id;
};

// A test sets the *_reply fields before the code under test runs, since each call returns the
// matching reply. Each call also appends its arguments to a record vector or bumps a counter,
// which the test inspects afterwards.
class FakeHandle : public BrokerHandle {
public:
    std::string name = "dxtrade";
    // Returned as it stands by fetches_lists().
    bool fetches = false;

    // The three default replies succeed; a test replaces one with a failure to drive the error
    // path of that call.
    Result<std::string> place_reply = std::string("OK");
    Result<std::string> cancel_reply = std::string("cancelled");
    Result<std::string> close_reply = std::string("closed");
    Status switch_reply;
    Status history_reply;
    Result<std::vector<Position>> positions_reply = std::vector<Position>{};
    Result<std::vector<Order>> orders_reply = std::vector<Order>{};
    std::vector<std::string> unconfirmed;  // unconfirmed_orders()
    std::function<void()> during_place;    // runs inside place_order, before it returns

    std::vector<PlaceCall> placed;
    std::vector<std::pair<std::string, std::string>> cancels;  // (account, order id)
    std::vector<std::pair<std::string, std::string>> closes;   // (position code, symbol)
    std::vector<std::string> switches;
    std::vector<std::string> follows;
    std::vector<std::vector<std::string>> subscriptions;
    std::vector<std::pair<int64_t, int64_t>> history;
    int position_fetches = 0, order_fetches = 0;
    // This is the only atomic counter, so disconnect may bump it on one thread while the test
    // reads it on another without a data race. The other records have no such protection.
    std::atomic<int> disconnects{0};

    Result<std::string> place_order(std::string_view symbol, std::string_view side, std::string_view order_type,
                                    double quantity, std::optional<double> limit_price,
                                    std::optional<double> stop_price, std::string_view tif,
                                    std::optional<std::string> position_effect,
                                    std::optional<std::string> instrument_id) override {
        placed.push_back({std::string(symbol), std::string(side), std::string(order_type), quantity, limit_price,
                          stop_price, std::string(tif), std::move(position_effect), std::move(instrument_id)});
        // Runs after the call is already in placed, so a hook that inspects placed sees this
        // order. An empty function is skipped.
        if (during_place) during_place();
        return place_reply;
    }
    Result<std::string> cancel_order(std::string_view account_id, std::string_view order_id) override {
        cancels.emplace_back(account_id, order_id);
        return cancel_reply;
    }
    Result<std::string> close_position(std::string_view code, std::string_view symbol) override {
        closes.emplace_back(code, symbol);
        return close_reply;
    }
    // Symbol search always gives an empty list and instrument lookup always fails, whatever the
    // argument.
    Result<std::vector<SymbolSuggest>> search_symbol(std::string_view) override { return std::vector<SymbolSuggest>{}; }
    Result<Instrument> get_instrument_info(std::string_view) override { return fail(Error::http("none")); }
    // Only recorded; there is no reply to script.
    void follow_account(std::string_view id) override { follows.emplace_back(id); }
    Status switch_account(std::string_view id) override {
        switches.emplace_back(id);
        return switch_reply;
    }
    // Subscribing always succeeds; only the symbol list is recorded, one entry per call.
    Status subscribe_quotes(const std::vector<std::string>& symbols) override {
        subscriptions.push_back(symbols);
        return {};
    }
    Result<std::vector<Position>> get_positions() override {
        // Counted before replying, so a test can check how many snapshot fetches happened even
        // when the reply is a failure.
        ++position_fetches;
        return positions_reply;
    }
    Result<std::vector<Order>> get_orders() override {
        ++order_fetches;
        return orders_reply;
    }
    std::string broker_name() const override { return name; }
    Status request_order_history(int64_t from, int64_t to) override {
        history.emplace_back(from, to);
        return history_reply;
    }
    // Only counted; the handle keeps answering calls after a disconnect.
    void disconnect() override { ++disconnects; }
    bool fetches_lists() const override { return fetches; }
    std::vector<std::string> unconfirmed_orders() const override { return unconfirmed; }
};

// Hands out the receiving side of a channel the test keeps the sending side of.
class FakeStreamer : public BrokerStreamer {
public:
    // Built with a receiver, start hands it over together with a default-constructed thread, which
    // is not joinable and so needs no join.
    explicit FakeStreamer(Receiver<BrokerEvent> rx) : rx_(std::move(rx)) {}
    // Built with an error, start always fails with that error.
    explicit FakeStreamer(Error e) : error_(std::move(e)) {}
    Result<StreamStart> start() override {
        if (error_) return fail(*error_);
        return StreamStart{std::move(rx_), std::thread()};
    }

private:
    Receiver<BrokerEvent> rx_;
    std::optional<Error> error_;
};

// Fills only the id, instrument, transaction time and status; every other Order field keeps its
// default. The status is WORKING unless given.
inline Order make_order(std::string id, std::string symbol, std::string time, std::string status = "WORKING") {
    Order o;
    o.order_id = std::move(id);
    o.instrument = std::move(symbol);
    o.transaction_time = std::move(time);
    o.status = std::move(status);
    return o;
}

// Leaving paper out leaves paper_money unset rather than false.
inline Account make_account(std::string id, std::optional<bool> paper = std::nullopt) {
    Account a;
    a.id = std::move(id);
    a.paper_money = paper;
    return a;
}

// Sets only uid, symbol and quantity; other Position fields keep their defaults.
inline Position make_position(std::string uid, std::string symbol, double qty) {
    Position p;
    p.uid = std::move(uid);
    p.symbol = std::move(symbol);
    p.quantity = qty;
    return p;
}

}  // namespace kelvix::testing
