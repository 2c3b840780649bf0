// The records in which DXtrade push bodies arrive, read strictly from a JSON value tree: every
// value must have its field's JSON type, and a mismatch anywhere fails the whole record. Each
// record is also accepted as an array of its field values in declaration order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/json_value.h"
#include "core/model/records_json.h"
#include "core/model/types.h"

namespace kelvix::dxtrade {

struct DxTradeAccount {
    JsonValue id;  // text or number as sent; null stays null
    std::optional<std::string> account_code;
    std::optional<bool> paper_money;
    std::optional<std::string> cash_type;
    std::optional<std::vector<std::string>> trade_asset_types;
    std::optional<std::string> currency;
    bool operator==(const DxTradeAccount&) const = default;
};

struct AccountsBody {
    std::optional<DxTradeAccount> current_account;
    std::vector<DxTradeAccount> available_accounts;
    bool operator==(const AccountsBody&) const = default;
};

struct AccountMetricsBody {
    std::optional<AccountMetrics> all_metrics;
};

struct QuoteWire {
    std::optional<std::string> symbol;
    std::optional<double> bid;
    std::optional<double> ask;
    std::optional<double> mark_price;
    std::optional<int64_t> date;
};

struct TradeWire {
    std::optional<std::string> symbol;
    std::optional<double> last;
    std::optional<int64_t> volume;
    std::optional<int64_t> quantity;
    std::optional<int64_t> time;
    std::optional<int64_t> last_direction;
};

struct SummaryWire {
    std::optional<std::string> symbol;
    std::optional<double> day_high;
    std::optional<double> day_low;
    std::optional<double> day_open;
    std::optional<double> day_close_price;
    std::optional<double> prev_day_close;
    std::optional<int64_t> open_interest;
    std::optional<int64_t> quantity;
};

struct ShortLocateDestinationsBody {
    std::vector<std::string> destination_codes;
};

struct ShortLocateUpdateBody {
    std::optional<std::string> id;
    std::optional<std::string> request_id;
    std::optional<std::string> symbol;
    std::optional<int64_t> requested_quantity;
    std::optional<int64_t> quantity;
    std::optional<std::string> destination;
    std::optional<std::string> status;
    std::optional<int64_t> available_quantity;
    std::optional<double> rate;
    std::optional<double> rate_per_share;
    std::optional<double> total_cost;
    std::optional<std::string> expires_at;
    std::optional<int64_t> expiration_time;
    std::optional<int64_t> created_time;
    std::optional<std::string> message;
};

struct ShortLocateOrderWire {
    int64_t order_id = 0;
    std::string account_id;
    std::string account_code;
    int64_t created_time = 0;
    std::string state;
    std::string symbol;
    int64_t requested_quantity = 0;
    int64_t offer_quantity = 0;
    int64_t filled_quantity = 0;
    double offer_price = 0;
    double fill_price = 0;
    double total_price = 0;
    std::string provider;
    int64_t expires_in = 0;
    std::optional<std::string> reject_reason;
};

using RouteMap = std::unordered_map<std::string, std::unordered_map<std::string, std::string>>;
using SettingsMap = std::unordered_map<std::string, std::string>;

struct DefaultRoutesBody {
    RouteMap default_routes;
};

struct UserSettingsBody {
    SettingsMap settings;
};

struct LadderSymbolWire {
    std::string symbol;
    std::string model_filter;
    bool operator==(const LadderSymbolWire&) const = default;
};

struct LadderExchangeWire {
    std::string exchange_code;
    int64_t size = 0;
    bool operator==(const LadderExchangeWire&) const = default;
};

struct LadderLevelWire {
    double price = 0;
    int64_t size = 0;
    std::vector<LadderExchangeWire> market_maker_t_os;
    bool operator==(const LadderLevelWire&) const = default;
};

struct LadderBookWire {
    LadderSymbolWire order_book_symbol;
    std::vector<LadderLevelWire> bids;
    std::vector<LadderLevelWire> asks;
    bool operator==(const LadderBookWire&) const = default;
};

struct TimeAndSaleEntryWire {
    int64_t time = 0;
    std::optional<std::string> exchange_code;
    double price = 0;
    double size = 0;
    std::optional<std::string> sale_type;
    bool operator==(const TimeAndSaleEntryWire&) const = default;
};

struct TimeAndSaleSymbolWire {
    std::string symbol;
    std::vector<TimeAndSaleEntryWire> list;
    bool operator==(const TimeAndSaleSymbolWire&) const = default;
};

// Readers: the record, or nothing when the value does not decode as it. Never throw.
std::optional<AccountsBody> read_accounts_body(const nlohmann::json& v);
std::optional<DxTradeAccount> read_dxtrade_account(const nlohmann::json& v);
std::optional<AccountMetricsBody> read_account_metrics_body(const nlohmann::json& v);
std::optional<QuoteWire> read_quote_wire(const nlohmann::json& v);
std::optional<TradeWire> read_trade_wire(const nlohmann::json& v);
std::optional<SummaryWire> read_summary_wire(const nlohmann::json& v);
std::optional<ShortLocateDestinationsBody> read_short_locate_destinations_body(const nlohmann::json& v);
std::optional<ShortLocateUpdateBody> read_short_locate_update_body(const nlohmann::json& v);
std::optional<ShortLocateOrderWire> read_short_locate_order_wire(const nlohmann::json& v);
std::optional<DefaultRoutesBody> read_default_routes_body(const nlohmann::json& v);
std::optional<UserSettingsBody> read_user_settings_body(const nlohmann::json& v);
std::optional<LadderBookWire> read_ladder_book_wire(const nlohmann::json& v);
std::optional<TimeAndSaleSymbolWire> read_time_and_sale_symbol_wire(const nlohmann::json& v);

// The summary figures' reader: absent for null, a NaN number, or the texts "NaN"/"nan"; a number
// or a decimal text gives its value. Any other text, a boolean, an array or an object fails
// (the returned outer optional is empty). Unlike the order figures' reader, it refuses garbage.
std::optional<std::optional<double>> deserialize_nan_as_none(const nlohmann::json* v);

}  // namespace kelvix::dxtrade
