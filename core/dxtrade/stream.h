// The stream thread of a DXtrade session: it owns the push channel after connect, turns every
// frame into broker events for the UI thread, answers pings, sends a Tick on every quiet read
// time-out and keeps the "[ws/diag]" statistics. It never reconnects.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/model/broker.h"
#include "core/net/websocket.h"

namespace kelvix::dxtrade {

// Receive statistics of one stream thread.
struct SessionStats {
    using Clock = std::chrono::steady_clock;

    // At most this many distinct message types are counted by name; later ones count together
    // under kOtherTypes.
    static constexpr std::size_t kMaxTypeCounts = 64;
    static constexpr std::string_view kOtherTypes = "other";

    std::array<uint64_t, 6> gaps{};  // <1 s, 1-5, 5-15, 15-30, 30-60, >=60 s
    std::unordered_map<std::string, uint64_t> type_counts;
    uint64_t msgs = 0;
    uint64_t bytes = 0;
    uint64_t pings = 0;
    Clock::time_point session_start = Clock::now();
    std::optional<Clock::time_point> last_recv;
    std::optional<Clock::time_point> last_send;

    void record_recv(const std::optional<std::string>& key, uint64_t byte_count, Clock::time_point now = Clock::now());
    int64_t session_age_secs(Clock::time_point now = Clock::now()) const;
    // The statistics line without the log's time stamp.
    std::string dump_line(std::string_view label, Clock::time_point now = Clock::now()) const;
    void dump(std::string_view label) const;
};

struct StreamOptions {
    std::chrono::milliseconds read_timeout{5000};
    std::chrono::seconds periodic{30};
};

// The thread body; returns when the channel closes or fails, or the receiver is gone.
void stream(net::ws::WebSocket socket, Sender<BrokerEvent> tx, StreamOptions options = {});

class DxTradeStreamer : public BrokerStreamer {
public:
    explicit DxTradeStreamer(net::ws::WebSocket socket, StreamOptions options = {});
    // Never fails.
    Result<StreamStart> start() override;

private:
    net::ws::WebSocket socket_;
    StreamOptions options_;
    bool started_ = false;
};

}  // namespace kelvix::dxtrade
