/*
 * Turns short-locate records from the push channel into ShortLocateRequest values. Two exact-match
 * tables map state text to ShortLocateStatus. The order and update converters fill in the request
 * and add a quote only when quote fields are present. They fall back to the current clock when no
 * creation time is usable.
 */
#include "core/dxtrade/short_locate.h"

#include <chrono>

#include "core/text/time_util.h"

namespace kelvix::dxtrade {

std::string now_time_text() {
    auto now = std::chrono::system_clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    return epoch_ms_to_iso(static_cast<int64_t>(ms));
}

// Matches are exact and case-sensitive; anything else, including lower-case text or DECLINED, is
// Pending.
ShortLocateStatus locate_order_status(std::string_view s) {
    if (s == "LOCATE_OFFER_RECEIVED") return ShortLocateStatus::Quoted;
    if (s == "LOCATE_OFFER_ACCEPTED" || s == "LOCATE_FILLED") return ShortLocateStatus::Accepted;
    if (s == "REJECTED") return ShortLocateStatus::Failed;
    if (s == "EXPIRED") return ShortLocateStatus::Expired;
    return ShortLocateStatus::Pending;  // PRICE_INQUIRED and every state we do not know
}

// Unlike the order table, this one maps DECLINED to Declined.
ShortLocateStatus locate_update_status(std::string_view s) {
    if (s == "QUOTED" || s == "OFFER" || s == "AVAILABLE") return ShortLocateStatus::Quoted;
    if (s == "ACCEPTED" || s == "FILLED" || s == "CONFIRMED") return ShortLocateStatus::Accepted;
    if (s == "DECLINED" || s == "REJECTED_BY_USER") return ShortLocateStatus::Declined;
    if (s == "EXPIRED" || s == "TIMEOUT") return ShortLocateStatus::Expired;
    if (s == "FAILED" || s == "REJECTED" || s == "ERROR") return ShortLocateStatus::Failed;
    return ShortLocateStatus::Pending;
}

ShortLocateRequest locate_request_from_order(const ShortLocateOrderWire& o) {
    ShortLocateRequest r;
    r.id = std::to_string(o.order_id);
    r.symbol = o.symbol;
    r.destination = o.provider;
    r.requested_quantity = o.requested_quantity;
    r.status = locate_order_status(o.state);
    // A quote needs a positive offer quantity; an offer price on its own is dropped.
    if (o.offer_quantity > 0) {
        ShortLocateQuote q;
        q.available_quantity = o.offer_quantity;
        q.rate_per_share = o.offer_price;
        q.total_cost = o.total_price;
        // "expiresIn" carries an epoch time despite its name.
        q.expires_at = o.expires_in > 0 ? epoch_ms_to_iso(o.expires_in) : std::string();
        r.quote = std::move(q);
    }
    // A zero or negative time uses the clock, so createdTime -1000 becomes the current time.
    r.created_at = o.created_time > 0 ? epoch_ms_to_iso(o.created_time) : now_time_text();
    return r;
}

std::optional<ShortLocateRequest> locate_request_from_update(const ShortLocateUpdateBody& b) {
    ShortLocateRequest r;
    // id is taken whenever present, even when empty; requestId is used only when id is absent.
    if (b.id) r.id = *b.id;
    else if (b.request_id) r.id = *b.request_id;
    else return std::nullopt;
    r.symbol = b.symbol.value_or("");
    r.destination = b.destination.value_or("");
    r.requested_quantity = b.requested_quantity ? *b.requested_quantity : b.quantity.value_or(0);
    r.status = locate_update_status(b.status.value_or(""));
    // Presence decides, not value: availableQuantity 0 still yields a quote, while totalCost or
    // expiresAt on their own yield none.
    if (b.available_quantity || b.rate || b.rate_per_share) {
        ShortLocateQuote q;
        // ratePerShare wins over rate; with neither, the rate is 0.
        q.rate_per_share = b.rate_per_share ? *b.rate_per_share : b.rate.value_or(0.0);
        q.available_quantity = b.available_quantity ? *b.available_quantity : r.requested_quantity;
        // Derived when absent: 7 shares at 0.5 give 3.5.
        q.total_cost = b.total_cost ? *b.total_cost : q.rate_per_share * static_cast<double>(q.available_quantity);
        if (b.expires_at) q.expires_at = *b.expires_at;
        else if (b.expiration_time) q.expires_at = epoch_ms_to_iso(*b.expiration_time);
        r.quote = std::move(q);
    }
    // Any present time, including 0 or a negative one, is converted; only an absent time uses the
    // clock.
    r.created_at = b.created_time ? epoch_ms_to_iso(*b.created_time) : now_time_text();
    return r;
}

}  // namespace kelvix::dxtrade
