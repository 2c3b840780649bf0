/*
 * Parses one JSON text into a value tree through nlohmann's SAX interface, after refusing a
 * leading byte-order mark or any NUL byte. TreeBuilder gets each parse event and keeps a stack of
 * pointers to the arrays and objects still open. It puts each value at the root when the stack is
 * empty, at the end of an open array, or under the last key read. When any handler returns false
 * the parse stops, and parse_json returns nothing.
 */
#include "core/dxtrade/json_parse.h"

#include <string>
#include <utility>
#include <vector>

namespace kelvix::dxtrade {

namespace {

using json = nlohmann::json;

// Builds the tree itself (instead of nlohmann's own DOM parser) so that nesting is capped
// before it is built and repeated keys are seen while the object is still open.
class TreeBuilder {
public:
    explicit TreeBuilder(JsonParseOptions o) : opt_(o) {}

    bool null() { return put(json(nullptr)); }
    bool boolean(bool v) { return put(json(v)); }
    bool number_integer(json::number_integer_t v) { return put(json(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
    bool number_float(json::number_float_t v, const std::string&) { return put(json(v)); }
    bool string(json::string_t& v) { return put(json(std::move(v))); }
    // JSON text has no binary values, so returning false here ends the parse.
    bool binary(json::binary_t&) { return false; }

    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(json::string_t& k) {
        const json& obj = *stack_.back();
        if (obj.contains(k)) {
            if (opt_.reject_duplicate_keys) return false;
            // A stack of size one means the key belongs to the top-level object. Repeats that are
            // let through are overwritten by the later value in slot.
            if (opt_.envelope_keys && stack_.size() == 1 && (k == "type" || k == "accountId" || k == "body"))
                return false;
        }
        key_ = std::move(k);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    json take() { return std::move(root_); }

private:
    // A returned pointer stays on the stack only while its container is open, and nothing is added
    // to that container's parent until it closes.
    json* slot(json&& v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        json& top = *stack_.back();
        if (top.is_array()) {
            auto& arr = top.get_ref<json::array_t&>();
            arr.push_back(std::move(v));
            return &arr.back();
        }
        auto& obj = top.get_ref<json::object_t&>();
        json& s = obj[key_];
        s = std::move(v);
        return &s;
    }
    bool put(json&& v) {
        slot(std::move(v));
        return true;
    }
    bool open(json&& v) {
        // The stack size is the count of open containers. With max_depth 2, [[1]] is accepted and
        // [[[1]]] fails at the third bracket.
        if (static_cast<int>(stack_.size()) >= opt_.max_depth) return false;
        stack_.push_back(slot(std::move(v)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    JsonParseOptions opt_;
    json root_;
    std::vector<json*> stack_;
    std::string key_;
};

}  // namespace

std::optional<nlohmann::json> parse_json(std::string_view text, JsonParseOptions options) {
    // nlohmann skips a leading byte-order mark, which is not JSON text.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
        return std::nullopt;
    // A NUL can never be part of JSON text; refuse it wherever it stands.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    TreeBuilder builder(options);
    try {
        // With strict set to true, anything other than whitespace after the value is an error.
        // With the last argument false, comments are errors too.
        if (!json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true, false))
            return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
    return builder.take();
}

}  // namespace kelvix::dxtrade
