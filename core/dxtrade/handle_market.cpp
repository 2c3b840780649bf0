// The DXtrade handle's market-data and account operations: symbol search, instrument details, the
// account switch, the three subscriptions and the order-history request.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/dxtrade/handle.h"
#include "core/dxtrade/json_parse.h"
#include "core/dxtrade/message.h"
#include "core/text/json_util.h"
#include "core/model/records_json.h"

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

// The reader's text for a body that is no single JSON value (or one we refuse).
std::string json_error_text(std::string_view body) {
    if (body.starts_with("\xEF\xBB\xBF")) return "byte-order mark before the JSON value";
    try {
        nlohmann::json parsed = nlohmann::json::parse(body);
        (void)parsed;
    } catch (const nlohmann::json::exception& e) {
        return e.what();
    }
    if (parse_json(body)) return "a key given twice in one object";
    return fmt::format("nesting deeper than {} levels", kMaxJsonDepth);
}

// One record of the answer: from an object by key, or from an array holding the field values in
// declaration order (the platform's serializer accepts both forms), an array shorter than the
// record leaving the trailing fields absent.
class Fields {
public:
    explicit Fields(const nlohmann::json& v) : v_(v) {}
    // Whether `v` can hold a record of `count` fields at all.
    static bool fits(const nlohmann::json& v, std::size_t count) {
        return v.is_object() || (v.is_array() && v.size() <= count);
    }
    const nlohmann::json* next(std::string_view key) {
        if (v_.is_object()) return json_member(v_, key);
        std::size_t i = index_++;
        return i < v_.size() ? &v_[i] : nullptr;
    }

private:
    const nlohmann::json& v_;
    std::size_t index_ = 0;
};

// The multi-asset suggest answer: {"root": {"suggests": [hit, ...]}}, an absent "root" or
// "suggests" giving no hits; any value of the wrong type, or a key given twice in one object,
// fails the whole answer.
Result<std::vector<SymbolSuggest>> read_suggest_response(std::string_view body) {
    std::optional<nlohmann::json> parsed = parse_json(body, {.reject_duplicate_keys = true});
    if (!parsed) return fail(Error::http(json_error_text(body)));
    const nlohmann::json& j = *parsed;
    auto wrong = [](const nlohmann::json& v, std::string_view what) {
        if (v.is_array()) return fail(Error::http(fmt::format("invalid length {}, expected {}", v.size(), what)));
        return fail(Error::http(fmt::format("invalid type: {}, expected {}", type_name(v), what)));
    };
    if (!Fields::fits(j, 1)) return wrong(j, "struct MultiAssetSuggestResponse");
    std::vector<SymbolSuggest> hits;
    const nlohmann::json* root = Fields(j).next("root");
    if (!root) return hits;
    if (!Fields::fits(*root, 1)) return wrong(*root, "struct MultiAssetRoot");
    const nlohmann::json* suggests = Fields(*root).next("suggests");
    if (!suggests) return hits;
    if (!suggests->is_array()) return wrong(*suggests, "a sequence");
    for (const nlohmann::json& s : *suggests) {
        if (!Fields::fits(s, 6)) return wrong(s, "struct DxTradeSuggest");
        Fields f(s);
        SymbolSuggest hit;
        const nlohmann::json* id = f.next("id");
        bool ok = read_text(f.next("name"), hit.symbol) && read_text(f.next("description"), hit.description) &&
                  read_text(f.next("type"), hit.instrument_type) && read_text(f.next("exchange"), hit.exchange) &&
                  read_float(f.next("tickSize"), hit.tick_size);
        if (!ok) return fail(Error::http("invalid type in a suggestion"));
        if (id && !id->is_null()) hit.id = value_to_string(*id);
        hits.push_back(std::move(hit));
    }
    return hits;
}

}  // namespace

Result<std::vector<SymbolSuggest>> DxTradeHandle::search_symbol(std::string_view text) {
    std::string url =
        fmt::format("{}/api/suggest/multiasset?text={}&instrumentTypes=STOCK&instrumentTypes=ETF&groupBy=NONE",
                    base_url_, net::url_encode(text));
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
                                  base_url_, net::url_encode(symbol));
    auto answer = http_send_logged("GET", url, {});
    if (!answer) return fail(answer.error().to_error());
    if (answer->status >= 400)
        return fail(Error::http(fmt::format("get_instrument_info HTTP {} {}", answer->status, answer->body)));
    // nlohmann would skip a byte-order mark, which is no JSON text.
    if (!parse_json(answer->body))
        return fail(Error::http(fmt::format("get_instrument_info parse error: {}", json_error_text(answer->body))));
    if (auto inst = read_instrument_text(answer->body)) return *inst;
    return fail(Error::http("get_instrument_info parse error: not an instrument record (wrong type or repeated key)"));
}

Status DxTradeHandle::switch_account(std::string_view account_id) {
    {
        // Held for the whole request, so the cookies sent and the cookies taken belong together.
        std::lock_guard lk(cookies_mutex_);
        auto answer = send_switch(*agent_, base_url_, csrf_token_, account_id, cookies_, cookie_secrets_);
        if (answer && answer->status >= 400) log_switch_refusal(*answer, account_id);
        // In every failure below the old account stays: the server did not move, or nobody knows.
        auto seen = answer_seen(std::move(answer), "Switch", "account in the header");
        if (!seen) return fail(std::move(seen.error()));
        if (seen->status >= 400)
            return fail(Error::http(
                fmt::format("Switch rejected: HTTP {} {}", seen->status, net::wire::mask_secrets(seen->body))));
    }
    std::lock_guard lk(account_mutex_);
    account_id_ = std::string(account_id);
    return {};
}

void DxTradeHandle::follow_account(std::string_view account_id) {
    std::lock_guard lk(account_mutex_);
    account_id_ = std::string(account_id);
}

Status DxTradeHandle::subscribe_quotes(const std::vector<std::string>& symbols) {
    std::string list = string_list(symbols);
    // The second request goes whatever the first one's outcome.
    enqueue_subscriptions(
        {{base_url_ + "/api/instruments/subscribeInstrumentSymbols", "{\"instruments\":" + list + "}"},
         {base_url_ + "/api/marketdata", "{\"symbolsToAdd\":" + list + ",\"symbolsToRemove\":[]}"}});
    return {};
}

Status DxTradeHandle::subscribe_depth(const std::vector<std::string>& add, const std::vector<std::string>& remove) {
    enqueue_subscriptions(
        {{base_url_ + "/api/marketdepth",
          "{\"symbolsToAdd\":" + depth_entries(add) + ",\"symbolsToRemove\":" + depth_entries(remove) + "}"}});
    return {};
}

Status DxTradeHandle::subscribe_timeandsale(const std::vector<std::string>& add,
                                            const std::vector<std::string>& remove) {
    enqueue_subscriptions({{base_url_ + "/api/timeandsale", "{\"symbolsToAdd\":" + string_list(add) +
                                                                ",\"symbolsToRemove\":" + string_list(remove) + "}"}});
    return {};
}

void DxTradeHandle::enqueue_subscriptions(std::vector<Subscription> requests) {
    std::lock_guard lk(work_mutex_);
    if (work_stopped_) return;  // the session is over: nothing is pushed to it any more
    for (Subscription& r : requests) work_.push_back(std::move(r));
    if (!worker_.joinable()) worker_ = std::thread([this] { run_subscriptions(); });
    work_cv_.notify_one();
}

void DxTradeHandle::run_subscriptions() {
    std::unique_lock lk(work_mutex_);
    while (true) {
        work_cv_.wait(lk, [&] { return work_stopped_ || !work_.empty(); });
        if (work_stopped_) break;
        Subscription next = std::move(work_.front());
        work_.pop_front();
        work_busy_ = true;
        lk.unlock();
        // The outcome is ignored; the wire lines stay.
        (void)send_logged(*subscription_agent_, "PUT", next.url, next.body, net::Delivery::Repeatable);
        lk.lock();
        work_busy_ = false;
        if (work_.empty()) idle_cv_.notify_all();
    }
    work_busy_ = false;
    idle_cv_.notify_all();
}

void DxTradeHandle::wait_subscriptions_sent() {
    std::unique_lock lk(work_mutex_);
    idle_cv_.wait(lk, [&] { return work_.empty() && !work_busy_; });
}

void DxTradeHandle::disconnect() {
    {
        std::lock_guard lk(work_mutex_);
        work_stopped_ = true;
        work_.clear();
        work_cv_.notify_all();
        idle_cv_.notify_all();
    }
    agent_->abandon();
    subscription_agent_->abandon();
    std::lock_guard lk(cookies_mutex_);
    cookie_secrets_.release();
}

DxTradeHandle::~DxTradeHandle() {
    {
        std::lock_guard lk(work_mutex_);
        work_stopped_ = true;
        work_.clear();
        work_cv_.notify_all();
    }
    // The worker's agent is the handle's alone: a request it holds is of no use to anyone now.
    subscription_agent_->abandon();
    if (worker_.joinable()) worker_.join();
}

Status DxTradeHandle::request_order_history(int64_t from_ms, int64_t to_ms) {
    (void)http_send_logged("POST",
                           fmt::format("{}/api/orders/historyToOrders?from={}&to={}", base_url_, from_ms, to_ms), {});
    return {};
}

}  // namespace kelvix::dxtrade
