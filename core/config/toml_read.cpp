/*
 * Builds the failure values of the typed TOML reader and renders them as text. fail_at records a
 * reason together with the position of the node or region at fault. The read_* functions check one
 * node's type (and, for integers, its range) and fail through wrong_type, whose reason names what
 * was found. report turns a failure and the source text into the caret report. detail::before and
 * detail::bad_length serve read_record, which orders table fields by position and checks array
 * lengths.
 */
#include "core/config/toml_read.h"

#include <limits>

#include <fmt/format.h>

#include "core/log/debug.h"
#include "core/config/toml_write.h"
#include "core/text/utf8.h"

namespace kelvix::toml_read {

std::unexpected<ReadFail> fail_at(const toml::source_region& r, std::string reason) {
    ReadFail f;
    f.reason = std::move(reason);
    // A region whose begin line is 0 gets no position. report then prints only the reason and, if
    // set, the key path.
    if (r.begin.line > 0) f.where = r;
    return std::unexpected<ReadFail>(std::move(f));
}

std::unexpected<ReadFail> fail_at(const toml::node& n, std::string reason) {
    return fail_at(n.source(), std::move(reason));
}

namespace {

// Lines count from 1. A line past the end gives an empty view, and a trailing carriage return is
// dropped so CRLF files print like LF ones.
std::string_view nth_line(std::string_view text, size_t line) {
    size_t start = 0;
    for (size_t i = 1; i < line; ++i) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) return {};
        start = nl + 1;
    }
    size_t end = text.find('\n', start);
    std::string_view l = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return l;
}

// Quotes and backslashes are escaped with a backslash inside the added quotes, then the whole text
// passes through debug::escape_control before it goes into a reason.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return debug::escape_control(out);
}

}  // namespace

std::string report(std::string_view text, const ReadFail& f) {
    if (!f.where) {
        std::string out = f.reason + "\n";
        if (!f.key_path.empty()) out += "in `" + f.key_path + "`\n";
        return out;
    }
    const toml::source_region& r = *f.where;
    size_t line = r.begin.line;
    // Column 0 is read as column 1, so the column − 1 arithmetic below never goes below zero.
    size_t column = r.begin.column == 0 ? 1 : r.begin.column;
    std::string_view content = nth_line(text, line);
    size_t line_chars = utf8_char_count(content);
    // Take `broker_type = "IBKR"` (20 characters) at column 15: rest is 20 − 14 = 6. A same-line
    // region ending at column 21 asks for 21 − 15 = 6 carets. The count is then capped at rest and
    // raised to at least 1.
    size_t rest = line_chars >= column ? line_chars - (column - 1) : 0;
    size_t carets = rest;
    if (r.end.line == r.begin.line && r.end.column > r.begin.column) carets = r.end.column - r.begin.column;
    if (carets > rest) carets = rest;
    if (carets == 0) carets = 1;

    std::string number = std::to_string(line);
    std::string gutter(number.size() + 1, ' ');
    std::string out = fmt::format("TOML parse error at line {}, column {}\n", line, column);
    out += gutter + "|\n";
    out += number + " | ";
    out += content;
    out += '\n';
    // Tabs before the item stay tabs, so the carets line up under it in a terminal.
    out += gutter + "| ";
    size_t seen = 0;
    // Counts characters, not bytes: UTF-8 continuation bytes are skipped, so one padding character
    // goes out per character before the column.
    for (size_t i = 0; i < content.size() && seen + 1 < column; ++i) {
        unsigned char c = static_cast<unsigned char>(content[i]);
        if ((c & 0xC0) == 0x80) continue;
        out += c == '\t' ? '\t' : ' ';
        ++seen;
    }
    // Pads with spaces when the column lies past the end of the text on that line.
    out.append(column - 1 - seen, ' ');
    out += std::string(carets, '^') + "\n";
    out += f.reason;
    out += '\n';
    return out;
}

std::string found_kind(const toml::node& n) {
    switch (n.type()) {
        case toml::node_type::string: return "string " + quoted(n.as_string()->get());
        case toml::node_type::integer: return fmt::format("integer `{}`", n.as_integer()->get());
        case toml::node_type::floating_point:
            return "floating point `" + toml_text::floating(n.as_floating_point()->get()) + "`";
        case toml::node_type::boolean: return n.as_boolean()->get() ? "boolean `true`" : "boolean `false`";
        case toml::node_type::array: return "sequence";
        case toml::node_type::table: return "map";
        // Dates, times and date-times all fall to the default and read as datetime here, unlike
        // type_name, which tells them apart.
        default: return "datetime";
    }
}

std::string_view type_name(const toml::node& n) {
    switch (n.type()) {
        case toml::node_type::string: return "string";
        case toml::node_type::integer: return "integer";
        case toml::node_type::floating_point: return "float";
        case toml::node_type::boolean: return "boolean";
        case toml::node_type::array: return "array";
        case toml::node_type::table: return "table";
        case toml::node_type::date: return "date";
        case toml::node_type::time: return "time";
        default: return "datetime";
    }
}

namespace {
std::unexpected<ReadFail> wrong_type(const toml::node& n, std::string_view expected) {
    return fail_at(n, "invalid type: " + found_kind(n) + ", expected " + std::string(expected));
}
}  // namespace

Read<std::string> read_string(const toml::node& n) {
    if (auto s = n.as_string()) return s->get();
    return wrong_type(n, "a string");
}

Read<bool> read_bool(const toml::node& n) {
    if (auto b = n.as_boolean()) return b->get();
    return wrong_type(n, "a boolean");
}

Read<int32_t> read_i32(const toml::node& n) {
    constexpr std::string_view kind = "a signed 32-bit integer";
    auto i = n.as_integer();
    if (!i) return wrong_type(n, kind);
    // A value such as 3000000000 is an integer, so it passes the type check but fails here with an
    // invalid value reason.
    int64_t v = i->get();
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        return fail_at(n, fmt::format("invalid value: integer `{}`, expected {}", v, kind));
    return static_cast<int32_t>(v);
}

Read<uint64_t> read_u64(const toml::node& n) {
    constexpr std::string_view kind = "an unsigned 64-bit integer";
    auto i = n.as_integer();
    if (!i) return wrong_type(n, kind);
    int64_t v = i->get();
    // Only negatives can fail, because a toml++ integer is an int64_t and every non-negative one
    // fits in uint64_t.
    if (v < 0) return fail_at(n, fmt::format("invalid value: integer `{}`, expected {}", v, kind));
    return static_cast<uint64_t>(v);
}

Read<double> read_float(const toml::node& n) {
    if (auto f = n.as_floating_point()) return f->get();
    // An integer is accepted and converted, so `5` reads as 5.0.
    if (auto i = n.as_integer()) return static_cast<double>(i->get());
    return wrong_type(n, "a float");
}

namespace detail {

bool before(const toml::source_region& a, const toml::source_region& b) {
    if (a.begin.line != b.begin.line) return a.begin.line < b.begin.line;
    // Equal positions compare false both ways, so the stable sort in read_record keeps those
    // fields in their declared order.
    return a.begin.column < b.begin.column;
}

std::unexpected<ReadFail> bad_length(const toml::node& n, size_t given, std::string_view struct_name,
                                     size_t field_count) {
    // An array of five values for a record of four fields gives "invalid length 5, expected
    // struct" followed by the record's name and "with 4 elements".
    return fail_at(
        n, fmt::format("invalid length {}, expected struct {} with {} elements", given, struct_name, field_count));
}

}  // namespace detail

}  // namespace kelvix::toml_read
