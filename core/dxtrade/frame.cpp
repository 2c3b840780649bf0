#include "core/dxtrade/frame.h"

#include "core/dxtrade/json_parse.h"
#include "core/dxtrade/known_orders.h"

namespace kelvix::dxtrade {

namespace {

using json = nlohmann::json;

bool all_digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool looks_like_tracking_id(std::string_view s) {
    if (s.size() != 36) return false;
    for (char c : s) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Follows the string state of JSON text through `s`, so that a piece cut by a "|" inside a string
// can be told apart; `in_string` and `escaped` carry the state from one piece to the next.
void scan_strings(std::string_view s, bool& in_string, bool& escaped) {
    for (char c : s) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        }
    }
}

std::string_view without_next_length(std::string_view text, bool more_follows) {
    // The Atmosphere batching "len|msg|len|msg" leaves the next length glued to the end of the
    // previous JSON text: "{...}12". When another piece follows and the text closes right before
    // trailing digits, the text with them can never decode, so only the text without them is tried.
    if (more_follows) {
        std::size_t end = text.size();
        while (end > 0 && text[end - 1] >= '0' && text[end - 1] <= '9') --end;
        if (end < text.size() && end > 0 && (text[end - 1] == '}' || text[end - 1] == ']')) return text.substr(0, end);
    }
    return text;
}

std::size_t first_non_blank(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    return i;
}

}  // namespace

std::optional<WsEnvelope> decode_envelope(std::string_view text) {
    JsonParseOptions opt;
    opt.envelope_keys = true;
    auto v = parse_json(text, opt);
    if (!v) return std::nullopt;
    WsEnvelope e;
    if (v->is_object()) {
        auto& obj = v->get_ref<json::object_t&>();
        auto t = obj.find("type");
        if (t == obj.end() || !t->second.is_string()) return std::nullopt;
        e.type = std::move(t->second.get_ref<std::string&>());
        if (auto a = obj.find("accountId"); a != obj.end()) e.account_id = std::move(a->second);
        if (auto b = obj.find("body"); b != obj.end()) e.body = std::move(b->second);
        return e;
    }
    if (v->is_array()) {
        auto& arr = v->get_ref<json::array_t&>();
        if (arr.empty() || arr.size() > 3 || !arr[0].is_string()) return std::nullopt;
        e.type = std::move(arr[0].get_ref<std::string&>());
        if (arr.size() > 1) e.account_id = std::move(arr[1]);
        if (arr.size() > 2) e.body = std::move(arr[2]);
        return e;
    }
    return std::nullopt;
}

AtmosphereFrame parse_atmosphere_frame(std::string_view frame) { return parse_atmosphere_frame(frame, nullptr); }

AtmosphereFrame parse_atmosphere_frame(std::string_view frame, KnownOrders* known) {
    AtmosphereFrame out;
    // The message of one envelope text; false when the text is none.
    auto take = [&](std::string_view text) {
        if (known) {
            std::optional<msg::Orders> orders;
            try {
                orders = known->read(text);
            } catch (...) {
                // Out of memory: the envelope is decoded the usual way below.
            }
            if (orders) {
                try {
                    out.messages.push_back(std::move(*orders));
                } catch (...) {}
                return true;
            }
        }
        auto e = decode_envelope(text);
        if (!e) return false;
        try {
            out.messages.push_back(std::move(*e).into_message());
            // An account's list that `known` did not read: the next one is compared with none.
            if (auto* o = known ? std::get_if<msg::Orders>(&out.messages.back()) : nullptr)
                known->forget(o->account_id);
        } catch (...) {
            // Out of memory for one message costs that message only.
        }
        return true;
    };
    // The pieces are walked in place: a hostile frame of nothing but "|" must not cost a list of
    // millions of pieces.
    auto piece_end = [&](std::size_t from) {
        std::size_t bar = frame.find('|', from);
        return bar == std::string_view::npos ? frame.size() : bar;
    };
    for (std::size_t pos = 0; pos <= frame.size();) {
        const std::size_t end = piece_end(pos);
        const bool more = end < frame.size();  // another piece follows
        const std::size_t next = end + 1;
        std::string_view p = frame.substr(pos, end - pos);
        pos = next;
        if (p.empty() || all_digits(p)) continue;
        if (!out.tracking_id && looks_like_tracking_id(p)) {
            out.tracking_id = std::string(p);
            continue;
        }
        if (take(without_next_length(p, more))) continue;
        // A "|" inside a JSON string cut the text: join the following pieces back (the "|"
        // restored) until a piece ends outside a string, within the join limits.
        std::size_t lead = first_non_blank(p);
        if (lead >= p.size() || (p[lead] != '{' && p[lead] != '[')) continue;
        bool in_string = false, escaped = false;
        scan_strings(p, in_string, escaped);
        if (!in_string) continue;
        const std::size_t start = end - p.size();
        std::size_t joined_end = end;
        std::size_t pieces = 1;
        while (in_string && joined_end < frame.size() && pieces < kMaxJoinedPieces &&
               joined_end - start <= kMaxJoinedBytes) {
            std::size_t e2 = piece_end(joined_end + 1);
            // The restored "|" is string content: it never ends the string, and it is what a
            // trailing backslash escaped.
            escaped = false;
            scan_strings(frame.substr(joined_end + 1, e2 - joined_end - 1), in_string, escaped);
            joined_end = e2;
            ++pieces;
        }
        if (in_string || joined_end - start > kMaxJoinedBytes) continue;
        if (take(without_next_length(frame.substr(start, joined_end - start), joined_end < frame.size()))) {
            pos = joined_end + 1;
        }
    }
    return out;
}

}  // namespace kelvix::dxtrade
