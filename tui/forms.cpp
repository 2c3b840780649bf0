/*
 * Handles keys on the order entry, account picker and configuration editor screens, and turns
 * their fields into broker and file actions. Each *_key function edits its form inside App. Esc or
 * a successful action returns to Mode::Normal, while failures are reported in the form's status or
 * the status line and leave the screen open. Shared helpers trim Unicode white space and parse
 * positive numbers, so typed text reaches the broker or config only after validation.
 */
#include "tui/forms.h"

#include <charconv>
#include <cmath>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/secrets/credentials.h"
#include "core/secrets/secret_service.h"
#include "core/text/utf8.h"
#include "tui/debug_log.h"
#include "tui/main_loop.h"

namespace kelvix::tui {

namespace {

// ---- UTF-8 ----

// Decodes one code point at `i` (advancing it); an invalid byte reads as itself, one byte long.
char32_t decode_utf8(std::string_view s, size_t& i) {
    // A length of 0 means the bytes at i form no character. The byte is then returned as its own
    // value and i moves by one, so every loop over the text advances.
    Utf8Char c = kelvix::decode_utf8(s, i, Utf8Forms::AnyLength);
    if (c.len == 0) return static_cast<unsigned char>(s[i++]);
    i += c.len;
    return c.cp;
}

// Removes the last character (a whole UTF-8 sequence) of the text.
void pop_char(std::string& s) {
    if (s.empty()) return;
    size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && s.size() - i < 4) --i;
    s.erase(i);
}

// The White_Space property of the Unicode character database.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// ---- order entry ----

std::optional<double> quote_figure(const App& app, const std::string& symbol, Side side) {
    auto it = app.app_state.quotes.find(symbol);
    if (it == app.app_state.quotes.end()) return std::nullopt;
    const PriceQuote& q = it->second;
    // No quote stored for the symbol gives nothing. Otherwise side_price picks the figure for the
    // form's side.
    return side_price(q, side == Side::Buy);
}

// Checks run in order: connection, symbol (trimmed and upper-cased), quantity, and, for limit
// orders only, price. The first failure sets the form's status and nothing is sent. Market orders
// go out with no price.
void send_order(App& app) {
    OrderEntry& f = app.order_entry;
    if (!app.handle) {
        f.status = "Not connected";
        return;
    }
    std::string sym = to_upper_unicode(trim_unicode_space(f.symbol));
    if (sym.empty()) {
        f.status = "Enter symbol";
        return;
    }
    auto qty = parse_positive_number(f.qty);
    if (!qty) {
        f.status = "Enter valid quantity";
        return;
    }
    std::optional<double> price;
    if (f.order_type == OrderType::Limit) {
        price = parse_positive_number(f.price);
        if (!price) {
            f.status = "Enter valid price";
            return;
        }
    }
    auto r = app.handle->place_order(sym, side_text(f.side), order_type_text(f.order_type), *qty, price,
                                     std::nullopt, tif_text(f.tif), std::nullopt, std::nullopt);
    // Set after any place_order call, whether it succeeded or failed. The form stays open showing
    // the reply.
    app.discard_input = true;
    // The reply, or the error text, is shown in the form's status line.
    f.status = r ? fmt::format("Sent: {}", *r) : fmt::format("Error: {}", r.error().to_string());
}

// ---- account switch ----

void switch_to_picked(App& app) {
    const auto& accounts = app.app_state.accounts;
    // Not connected, or an index past the list: nothing happens, and the picker stays open.
    if (!app.handle || app.account_picker >= accounts.size()) return;
    const Account acct = accounts[app.account_picker];
    // A live account is refused unless allow_live is set. The picker stays open, because this
    // returns before the mode change.
    if (!app.config.account.allow_live && !acct.is_paper()) {
        app.status_line = fmt::format("Blocked: {} is a live account (enable allow_live to trade live)", acct.id);
        return;
    }
    auto r = app.handle->switch_account(acct.id);
    if (!r) {
        app.status_line = fmt::format("Switch error: {}", r.error().to_string());
    } else {
        // The old account's orders would otherwise be merged straight back on the next pass, and
        // an Interactive Brokers session sends no event of its own after a switch.
        app.app_state.apply(ev::AccountSwitched{acct.id});
        app.session_orders.clear();
        app.status_line = fmt::format("Switching to {}", acct.id);
        // Today's order history is requested for the new account. A failed request is only logged;
        // the switch stands.
        auto [from, to] = today_order_range_ms();
        if (auto st = app.handle->request_order_history(from, to); !st) {
            debug_line(fmt::format("request_order_history after switch failed: {}\n", st.error().to_string()));
        }
    }
    // Reached after a switch call whether it succeeded or failed, but not after the live-account
    // block.
    app.mode = Mode::Normal;
}

// ---- configuration editor ----

std::string* cfg_text_field(ConfigEditor& e) {
    // Focus numbers of the editor. 0 (broker) and 7 (allow_live) are toggles with no text, so
    // they, and any other number, give nullptr.
    switch (e.focus) {
        case 1: return &e.url;
        case 2: return &e.username;
        case 3: return &e.password;
        case 4: return &e.gateway;
        case 5: return &e.client_id;
        case 6: return &e.account;
        case 8: return &e.debug_log;
        default: return nullptr;
    }
}

// Tab order skips the other broker's fields. For dxtrade it runs 0→1→2→3→6→7→8→0, skipping gateway
// and client id. For IBKR, 0 jumps to 4, giving 0→4→5→6→7→8→0. Going back from 6 lands on 5 for
// IBKR and on 3 for dxtrade. A focus above 8 is treated as 0.
uint8_t cfg_next(const ConfigEditor& e, bool back) {
    bool ib = e.broker == BrokerType::Ibkr;
    static constexpr uint8_t next[9] = {1, 2, 3, 6, 5, 6, 7, 8, 0};
    static constexpr uint8_t prev[9] = {8, 0, 1, 2, 0, 4, 3, 6, 7};
    uint8_t f = e.focus > 8 ? 0 : e.focus;
    if (!back) return f == 0 ? (ib ? 4 : 1) : next[f];
    return f == 6 ? (ib ? 5 : 3) : prev[f];
}

std::optional<int32_t> parse_i32(std::string_view s) {
    int32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be one decimal int32. Empty text, trailing characters or an out-of-range
    // value give nothing. from_chars takes a leading minus but no plus sign or spaces.
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

// Text fields are trimmed first. Only the chosen broker's fields are validated and stored, and the
// other broker's fields are cleared. Credentials go to the keyring only for dxtrade. Any failure
// leaves the editor open with its status explaining why.
void save_config(App& app) {
    ConfigEditor& e = app.config_editor;
    std::string url(trim_unicode_space(e.url));
    std::string gateway(trim_unicode_space(e.gateway));
    std::string client_id(trim_unicode_space(e.client_id));
    std::string account(trim_unicode_space(e.account));
    std::string debug_log(trim_unicode_space(e.debug_log));
    if (e.broker == BrokerType::Ibkr) {
        if (gateway.empty()) {
            e.status = "Gateway address is required";
            return;
        }
        app.config.broker.broker_type = BrokerType::Ibkr;
        app.config.broker.gateway_address = gateway;
        // An empty or non-numeric client id is stored as nullopt rather than reported as an error.
        app.config.broker.client_id = parse_i32(client_id);
        app.config.broker.base_url.clear();
    } else {
        if (url.empty()) {
            e.status = "URL is required";
            return;
        }
        if (e.credentials_error && !e.credentials_edited) {
            // The fields are empty only because the store could not be read; storing them would
            // wipe the login that is really there.
            e.status = fmt::format("Keyring error: {}", *e.credentials_error);
            return;
        }
        // A save_credentials function in app.services, when set, is used instead of
        // config::save_credentials.
        auto stored = app.services.save_credentials ? app.services.save_credentials(e.username, e.password)
                                                    : config::save_credentials(e.username, e.password);
        if (!stored) {
            e.status = fmt::format("Keyring error: {}", stored.error().to_string());
            return;
        }
        app.config.broker.broker_type = BrokerType::Dxtrade;
        app.config.broker.base_url = url;
        app.config.broker.gateway_address.reset();
        app.config.broker.client_id.reset();
    }
    // An empty account field clears the configured account id.
    app.config.account.id = account.empty() ? std::nullopt : std::optional<std::string>(account);
    app.config.account.allow_live = e.allow_live;
    if (!debug_log.empty()) {
        app.config.tui.debug_log = debug_log;
        // A new log path takes effect at once through init_debug_log. Clearing the field only
        // removes it from the config; init_debug_log is not called.
        init_debug_log(debug_log);
    } else {
        app.config.tui.debug_log.reset();
    }
    // The file that was loaded, so that a profile named with --config is not saved over another.
    auto saved = app.config.save(app.config_path.empty() ? std::nullopt : std::optional<std::string>(app.config_path));
    if (!saved) {
        e.status = fmt::format("Save error: {}", saved.error().to_string());
        return;
    }
    app.mode = Mode::Normal;
    // While connected, the message notes that the new settings apply only after reconnecting.
    app.status_line = app.handle ? "Config saved — reconnect to apply" : "Config saved";
}

}  // namespace

// Skips leading white space, then records end just past each non-space character, so trailing
// spaces fall outside. For example, "␠AB␠" gives "AB", and text made only of spaces gives empty.
// Invalid bytes decode as themselves, count as non-space and are kept.
std::string_view trim_unicode_space(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        size_t i = begin;
        if (!is_unicode_space(decode_utf8(text, i))) break;
        begin = i;
    }
    size_t end = begin;
    size_t i = begin;
    while (i < text.size()) {
        if (!is_unicode_space(decode_utf8(text, i))) end = i;
    }
    return text.substr(begin, end - begin);
}

// "0" and "0.0" fail the positive test. "1.2.3" fails because from_chars stops at the second
// point, short of the end. A digit string too large for a double gives an out-of-range error and
// nothing.
std::optional<double> parse_positive_number(std::string_view text) {
    std::string_view s = trim_unicode_space(text);
    if (s.empty()) return std::nullopt;
    // Only what the field lets the user type: digits and points (from_chars alone would also
    // take "inf", "nan", signs and exponents).
    for (char c : s) {
        if (!(c >= '0' && c <= '9') && c != '.') return std::nullopt;
    }
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    if (!std::isfinite(v) || !(v > 0)) return std::nullopt;
    return v;
}

// The quote figure is formatted with two decimals and marked automatic, so order_entry_key drops
// it when the symbol changes. With no quote, the price is left as it was.
void prefill_price(App& app) {
    OrderEntry& f = app.order_entry;
    auto figure = quote_figure(app, f.symbol, f.side);
    if (!figure) return;
    f.price = fmt::format("{:.2f}", *figure);
    f.price_auto = true;
}

// The symbol comes from the selected order when the orders table has focus, otherwise from the
// selected position. active_symbol is the fallback when neither gives a non-empty symbol. With a
// symbol, focus starts on quantity, the price is prefilled and its quotes are subscribed.
void open_order_entry(App& app, Side side) {
    if (!app.handle) {
        app.status_line = "Not connected — press c to connect";
        return;
    }
    std::optional<std::string> symbol;
    if (app.orders_focused) {
        if (app.orders_state.selected) {
            // The selection is a row of the sorted table; sorted_order_indices maps it to an entry
            // of session_orders.
            auto idx = sorted_order_indices(app.session_orders);
            size_t i = *app.orders_state.selected;
            if (i < idx.size()) symbol = app.session_orders.entries()[idx[i]].second.instrument;
        }
    } else if (app.positions_state.selected && *app.positions_state.selected < app.app_state.positions.size()) {
        symbol = app.app_state.positions[*app.positions_state.selected].symbol;
    }
    if (!symbol || symbol->empty()) symbol = app.active_symbol.value_or("");
    // A fresh form each time, so earlier fields and status never carry over.
    app.order_entry = OrderEntry{};
    app.order_entry.side = side;
    if (!symbol->empty()) {
        app.order_entry.symbol = *symbol;
        app.order_entry.focus = 1;
        prefill_price(app);
        (void)app.handle->subscribe_quotes({*symbol});
    }
    app.mode = Mode::OrderEntry;
}

void toggle_oe_field(App& app) {
    OrderEntry& f = app.order_entry;
    // Focus 3 toggles side, 4 toggles order type and 5 toggles time in force; other focuses ignore
    // the toggle.
    switch (f.focus) {
        case 3: f.side = f.side == Side::Buy ? Side::Sell : Side::Buy; break;
        case 4: f.order_type = f.order_type == OrderType::Limit ? OrderType::Market : OrderType::Limit; break;
        case 5: f.tif = f.tif == TimeInForce::Day ? TimeInForce::Gtc : TimeInForce::Day; break;
        default: break;
    }
}

// Focus 0 is the symbol, 1 quantity, 2 price, and 3 to 5 are toggles. Tab cycles through 0 to 5
// with wrap-around.
void order_entry_key(App& app, const KeyEvent& key) {
    OrderEntry& f = app.order_entry;
    const std::string symbol_before = f.symbol;
    switch (key.code) {
        case KeyCode::Esc: app.mode = Mode::Normal; return;
        case KeyCode::Enter: send_order(app); return;
        case KeyCode::Tab:
            // Leaving the symbol field by Tab subscribes to its quotes, so a price can be
            // prefilled once one arrives.
            if (f.focus == 0 && !f.symbol.empty() && app.handle) (void)app.handle->subscribe_quotes({f.symbol});
            if (key.mods & MOD_SHIFT) {
                f.focus = f.focus == 0 ? 5 : f.focus - 1;
            } else {
                f.focus = f.focus >= 5 ? 0 : f.focus + 1;
            }
            break;
        case KeyCode::Left:
        case KeyCode::Right: toggle_oe_field(app); break;
        case KeyCode::Backspace:
            if (f.focus == 0) pop_char(f.symbol);
            if (f.focus == 1) pop_char(f.qty);
            if (f.focus == 2) {
                pop_char(f.price);
                f.price_auto = false;
            }
            break;
        case KeyCode::Char:
            if (f.focus >= 3 && f.focus <= 5) {
                if (key.ch == U' ') toggle_oe_field(app);
            } else if (f.focus == 0) {
                // Letters a–z are upper-cased as typed, by subtracting the ASCII case distance
                // 0x20. Other characters are stored unchanged.
                append_utf8(f.symbol, key.ch >= U'a' && key.ch <= U'z' ? key.ch - 0x20 : key.ch);
            } else if ((key.ch >= U'0' && key.ch <= U'9') || key.ch == U'.') {
                if (f.focus == 1) f.qty += static_cast<char>(key.ch);
                if (f.focus == 2) {
                    f.price += static_cast<char>(key.ch);
                    f.price_auto = false;
                }
            }
            break;
        default: break;
    }
    if (f.price_auto && f.symbol != symbol_before) {
        // An automatic price belongs to the symbol it was taken for; a quote of "A" must not
        // stay as the price of "AAPL".
        f.price.clear();
        f.price_auto = false;
    }
    // Runs after every key: an empty price with a symbol is refilled from the quote. This includes
    // right after a symbol change cleared the automatic price, and a price the user erased to
    // empty.
    if (f.price.empty() && !f.symbol.empty()) prefill_price(app);
}

// Up or k, and Down or j, move the picker with wrap-around: from 0, up goes to n − 1. With no
// accounts the index is left alone. Esc or q closes the picker, and Enter switches.
void account_switch_key(App& app, const KeyEvent& key) {
    size_t n = app.app_state.accounts.size();
    bool up = key.code == KeyCode::Up || (key.code == KeyCode::Char && key.ch == U'k');
    bool down = key.code == KeyCode::Down || (key.code == KeyCode::Char && key.ch == U'j');
    if (key.code == KeyCode::Esc || (key.code == KeyCode::Char && key.ch == U'q')) {
        app.mode = Mode::Normal;
    } else if (up) {
        if (n > 0) app.account_picker = app.account_picker == 0 ? n - 1 : app.account_picker - 1;
    } else if (down) {
        if (n > 0) app.account_picker = (app.account_picker + 1) % n;
    } else if (key.code == KeyCode::Enter) {
        switch_to_picked(app);
    }
}

void toggle_cfg_field(App& app) {
    ConfigEditor& e = app.config_editor;
    if (e.focus == 0) e.broker = e.broker == BrokerType::Dxtrade ? BrokerType::Ibkr : BrokerType::Dxtrade;
    // Only the two toggle fields react; any other focus is ignored.
    if (e.focus == 7) e.allow_live = !e.allow_live;
}

void config_editor_key(App& app, const KeyEvent& key) {
    ConfigEditor& e = app.config_editor;
    switch (key.code) {
        case KeyCode::Esc: app.mode = Mode::Normal; return;
        case KeyCode::Enter: save_config(app); return;
        case KeyCode::Tab:
            // Moving the focus clears any earlier error shown in the status.
            e.focus = cfg_next(e, key.mods & MOD_SHIFT);
            e.status.clear();
            return;
        case KeyCode::Left:
        case KeyCode::Right: toggle_cfg_field(app); return;
        case KeyCode::Backspace:
            if (std::string* t = cfg_text_field(e)) {
                pop_char(*t);
                // Editing username (2) or password (3) marks the credentials edited. That lets
                // save_config store them even after the keyring read failed.
                if (e.focus == 2 || e.focus == 3) e.credentials_edited = true;
            }
            return;
        case KeyCode::Char:
            if (e.focus == 0 || e.focus == 7) {
                if (key.ch == U' ') toggle_cfg_field(app);
            } else if (e.focus == 5) {
                // The client id field takes digits only, so parse_i32 normally sees a non-negative
                // number.
                if (key.ch >= U'0' && key.ch <= U'9') e.client_id += static_cast<char>(key.ch);
            } else if (std::string* t = cfg_text_field(e)) {
                append_utf8(*t, key.ch);
                if (e.focus == 2 || e.focus == 3) e.credentials_edited = true;
            }
            return;
        default: return;
    }
}

ConfigEditor ConfigEditor::from_config(const Config& config) {
    // Reads the stored credentials from the keyring, then fills the form from them and the config.
    return from_config(config, config::load_credentials());
}

ConfigEditor ConfigEditor::from_config(const Config& config,
                                       const Result<std::pair<std::string, std::string>>& credentials) {
    ConfigEditor e;
    if (credentials) {
        e.username = credentials->first;
        e.password = credentials->second;
    } else {
        std::string text = credentials.error().to_string();
        // "Nothing stored yet" is the normal first run: the empty fields are the truth then.
        std::string no_entry = secrets::StoreError{secrets::ErrorKind::NoEntry, {}, 0}.text();
        // Matched by substring: the text of a NoEntry StoreError with empty details is searched
        // for in the full message. Any other failure is kept in credentials_error, which blocks
        // saving until the credentials are edited.
        if (text.find(no_entry) == std::string::npos) {
            e.credentials_error = text;
            e.status = fmt::format("Keyring error: {}", text);
        }
    }
    e.url = config.broker.base_url;
    e.gateway = config.broker.gateway_address.value_or("");
    e.client_id = config.broker.client_id ? std::to_string(*config.broker.client_id) : std::string();
    e.account = config.account.id.value_or("");
    e.debug_log = config.tui.debug_log.value_or("");
    e.broker = config.broker.broker_type;
    e.allow_live = config.account.allow_live;
    // Focus starts on the broker toggle.
    e.focus = 0;
    return e;
}

}  // namespace kelvix::tui
