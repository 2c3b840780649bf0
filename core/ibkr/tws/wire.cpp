/*
 * Encodes and decodes the TWS API wire format: the opening handshake, big-endian length prefixes,
 * NUL-terminated text fields and the number texts inside them. Outgoing messages are built field
 * by field in a FieldWriter, whose frame() adds the length prefix or returns the first recorded
 * bad field. Incoming bytes collect in a FrameBuffer until next() can cut out a whole payload.
 * split_message then separates the message id, and a FieldReader walks the body's fields in order.
 * The reader's ok() turns false for good once a read runs past the end or fails to parse.
 */
#include "core/ibkr/tws/wire.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/text/utf8.h"

namespace kelvix::tws {

std::string handshake_bytes() {
    // The NUL is appended as a char, since a string built from a literal would end at it.
    std::string out = std::string("API", 3) + '\0';
    std::string range = fmt::format("v{}..{}", kMinServerVersion, kMaxServerVersion);
    // For the range text "v100..176" the prefix is 00 00 00 09; it counts the text only, not the
    // prefix itself.
    put_u32be(out, static_cast<uint32_t>(range.size()));
    out += range;
    return out;
}

void put_u32be(std::string& out, uint32_t v) {
    // Most significant byte first: 0x01020304 goes out as 01 02 03 04.
    out.push_back(static_cast<char>((v >> 24) & 0xFF));
    out.push_back(static_cast<char>((v >> 16) & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
}

uint32_t get_u32be(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

std::string format_shortest(double v) {
    // Plain digits where IB's own client writes them (Python's repr: decimal exponents -4..15),
    // so an order of 100000 shares goes out as "100000", not as the shorter "1e+05".
    const double a = std::fabs(v);
    // Zero and magnitudes in [1e-4, 1e16) take fixed notation, while infinities, NaN and all other
    // values, kUnsetDouble included, take scientific. Without a precision, to_chars gives the
    // shortest text that reads back to the same double in either form.
    const bool plain = std::isfinite(v) && (a == 0 || (a >= 1e-4 && a < 1e16));
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, plain ? std::chars_format::fixed : std::chars_format::scientific);
    return std::string(buf, r.ptr);
}

std::string format_double(double v) {
    std::string s = format_shortest(v);
    // Only a finite whole number in fixed form lacks both '.' and 'e', so 5 becomes "5.0", while
    // "10.5", "1e+20" and the NaN or infinity texts stay as they are.
    if (std::isfinite(v) && s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

FieldWriter& FieldWriter::str(std::string_view s) {
    for (unsigned char c : s) {
        // Any control byte, DEL, or byte of a multi-byte UTF-8 sequence fails the check; only the
        // first bad field's message is kept.
        if (c < 0x20 || c > 0x7E) {
            if (!bad_) bad_ = fmt::format("invalid character in field \"{}\": only printable ASCII can be sent", s);
            break;
        }
    }
    // A bad field is still appended, so later fields stay in place; frame() refuses the whole
    // message instead.
    payload_.append(s);
    payload_.push_back('\0');
    return *this;
}

FieldWriter& FieldWriter::i(int64_t v) {
    // 24 bytes holds the longest int64 text, the 20 characters of INT64_MIN.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return str(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

FieldWriter& FieldWriter::binary_id(uint32_t id) {
    put_u32be(payload_, id);
    return *this;
}

FieldWriter& FieldWriter::dbl(double v) { return str(format_double(v)); }
FieldWriter& FieldWriter::decimal(double v) { return str(format_shortest(v)); }
FieldWriter& FieldWriter::dbl_or_empty(std::optional<double> v) { return v ? dbl(*v) : empty(); }
FieldWriter& FieldWriter::unset_dbl() { return str(format_shortest(kUnsetDouble)); }

Result<std::string> FieldWriter::frame() const {
    if (bad_) return failure(Error::Kind::InvalidArgument, *bad_);
    // The limit applies to the payload alone; the 4 prefix bytes are not counted.
    if (payload_.size() > kMaxFrameLength) return failure(Error::Kind::InvalidArgument, "message too long");
    std::string out;
    out.reserve(payload_.size() + 4);
    put_u32be(out, static_cast<uint32_t>(payload_.size()));
    out += payload_;
    return out;
}

FieldReader::FieldReader(std::string_view payload) {
    size_t start = 0;
    // Each NUL ends a field, so a trailing NUL adds no empty field. "a\0b\0" gives ["a", "b"],
    // "a\0\0" gives ["a", ""], and an empty payload gives none.
    while (start < payload.size()) {
        size_t nul = payload.find('\0', start);
        if (nul == std::string_view::npos) {
            // A last field without its NUL: take it rather than lose it.
            fields_.push_back(payload.substr(start));
            break;
        }
        fields_.push_back(payload.substr(start, nul - start));
        start = nul + 1;
    }
}

std::string_view FieldReader::raw() {
    // Reading past the last field returns an empty view and clears ok_, which nothing sets back,
    // so a caller can read a whole message and check ok() once.
    if (pos_ >= fields_.size()) {
        ok_ = false;
        return {};
    }
    return fields_[pos_++];
}

void FieldReader::skip(size_t n) {
    for (size_t k = 0; k < n; ++k) raw();
}

std::string FieldReader::str() { return to_utf8(raw()); }
std::string FieldReader::unescaped() { return unescape_java(to_utf8(raw())); }

int64_t FieldReader::i64() {
    std::string_view f = raw();
    // An empty field is 0 without clearing ok_; text that is not a whole integer returns 0 and
    // clears it.
    if (f.empty()) return 0;
    auto v = parse_int(f);
    if (!v) {
        ok_ = false;
        return 0;
    }
    return *v;
}

int32_t FieldReader::i32() {
    int64_t v = i64();
    // Range-checked through i64, so "2147483648" reads as 0 with ok() false instead of wrapping.
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
        ok_ = false;
        return 0;
    }
    return static_cast<int32_t>(v);
}

std::optional<double> FieldReader::opt_dbl() {
    std::string_view f = raw();
    if (f.empty()) return std::nullopt;
    auto v = parse_double(f);
    if (!v) {
        ok_ = false;
        return std::nullopt;
    }
    if (*v == kUnsetDouble) return std::nullopt;
    return v;
}

double FieldReader::dbl() {
    std::string_view f = raw();
    // Unlike opt_dbl, an empty field here is 0.0, and the unset sentinel comes back as its own
    // value.
    if (f.empty()) return 0.0;
    auto v = parse_double(f);
    if (!v) {
        ok_ = false;
        return 0.0;
    }
    return *v;
}

double FieldReader::decimal() {
    std::string_view f = raw();
    // Empty, the texts of INT32_MAX (kUnsetInt) and INT64_MAX, and kUnsetDouble all read as NaN,
    // so callers test a single value for unset.
    if (f.empty() || f == "2147483647" || f == "9223372036854775807") return std::nan("");
    auto v = parse_double(f);
    if (!v) {
        ok_ = false;
        return std::nan("");
    }
    if (*v == kUnsetDouble) return std::nan("");
    return *v;
}

std::optional<double> parse_double(std::string_view s) {
    if (s.empty()) return std::nullopt;
    // Java writes infinities as words; from_chars takes "inf"/"infinity" in any case.
    std::string_view body = s;
    bool neg = false;
    // The sign is taken off first so the word "Infinity" can be matched alone; "-Infinity" becomes
    // negative infinity.
    if (body.front() == '-') {
        neg = true;
        body.remove_prefix(1);
    } else if (body.front() == '+') {
        body.remove_prefix(1);
    }
    if (body == "Infinity")
        return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    // A second sign, as in "--1", or a lone sign is rejected here; from_chars would otherwise
    // accept the inner '-'.
    if (body.empty() || body.front() == '-' || body.front() == '+') return std::nullopt;
    double v = 0;
    auto r = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
    // Rejects partial numbers such as "1.5x", leading blanks, and out-of-range texts like "1e999",
    // for which from_chars reports an error.
    if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return std::nullopt;
    return neg ? -v : v;
}

std::optional<int64_t> parse_int(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int64_t v = 0;
    // from_chars takes no '+' or blanks for integers, so "+5" and " 5" fail, as does any value
    // outside int64.
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

namespace {

std::optional<uint32_t> hex4(std::string_view s, size_t at) {
    // Matches only a full escape at position at: a backslash, 'u' and exactly four hex digits, all
    // inside s.
    if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return std::nullopt;
    uint32_t v = 0;
    auto r = std::from_chars(s.data() + at + 2, s.data() + at + 6, v, 16);
    if (r.ec != std::errc() || r.ptr != s.data() + at + 6) return std::nullopt;
    return v;
}

}  // namespace

std::string to_utf8(std::string_view s) {
    // Text that fails UTF-8 validation is re-read byte by byte as Latin-1. Byte 0xE9 becomes C3
    // A9, hence the doubled reserve.
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() * 2);
    for (unsigned char c : s) append_utf8(out, c);
    return out;
}

std::string unescape_java(std::string_view s) {
    if (s.find("\\u") == std::string_view::npos) return std::string(s);
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        auto cp = hex4(s, i);
        if (!cp) {
            // A backslash that does not start a full escape is copied as an ordinary byte.
            out.push_back(s[i++]);
            continue;
        }
        uint32_t v = *cp;
        size_t used = 6;
        if (v >= 0xD800 && v <= 0xDBFF) {
            auto lo = hex4(s, i + 6);
            if (lo && *lo >= 0xDC00 && *lo <= 0xDFFF) {
                v = 0x10000 + ((v - 0xD800) << 10) + (*lo - 0xDC00);
                used = 12;
            } else {
                // A high surrogate without a low partner becomes U+FFFD and consumes only its own
                // 6 characters, so whatever follows is read on its own.
                v = 0xFFFD;
            }
        } else if (v >= 0xDC00 && v <= 0xDFFF) {
            v = 0xFFFD;
        }
        append_utf8(out, v);
        i += used;
    }
    return out;
}

void FrameBuffer::append(const char* data, size_t n) {
    // Before appending, the consumed prefix is erased, but only once it is at least half the
    // buffer, so consumed bytes do not pile up and each erase frees at least half.
    if (off_ > 0 && off_ >= buf_.size() / 2) {
        buf_.erase(0, off_);
        off_ = 0;
    }
    buf_.append(data, n);
}

Result<std::optional<std::string>> FrameBuffer::next() {
    if (buffered() < 4) return std::optional<std::string>();
    uint32_t len = get_u32be(reinterpret_cast<const unsigned char*>(buf_.data() + off_));
    // The length is checked before any allocation. off_ is not advanced, so every later call
    // returns the same error.
    if (len > kMaxFrameLength)
        return failure(Error::Kind::Io, fmt::format("bad frame from TWS: length {} exceeds the limit", len));
    // An incomplete frame leaves off_ unchanged, so the header is read again once more bytes
    // arrive.
    if (buffered() < 4 + size_t{len}) return std::optional<std::string>();
    std::string payload = buf_.substr(off_ + 4, len);
    off_ += 4 + size_t{len};
    return std::optional<std::string>(std::move(payload));
}

std::optional<Message> split_message(std::string_view payload, int server_version) {
    Message m;
    if (server_version >= kBinaryMsgIdVersion) {
        if (payload.size() < 4) return std::nullopt;
        uint32_t id = get_u32be(reinterpret_cast<const unsigned char*>(payload.data()));
        // Ids above INT32_MAX cannot be held in m.id and count as unreadable.
        if (id > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
        m.id = static_cast<int32_t>(id);
        // Ids above kProtobufIdOffset mark protobuf bodies: 204 becomes id 4 with protobuf set,
        // while 200 itself stays a text id.
        if (m.id > kProtobufIdOffset) {
            m.id -= kProtobufIdOffset;
            m.protobuf = true;
        }
        // body views the caller's payload, which must outlive the Message.
        m.body = payload.substr(4);
        return m;
    }
    size_t nul = payload.find('\0');
    // Without a NUL the whole payload is the id text, and the body is empty.
    std::string_view id_text = payload.substr(0, nul);
    auto id = parse_int(id_text);
    // Negative ids and values outside int32 count as unreadable, as non-numeric text does.
    if (!id || *id < 0 || *id > std::numeric_limits<int32_t>::max()) return std::nullopt;
    m.id = static_cast<int32_t>(*id);
    m.body = nul == std::string_view::npos ? std::string_view{} : payload.substr(nul + 1);
    return m;
}

}  // namespace kelvix::tws
