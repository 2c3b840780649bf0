// A typed-reading layer over toml++'s parsed tree: reads values into records field by field and
// reports the first failure with the position of the offending item, in the four-line report
//
//   TOML parse error at line 3, column 15
//     |
//   3 | broker_type = "IBKR"
//     |               ^^^^^^
//   unknown variant `IBKR`, expected `dxtrade` or `ibkr`
//
// A nested record may be a standard table, an inline table, or an array of its values in field
// order (trailing values with defaults may be left out).
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

namespace kelvix::toml_read {

struct ReadFail {
    std::string reason;
    std::optional<toml::source_region> where;  // absent: no position is known
    std::string key_path;                      // dotted, named when there is no position
};

template <class T>
using Read = std::expected<T, ReadFail>;
using ReadStatus = std::expected<void, ReadFail>;

std::unexpected<ReadFail> fail_at(const toml::node& n, std::string reason);
std::unexpected<ReadFail> fail_at(const toml::source_region& r, std::string reason);

// The whole report (ending with a line feed) for a failure in `text`.
std::string report(std::string_view text, const ReadFail& f);

// What a value is, in the reasons: `string "x"`, "integer `5`", "floating point `1.5`",
// "boolean `true`", "sequence", "map", "datetime".
std::string found_kind(const toml::node& n);

// The TOML type name of a node ("string", "integer", "float", "boolean", "array", "table",
// "date", "time", "datetime").
std::string_view type_name(const toml::node& n);

Read<std::string> read_string(const toml::node& n);
Read<bool> read_bool(const toml::node& n);
Read<int32_t> read_i32(const toml::node& n);
Read<uint64_t> read_u64(const toml::node& n);
Read<double> read_float(const toml::node& n);  // an integer is converted

// One field of a record type T: its key, whether a missing key fails the record, and how its
// value is read into the record.
template <class T>
struct Field {
    std::string_view name;
    bool required;
    std::function<ReadStatus(const toml::node&, T&)> read;
};

// Reads `n` into `out` (which holds the defaults) as the record `struct_name`.
template <class T>
ReadStatus read_record(const toml::node& n, std::string_view struct_name, const std::vector<Field<T>>& fields, T& out);

// --- implementation of the template --------------------------------------------------------

namespace detail {
bool before(const toml::source_region& a, const toml::source_region& b);
std::unexpected<ReadFail> bad_length(const toml::node& n, size_t given, std::string_view struct_name,
                                     size_t field_count);
}  // namespace detail

template <class T>
ReadStatus read_record(const toml::node& n, std::string_view struct_name, const std::vector<Field<T>>& fields, T& out) {
    if (const toml::table* t = n.as_table()) {
        // Present fields are read in the order they stand in the file, so the first fault
        // reported is the first one a reader of the file meets.
        std::vector<std::pair<const Field<T>*, const toml::node*>> present;
        for (const Field<T>& f : fields)
            if (const toml::node* v = t->get(f.name)) present.emplace_back(&f, v);
        std::stable_sort(present.begin(), present.end(), [](const auto& a, const auto& b) {
            return detail::before(a.second->source(), b.second->source());
        });
        for (auto& [f, v] : present)
            if (auto r = f->read(*v, out); !r) return r;
        for (const Field<T>& f : fields)
            if (f.required && !t->contains(f.name)) return fail_at(n, "missing field `" + std::string(f.name) + "`");
        return {};
    }
    if (const toml::array* a = n.as_array()) {
        size_t needed = 0;
        for (size_t i = 0; i < fields.size(); ++i)
            if (fields[i].required) needed = i + 1;
        if (a->size() < needed || a->size() > fields.size())
            return detail::bad_length(n, a->size(), struct_name, fields.size());
        for (size_t i = 0; i < a->size(); ++i)
            if (auto r = fields[i].read(*a->get(i), out); !r) return r;
        return {};
    }
    return fail_at(n, "invalid type: " + found_kind(n) + ", expected struct " + std::string(struct_name));
}

}  // namespace kelvix::toml_read
