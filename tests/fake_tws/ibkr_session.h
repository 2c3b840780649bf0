// Test helpers for the back end: scripted TWS sessions, a standard-error capture, event waits.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/model/broker.h"
#include "core/config/config.h"
#include "tests/fake_tws/fake_tws.h"

namespace kelvix::ibkr::testing {

using namespace std::chrono_literals;

// Redirects file descriptor 2 into a file while alive; text() reads what was written so far.
class StderrCapture {
public:
    StderrCapture() {
        char tmpl[] = "/tmp/ibkr_stderr_XXXXXX";
        int fd = ::mkstemp(tmpl);
        path_ = tmpl;
        saved_ = ::dup(2);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrCapture() {
        ::dup2(saved_, 2);
        ::close(saved_);
        ::unlink(path_.c_str());
    }
    std::string text() const {
        std::ifstream in(path_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool wait_for(const std::string& part, std::chrono::milliseconds timeout = 3s) const {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (text().find(part) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

private:
    std::string path_;
    int saved_ = -1;
};

inline Config config_for(const kelvix::testing::FakeTws& fake, std::optional<std::string> account = std::nullopt) {
    Config c;
    c.broker.broker_type = BrokerType::Ibkr;
    c.broker.gateway_address = fake.address();
    c.account.id = std::move(account);
    return c;
}

// The next event of type T (others skipped) within the time-out.
template <class T>
std::optional<T> next_event(Receiver<BrokerEvent>& rx, std::chrono::milliseconds timeout = 3s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto ev = rx.recv_for(left);
        if (!ev) return std::nullopt;
        if (auto* v = std::get_if<T>(&*ev)) return *v;
    }
}

// Waits until every sender is gone.
inline bool channel_closes(Receiver<BrokerEvent>& rx, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        BrokerEvent ev;
        if (rx.try_recv(ev) == RecvStatus::Closed) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

}  // namespace kelvix::ibkr::testing

namespace kelvix::ibkr::testing {

// An open order as TWS 173..176 sends it (the captured layout), for one stock order.
inline std::string open_order_line(int id, const std::string& symbol, const std::string& action,
                                   const std::string& type, const std::string& lmt, const std::string& tif,
                                   const std::string& account, const std::string& status) {
    return "5|" + std::to_string(id) + "|265598|" + symbol + "|STK||0|?||SMART|USD|" + symbol + "|NMS|" + action +
           "|10|" + type + "|" + lmt + "|0.0|" + tif + "||" + account +
           "||0||2001|600745657|0|0|0||600745656.0/DU1234567/100||||||||||0||-1|0||||||2147483647|0|0|0||3|0|0||0|0||0|"
           "None||0||||?|0|0||0|0||||||0|0|0|2147483647|2147483647|||0||IB|0|0||0|0|" +
           status + "|";
}

// A rule for session_script: TWS lists no open orders, so order ids start at its next valid id.
inline const char* const kNoOpenOrders = R"({"when": "16", "reply": ["53|1|"]})";

// The order id in a place_order reply ("Order 9 submitted").
inline std::string submitted_id(const std::string& reply) {
    const std::string head = "Order ", tail = " submitted";
    if (reply.rfind(head, 0) != 0 || reply.size() < head.size() + tail.size()) return "";
    return reply.substr(head.size(), reply.size() - head.size() - tail.size());
}

// A TWS with two paper accounts and answers for the snapshot fetches. `rules_first` (JSON rule
// objects, comma-separated) are tried before the standard ones.
inline std::string session_script(const std::string& rules_first = "", const std::string& accounts = "DU111,DU222,",
                                  int server_version = 176) {
    std::string oo = open_order_line(8, "AAPL", "SELL", "LMT", "189.25", "GTC", "DU111", "Submitted");
    std::string rules = rules_first.empty() ? "" : rules_first + ",";
    rules += R"({"when": "17", "reply": ["15|1|)" + accounts + R"(|"]},
      {"when": "61", "reply": ["61|3|DU111|265598|AAPL|STK||0.0|||NASDAQ|USD|AAPL|NMS|100|10.5|",
                               "61|3|DU111|76792991|TSLA|STK||0.0|||NASDAQ|USD|TSLA|NMS|-100|10.5|",
                               "61|3|DU222|265598|AAPL|STK||0.0|||NASDAQ|USD|AAPL|NMS|5|1|",
                               "61|3|DU111|1|ZERO|STK||0.0|||NASDAQ|USD|ZERO|NMS|0|3|", "62|1|"]},
      {"when": "16", "reply": ["3|8|Submitted|2|8|189.0|600745657|0|189.0|2001||0|", ")" +
             oo + R"(", "53|1|"]},
      {"when": "62", "reply": ["63|1|{2}|DU111|NetLiquidation|100000.00|USD|", "63|1|{2}|DU111|NetLiquidation|100500.5|EUR|",
                               "63|1|{2}|DU111|AccountType|INDIVIDUAL||", "63|1|{2}|DU111|BuyingPower| 5|USD|",
                               "63|1|{2}|DU222|AvailableFunds|7|USD|", "63|1|{2}|DU111|AvailableFunds|25000|USD|",
                               "63|1|{2}|DU111|UnrealizedPnL|1.7976931348623157E308|USD|", "64|1|{2}|"]})";
    return "{\"server_version\": " + std::to_string(server_version) + ", \"lifetime\": 60, \"on_start\": [\"15|1|" +
           accounts + "|\", \"9|1|1|\", \"4|2|-1|2104|Market data farm connection is OK:usfarm||\"], \"rules\": [" +
           rules + "]}";
}

}  // namespace kelvix::ibkr::testing
