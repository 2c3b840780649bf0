// A few threads that share one job with the UI thread, for the work of a pass that grows with
// the order list (comparing a list sent again with the stored one). The caller takes parts too,
// and gets its result back as soon as every part is done.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvix::tui {

class WorkerPool {
public:
    // Up to `helpers` threads besides the caller (fewer when the system refuses to start more);
    // none: the caller does every part itself.
    explicit WorkerPool(unsigned helpers);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // The process's pool: one helper fewer than the cores, at most three, started on first use.
    static WorkerPool& shared();

    unsigned helpers() const { return static_cast<unsigned>(threads_.size()); }

    // Calls job(part) once for every part in [0, parts), on the caller's thread and the helpers',
    // and returns when all of them have returned. The job must not throw. One caller at a time.
    void run(size_t parts, const std::function<void(size_t)>& job);

private:
    struct Run;
    void helper_loop();
    void take_parts(Run& r);

    std::mutex mu_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    std::shared_ptr<Run> current_;
    uint64_t generation_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace kelvix::tui
