#include "tui/components/config_editor.h"

#include <algorithm>
#include <charconv>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <system_error>

#include <fmt/format.h>

#include "tui/components/order_form.h"  // for trim_unicode_space, pop_char
#include "tui/components/popup.h"
#include "tui/components/text_input.h"
#include "tui/widgets/layout.h"

namespace kelvix::tui {

using widgets::Buffer;
using widgets::Rect;

namespace {

// The text a field holds; null for the choices.
std::string* cfg_text_field(ConfigEditor& e) {
    switch (e.focus) {
        case ConfigField::Url: return &e.url;
        case ConfigField::Username: return &e.username;
        case ConfigField::Password: return &e.password;
        case ConfigField::Gateway: return &e.gateway;
        case ConfigField::ClientId: return &e.client_id;
        case ConfigField::Account: return &e.account;
        case ConfigField::DebugLog: return &e.debug_log;
        default: return nullptr;
    }
}

std::optional<char32_t> digit_char(char32_t c) {
    if (c >= U'0' && c <= U'9') return c;
    return std::nullopt;
}

// The next field the broker shows after the focus (before it, with `back`), round the list.
ConfigField next_config_field(const ConfigEditor& e, bool back) {
    const size_t n = kConfigFields.size();
    size_t at = 0;
    while (at < n && kConfigFields[at] != e.focus) ++at;
    if (at == n) at = 0;
    for (size_t step = 1; step < n; ++step) {
        ConfigField f = kConfigFields[back ? (at + n - step) % n : (at + step) % n];
        if (config_field_shown(f, e.broker)) return f;
    }
    return e.focus;
}

std::optional<int32_t> parse_i32(std::string_view s) {
    int32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

// The settings of the form on a copy of the running configuration, and the login to store with
// them (DXtrade only); or the text that says what is missing.
std::expected<std::pair<Config, std::optional<Login>>, std::string> settings_of(const ConfigEditor& e,
                                                                                const Config& running) {
    std::string url(trim_unicode_space(e.url));
    std::string gateway(trim_unicode_space(e.gateway));
    std::string client_id(trim_unicode_space(e.client_id));
    std::string account(trim_unicode_space(e.account));
    std::string debug_log(trim_unicode_space(e.debug_log));
    // The settings are worked out on a copy and reach the running program only once the file (and
    // the store) hold them: a save that fails must not leave allow_live switched on in memory.
    Config next = running;
    if (e.broker == BrokerType::Ibkr) {
        if (gateway.empty()) return std::unexpected("Gateway address is required");
        next.broker.broker_type = BrokerType::Ibkr;
        next.broker.gateway_address = gateway;
        next.broker.client_id = parse_i32(client_id);
        next.broker.base_url.clear();
    } else {
        if (url.empty()) return std::unexpected("URL is required");
        if (e.credentials_error && (e.username.empty() || e.password.empty())) {
            // The fields started empty only because the store could not be read: a save with
            // just one of them typed would store the other one empty over the half that is there.
            return std::unexpected(
                "Keyring error: the stored login could not be read — type both user name and password");
        }
        next.broker.broker_type = BrokerType::Dxtrade;
        next.broker.base_url = url;
        next.broker.gateway_address.reset();
        next.broker.client_id.reset();
    }
    next.account.id = account.empty() ? std::nullopt : std::optional<std::string>(account);
    next.account.allow_live = e.allow_live;
    if (!debug_log.empty()) {
        next.tui.debug_log = debug_log;
    } else {
        next.tui.debug_log.reset();
    }
    std::optional<Login> login;
    if (e.broker != BrokerType::Ibkr) login = Login{e.username, e.password};
    return std::pair{std::move(next), std::move(login)};
}

}  // namespace

void toggle_cfg_field(ConfigEditor& e) {
    if (e.focus == ConfigField::Broker)
        e.broker = e.broker == BrokerType::Dxtrade ? BrokerType::Ibkr : BrokerType::Dxtrade;
    if (e.focus == ConfigField::AllowLive) e.allow_live = !e.allow_live;
}

namespace {

// The editor at a key press; its messages go to its own line.
struct EditorAt {
    ConfigEditor& self;
    Context& ctx;
    void say(std::string text) { self.status = std::move(text); }
};

bool on_choice(const ConfigEditor& e) { return e.focus == ConfigField::Broker || e.focus == ConfigField::AllowLive; }

KeyOutcome next_field(EditorAt& at, const KeyEvent& key) {
    at.self.focus = next_config_field(at.self, key.mods & MOD_SHIFT);
    at.self.status.clear();
    return KeyOutcome::Done;
}

// The session saves, and the editor closes once it has; a refused or failed save stays on the
// editor's own line.
KeyOutcome save(EditorAt& at, const KeyEvent&) {
    auto settings = settings_of(at.self, at.ctx.view.config);
    if (!settings) {
        at.say(std::move(settings.error()));
        return KeyOutcome::Done;
    }
    if (auto failed = at.ctx.session.save_config(std::move(settings->first), std::move(settings->second))) {
        at.say(std::move(*failed));
        return KeyOutcome::Done;
    }
    return KeyOutcome::Close;
}

KeyOutcome cancel(EditorAt&, const KeyEvent&) { return KeyOutcome::Close; }

// Space flips a choice; in a text field it is typed (the client id takes digits only).
KeyOutcome toggle(EditorAt& at, const KeyEvent& key) {
    if (key.code == KeyCode::Char && !on_choice(at.self)) return KeyOutcome::None;
    toggle_cfg_field(at.self);
    return KeyOutcome::Done;
}

KeyOutcome erase(EditorAt& at, const KeyEvent&) {
    if (std::string* t = cfg_text_field(at.self)) pop_char(*t);
    return KeyOutcome::Done;
}

KeyOutcome type(EditorAt& at, const KeyEvent& key) {
    ConfigEditor& e = at.self;
    if (on_choice(e)) return KeyOutcome::Done;  // a choice takes no text
    if (e.focus == ConfigField::ClientId) {
        type_into_field(e.client_id, key.ch, digit_char);
    } else if (std::string* t = cfg_text_field(e)) {
        type_into_field(*t, key.ch);
    }
    return KeyOutcome::Done;
}

using Row = KeyBinding<EditorAt>;

// The editor's keys, in its legend's order; the toggle's label stands beside the broker choice
// rather than in the legend, and a character no row takes is typed into the focused field.
constexpr std::array<Row, 6> kEditorKeys{{
    {{named(KeyCode::Tab)}, "Tab:next field", kListedAlways, nullptr, next_field},
    {{named(KeyCode::Enter)}, "Enter:save", kListedAlways, nullptr, save},
    {{named(KeyCode::Esc)}, "Esc:cancel", kListedAlways, nullptr, cancel},
    {{named(KeyCode::Left), named(KeyCode::Right), letter(U' ')}, "←→/Space:toggle", 0, nullptr, toggle},
    {{named(KeyCode::Backspace)}, "", kListedAlways, nullptr, erase},
    {{kAnyChar}, "", kListedAlways, nullptr, type},
}};
// The legend, made once: the table does not change while the program runs.
const std::string kEditorLegend = legend(kEditorKeys, "  ", "   ");

}  // namespace

KeyOutcome config_editor::on_key(ConfigEditor& self, Context& ctx, const KeyEvent& key) {
    EditorAt at{self, ctx};
    return dispatch(kEditorKeys, at, key);
}

void config_editor::on_paste(ConfigEditor& e, std::string_view text) {
    std::string* t = cfg_text_field(e);
    if (!t) return;  // a choice takes no text
    paste_into_field(*t, text, e.focus == ConfigField::ClientId ? digit_char : nullptr);
}

void config_editor::render(Buffer& buf, const Rect& area, const ConfigEditor& ed) {
    using namespace popup;
    const Rect r = widgets::popup_rect(std::min<uint16_t>(area.width, 66), 16, area);
    const Rect inner = popup_frame(buf, r, " Configuration ");
    const Style gray = fg(Color::Gray);
    const Style dark = fg(Color::DarkGray);

    auto row = [&](const std::string& text, ConfigField index) {
        if (ed.focus == index) return Span{text + "▌", on_bold(Color::Black, Color::White)};
        return Span{pad_right(text, 42), fg(Color::White)};
    };
    const bool ibkr = ed.broker == BrokerType::Ibkr;
    const Style chosen = on_bold(Color::Black, Color::Cyan);

    Line broker({{"  Broker    ", gray},
                 choice(" dxTrade ", !ibkr, chosen, ed.focus == ConfigField::Broker, Color::DarkGray),
                 {" | ", dark},
                 choice(" IBKR ", ibkr, chosen, ed.focus == ConfigField::Broker, Color::DarkGray),
                 {"   " + std::string(label_of(kEditorKeys, named(KeyCode::Left))), gray}});
    Line first = ibkr ? Line({{"  Gateway   ", gray}, row(ed.gateway, ConfigField::Gateway)})
                      : Line({{"  URL       ", gray}, row(ed.url, ConfigField::Url)});
    Line second = ibkr ? Line({{"  Client ID ", gray}, row(ed.client_id, ConfigField::ClientId)})
                       : Line({{"  Username  ", gray}, row(ed.username, ConfigField::Username)});
    Line third = ibkr
                     ? Line()
                     : Line({{"  Password  ", gray}, row(std::string(ed.password.size(), '*'), ConfigField::Password)});
    Line account({{"  Account   ", gray}, row(ed.account, ConfigField::Account), {"  optional", dark}});
    Line live({{"  Allow live", gray},
               choice(" No  ", !ed.allow_live, chosen, ed.focus == ConfigField::AllowLive, Color::DarkGray),
               {" | ", dark},
               choice(" Yes ", ed.allow_live, chosen, ed.focus == ConfigField::AllowLive, Color::DarkGray)});
    Line debug({{"  Debug log ", gray}, row(ed.debug_log, ConfigField::DebugLog), {"  empty = off", dark}});
    Line status = ed.status.empty() ? Line(kEditorLegend, gray) : Line("  " + ed.status, fg_bold(Color::White));
    draw_rows(buf, inner,
              {{1, broker}, {3, first}, {4, second}, {5, third}, {7, account}, {8, live}, {9, debug}, {11, status}});
}

}  // namespace kelvix::tui
