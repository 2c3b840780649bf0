/*
 * Writes JSON text by hand so that numbers and strings always take one fixed form.
 * write_json_number turns a double into shortest round-trip digits, then picks decimal or exponent
 * notation from the digit count and decimal exponent. json_string_into escapes a string into
 * either a growing std::string or room the caller made, through the two sink types. append_json
 * walks an nlohmann tree recursively and sends floats, strings and object keys through these same
 * writers.
 */
#include "core/text/json_util.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

namespace kelvix {

namespace {

// Shortest round-trip digits of a finite, non-zero |v| (at most 17) and the decimal exponent of
// the last digit: v = digits * 10^exp. Gives the number of digits.
int shortest_digits(double v, char* digits, int& exp) {
    char buf[64];
    // With no precision given, to_chars in scientific form writes the shortest digits that read
    // back as v, e.g. 123456.789 gives "1.23456789e+05".
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, static_cast<size_t>(r.ptr - buf));  // d[.ddd]e[+-]xx
    size_t e = s.find('e');
    std::string_view mant = s.substr(0, e);
    int e10 = 0;
    std::string_view es = s.substr(e + 1);
    // from_chars does not accept a leading '+', so it is dropped here; a '-' it parses itself.
    if (!es.empty() && es[0] == '+') es.remove_prefix(1);
    std::from_chars(es.data(), es.data() + es.size(), e10);
    int len = 0;
    for (char c : mant)
        if (c != '.') digits[len++] = c;
    // Trace: digits "123456789" (len 9) with e10 = 5 give exp = 5 - 9 + 1 = -3, i.e. 123456789 *
    // 10^-3.
    exp = e10 - len + 1;
    return len;
}

// Copies a string literal without its terminating NUL and returns the new end; the output is never
// NUL-terminated.
template <size_t N>
char* put(char* p, const char (&text)[N]) {
    std::memcpy(p, text, N - 1);
    return p + N - 1;
}
char* put(char* p, const char* text, size_t n) {
    std::memcpy(p, text, n);
    return p + n;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Where a JSON string's bytes go: a growing string, or room made beforehand.
struct StringSink {
    std::string& out;
    void add(const char* s, size_t n) { out.append(s, n); }
    void add(char c) { out += c; }
};
// Writes with no bound check, so the caller must size the room by json_string_room: n control
// bytes take 6 n bytes, plus the two quotes.
struct RoomSink {
    char* p;
    void add(const char* s, size_t n) { p = put(p, s, n); }
    void add(char c) { *p++ = c; }
};

template <class Sink>
void json_string_into(Sink& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.add('"');
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t i = 0, n = s.size();
    while (i < n) {
        // Runs of printable ASCII (nearly all of a broker's texts) go in with one append.
        size_t run = i;
        while (run < n && p[run] >= 0x20 && p[run] < 0x80 && p[run] != '"' && p[run] != '\\') ++run;
        if (run != i) {
            out.add(s.data() + i, run - i);
            i = run;
            if (i == n) break;
        }
        unsigned char c = p[i];
        // A sequence that decode_utf8 accepts is copied unchanged; otherwise one replacement
        // stands for the invalid_utf8_length bytes skipped, which the tests show is one per byte
        // for overlong forms but one for a truncated sequence.
        if (c >= 0x80) {
            if (size_t l = decode_utf8(s, i).len) {
                out.add(s.data() + i, l);
                i += l;
            } else {
                out.add(kReplacement.data(), kReplacement.size());
                i += invalid_utf8_length(s, i);
            }
            continue;
        }
        switch (c) {
            case '"': out.add("\\\"", 2); break;
            case '\\': out.add("\\\\", 2); break;
            case '\b': out.add("\\b", 2); break;
            case '\f': out.add("\\f", 2); break;
            case '\n': out.add("\\n", 2); break;
            case '\r': out.add("\\r", 2); break;
            case '\t': out.add("\\t", 2); break;
            default:
                if (c < 0x20) {
                    const char esc[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
                    out.add(esc, sizeof esc);
                } else {
                    out.add(static_cast<char>(c));
                }
        }
        ++i;
    }
    out.add('"');
}

}  // namespace

char* write_json_number(char* p, double v) {
    if (!std::isfinite(v)) return put(p, "null");
    // Zero is handled before the digit work, since shortest_digits needs a non-zero value; signbit
    // keeps -0.0 distinct.
    if (v == 0) return std::signbit(v) ? put(p, "-0.0") : put(p, "0.0");
    if (v < 0) *p++ = '-';
    const double a = std::fabs(v);
    // Whole figures (quantities, most prices' legs) are most of an order's numbers: their digits
    // are the integer's, written as the general rule below would write them.
    if (a < 1e15 && a == std::trunc(a)) return put(std::to_chars(p, p + 24, static_cast<int64_t>(a)).ptr, ".0");
    char d[24];
    int k = 0;
    const int len = shortest_digits(a, d, k);
    const int kk = len + k;  // 10^(kk-1) <= |v| < 10^kk
    // Whole numbers from 1e15 up to below 1e16: the digits, then k zeros. 9007199254740992 has len
    // 16, k 0 and kk 16.
    if (k >= 0 && kk <= 16) {
        p = put(p, d, static_cast<size_t>(len));
        std::memset(p, '0', static_cast<size_t>(k));
        return put(p + k, ".0");
    }
    // The point falls inside the digits: 123456.789 has len 9, k -3 and kk 6, giving "123456" '.'
    // "789".
    if (kk > 0 && kk <= 16) {
        p = put(p, d, static_cast<size_t>(kk));
        *p++ = '.';
        return put(p, d + kk, static_cast<size_t>(len - kk));
    }
    // From 1e-5 up to below 1, -kk zeros follow "0.". 1.234e-5 has digits 1234, k -8 and kk -4,
    // giving "0.00001234"; 1e-6 has kk -5 and falls through.
    if (kk > -5 && kk <= 0) {
        p = put(p, "0.");
        std::memset(p, '0', static_cast<size_t>(-kk));
        return put(p - kk, d, static_cast<size_t>(len));
    }
    *p++ = d[0];
    if (len > 1) {
        *p++ = '.';
        p = put(p, d + 1, static_cast<size_t>(len - 1));
    }
    *p++ = 'e';
    return std::to_chars(p, p + 8, kk - 1).ptr;
}

void append_json_number(std::string& out, double v) {
    char buf[kMaxJsonNumber];
    out.append(buf, write_json_number(buf, v));
}

std::string json_number(double v) {
    std::string s;
    append_json_number(s, v);
    return s;
}

// Integers go through std::to_string, so they never get ".0" or an exponent.
std::string json_number(int64_t v) { return std::to_string(v); }
std::string json_number(uint64_t v) { return std::to_string(v); }

void append_json_string(std::string& out, std::string_view s) {
    StringSink sink{out};
    json_string_into(sink, s);
}

char* write_json_string(char* p, std::string_view s) {
    RoomSink sink{p};
    json_string_into(sink, s);
    return sink.p;
}

std::string json_string(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    append_json_string(out, s);
    return out;
}

void append_json(std::string& out, const nlohmann::json& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
        case T::null:
        case T::discarded: out += "null"; return;
        case T::boolean: out += v.get_ref<const bool&>() ? "true" : "false"; return;
        case T::number_integer: out += std::to_string(v.get_ref<const int64_t&>()); return;
        case T::number_unsigned: out += std::to_string(v.get_ref<const uint64_t&>()); return;
        case T::number_float: append_json_number(out, v.get_ref<const double&>()); return;
        case T::string: append_json_string(out, v.get_ref<const std::string&>()); return;
        case T::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ',';
                first = false;
                append_json(out, e);
            }
            out += ']';
            return;
        }
        case T::object: {
            out += '{';
            bool first = true;
            // Each key also goes through append_json_string, so invalid UTF-8 in a key is replaced
            // as well.
            for (const auto& [k, e] : v.items()) {
                if (!first) out += ',';
                first = false;
                append_json_string(out, k);
                out += ':';
                append_json(out, e);
            }
            out += '}';
            return;
        }
        case T::binary: {
            // Never produced by the parser; written as the byte array it holds.
            out += '[';
            bool first = true;
            for (auto b : v.get_binary()) {
                if (!first) out += ',';
                first = false;
                // Each byte is written as its unsigned decimal value, 0..255.
                out += std::to_string(static_cast<unsigned>(b));
            }
            out += ']';
            return;
        }
    }
}

std::string dump_json(const nlohmann::json& v) {
    std::string out;
    append_json(out, v);
    return out;
}

}  // namespace kelvix
