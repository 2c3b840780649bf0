/*
 * Defines the starting hotkeys and default path, the reader that fills a Config from TOML text,
 * and the writer that saves one. Reading goes through lists of Field entries, each naming a key,
 * whether it is required, and a lambda that converts the node into a member. Config::parse hands
 * these lists to toml_read::read_record, from Config down through broker, account, tui and each
 * hotkey. Saving renders the tree in a fixed order, checks the target, then replaces the file
 * through a flushed temporary file and a rename. Each Field list is a function-local static built
 * on first use.
 */
#include "core/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "core/text/json_util.h"
#include "core/config/config_file.h"
#include "core/trading/order_rules.h"
#include "core/config/toml_read.h"
#include "core/config/toml_write.h"

namespace kelvix {

namespace fs = std::filesystem;
using toml_read::fail_at;
using toml_read::Field;
using toml_read::ReadStatus;

// The list a Config starts with. A file's `hotkeys` key replaces it whole. The last two values are
// quantity and price_offset, with nullopt meaning none.
std::vector<HotkeyBinding> default_hotkeys() {
    return {
        {"Shift+!", "limit_buy", 1.0, std::nullopt},
        {"Shift+@", "limit_buy", 2.0, std::nullopt},
        {"Alt+1", "limit_sell", 1.0, 0.05},
        {"Alt+2", "limit_sell", 2.0, 0.05},
        {"Shift+C", "close_half", std::nullopt, std::nullopt},
        {"Shift+X", "close_position", std::nullopt, std::nullopt},
    };
}

// An unset or non-UTF-8 HOME is an error, not a guess. The slash is added only when missing:
// "/home/a" and "/home/a/" both give "/home/a/.config/kelvix/config.toml". An empty HOME gives the
// relative ".config/kelvix/config.toml".
Result<std::string> default_config_path() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || !is_valid_utf8(home)) return fail(Error::config("Cannot determine home directory"));
    std::string path = home;
    if (!path.empty() && path.back() != '/') path += '/';
    path += ".config/kelvix/config.toml";
    return path;
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

// Field readers: each reads one value into its place in the record.
template <class T, class V>
Field<T> string_field(std::string_view name, bool required, V T::*member) {
    // V may be std::string or an optional string, so one helper fills required and optional
    // members alike. A failed conversion returns its error unchanged and leaves the member as it
    // was.
    return {name, required, [member](const toml::node& n, T& out) -> ReadStatus {
                auto s = toml_read::read_string(n);
                if (!s) return std::unexpected(std::move(s.error()));
                out.*member = std::move(*s);
                return {};
            }};
}

template <class T>
Field<T> float_field(std::string_view name, std::optional<double> T::*member) {
    return {name, false, [member](const toml::node& n, T& out) -> ReadStatus {
                auto v = toml_read::read_float(n);
                if (!v) return std::unexpected(std::move(v.error()));
                out.*member = *v;
                return {};
            }};
}

ReadStatus set_variant(std::string_view name, const toml::source_region& where, BrokerType& out) {
    if (name == "dxtrade") out = BrokerType::Dxtrade;
    else if (name == "ibkr") out = BrokerType::Ibkr;
    else return fail_at(where, fmt::format("unknown variant `{}`, expected `dxtrade` or `ibkr`", name));
    return {};
}

// `broker_type` is a string, or a table with one key naming the variant whose value is empty
// ({ ibkr = {} }, [broker.broker_type] ibkr = []).
ReadStatus read_broker_type(const toml::node& n, BrokerType& out) {
    // A plain string is the usual form. Otherwise only a table with exactly one entry passes, with
    // separate messages for an empty inline table and an empty header table.
    if (auto s = n.as_string()) return set_variant(s->get(), n.source(), out);
    const toml::table* t = n.as_table();
    if (t == nullptr) return fail_at(n, "wanted string or table");
    if (t->empty())
        return fail_at(n, t->is_inline() ? "wanted exactly 1 element, found 0 elements"
                                         : "expected table with exactly 1 entry, found empty table");
    if (t->size() > 1) return fail_at(n, "wanted exactly 1 element, more than 1 element");
    // toml++'s iterator hands out a proxy that lives inside the iterator: keep the iterator.
    auto first = t->begin();
    const toml::key& key = first->first;
    const toml::node& value = first->second;
    // The key's name chooses the variant, and an unknown name is reported at the key. The value
    // beneath it may only be an empty table or an empty array.
    if (auto r = set_variant(key.str(), key.source(), out); !r) return r;
    if (auto vt = value.as_table()) {
        if (!vt->empty()) return fail_at(value, "expected empty table");
    } else if (auto va = value.as_array()) {
        if (!va->empty()) return fail_at(value, "expected empty array");
    } else {
        return fail_at(value, fmt::format("expected table, found {}", toml_read::type_name(value)));
    }
    return {};
}

// Only base_url is required. username and password are read like any optional string, so start-up
// can find them and move them out.
const std::vector<Field<BrokerConfig>>& broker_fields() {
    static const std::vector<Field<BrokerConfig>> fields = {
        {"broker_type", false, [](const toml::node& n, BrokerConfig& b) { return read_broker_type(n, b.broker_type); }},
        string_field("base_url", true, &BrokerConfig::base_url),
        string_field("gateway_address", false, &BrokerConfig::gateway_address),
        {"client_id", false,
         [](const toml::node& n, BrokerConfig& b) -> ReadStatus {
             auto v = toml_read::read_i32(n);
             if (!v) return std::unexpected(std::move(v.error()));
             b.client_id = *v;
             return {};
         }},
        string_field("username", false, &BrokerConfig::username),
        string_field("password", false, &BrokerConfig::password),
    };
    return fields;
}

const std::vector<Field<AccountConfig>>& account_fields() {
    static const std::vector<Field<AccountConfig>> fields = {
        string_field("id", false, &AccountConfig::id),
        {"allow_live", false,
         [](const toml::node& n, AccountConfig& a) -> ReadStatus {
             auto v = toml_read::read_bool(n);
             if (!v) return std::unexpected(std::move(v.error()));
             a.allow_live = *v;
             return {};
         }},
    };
    return fields;
}

const std::vector<Field<TuiConfig>>& tui_fields() {
    static const std::vector<Field<TuiConfig>> fields = {
        {"refresh_ms", false,
         [](const toml::node& n, TuiConfig& t) -> ReadStatus {
             // Any u64 is accepted here, but to_toml_impl refuses to write values above the
             // largest signed 64-bit integer.
             auto v = toml_read::read_u64(n);
             if (!v) return std::unexpected(std::move(v.error()));
             t.refresh_ms = *v;
             return {};
         }},
        string_field("debug_log", false, &TuiConfig::debug_log),
    };
    return fields;
}

const std::vector<Field<HotkeyBinding>>& hotkey_fields() {
    static const std::vector<Field<HotkeyBinding>> fields = {
        string_field("key", true, &HotkeyBinding::key),
        string_field("action", true, &HotkeyBinding::action),
        {"quantity", false,
         [](const toml::node& n, HotkeyBinding& b) -> ReadStatus {
             auto v = toml_read::read_float(n);
             if (!v) return std::unexpected(std::move(v.error()));
             // Caught here, not at the key press: a typo of a few zeros would otherwise trade.
             if (*v > trading::kMaxQuantity) {
                 // In the shortest form: the fixed notation of 1e308 is three hundred digits long.
                 std::string found = n.is_integer() ? toml_read::found_kind(n) : fmt::format("floating point `{}`", *v);
                 // The limit is shown through plain_decimal rather than the double's default
                 // formatting.
                 return fail_at(n, fmt::format("invalid value: {}, expected a quantity of at most {}", found,
                                               trading::plain_decimal(trading::kMaxQuantity)));
             }
             b.quantity = *v;
             return {};
         }},
        float_field("price_offset", &HotkeyBinding::price_offset),
    };
    return fields;
}

ReadStatus read_hotkeys(const toml::node& n, std::vector<HotkeyBinding>& out) {
    const toml::array* a = n.as_array();
    if (a == nullptr) return fail_at(n, "invalid type: " + toml_read::found_kind(n) + ", expected a sequence");
    // Built aside and assigned only after every element was read, so a failing element leaves
    // `out` untouched.
    std::vector<HotkeyBinding> list;
    list.reserve(a->size());
    for (const toml::node& e : *a) {
        HotkeyBinding b;
        if (auto r = toml_read::read_record(e, "HotkeyBinding", hotkey_fields(), b); !r) return r;
        // Made again from its texts, now that they are read: its chord and action with them.
        list.push_back(HotkeyBinding{std::move(b.key), std::move(b.action), b.quantity, b.price_offset});
    }
    out = std::move(list);
    return {};
}

const std::vector<Field<Config>>& config_fields() {
    // `broker` is required, but a missing one is reported without a position (see parse).
    static const std::vector<Field<Config>> fields = {
        {"broker", false,
         [](const toml::node& n, Config& c) {
             return toml_read::read_record(n, "BrokerConfig", broker_fields(), c.broker);
         }},
        {"account", false,
         [](const toml::node& n, Config& c) {
             return toml_read::read_record(n, "AccountConfig", account_fields(), c.account);
         }},
        {"tui", false,
         [](const toml::node& n, Config& c) { return toml_read::read_record(n, "TuiConfig", tui_fields(), c.tui); }},
        {"hotkeys", false, [](const toml::node& n, Config& c) { return read_hotkeys(n, c.hotkeys); }},
        string_field("theme", false, &Config::theme),
    };
    return fields;
}

}  // namespace

// Works in three stages, each failure reported by toml_read::report over the whole text: a
// pre-scan that rejects too many dotted key parts before toml++ sees the text, the toml++ parse,
// then reading the fields. The missing-broker check comes last, so a bad value elsewhere in a file
// without `broker` is the error reported.
Result<Config> Config::parse(std::string_view toml_text) {
    if (auto why = overlong_dotted_key(toml_text)) {
        toml_read::ReadFail f;
        f.reason = std::move(*why);
        return fail(Error::config(toml_read::report(toml_text, f)));
    }
    toml::table root;
    try {
        root = toml::parse(toml_text);
    } catch (const toml::parse_error& e) {
        toml_read::ReadFail f;
        f.reason = std::string(e.description());
        // A position is kept only when it has a line; otherwise the report carries the reason
        // alone.
        if (e.source().begin.line > 0) f.where = e.source();
        return fail(Error::config(toml_read::report(toml_text, f)));
    }
    Config c;
    if (auto r = toml_read::read_record(root, "Config", config_fields(), c); !r)
        return fail(Error::config(toml_read::report(toml_text, r.error())));
    if (!root.contains("broker")) {
        toml_read::ReadFail f;
        f.reason = "missing field `broker`";
        return fail(Error::config(toml_read::report(toml_text, f)));
    }
    return c;
}

// ---------------------------------------------------------------------------------------------
// Saving

namespace {

// 9223372036854775807 (2^63 − 1). TOML integers are signed 64-bit, so a refresh_ms of 2^63 cannot
// be written as one.
constexpr uint64_t kLargestTomlInteger = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Top-level keys come before any header, since a key after a header would belong to that table. An
// empty hotkey list is written as [] because an absent key reads back as the default bindings.
// username and password are never written, so a save drops them.
Result<std::string> to_toml_impl(const Config& c) {
    if (c.tui.refresh_ms > kLargestTomlInteger)
        return fail(Error::config("Failed to serialize config: out-of-range value for unsigned 64-bit integer type"));
    std::string out;
    auto line = [&out](std::string_view key, std::string_view value) {
        out += key;
        out += " = ";
        out += value;
        out += '\n';
    };
    auto header = [&out](std::string_view h) {
        // Every header but the first gets a blank line before it.
        if (!out.empty()) out += '\n';
        out += h;
        out += '\n';
    };
    if (c.hotkeys.empty()) line("hotkeys", "[]");
    if (c.theme) line("theme", toml_text::string(*c.theme));

    header("[broker]");
    line("broker_type", c.broker.broker_type == BrokerType::Ibkr ? "\"ibkr\"" : "\"dxtrade\"");
    line("base_url", toml_text::string(c.broker.base_url));
    if (c.broker.gateway_address) line("gateway_address", toml_text::string(*c.broker.gateway_address));
    if (c.broker.client_id) line("client_id", std::to_string(*c.broker.client_id));

    header("[account]");
    if (c.account.id) line("id", toml_text::string(*c.account.id));
    line("allow_live", c.account.allow_live ? "true" : "false");

    header("[tui]");
    line("refresh_ms", std::to_string(c.tui.refresh_ms));
    if (c.tui.debug_log) line("debug_log", toml_text::string(*c.tui.debug_log));

    for (const HotkeyBinding& h : c.hotkeys) {
        header("[[hotkeys]]");
        line("key", toml_text::string(h.key));
        line("action", toml_text::string(h.action));
        if (h.quantity) line("quantity", toml_text::floating(*h.quantity));
        if (h.price_offset) line("price_offset", toml_text::floating(*h.price_offset));
    }
    return out;
}

std::string os_error(int err) { return std::strerror(err); }

// A symlinked configuration file stays a link: the new content replaces the file it points to.
std::string resolve_links(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(path, ec)) || ec) return path;
        fs::path to = fs::read_symlink(path, ec);
        if (ec) return path;
        if (to.is_relative()) to = fs::path(path).parent_path() / to;
        path = to.string();
    }
    return path;
}

// Atomic, so saves on several threads of one process still get distinct temporary names. The pid
// tells processes apart.
std::atomic<unsigned> temp_counter{0};

// Writes `text` to a new file beside `target` and renames it over the target, so that a reader
// (or a crash, or a full disk) sees either the old file whole or the new one whole.
// Returns the operating-system error text on failure.
std::optional<std::string> replace_file(const std::string& target, std::string_view text) {
    std::string real = resolve_links(target);
    fs::path real_path(real);
    fs::path dir = real_path.parent_path();
    std::string base = real_path.filename().string();
    if (base.size() > 64) base.resize(64);  // keep the temporary name inside NAME_MAX
    struct stat old {};
    // Only an existing regular file lends its permission bits, including the set-id and sticky
    // bits in 07777. A new file starts from 0666 under the creation mask.
    bool had_old = ::stat(real.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    std::string temp;
    int fd = -1;
    // A name left behind by an earlier crash (same pid after a reboot) is skipped, not reused.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        std::string temp_name = fmt::format(".{}.tmp-{}-{}", base, ::getpid(), temp_counter.fetch_add(1));
        temp = dir.empty() ? temp_name : (dir / temp_name).string();
        // O_EXCL makes creation fail rather than open a file already there. EEXIST moves on to the
        // next counter value, any other error stops, and after 100 collisions errno still says
        // EEXIST.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, had_old ? (old.st_mode & 07777) : 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return os_error(errno);
    // Takes the error number captured before close and unlink, which may themselves change errno.
    auto abandon = [&](int err) {
        ::close(fd);
        ::unlink(temp.c_str());
        return os_error(err);
    };
    // The creation mask may have narrowed the old mode; the old file's mode wins.
    if (had_old && ::fchmod(fd, old.st_mode & 07777) != 0) return abandon(errno);
    const char* p = text.data();
    size_t left = text.size();
    // write may take fewer bytes than asked, so the loop advances by what was written. An
    // interrupted call is retried.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon(errno);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // Flushed before the rename, so the name never points at a file whose data is not yet on disk.
    // A failing close counts as a failed write too.
    if (::fsync(fd) != 0) return abandon(errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return os_error(err);
    }
    // The temporary file sits in the target's directory, so the rename replaces the target in one
    // step. On failure the temporary is removed and the target is untouched.
    if (::rename(temp.c_str(), real.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return os_error(err);
    }
    // Make the rename itself durable.
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failed directory sync is ignored: the file has already been replaced.
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return std::nullopt;
}

}  // namespace

// Runs in order: choose the target, create missing parent directories, render the text, reject an
// unfit target, replace the file. A rendering failure, such as a refresh_ms above 2^63 − 1, stops
// before any file is touched, though new directories may already exist.
Status Config::save(std::optional<std::string> path) const {
    std::string target;
    // An empty string counts as no path and selects the default.
    if (path && !path->empty()) {
        target = *path;
    } else {
        auto def = default_config_path();
        if (!def) return fail(std::move(def.error()));
        target = std::move(*def);
    }
    fs::path parent = fs::path(target).parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec)
            return fail(
                Error::config(fmt::format("Failed to create config directory {}: {}", parent.string(), ec.message())));
    }
    auto text = to_toml_impl(*this);
    if (!text) return fail(std::move(text.error()));
    // A FIFO, a device or some large file at the path is not a configuration to replace.
    if (auto why = unfit_save_target(target)) return fail(Error::config(std::move(*why)));
    if (auto err = replace_file(target, *text))
        return fail(Error::config(fmt::format("Failed to write {}: {}", target, *err)));
    return {};
}

// Gives the same text save would write, without touching any file.
Result<std::string> Config::to_toml() const { return to_toml_impl(*this); }

}  // namespace kelvix
