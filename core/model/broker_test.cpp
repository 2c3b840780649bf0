/*
 * Checks that a back end implementing only the pure virtual operations gets working defaults from
 * BrokerHandle: no-op subscriptions and history requests that succeed, empty lists, no list
 * fetching, and short-locate calls that fail.
 */
#include "core/model/broker.h"

#include <gtest/gtest.h>

namespace kelvix {
namespace {

// A back end that provides only the required operations.
class MinimalHandle : public BrokerHandle {
public:
    Result<std::string> place_order(std::string_view, std::string_view, std::string_view, double, std::optional<double>,
                                    std::optional<double>, std::string_view, std::optional<std::string>,
                                    std::optional<std::string>) override {
        // The returned values are never checked; only the defaults inherited from the base are
        // under test.
        return "1";
    }
    Result<std::string> cancel_order(std::string_view, std::string_view) override { return "ok"; }
    Result<std::string> close_position(std::string_view, std::string_view) override { return "ok"; }
    Result<std::vector<SymbolSuggest>> search_symbol(std::string_view) override { return {}; }
    Result<Instrument> get_instrument_info(std::string_view) override { return Instrument{}; }
    Status switch_account(std::string_view) override { return {}; }
    std::string broker_name() const override { return "minimal"; }
};

TEST(BrokerHandle, DefaultOperationsAnswer) {
    // Held as a SharedHandle so every call goes through the base class interface.
    SharedHandle h = std::make_shared<MinimalHandle>();
    EXPECT_TRUE(h->subscribe_quotes({"AAPL"}));
    EXPECT_TRUE(h->subscribe_depth({"AAPL"}, {}));
    EXPECT_TRUE(h->subscribe_timeandsale({}, {"AAPL"}));
    EXPECT_TRUE(h->request_order_history(0, 1));
    EXPECT_EQ(h->get_positions().value().size(), 0u);
    EXPECT_EQ(h->get_orders().value().size(), 0u);
    EXPECT_FALSE(h->fetches_lists());
    // Each of the three locate calls must give a failed Status with the HttpError kind and the
    // same display text.
    for (const Status& s :
         {h->request_short_locate("GME", 100), h->accept_short_locate("r1"), h->decline_short_locate("r1")}) {
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().kind(), Error::Kind::HttpError);
        EXPECT_EQ(s.error().to_string(), "HTTP error: Short locate not supported");
    }
    // disconnect has no result; the test only needs it to return.
    h->disconnect();
}

}  // namespace
}  // namespace kelvix
