/*
 * Routes each screen mode's key presses, pastes and popup drawing through a four-row table of
 * function pointers indexed by Mode. Each handler builds a Context from the App: a SessionView
 * assembled by session_view, a RecordSession for the session's commands, and the status line, then
 * hands it to its component. The three popup modes share one key template that sets the mode back
 * to Normal when the component reports Close, while the main view opens popups through
 * RecordPopups, which sets the popup's mode. The selection helpers pass the main view's state and
 * a session view through, and keep the account picker following the account list.
 */
#include "tui/screen_modes.h"

#include <array>
#include <cstddef>

#include "tui/components/account_picker.h"
#include "tui/components/config_editor.h"
#include "tui/components/main_view.h"
#include "tui/components/order_form.h"
#include "tui/session.h"

namespace kelvix::tui {

namespace {

// The popups the main view opens, on the record.
class RecordPopups final : public MainViewPopups {
public:
    // Holds references only, so it lives no longer than the key press in main_view::on_key that
    // builds it on the stack.
    RecordPopups(App& app, SessionCommands& session) : app_(app), session_(session) {}
    void open_order_form(Side side, const std::string& symbol) override {
        Context ctx{session_view(app_), session_, app_.screen.status_line};
        order_form::open(app_.screen.order_entry, ctx, side, symbol);
        // The mode switches after the form was opened, whatever open did with it.
        app_.screen.mode = Mode::OrderEntry;
    }
    void open_account_picker() override {
        Context ctx{session_view(app_), session_, app_.screen.status_line};
        // The mode changes only when the picker agrees to open; otherwise the keys stay with the
        // main view.
        if (account_picker::open(app_.screen.account_picker, ctx)) app_.screen.mode = Mode::AccountSwitch;
    }
    void open_config_editor() override {
        // A fresh form each time: what the file and the store hold now, not what was typed before.
        app_.screen.config_editor = ConfigEditor::from_config(app_.config, load_login(app_.services));
        // The editor state is replaced before the mode switches, so the first frame in
        // ConfigEditor mode draws the fresh form.
        app_.screen.mode = Mode::ConfigEditor;
    }

private:
    App& app_;
    SessionCommands& session_;
};

// A popup's key on the record: its component's keys with the record's context; a popup that
// closes gives the keys back to the main view.
template <class State, KeyOutcome (*Keys)(State&, Context&, const KeyEvent&), State AppScreen::*Member>
bool popup_key(App& app, const KeyEvent& key) {
    RecordSession session(app);
    Context ctx{session_view(app), session, app.screen.status_line};
    // Always returns false, so no key inside a popup quits the program; only a Close outcome hands
    // the keys back.
    if (Keys(app.screen.*Member, ctx, key) == KeyOutcome::Close) app.screen.mode = Mode::Normal;
    return false;
}

// The pasted text is ignored: only the main view's on_paste, with the context, is called.
void main_paste(App& app, std::string_view) {
    RecordSession session(app);
    Context ctx{session_view(app), session, app.screen.status_line};
    main_view::on_paste(ctx);
}

void form_paste(App& app, std::string_view text) {
    // The form gets the session view but no Context, so a paste there cannot reach the session's
    // services.
    order_form::on_paste(app.screen.order_entry, session_view(app), text);
}
void form_render(widgets::Buffer& buf, const widgets::Rect& area, const App& app) {
    order_form::render(buf, area, app.screen.order_entry, session_view(app));
}

// As with the main view, the picker's paste handler gets the context but not the text.
void picker_paste(App& app, std::string_view) {
    RecordSession session(app);
    Context ctx{session_view(app), session, app.screen.status_line};
    account_picker::on_paste(ctx);
}
void picker_render(widgets::Buffer& buf, const widgets::Rect& area, const App& app) {
    account_picker::render(buf, area, app.screen.account_picker, session_view(app));
}

void editor_paste(App& app, std::string_view text) { config_editor::on_paste(app.screen.config_editor, text); }
void editor_render(widgets::Buffer& buf, const widgets::Rect& area, const App& app) {
    config_editor::render(buf, area, app.screen.config_editor);
}

// In Mode's order.
constexpr std::array<ModeEntry, 4> kModes{{
    {main_view::on_key, main_paste, nullptr},
    {popup_key<OrderEntry, order_form::on_key, &AppScreen::order_entry>, form_paste, form_render},
    {popup_key<AccountPicker, account_picker::on_key, &AppScreen::account_picker>, picker_paste, picker_render},
    {popup_key<ConfigEditor, config_editor::on_key, &AppScreen::config_editor>, editor_paste, editor_render},
}};

// mode_entry indexes kModes by the enum's value, so a reordered Mode would pick the wrong row;
// this check fails the build first.
static_assert(static_cast<std::size_t>(Mode::Normal) == 0 && static_cast<std::size_t>(Mode::OrderEntry) == 1 &&
                  static_cast<std::size_t>(Mode::AccountSwitch) == 2 &&
                  static_cast<std::size_t>(Mode::ConfigEditor) == 3,
              "the table's rows are in Mode's order");

}  // namespace

// A direct array index with no lookup, relying on the row order the static_assert above checks.
const ModeEntry& mode_entry(Mode mode) { return kModes[static_cast<std::size_t>(mode)]; }

Connection connection_of(const App& app) {
    // A held handle wins over the connecting flag: with both set, the session counts as connected.
    if (app.session.handle) return Connection::Connected;
    return app.session.connecting ? Connection::Connecting : Connection::Disconnected;
}

SessionView session_view(const App& app) {
    return SessionView{app.app_state,           app.session_orders,       app.config,
                       connection_of(app),      app.session.stream_ended, app.session.handle_account,
                       app.session.broker_name, app.screen.active_symbol, app.screen.status_line};
}

bool main_view::on_key(App& app, const KeyEvent& key) {
    RecordSession session(app);
    RecordPopups popups(app, session);
    // The popups object lets the main view open the order form, account picker or config editor,
    // each of which switches the mode.
    MainViewContext ctx{{session_view(app), session, app.screen.status_line}, app.screen.frame, popups};
    return main_view::on_key(app.screen.main_view, ctx, key);
}

SelectionAnchor anchor_selections(const App& app) { return anchor_selections(app.screen.main_view, session_view(app)); }

void restore_selections(App& app, const SelectionAnchor& anchor) {
    restore_selections(app.screen.main_view, session_view(app), anchor);
    // After the main view's selections are restored, the account picker is kept on its account in
    // the current list.
    account_picker::follow_accounts(app.screen.account_picker, app.app_state.accounts);
}

void clamp_selections(App& app) {
    clamp_selections(app.screen.main_view, session_view(app));
    // Clamping the main view's selections also keeps the account picker's choice inside the
    // account list.
    account_picker::follow_accounts(app.screen.account_picker, app.app_state.accounts);
}

}  // namespace kelvix::tui
