// The TWS API messages this client speaks: records, encoders of the requests and decoders of the
// answers, each with the fields of the negotiated server version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/ibkr/tws/error.h"

namespace kelvix::tws {

// Server-version gates inside the announced range.
namespace sv {
inline constexpr int kPositions = 67;
inline constexpr int kAccountSummary = 67;
inline constexpr int kOptionalCapabilities = 72;
inline constexpr int kFractionalPositions = 101;
inline constexpr int kPeggedToBenchmark = 102;
inline constexpr int kModelsSupport = 103;
inline constexpr int kExtOperator = 105;
inline constexpr int kSoftDollarTier = 106;
inline constexpr int kMatchingSymbols = 108;
inline constexpr int kMdSizeMultiplier = 110;
inline constexpr int kCashQty = 111;
inline constexpr int kPnl = 127;
inline constexpr int kUnrealizedPnl = 129;
inline constexpr int kMarketCapPrice = 131;
inline constexpr int kRealizedPnl = 135;
inline constexpr int kLastLiquidity = 136;
inline constexpr int kDecisionMaker = 138;
inline constexpr int kMifidExecution = 139;
inline constexpr int kAutoPriceForHedge = 141;
inline constexpr int kOrderContainer = 145;
inline constexpr int kDPegOrders = 148;
inline constexpr int kPriceMgmtAlgo = 151;
inline constexpr int kEncodeAscii7 = 153;
inline constexpr int kDuration = 158;
inline constexpr int kPostToAts = 160;
inline constexpr int kAutoCancelParent = 162;
inline constexpr int kFractionalSize = 163;
inline constexpr int kSizeRules = 164;
inline constexpr int kAdvancedOrderReject = 166;
inline constexpr int kManualOrderTime = 169;
inline constexpr int kBondIssuerId = 176;
inline constexpr int kFaProfileDesupport = 177;
}  // namespace sv

// Incoming message ids.
namespace in {
inline constexpr int kOrderStatus = 3;
inline constexpr int kError = 4;
inline constexpr int kOpenOrder = 5;
inline constexpr int kNextValidId = 9;
inline constexpr int kContractData = 10;
inline constexpr int kExecDetails = 11;
inline constexpr int kManagedAccounts = 15;
inline constexpr int kCurrentTime = 49;
inline constexpr int kContractDataEnd = 52;
inline constexpr int kOpenOrderEnd = 53;
inline constexpr int kExecDetailsEnd = 55;
inline constexpr int kCommissionReport = 59;
inline constexpr int kPosition = 61;
inline constexpr int kPositionEnd = 62;
inline constexpr int kAccountSummary = 63;
inline constexpr int kAccountSummaryEnd = 64;
inline constexpr int kSymbolSamples = 79;
inline constexpr int kPnl = 94;
}  // namespace in

struct Contract {
    int64_t con_id = 0;
    std::string symbol;
    std::string sec_type;
    std::string last_trade_date;
    double strike = 0;
    std::string right;
    std::string multiplier;
    std::string exchange;
    std::string primary_exchange;
    std::string currency;
    std::string local_symbol;
    std::string trading_class;
    std::string description;  // symbol samples only
};

// Security type STK on SMART in USD.
Contract stock_contract(std::string_view symbol);

// The order fields our requests set; every other field is sent as TWS's default.
struct Order {
    std::string action;  // BUY or SELL
    double total_quantity = 0;
    std::string order_type;  // MKT, LMT, ...
    std::optional<double> lmt_price;
    std::optional<double> aux_price;
    std::string tif = "DAY";
    std::string account;
};

// --- incoming records ---

struct ManagedAccounts {
    std::vector<std::string> accounts;  // split at ",", empty pieces dropped
};
struct NextValidId {
    int32_t order_id = 0;
};
struct ErrorNotice {
    int32_t id = -1;  // -1: system notice; else a request id or an order id
    int32_t code = 0;
    std::string text;
    std::string advanced_reject;
};
struct OpenOrder {
    int32_t order_id = 0;
    Contract contract;
    std::string action;
    double total_quantity = 0;  // NaN when unset
    std::string order_type;
    std::optional<double> lmt_price;
    std::optional<double> aux_price;
    std::string tif;
    std::string account;
    int32_t client_id = 0;
    int64_t perm_id = 0;
    std::string status;  // the order state's status
};
struct OrderStatus {
    int32_t order_id = 0;
    std::string status;
    double filled = 0;     // NaN when unset
    double remaining = 0;  // NaN when unset
    double avg_fill_price = 0;
    int64_t perm_id = 0;
    int32_t parent_id = 0;
    double last_fill_price = 0;
    int32_t client_id = 0;
    std::string why_held;
    double mkt_cap_price = 0;
};
struct OpenOrderEnd {};
struct ExecDetails {
    int32_t req_id = -1;
    int32_t order_id = 0;
};
struct CommissionReport {
    std::string exec_id;
};
struct PositionRow {
    std::string account;
    Contract contract;
    double position = 0;  // NaN when unset
    double avg_cost = 0;
};
struct PositionEnd {};
struct AccountSummaryRow {
    int32_t req_id = 0;
    std::string account;
    std::string tag;
    std::string value;
    std::string currency;
};
struct AccountSummaryEnd {
    int32_t req_id = 0;
};
struct Pnl {
    int32_t req_id = 0;
    std::optional<double> daily;
    std::optional<double> unrealized;  // only from server version 129
    std::optional<double> realized;    // only from server version 135
    // Whether the server version carries the field at all (an unset value is sent but absent).
    bool unrealized_sent = false;
    bool realized_sent = false;
};
struct ContractDescription {
    Contract contract;
    std::vector<std::string> derivative_sec_types;
};
struct SymbolSamples {
    int32_t req_id = 0;
    std::vector<ContractDescription> descriptions;
};
struct ContractDetails {
    int32_t req_id = 0;
    Contract contract;
    std::string market_name;
    double min_tick = 0;
    std::string order_types;
    std::string valid_exchanges;
    std::string long_name;
    std::string time_zone_id;
    std::string trading_hours;
    std::string liquid_hours;
    std::string stock_type;
};
struct ContractDetailsEnd {
    int32_t req_id = 0;
};
struct CurrentTime {
    int64_t epoch_seconds = 0;
};

using Incoming = std::variant<ManagedAccounts, NextValidId, ErrorNotice, OpenOrder, OrderStatus, OpenOrderEnd,
                              ExecDetails, CommissionReport, PositionRow, PositionEnd, AccountSummaryRow,
                              AccountSummaryEnd, Pnl, SymbolSamples, ContractDetails, ContractDetailsEnd, CurrentTime>;

// The server-version frame: exactly two fields, version and connection time.
struct ServerHello {
    int version = 0;
    std::string connection_time;
};
std::optional<ServerHello> decode_server_hello(std::string_view payload);

enum class DecodeStatus { Ok, Unknown, Bad };
struct Decoded {
    DecodeStatus status = DecodeStatus::Unknown;
    int32_t msg_id = 0;
    std::optional<Incoming> message;
};
// Decodes one frame's payload. Unknown ids and messages we do not read are Unknown; a known
// message that is cut short or carries a malformed number is Bad. Trailing extra fields are ignored.
Decoded decode(std::string_view payload, int server_version);

// --- outgoing frames (length prefix included); they fail for unsendable text and for requests the
// negotiated server version cannot take ---

Result<std::string> encode_start_api(int server_version, int32_t client_id, std::string_view capabilities = {});
Result<std::string> encode_req_ids(int server_version);
Result<std::string> encode_req_managed_accounts(int server_version);
Result<std::string> encode_req_account_summary(int server_version, int32_t req_id, std::string_view group,
                                               std::string_view tags);
Result<std::string> encode_cancel_account_summary(int server_version, int32_t req_id);
Result<std::string> encode_req_positions(int server_version);
Result<std::string> encode_cancel_positions(int server_version);
Result<std::string> encode_req_all_open_orders(int server_version);
Result<std::string> encode_req_open_orders(int server_version);
Result<std::string> encode_req_pnl(int server_version, int32_t req_id, std::string_view account,
                                   std::string_view model_code);
Result<std::string> encode_cancel_pnl(int server_version, int32_t req_id);
Result<std::string> encode_req_matching_symbols(int server_version, int32_t req_id, std::string_view pattern);
Result<std::string> encode_req_contract_details(int server_version, int32_t req_id, const Contract& c);
Result<std::string> encode_place_order(int server_version, int32_t order_id, const Contract& c, const Order& o);
Result<std::string> encode_cancel_order(int server_version, int32_t order_id, std::string_view manual_cancel_time = {});
Result<std::string> encode_req_current_time(int server_version);

}  // namespace kelvix::tws
