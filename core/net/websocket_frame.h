// The RFC 6455 frame layer of our WebSocket client: encoding client frames (always masked) and
// decoding server frames from a byte buffer that may hold a partial frame. Pure: no I/O.
//
// Threat model: the server may be hostile. Every length is checked against the caps before any
// allocation follows it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kelvix::net::ws {

inline constexpr std::size_t kMaxFrameSize = 16u << 20;
inline constexpr std::size_t kMaxMessageSize = 16u << 20;

enum class Opcode : uint8_t { Continuation = 0x0, Text = 0x1, Binary = 0x2, Close = 0x8, Ping = 0x9, Pong = 0xA };

inline bool is_control(Opcode op) { return (static_cast<uint8_t>(op) & 0x8) != 0; }

struct Frame {
    bool fin = true;
    Opcode opcode = Opcode::Text;
    std::string payload;  // unmasked
};

// A client frame: FIN/opcode byte, length (7, 16 or 64 bit), the mask key, the masked payload.
std::string encode_frame(Opcode opcode, std::string_view payload, std::array<uint8_t, 4> mask, bool fin = true);

// What the codec refuses.
struct FrameError {
    enum class Kind { Protocol, Capacity };
    Kind kind;
    std::string text;
};

// One frame from the front of `buffer`: the frame and the bytes it used, nothing when the buffer
// holds only part of a frame (read more and call again), or the error that ends the connection.
struct Decoded {
    Frame frame;
    std::size_t consumed = 0;
};
std::variant<std::monostate, Decoded, FrameError> decode_frame(std::string_view buffer);

// Joins data frames into messages: fragments in order, control frames allowed between them,
// the message-size cap, the UTF-8 check of text (done by the caller when the message is whole).
class MessageAssembler {
public:
    // A complete data message (opcode Text or Binary), a control frame handed through, nothing
    // while fragments are pending, or an error.
    struct Complete {
        Opcode opcode;
        std::string payload;
    };
    std::variant<std::monostate, Complete, FrameError> push(Frame&& frame);

private:
    std::optional<Opcode> pending_;
    std::string data_;
};

// A Close frame's payload: nothing (no payload), or the code and reason. Refuses a 1-byte
// payload, a code that may not be sent on the wire and a reason that is not UTF-8.
struct CloseFrame {
    uint16_t code = 1000;
    std::string reason;
};
std::variant<std::optional<CloseFrame>, FrameError> parse_close_payload(std::string_view payload);
std::string close_payload_bytes(const CloseFrame& c);

// The accept value the server must answer to `key`: base64(SHA-1(key + RFC 6455 GUID)).
std::string accept_key(std::string_view key);
// Standard base64 with padding.
std::string base64(const uint8_t* data, std::size_t n);

}  // namespace kelvix::net::ws
