// What the order log's thread tells its sending side: the rows not written yet, the newest
// status-line notice, and whether the thread has ended.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace kelvix {

struct LogProgress {
    explicit LogProgress(std::filesystem::path p) : db_path(std::move(p)) {}

    const std::filesystem::path db_path;
    // Rows given to log_orders that are not written, refused or replaced yet. Rows queued after
    // the thread ended stay counted: they are lost, and the loss line says so.
    std::atomic<size_t> outstanding{0};

    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    std::optional<std::string> notice;

    // Rows written, refused or replaced: a caller waiting for the queue to empty is woken.
    void settled(size_t rows);
    void post(std::string text);
    void finish();
};

}  // namespace kelvix
