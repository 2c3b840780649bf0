// Starting and ending a broker session (the connect thread, the disconnect), and what the keys
// do with it alike: the refusal without one, sending a decided order.
#pragma once

#include <string>
#include <string_view>

#include "tui/app.h"

namespace kelvix::tui {

// Starts the connect thread for the record's configuration; the loop picks up its result.
void start_connect(App& app);
// Ends the session and resets the record.
void do_disconnect(App& app);
// Tells the session's order log to finish, waits while it writes what it holds, and keeps the
// line naming what it could not write for the exit.
void stop_order_log(App& app);

// What a key that needs the session shows without one; opening the order form also says how to
// get one.
inline constexpr std::string_view kNotConnected = "Not connected";
inline constexpr std::string_view kNotConnectedPressC = "Not connected — press c to connect";

// Whether the record holds a session's handle; without one, `refusal` goes to `shown` (the
// status line, or a form's own status) and the caller does nothing more.
bool require_session(const App& app, std::string& shown, std::string_view refusal = kNotConnected);

// Sends a decided order (the session's handle must be held) on the account the screen shows,
// and has the loop throw away what was typed while the call blocked the screen.
Result<std::string> send_order_request(App& app, const trading::OrderRequest& order);

}  // namespace kelvix::tui
