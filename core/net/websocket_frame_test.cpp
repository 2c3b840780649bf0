/*
 * Checks the frame codec against hand-built byte strings. It covers header lengths and masking on
 * encode, every decode outcome over a table of server inputs, fragment assembly around control
 * frames and the message cap, and Close payload parsing with the accept value. Each table test
 * loops over its cases and streams the case's size or length into failure messages to tell the
 * cases apart.
 */
#include "core/net/websocket_frame.h"

#include <gtest/gtest.h>

namespace kelvix::net::ws {
namespace {

// Builds a byte string from integers, so the tables can mix byte values and characters.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int x : b) s.push_back(static_cast<char>(x));
    return s;
}

TEST(WsFrameCodec, EncodeLengthsAndMask) {
    const std::array<uint8_t, 4> mask{0x11, 0x22, 0x33, 0x44};
    struct Case {
        std::size_t len;
        std::string header;  // through the mask key
    };
    // The lengths sit on both sides of each boundary: 126 switches to a 16-bit length and 65536 to
    // a 64-bit one. 65536 is 0x10000, written as the bytes 0, 0, 0, 0, 0, 1, 0, 0.
    const Case cases[] = {
        {0, bytes({0x81, 0x80, 0x11, 0x22, 0x33, 0x44})},
        {125, bytes({0x81, 0x80 | 125, 0x11, 0x22, 0x33, 0x44})},
        {126, bytes({0x81, 0x80 | 126, 0x00, 0x7E, 0x11, 0x22, 0x33, 0x44})},
        {65535, bytes({0x81, 0x80 | 126, 0xFF, 0xFF, 0x11, 0x22, 0x33, 0x44})},
        {65536, bytes({0x81, 0x80 | 127, 0, 0, 0, 0, 0, 1, 0, 0, 0x11, 0x22, 0x33, 0x44})},
    };
    for (const auto& c : cases) {
        std::string payload(c.len, 'a');
        std::string f = encode_frame(Opcode::Text, payload, mask);
        ASSERT_EQ(f.size(), c.header.size() + c.len) << c.len;
        EXPECT_EQ(f.substr(0, c.header.size()), c.header) << c.len;
        for (std::size_t i = 0; i < c.len; ++i)
            ASSERT_EQ(static_cast<uint8_t>(f[c.header.size() + i]), 'a' ^ mask[i % 4]) << c.len << " at " << i;
    }
    // 0x89 is FIN with opcode Ping; without FIN, a Binary frame's first byte is just 0x02.
    EXPECT_EQ(static_cast<uint8_t>(encode_frame(Opcode::Ping, "", mask, true)[0]), 0x89);
    EXPECT_EQ(static_cast<uint8_t>(encode_frame(Opcode::Binary, "", mask, false)[0]), 0x02);
}

TEST(WsFrameCodec, DecodeServerFrames) {
    struct Case {
        std::string in;
        int outcome;  // 0 need more, 1 frame, 2 protocol error, 3 capacity error
        std::size_t consumed = 0;
        std::string payload = {};
    };
    // 0x0100 announces 256 bytes, so the frame uses 4 + 256 = 260 bytes.
    std::string len16 = bytes({0x82, 126, 0x01, 0x00}) + std::string(256, 'x');
    // This frame uses 10 header bytes plus 65536 of payload, so 65546 in all.
    std::string len64 = bytes({0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}) + std::string(65536, 'y');
    // A whole frame followed by more bytes reports only its own length, as with the trailing 'Z'.
    // Truncation at each header stage must ask for more. 0x01000001 is 16777217, one over the
    // 16777216 cap. The last length has its top bit clear, so it passes the protocol check and is
    // refused by capacity.
    const Case cases[] = {
        {"", 0},
        {bytes({0x81}), 0},
        {bytes({0x81, 0x03, 'a', 'b'}), 0},
        {bytes({0x81, 0x03, 'a', 'b', 'c', 'Z'}), 1, 5, "abc"},
        {bytes({0x82, 126, 0x01}), 0},
        {len16, 1, 260, std::string(256, 'x')},
        {len16.substr(0, 100), 0},
        {bytes({0x82, 127, 0, 0, 0, 0, 0}), 0},
        {len64, 1, 65546, std::string(65536, 'y')},
        {bytes({0xC1, 0x00}), 2},                   // RSV1 without an extension
        {bytes({0x83, 0x00}), 2},                   // opcode 3 is reserved
        {bytes({0x8B, 0x00}), 2},                   // opcode 0xB is reserved
        {bytes({0x81, 0x81, 1, 2, 3, 4, 'a'}), 2},  // masked by the server
        {bytes({0x09, 0x00}), 2},                   // fragmented ping
        {bytes({0x89, 126, 0x00, 126}), 2},         // ping over 125 bytes
        {bytes({0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0}), 2},
        // 16 MiB + 1 announced: refused from the header alone, before anything is allocated.
        {bytes({0x82, 127, 0, 0, 0, 0, 0x01, 0x00, 0x00, 0x01}), 3},
        {bytes({0x82, 127, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), 3},
    };
    for (const auto& c : cases) {
        auto d = decode_frame(c.in);
        // Only a Decoded maps to 1; an error starts as 0 here and is set on the next line to 2 or
        // 3 by its kind.
        int got = std::holds_alternative<std::monostate>(d) ? 0 : std::holds_alternative<Decoded>(d) ? 1 : 0;
        if (auto* e = std::get_if<FrameError>(&d)) got = e->kind == FrameError::Kind::Protocol ? 2 : 3;
        EXPECT_EQ(got, c.outcome) << c.in.size() << " bytes";
        if (auto* f = std::get_if<Decoded>(&d)) {
            EXPECT_EQ(f->consumed, c.consumed);
            EXPECT_EQ(f->frame.payload, c.payload);
        }
    }
}

TEST(WsFrameCodec, AssemblesFragmentsAroundControlFrames) {
    MessageAssembler a;
    auto push = [&](bool fin, Opcode op, std::string p) { return a.push(Frame{fin, op, std::move(p)}); };
    // The first fragment starts a Text message and yields nothing.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(push(false, Opcode::Text, "he")));
    // A ping between the fragments comes back at once and leaves the pending message intact.
    auto ping = push(true, Opcode::Ping, "x");
    ASSERT_TRUE(std::holds_alternative<MessageAssembler::Complete>(ping));
    EXPECT_EQ(std::get<MessageAssembler::Complete>(ping).opcode, Opcode::Ping);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(push(false, Opcode::Continuation, "ll")));
    // The last continuation yields the joined payload with the first fragment's opcode.
    auto done = push(true, Opcode::Continuation, "o");
    ASSERT_TRUE(std::holds_alternative<MessageAssembler::Complete>(done));
    EXPECT_EQ(std::get<MessageAssembler::Complete>(done).payload, "hello");
    EXPECT_EQ(std::get<MessageAssembler::Complete>(done).opcode, Opcode::Text);

    // A continuation with nothing to continue, and a new message in the middle of one.
    EXPECT_TRUE(std::holds_alternative<FrameError>(MessageAssembler().push(Frame{true, Opcode::Continuation, "x"})));
    // A Binary message is left pending, so a new Text frame must be refused.
    MessageAssembler b;
    b.push(Frame{false, Opcode::Binary, "a"});
    EXPECT_TRUE(std::holds_alternative<FrameError>(b.push(Frame{true, Opcode::Text, "b"})));

    // The message cap counts all fragments.
    MessageAssembler c;
    // Two halves of 8388608 bytes total exactly 16777216, which the cap still allows because it
    // refuses only a larger total; the one extra byte crosses it.
    std::string half(kMaxMessageSize / 2, 'z');
    c.push(Frame{false, Opcode::Binary, half});
    c.push(Frame{false, Opcode::Continuation, half});
    auto over = c.push(Frame{true, Opcode::Continuation, "!"});
    ASSERT_TRUE(std::holds_alternative<FrameError>(over));
    EXPECT_EQ(std::get<FrameError>(over).kind, FrameError::Kind::Capacity);
}

TEST(WsFrameCodec, ClosePayloadsAndAcceptKey) {
    struct Case {
        std::string payload;
        bool ok;
        std::optional<uint16_t> code;
        std::string reason;
    };
    // 0x03E8 is 1000 and 0x0FA0 is 4000. 999 and 5000 fall outside the allowed ranges, and the
    // trailing 0xFF makes the last reason invalid UTF-8.
    const Case cases[] = {
        {"", true, std::nullopt, ""},
        {bytes({0x03}), false, std::nullopt, ""},
        {bytes({0x03, 0xE8}) + "bye", true, 1000, "bye"},
        {bytes({0x0F, 0xA0}), true, 4000, ""},
        {bytes({0x03, 0xED}), false, std::nullopt, ""},  // 1005 must not be sent
        {bytes({0x03, 0xEE}), false, std::nullopt, ""},  // 1006 neither
        {bytes({0x03, 0xE7}), false, std::nullopt, ""},  // 999
        {bytes({0x13, 0x88}), false, std::nullopt, ""},  // 5000
        {bytes({0x03, 0xE8, 0xFF}), false, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto r = parse_close_payload(c.payload);
        // Only the success cases go on to compare code and reason; an empty payload succeeds with
        // no CloseFrame at all.
        ASSERT_EQ(!std::holds_alternative<FrameError>(r), c.ok) << c.payload.size();
        if (!c.ok) continue;
        const auto& f = std::get<std::optional<CloseFrame>>(r);
        EXPECT_EQ(f.has_value(), c.code.has_value());
        if (f) {
            EXPECT_EQ(f->code, *c.code);
            EXPECT_EQ(f->reason, c.reason);
        }
    }
    // The code 1000 is written big-endian as 0x03, 0xE8, ahead of the reason bytes.
    EXPECT_EQ(close_payload_bytes(CloseFrame{1000, "bye"}), bytes({0x03, 0xE8}) + "bye");
    // The worked example of RFC 6455, section 1.3.
    EXPECT_EQ(accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
}  // namespace kelvix::net::ws
