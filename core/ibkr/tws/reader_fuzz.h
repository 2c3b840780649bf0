// Random-input driver for the TWS message reader: frames split at random points and mutated
// messages of every kind, read at several server versions. Shared by the standalone driver
// (reader_fuzz.cpp) and its bounded replay in the test suite.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/ibkr/tws/messages.h"
#include "core/ibkr/tws/wire.h"

namespace kelvix::tws::fuzz {

// Feeds `bytes` through the frame splitter in chunks chosen by `rng` and decodes every payload.
// Returns the number of payloads read; any crash, sanitizer report or hang is the finding.
inline size_t read_stream(std::string_view bytes, std::mt19937_64& rng) {
    FrameBuffer frames;
    size_t count = 0, at = 0;
    while (at < bytes.size()) {
        size_t n = std::min<size_t>(bytes.size() - at, 1 + rng() % 64);
        frames.append(bytes.data() + at, n);
        at += n;
        for (;;) {
            auto p = frames.next();
            if (!p) return count;  // a bad length ends the stream, as the reader drops the connection
            if (!*p) break;
            ++count;
            (void)decode_server_hello(**p);
            for (int sv : {100, 130, 145, 164, 176, 201}) (void)decode(**p, sv);
        }
    }
    return count;
}

inline const std::vector<std::string>& seeds() {
    static const std::vector<std::string> s = {
        "176|20260815 09:30:00 US/Eastern|",
        "15|1|DU1234567,DU7654321,|",
        "9|1|1|",
        "4|2|-1|2104|Market data farm connection is OK:usfarm||",
        "4|2|9|201|Order rejected - reason:\\u00fc \\ud83d||",
        "63|1|9001|DU1234567|NetLiquidation|100000.00|USD|",
        "64|1|9001|",
        "61|3|DU1234567|76792991|TSLA|STK||0.0|||NASDAQ|USD|TSLA|NMS|500|196.77|",
        "62|1|",
        "94|9002|-125.5|300.25|0.0|",
        "94|9002|1.7976931348623157E308|1.7976931348623157E308|1.7976931348623157E308|",
        "79|9003|2|265598|AAPL|STK|NASDAQ|USD|2|OPT|WAR|APPLE INC||38708077|AAPL|STK|MEXI|MXN|0|APPLE INC||",
        "53|1|",
        "3|8|Cancelled|0|10|0|600745657|0|0|2001||0|",
        "52|1|9004|",
        "11|-1|5|265598|AAPL|STK||0.0|||IEX|USD|AAPL|NMS|0000e0d5.67fe667b.01.01|20250415  19:38:31|DU1234567|",
        "59|1|00025b46.63f8f39c.01.01|1.0|USD|1.7976931348623157E308|1.7976931348623157E308|||",
        "5|5|265598|AAPL|STK||0|?||SMART|USD|AAPL|NMS|BUY|100|MKT|0.0|0.0|DAY||DU1234567||0||100|600745656|0|0|0||"
        "600745656.0/DU1234567/100||||||||||0||-1|0||||||2147483647|0|0|0||3|0|0||0|0||0|None||0||||?|0|0||0|0||||||0|0|"
        "0|2147483647|2147483647|||0||IB|0|0||0|0|PreSubmitted|",
        "10|9001|TSLA|STK||0||SMART|USD|TSLA|NMS|NMS|76792991|0.01||LMT|SMART|1|0|TESLA INC|NASDAQ|||||US/Eastern|"
        "a;b|c|||1|ISIN|US88160R1014|1|||26||COMMON|1|1|100||",
    };
    return s;
}

inline std::string mutate(std::string msg, std::mt19937_64& rng) {
    static const char* pieces[] = {"",
                                   "-1",
                                   "2147483647",
                                   "9223372036854775807",
                                   "99999999999999999999",
                                   "1.7976931348623157E308",
                                   "Infinity",
                                   "nan",
                                   "None",
                                   "\\u",
                                   "\\ud800",
                                   "\xff\xfe",
                                   "1e400",
                                   "-0",
                                   "3000000000"};
    int rounds = 1 + static_cast<int>(rng() % 4);
    for (int r = 0; r < rounds; ++r) {
        if (msg.empty()) msg = "4|";
        size_t pos = rng() % msg.size();
        switch (rng() % 6) {
            case 0: msg[pos] = static_cast<char>(rng()); break;
            case 1: msg.insert(pos, 1, '|'); break;
            case 2: msg.erase(pos, 1 + rng() % 8); break;
            case 3: {
                // Replace one field with a hostile value.
                size_t start = msg.rfind('|', pos);
                start = start == std::string::npos ? 0 : start + 1;
                size_t end = msg.find('|', start);
                if (end == std::string::npos) end = msg.size();
                msg.replace(start, end - start, pieces[rng() % std::size(pieces)]);
                break;
            }
            case 4: msg = msg.substr(0, pos); break;
            case 5: msg += msg.substr(pos); break;
        }
    }
    return msg;
}

// One random stream: a few framed messages, some mutated, sometimes a broken length.
inline std::string random_stream(std::mt19937_64& rng) {
    std::string out;
    int n = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < n; ++k) {
        std::string m = seeds()[rng() % seeds().size()];
        if (rng() % 4 != 0) m = mutate(std::move(m), rng);
        for (char& c : m)
            if (c == '|') c = '\0';
        uint32_t len = static_cast<uint32_t>(m.size());
        if (rng() % 50 == 0) len = static_cast<uint32_t>(rng());
        put_u32be(out, len);
        out += m;
    }
    if (rng() % 8 == 0) out.resize(rng() % (out.size() + 1));
    return out;
}

}  // namespace kelvix::tws::fuzz
