// The order log's thread: it takes the queued lists, writes their rows into the SQLite file one
// transaction per batch, and keeps what it could not write while the file cannot be had.
#pragma once

#include <filesystem>
#include <memory>

#include "core/model/channel.h"
#include "journal/log_progress.h"
#include "journal/log_event.h"

namespace kelvix {

// The thread's body: returns once the queue is closed (or a shutdown taken) and everything
// queued is written, or the database stayed unavailable for the drain's give-up time. Throws
// only when memory runs out.
void run_order_log_thread(Receiver<LogEvent> rx, std::filesystem::path path, OrderLogTimings t,
                          std::shared_ptr<LogProgress> shared);

}  // namespace kelvix
