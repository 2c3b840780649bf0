// The wire log's rendering against the implementation it replaced, kept here as the reference:
// every line must stay byte for byte what it was. Random and adversarial payloads are rendered by
// both, with secrets registered that straddle the 16384-byte cut, that overlap each other or the
// placeholder, that hold line breaks or bytes that are not UTF-8, and with multi-byte characters,
// invalid sequences and control bytes at the cut and at the 64-byte blocks the scan works in.
#include "core/net/wire_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kelvix::net::wire {
namespace {

// The previous implementation, unchanged but for the registry it reads (`held`, kept in step
// with the SecretGuards a test holds).
namespace reference {

std::vector<std::string> held;

std::string quote_text(std::string_view text);
std::string mask_secrets(std::string_view text);

// Decodes one UTF-8 sequence at `i`; gives the code point and its length, or length 0 when the
// bytes there are not valid UTF-8 (overlong forms, surrogates and values past U+10FFFF included).
std::pair<char32_t, std::size_t> decode_utf8(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return {c, 1};
    std::size_t n;
    char32_t cp;
    char32_t min;
    if ((c & 0xE0) == 0xC0) {
        n = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return {0, 0};
    }
    if (i + n > s.size()) return {0, 0};
    for (std::size_t k = 1; k < n; ++k) {
        unsigned char d = b(i + k);
        if ((d & 0xC0) != 0x80) return {0, 0};
        cp = (cp << 6) | (d & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
    return {cp, n};
}

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto [cp, n] = decode_utf8(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

struct Range {
    char32_t lo, hi;
};

// Format characters, separators other than the blank, private use and non-characters: shown as
// escapes so a log line never hides or reorders text.
constexpr Range kUnprintable[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},   {0xE000, 0xF8FF},
    {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE007F}, {0xF0000, 0x10FFFF},
};

// Combining marks of the common scripts (a mark on its own would attach to the quote before it).
constexpr Range kCombining[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF},   {0x05C1, 0x05C2},   {0x05C4, 0x05C5},
    {0x05C7, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x065F}, {0x0670, 0x0670},   {0x06D6, 0x06DC},   {0x06DF, 0x06E4},
    {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x0711, 0x0711}, {0x0730, 0x074A},   {0x07A6, 0x07B0},   {0x07EB, 0x07F3},
    {0x0816, 0x082D}, {0x0859, 0x085B}, {0x08D3, 0x08E1}, {0x08E3, 0x0903},   {0x093A, 0x093C},   {0x093E, 0x094F},
    {0x0951, 0x0957}, {0x0962, 0x0963}, {0x0981, 0x0983}, {0x09BC, 0x09BC},   {0x09BE, 0x09CD},   {0x0E31, 0x0E31},
    {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},   {0x20D0, 0x20FF},   {0x302A, 0x302F},
    {0x3099, 0x309A}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0x1F3FB, 0x1F3FF}, {0xE0100, 0xE01EF},
};

template <std::size_t N>
bool in_ranges(const Range (&ranges)[N], char32_t cp) {
    for (const Range& r : ranges)
        if (cp >= r.lo && cp <= r.hi) return true;
    return false;
}

void append_escape_u(std::string& out, char32_t cp) { out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp)); }

std::string json_escaped(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20) out += fmt::format("\\u{:04x}", c);
                else out += static_cast<char>(c);
        }
    }
    return out;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
    if (what.empty()) return;
    std::size_t pos = 0;
    while ((pos = text.find(what, pos)) != std::string::npos) {
        text.replace(pos, what.size(), with);
        pos += with.size();
    }
}

std::string render_headers(const HeaderList& headers, bool (*secret)(std::string_view)) {
    std::string out;
    for (std::size_t i = 0; i < headers.size(); ++i) {
        if (i) out += ", ";
        out += headers[i].first;
        out += '=';
        out += secret(headers[i].first) ? quote_text(kMasked) : quote_text(mask_secrets(headers[i].second));
    }
    return out;
}

std::string quote_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        auto [cp, n] = decode_utf8(text, i);
        if (n == 0) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case 0: out += "\\0"; break;
            default:
                if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || in_ranges(kUnprintable, cp) || in_ranges(kCombining, cp))
                    append_escape_u(out, cp);
                else out.append(text.substr(i, n));
        }
        i += n;
    }
    out += '"';
    return out;
}

std::string render_payload(std::string_view bytes) {
    if (valid_utf8(bytes)) {
        std::string text;
        text.reserve(bytes.size());
        for (char c : bytes) {
            if (c == '\n') text += "\\n";
            else text += c;
        }
        replace_all(text, "\r", "\\r");
        if (text.size() <= kPayloadLimit) return "text=" + quote_text(text);
        std::size_t cut = kPayloadLimit;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        return fmt::format("text(truncated {}/{})={}", kPayloadLimit, text.size(),
                           quote_text(std::string_view(text).substr(0, cut)));
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::size_t shown = std::min(bytes.size(), kPayloadLimit);
    std::string hex;
    hex.reserve(shown * 2);
    for (std::size_t i = 0; i < shown; ++i) {
        auto c = static_cast<unsigned char>(bytes[i]);
        hex += kDigits[c >> 4];
        hex += kDigits[c & 15];
    }
    if (bytes.size() <= kPayloadLimit) return "hex=" + hex;
    return fmt::format("hex(truncated {}/{})={}", kPayloadLimit, bytes.size(), hex);
}

std::string scrape_csrf_token(std::string_view page) {
    std::size_t at = page.find("name=\"csrf\"");
    if (at == std::string_view::npos) return {};
    constexpr std::string_view kContent = "content=\"";
    std::size_t c = page.find(kContent, at);
    if (c == std::string_view::npos) return {};
    std::size_t start = c + kContent.size();
    std::size_t end = page.find('"', start);
    if (end == std::string_view::npos) return {};
    return std::string(page.substr(start, end - start));
}

std::string mask_secrets(std::string_view text) {
    std::string out(text);
    std::vector<std::string> list;
    { list = held; }
    if (list.empty()) return out;
    // Longest first, so a secret that contains another is masked whole.
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const std::string& s : list) {
        replace_all(out, s, kMasked);
        std::string esc = json_escaped(s);
        if (esc != s) replace_all(out, esc, kMasked);
    }
    return out;
}

std::string mask_request_body(std::string_view body) {
    std::string out(body);
    nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_object()) {
        auto it = j.find("password");
        if (it != j.end() && it->is_string()) {
            const std::string& pw = it->get_ref<const std::string&>();
            std::string esc = json_escaped(pw);
            if (!pw.empty() && out.find(esc) != std::string::npos) {
                replace_all(out, esc, kMasked);
            } else if (!pw.empty()) {
                // The member is spelled with other escapes than ours: write the body anew.
                *it = std::string(kMasked);
                out = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            }
        }
    }
    return mask_secrets(out);
}

std::string mask_response_body(std::string_view body) {
    std::string out(body);
    replace_all(out, scrape_csrf_token(body), kMasked);
    return mask_secrets(out);
}

std::string render_request_headers(const HeaderList& headers) {
    return render_headers(headers, &is_secret_request_header);
}

std::string render_response_headers(const HeaderList& headers) {
    return render_headers(headers, &is_secret_response_header);
}

std::string http_tx_line(std::string_view method, std::string_view url, const HeaderList& headers,
                         const std::optional<std::string>& body) {
    std::string rendered = body ? render_payload(mask_request_body(*body)) : std::string("<no-body>");
    return fmt::format("[wire/http-tx] method={} url={} headers=[{}] {}", method, mask_secrets(url),
                       render_request_headers(headers), rendered);
}

std::string http_rx_line(uint16_t status, const HeaderList& headers, std::string_view body) {
    return fmt::format("[wire/http-rx] status={} headers=[{}] {}", status, render_response_headers(headers),
                       render_payload(mask_response_body(body)));
}

std::string ws_line(std::string_view direction, std::string_view opcode, std::string_view payload) {
    return fmt::format("[wire/ws-{}] opcode={} len={} {}", direction, opcode, payload.size(),
                       render_payload(mask_secrets(payload)));
}

}  // namespace reference

// Secrets registered with the wire log and, in the same order, with the reference.
class Held {
public:
    void add(const std::string& s) {
        guards_.emplace_back(s);
        if (!s.empty()) reference::held.push_back(s);
    }
    ~Held() { reference::held.clear(); }

private:
    std::vector<SecretGuard> guards_;
};

// Secrets that are hard to mask: with an escaped JSON form, equal in length and overlapping each
// other, found inside the placeholder, with line breaks, not UTF-8, half a character, one byte.
const std::vector<std::string> kSecretPool = {
    "hunter2",
    "q\"uo",
    "ab",
    "ba",
    "sked>",
    "<masked>",
    "x\ny",
    "\r\n",
    "\xff\xfe",
    "\xE2\x82",
    "\xC3\xA9t\xC3\xA9",
    "3f9c2a7e-51d4-4b8e-9a06-c1d2e3f4a5b6",
    "tab\there",
    "a",
    "aa",
};

const std::vector<std::string> kTextPieces = {
    "a",
    "Z",
    "0",
    " ",
    "{\"k\":",
    "\"",
    "\\",
    "\n",
    "\r",
    "\r\n",
    "\t",
    std::string(1, '\0'),
    "\x01",
    "\x1b[2J",
    "\x7f",
    "\xC2\x85",
    "\xC3\xA9",
    "\xE2\x82\xAC",
    "\xF0\x9F\x98\x80",
    "\xCC\x81",
    "\xE2\x80\xAE",
    "\xC2\xA0",
    "\xEF\xBB\xBF",
    "\xEE\x80\x80",
    "\xF3\xA0\x80\x81",
    "\xF4\x8F\xBF\xBF",
    "\xF0\x9F\x8F\xBB",
    "\xD7\x90",
    "<masked>",
    "<mas",
    "ked>",
};

const std::vector<std::string> kInvalidPieces = {
    "\xff", "\x80", "\xE2\x82", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF8\x88\x80\x80\x80", "\xC3",
};

// Bytes of `text` once its line breaks are escaped.
std::size_t escaped_size(std::string_view text) {
    return text.size() + static_cast<std::size_t>(
                             std::count_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }));
}

// Where in `text` to insert so that the insertion starts `back` escaped bytes before the cut.
std::size_t before_cut(std::string_view text, std::size_t back) {
    std::size_t escaped = 0, i = 0;
    for (; i < text.size(); ++i) {
        std::size_t next = escaped + ((text[i] == '\n' || text[i] == '\r') ? 2 : 1);
        if (next > kPayloadLimit - back) break;
        escaped = next;
    }
    return i;
}

struct RandomPayload {
    std::mt19937 rng;

    std::size_t below(std::size_t n) { return n ? rng() % n : 0; }

    std::string piece(const std::vector<std::string>& secrets, bool invalid_ok) {
        std::size_t roll = below(100);
        if (roll < 45) {  // a run of printable ASCII, as most of a push frame is
            std::string run(1 + below(120), ' ');
            for (char& c : run) c = static_cast<char>(0x20 + below(0x5f));
            return run;
        }
        if (roll < 55 && !secrets.empty()) {
            const std::string& s = secrets[below(secrets.size())];
            switch (below(3)) {
                case 0: return s.substr(0, below(s.size() + 1));  // part of a secret
                case 1: return reference::json_escaped(s);        // as a JSON body spells it
                default: return s;
            }
        }
        if (roll < 57 && invalid_ok) return kInvalidPieces[below(kInvalidPieces.size())];
        return kTextPieces[below(kTextPieces.size())];
    }

    std::string make(const std::vector<std::string>& secrets) {
        std::size_t size;
        switch (below(8)) {
            case 0:
            case 1:
            case 2: size = below(300); break;
            case 3: size = 300 + below(5000); break;
            case 4:
            case 5:
            case 6: size = kPayloadLimit - 100 + below(200); break;
            default: size = kPayloadLimit + below(24000);
        }
        const bool invalid_ok = below(4) == 0;
        std::string s;
        while (s.size() < size) s += piece(secrets, invalid_ok);
        // A secret across the cut, starting any number of its bytes before it.
        if (!secrets.empty() && escaped_size(s) > kPayloadLimit && below(2) == 0) {
            const std::string& secret = secrets[below(secrets.size())];
            s.insert(before_cut(s, below(secret.size() + 1)), secret);
        }
        return s;
    }
};

TEST(WireLogEquivalence, RandomPayloadsRenderAsBefore) {
    RandomPayload gen{std::mt19937(20261216)};
    for (int round = 0; round < 1000; ++round) {
        Held held;
        std::vector<std::string> secrets;
        for (std::size_t k = gen.below(5); k > 0; --k) {
            secrets.push_back(kSecretPool[gen.below(kSecretPool.size())]);
            held.add(secrets.back());
        }
        const std::string payload = gen.make(secrets);
        SCOPED_TRACE(fmt::format("round {} size {} secrets {}", round, payload.size(), secrets.size()));

        ASSERT_EQ(ws_line("rx", "Text", payload), reference::ws_line("rx", "Text", payload));
        // Without secrets the line above already holds render_payload of the payload itself.
        if (!secrets.empty()) {
            ASSERT_EQ(render_payload(payload), reference::render_payload(payload));
        }
        const std::string head = payload.substr(0, 3000);  // headers and close reasons are short
        ASSERT_EQ(quote_text(head), reference::quote_text(head));
        ASSERT_EQ(mask_secrets(payload), reference::mask_secrets(payload));
        if (round % 8 == 0) {
            const std::string value = payload.substr(0, 300);
            const HeaderList req = {{"Cookie", value}, {"X-Note", value}, {"x-csrf-token", "t"}};
            const HeaderList resp = {{"set-cookie", value}, {"content-type", value}};
            const std::string login = nlohmann::json{{"username", "u"}, {"password", value}}.dump(
                -1, ' ', false, nlohmann::json::error_handler_t::replace);
            const std::string page = "<meta name=\"csrf\" content=\"" + value.substr(0, 12) + "\">" + payload;
            ASSERT_EQ(http_tx_line("POST", value, req, payload), reference::http_tx_line("POST", value, req, payload));
            ASSERT_EQ(http_tx_line("POST", "u", {}, login), reference::http_tx_line("POST", "u", {}, login));
            ASSERT_EQ(http_tx_line("GET", "u", req, std::nullopt),
                      reference::http_tx_line("GET", "u", req, std::nullopt));
            // The reference scraped the start page's token itself; the line takes it from the caller's hook.
            const BodySecrets token = [](std::string_view b) {
                return std::vector<std::string>{reference::scrape_csrf_token(b)};
            };
            ASSERT_EQ(http_rx_line(200, resp, page, token), reference::http_rx_line(200, resp, page));
        }
    }
}

// Every kind of character (and a byte that is not UTF-8) at each offset around the cut and
// around the 64-byte blocks of the scan, after an ASCII filler and after one with line breaks
// (which moves the cut by one byte per break).
TEST(WireLogEquivalence, CharactersAtTheCutAndAtBlockEdges) {
    const std::vector<std::string> pieces = {
        "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",   "\xCC\x81", "\n",       "\r",  "\r\n", "\\",
        "\"",       "\t",           std::string(1, '\0'), "\xff",     "\xE2\x82", "\x80"};
    for (const std::string& p : pieces) {
        for (const std::string& lead : {std::string(), std::string("\n\n\r"), std::string("\xC3\xA9")}) {
            for (std::size_t at = kPayloadLimit - 6; at <= kPayloadLimit + 2; ++at) {
                std::string s = lead + std::string(at - escaped_size(lead), '.') + p + "tail";
                SCOPED_TRACE(fmt::format("piece {:?} lead {:?} at {}", p, lead, at));
                ASSERT_EQ(ws_line("rx", "Text", s), reference::ws_line("rx", "Text", s));
            }
            for (std::size_t at : {0, 1, 7, 8, 62, 63, 64, 65, 127, 128, 191}) {
                std::string s = lead + std::string(at, 'q') + p + std::string(200, 'r');
                SCOPED_TRACE(fmt::format("piece {:?} lead {:?} at {}", p, lead, at));
                ASSERT_EQ(render_payload(s), reference::render_payload(s));
                ASSERT_EQ(quote_text(s), reference::quote_text(s));
            }
        }
    }
}

// Line breaks by the thousand, so that their per-block counts run up to what a counter holds,
// and text that is ASCII for long stretches with one character of another kind far in.
TEST(WireLogEquivalence, DenseBreaksAndLateNonAscii) {
    std::vector<std::string> cases;
    for (std::size_t n : {63u * 64, 64u * 64, 8191u, 16384u, 20000u}) {
        cases.push_back(std::string(n, '\n'));
        cases.push_back(std::string(n, '\r') + "x");
    }
    std::string crlf;
    for (int i = 0; i < 9000; ++i) crlf += "\r\n";
    cases.push_back(crlf);
    cases.push_back(std::string(16000, '\n') + "\xC3\xA9" + std::string(500, '\n'));
    cases.push_back(std::string(100000, 'a') + "\xE2\x82\xAC");
    cases.push_back(std::string(100000, 'a') + "\xE2\x82");
    cases.push_back(std::string(100000, '\n') + "\xff");
    for (const std::string& s : cases) {
        SCOPED_TRACE(fmt::format("size {} first {:?} last {:?}", s.size(), s.front(), s.back()));
        ASSERT_EQ(render_payload(s), reference::render_payload(s));
    }
}

// A secret that straddles the cut is masked whole: no piece of it reaches the line, whether the
// cut falls before it, inside it or after it, and whether line breaks move the cut.
TEST(WireLogEquivalence, SecretAcrossTheCutLeavesNothingBehind) {
    const std::string secret = "S3cr3t-t0ken-\xC3\xA9-end";
    Held held;
    held.add(secret);
    for (const std::string& lead : {std::string(), std::string("\n\r\n")}) {
        for (std::size_t back = 0; back <= secret.size() + 1; ++back) {
            std::string s = lead + std::string(kPayloadLimit - back - escaped_size(lead), '.') + secret + "after";
            SCOPED_TRACE(fmt::format("lead {:?} back {}", lead, back));
            const std::string line = ws_line("rx", "Text", s);
            ASSERT_EQ(line, reference::ws_line("rx", "Text", s));
            EXPECT_EQ(line.find("S3cr"), std::string::npos);
            EXPECT_EQ(line.find("-end"), std::string::npos);
        }
    }
}

// The search for secrets near the end of a payload, where fewer than sixteen start positions are
// left, and occurrences that touch or overlap each other.
TEST(WireLogEquivalence, SecretsAtTheEndAndBackToBack) {
    struct Case {
        std::string secret, payload, masked;
    } cases[] = {
        {"hunter2", "hunter2", "<masked>"},
        {"hunter2", "xhunter2", "x<masked>"},
        {"hunter2", std::string(9, '.') + "hunter2", std::string(9, '.') + "<masked>"},
        {"hunter2", std::string(16, '.') + "hunter2", std::string(16, '.') + "<masked>"},
        {"hunter2", std::string(25, '.') + "hunter2.", std::string(25, '.') + "<masked>."},
        {"hunter2", std::string(40, '.') + "hunter", std::string(40, '.') + "hunter"},
        {"hunter2", "hunter2hunter2", "<masked><masked>"},
        {"aa", "aaaaa", "<masked><masked>a"},
        {"a", std::string(40, 'a'),
         [] {
             std::string m;
             for (int i = 0; i < 40; ++i) m += "<masked>";
             return m;
         }()},
        {"aba", std::string(20, '.') + "ababa", std::string(20, '.') + "<masked>ba"},
        {"ked", "<masked>", "<mas<masked>>"},
    };
    for (const auto& c : cases) {
        Held held;
        held.add(c.secret);
        EXPECT_EQ(mask_secrets(c.payload), c.masked) << c.secret << " in " << c.payload;
        EXPECT_EQ(mask_secrets(c.payload), reference::mask_secrets(c.payload));
    }
}

}  // namespace
}  // namespace kelvix::net::wire
