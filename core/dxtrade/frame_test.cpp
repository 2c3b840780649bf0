#include "core/dxtrade/frame.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvix::dxtrade {
namespace {

const std::string kId = "0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0";

// The type texts of a frame's messages, in order ("?" for none).
std::vector<std::string> types(const AtmosphereFrame& f) {
    std::vector<std::string> out;
    for (const auto& m : f.messages) {
        if (const auto* u = std::get_if<msg::Unknown>(&m)) out.push_back("U:" + u->msg_type);
        else out.push_back(stats_key(m));
    }
    return out;
}

TEST(AtmosphereFrame, PiecesLengthsAndTrackingId) {
    struct Case {
        std::string frame;
        std::optional<std::string> id;
        std::vector<std::string> types;
    };
    const std::string digits36(36, '7');
    const std::string upper = "ABCDEF01-2345-6789-ABCD-EF0123456789";
    const Case cases[] = {
        {"", std::nullopt, {}},
        {"|||", std::nullopt, {}},
        {"9999|{\"type\":\"HEARTBEAT\"}", std::nullopt, {"U:HEARTBEAT"}},
        {"12|" + kId + "|{\"type\":\"HEARTBEAT\"}", kId, {"U:HEARTBEAT"}},
        {upper + "|", upper, {}},
        // All digits: a length, never the id.
        {digits36 + "|" + kId, kId, {}},
        // A second id-shaped piece is decoded as JSON, fails and is dropped.
        {kId + "|" + upper + "|{\"type\":\"X\"}", kId, {"U:X"}},
        // One character outside the id alphabet: decoded as JSON and dropped.
        {"0b1c2d3e-4f50-6172-8394-a5b6c7d8e9fg", std::nullopt, {}},
        {" \n{\"type\":\"A\"}\r\n ", std::nullopt, {"U:A"}},
        {"{\"type\":\"A\"}x", std::nullopt, {}},
        {"{\"body\":1}", std::nullopt, {}},
        {"[\"A\"]|[\"B\",null]|[\"C\",1,2]|[]|[\"D\",1,2,3]|[1]", std::nullopt, {"U:A", "U:B", "U:C"}},
        {"{\"type\":\"A\"}|{\"type\":\"B\"}|{\"type\":\"C\"}", std::nullopt, {"U:A", "U:B", "U:C"}},
        {"\"str\"|5.5|null|true", std::nullopt, {}},
        // Unknown keys are ignored whatever their value; the three envelope keys may not repeat.
        {"{\"type\":\"A\",\"x\":{\"y\":[1,2]},\"x\":3}", std::nullopt, {"U:A"}},
        {"{\"type\":\"A\",\"type\":\"B\"}", std::nullopt, {}},
        {"{\"type\":\"A\",\"body\":1,\"body\":2}", std::nullopt, {}},
        {"{\"type\":\"A\",\"accountId\":1,\"accountId\":1}", std::nullopt, {}},
        {"{\"type\":null}|{\"type\":5}", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        auto f = parse_atmosphere_frame(c.frame);
        EXPECT_EQ(f.tracking_id, c.id) << c.frame;
        EXPECT_EQ(types(f), c.types) << c.frame;
    }
}

TEST(AtmosphereFrame, EnvelopeKeepsBodyAndAccountId) {
    auto e = decode_envelope(R"({"accountId":12,"type":"T","body":{"b":[1,{"z":1,"a":2}],"a":null}})");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, "T");
    EXPECT_EQ(e->account_id, nlohmann::json(12));
    // Members sorted by name; written back compactly in that order.
    EXPECT_EQ(value_to_string(e->body), R"({"a":null,"b":[1,{"a":2,"z":1}]})");
    auto only = decode_envelope(R"({"type":"T"})");
    ASSERT_TRUE(only);
    EXPECT_TRUE(only->account_id.is_null());
    EXPECT_TRUE(only->body.is_null());
    // Inside the body a repeated key keeps its last value.
    auto dup = decode_envelope(R"({"type":"T","body":{"k":1,"k":2}})");
    ASSERT_TRUE(dup);
    EXPECT_EQ(value_to_string(dup->body), R"({"k":2})");
}

TEST(AtmosphereFrame, ValueToString) {
    const std::pair<const char*, const char*> cases[] = {
        {"null", ""},
        {"\"a\\\"b\"", "a\"b"},
        {"-42", "-42"},
        {"18446744073709551615", "18446744073709551615"},
        {"7.0", "7.0"},
        {"1.5e300", "1.5e300"},
        {"true", "true"},
        {"false", "false"},
        {"[1, \"x\" , {}]", "[1,\"x\",{}]"},
        {"{\"b\":1, \"a\":[true]}", "{\"a\":[true],\"b\":1}"},
        {"123456789012345678901234567890", "1.2345678901234568e29"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(value_to_string(nlohmann::json::parse(in)), out) << in;
}

TEST(AtmosphereFrame, PipeInsideStringIsJoinedBack) {
    // The "|" and a 36-character id-shaped text inside a string must neither cut the message
    // nor become the tracking id.
    std::string frame = "55|{\"type\":\"A|" + kId + "|tail\",\"body\":\"x||y\"}|{\"type\":\"B\"}";
    auto f = parse_atmosphere_frame(frame);
    EXPECT_FALSE(f.tracking_id);
    ASSERT_EQ(types(f), (std::vector<std::string>{"U:A|" + kId + "|tail", "U:B"}));
    EXPECT_EQ(std::get<msg::Unknown>(f.messages[0]).raw.get(), nlohmann::json("x||y"));

    // An escaped quote before the cut keeps the string open; a backslash right before the "|".
    auto g = parse_atmosphere_frame(R"({"type":"q\"|\\|z"}|{"type":"C"})");
    EXPECT_EQ(types(g), (std::vector<std::string>{"U:q\"|\\|z", "U:C"}));

    // A text that never closes its string costs only its own piece: what follows still arrives.
    auto h = parse_atmosphere_frame("{\"type\":\"open|" + kId + "|{\"type\":\"D\"}");
    EXPECT_EQ(types(h), (std::vector<std::string>{"U:D"}));
    EXPECT_EQ(h.tracking_id, kId);

    // The join stops after 64 pieces.
    std::string many = "{\"type\":\"";
    for (int i = 0; i < 70; ++i) many += "|";
    many += "\"}|{\"type\":\"E\"}";
    EXPECT_EQ(types(parse_atmosphere_frame(many)), (std::vector<std::string>{"U:E"}));
}

TEST(AtmosphereFrame, BatchedLengthsGluedToJson) {
    auto f = parse_atmosphere_frame(R"(12|{"type":"A"}12|{"type":"B"}3|["C"])");
    EXPECT_EQ(types(f), (std::vector<std::string>{"U:A", "U:B", "U:C"}));
    // Digits after a closing brace at the very end of the frame are not a length: dropped.
    EXPECT_EQ(types(parse_atmosphere_frame(R"({"type":"A"}12)")), (std::vector<std::string>{}));
    // Digits glued to something that is not a closing bracket are not stripped.
    EXPECT_EQ(types(parse_atmosphere_frame(R"({"type":"A",12|{"type":"B"})")), (std::vector<std::string>{"U:B"}));
    // A joined text that ends with the next length.
    auto g = parse_atmosphere_frame(R"({"type":"a|b"}7|{"type":"C"})");
    EXPECT_EQ(types(g), (std::vector<std::string>{"U:a|b", "U:C"}));
}

TEST(AtmosphereFrame, HostileFrames) {
    auto nest = [](int depth) {
        std::string s = "{\"type\":\"D\",\"body\":";
        for (int i = 0; i < depth; ++i) s += "[";
        for (int i = 0; i < depth; ++i) s += "]";
        return s + "}";
    };
    // The envelope object is one level, so the body may hold 127 more.
    EXPECT_EQ(parse_atmosphere_frame(nest(127)).messages.size(), 1u);
    EXPECT_EQ(parse_atmosphere_frame(nest(128)).messages.size(), 0u);
    EXPECT_EQ(parse_atmosphere_frame(std::string(1000000, '[')).messages.size(), 0u);

    const std::string ok = R"({"type":"A"})";
    const std::string bad[] = {
        "\xEF\xBB\xBF" + ok,                    // byte-order mark
        ok + std::string("\0", 1),              // NUL after the value
        std::string("{\"type\":\"A\0\"}", 13),  // NUL inside a string
        "{\"type\":\"\xC3\x28\"}",              // invalid UTF-8
        "{\"type\":\"\xED\xA0\x80\"}",          // UTF-16 surrogate encoded in UTF-8
        "{\"type\":\"A\",\"body\":1e999}",      // number overflow
        "{\"type\":\"A\"",                      // truncated
        "{'type':'A'}",
        "{\"type\":\"A\"} // c",
    };
    for (const auto& b : bad) {
        auto f = parse_atmosphere_frame(b + "|" + R"({"type":"OK"})");
        EXPECT_EQ(types(f), (std::vector<std::string>{"U:OK"})) << b;
    }

    // 8 MiB of one string value still decodes (the join limit only applies across pieces).
    std::string big = "{\"type\":\"BIG\",\"body\":\"" + std::string(8u << 20, 'x') + "\"}";
    EXPECT_EQ(types(parse_atmosphere_frame(big)), (std::vector<std::string>{"U:BIG"}));
    // 8 MiB of "|" only.
    EXPECT_TRUE(parse_atmosphere_frame(std::string(8u << 20, '|')).messages.empty());
}

}  // namespace
}  // namespace kelvix::dxtrade
