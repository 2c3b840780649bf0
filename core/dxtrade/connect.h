// Connecting to a DXtrade platform: login, push channel, account selection, the session.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "core/model/broker.h"
#include "core/config/config.h"
#include "core/dxtrade/push_channel.h"
#include "core/dxtrade/stream.h"

namespace kelvix::dxtrade {

Result<BrokerSession> connect(const Config& config);

// The fixed waits of the sequence and where the login comes from, as the session uses them; tests
// shorten the waits and hand in a login without a secret store.
struct ConnectTuning {
    HandshakeOptions handshake;
    std::chrono::milliseconds switch_pause{2000};   // after the account-switch request
    std::chrono::milliseconds drain{2000};          // window for the pushes that follow the switch
    std::chrono::milliseconds drain_read{500};      // read time-out inside that window
    std::chrono::milliseconds settings_pause{500};  // after the stock-route settings message
    std::chrono::milliseconds http_timeout{30000};
    // (user name, password); empty: config::load_credentials().
    std::function<Result<std::pair<std::string, std::string>>()> credentials;
    StreamOptions stream;
};

Result<BrokerSession> connect(const Config& config, const ConnectTuning& tuning);

}  // namespace kelvix::dxtrade
