#include "tui/worker_pool.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <system_error>

namespace kelvix::tui {

// Each run has its own record, so a helper that wakes late only ever finds a run whose parts
// are all taken, never the parts of the next one.
struct WorkerPool::Run {
    const std::function<void(size_t)>* job;
    size_t parts;
    std::atomic<size_t> next{0};
    std::atomic<size_t> done{0};
};

WorkerPool::WorkerPool(unsigned helpers) {
    // The helpers take none of the signals sent to the process (quit, hang-up, resize): those keep
    // going to the threads that took them before. The ones a fault raises stay open, or the crash
    // handler would not run for a fault in a helper.
    sigset_t all, old;
    sigfillset(&all);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS}) sigdelset(&all, fault);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    // A helper the system refuses to start is one fewer: the caller does its parts.
    for (unsigned i = 0; i < helpers; ++i) {
        try {
            threads_.emplace_back([this] { helper_loop(); });
        } catch (const std::system_error&) {
            break;
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
}

WorkerPool& WorkerPool::shared() {
    static WorkerPool pool(std::min(3U, std::max(1U, std::thread::hardware_concurrency()) - 1));
    return pool;
}

void WorkerPool::take_parts(Run& r) {
    for (;;) {
        const size_t part = r.next.fetch_add(1, std::memory_order_relaxed);
        if (part >= r.parts) return;
        (*r.job)(part);
        if (r.done.fetch_add(1, std::memory_order_acq_rel) + 1 == r.parts) {
            std::lock_guard lk(mu_);
            finished_.notify_all();
        }
    }
}

void WorkerPool::helper_loop() {
    std::unique_lock lk(mu_);
    uint64_t seen = 0;
    for (;;) {
        wake_.wait(lk, [&] { return stop_ || generation_ != seen; });
        if (stop_) return;
        seen = generation_;
        std::shared_ptr<Run> r = current_;
        lk.unlock();
        if (r) take_parts(*r);  // none: the run ended before this helper woke
        lk.lock();
    }
}

void WorkerPool::run(size_t parts, const std::function<void(size_t)>& job) {
    if (parts == 0) return;
    auto r = std::make_shared<Run>();
    r->job = &job;
    r->parts = parts;
    if (!threads_.empty() && parts > 1) {
        {
            std::lock_guard lk(mu_);
            current_ = r;
            ++generation_;
        }
        wake_.notify_all();
    }
    take_parts(*r);
    std::unique_lock lk(mu_);
    finished_.wait(lk, [&] { return r->done.load(std::memory_order_acquire) == parts; });
    if (current_ == r) current_.reset();
}

}  // namespace kelvix::tui
