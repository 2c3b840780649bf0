/*
 * Writes values in TOML notation for the configuration saver. string escapes quotes, backslashes
 * and control bytes and copies every other byte unchanged. floating rewrites fmt's shortest
 * round-trip output into positional notation that always has a decimal point.
 */
#include "core/config/toml_write.h"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace kelvix::toml_text {

std::string string(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{:04X}", c);
                else out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

std::string floating(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    // fmt's "{}" gives the shortest round-trip digits but switches to exponent notation for
    // large and small magnitudes; spell those out positionally.
    std::string s = fmt::format("{}", d);
    size_t e = s.find('e');
    if (e == std::string::npos) {
        // fmt prints a whole number without a point, so 100 becomes 100.0.
        if (s.find('.') == std::string::npos) s += ".0";
        return s;
    }
    std::string_view sign;
    std::string mantissa = s.substr(0, e);
    if (!mantissa.empty() && mantissa[0] == '-') {
        sign = "-";
        mantissa.erase(0, 1);
    }
    // atoi takes the exponent's sign, so "1e+20" gives 20 and "1.5e-07" gives -7.
    int exp = std::atoi(s.c_str() + e + 1);
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits += c;
    // The decimal point sits after the first mantissa digit, moved by the exponent.
    int point = 1 + exp;
    std::string out(sign);
    // For 1.5e-07, digits is 15 and point is −6, giving 0.00000015. For 1e+20, digits is 1 and
    // point is 21, giving 1, then twenty zeros, then .0.
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-point), '0');
        out += digits;
    } else if (static_cast<size_t>(point) >= digits.size()) {
        out += digits;
        out.append(static_cast<size_t>(point) - digits.size(), '0');
        out += ".0";
    } else {
        out += digits.substr(0, static_cast<size_t>(point));
        out += '.';
        out += digits.substr(static_cast<size_t>(point));
    }
    return out;
}

}  // namespace kelvix::toml_text
