// Fuzz target for the wire log's rendering: a hostile server controls every byte of a body, a
// header value and a Set-Cookie line. Whatever arrives, the rendered log line must stay one line
// of valid UTF-8 without raw control characters, bounded in size, and nothing may crash or throw.
// Built as a libFuzzer target with clang (-DKELVIX_FUZZ=ON), replayed by wire_log_fuzz_test.cpp.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/dxtrade/auth.h"
#include "core/net/wire_log.h"
#include "core/text/json_util.h"

namespace kelvix::dxtrade {

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

void check_line(std::string_view line) {
    require(is_valid_utf8(line));
    for (unsigned char c : line) require(c >= 0x20 && c != 0x7f);
    // At most 16384 escaped bytes, each written as at most ten (\u{10ffff}), plus the frame.
    require(line.size() <= net::wire::kPayloadLimit * 10 + 4096);
}

// Whether `token` still stands in the masked text. It is looked for only in the page's own text
// that lies between the masks: a short token may be part of the mask itself (the "k" of
// "<masked>"), and a mask may meet the page's text around it to spell the token anew.
bool left_unmasked(std::string_view masked, std::string_view token) {
    std::size_t from = 0;
    for (;;) {
        const std::size_t mask = masked.find(net::wire::kMasked, from);
        const std::string_view piece = masked.substr(from, mask == std::string_view::npos ? mask : mask - from);
        if (piece.find(token) != std::string_view::npos) return true;
        if (mask == std::string_view::npos) return false;
        from = mask + net::wire::kMasked.size();
    }
}

}  // namespace

int fuzz_wire_log(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    check_line(net::wire::render_payload(bytes));
    if (is_valid_utf8(bytes)) check_line(net::wire::quote_text(bytes));
    check_line(net::wire::http_tx_line("POST", "u", {{"Cookie", std::string(bytes)}, {"X", std::string(bytes)}},
                                       std::string(bytes)));
    check_line(net::wire::http_rx_line(200, {{"set-cookie", std::string(bytes)}}, bytes, csrf_body_secrets));
    check_line(net::wire::ws_line("rx", "Text", bytes));
    // The token is cut out of the page exactly, and masking never leaves it behind.
    std::string token = scrape_csrf_token(bytes);
    require(token.find('"') == std::string::npos);
    if (!token.empty()) require(!left_unmasked(net::wire::mask_response_body(bytes, csrf_body_secrets), token));
    CookieJar jar;
    jar.merge_set_cookie_header(bytes);
    for (const auto& [name, value] : jar.cookies()) {
        require(name.find('=') == std::string::npos);
        require(value.find(';') == std::string::npos);
    }
    return 0;
}

}  // namespace kelvix::dxtrade

#ifdef KELVIX_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return kelvix::dxtrade::fuzz_wire_log(data, size);
}
#endif
