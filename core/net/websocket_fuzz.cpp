// Random-input driver for the WebSocket client: a hostile server answers the upgrade correctly
// and then sends the input bytes as its whole stream (frames or not), then drops the TCP
// connection. The client must read until it fails, never crash, hang past its time-outs or
// allocate after an unchecked length. Built as a libFuzzer target with clang (-DKELVIX_FUZZ=ON),
// and replayed by websocket_fuzz_test.cpp in the ordinary test run.
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/net/websocket.h"
#include "tests/fake_ws/raw_ws_server.h"

namespace {

std::mutex g_mu;
std::string g_input;

kelvix::testing::RawWsServer& server() {
    static auto* srv = new kelvix::testing::RawWsServer(
        [](kelvix::testing::WsPeer& p) {
            std::string req = p.read_request();
            if (req.empty()) return;
            std::string input;
            {
                std::lock_guard lk(g_mu);
                input = g_input;
            }
            p.accept(req, input);
            // End of our stream at once (a FIN), but keep reading what the client answers (pongs,
            // close replies) until it closes its side.
            ::shutdown(p.fd, SHUT_WR);
            p.wait_eof(std::chrono::milliseconds(500));
        },
        std::nullopt, 1 << 30, std::chrono::seconds(24 * 3600), true);
    return *srv;
}

}  // namespace

namespace kelvix::net {

int fuzz_websocket_stream(const uint8_t* data, size_t size) {
    using namespace kelvix::net::ws;
    auto& srv = server();
    {
        std::lock_guard lk(g_mu);
        g_input.assign(reinterpret_cast<const char*>(data), size);
    }
    auto c = WebSocket::connect(UpgradeRequest{srv.url(), {{"Host", "fuzz"}, {"Sec-WebSocket-Key", generate_key()}}});
    if (!c) return 0;
    WebSocket& ws = c->first;
    ws.set_read_timeout(std::chrono::milliseconds(200));
    for (int i = 0; i < 10000; ++i) {
        auto m = ws.read();
        if (!m) {
            if (m.error().is_timeout()) break;
            if (m.error().kind == WsError::Kind::AlreadyClosed) break;
            continue;  // ConnectionClosed after a Close: the next read says AlreadyClosed
        }
        if (i % 7 == 0) (void)ws.send(Message::text("tick"));
    }
    (void)ws.close();
    return 0;
}

}  // namespace kelvix::net

#ifdef KELVIX_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return kelvix::net::fuzz_websocket_stream(data, size);
}
#endif
