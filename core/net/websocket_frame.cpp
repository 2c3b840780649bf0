/*
 * Turns client frames into wire bytes and server bytes back into frames, then joins data frames
 * into messages and handles Close payloads and the handshake accept value. The caller passes its
 * receive buffer to decode_frame, which asks for more bytes, yields one frame with the count of
 * bytes to drop, or fails. Each frame it yields goes to MessageAssembler::push, whose fragment
 * state persists between calls. Close payloads are checked by parse_close_payload, and accept_key
 * runs base64 over a SHA-1 digest.
 */
#include "core/net/websocket_frame.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fmt/format.h>

#include "core/text/json_util.h"

namespace kelvix::net::ws {

std::string encode_frame(Opcode opcode, std::string_view payload, std::array<uint8_t, 4> mask, bool fin) {
    std::string out;
    // 14 is the largest header: 2 bytes, 8 bytes of extended length and 4 bytes of mask key.
    out.reserve(payload.size() + 14);
    out.push_back(static_cast<char>((fin ? 0x80 : 0x00) | static_cast<uint8_t>(opcode)));
    const std::size_t n = payload.size();
    if (n < 126) {
        // 0x80 is the mask bit, set on every client frame; a length under 126 fits in the 7
        // remaining bits.
        out.push_back(static_cast<char>(0x80 | n));
    } else if (n <= 0xFFFF) {
        // 126 marks a 16-bit big-endian length: a 300-byte payload goes out as 0xFE, 0x01, 0x2C.
        out.push_back(static_cast<char>(0x80 | 126));
        out.push_back(static_cast<char>((n >> 8) & 0xFF));
        out.push_back(static_cast<char>(n & 0xFF));
    } else {
        // 127 marks a 64-bit big-endian length, written most significant byte first.
        out.push_back(static_cast<char>(0x80 | 127));
        for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xFF));
    }
    for (uint8_t m : mask) out.push_back(static_cast<char>(m));
    std::size_t start = out.size();
    out.append(payload);
    // The mask key repeats every 4 bytes: payload byte 5 is XORed with mask[1].
    for (std::size_t i = 0; i < n; ++i) out[start + i] = static_cast<char>(out[start + i] ^ mask[i & 3]);
    return out;
}

std::variant<std::monostate, Decoded, FrameError> decode_frame(std::string_view b) {
    auto byte = [&](std::size_t i) { return static_cast<uint8_t>(b[i]); };
    // Fewer than 2 bytes cannot hold even the shortest header, so more must be read.
    if (b.size() < 2) return std::monostate{};
    const uint8_t b0 = byte(0), b1 = byte(1);
    // 0x70 covers RSV1 to RSV3; no extension is negotiated, so any of them set is refused.
    if (b0 & 0x70) return FrameError{FrameError::Kind::Protocol, "Reserved bits are non-zero"};
    const uint8_t op = b0 & 0x0F;
    if (op != 0x0 && op != 0x1 && op != 0x2 && op != 0x8 && op != 0x9 && op != 0xA)
        return FrameError{FrameError::Kind::Protocol, fmt::format("Encountered invalid opcode: {}", op)};
    const bool fin = (b0 & 0x80) != 0;
    const Opcode opcode = static_cast<Opcode>(op);
    // A server never masks its frames.
    if (b1 & 0x80) return FrameError{FrameError::Kind::Protocol, "Received a masked frame from server"};
    std::size_t header = 2;
    uint64_t len = b1 & 0x7F;
    if (len == 126) {
        // Each extended length waits until all of its bytes have arrived before it is read.
        if (b.size() < 4) return std::monostate{};
        len = (uint64_t{byte(2)} << 8) | byte(3);
        header = 4;
    } else if (len == 127) {
        if (b.size() < 10) return std::monostate{};
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | byte(2 + static_cast<std::size_t>(i));
        if (len >> 63) return FrameError{FrameError::Kind::Protocol, "Frame length has the most significant bit set"};
        header = 10;
    }
    if (is_control(opcode)) {
        if (!fin) return FrameError{FrameError::Kind::Protocol, "Fragmented control frame"};
        if (len > 125)
            return FrameError{FrameError::Kind::Protocol, "Control frame too big (payload must be 125 bytes or less)"};
    }
    // The cap applies to the announced length before the payload arrives, so a huge length fails
    // at once instead of making the caller keep buffering.
    if (len > kMaxFrameSize)
        return FrameError{FrameError::Kind::Capacity, fmt::format("Message too long: {} > {}", len, kMaxFrameSize)};
    // The earlier checks guarantee the buffer holds at least `header` bytes, so this subtraction
    // cannot wrap.
    if (b.size() - header < len) return std::monostate{};
    Decoded d;
    d.frame.fin = fin;
    d.frame.opcode = opcode;
    d.frame.payload.assign(b.substr(header, static_cast<std::size_t>(len)));
    // Bytes after `consumed` belong to the next frame and stay with the caller.
    d.consumed = header + static_cast<std::size_t>(len);
    return d;
}

std::variant<std::monostate, MessageAssembler::Complete, FrameError> MessageAssembler::push(Frame&& f) {
    // Control frames leave pending_ and data_ untouched, so they may arrive between the fragments
    // of a message.
    if (is_control(f.opcode)) return Complete{f.opcode, std::move(f.payload)};
    if (f.opcode == Opcode::Continuation) {
        if (!pending_) return FrameError{FrameError::Kind::Protocol, "Continue frame but nothing to continue"};
        // Only appended fragments are counted here; the first fragment is bounded by
        // decode_frame's frame cap.
        if (data_.size() + f.payload.size() > kMaxMessageSize)
            return FrameError{
                FrameError::Kind::Capacity,
                fmt::format("Message too long: {} > {}", data_.size() + f.payload.size(), kMaxMessageSize)};
        data_.append(f.payload);
        if (!f.fin) return std::monostate{};
        // The finished message takes the opcode of its first fragment.
        Complete c{*pending_, std::move(data_)};
        pending_.reset();
        data_.clear();
        return c;
    }
    if (pending_)
        return FrameError{FrameError::Kind::Protocol,
                          "Received a new data frame while a fragmented message is pending"};
    // An unfragmented data frame is complete at once and never touches the stored state.
    if (f.fin) return Complete{f.opcode, std::move(f.payload)};
    pending_ = f.opcode;
    data_ = std::move(f.payload);
    return std::monostate{};
}

std::variant<std::optional<CloseFrame>, FrameError> parse_close_payload(std::string_view p) {
    if (p.empty()) return std::optional<CloseFrame>{};
    if (p.size() == 1) return FrameError{FrameError::Kind::Protocol, "Invalid close sequence"};
    // The code is big-endian: bytes 0x03, 0xE8 give 1000.
    uint16_t code = static_cast<uint16_t>((static_cast<uint8_t>(p[0]) << 8) | static_cast<uint8_t>(p[1]));
    // Codes that must never appear in a Close frame (RFC 6455 7.4.1), and the unassigned ranges.
    bool allowed = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
    // Refused: anything below 1000, 1004 to 1006, 1015 to 2999, and anything above 4999.
    if (!allowed) return FrameError{FrameError::Kind::Protocol, fmt::format("Invalid close code: {}", code)};
    std::string_view reason = p.substr(2);
    if (!is_valid_utf8(reason)) return FrameError{FrameError::Kind::Protocol, "Close reason is not valid UTF-8"};
    return std::optional<CloseFrame>(CloseFrame{code, std::string(reason)});
}

std::string close_payload_bytes(const CloseFrame& c) {
    std::string out;
    out.push_back(static_cast<char>(c.code >> 8));
    out.push_back(static_cast<char>(c.code & 0xFF));
    out += c.reason;
    return out;
}

std::string base64(const uint8_t* data, std::size_t n) {
    // Four characters for each started 3-byte group: 20 bytes give 4 * 7 = 28 characters.
    std::string out(4 * ((n + 2) / 3), '\0');
    int w = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
    // EVP_EncodeBlock returns the count of characters it wrote, excluding its terminating NUL.
    out.resize(static_cast<std::size_t>(w));
    return out;
}

std::string accept_key(std::string_view key) {
    std::string s(key);
    // The fixed GUID is appended to the key exactly as sent, with no decoding of the key.
    s += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), digest);
    // The 20-byte SHA-1 digest encodes to a 28-character accept value.
    return base64(digest, sizeof digest);
}

}  // namespace kelvix::net::ws
