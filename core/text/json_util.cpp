#include "core/text/json_util.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

namespace kelvix {

namespace {

// Shortest round-trip digits of a finite, non-zero |v| and the decimal exponent of the last digit:
// v = digits * 10^exp.
void shortest_digits(double v, std::string& digits, int& exp) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, static_cast<size_t>(r.ptr - buf));  // d[.ddd]e[+-]xx
    size_t e = s.find('e');
    std::string_view mant = s.substr(0, e);
    int e10 = 0;
    std::string_view es = s.substr(e + 1);
    if (!es.empty() && es[0] == '+') es.remove_prefix(1);
    std::from_chars(es.data(), es.data() + es.size(), e10);
    digits.clear();
    for (char c : mant)
        if (c != '.') digits += c;
    exp = e10 - static_cast<int>(digits.size()) + 1;
}

void append_exp(std::string& out, int e) {
    out += 'e';
    out += std::to_string(e);
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

void append_json_number(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    if (v == 0) {
        out += std::signbit(v) ? "-0.0" : "0.0";
        return;
    }
    if (v < 0) out += '-';
    // Whole figures (quantities, most prices' legs) are most of an order's numbers: their digits
    // are the integer's, written as the general rule below would write them.
    if (const double a = std::fabs(v); a < 1e15 && a == std::trunc(a)) {
        char buf[24];
        out.append(buf, std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(a)).ptr);
        out += ".0";
        return;
    }
    std::string d;
    int k = 0;
    shortest_digits(std::fabs(v), d, k);
    const int len = static_cast<int>(d.size());
    const int kk = len + k;  // 10^(kk-1) <= |v| < 10^kk
    if (k >= 0 && kk <= 16) {
        out += d;
        out.append(static_cast<size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out.append(d, 0, static_cast<size_t>(kk));
        out += '.';
        out.append(d, static_cast<size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-kk), '0');
        out += d;
    } else {
        out += d[0];
        if (len > 1) {
            out += '.';
            out.append(d, 1);
        }
        append_exp(out, kk - 1);
    }
}

std::string json_number(double v) {
    std::string s;
    append_json_number(s, v);
    return s;
}

std::string json_number(int64_t v) { return std::to_string(v); }
std::string json_number(uint64_t v) { return std::to_string(v); }

void append_json_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t i = 0, n = s.size();
    while (i < n) {
        // Runs of printable ASCII (nearly all of a broker's texts) go in with one append.
        size_t run = i;
        while (run < n && p[run] >= 0x20 && p[run] < 0x80 && p[run] != '"' && p[run] != '\\') ++run;
        if (run != i) {
            out.append(s.data() + i, run - i);
            i = run;
            if (i == n) break;
        }
        unsigned char c = p[i];
        if (c >= 0x80) {
            if (size_t l = decode_utf8(s, i).len) {
                out.append(s.data() + i, l);
                i += l;
            } else {
                out += kReplacement;
                i += invalid_utf8_length(s, i);
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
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
