// Fuzz target for the push-frame decoder: a hostile server controls every byte of a text frame.
// Whatever arrives, decoding must neither crash nor throw, the state must absorb the events, and
// the stream thread's reading of order lists must give what the plain decoder gives.
// Built as a libFuzzer target with clang (-DKELVIX_FUZZ=ON), and replayed by frame_fuzz_test.cpp
// in the ordinary test run through fuzz_push_frame.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/dxtrade/broker_events.h"
#include "core/dxtrade/frame.h"
#include "core/dxtrade/known_orders.h"

namespace kelvix::dxtrade {

namespace {

// Whether the stream thread's reading (remembering the order lists before) gave what the plain
// decoder gives.
bool same_reading(const AtmosphereFrame& a, const AtmosphereFrame& b) {
    if (a.messages.size() != b.messages.size()) return false;
    for (size_t i = 0; i < a.messages.size(); ++i) {
        if (a.messages[i].index() != b.messages[i].index()) return false;
        if (const auto* x = std::get_if<msg::Orders>(&a.messages[i])) {
            const auto& y = std::get<msg::Orders>(b.messages[i]);
            if (x->account_id != y.account_id || x->orders != y.orders) return false;
        } else if (const auto* x = std::get_if<msg::Unknown>(&a.messages[i])) {
            const auto& y = std::get<msg::Unknown>(b.messages[i]);
            if (x->msg_type != y.msg_type || !(x->raw == y.raw)) return false;
        }
    }
    return true;
}

}  // namespace

int fuzz_push_frame(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto frame = parse_atmosphere_frame(text);
    // One memory for the whole run, so that later inputs are read against the lists of earlier ones.
    static KnownOrders known;
    if (!same_reading(parse_atmosphere_frame(text, &known), frame)) __builtin_trap();
    kelvix::AppState state;
    for (auto& m : frame.messages) {
        (void)stats_key(m);
        apply_message(state, std::move(m));
    }
    return 0;
}

}  // namespace kelvix::dxtrade

#ifdef KELVIX_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return kelvix::dxtrade::fuzz_push_frame(data, size);
}
#endif
