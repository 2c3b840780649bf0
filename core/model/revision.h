// The mark that says whether a list changed: the account's order list, the description of how a
// list differs from the one before it, the session order list and what its readers last saw.
#pragma once

#include <atomic>
#include <cstdint>

namespace kelvix {

// One state of one list. A list takes a new mark with every change (and every access that could
// change it); marks come from one counter for the whole process, so two lists, or two states of
// one list, never share one, except lists copied from each other until one of them changes. A
// reader keeps the mark of what it took in and compares: an equal mark means nothing changed. A
// default-made mark is none, the mark of no list: a reader that holds it has seen nothing yet.
class Revision {
public:
    constexpr Revision() = default;

    // A mark never given before in this process.
    static Revision next() {
        static std::atomic<uint64_t> counter{1};
        return Revision(counter.fetch_add(1, std::memory_order_relaxed));
    }

    friend constexpr bool operator==(Revision, Revision) = default;

private:
    constexpr explicit Revision(uint64_t value) : value_(value) {}
    uint64_t value_ = 0;
};

}  // namespace kelvix
