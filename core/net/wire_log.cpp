#include "core/net/wire_log.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log/debug.h"
#include "core/log/escape.h"
#include "core/text/utf8.h"

namespace kelvix::net::wire {

namespace {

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

// Printable ASCII other than the double quote and the backslash: written as it is. Nearly every
// byte of a JSON message is one of these, so they are copied in runs without decoding.
constexpr auto kPlainAscii = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x7F; ++c) t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return t;
}();

// Payloads are scanned 64 bytes at a time in 16-byte vectors (SSE2 on x86-64, NEON on ARM).
using Bytes16 = unsigned char __attribute__((vector_size(16)));
using Words2 = uint64_t __attribute__((vector_size(16)));
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

struct TextScan {
    bool valid = true;       // the whole byte sequence is UTF-8
    std::size_t breaks = 0;  // line feeds plus carriage returns (each grows by one byte when escaped)
};

// One pass over a payload: whether it is text, and how much the line-break escapes add to it.
// A block of 64 ASCII bytes is valid as it stands and only its line breaks are counted; a block
// with any other byte is decoded character by character.
TextScan scan_text(std::string_view s) {
    TextScan r;
    const char* p = s.data();
    const std::size_t n = s.size();
    std::size_t i = 0;
    // Per-lane break counts of up to 63 blocks (4 per lane per block, so a lane stays below 256).
    Bytes16 lanes{};
    unsigned blocks = 0;
    auto flush = [&] {
        for (int k = 0; k < 16; ++k) r.breaks += lanes[k];
        lanes = Bytes16{};
        blocks = 0;
    };
    while (i < n) {
        if (n - i >= 64) {
            Bytes16 v[4];
            std::memcpy(v, p + i, sizeof v);
            auto any = reinterpret_cast<Words2>(v[0] | v[1] | v[2] | v[3]);
            if (((any[0] | any[1]) & kHighBits) == 0) {
                for (const Bytes16& x : v) lanes -= reinterpret_cast<Bytes16>((x == '\n') | (x == '\r'));
                i += 64;
                if (++blocks == 63) flush();
                continue;
            }
        }
        for (const std::size_t end = std::min(n, i + 64); i < end;) {
            auto c = static_cast<unsigned char>(p[i]);
            if (c < 0x80) {
                r.breaks += (c == '\n' || c == '\r');
                ++i;
                continue;
            }
            auto [cp, len] = decode_utf8(s, i);
            if (len == 0) return {false, 0};
            i += len;
        }
    }
    flush();
    return r;
}

// The first occurrence of `needle` in `hay` at or after `from`. Every frame is searched in full
// for every registered secret, so sixteen start positions are tried at once: only where
// both the first and the last byte of the needle match are the bytes between compared.
std::size_t find_in(std::string_view hay, std::string_view needle, std::size_t from) {
    const std::size_t n = hay.size();
    const std::size_t m = needle.size();
    if (from > n || m > n - from) return std::string_view::npos;
    if (m == 0) return from;
    const char* h = hay.data();
    std::size_t i = from;
    if (m >= 2) {
        const auto first = static_cast<unsigned char>(needle.front());
        const auto last = static_cast<unsigned char>(needle.back());
        for (; n - i >= m - 1 + 16; i += 16) {
            Bytes16 a, b;
            std::memcpy(&a, h + i, sizeof a);
            std::memcpy(&b, h + i + m - 1, sizeof b);
            auto hit = reinterpret_cast<Bytes16>((a == first) & (b == last));
            auto words = reinterpret_cast<Words2>(hit);
            if ((words[0] | words[1]) == 0) continue;
            for (std::size_t k = 0; k < 16; ++k)
                if (hit[k] && std::memcmp(h + i + k + 1, needle.data() + 1, m - 2) == 0) return i + k;
        }
    }
    const void* at = ::memmem(h + i, n - i, needle.data(), m);
    return at ? static_cast<std::size_t>(static_cast<const char*>(at) - h) : std::string_view::npos;
}

// The text with each line feed written as backslash n and each carriage return as backslash r,
// as far as it reaches `limit` bytes (one escape may end a byte past it) or the text's end.
std::string escape_breaks_prefix(std::string_view text, std::size_t limit) {
    std::string out;
    out.reserve(std::min(text.size(), limit) + 1);
    for (std::size_t i = 0; i < text.size() && out.size() < limit; ++i) {
        char c = text[i];
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out;
}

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

// Whether json_escaped would change `s`.
bool needs_json_escape(std::string_view s) {
    return std::any_of(s.begin(), s.end(),
                       [](char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; });
}

// Every occurrence of `what`, left to right and not overlapping, replaced by `with`; the text
// after a replacement is searched on from the end of the replacement. Gives false and leaves
// `out` alone when `what` does not occur. One pass, so a secret echoed many times stays linear.
bool replace_each(std::string_view text, std::string_view what, std::string_view with, std::string& out) {
    if (what.empty()) return false;
    std::size_t pos = find_in(text, what, 0);
    if (pos == std::string_view::npos) return false;
    std::string next;
    next.reserve(text.size());
    std::size_t from = 0;
    do {
        next.append(text.substr(from, pos - from));
        next.append(with);
        from = pos + what.size();
        pos = find_in(text, what, from);
    } while (pos != std::string_view::npos);
    next.append(text.substr(from));
    out = std::move(next);  // `text` may view `out`: it is read completely before this
    return true;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
    replace_each(text, what, with, text);
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

std::mutex& secrets_mutex() {
    static std::mutex m;
    return m;
}
std::vector<std::string>& secrets() {
    static std::vector<std::string> v;
    return v;
}

// The quoted form of `text`, appended to `out`.
void append_quoted(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size() + text.size() / 8 + 2);
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        std::size_t run = i;
        while (run < text.size() && kPlainAscii[static_cast<unsigned char>(text[run])]) ++run;
        out.append(text.data() + i, run - i);
        i = run;
        if (i == text.size()) break;
        auto [cp, n] = decode_utf8(text, i);
        if (n == 0) {
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        if (!kelvix::debug::append_quoted_escape(out, cp)) {
            if (in_ranges(kUnprintable, cp) || in_ranges(kCombining, cp)) kelvix::debug::append_escape_u(out, cp);
            else out.append(text.substr(i, n));
        }
        i += n;
    }
    out += '"';
}

// The rendered payload, appended to `out`. Only the part of the payload that the line shows is
// escaped, quoted or hex-encoded; the rest is read once, to learn whether it is text and how long
// it is once its line breaks are escaped.
void append_payload(std::string& out, std::string_view bytes) {
    TextScan scan = scan_text(bytes);
    if (scan.valid) {
        const std::size_t escaped_size = bytes.size() + scan.breaks;
        std::string escaped;
        std::string_view shown = bytes;
        if (scan.breaks) {
            escaped = escape_breaks_prefix(bytes, kPayloadLimit + 1);
            shown = escaped;
        }
        if (escaped_size <= kPayloadLimit) {
            out += "text=";
            append_quoted(out, shown);
            return;
        }
        // `shown` holds more than kPayloadLimit bytes of the escaped text, so the byte at the
        // cut exists.
        std::size_t cut = kPayloadLimit;
        while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
        fmt::format_to(std::back_inserter(out), "text(truncated {}/{})=", kPayloadLimit, escaped_size);
        append_quoted(out, shown.substr(0, cut));
        return;
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    const std::size_t shown = std::min(bytes.size(), kPayloadLimit);
    if (bytes.size() <= kPayloadLimit) out += "hex=";
    else fmt::format_to(std::back_inserter(out), "hex(truncated {}/{})=", kPayloadLimit, bytes.size());
    const std::size_t at = out.size();
    out.resize(at + shown * 2);
    char* d = out.data() + at;
    for (std::size_t i = 0; i < shown; ++i) {
        auto c = static_cast<unsigned char>(bytes[i]);
        *d++ = kDigits[c >> 4];
        *d++ = kDigits[c & 15];
    }
}

// The registered secrets, longest first, so a secret that contains another is masked whole.
std::vector<std::string> secrets_longest_first() {
    std::vector<std::string> list;
    {
        std::lock_guard lk(secrets_mutex());
        list = secrets();
    }
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    return list;
}

// `text` with every registered secret (and its JSON-escaped form) masked. Views `text` itself
// when nothing is masked, as in nearly every frame; otherwise the masked text lives in `storage`.
// Masking runs over the whole text before any cut, so a secret across the cut is masked whole.
std::string_view masked_view(std::string_view text, std::string& storage) {
    std::string_view cur = text;
    for (const std::string& s : secrets_longest_first()) {
        if (replace_each(cur, s, kMasked, storage)) cur = storage;
        if (needs_json_escape(s) && replace_each(cur, json_escaped(s), kMasked, storage)) cur = storage;
    }
    return cur;
}

std::string render_headers(const HeaderList& headers, bool (*secret)(std::string_view)) {
    std::string out;
    for (std::size_t i = 0; i < headers.size(); ++i) {
        if (i) out += ", ";
        out += debug::escape_control(headers[i].first);  // a name is the peer's text too
        out += '=';
        out += secret(headers[i].first) ? quote_text(kMasked) : quote_text(mask_secrets(headers[i].second));
    }
    return out;
}

}  // namespace

std::string quote_text(std::string_view text) {
    std::string out;
    append_quoted(out, text);
    return out;
}

std::string render_payload(std::string_view bytes) {
    std::string out;
    append_payload(out, bytes);
    return out;
}

std::string render_body(const std::optional<std::string>& body) {
    return body ? render_payload(*body) : std::string("<no-body>");
}

bool is_secret_request_header(std::string_view name) {
    return iequals(name, "cookie") || iequals(name, "x-csrf-token");
}

bool is_secret_response_header(std::string_view name) {
    return iequals(name, "set-cookie") || iequals(name, "x-csrf-token");
}

SecretGuard::SecretGuard(std::string secret) : secret_(std::move(secret)) {
    if (secret_.empty()) return;
    std::lock_guard lk(secrets_mutex());
    secrets().push_back(secret_);
    active_ = true;
}

SecretGuard::SecretGuard(SecretGuard&& o) noexcept : secret_(std::move(o.secret_)), active_(o.active_) {
    o.active_ = false;
}

SecretGuard::~SecretGuard() {
    if (!active_) return;
    std::lock_guard lk(secrets_mutex());
    auto& v = secrets();
    auto it = std::find(v.begin(), v.end(), secret_);
    if (it != v.end()) v.erase(it);
}

std::string mask_secrets(std::string_view text) {
    std::string storage;
    return std::string(masked_view(text, storage));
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

std::string mask_response_body(std::string_view body, const BodySecrets& body_secrets) {
    std::string out(body);
    if (body_secrets) {
        std::vector<std::string> found = body_secrets(body);
        std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
        for (const std::string& s : found) replace_all(out, s, kMasked);
    }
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
    std::string line = fmt::format("[wire/http-tx] method={} url={} headers=[{}] ", method, mask_secrets(url),
                                   render_request_headers(headers));
    if (body) append_payload(line, mask_request_body(*body));
    else line += "<no-body>";
    return line;
}

std::string http_rx_line(uint16_t status, const HeaderList& headers, std::string_view body,
                         const BodySecrets& body_secrets) {
    std::string line = fmt::format("[wire/http-rx] status={} headers=[{}] ", status, render_response_headers(headers));
    append_payload(line, mask_response_body(body, body_secrets));
    return line;
}

void log_http_tx(std::string_view method, std::string_view url, const HeaderList& headers,
                 const std::optional<std::string>& body) {
    debug::log_always(http_tx_line(method, url, headers, body));
}

void log_http_rx(uint16_t status, const HeaderList& headers, std::string_view body, const BodySecrets& body_secrets) {
    debug::log_always(http_rx_line(status, headers, body, body_secrets));
}

std::string ws_line(std::string_view direction, std::string_view opcode, std::string_view payload) {
    std::string storage;
    std::string_view masked = masked_view(payload, storage);
    std::string line = fmt::format("[wire/ws-{}] opcode={} len={} ", direction, opcode, payload.size());
    append_payload(line, masked);
    return line;
}

void log_ws_rx(std::string_view opcode, std::string_view payload) { debug::log_always(ws_line("rx", opcode, payload)); }

void log_ws_tx(std::string_view opcode, std::string_view payload) { debug::log_always(ws_line("tx", opcode, payload)); }

void log_ws_close_local(std::string_view reason) {
    debug::log_always(fmt::format("[wire/ws-tx] opcode=Close len=0 local_initiated reason={}", reason));
}

std::string close_code_name(uint16_t code) {
    switch (code) {
        case 1000: return "Normal";
        case 1001: return "Away";
        case 1002: return "Protocol";
        case 1003: return "Unsupported";
        case 1005: return "Status";
        case 1006: return "Abnormal";
        case 1007: return "Invalid";
        case 1008: return "Policy";
        case 1009: return "Size";
        case 1010: return "Extension";
        case 1011: return "Error";
        case 1012: return "Restart";
        case 1013: return "Again";
        case 1015: return "Tls";
        default: break;
    }
    const char* word = "Bad";
    if (code >= 1016 && code <= 2999) word = "Reserved";
    else if (code >= 3000 && code <= 3999) word = "Iana";
    else if (code >= 4000 && code <= 4999) word = "Library";
    return fmt::format("{}({})", word, code);
}

std::string close_payload(uint16_t code, std::string_view reason) {
    return fmt::format("code={} reason={}", close_code_name(code), quote_text(reason));
}

}  // namespace kelvix::net::wire
