/*
 * Tests the JSON readers for orders, positions, instruments and account metrics, and the writer
 * for the order log. Each reader returns an empty optional when the input breaks its rules. The
 * cases fix which fields are lenient and which are strict, and show that a single bad element
 * fails a whole list. read_instrument_text is tested on raw text, so its cases also cover parse
 * errors and repeated keys that a parsed json value would already have merged. The writer tests
 * pin the exact output text, the key order and the form of absent or non-finite figures.
 */
#include "core/model/records_json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kelvix {
namespace {

using nlohmann::json;

// Parses with nlohmann::json first, so each input here must be well-formed JSON and only
// read_order's own rules decide the result.
std::optional<Order> order_from(const char* text) { return read_order(json::parse(text)); }

Order with_id(std::string id) {
    Order o;
    o.order_id = std::move(id);
    return o;
}

// Each case pairs an input with the expected Order, or with nullopt when reading must fail. Ids
// and chain ids accept any scalar and keep its text form, so 1e21 stays "1e21" and true becomes
// "true", while a null id leaves the field absent. A figure such as quantity that is not a number
// is dropped without failing the read. A wrong type for version, finalStatus, status, a time or a
// leg field fails the whole order.
TEST(ReadOrder, LenientIdsAndFiguresStrictEverythingElse) {
    struct Case {
        const char* json;
        std::optional<Order> want;
    };
    Order chain_abc, chain_7, chain_75, chain_true, qty_100, version_3, final_true, empty_id, neg_version;
    chain_abc.order_chain_id = "ABC";
    chain_7.order_chain_id = "7";
    chain_75.order_chain_id = "7.5";
    chain_true.order_chain_id = "true";
    qty_100.quantity = 100.0;
    version_3.version = 3;
    // The smallest int64, written as an expression because 9223372036854775808 on its own does not
    // fit a signed literal.
    neg_version.version = -9223372036854775807 - 1;
    final_true.final_status = true;
    // Differs from Order{} only by holding an empty text, so the "" case checks that an empty id
    // is kept rather than treated as absent.
    empty_id.order_id = "";
    // version accepts only JSON integers within int64: 3.0 and 3e0 fail although they equal 3, and
    // 9223372036854775808 fails one above the maximum. Keys match exactly, so "Version" and
    // unknown nested values are ignored. A leg whose instrument is a number fails the order, even
    // though its NaN price alone would only be dropped.
    const Case cases[] = {
        {R"({"orderId": 42})", with_id("42")},
        {R"({"orderId": -1234567})", with_id("-1234567")},
        {R"({"orderId": "42"})", with_id("42")},
        {R"({"orderId": 1e21})", with_id("1e21")},
        {R"({"orderId": ""})", empty_id},
        {R"({"orderId": null})", Order{}},
        {R"({"orderChainId": "ABC"})", chain_abc},
        {R"({"orderChainId": 7})", chain_7},
        {R"({"orderChainId": 7.5})", chain_75},
        {R"({"orderChainId": true})", chain_true},
        {R"({"quantity": "NaN"})", Order{}},
        {R"({"quantity": "100"})", Order{}},
        {R"({"quantity": null})", Order{}},
        {R"({"quantity": [1]})", Order{}},
        {R"({"quantity": 100})", qty_100},
        {R"({"version": 3})", version_3},
        {R"({"version": -9223372036854775808})", neg_version},
        {R"({"version": "3"})", std::nullopt},
        {R"({"version": 3.0})", std::nullopt},
        {R"({"version": 3e0})", std::nullopt},
        {R"({"version": 9223372036854775808})", std::nullopt},
        {R"({"finalStatus": "true"})", std::nullopt},
        {R"({"finalStatus": true})", final_true},
        {R"({"status": 5})", std::nullopt},
        {R"({"instruments": null})", Order{}},
        {R"({"unknown": {"deep": [1, "x"]}, "Version": "x"})", Order{}},
        {R"({"legs": [{"price": "NaN"}, {"instrument": 5}]})", std::nullopt},
        {R"({"createdTime": 1.5})", std::nullopt},
        {R"([42])", std::nullopt},
        {R"("order")", std::nullopt},
    };
    // The input text is streamed with each failure so the failing case can be told apart.
    for (const auto& c : cases) EXPECT_EQ(order_from(c.json), c.want) << c.json;
}

// Covers every key read_order knows, each mapped to its field, with "type" filling order_type. A
// null figure and a non-numeric one ("averagePrice": null, the leg's "NaN") leave the field
// absent. "instruments" is kept as a JSON value, and the expected object lists its keys in another
// order yet still compares equal.
TEST(ReadOrder, EveryFieldFromItsKey) {
    auto o = order_from(R"({
        "account": "A1", "orderId": 5, "orderCode": "C5", "version": 2, "clientOrderId": "cl",
        "actionCode": "NEW", "legCount": 1, "type": "LIMIT", "instrument": "AAPL", "status": "WORKING",
        "finalStatus": false, "side": "BUY", "tif": "DAY",
        "legs": [{"instrument": "AAPL", "positionEffect": "OPEN", "price": 1.5, "legRatio": 1,
                  "quantity": 10, "filledQuantity": 0, "remainingQuantity": 10, "averagePrice": "NaN"}],
        "issueTime": "t1", "transactionTime": "t2", "orderChainId": "ch", "quantity": 10,
        "limitPrice": 1.5, "averagePrice": null, "filledQuantity": 0, "remainingQuantity": 10,
        "rejectReason": "r", "timeInForce": "GTC", "instruments": [{"b": 1, "a": 2}],
        "createdTime": 1, "modifiedTime": 2, "lastFillTime": 3})");
    ASSERT_TRUE(o);
    Order w;
    // Comma expressions chain several assignments on one line, evaluated left to right.
    w.account = "A1", w.order_id = "5", w.order_code = "C5", w.version = 2, w.client_order_id = "cl";
    w.action_code = "NEW", w.leg_count = 1, w.order_type = "LIMIT", w.instrument = "AAPL", w.status = "WORKING";
    w.final_status = false, w.side = "BUY", w.tif = "DAY";
    OrderLeg l;
    l.instrument = "AAPL", l.position_effect = "OPEN", l.price = 1.5, l.leg_ratio = 1.0, l.quantity = 10.0;
    l.filled_quantity = 0.0, l.remaining_quantity = 10.0;
    w.legs = std::vector<OrderLeg>{l};
    w.issue_time = "t1", w.transaction_time = "t2", w.order_chain_id = "ch", w.quantity = 10.0;
    w.limit_price = 1.5, w.filled_quantity = 0.0, w.remaining_quantity = 10.0, w.reject_reason = "r";
    w.time_in_force = "GTC", w.instruments = JsonValue(json::parse(R"([{"a": 2, "b": 1}])"));
    w.created_time = 1, w.modified_time = 2, w.last_fill_time = 3;
    EXPECT_EQ(*o, w);
}

// read_orders needs a JSON array and succeeds only if every element reads as an order. An empty
// array gives an empty list. A non-object element, a bad field in any element, or a top-level
// object makes the result nullopt.
TEST(ReadOrders, OneBadElementFailsTheList) {
    EXPECT_EQ(read_orders(json::parse(R"([{"orderId": 1}, {"orderId": 2}])"))->size(), 2u);
    EXPECT_EQ(read_orders(json::parse("[]"))->size(), 0u);
    EXPECT_FALSE(read_orders(json::parse(R"([{"orderId": 1}, {"version": "3"}])")));
    EXPECT_FALSE(read_orders(json::parse(R"([{"orderId": 1}, 7])")));
    EXPECT_FALSE(read_orders(json::parse(R"({"orderId": 1})")));
    // A parsed body keeps the later of two equal keys.
    EXPECT_EQ(read_orders(json::parse(R"([{"orderId": 1, "orderId": 2}])"))->at(0).order_id, "2");
}

// Unlike read_order, read_position fails on any figure of the wrong type, including the texts "10"
// and "NaN". A numeric instrumentId inside positionKey becomes the text "991", takeProfit is kept
// as raw JSON, and a null stopLoss is simply absent.
TEST(ReadPosition, FiguresAreStrict) {
    auto p = read_position(json::parse(R"({"uid": "u", "accountId": "A1",
        "positionKey": {"instrumentId": 991, "positionCode": "P1"}, "quantity": 10, "cost": -1.5,
        "time": 5, "takeProfit": {"x": 1}, "stopLoss": null, "symbol": "AAPL"})"));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->position_key, (PositionKey{"991", "P1"}));
    EXPECT_EQ(p->quantity, 10.0);
    EXPECT_EQ(p->cost, -1.5);
    EXPECT_EQ(p->time, 5);
    EXPECT_EQ(p->take_profit, JsonValue(json::parse(R"({"x": 1})")));
    EXPECT_FALSE(p->stop_loss);
    for (const char* bad : {R"({"quantity": "10"})", R"({"quantity": "NaN"})", R"({"positionKey": "k"})",
                            R"({"positionKey": {"positionCode": 1}})", R"({"time": 1.5})", R"({"symbol": 1})"})
        EXPECT_FALSE(read_position(json::parse(bad))) << bad;
    // One element with a wrong-typed figure fails the list, while empty objects are valid
    // positions because every field may be absent.
    EXPECT_FALSE(read_positions(json::parse(R"([{}, {"cost": "1"}])")));
    EXPECT_EQ(read_positions(json::parse(R"([{}, {}])"))->size(), 2u);
}

// Integer fields must be JSON integers that fit in 32 bits: 2147483647 reads, while 2147483648,
// -2147483649 and 2.5 fail. Negative values such as a precision of -5 are accepted.
// additionalFields must be an object whose values are all strings, and open must be a boolean, not
// 1.
TEST(ReadInstrument, IntegerRangesAndTextMaps) {
    auto i = read_instrument(json::parse(R"({"id": 12, "symbol": "EURUSD", "type": "FOREX",
        "currencyPrecision": 2, "precision": -5, "pipsSize": 0.0001, "quantityPrecision": 0, "open": true,
        "additionalFields": {"k": "v"}})"));
    ASSERT_TRUE(i);
    EXPECT_EQ(i->id, "12");
    EXPECT_EQ(i->instrument_type, "FOREX");
    EXPECT_EQ(i->currency_precision, 2);
    EXPECT_EQ(i->precision, -5);
    EXPECT_EQ(i->pips_size, 0.0001);
    EXPECT_EQ(i->open, true);
    EXPECT_EQ(i->additional_fields, (std::unordered_map<std::string, std::string>{{"k", "v"}}));
    for (const char* bad : {R"({"currencyPrecision": 2.5})", R"({"precision": 2147483648})",
                            R"({"precision": -2147483649})", R"({"pipsSize": "0.1"})", R"({"open": 1})",
                            R"({"additionalFields": {"k": 1}})", R"({"additionalFields": ["k"]})"})
        EXPECT_FALSE(read_instrument(json::parse(bad))) << bad;
    EXPECT_EQ(read_instrument(json::parse(R"({"precision": 2147483647})"))->precision, 2147483647);
}

// Reads raw text, so it can see a known top-level key written twice, which a parsed json value
// would collapse to its last occurrence. Such a repeat fails the read even when the second value
// is null.
TEST(ReadInstrumentText, RepeatedKnownKeyFails) {
    EXPECT_EQ(read_instrument_text(R"({"symbol": "A", "lotSize": 100})")->lot_size, 100.0);
    EXPECT_FALSE(read_instrument_text(R"({"symbol": "A", "symbol": "B"})"));
    EXPECT_FALSE(read_instrument_text(R"({"symbol": "A", "x": 1, "symbol": null})"));
    // Repeats of unknown keys or inside nested values do not.
    EXPECT_EQ(read_instrument_text(R"({"x": 1, "x": 2, "symbol": "A"})")->symbol, "A");
    // A duplicate nested inside additionalFields is resolved like a parsed body, keeping the later
    // "b".
    EXPECT_EQ(read_instrument_text(R"({"additionalFields": {"symbol": "a", "symbol": "b"}, "symbol": "A"})")
                  ->additional_fields->at("symbol"),
              "b");
    // Empty text, an unterminated object, trailing text after the object, a top-level array, a
    // wrong-typed known field and a string holding a byte that is not valid UTF-8 all fail.
    for (const char* bad : {"", "{", R"({"symbol": "A"} x)", "[]", R"({"symbol": 5})", "\"\xff\""})
        EXPECT_FALSE(read_instrument_text(bad)) << bad;
}

// The expected struct is built positionally, so its twelve values follow the member order of
// AccountMetrics. Every figure here is strict: the text "NaN" fails the read, while null leaves
// the figure absent.
TEST(ReadAccountMetrics, AllTwelveFiguresPlain) {
    auto m = read_account_metrics(json::parse(R"({"availableFunds": 1, "openPl": 2, "equity": 3,
        "initialMargin": 4, "maintenanceMargin": 5, "netLiquidation": 6, "cashWithoutLoan": 7,
        "stockBuyingPower": 8, "settledFunds": 9, "dayClosedPl": 10, "dayNetPl": 11, "dayOpenPl": 12.5})"));
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, (AccountMetrics{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12.5}));
    EXPECT_FALSE(read_account_metrics(json::parse(R"({"equity": "NaN"})")));
    EXPECT_EQ(*read_account_metrics(json::parse(R"({"equity": null})")), AccountMetrics{});
}

// The log form writes 24 keys in a fixed order, with null for each absent field.
TEST(OrderLogJson, OnlyOrderIdSet) {
    EXPECT_EQ(order_to_log_json(*order_from(R"({"orderId": 42})")),
              R"({"account":null,"orderId":"42","orderCode":null,"version":null,"clientOrderId":null,)"
              R"("actionCode":null,"legCount":null,"type":null,"instrument":null,"status":null,)"
              R"("finalStatus":null,"side":null,"tif":null,"legs":null,"issueTime":null,)"
              R"("transactionTime":null,"orderChainId":null,"quantity":null,"limitPrice":null,)"
              R"("averagePrice":null,"filledQuantity":null,"remainingQuantity":null,"rejectReason":null,)"
              R"("timeInForce":null})");
}

// The fields exercise escaping and number forms. A quote in a text is backslash-escaped and a
// newline becomes \n. A byte that is not valid UTF-8 is replaced by the sequence spliced into the
// expected text. Whole-number doubles keep a ".0" (2.0, 100.0), NaN and infinity become null, and
// 1e21 keeps its exponent form.
TEST(OrderLogJson, FiguresLegsAndTexts) {
    Order o;
    o.account = "A\"1";
    o.version = 7;
    o.final_status = false;
    o.limit_price = 2.0;
    o.quantity = 1.5;
    o.average_price = std::numeric_limits<double>::quiet_NaN();
    o.filled_quantity = std::numeric_limits<double>::infinity();
    o.remaining_quantity = 1e21;
    o.instrument = "bad\xff";
    o.order_chain_id = "c\n";
    OrderLeg l;
    l.instrument = "X";
    l.price = 100;
    o.legs = std::vector<OrderLeg>{l};
    o.instruments = JsonValue(json::parse("[1]"));
    o.created_time = 5;
    EXPECT_EQ(order_to_log_json(o),
              R"({"account":"A\"1","orderId":null,"orderCode":null,"version":7,"clientOrderId":null,)"
              R"("actionCode":null,"legCount":null,"type":null,"instrument":"bad)"
              "\xef\xbf\xbd"
              R"(","status":null,"finalStatus":false,"side":null,"tif":null,)"
              R"("legs":[{"instrument":"X","positionEffect":null,"price":100.0,"legRatio":null,"quantity":null,)"
              R"("filledQuantity":null,"remainingQuantity":null,"averagePrice":null}],"issueTime":null,)"
              R"("transactionTime":null,"orderChainId":"c\n","quantity":1.5,"limitPrice":2.0,)"
              R"("averagePrice":null,"filledQuantity":null,"remainingQuantity":1e21,"rejectReason":null,)"
              R"("timeInForce":null})");
    // An empty legs vector is written as [], not as null as an absent one is.
    o.legs = std::vector<OrderLeg>{};
    EXPECT_NE(order_to_log_json(o).find(R"("legs":[],)"), std::string::npos);
    // The written form reads back as the same figures.
    auto back = json::parse(order_to_log_json(o));
    EXPECT_EQ(back["limitPrice"].get<double>(), 2.0);
    // 24 keys on reading back confirms that instruments and created_time, though set here, are not
    // written.
    EXPECT_EQ(back.size(), 24u);
}

}  // namespace
}  // namespace kelvix
