/*
 * Converts TWS order, order-status and account data into the program's Order and Account records,
 * and names security types and exchanges in the debug notation. Status texts not listed here are
 * upper-cased by to_upper_unicode, which decodes UTF-8 by hand and maps each code point through
 * upper_cp. Unknown order types pass through unchanged, while unknown time-in-force codes become
 * DAY.
 */
#include "core/ibkr/types.h"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "core/log/debug_notation.h"
#include "core/ibkr/tws/wire.h"

namespace kelvix::ibkr {

namespace {

std::string order_type_of(std::string_view t) {
    // Only these four codes are renamed; any other code passes through as it came.
    if (t == "MKT") return "MARKET";
    if (t == "LMT") return "LIMIT";
    if (t == "STP") return "STOP";
    if (t == "STP LMT") return "STOP_LIMIT";
    return std::string(t);
}

// TWS's time-in-force codes other than these three all read as a day order here.
std::string tif_of(std::string_view t) {
    if (t == "GTC" || t == "IOC" || t == "GTD") return std::string(t);
    return "DAY";
}

// Upper-cases single code points in ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic. Any
// other code point, and any letter without a one-to-one upper case, comes back unchanged.
uint32_t upper_cp(uint32_t c) {
    if (c >= 'a' && c <= 'z') return c - 32;
    if (c < 0x80) return c;
    if (c == 0xB5) return 0x39C;
    // Latin-1 lower-case letters sit 32 above their capitals; 0xF7 among them is not a letter and
    // is skipped.
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 32;
    if (c == 0xFF) return 0x178;
    if (c >= 0x100 && c <= 0x17F) {
        // Latin Extended-A pairs: upper at even (or odd for the 0x139..0x148, 0x179..0x17E runs).
        bool odd_run = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        if (c == 0x131) return 'I';
        if (c == 0x17F) return 'S';
        if (odd_run) return (c % 2 == 0) ? c - 1 : c;
        if (c == 0x138 || c == 0x149) return c;
        // Outside the odd runs, lower case is the odd member of each pair, so 0x101 gives 0x100;
        // inside a run, 0x13A gives 0x139.
        return (c % 2 == 1) ? c - 1 : c;
    }
    // Greek small letters map down by 32, except final sigma, which takes the same capital as
    // sigma.
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 32;
    if (c == 0x3C2) return 0x3A3;
    if (c >= 0x430 && c <= 0x44F) return c - 32;
    // Code points 0x450..0x45F have their capitals 80 lower, at 0x400..0x40F.
    if (c >= 0x450 && c <= 0x45F) return c - 80;
    return c;
}

}  // namespace

std::string to_upper_unicode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        // Sequence length comes from the lead byte. A stray continuation byte, or a byte from 0xF8
        // up, gives 0 and is copied as it is.
        size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (n == 0 || i + n > text.size()) {
            out.push_back(text[i++]);  // not UTF-8: keep the byte
            continue;
        }
        // 0x7F >> n keeps the lead byte's payload bits: 5 for a 2-byte, 4 for a 3-byte and 3 for a
        // 4-byte sequence.
        uint32_t cp = n == 1 ? c : (c & (0x7F >> n));
        bool ok = true;
        for (size_t k = 1; k < n; ++k) {
            auto d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if (!ok) {
            // A bad continuation byte copies only the lead byte; the bytes after it are examined
            // again on later turns.
            out.push_back(text[i++]);
            continue;
        }
        if (cp == 0xDF) {  // sharp s has no single upper-case letter: "SS"
            out += "SS";
            i += n;
            continue;
        }
        uint32_t up = upper_cp(cp);
        if (up == cp) {
            // An unchanged code point keeps its original bytes.
            out.append(text.substr(i, n));
        } else {
            tws::put_utf8(out, up);
        }
        i += n;
    }
    return out;
}

std::string normalize_order_status(std::string_view s) {
    if (s == "ApiPending" || s == "PendingSubmit" || s == "PreSubmitted") return "PENDING";
    if (s == "Submitted") return "WORKING";
    if (s == "Filled") return "FILLED";
    if (s == "Cancelled" || s == "ApiCancelled") return "CANCELLED";
    if (s == "Inactive") return "REJECTED";
    // Other statuses come back upper-cased, e.g. "PendingCancel" as "PENDINGCANCEL".
    return to_upper_unicode(s);
}

Order order_from_ibkr(const tws::OpenOrder& open, const tws::OrderStatus* status) {
    Order o;
    o.account = open.account;
    o.order_id = fmt::format("{}", open.order_id);
    o.order_chain_id = o.order_id;
    o.instrument = open.contract.symbol;
    // Any action other than "BUY" becomes SELL.
    o.side = open.action == "BUY" ? "BUY" : "SELL";
    o.order_type = order_type_of(open.order_type);
    o.tif = tif_of(open.tif);
    o.time_in_force = o.tif;
    o.quantity = open.total_quantity;
    o.limit_price = open.lmt_price;
    // status may be null; then the open order's own status text is used, and the fill fields keep
    // their defaults.
    if (status) {
        o.status = normalize_order_status(status->status);
        o.filled_quantity = status->filled;
        o.remaining_quantity = status->remaining;
        // An average price of 0 or below leaves average_price at its default.
        if (status->avg_fill_price > 0) o.average_price = status->avg_fill_price;
    } else {
        o.status = normalize_order_status(open.status);
    }
    return o;
}

Account account_from_ibkr(std::string_view account_id) {
    Account a;
    a.id = std::string(account_id);
    a.account_code = a.id;
    a.currency = "USD";
    // Ids starting with "DU" are marked as paper accounts; the currency is USD for every account.
    a.paper_money = account_id.starts_with("DU");
    return a;
}

std::string security_type_name(std::string_view t) {
    static constexpr std::pair<std::string_view, std::string_view> names[] = {
        {"STK", "Stock"},    {"OPT", "Option"},         {"FUT", "Future"},     {"IND", "Index"},
        {"FOP", "FuturesOption"}, {"CASH", "ForexPair"}, {"BAG", "Spread"},     {"WAR", "Warrant"},
        {"BOND", "Bond"},    {"CMDTY", "Commodity"},    {"NEWS", "News"},      {"FUND", "MutualFund"},
        {"CRYPTO", "Crypto"}, {"CFD", "CFD"},
    };
    // Linear search; an unknown code comes back quoted, for example Other("XYZ").
    for (auto& [code, name] : names)
        if (code == t) return std::string(name);
    return fmt::format("Other({})", notation::text(t));
}

std::string exchange_text(std::string_view code) { return fmt::format("Exchange({})", notation::text(code)); }

}  // namespace kelvix::ibkr
