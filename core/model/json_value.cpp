/*
 * Keeps the JSON tree behind a unique pointer that is null after a move. Reads then see a shared
 * static null, and the non-const get creates an empty value on demand.
 */
#include "core/model/json_value.h"

#include <nlohmann/json.hpp>

namespace kelvix {

JsonValue::JsonValue() : v_(std::make_unique<nlohmann::json>()) {}
JsonValue::JsonValue(const nlohmann::json& v) : v_(std::make_unique<nlohmann::json>(v)) {}
JsonValue::JsonValue(nlohmann::json&& v) : v_(std::make_unique<nlohmann::json>(std::move(v))) {}
namespace {
const nlohmann::json& null_json() {
    static const nlohmann::json n;
    return n;
}
}  // namespace

JsonValue::JsonValue(const JsonValue& o) : v_(std::make_unique<nlohmann::json>(o.get())) {}
JsonValue::JsonValue(JsonValue&& o) noexcept : v_(std::move(o.v_)) { o.v_ = nullptr; }
JsonValue& JsonValue::operator=(const JsonValue& o) {
    // Copies the other's tree, or a null value when the other was moved from.
    if (this != &o) v_ = std::make_unique<nlohmann::json>(o.get());
    return *this;
}
JsonValue& JsonValue::operator=(JsonValue&& o) noexcept {
    // Swapping hands this value's old tree to the source instead of leaving the source null.
    std::swap(v_, o.v_);
    return *this;
}
JsonValue::~JsonValue() = default;
bool JsonValue::operator==(const JsonValue& o) const { return get() == o.get(); }
const nlohmann::json& JsonValue::get() const { return v_ ? *v_ : null_json(); }
nlohmann::json& JsonValue::get() {
    if (!v_) v_ = std::make_unique<nlohmann::json>();
    return *v_;
}

}  // namespace kelvix
