// The DXtrade handle's market-data and account operations: symbol search, instrument details, the
// account switch, the three subscriptions and the order-history request.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/dxtrade/handle.h"
#include "core/dxtrade/message.h"
#include "core/json_util.h"
#include "core/records_json.h"

namespace kelvix::dxtrade {

namespace {

std::string string_list(const std::vector<std::string>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        append_json_string(out, v[i]);
    }
    out += ']';
    return out;
}

std::string depth_entries(const std::vector<std::string>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        out += "{\"modelFilter\":\"ORDER\",\"symbol\":" + json_string(v[i]) + "},";
        out += "{\"modelFilter\":\"COMPOSITE_REGIONAL\",\"symbol\":" + json_string(v[i]) + "}";
    }
    out += ']';
    return out;
}

const char* type_name(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return "boolean";
        case nlohmann::json::value_t::string: return "string";
        case nlohmann::json::value_t::array: return "array";
        case nlohmann::json::value_t::object: return "object";
        default: return "number";
    }
}

// The multi-asset suggest answer: {"root": {"suggests": [hit, ...]}}, an absent "root" or
// "suggests" giving no hits; any value of the wrong type fails the whole answer.
Result<std::vector<SymbolSuggest>> read_suggest_response(std::string_view body) {
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        return fail(Error::http(e.what()));
    }
    auto wrong = [](const nlohmann::json& v, std::string_view what) {
        return fail(Error::http(fmt::format("invalid type: {}, expected {}", type_name(v), what)));
    };
    if (!j.is_object()) return wrong(j, "struct MultiAssetSuggestResponse");
    std::vector<SymbolSuggest> hits;
    const nlohmann::json* root = json_member(j, "root");
    if (!root) return hits;
    if (!root->is_object()) return wrong(*root, "struct MultiAssetSuggestRoot");
    const nlohmann::json* suggests = json_member(*root, "suggests");
    if (!suggests) return hits;
    if (!suggests->is_array()) return wrong(*suggests, "a sequence");
    for (const nlohmann::json& s : *suggests) {
        if (!s.is_object()) return wrong(s, "struct DxTradeSuggest");
        SymbolSuggest hit;
        bool ok = read_float(json_member(s, "tickSize"), hit.tick_size) && read_text(json_member(s, "name"), hit.symbol) &&
                  read_text(json_member(s, "description"), hit.description) &&
                  read_text(json_member(s, "type"), hit.instrument_type) &&
                  read_text(json_member(s, "exchange"), hit.exchange);
        if (!ok) return fail(Error::http("invalid type in a suggestion"));
        if (const nlohmann::json* id = json_member(s, "id"); id && !id->is_null()) hit.id = value_to_string(*id);
        hits.push_back(std::move(hit));
    }
    return hits;
}

}  // namespace

Result<std::vector<SymbolSuggest>> DxTradeHandle::search_symbol(std::string_view text) {
    std::string url = fmt::format("{}/api/suggest/multiasset?text={}&instrumentTypes=STOCK&instrumentTypes=ETF&groupBy=NONE",
                                  base_url_, url_encode(text));
    auto answer = http_send_logged("GET", url, {});
    if (!answer) return fail(answer.error().to_error());
    if (answer->status >= 400)
        return fail(Error::http(fmt::format("search_symbol HTTP {} {}", answer->status, answer->body)));
    auto hits = read_suggest_response(answer->body);
    if (!hits) return fail(Error::http(fmt::format("search_symbol parse error: {}", hits.error().text())));
    return hits;
}

Result<Instrument> DxTradeHandle::get_instrument_info(std::string_view symbol) {
    std::string url = fmt::format("{}/api/instruments/info?symbol={}&timezoneOffset=-300&withExDividends=true",
                                  base_url_, url_encode(symbol));
    auto answer = http_send_logged("GET", url, {});
    if (!answer) return fail(answer.error().to_error());
    if (answer->status >= 400)
        return fail(Error::http(fmt::format("get_instrument_info HTTP {} {}", answer->status, answer->body)));
    if (auto inst = read_instrument_text(answer->body)) return *inst;
    std::string why = "not an instrument record (wrong type or repeated key)";
    try {
        nlohmann::json parsed = nlohmann::json::parse(answer->body);
        (void)parsed;
    } catch (const nlohmann::json::exception& e) {
        why = e.what();
    }
    return fail(Error::http(fmt::format("get_instrument_info parse error: {}", why)));
}

Status DxTradeHandle::switch_account(std::string_view account_id) {
    {
        // Held for the whole request, so the cookies sent and the cookies taken belong together.
        std::lock_guard lk(cookies_mutex_);
        auto done = dxtrade::switch_account(*agent_, base_url_, csrf_token_, account_id, cookies_);
        if (!done) return done;  // the old account stays: the server did not move
    }
    std::lock_guard lk(account_mutex_);
    account_id_ = std::string(account_id);
    return {};
}

Status DxTradeHandle::subscribe_quotes(const std::vector<std::string>& symbols) {
    std::string list = string_list(symbols);
    (void)http_send_logged("PUT", base_url_ + "/api/instruments/subscribeInstrumentSymbols",
                           "{\"instruments\":" + list + "}");
    (void)http_send_logged("PUT", base_url_ + "/api/marketdata",
                           "{\"symbolsToAdd\":" + list + ",\"symbolsToRemove\":[]}");
    return {};
}

Status DxTradeHandle::subscribe_depth(const std::vector<std::string>& add, const std::vector<std::string>& remove) {
    (void)http_send_logged("PUT", base_url_ + "/api/marketdepth",
                           "{\"symbolsToAdd\":" + depth_entries(add) + ",\"symbolsToRemove\":" + depth_entries(remove) +
                               "}");
    return {};
}

Status DxTradeHandle::subscribe_timeandsale(const std::vector<std::string>& add,
                                            const std::vector<std::string>& remove) {
    (void)http_send_logged("PUT", base_url_ + "/api/timeandsale",
                           "{\"symbolsToAdd\":" + string_list(add) + ",\"symbolsToRemove\":" + string_list(remove) +
                               "}");
    return {};
}

Status DxTradeHandle::request_order_history(int64_t from_ms, int64_t to_ms) {
    (void)http_send_logged("POST", fmt::format("{}/api/orders/historyToOrders?from={}&to={}", base_url_, from_ms, to_ms),
                           {});
    return {};
}

}  // namespace kelvix::dxtrade
