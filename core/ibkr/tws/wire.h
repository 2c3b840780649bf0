// TWS API wire format: the handshake frame, length-prefixed frames of NUL-terminated fields, and
// the locale-independent number texts both directions use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ibkr/tws/error.h"

namespace kelvix::tws {

// The range this client announces; every layout below is written for it.
inline constexpr int kMinServerVersion = 100;
inline constexpr int kMaxServerVersion = 176;
// From this negotiated version on, payloads start with a 4-byte binary message id (protobuf
// payloads use id + kProtobufIdOffset). Outside the announced range, kept so the framing can move.
inline constexpr int kBinaryMsgIdVersion = 201;
inline constexpr int32_t kProtobufIdOffset = 200;
// TWS's own clients refuse frames above this; a longer length means a broken or hostile peer.
inline constexpr uint32_t kMaxFrameLength = 0xFFFFFF;

inline constexpr int32_t kUnsetInt = 2147483647;
inline constexpr double kUnsetDouble = 1.7976931348623157e308;

// "API\0", then the length-prefixed "v100..176".
std::string handshake_bytes();

// Big-endian 4-byte length prefix.
void put_u32be(std::string& out, uint32_t v);
uint32_t get_u32be(const unsigned char* p);

// Builds one outgoing message: fields, each followed by NUL. Texts are checked as printable
// ASCII, because TWS misreads anything else and a NUL would shift every later field.
class FieldWriter {
public:
    FieldWriter& str(std::string_view s);
    FieldWriter& i(int64_t v);
    // Python-client form: integral values keep a ".0" ("0.0"), others the shortest round trip.
    FieldWriter& dbl(double v);
    // Quantities: the shortest round-trip text ("100", "10.5").
    FieldWriter& decimal(double v);
    // An optional double: empty field when absent.
    FieldWriter& dbl_or_empty(std::optional<double> v);
    // The unset sentinel as TWS accepts it.
    FieldWriter& unset_dbl();
    FieldWriter& boolean(bool b) { return i(b ? 1 : 0); }
    // The 4-byte binary message id that replaces the decimal id field from kBinaryMsgIdVersion.
    FieldWriter& binary_id(uint32_t id);
    FieldWriter& empty() { return str({}); }

    // The payload with its length prefix, or the first bad field.
    Result<std::string> frame() const;
    // The payload alone (tests, fuzzing).
    const std::string& payload() const { return payload_; }

private:
    std::string payload_;
    std::optional<std::string> bad_;
};

// Number texts out, independent of the C locale: the shortest round trip, in plain digits for
// decimal exponents -4..15 and in scientific form beyond (the unset sentinel).
std::string format_double(double v);
std::string format_shortest(double v);

// One incoming message: the payload split into fields. A known message with too few fields
// stops at the first missing one (ok() turns false) instead of reading past the frame.
class FieldReader {
public:
    explicit FieldReader(std::string_view payload);

    bool at_end() const { return pos_ >= fields_.size(); }
    size_t remaining() const { return pos_ < fields_.size() ? fields_.size() - pos_ : 0; }
    bool ok() const { return ok_; }

    std::string_view raw();
    // Text as UTF-8: bytes that are not valid UTF-8 are read as Latin-1.
    std::string str();
    // Text that TWS may escape as Java \uXXXX (error texts, long names, descriptions).
    std::string unescaped();
    // Empty reads as 0.
    int64_t i64();
    int32_t i32();
    bool boolean() { return i64() != 0; }
    // Empty reads as 0; the unset sentinel and empty-as-unset fields read as absent.
    std::optional<double> opt_dbl();
    double dbl();
    // Decimal quantities: empty and every unset form read as NaN.
    double decimal();
    void skip(size_t n = 1);

private:
    std::vector<std::string_view> fields_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// Parsing helpers shared with the back end. All reject surrounding blanks and partial numbers.
std::optional<double> parse_double(std::string_view s);
std::optional<int64_t> parse_int(std::string_view s);
// Java-style \uXXXX escapes to UTF-8 (surrogate pairs joined); other text unchanged.
std::string unescape_java(std::string_view s);
// Valid UTF-8 stays; anything else is taken as Latin-1.
std::string to_utf8(std::string_view s);

// Splits a byte stream into frame payloads. Bytes are kept until a frame is whole, so a short
// read never loses anything; a length above kMaxFrameLength is an error before any allocation.
class FrameBuffer {
public:
    void append(const char* data, size_t n);
    // The next whole payload, nullopt when more bytes are needed, or the error of a bad length
    // (after which the stream cannot be trusted).
    Result<std::optional<std::string>> next();
    size_t buffered() const { return buf_.size() - off_; }

private:
    std::string buf_;
    size_t off_ = 0;
};

// A payload split into its message id and body, for text and (later) binary-id framing.
struct Message {
    int32_t id = 0;
    bool protobuf = false;
    std::string_view body;  // text: fields after the id; protobuf: the serialized message
};
// nullopt when the payload has no readable id.
std::optional<Message> split_message(std::string_view payload, int server_version);

}  // namespace kelvix::tws
