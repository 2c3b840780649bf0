/*
 * Updates the progress shared with the order log's sending side under its mutex, waking waiters
 * when rows settle or the thread finishes.
 */
#include "journal/log_progress.h"

#include <utility>

namespace kelvix {

void LogProgress::settled(size_t rows) {
    {
        std::lock_guard lk(mu);
        outstanding -= rows;
    }
    cv.notify_all();
}

void LogProgress::post(std::string text) {
    std::lock_guard lk(mu);
    notice = std::move(text);
}

void LogProgress::finish() {
    {
        std::lock_guard lk(mu);
        finished = true;
    }
    cv.notify_all();
}

}  // namespace kelvix
