/*
 * Builds the outgoing TWS request frames and decodes incoming message payloads into the Incoming
 * records, with the fields of each message chosen by the negotiated server version. Each encoder
 * starts a FieldWriter through start(), which writes the message id. It refuses the request with
 * an Unsupported error when the server is older than the request's gate, then appends fields in
 * wire order and returns frame(). Decoding runs decode() → split_message → read_body → a
 * per-message reader on one FieldReader, and decode checks r.ok() only after the record is read.
 * Because fields are positional on both sides, every conditional write or skip must match the
 * server version exactly, or every later field shifts.
 */
#include "core/ibkr/tws/messages.h"

#include <cmath>

#include <fmt/format.h>

#include "core/ibkr/tws/wire.h"

namespace kelvix::tws {

namespace {

// Outgoing message ids.
constexpr int kReqOpenOrders = 5;
constexpr int kPlaceOrder = 3;
constexpr int kCancelOrder = 4;
constexpr int kReqIds = 8;
constexpr int kReqContractData = 9;
constexpr int kReqAllOpenOrders = 16;
constexpr int kReqManagedAccts = 17;
constexpr int kReqCurrentTime = 49;
constexpr int kReqPositions = 61;
constexpr int kReqAccountSummary = 62;
constexpr int kCancelAccountSummary = 63;
constexpr int kCancelPositions = 64;
constexpr int kStartApi = 71;
constexpr int kReqMatchingSymbols = 81;
constexpr int kReqPnl = 92;
constexpr int kCancelPnl = 93;

// The message id: a decimal field, or from kBinaryMsgIdVersion on a 4-byte binary id (protobuf
// payloads, once any message needs them, take id + kProtobufIdOffset).
FieldWriter start(int server_version, int id) {
    // Every encoder must begin through this helper so the id form matches the version; the caller
    // appends the body and frame() adds the length prefix.
    FieldWriter w;
    if (server_version >= kBinaryMsgIdVersion) {
        w.binary_id(static_cast<uint32_t>(id));
    } else {
        w.i(id);
    }
    return w;
}

// The error text names the version and the request, e.g. version 100 with "P&L" gives "server
// version 100 does not support P&L requests".
std::unexpected<Error> too_old(int server_version, std::string_view what) {
    return failure(Error::Kind::Unsupported,
                   fmt::format("server version {} does not support {} requests", server_version, what));
}

}  // namespace

// Only these four fields are set; con_id stays 0 and every other string stays empty.
Contract stock_contract(std::string_view symbol) {
    Contract c;
    c.symbol = std::string(symbol);
    c.sec_type = "STK";
    c.exchange = "SMART";
    c.currency = "USD";
    return c;
}

// The capabilities text goes out only from server version 72 (sv::kOptionalCapabilities); older
// servers get just the two integers, whatever the caller passes.
Result<std::string> encode_start_api(int server_version, int32_t client_id, std::string_view capabilities) {
    FieldWriter w = start(server_version, kStartApi);
    w.i(2).i(client_id);
    if (server_version >= sv::kOptionalCapabilities) w.str(capabilities);
    return w.frame();
}

Result<std::string> encode_req_ids(int server_version) {
    // TWS ignores the count; IB's own client sends -1.
    return start(server_version, kReqIds).i(1).i(-1).frame();
}

// No version gate: this request is encoded the same way for every negotiated server version.
Result<std::string> encode_req_managed_accounts(int server_version) {
    return start(server_version, kReqManagedAccts).i(1).frame();
}

Result<std::string> encode_req_account_summary(int server_version, int32_t req_id, std::string_view group,
                                               std::string_view tags) {
    // Both account-summary encoders share the gate at 67, so a server that cannot start a summary
    // also cannot be asked to cancel one.
    if (server_version < sv::kAccountSummary) return too_old(server_version, "account summary");
    return start(server_version, kReqAccountSummary).i(1).i(req_id).str(group).str(tags).frame();
}

Result<std::string> encode_cancel_account_summary(int server_version, int32_t req_id) {
    if (server_version < sv::kAccountSummary) return too_old(server_version, "account summary");
    return start(server_version, kCancelAccountSummary).i(1).i(req_id).frame();
}

Result<std::string> encode_req_positions(int server_version) {
    if (server_version < sv::kPositions) return too_old(server_version, "positions");
    return start(server_version, kReqPositions).i(1).frame();
}

Result<std::string> encode_cancel_positions(int server_version) {
    if (server_version < sv::kPositions) return too_old(server_version, "positions");
    return start(server_version, kCancelPositions).i(1).frame();
}

Result<std::string> encode_req_all_open_orders(int server_version) {
    return start(server_version, kReqAllOpenOrders).i(1).frame();
}

Result<std::string> encode_req_open_orders(int server_version) {
    return start(server_version, kReqOpenOrders).i(1).frame();
}

// Unlike most requests here, P&L sends no leading constant after the id: the request id follows
// directly.
Result<std::string> encode_req_pnl(int server_version, int32_t req_id, std::string_view account,
                                   std::string_view model_code) {
    if (server_version < sv::kPnl) return too_old(server_version, "P&L");
    return start(server_version, kReqPnl).i(req_id).str(account).str(model_code).frame();
}

Result<std::string> encode_cancel_pnl(int server_version, int32_t req_id) {
    if (server_version < sv::kPnl) return too_old(server_version, "P&L");
    return start(server_version, kCancelPnl).i(req_id).frame();
}

// The pattern goes out as written, with no escaping here; frame() is where unsendable text fails.
Result<std::string> encode_req_matching_symbols(int server_version, int32_t req_id, std::string_view pattern) {
    if (server_version < sv::kMatchingSymbols) return too_old(server_version, "matching symbols");
    return start(server_version, kReqMatchingSymbols).i(req_id).str(pattern).frame();
}

// The contract fields go out in the same order as the contract block of encode_place_order,
// followed by fixed values for the fields this client never sets.
Result<std::string> encode_req_contract_details(int server_version, int32_t req_id, const Contract& c) {
    FieldWriter w = start(server_version, kReqContractData);
    w.i(8).i(req_id).i(c.con_id).str(c.symbol).str(c.sec_type).str(c.last_trade_date).dbl(c.strike).str(c.right);
    w.str(c.multiplier).str(c.exchange).str(c.primary_exchange).str(c.currency).str(c.local_symbol);
    w.str(c.trading_class);
    w.boolean(false);                                    // includeExpired
    w.empty().empty();                                   // secIdType, secId
    // issuerId exists only from server version 176, so older servers must not receive the extra
    // empty field.
    if (server_version >= sv::kBondIssuerId) w.empty();  // issuerId
    return w.frame();
}

Result<std::string> encode_place_order(int server_version, int32_t order_id, const Contract& c, const Order& o) {
    const int s = server_version;
    FieldWriter w = start(s, kPlaceOrder);
    // For server versions below 145 a leading 45 precedes the order id; from 145 on, the order id
    // follows the message id directly.
    if (s < sv::kOrderContainer) w.i(45);  // message version, dropped from 145 on
    w.i(order_id);
    // contract
    w.i(c.con_id).str(c.symbol).str(c.sec_type).str(c.last_trade_date).dbl(c.strike).str(c.right);
    w.str(c.multiplier).str(c.exchange).str(c.primary_exchange).str(c.currency).str(c.local_symbol);
    w.str(c.trading_class);
    w.empty().empty();  // secIdType, secId
    // main order fields
    w.str(o.action);
    // From server version 101 the quantity goes out as a decimal; older servers take an integer,
    // so the fraction is rounded by llround, e.g. 2.5 goes out as 3 and 2.4 as 2.
    if (s >= sv::kFractionalPositions) {
        w.decimal(o.total_quantity);
    } else {
        w.i(static_cast<int64_t>(std::llround(o.total_quantity)));
    }
    // Unset prices stay std::nullopt in Order and reach dbl_or_empty as such, so they are not
    // written as 0.
    w.str(o.order_type).dbl_or_empty(o.lmt_price).dbl_or_empty(o.aux_price);
    w.str(o.tif);
    w.empty();  // ocaGroup
    w.str(o.account);
    w.empty();                                   // openClose
    w.i(0);                                      // origin: customer
    w.empty();                                   // orderRef
    // Only action, quantity, type, prices, tif and account come from the caller; every field from
    // here down is a fixed value chosen by this function.
    w.boolean(true);                             // transmit
    w.i(0);                                      // parentId
    w.i(0).i(0).i(0).i(0);                       // blockOrder, sweepToFill, displaySize, triggerMethod
    w.i(0).i(0);                                 // outsideRth, hidden
    w.empty();                                   // sharesAllocation (deprecated)
    w.i(0);                                      // discretionaryAmt
    w.empty().empty();                           // goodAfterTime, goodTillDate
    w.empty().empty().empty();                   // faGroup, faMethod, faPercentage
    // faProfile is written only below server version 177, and modelCode only from 103, so both
    // gates depend on the negotiated version.
    if (s < sv::kFaProfileDesupport) w.empty();  // faProfile
    if (s >= sv::kModelsSupport) w.empty();      // modelCode
    w.i(0).empty().i(-1);                        // shortSaleSlot, designatedLocation, exemptCode
    w.i(0).empty().empty();                      // ocaType, rule80A, settlingFirm
    w.i(0).empty().empty();                      // allOrNone, minQty, percentOffset
    w.i(0).i(0).empty();                         // eTradeOnly, firmQuoteOnly, nbboPriceCap
    w.i(0);                                      // auctionStrategy
    w.empty().empty().empty();                   // startingPrice, stockRefPrice, delta
    w.empty().empty();                           // stockRangeLower, stockRangeUpper
    w.i(0);                                      // overridePercentageConstraints
    w.empty().empty();                           // volatility, volatilityType
    w.empty().empty();                           // deltaNeutralOrderType, deltaNeutralAuxPrice
    w.i(0).empty();                              // continuousUpdate, referencePriceType
    w.empty().empty();                           // trailStopPrice, trailingPercent
    w.empty().empty().empty();                   // scaleInitLevelSize, scaleSubsLevelSize, scalePriceIncrement
    w.empty();                                   // scaleTable
    w.empty().empty();                           // activeStartTime, activeStopTime
    w.empty();                                   // hedgeType
    w.i(0).empty().empty();                      // optOutSmartRouting, clearingAccount, clearingIntent
    w.i(0);                                      // notHeld
    w.i(0);                                      // deltaNeutralContract present
    w.empty();                                   // algoStrategy
    w.empty();                                   // algoId
    w.i(0);                                      // whatIf
    w.empty();                                   // orderMiscOptions
    w.i(0).i(0).i(0);                            // solicited, randomizeSize, randomizePrice
    // From server version 102 the conditions block follows: a zero count, then the adjusted-order
    // fields with five unset doubles.
    if (s >= sv::kPeggedToBenchmark) {
        w.i(0);                                                         // conditions count
        w.empty();                                                      // adjustedOrderType
        w.unset_dbl().unset_dbl().unset_dbl().unset_dbl().unset_dbl();  // trigger, lmtOffset, adjusted stop/limit/trail
        w.i(0);                                                         // adjustableTrailingUnit
    }
    // These tail fields are appended in ascending version order; each gate adds its fields only
    // when the server is new enough, and reordering them would misalign the message for newer
    // servers.
    if (s >= sv::kExtOperator) w.empty();
    if (s >= sv::kSoftDollarTier) w.empty().empty();
    if (s >= sv::kCashQty) w.unset_dbl();
    if (s >= sv::kDecisionMaker) w.empty().empty();
    if (s >= sv::kMifidExecution) w.empty().empty();
    if (s >= sv::kAutoPriceForHedge) w.i(0);
    if (s >= sv::kOrderContainer) w.i(0);
    if (s >= sv::kDPegOrders) w.i(0);
    if (s >= sv::kPriceMgmtAlgo) w.empty();
    if (s >= sv::kDuration) w.i(kUnsetInt);
    if (s >= sv::kPostToAts) w.i(kUnsetInt);
    if (s >= sv::kAutoCancelParent) w.i(0);
    if (s >= sv::kAdvancedOrderReject) w.empty();
    if (s >= sv::kManualOrderTime) w.empty();
    return w.frame();
}

// The manual cancel time is appended only from server version 169; the default empty view then
// writes an empty field.
Result<std::string> encode_cancel_order(int server_version, int32_t order_id, std::string_view manual_cancel_time) {
    FieldWriter w = start(server_version, kCancelOrder);
    w.i(1).i(order_id);
    if (server_version >= sv::kManualOrderTime) w.str(manual_cancel_time);
    return w.frame();
}

Result<std::string> encode_req_current_time(int server_version) {
    return start(server_version, kReqCurrentTime).i(1).frame();
}

// ---------------------------------------------------------------------------------------------

std::optional<ServerHello> decode_server_hello(std::string_view payload) {
    // The hello must hold exactly two fields, a version and a connection time; any other count
    // returns std::nullopt.
    FieldReader r(payload);
    if (r.remaining() != 2) return std::nullopt;
    auto v = parse_int(r.raw());
    // The version must parse as an integer within 0..1,000,000, so a non-numeric or out-of-range
    // first field rejects the hello.
    if (!v || *v < 0 || *v > 1'000'000) return std::nullopt;
    return ServerHello{static_cast<int>(*v), r.str()};
}

namespace {

// Shared by the open-order and position readers, which then read currency, local symbol and
// trading class themselves.
void read_contract_head(FieldReader& r, Contract& c) {
    // conId, symbol, secType, lastTradeDateOrContractMonth, strike, right, multiplier, exchange
    c.con_id = r.i64();
    c.symbol = r.str();
    c.sec_type = r.str();
    c.last_trade_date = r.str();
    c.strike = r.dbl();
    c.right = r.str();
    c.multiplier = r.str();
    c.exchange = r.str();
}

// Skips `count` groups of `width` fields; a count the frame cannot hold marks the message bad
// instead of spinning through it.
void skip_groups(FieldReader& r, int64_t count, size_t width) {
    // A count of groups needing more fields than remain, e.g. 5 groups of 8 with only 30 fields
    // left, cannot be real; so can a negative count.
    if (count < 0 || static_cast<uint64_t>(count) * width > r.remaining()) {
        // Skipping one past the end overruns the reader, so r.ok() turns false and decode later
        // reports the message as Bad instead of reading garbage.
        r.skip(r.remaining() + 1);
        return;
    }
    r.skip(static_cast<size_t>(count) * width);
}

// False for std::nullopt and for zero or negative values; only a present value above 0 counts.
bool is_set_positive(std::optional<double> v) { return v && *v > 0; }

// Reads the open-order message field by field in wire order, keeping only the fields OpenOrder
// holds and skipping the rest. The conditional skips follow the same version gates as
// encode_place_order.
OpenOrder read_open_order(FieldReader& r, int s) {
    OpenOrder o;
    // Below server version 145 a message-version field precedes the order id, the mirror of the 45
    // written by encode_place_order.
    if (s < sv::kOrderContainer) r.skip();  // message version
    o.order_id = r.i32();
    read_contract_head(r, o.contract);
    o.contract.currency = r.str();
    o.contract.local_symbol = r.str();
    o.contract.trading_class = r.str();
    o.action = r.str();
    o.total_quantity = r.decimal();
    o.order_type = r.str();
    o.lmt_price = r.opt_dbl();
    o.aux_price = r.opt_dbl();
    o.tif = r.str();
    r.skip();  // ocaGroup
    o.account = r.str();
    r.skip(3);  // openClose, origin, orderRef
    o.client_id = r.i32();
    o.perm_id = r.i64();
    r.skip(3);                                  // outsideRth, hidden, discretionaryAmt
    r.skip(5);                                  // goodAfterTime, sharesAllocation, faGroup, faMethod, faPercentage
    if (s < sv::kFaProfileDesupport) r.skip();  // faProfile
    if (s >= sv::kModelsSupport) r.skip();      // modelCode
    r.skip(4);                                  // goodTillDate, rule80A, percentOffset, settlingFirm
    r.skip(3);                                  // shortSaleSlot, designatedLocation, exemptCode
    r.skip(6);  // auctionStrategy, startingPrice, stockRefPrice, delta, stockRangeLower, stockRangeUpper
    r.skip(4);  // displaySize, blockOrder, sweepToFill, allOrNone
    r.skip(5);  // minQty, ocaType, eTradeOnly, firmQuoteOnly, nbboPriceCap
    r.skip(2);  // parentId, triggerMethod
    r.skip(2);  // volatility, volatilityType
    // TWS sends the text "None" for plain orders: non-empty, so its eight fields follow.
    std::string_view dn_type = r.raw();
    r.skip();  // deltaNeutralAuxPrice
    if (!dn_type.empty()) r.skip(8);
    r.skip(2);                   // continuousUpdate, referencePriceType
    r.skip(4);                   // trailStopPrice, trailingPercent, basisPoints, basisPointsType
    r.skip();                    // comboLegsDescrip
    // Each group count is read from the frame and checked by skip_groups, so a corrupt count marks
    // the message bad rather than skipping past the end.
    skip_groups(r, r.i64(), 8);  // combo legs
    skip_groups(r, r.i64(), 1);  // order combo leg prices
    skip_groups(r, r.i64(), 2);  // smart combo routing params
    r.skip(2);                   // scaleInitLevelSize, scaleSubsLevelSize
    // DBL_MAX means unset here and must not count as a positive increment.
    if (is_set_positive(r.opt_dbl())) r.skip(7);
    std::string_view hedge_type = r.raw();
    if (!hedge_type.empty()) r.skip();  // hedgeParam
    r.skip(4);                          // optOutSmartRouting, clearingAccount, clearingIntent, notHeld
    // A non-zero flag means the three delta-neutral contract fields follow; 0 means they are
    // absent.
    if (r.i64() != 0) r.skip(3);        // delta-neutral contract: conId, delta, price
    std::string_view algo = r.raw();
    // A non-empty algo strategy is followed by a count of parameters, each two fields wide.
    if (!algo.empty()) skip_groups(r, r.i64(), 2);
    r.skip(2);  // solicited, whatIf
    // The status is the last field read; any further order-state fields stay unread and do not
    // affect decode.
    o.status = r.str();
    return o;
}

// Below server version 131 a message-version field leads; from 131 the market-cap price is
// appended at the end instead.
OrderStatus read_order_status(FieldReader& r, int s) {
    OrderStatus st;
    if (s < sv::kMarketCapPrice) r.skip();  // message version
    st.order_id = r.i32();
    st.status = r.str();
    st.filled = r.decimal();
    st.remaining = r.decimal();
    st.avg_fill_price = r.dbl();
    st.perm_id = r.i64();
    st.parent_id = r.i32();
    st.last_fill_price = r.dbl();
    st.client_id = r.i32();
    st.why_held = r.str();
    if (s >= sv::kMarketCapPrice) st.mkt_cap_price = r.dbl();
    return st;
}

// Contract details carry a leading message-version field only below server version 164
// (sv::kSizeRules).
ContractDetails read_contract_details(FieldReader& r, int s) {
    ContractDetails d;
    if (s < sv::kSizeRules) r.skip();  // message version
    d.req_id = r.i32();
    Contract& c = d.contract;
    c.symbol = r.str();
    c.sec_type = r.str();
    c.last_trade_date = r.str();
    c.strike = r.dbl();
    c.right = r.str();
    c.exchange = r.str();
    c.currency = r.str();
    c.local_symbol = r.str();
    d.market_name = r.str();
    c.trading_class = r.str();
    c.con_id = r.i64();
    d.min_tick = r.dbl();
    // mdSizeMultiplier is present only for versions 110 through 163: it appears at 110 and is
    // dropped from 164.
    if (s >= sv::kMdSizeMultiplier && s < sv::kSizeRules) r.skip();  // mdSizeMultiplier
    c.multiplier = r.str();
    d.order_types = r.str();
    d.valid_exchanges = r.str();
    r.skip(2);  // priceMagnifier, underConId
    // From server version 153 the long name is read with unescaped(), so escaped text reaches
    // long_name decoded; older servers send it plain.
    d.long_name = s >= sv::kEncodeAscii7 ? r.unescaped() : r.str();
    c.primary_exchange = r.str();
    r.skip(4);  // contractMonth, industry, category, subcategory
    d.time_zone_id = r.str();
    d.trading_hours = r.str();
    d.liquid_hours = r.str();
    // The rest (ev rule, sec ids, agg group, ...) is not read; the frame length bounds it.
    return d;
}

// Reads a request id, then a count of contract descriptions, each with its own count of derivative
// security types. The bond issuer fields are present from version 176.
SymbolSamples read_symbol_samples(FieldReader& r, int s) {
    SymbolSamples out;
    out.req_id = r.i32();
    int64_t n = r.i64();
    // Each description holds at least six fields; a count the frame cannot hold is bad.
    if (n < 0 || static_cast<uint64_t>(n) * 6 > r.remaining()) {
        r.skip(r.remaining() + 1);
        return out;
    }
    // The loop also stops as soon as the reader fails, so a short frame does not keep appending
    // empty descriptions.
    for (int64_t k = 0; k < n && r.ok(); ++k) {
        ContractDescription d;
        d.contract.con_id = r.i64();
        d.contract.symbol = r.str();
        d.contract.sec_type = r.str();
        d.contract.primary_exchange = r.str();
        d.contract.currency = r.str();
        int64_t m = r.i64();
        // Each derivative type is one field, so m may not exceed the remaining field count; a bad
        // m overruns the reader and ends the loop.
        if (m < 0 || static_cast<uint64_t>(m) > r.remaining()) {
            r.skip(r.remaining() + 1);
            break;
        }
        for (int64_t j = 0; j < m; ++j) d.derivative_sec_types.push_back(r.str());
        if (s >= sv::kBondIssuerId) {
            d.contract.description = r.unescaped();
            r.skip();  // issuerId
        }
        out.descriptions.push_back(std::move(d));
    }
    return out;
}

// Returns std::nullopt only for ids this client does not read. A known id always returns a record,
// even when the reader ran out midway, and the caller checks r.ok().
std::optional<Incoming> read_body(int32_t id, FieldReader& r, int s) {
    switch (id) {
        case in::kManagedAccounts: {
            r.skip();
            ManagedAccounts m;
            std::string list = r.str();
            size_t at = 0;
            // Splitting walks comma to comma and drops empty pieces: "a,,b" gives "a" and "b",
            // "a," gives just "a", and an empty list gives no accounts.
            while (at <= list.size()) {
                size_t comma = list.find(',', at);
                if (comma == std::string::npos) comma = list.size();
                if (comma > at) m.accounts.push_back(list.substr(at, comma - at));
                at = comma + 1;
            }
            return m;
        }
        case in::kNextValidId: r.skip(); return NextValidId{r.i32()};
        case in::kError: {
            r.skip();
            ErrorNotice e;
            e.id = r.i32();
            e.code = r.i32();
            e.text = s >= sv::kEncodeAscii7 ? r.unescaped() : r.str();
            // The advanced reject text is read only from server version 166 and only when a field
            // remains, so a notice without it still decodes.
            if (s >= sv::kAdvancedOrderReject && !r.at_end()) e.advanced_reject = r.str();
            return e;
        }
        case in::kOpenOrder: return read_open_order(r, s);
        case in::kOrderStatus: return read_order_status(r, s);
        case in::kOpenOrderEnd: r.skip(); return OpenOrderEnd{};
        case in::kExecDetails: {
            ExecDetails e;
            // Below server version 136 a message-version field leads; only the request and order
            // ids are read, the rest is left unread.
            if (s < sv::kLastLiquidity) r.skip();
            e.req_id = r.i32();
            e.order_id = r.i32();
            return e;
        }
        case in::kCommissionReport: r.skip(); return CommissionReport{r.str()};
        case in::kPosition: {
            r.skip();
            PositionRow p;
            p.account = r.str();
            read_contract_head(r, p.contract);
            p.contract.currency = r.str();
            p.contract.local_symbol = r.str();
            p.contract.trading_class = r.str();
            p.position = r.decimal();
            p.avg_cost = r.dbl();
            return p;
        }
        case in::kPositionEnd: r.skip(); return PositionEnd{};
        case in::kAccountSummary: {
            r.skip();
            AccountSummaryRow a;
            a.req_id = r.i32();
            a.account = r.str();
            a.tag = r.str();
            a.value = r.str();
            a.currency = r.str();
            return a;
        }
        case in::kAccountSummaryEnd: r.skip(); return AccountSummaryEnd{r.i32()};
        case in::kPnl: {
            // Empty reads as 0 here (as IB's own decoder does); only the sentinel is absent.
            auto figure = [&r]() -> std::optional<double> {
                double v = r.dbl();
                if (v == kUnsetDouble) return std::nullopt;
                return v;
            };
            Pnl p;
            p.req_id = r.i32();
            p.daily = figure();
            // The flags record whether this server version carries each field at all, since
            // unrealized needs 129 and realized 135; a sent but unset figure is std::nullopt with
            // its flag true.
            p.unrealized_sent = s >= sv::kUnrealizedPnl;
            p.realized_sent = s >= sv::kRealizedPnl;
            if (p.unrealized_sent) p.unrealized = figure();
            if (p.realized_sent) p.realized = figure();
            return p;
        }
        case in::kSymbolSamples: return read_symbol_samples(r, s);
        case in::kContractData: return read_contract_details(r, s);
        case in::kContractDataEnd: r.skip(); return ContractDetailsEnd{r.i32()};
        case in::kCurrentTime: r.skip(); return CurrentTime{r.i64()};
        default: return std::nullopt;
    }
}

}  // namespace

// The status defaults to Unknown and moves to Bad or Ok only on the paths below; msg_id is filled
// whenever the frame splits, even for Unknown messages.
Decoded decode(std::string_view payload, int server_version) {
    Decoded d;
    auto m = split_message(payload, server_version);
    // A payload that cannot be split into an id and body is Bad, and msg_id stays 0.
    if (!m) {
        d.status = DecodeStatus::Bad;
        return d;
    }
    d.msg_id = m->id;
    if (m->protobuf) return d;  // no protobuf message is read in the announced range
    FieldReader r(m->body);
    auto msg = read_body(m->id, r, server_version);
    // An id read_body does not handle leaves the result Unknown but with msg_id set, so the caller
    // can still tell which message was skipped.
    if (!msg) return d;
    // The reader's state is checked only after the whole record is read, so a cut-short frame or
    // malformed number anywhere in it makes the result Bad and discards the partial record.
    if (!r.ok()) {
        d.status = DecodeStatus::Bad;
        return d;
    }
    d.status = DecodeStatus::Ok;
    d.message = std::move(msg);
    return d;
}

}  // namespace kelvix::tws
