/*
 * Renders values in the debug notation: quoted and escaped texts, numbers, Some/None optionals,
 * lists and maps. Every text, map keys and values included, goes through text(). text() first
 * repairs the input to valid UTF-8, then escapes it code point by code point through
 * append_quoted_escape. Maps print in their own iteration order through text_map.
 */
#include "core/log/debug_notation.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/log/escape.h"
#include "core/text/json_util.h"

namespace kelvix::notation {

namespace {

template <class M>
std::string text_map(const M& m) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : m) {
        if (!first) out += ", ";
        first = false;
        out += text(k);
        out += ": ";
        out += text(v);
    }
    out += '}';
    return out;
}

}  // namespace

std::string text(std::string_view raw) {
    // Invalid UTF-8 is repaired first, so decode_utf8 below always sees well-formed sequences; the
    // tests expect a lone 0xFF to come out as U+FFFD.
    const std::string s = to_valid_utf8(raw);
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (size_t i = 0; i < s.size();) {
        auto [cp, len] = decode_utf8(s, i);  // s is valid UTF-8
        // When append_quoted_escape writes no escape, the code point's original bytes are copied,
        // so é stays as C3 A9.
        if (!debug::append_quoted_escape(out, cp)) out.append(s, i, len);
        i += len;
    }
    out += '"';
    return out;
}

std::string number(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    const double a = std::fabs(v);
    // Outside [1e-4, 1e16), zero excepted, the scientific text from to_chars is rewritten by
    // dropping the exponent's '+' and leading zeros while keeping at least one digit. So "1e-05"
    // becomes "1e-5", and "1.25e+300" becomes "1.25e300".
    if (a != 0 && (a >= 1e16 || a < 1e-4)) {
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
        std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
        size_t e = s.find('e');
        std::string out(s.substr(0, e));
        std::string_view es = s.substr(e + 1);
        bool neg = !es.empty() && es[0] == '-';
        if (!es.empty() && (es[0] == '+' || es[0] == '-')) es.remove_prefix(1);
        while (es.size() > 1 && es[0] == '0') es.remove_prefix(1);
        out += 'e';
        if (neg) out += '-';
        out += es;
        return out;
    }
    return json_number(v);  // same decimal form in this range, "-0.0" included
}

std::string number(int64_t v) { return std::to_string(v); }
std::string boolean(bool v) { return v ? "true" : "false"; }

std::string opt(const std::optional<std::string>& v) { return v ? "Some(" + text(*v) + ")" : "None"; }
std::string opt(const std::optional<double>& v) { return v ? "Some(" + number(*v) + ")" : "None"; }
std::string opt(const std::optional<int64_t>& v) { return v ? "Some(" + number(*v) + ")" : "None"; }
std::string opt(const std::optional<bool>& v) { return v ? "Some(" + boolean(*v) + ")" : "None"; }

std::string list(const std::vector<std::string>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        out += text(v[i]);
    }
    out += ']';
    return out;
}

std::string map(const std::unordered_map<std::string, std::string>& m) { return text_map(m); }
std::string map(const std::map<std::string, std::string>& m) { return text_map(m); }

std::string map(const std::map<std::string, std::map<std::string, std::string>>& m) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, inner] : m) {
        if (!first) out += ", ";
        first = false;
        out += text(k);
        out += ": ";
        out += text_map(inner);
    }
    out += '}';
    return out;
}

std::string opt(const std::optional<std::unordered_map<std::string, std::string>>& v) {
    return v ? "Some(" + map(*v) + ")" : "None";
}

}  // namespace kelvix::notation
