// Unbounded first-in-first-out channel between threads. Both ends see the other close:
// the receiver learns that every sender is gone, a sender learns that the receiver is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace kelvix {

namespace detail {
template <class T>
struct ChannelCore {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> queue;
    int senders = 0;
    bool receiver_alive = true;
};
}  // namespace detail

enum class RecvStatus { Value, Empty, Closed };

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelCore<T>> c) : core_(std::move(c)) { add(); }
    Sender(const Sender& o) : core_(o.core_) { add(); }
    Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
    Sender& operator=(Sender o) noexcept {
        release();
        core_ = std::move(o.core_);
        return *this;
    }
    ~Sender() { release(); }

    // False when the receiver is gone (the value is dropped).
    bool send(T value) const {
        if (!core_) return false;
        {
            std::lock_guard lk(core_->mu);
            if (!core_->receiver_alive) return false;
            core_->queue.push_back(std::move(value));
        }
        core_->cv.notify_one();
        return true;
    }
    bool receiver_alive() const {
        if (!core_) return false;
        std::lock_guard lk(core_->mu);
        return core_->receiver_alive;
    }
    explicit operator bool() const { return static_cast<bool>(core_); }

private:
    void add() {
        if (!core_) return;
        std::lock_guard lk(core_->mu);
        ++core_->senders;
    }
    void release() {
        if (!core_) return;
        {
            std::lock_guard lk(core_->mu);
            --core_->senders;
        }
        core_->cv.notify_all();
        core_.reset();
    }
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> c) : core_(std::move(c)) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& o) noexcept : core_(std::move(o.core_)) {}
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            close();
            core_ = std::move(o.core_);
        }
        return *this;
    }
    ~Receiver() { close(); }

    // Never blocks.
    RecvStatus try_recv(T& out) {
        if (!core_) return RecvStatus::Closed;
        std::lock_guard lk(core_->mu);
        if (!core_->queue.empty()) {
            out = std::move(core_->queue.front());
            core_->queue.pop_front();
            return RecvStatus::Value;
        }
        return core_->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty;
    }

    // Blocks until a value arrives, every sender is gone (nullopt) or the time-out passes (nullopt).
    std::optional<T> recv_for(std::chrono::milliseconds timeout) {
        if (!core_) return std::nullopt;
        std::unique_lock lk(core_->mu);
        core_->cv.wait_for(lk, timeout, [&] { return !core_->queue.empty() || core_->senders == 0; });
        if (core_->queue.empty()) return std::nullopt;
        T v = std::move(core_->queue.front());
        core_->queue.pop_front();
        return v;
    }

    // Blocks until a value is queued, every sender is gone or the time-out passes, taking nothing;
    // true when a value is queued.
    bool wait_for(std::chrono::milliseconds timeout) {
        if (!core_) return false;
        std::unique_lock lk(core_->mu);
        core_->cv.wait_for(lk, timeout, [&] { return !core_->queue.empty() || core_->senders == 0; });
        return !core_->queue.empty();
    }

    // Blocks until a value arrives or every sender is gone.
    std::optional<T> recv() {
        if (!core_) return std::nullopt;
        std::unique_lock lk(core_->mu);
        core_->cv.wait(lk, [&] { return !core_->queue.empty() || core_->senders == 0; });
        if (core_->queue.empty()) return std::nullopt;
        T v = std::move(core_->queue.front());
        core_->queue.pop_front();
        return v;
    }

    // Takes everything queued right now in one swap, so a fast producer cannot starve the caller.
    // `closed` is set when every sender is gone and nothing more can arrive.
    std::deque<T> drain(bool& closed) {
        std::deque<T> out;
        closed = true;
        if (!core_) return out;
        std::lock_guard lk(core_->mu);
        out.swap(core_->queue);
        closed = core_->senders == 0;
        return out;
    }

    explicit operator bool() const { return static_cast<bool>(core_); }

    void close() {
        if (!core_) return;
        {
            std::lock_guard lk(core_->mu);
            core_->receiver_alive = false;
            core_->queue.clear();
        }
        core_.reset();
    }

private:
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
struct Channel {
    Sender<T> tx;
    Receiver<T> rx;
};

template <class T>
Channel<T> make_channel() {
    auto core = std::make_shared<detail::ChannelCore<T>>();
    Channel<T> ch{Sender<T>(core), Receiver<T>(core)};
    return ch;
}

}  // namespace kelvix
