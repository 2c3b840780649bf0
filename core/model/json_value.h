// A JSON value tree held by a record (raw JSON fields such as Order::instruments), without making
// every user of the records include the whole JSON library.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>

namespace kelvix {

class JsonValue {
public:
    JsonValue();  // null
    explicit JsonValue(const nlohmann::json& v);
    explicit JsonValue(nlohmann::json&& v);
    JsonValue(const JsonValue& o);
    JsonValue(JsonValue&&) noexcept;
    JsonValue& operator=(const JsonValue& o);
    JsonValue& operator=(JsonValue&&) noexcept;
    ~JsonValue();

    // A moved-from value reads as null.
    const nlohmann::json& get() const;
    nlohmann::json& get();
    bool operator==(const JsonValue& o) const;

private:
    std::unique_ptr<nlohmann::json> v_;
};

}  // namespace kelvix
