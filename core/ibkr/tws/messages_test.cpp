/*
 * Checks the TWS message layer against recorded and generated traffic. Encoders must produce
 * byte-exact payloads at each server-version gate, and the decoder must map payloads to typed
 * messages or to the Bad and Unknown statuses. Fixtures are written with '|' in place of each NUL
 * terminator. nul and bar convert between that form and the wire form, payload strips and checks
 * the 4-byte big-endian length prefix of an encoded frame, and decoded runs decode at a chosen
 * version and extracts one variant alternative. Further tests cover locale-independent number
 * formatting and parsing, and FrameBuffer fed one byte at a time.
 */
#include "core/ibkr/tws/messages.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "core/ibkr/tws/wire.h"

namespace kelvix::tws {
namespace {

// Recorded and generated TWS traffic; "|" stands for each field's NUL terminator.
constexpr const char* kPlaceMkt176 =
    "3|7|0|AAPL|STK||0.0|||SMART||USD|||||BUY|100|MKT|||DAY||DU1234567||0||1|0|0|0|0|0|0|0||0||||||||0||-1|0|||0|||0|0||0||||||0|||||0|||||||||||0|||0|0|||0||0|0|0|0||1.7976931348623157e+308|1.7976931348623157e+308|1.7976931348623157e+308|1.7976931348623157e+308|1.7976931348623157e+308|0||||1.7976931348623157e+308|||||0|0|0||2147483647|2147483647|0|||";
// Differs from the market order only in the order id, side, quantity, type, the limit field
// (189.25 instead of empty) and time in force.
constexpr const char* kPlaceLmt176 =
    "3|8|0|AAPL|STK||0.0|||SMART||USD|||||SELL|10|LMT|189.25||GTC||DU1234567||0||1|0|0|0|0|0|0|0||0||||||||0||-1|0|||0|||0|0||0||||||0|||||0|||||||||||0|||0|0|||0||0|0|0|0||1.7976931348623157e+308|1.7976931348623157e+308|1.7976931348623157e+308|1.7976931348623157e+308|1.7976931348623157e+308|0||||1.7976931348623157e+308|||||0|0|0||2147483647|2147483647|0|||";
// Expected account-summary payload: the request id 9001, the group All and the tag list built in
// RequestsMatchTheRecordedBytes, carried through verbatim.
constexpr const char* kSummary176 =
    "62|1|9001|All|AccountType,NetLiquidation,TotalCashValue,SettledCash,AccruedCash,BuyingPower,EquityWithLoanValue,PreviousEquityWithLoanValue,GrossPositionValue,RegTEquity,RegTMargin,SMA,InitMarginReq,MaintMarginReq,AvailableFunds,ExcessLiquidity,Cushion,FullInitMarginReq,FullMaintMarginReq,FullAvailableFunds,FullExcessLiquidity,LookAheadNextChange,LookAheadInitMarginReq,LookAheadMaintMarginReq,LookAheadAvailableFunds,LookAheadExcessLiquidity,HighestSeverity,DayTradesRemaining,Leverage,$LEDGER:ALL|";
// TSLA market order at gate 168 with an empty account. It ends "0||", one empty field fewer than
// the 176 captures, which end "0|||".
constexpr const char* kPlaceTsla168 =
    "3|13|0|TSLA|STK||0.0|||SMART||USD|||||BUY|100|MKT|||DAY||||0||1|0|0|0|0|0|0|0||0||||||||0||-1|0|||0|||0|0||0||||||0|||||0|||||||||||0|||0|0|||0||0|0|0|0||1.7976931348623157e+308|1.7976931348623157e+308|1.7976931348623157e+308|1.7976931348623157e+308|1.7976931348623157e+308|0||||1.7976931348623157e+308|||||0|0|0||2147483647|2147483647|0||";
// Gate 164 drops one more trailing field, so the payload ends right after the last 0.
constexpr const char* kPlaceTsla164 =
    "3|13|0|TSLA|STK||0.0|||SMART||USD|||||BUY|100|MKT|||DAY||||0||1|0|0|0|0|0|0|0||0||||||||0||-1|0|||0|||0|0||0||||||0|||||0|||||||||||0|||0|0|||0||0|0|0|0||1.7976931348623157e+308|1.7976931348623157e+308|1.7976931348623157e+308|1.7976931348623157e+308|1.7976931348623157e+308|0||||1.7976931348623157e+308|||||0|0|0||2147483647|2147483647|0|";
// From gate 144 down, an extra field sits between the message id and the order id, and the tail
// stops at the first 0 after the last unset price.
constexpr const char* kPlaceTsla144 =
    "3|45|13|0|TSLA|STK||0.0|||SMART||USD|||||BUY|100|MKT|||DAY||||0||1|0|0|0|0|0|0|0||0||||||||0||-1|0|||0|||0|0||0||||||0|||||0|||||||||||0|||0|0|||0||0|0|0|0||1.7976931348623157e+308|1.7976931348623157e+308|1.7976931348623157e+308|1.7976931348623157e+308|1.7976931348623157e+308|0||||1.7976931348623157e+308|||||0|";
// Gate 126 ends right after the last unset-price field.
constexpr const char* kPlaceTsla126 =
    "3|45|13|0|TSLA|STK||0.0|||SMART||USD|||||BUY|100|MKT|||DAY||||0||1|0|0|0|0|0|0|0||0||||||||0||-1|0|||0|||0|0||0||||||0|||||0|||||||||||0|||0|0|||0||0|0|0|0||1.7976931348623157e+308|1.7976931348623157e+308|1.7976931348623157e+308|1.7976931348623157e+308|1.7976931348623157e+308|0||||1.7976931348623157e+308|";
// Captured open order 5 in status PreSubmitted. The status lies behind several conditional blocks
// the decoder must walk.
constexpr const char* kOpenOrderV04a =
    "5|5|265598|AAPL|STK||0|?||SMART|USD|AAPL|NMS|BUY|100|MKT|0.0|0.0|DAY||DU1234567||0||100|600745656|0|0|0||600745656.0/DU1234567/100||||||||||0||-1|0||||||2147483647|0|0|0||3|0|0||0|0||0|None||0||||?|0|0||0|0||||||0|0|0|2147483647|2147483647|||0||IB|0|0||0|0|PreSubmitted|1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308||||||0|0|0|None|1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308|0||||0|1|0|0|0|||0||100|0.02|||";
// The same capture with only the status changed to Filled, so a decoded Filled shows that the
// status is read from that position.
constexpr const char* kOpenOrderV04aFilled =
    "5|5|265598|AAPL|STK||0|?||SMART|USD|AAPL|NMS|BUY|100|MKT|0.0|0.0|DAY||DU1234567||0||100|600745656|0|0|0||600745656.0/DU1234567/100||||||||||0||-1|0||||||2147483647|0|0|0||3|0|0||0|0||0|None||0||||?|0|0||0|0||||||0|0|0|2147483647|2147483647|||0||IB|0|0||0|0|Filled|1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308||||||0|0|0|None|1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308|0||||0|1|0|0|0|||0||100|0.02|||";
// Captured contract data for request 9001, expected to decode the same at gates 164 and 176.
constexpr const char* kContractDataV06 =
    "10|9001|TSLA|STK||0||SMART|USD|TSLA|NMS|NMS|76792991|0.01||ACTIVETIM,AD,ADJUST,ALERT,ALGO,ALLOC,AON,AVGCOST,BASKET,BENCHPX,CASHQTY,COND,CONDORDER,DARKONLY,DARKPOLL,DAY,DEACT,DEACTDIS,DEACTEOD,DIS,DUR,GAT,GTC,GTD,GTT,HID,IBKRATS,ICE,IMB,IOC,LIT,LMT,LOC,MIDPX,MIT,MKT,MOC,MTL,NGCOMB,NODARK,NONALGO,OCA,OPG,OPGREROUT,PEGBENCH,PEGMID,POSTATS,POSTONLY,PREOPGRTH,PRICECHK,REL,REL2MID,RELPCTOFS,RPI,RTH,SCALE,SCALEODD,SCALERST,SIZECHK,SNAPMID,SNAPMKT,SNAPREL,STP,STPLMT,SWEEP,TRAIL,TRAILLIT,TRAILLMT,TRAILMIT,WHATIF|SMART,AMEX,NYSE,CBOE,PHLX,ISE,CHX,ARCA,ISLAND,DRCTEDGE,BEX,BATS,EDGEA,CSFBALGO,JEFFALGO,BYX,IEX,EDGX,FOXRIVER,PEARL,NYSENAT,LTSE,MEMX,PSX|1|0|TESLA INC|NASDAQ||Consumer, Cyclical|Auto Manufacturers|Auto-Cars/Light Trucks|US/Eastern|20221229:0400-20221229:2000;20221230:0400-20221230:2000;20221231:CLOSED;20230101:CLOSED;20230102:CLOSED;20230103:0400-20230103:2000|20221229:0930-20221229:1600;20221230:0930-20221230:1600;20221231:CLOSED;20230101:CLOSED;20230102:CLOSED;20230103:0930-20230103:1600|||1|ISIN|US88160R1014|1|||26,26,26,26,26,26,26,26,26,26,26,26,26,26,26,26,26,26,26,26,26,26,26,26||COMMON|1|1|100||";

// Turns the readable form into wire form by replacing every '|' with a NUL terminator. A fixture
// value therefore cannot contain a literal '|'.
std::string nul(std::string_view bar) {
    std::string s(bar);
    for (char& c : s)
        if (c == '|') c = '\0';
    return s;
}

// Inverse of nul, so that encoded payloads compare against the '|' fixtures. A real '|' in a
// payload would look like a terminator here.
std::string bar(std::string_view wire) {
    std::string s(wire);
    for (char& c : s)
        if (c == '\0') c = '|';
    return s;
}

// The payload of an encoded frame, after checking its length prefix.
std::string payload(const Result<std::string>& frame) {
    // The error text is streamed only when encoding failed, so the failure message shows why.
    EXPECT_TRUE(frame.has_value()) << (frame ? "" : frame.error().text);
    // Returning an empty string makes the caller's comparison fail instead of dereferencing an
    // empty Result.
    if (!frame) return {};
    EXPECT_GE(frame->size(), 4u);
    // The prefix must equal the bytes after it. For example, 17\01\0 is 5 bytes, so its 9-byte
    // frame must carry 5.
    EXPECT_EQ(get_u32be(reinterpret_cast<const unsigned char*>(frame->data())), frame->size() - 4);
    // Drops the 4-byte header and restores '|' for comparison.
    return bar(frame->substr(4));
}

TEST(TwsEncode, HandshakeAnnouncesTheRange) {
    // API, its NUL, then the big-endian length 9 of "v100..176". The total is 3 + 1 + 4 + 9 = 17
    // bytes, given explicitly because of the embedded NULs.
    EXPECT_EQ(handshake_bytes(), std::string("API\0\0\0\0\x09v100..176", 17));
}

TEST(TwsEncode, RequestsMatchTheRecordedBytes) {
    // The tag list that the encoder must pass through unchanged.
    const std::string tags =
        "AccountType,NetLiquidation,TotalCashValue,SettledCash,AccruedCash,BuyingPower,EquityWithLoanValue,"
        "PreviousEquityWithLoanValue,GrossPositionValue,RegTEquity,RegTMargin,SMA,InitMarginReq,MaintMarginReq,"
        "AvailableFunds,ExcessLiquidity,Cushion,FullInitMarginReq,FullMaintMarginReq,FullAvailableFunds,"
        "FullExcessLiquidity,LookAheadNextChange,LookAheadInitMarginReq,LookAheadMaintMarginReq,"
        "LookAheadAvailableFunds,LookAheadExcessLiquidity,HighestSeverity,DayTradesRemaining,Leverage,$LEDGER:ALL";
    // Each case pairs an encoder result with its expected payload in '|' form.
    struct Case {
        Result<std::string> frame;
        std::string expected;
    };
    // Some requests appear at two gates to pin where a field is added. Start-API gains a trailing
    // empty field above 70 (present at 126), contract details gains one above 168, and
    // cancel-order gains one between 168 and 169.
    Case cases[] = {
        {encode_start_api(176, 2001), "71|2|2001||"},
        {encode_start_api(126, 2001), "71|2|2001||"},
        {encode_start_api(70, 2001), "71|2|2001|"},
        {encode_req_ids(176), "8|1|-1|"},
        {encode_req_managed_accounts(176), "17|1|"},
        {encode_req_account_summary(176, 9001, "All", tags), kSummary176},
        {encode_cancel_account_summary(176, 9001), "63|1|9001|"},
        {encode_req_positions(176), "61|1|"},
        {encode_cancel_positions(176), "64|1|"},
        {encode_req_all_open_orders(176), "16|1|"},
        {encode_req_pnl(176, 9002, "DU1234567", ""), "92|9002|DU1234567||"},
        {encode_cancel_pnl(176, 9002), "93|9002|"},
        {encode_req_matching_symbols(176, 9003, "AAPL"), "81|9003|AAPL|"},
        {encode_req_contract_details(176, 9004, stock_contract("AAPL")),
         "9|8|9004|0|AAPL|STK||0.0|||SMART||USD|||0||||"},
        {encode_req_contract_details(168, 9004, stock_contract("TSLA")),
         "9|8|9004|0|TSLA|STK||0.0|||SMART||USD|||0|||"},
        {encode_cancel_order(176, 8), "4|1|8||"},
        {encode_cancel_order(169, 8), "4|1|8||"},
        {encode_cancel_order(168, 13), "4|1|13|"},
        {encode_req_current_time(176), "49|1|"},
    };
    // payload also checks each length prefix, so every case verifies the framing as well as the
    // content.
    for (auto& c : cases) EXPECT_EQ(payload(c.frame), c.expected);
}

// Sets only the fields these tests vary; the rest keep Order's defaults. A nullopt lmt_price
// stands for a market order.
Order order(std::string action, double qty, std::string type, std::optional<double> lmt, std::string tif,
            std::string account) {
    Order o;
    o.action = std::move(action);
    o.total_quantity = qty;
    o.order_type = std::move(type);
    o.lmt_price = lmt;
    o.tif = std::move(tif);
    o.account = std::move(account);
    return o;
}

// The four TSLA encodings use one order and one contract, so any difference between them comes
// from the version gate alone.
TEST(TwsEncode, PlaceOrderMatchesIbsOwnClientAtEveryGate) {
    Order mkt = order("BUY", 100, "MKT", std::nullopt, "DAY", "DU1234567");
    Order lmt = order("SELL", 10, "LMT", 189.25, "GTC", "DU1234567");
    // A nullopt limit price is written as an empty field: "MKT|||DAY".
    EXPECT_EQ(payload(encode_place_order(176, 7, stock_contract("AAPL"), mkt)), kPlaceMkt176);
    // The limit price occupies the field right after the order type: "LMT|189.25||GTC".
    EXPECT_EQ(payload(encode_place_order(176, 8, stock_contract("AAPL"), lmt)), kPlaceLmt176);
    // An empty account leaves the account field empty in the TSLA fixtures.
    Order tsla = order("BUY", 100, "MKT", std::nullopt, "DAY", "");
    EXPECT_EQ(payload(encode_place_order(168, 13, stock_contract("TSLA"), tsla)), kPlaceTsla168);
    EXPECT_EQ(payload(encode_place_order(164, 13, stock_contract("TSLA"), tsla)), kPlaceTsla164);
    EXPECT_EQ(payload(encode_place_order(144, 13, stock_contract("TSLA"), tsla)), kPlaceTsla144);
    EXPECT_EQ(payload(encode_place_order(126, 13, stock_contract("TSLA"), tsla)), kPlaceTsla126);
}

TEST(TwsEncode, BinaryMessageIdsFromVersion201) {
    // Outside the announced range today; the framing is ready for it.
    auto f = encode_req_ids(201);
    ASSERT_TRUE(f);
    // From version 201 the message id is a 4-byte big-endian integer instead of a decimal field. 4
    // bytes plus "1\0" plus "-1\0" gives the 9 bytes compared here.
    EXPECT_EQ(f->substr(4), std::string("\0\0\0\x08"
                                        "1\0"
                                        "-1\0",
                                        9));
    // split_message reads id 8 back from the same bytes and leaves the protobuf flag clear.
    auto m = split_message(f->substr(4), 201);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->id, 8);
    EXPECT_FALSE(m->protobuf);
    // 0xd1 is 209. The test expects it to split as id 9 with the protobuf flag set.
    auto proto = split_message(std::string("\0\0\0\xd1"
                                           "xyz",
                                           7),
                               201);
    ASSERT_TRUE(proto);
    EXPECT_EQ(proto->id, 9);
    EXPECT_TRUE(proto->protobuf);
    // Such a message decodes as Unknown, not Bad.
    EXPECT_EQ(decode(std::string("\0\0\0\xd1"
                                 "xyz",
                                 7),
                     201)
                  .status,
              DecodeStatus::Unknown);
}

TEST(TwsEncode, RefusesWhatTwsWouldMisread) {
    Order o = order("BUY", 1, "MKT", std::nullopt, "DAY", "");
    // A symbol holding non-ASCII bytes is refused with InvalidArgument before any frame is built.
    auto bad_symbol = encode_place_order(176, 1, stock_contract("\xC3\x84PFEL"), o);
    ASSERT_FALSE(bad_symbol);
    EXPECT_EQ(bad_symbol.error().kind, Error::Kind::InvalidArgument);
    // An embedded NUL would end the field early on the wire, so this pattern is refused as well.
    EXPECT_FALSE(encode_req_matching_symbols(176, 1, std::string("A\0B", 3)));
    // PnL at gate 126 fails with Unsupported, which keeps version refusals apart from bad input.
    auto old_pnl = encode_req_pnl(126, 1, "DU1", "");
    ASSERT_FALSE(old_pnl);
    EXPECT_EQ(old_pnl.error().kind, Error::Kind::Unsupported);
    // These requests also fail below their gates. Only the failure is checked here, not its kind.
    EXPECT_FALSE(encode_req_matching_symbols(107, 1, "AAPL"));
    EXPECT_FALSE(encode_req_positions(66));
    EXPECT_FALSE(encode_req_account_summary(66, 1, "All", "NetLiquidation"));
}

TEST(TwsEncode, NumbersIgnoreTheLocale) {
    EXPECT_EQ(format_double(189.25), "189.25");
    // format_double keeps a ".0" on whole values, while format_shortest(100) below writes a plain
    // 100.
    EXPECT_EQ(format_double(0), "0.0");
    // Gives the shortest string that round-trips exactly, not a rounded 0.3.
    EXPECT_EQ(format_double(0.1 + 0.2), "0.30000000000000004");
    EXPECT_EQ(format_shortest(100), "100");
    // The unset sentinel is written in the same lowercase-e form that the place-order fixtures use
    // for every unset price.
    EXPECT_EQ(format_shortest(kUnsetDouble), "1.7976931348623157e+308");
    // Round figures keep their digits as IB's own client writes them (a bare shortest round
    // trip would give "1e+05"); only exponents outside -4..15 go scientific.
    std::pair<double, const char*> prices[] = {{100000, "100000.0"}, {700000, "700000.0"}, {1e15, "1000000000000000.0"},
                                               {0.0001, "0.0001"},   {1e16, "1e+16"},      {1.5e-5, "1.5e-05"}};
    // The value is streamed so that a mismatch names the price that broke.
    for (auto& [v, want] : prices) EXPECT_EQ(format_double(v), want) << v;
    // Both numbers are large round figures, and the symbol contains a space, which the encoder
    // accepts.
    Order big = order("BUY", 200000, "LMT", 700000, "DAY", "DU1");
    // The quantity comes out without a decimal (200000) and the price with one (700000.0), in the
    // two formats checked above.
    EXPECT_NE(payload(encode_place_order(176, 1, stock_contract("BRK A"), big)).find("|BUY|200000|LMT|700000.0||DAY|"),
              std::string::npos);
}

// Decodes a '|'-form line at version sv (176 by default). A non-Ok status or a different
// alternative records a failure but still returns a default T. The test then keeps running with
// visibly wrong fields instead of throwing from std::get.
template <class T>
T decoded(std::string_view line, int sv = 176) {
    Decoded d = decode(nul(line), sv);
    EXPECT_EQ(d.status, DecodeStatus::Ok) << line;
    // Covers both a missing message and a message of another type.
    if (!d.message || !std::holds_alternative<T>(*d.message)) {
        ADD_FAILURE() << "wrong message for " << line;
        return T{};
    }
    return std::get<T>(*d.message);
}

TEST(TwsDecode, OpenOrderWalksTheConditionalBlocks) {
    // The same bytes must yield the same fields at both versions.
    for (int sv : {173, 176}) {
        auto o = decoded<OpenOrder>(kOpenOrderV04a, sv);
        EXPECT_EQ(o.order_id, 5);
        EXPECT_EQ(o.contract.con_id, 265598);
        EXPECT_EQ(o.contract.symbol, "AAPL");
        EXPECT_EQ(o.contract.exchange, "SMART");
        EXPECT_EQ(o.contract.currency, "USD");
        EXPECT_EQ(o.action, "BUY");
        EXPECT_EQ(o.total_quantity, 100);
        EXPECT_EQ(o.order_type, "MKT");
        // The capture carries 0.0 in the limit field even for this market order, and the decoder
        // keeps it as 0.0.
        EXPECT_EQ(o.lmt_price, 0.0);
        EXPECT_EQ(o.tif, "DAY");
        EXPECT_EQ(o.account, "DU1234567");
        EXPECT_EQ(o.client_id, 100);
        EXPECT_EQ(o.perm_id, 600745656);
        // The status sits past every conditional block, so reading PreSubmitted shows that each
        // block consumed exactly its own fields.
        EXPECT_EQ(o.status, "PreSubmitted");
    }
    EXPECT_EQ(decoded<OpenOrder>(kOpenOrderV04aFilled).status, "Filled");
}

TEST(TwsDecode, OpenOrderWithoutDeltaNeutralType) {
    // The captured order with "None" replaced by an empty type drops the 8 delta-neutral fields.
    std::string line = kOpenOrderV04a;
    // Finds the delta-neutral order type None and replaces it with an empty field.
    size_t none = line.find("|None|");
    line.replace(none, 6, "||");
    // dn_start is the first byte of the field after the now-empty type.
    size_t dn_start = none + 2;  // after deltaNeutralOrderType: deltaNeutralAuxPrice then 8 fields
    size_t at = dn_start;
    // Skips that one field, which the test keeps.
    for (int k = 0; k < 1; ++k) at = line.find('|', at) + 1;
    size_t end8 = at;
    // Walks eight terminators further; the span from at to end8 is the eight fields that are then
    // erased.
    for (int k = 0; k < 8; ++k) end8 = line.find('|', end8) + 1;
    line.erase(at, end8 - at);
    // Had the decoder still read eight fields here, every later field would shift and the status
    // would come out wrong.
    EXPECT_EQ(decoded<OpenOrder>(line).status, "PreSubmitted");
}

TEST(TwsDecode, CutShortMessagesAreBadNotGuessed) {
    std::string line = kOpenOrderV04a;
    // Cuts just before the status, leaving all earlier fields intact. The result must be Bad
    // rather than a partly filled order.
    line = line.substr(0, line.find("PreSubmitted"));
    EXPECT_EQ(decode(nul(line), 176).status, DecodeStatus::Bad);
    // An order status that stops after the filled count is Bad.
    EXPECT_EQ(decode(nul("3|5|PreSubmitted|0|"), 176).status, DecodeStatus::Bad);
    // The request id x is not an integer, so the row is Bad.
    EXPECT_EQ(decode(nul("63|1|x|DU1|NetLiquidation|1|USD|"), 176).status, DecodeStatus::Bad);
    // A numeric but unrecognised id is Unknown, while the non-numeric id below is Bad.
    EXPECT_EQ(decode(nul("999|1|2|"), 176).status, DecodeStatus::Unknown);
    EXPECT_EQ(decode(nul("abc|1|"), 176).status, DecodeStatus::Bad);
}

TEST(TwsDecode, OrderStatusAndItsVersionGates) {
    // The fields in order: 5, Filled, 100 filled, 0 remaining, 201.94 average, perm id 600745656,
    // two unchecked fields, client id 100, then an empty field and a 0.
    auto s = decoded<OrderStatus>("3|5|Filled|100|0|201.94|600745656|0|201.94|100||0|");
    EXPECT_EQ(s.order_id, 5);
    EXPECT_EQ(s.status, "Filled");
    EXPECT_EQ(s.filled, 100);
    EXPECT_EQ(s.remaining, 0);
    EXPECT_EQ(s.avg_fill_price, 201.94);
    EXPECT_EQ(s.perm_id, 600745656);
    EXPECT_EQ(s.client_id, 100);
    // Below 131 a version field follows the id and mktCapPrice is absent.
    auto old = decoded<OrderStatus>("3|6|8|Cancelled|0|10|0|600745657|0|0|2001||", 130);
    // 6 is the version field and 8 the order id, so the extra field is skipped rather than taken
    // as the id.
    EXPECT_EQ(old.order_id, 8);
    EXPECT_EQ(old.status, "Cancelled");
    // Extra trailing fields (seen in captures) are ignored.
    EXPECT_EQ(decoded<OrderStatus>("3|13|PreSubmitted|0|100|0|1376327563|0|0|100||0||").order_id, 13);
}

TEST(TwsDecode, ErrorsNoticesAndAccounts) {
    // Gate 176 layout: message id 4, then 2, request id 9, code 201, the text and a trailing empty
    // field.
    auto e =
        decoded<ErrorNotice>("4|2|9|201|Order rejected - reason:The API interface is currently in Read-Only mode.||");
    EXPECT_EQ(e.id, 9);
    EXPECT_EQ(e.code, 201);
    EXPECT_EQ(e.text, "Order rejected - reason:The API interface is currently in Read-Only mode.");
    auto esc = decoded<ErrorNotice>("4|2|-1|2104|Verbindung \\u00fcber \\ud83d\\ude00 OK||");
    EXPECT_EQ(esc.text,
              "Verbindung \xC3\xBC"
              "ber \xF0\x9F\x98\x80 OK");
    // The byte E9 is not valid UTF-8 here; it is taken as Latin-1 and re-encoded as C3 A9.
    auto latin = decoded<ErrorNotice>("4|2|-1|2104|caf\xE9||");
    EXPECT_EQ(latin.text, "caf\xC3\xA9");
    // At gate 165 the trailing empty field is absent, and the text still decodes.
    EXPECT_EQ(decoded<ErrorNotice>("4|2|-1|1100|lost|", 165).text, "lost");
    // The trailing comma produces no empty entry.
    EXPECT_EQ(decoded<ManagedAccounts>("15|1|DU1234567,DU7654321,|").accounts,
              (std::vector<std::string>{"DU1234567", "DU7654321"}));
    // A list of commas alone decodes to no accounts, not to empty strings.
    EXPECT_TRUE(decoded<ManagedAccounts>("15|1|,,|").accounts.empty());
    EXPECT_EQ(decoded<NextValidId>("9|1|42|").order_id, 42);
}

TEST(TwsDecode, AccountRowsPositionsAndPnlWithSentinels) {
    auto row = decoded<AccountSummaryRow>("63|1|9001|DU1234567|NetLiquidation|100000.00|USD|");
    EXPECT_EQ(row.req_id, 9001);
    EXPECT_EQ(row.account, "DU1234567");
    EXPECT_EQ(row.tag, "NetLiquidation");
    // The value stays a string, so 100000.00 keeps its exact spelling.
    EXPECT_EQ(row.value, "100000.00");
    EXPECT_EQ(decoded<AccountSummaryEnd>("64|1|9000||").req_id, 9000);
    auto pos = decoded<PositionRow>("61|3|DU1234567|265598|AAPL|STK||0.0|||NASDAQ|USD|AAPL|NMS|-100|10.5|");
    EXPECT_EQ(pos.account, "DU1234567");
    EXPECT_EQ(pos.contract.con_id, 265598);
    EXPECT_EQ(pos.contract.symbol, "AAPL");
    EXPECT_EQ(pos.position, -100);
    EXPECT_EQ(pos.avg_cost, 10.5);
    // A position of 2147483647 is read as unset and becomes NaN.
    EXPECT_TRUE(std::isnan(decoded<PositionRow>("61|3|DU1|1|X|STK||0|||N|USD|X|N|2147483647|1|").position));
    auto pnl = decoded<Pnl>("94|9002|-125.5|300.25|0.0|");
    EXPECT_EQ(pnl.daily, -125.5);
    EXPECT_EQ(pnl.unrealized, 300.25);
    EXPECT_EQ(pnl.realized, 0.0);
    // Every field equal to the unset double becomes an empty optional.
    auto unset = decoded<Pnl>("94|9002|1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308|");
    EXPECT_FALSE(unset.daily);
    EXPECT_FALSE(unset.unrealized);
    EXPECT_FALSE(unset.realized);
    // At 130 the realized field is not sent, so it stays empty.
    auto at130 = decoded<Pnl>("94|9002|-125.5|300.25|", 130);
    EXPECT_EQ(at130.unrealized, 300.25);
    EXPECT_FALSE(at130.realized);
    // At 128 only the daily figure is present.
    auto at128 = decoded<Pnl>("94|9002|-125.5|", 128);
    EXPECT_EQ(at128.daily, -125.5);
    EXPECT_FALSE(at128.unrealized);
}

TEST(TwsDecode, SymbolSamplesAndContractData) {
    // Each entry holds the con id, symbol, sec type, exchange and currency, then a count with that
    // many derivative types, then the description and an empty field. The first entry counts 2
    // types, the second 0.
    auto s = decoded<SymbolSamples>(
        "79|9003|2|265598|AAPL|STK|NASDAQ|USD|2|OPT|WAR|APPLE INC||38708077|AAPL|STK|MEXI|MXN|0|APPLE INC||");
    EXPECT_EQ(s.req_id, 9003);
    ASSERT_EQ(s.descriptions.size(), 2u);
    EXPECT_EQ(s.descriptions[0].contract.con_id, 265598);
    EXPECT_EQ(s.descriptions[0].derivative_sec_types, (std::vector<std::string>{"OPT", "WAR"}));
    EXPECT_EQ(s.descriptions[0].contract.description, "APPLE INC");
    EXPECT_EQ(s.descriptions[1].contract.currency, "MXN");
    // Before 176 there is no description.
    auto old = decoded<SymbolSamples>("79|9000|1|12345|AAPL|STK|NASDAQ|USD|0|", 175);
    ASSERT_EQ(old.descriptions.size(), 1u);
    EXPECT_EQ(old.descriptions[0].contract.description, "");
    // A count of 100000000 with a single field after it is reported as Bad.
    EXPECT_EQ(decode(nul("79|9000|100000000|1|"), 176).status, DecodeStatus::Bad);

    for (int sv : {164, 176}) {
        auto d = decoded<ContractDetails>(kContractDataV06, sv);
        EXPECT_EQ(d.req_id, 9001);
        EXPECT_EQ(d.contract.con_id, 76792991);
        EXPECT_EQ(d.contract.symbol, "TSLA");
        EXPECT_EQ(d.contract.sec_type, "STK");
        EXPECT_EQ(d.contract.currency, "USD");
        EXPECT_EQ(d.contract.primary_exchange, "NASDAQ");
        EXPECT_EQ(d.contract.multiplier, "");
        EXPECT_EQ(d.min_tick, 0.01);
        EXPECT_EQ(d.long_name, "TESLA INC");
        // Trading hours stay the raw semicolon-separated string; only the first day is compared.
        EXPECT_EQ(d.trading_hours.substr(0, 28), "20221229:0400-20221229:2000;");
    }
    EXPECT_EQ(decoded<ContractDetailsEnd>("52|1|9004|").req_id, 9004);
}

TEST(TwsWire, FrameBufferKeepsPartialFramesAndCapsLengths) {
    FrameBuffer fb;
    // The two frames have lengths 6 ("9\0" "1\0" "1\0") and 5 ("53\0" "1\0"), making them 10 and 9
    // bytes with their headers.
    std::string wire = std::string(
                           "\0\0\0\x06"
                           "9\0"
                           "1\0"
                           "1\0",
                           10) +
                       std::string(
                           "\0\0\0\x05"
                           "53\0"
                           "1\0",
                           9);
    std::vector<std::string> got;
    std::vector<size_t> at;
    // One byte at a time: every frame comes out whole, exactly when its last byte arrives.
    for (size_t i = 0; i < wire.size(); ++i) {
        fb.append(&wire[i], 1);
        // An error would mean a bad length; an empty inner value means the frame is still
        // incomplete.
        auto f = fb.next();
        ASSERT_TRUE(f);
        if (*f) {
            got.push_back(bar(**f));
            at.push_back(i);
        }
    }
    EXPECT_EQ(got, (std::vector<std::string>{"9|1|1|", "53|1|"}));
    // 9 and 18 are the last byte indices of the 10-byte and 9-byte frames.
    EXPECT_EQ(at, (std::vector<size_t>{9, 18}));
    // Nothing stays buffered once both frames are taken.
    EXPECT_EQ(fb.buffered(), 0u);
    FrameBuffer big;
    // A big-endian length of 0x01000000 (16,777,216) is refused as soon as the header arrives,
    // with no payload bytes present.
    big.append("\x01\x00\x00\x00", 4);
    EXPECT_FALSE(big.next());
}

TEST(TwsWire, NumberParsing) {
    // The sentinel must parse back exactly, so that it compares equal to kUnsetDouble.
    EXPECT_EQ(parse_double("1.7976931348623157E308"), kUnsetDouble);
    EXPECT_EQ(parse_double("-125.5"), -125.5);
    // Infinity is accepted and yields HUGE_VAL.
    EXPECT_EQ(parse_double("Infinity"), HUGE_VAL);
    // Surrounding spaces, a comma decimal, a doubled sign and the empty string fail outright
    // instead of yielding a parsed prefix.
    EXPECT_FALSE(parse_double(" 1"));
    EXPECT_FALSE(parse_double("1 "));
    EXPECT_FALSE(parse_double("1,5"));
    EXPECT_FALSE(parse_double("--1"));
    EXPECT_FALSE(parse_double(""));
    EXPECT_EQ(parse_int("-42"), -42);
    // A fractional value fails instead of truncating to 4.
    EXPECT_FALSE(parse_int("4.2"));
}

}  // namespace
}  // namespace kelvix::tws
