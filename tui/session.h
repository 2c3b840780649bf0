// Starting and ending a broker session: the connect thread and the disconnect.
#pragma once

#include "tui/app.h"

namespace kelvix::tui {

// Starts the connect thread for the record's configuration; the loop picks up its result.
void start_connect(App& app);
// Ends the session and resets the record.
void do_disconnect(App& app);

}  // namespace kelvix::tui
