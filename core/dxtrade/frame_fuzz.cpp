// Fuzz target for the push-frame decoder: a hostile server controls every byte of a text frame.
// Whatever arrives, decoding must neither crash nor throw, and the state must absorb the events.
// Built as a libFuzzer target with clang (-DKELVIX_FUZZ=ON), and replayed by frame_fuzz_test.cpp
// in the ordinary test run through fuzz_push_frame.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/dxtrade/broker_events.h"
#include "core/dxtrade/frame.h"

namespace kelvix::dxtrade {

int fuzz_push_frame(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto frame = parse_atmosphere_frame(text);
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
