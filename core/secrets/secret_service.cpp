/*
 * Reads and writes one secret in the freedesktop Secret Service, over a private session-bus
 * connection made with libdbus. Each read_secret or store_secret builds its own Client, and find
 * runs their shared steps in a fixed order. It checks the entry names, connects and authenticates
 * within 2 s, and opens a "plain" session whose path every later secret call needs. It then
 * searches and lets through zero or one match. A read unlocks the single match and fetches its
 * value. A store overwrites that match, or creates an item in the default collection, first
 * creating or unlocking that collection if needed. Unlocks and creations may need a prompt, which
 * run_prompt waits on. Every failure comes back as a StoreError, and its kind decides the text.
 */
#include "core/secrets/secret_service.h"

#include <dbus/dbus.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/log/debug.h"
#include "core/text/utf8.h"

namespace kelvix::secrets {

// Puts a fixed prefix for each kind in front of detail. NoEntry and BadEncoding drop the detail
// entirely.
std::string StoreError::text() const {
    switch (kind) {
        case ErrorKind::NoEntry: return "No matching entry found in secure storage";
        case ErrorKind::NoStorageAccess: return fmt::format("Couldn't access platform secure storage: {}", detail);
        case ErrorKind::Locked: return fmt::format("Keyring locked: {}", detail);
        case ErrorKind::Refused: return fmt::format("Keyring refused: {}", detail);
        case ErrorKind::PlatformFailure: return fmt::format("Platform secure storage failure: {}", detail);
        case ErrorKind::Ambiguous: return fmt::format("Entry is matched by {} credentials: {}", match_count, detail);
        case ErrorKind::BadEncoding: return "Data is not UTF-8 encoded";
    }
    // Reached only for a kind value outside the listed enumerators; the detail is then returned
    // bare.
    return detail;
}

// Label of a created item: user@service:target, then the application and version in parentheses.
// For get_entry("username") it starts with "username@kelvix:default".
std::string item_label(const Entry& e) {
    return fmt::format("{}@{}:{} ({} {})", e.user, e.service, e.target, kApplication, kComponentVersion);
}

namespace {

constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceIface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionIface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemIface = "org.freedesktop.Secret.Item";
constexpr const char* kPromptIface = "org.freedesktop.Secret.Prompt";
constexpr const char* kPropertiesIface = "org.freedesktop.DBus.Properties";
constexpr const char* kContentType = "text/plain";
// The service answers "/" where an object (prompt, alias target) is absent.
constexpr std::string_view kNoObject = "/";

// Shared by authentication, every method call and AddMatch. Prompt waits use the caller's
// prompt_timeout instead.
constexpr int kCallTimeoutMs = 2000;

using Path = std::string;
using Attributes = std::map<std::string, std::string>;

// Short builders for the three StoreError kinds this file makes most often.
StoreError platform(std::string detail) { return StoreError{ErrorKind::PlatformFailure, std::move(detail)}; }
StoreError no_access(std::string detail) { return StoreError{ErrorKind::NoStorageAccess, std::move(detail)}; }
StoreError locked(std::string detail) { return StoreError{ErrorKind::Locked, std::move(detail)}; }

// gnome-keyring answers a prompt that its prompter could not show (it finds no display to open)
// exactly as one the user dismissed. Without a display of our own, nobody at this keyboard saw it.
bool have_display() {
    // Only a non-empty value counts, so a DISPLAY set to an empty string means no display.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
        if (const char* v = std::getenv(name); v && *v) return true;
    return false;
}

// Lets a unique_ptr drop the message reference, so replies are released on every early return.
struct MessageUnref {
    void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// Server-sent error text goes to the screen inside our messages: keep it on one line.
std::string describe(const DBusError& e) {
    // Null message or name fields become empty text. The name comes last in parentheses, so a
    // missing socket ends in "(org.freedesktop.DBus.Error.FileNotFound)".
    return fmt::format("{} ({})", debug::escape_control(e.message ? e.message : ""),
                       debug::escape_control(e.name ? e.name : ""));
}

// Owns one DBusError: it is initialised in the constructor and freed in the destructor, so any
// text a libdbus call fills in is released on every path. It is not copyable, because two copies
// would free the same text.
class ErrorGuard {
public:
    ErrorGuard() { dbus_error_init(&e_); }
    ~ErrorGuard() { dbus_error_free(&e_); }
    ErrorGuard(const ErrorGuard&) = delete;
    ErrorGuard& operator=(const ErrorGuard&) = delete;
    DBusError* get() { return &e_; }
    const DBusError& operator*() const { return e_; }
    bool is_set() const { return dbus_error_is_set(&e_); }

private:
    DBusError e_;
};

// Copies to get a NUL-terminated string for libdbus. An empty path is rejected before validation.
bool valid_path(std::string_view p) {
    std::string s(p);
    return !s.empty() && dbus_validate_path(s.c_str(), nullptr);
}

// Builds the arguments of one method call. libdbus aborts the process on invalid input, so
// every string appended here is either our own text or an object path checked by valid_path,
// and secrets go in as byte arrays.
class Args {
public:
    // Appends after any arguments already in the message. ok_ turns false at the first failed
    // append, and every later append is then skipped, so one ok() check after a chain covers the
    // whole chain.
    explicit Args(DBusMessage* m) { dbus_message_iter_init_append(m, &it_); }
    DBusMessageIter* iter() { return &it_; }
    bool ok() const { return ok_; }

    // The static helpers write into any iterator, including one opened inside a container, and
    // share the caller's flag.
    static void string(DBusMessageIter* it, bool& ok, const std::string& s) {
        const char* p = s.c_str();
        ok = ok && dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &p);
    }
    static void path(DBusMessageIter* it, bool& ok, const std::string& s) {
        const char* p = s.c_str();
        ok = ok && dbus_message_iter_append_basic(it, DBUS_TYPE_OBJECT_PATH, &p);
    }
    static void bytes(DBusMessageIter* it, bool& ok, std::string_view data) {
        DBusMessageIter sub;
        static const unsigned char none = 0;
        // An empty view may carry no usable data pointer, so a real address is passed with a count
        // of 0.
        const unsigned char* p = data.empty() ? &none : reinterpret_cast<const unsigned char*>(data.data());
        if (!ok || !dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "y", &sub)) {
            ok = false;
            return;
        }
        ok = dbus_message_iter_append_fixed_array(&sub, DBUS_TYPE_BYTE, &p, static_cast<int>(data.size()));
        // The container is closed even after a failed append, and a failure on either side leaves
        // ok false.
        ok = dbus_message_iter_close_container(it, &sub) && ok;
    }
    // Writes an a{ss} dictionary, the attribute form that SearchItems and the item properties
    // take.
    static void string_dict(DBusMessageIter* it, bool& ok, const Attributes& attrs) {
        DBusMessageIter arr;
        if (!ok || !dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "{ss}", &arr)) {
            ok = false;
            return;
        }
        for (const auto& [k, v] : attrs) {
            DBusMessageIter kv;
            // A failed entry stops the loop, but the outer array is still closed below.
            if (!dbus_message_iter_open_container(&arr, DBUS_TYPE_DICT_ENTRY, nullptr, &kv)) {
                ok = false;
                break;
            }
            string(&kv, ok, k);
            string(&kv, ok, v);
            ok = dbus_message_iter_close_container(&arr, &kv) && ok;
        }
        ok = dbus_message_iter_close_container(it, &arr) && ok;
    }

    // Chainable forms that append at the top level of the message, using the object's own flag.
    Args& string(const std::string& s) { return string(&it_, ok_, s), *this; }
    Args& path(const std::string& s) { return path(&it_, ok_, s), *this; }
    Args& boolean(bool b) {
        dbus_bool_t v = b ? TRUE : FALSE;
        ok_ = ok_ && dbus_message_iter_append_basic(&it_, DBUS_TYPE_BOOLEAN, &v);
        return *this;
    }
    Args& string_dict(const Attributes& attrs) { return string_dict(&it_, ok_, attrs), *this; }
    // Used by Unlock, which takes a list of object paths. Each path must already have passed
    // valid_path.
    Args& path_array(const std::vector<Path>& paths) {
        DBusMessageIter arr;
        if (!ok_ || !dbus_message_iter_open_container(&it_, DBUS_TYPE_ARRAY, "o", &arr)) {
            ok_ = false;
            return *this;
        }
        for (const auto& p : paths) path(&arr, ok_, p);
        ok_ = dbus_message_iter_close_container(&it_, &arr) && ok_;
        return *this;
    }
    // A string in a variant, for OpenSession's input ("plain" takes an empty one).
    Args& string_variant(const std::string& s) {
        DBusMessageIter var;
        if (!ok_ || !dbus_message_iter_open_container(&it_, DBUS_TYPE_VARIANT, "s", &var)) {
            ok_ = false;
            return *this;
        }
        string(&var, ok_, s);
        ok_ = dbus_message_iter_close_container(&it_, &var) && ok_;
        return *this;
    }
    // The Secret struct (oayays): session, parameters (empty for "plain"), value, content type.
    Args& secret(const Path& session, std::string_view value) {
        DBusMessageIter st;
        if (!ok_ || !dbus_message_iter_open_container(&it_, DBUS_TYPE_STRUCT, nullptr, &st)) {
            ok_ = false;
            return *this;
        }
        path(&st, ok_, session);
        // The parameters stay empty because the session uses the "plain" algorithm. The value goes
        // in as bytes, never as a string.
        bytes(&st, ok_, {});
        bytes(&st, ok_, value);
        string(&st, ok_, kContentType);
        ok_ = dbus_message_iter_close_container(&it_, &st) && ok_;
        return *this;
    }
    // a{sv} with string and a{ss} values: the properties of a new item or collection.
    Args& properties(const std::vector<std::pair<std::string, std::string>>& strings, const std::string* attr_key,
                     const Attributes* attrs) {
        DBusMessageIter arr;
        if (!ok_ || !dbus_message_iter_open_container(&it_, DBUS_TYPE_ARRAY, "{sv}", &arr)) {
            ok_ = false;
            return *this;
        }
        // Writes one dictionary entry: the key, then a variant of signature sig whose content put
        // fills in.
        auto entry = [&](const std::string& key, const char* sig, auto&& put) {
            DBusMessageIter kv, var;
            if (!ok_ || !dbus_message_iter_open_container(&arr, DBUS_TYPE_DICT_ENTRY, nullptr, &kv)) {
                ok_ = false;
                return;
            }
            string(&kv, ok_, key);
            if (ok_ && dbus_message_iter_open_container(&kv, DBUS_TYPE_VARIANT, sig, &var)) {
                put(&var);
                ok_ = dbus_message_iter_close_container(&kv, &var) && ok_;
            } else {
                ok_ = false;
            }
            ok_ = dbus_message_iter_close_container(&arr, &kv) && ok_;
        };
        for (const auto& [k, v] : strings) entry(k, "s", [&](DBusMessageIter* var) { string(var, ok_, v); });
        // The attributes entry is added only when both the key and the map are given;
        // CreateCollection passes neither.
        if (attr_key && attrs) entry(*attr_key, "a{ss}", [&](DBusMessageIter* var) { string_dict(var, ok_, *attrs); });
        ok_ = dbus_message_iter_close_container(&it_, &arr) && ok_;
        return *this;
    }

private:
    DBusMessageIter it_;
    bool ok_ = true;
};

// Reads object paths from an "ao" argument; false when the argument has another type.
bool read_paths(DBusMessageIter* it, std::vector<Path>& out) {
    // Checks the container type and its element type before recursing. An array of anything else
    // leaves out untouched.
    if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_ARRAY ||
        dbus_message_iter_get_element_type(it) != DBUS_TYPE_OBJECT_PATH)
        return false;
    DBusMessageIter sub;
    dbus_message_iter_recurse(it, &sub);
    while (dbus_message_iter_get_arg_type(&sub) == DBUS_TYPE_OBJECT_PATH) {
        const char* p = nullptr;
        dbus_message_iter_get_basic(&sub, &p);
        // A null pointer becomes an empty path, which valid_path later rejects.
        out.emplace_back(p ? p : "");
        dbus_message_iter_next(&sub);
    }
    return true;
}

// The caller must already know the iterator sits on a path or string, through the reply signature
// or an explicit type check. A null pointer becomes an empty path.
std::string read_path(DBusMessageIter* it) {
    const char* p = nullptr;
    dbus_message_iter_get_basic(it, &p);
    return p ? p : "";
}

void init_threads_once() {
    static std::once_flag once;
    // call_once runs the setup a single time, even when several threads connect at once.
    std::call_once(once, [] { dbus_threads_init_default(); });
}

// One private session-bus connection with the steps of the Secret Service protocol on it.
class Client {
public:
    // prompt_timeout bounds each wait in run_prompt; method calls keep the fixed 2-second limit.
    explicit Client(std::chrono::milliseconds prompt_timeout) : prompt_timeout_(prompt_timeout) {}
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client() {
        // conn_ stays null when the open in connect failed, and then there is nothing to close.
        if (conn_) {
            // A private connection is ours: close before the last unref, or libdbus complains.
            dbus_connection_close(conn_);
            dbus_connection_unref(conn_);
        }
    }

    // Must run first, because every other step sends on conn_.
    StoreResult<void> connect() {
        init_threads_once();
        ErrorGuard err;
        std::string address = session_bus_address();
        // No address to be found: the last resort is the one libdbus itself would take.
        if (address.empty()) address = "autolaunch:";
        // Opened by hand: dbus_bus_get_private waits without limit for a bus that accepts the
        // connection but never answers its authentication, and 25 s for the Hello reply.
        conn_ = dbus_connection_open_private(address.c_str(), err.get());
        // Fails at once when the address cannot be reached, for example a missing socket file.
        if (!conn_) return std::unexpected(platform("cannot connect to the session bus: " + describe(*err)));
        // A lost bus then shows up as a failed call instead of ending the process.
        dbus_connection_set_exit_on_disconnect(conn_, FALSE);
        // Authentication is driven step by step here, so a silent bus fails after 2 s instead of
        // blocking.
        if (auto a = authenticate(); !a) return a;
        // Hello registers the connection with the bus daemon, which has to happen before any call
        // routed through it. A failure gets the same "cannot connect" prefix as a failed open.
        auto hello = new_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello");
        if (!hello) return std::unexpected(platform("Hello: could not build the call"));
        auto r = call(std::move(hello), "Hello", "s");
        if (!r) return std::unexpected(platform("cannot connect to the session bus: " + r.error().detail));
        return {};
    }

    // Must follow connect. With "plain" no key exchange is made, and the returned session path is
    // kept for GetSecret, SetSecret and CreateItem.
    StoreResult<void> open_session() {
        auto m = new_call(kBusName, kServicePath, kServiceIface, "OpenSession");
        if (!m) return std::unexpected(platform("OpenSession: could not build the call"));
        if (!Args(m.get()).string("plain").string_variant("").ok())
            return std::unexpected(platform("OpenSession: could not build the call"));
        auto r = call(std::move(m), "OpenSession", "vo");
        if (!r) return std::unexpected(std::move(r.error()));
        DBusMessageIter it;
        dbus_message_iter_init(r->get(), &it);
        // Skips the algorithm's output variant to reach the session path.
        dbus_message_iter_next(&it);
        session_ = read_path(&it);
        // A bad path or "/" would be sent inside every later Secret struct, so either one ends the
        // operation here.
        if (!valid_path(session_) || session_ == kNoObject)
            return std::unexpected(platform("OpenSession: the service returned no session"));
        return {};
    }

    // The service-wide SearchItems sorts its results into unlocked and locked. The collection
    // search fills only unknown.
    struct Matches {
        std::vector<Path> unlocked;
        std::vector<Path> locked;
        // Items from the collection search, whose lock state is unknown until asked.
        std::vector<Path> unknown;
        // find lets through only 0 or 1, so unlocked_single can take the front of whichever list
        // is filled.
        size_t size() const { return unlocked.size() + locked.size() + unknown.size(); }
    };

    // Searches every collection for items whose attributes all match.
    StoreResult<Matches> search_service(const Attributes& attrs) {
        auto m = new_call(kBusName, kServicePath, kServiceIface, "SearchItems");
        if (!m || !Args(m.get()).string_dict(attrs).ok())
            return std::unexpected(platform("SearchItems: could not build the call"));
        auto r = call(std::move(m), "SearchItems", "aoao");
        if (!r) return std::unexpected(std::move(r.error()));
        Matches out;
        DBusMessageIter it;
        dbus_message_iter_init(r->get(), &it);
        // The reply was checked to be aoao, so read_paths' type check holds for both arrays.
        read_paths(&it, out.unlocked);
        dbus_message_iter_next(&it);
        read_paths(&it, out.locked);
        return out;
    }

    // Used only as a fallback; a collection's own SearchItems returns a single list with no lock
    // state.
    StoreResult<Matches> search_collection(const Path& collection, const Attributes& attrs) {
        auto m = new_call(kBusName, collection, kCollectionIface, "SearchItems");
        if (!m || !Args(m.get()).string_dict(attrs).ok())
            return std::unexpected(platform("Collection.SearchItems: could not build the call"));
        auto r = call(std::move(m), "Collection.SearchItems", "ao");
        if (!r) return std::unexpected(std::move(r.error()));
        Matches out;
        DBusMessageIter it;
        dbus_message_iter_init(r->get(), &it);
        read_paths(&it, out.unknown);
        return out;
    }

    // The collection behind an alias, or nullopt when the alias names none.
    StoreResult<std::optional<Path>> read_alias(const std::string& alias) {
        auto m = new_call(kBusName, kServicePath, kServiceIface, "ReadAlias");
        if (!m || !Args(m.get()).string(alias).ok())
            return std::unexpected(platform("ReadAlias: could not build the call"));
        auto r = call(std::move(m), "ReadAlias", "o");
        if (!r) return std::unexpected(std::move(r.error()));
        DBusMessageIter it;
        dbus_message_iter_init(r->get(), &it);
        Path p = read_path(&it);
        // The service answers "/" for an unset alias. Any other path is still validated by the
        // caller.
        if (p == kNoObject) return std::optional<Path>{};
        return std::optional<Path>{std::move(p)};
    }

    // Reads the Locked property through Properties.Get; iface selects the item or the collection
    // interface.
    StoreResult<bool> is_locked(const Path& object, const char* iface) {
        auto m = new_call(kBusName, object, kPropertiesIface, "Get");
        if (!m || !Args(m.get()).string(iface).string("Locked").ok())
            return std::unexpected(platform("Get(Locked): could not build the call"));
        auto r = call(std::move(m), "Get(Locked)", "v");
        if (!r) return std::unexpected(std::move(r.error()));
        DBusMessageIter it, var;
        dbus_message_iter_init(r->get(), &it);
        // The reply is a single variant, and its content type is checked before a boolean is read
        // from it.
        dbus_message_iter_recurse(&it, &var);
        if (dbus_message_iter_get_arg_type(&var) != DBUS_TYPE_BOOLEAN)
            return std::unexpected(platform("Get(Locked): the service answered with a non-boolean"));
        dbus_bool_t b = FALSE;
        dbus_message_iter_get_basic(&var, &b);
        return b != FALSE;
    }

    // Unlocks one item or collection, through a prompt when the service asks for one.
    StoreResult<void> unlock(const Path& object) {
        // Unlock answers with the objects it unlocked at once and a prompt path, which is "/" when
        // no prompt is needed.
        auto m = new_call(kBusName, kServicePath, kServiceIface, "Unlock");
        if (!m || !Args(m.get()).path_array({object}).ok())
            return std::unexpected(platform("Unlock: could not build the call"));
        auto r = call(std::move(m), "Unlock", "aoo");
        if (!r) return std::unexpected(std::move(r.error()));
        std::vector<Path> unlocked;
        DBusMessageIter it;
        dbus_message_iter_init(r->get(), &it);
        read_paths(&it, unlocked);
        dbus_message_iter_next(&it);
        Path prompt = read_path(&it);
        // With a prompt, the Completed signal decides: a dismissal becomes Locked, and the
        // prompt's result path is not used.
        if (prompt != kNoObject) {
            auto done = run_prompt(prompt, "unlock", ErrorKind::Locked);
            if (!done) return std::unexpected(std::move(done.error()));
            return {};
        }
        // Without a prompt, the object must be in the unlocked list; otherwise it is reported as
        // still Locked.
        if (std::find(unlocked.begin(), unlocked.end(), object) == unlocked.end())
            return std::unexpected(locked(fmt::format("Unlock of {} returned no result", object)));
        return {};
    }

    // Unlocks the single match when it is (or may be) locked.
    StoreResult<Path> unlocked_single(const Matches& found) {
        // Precondition: found holds exactly one path. An unlocked match is used as it is; a locked
        // one is unlocked first.
        if (!found.unlocked.empty()) return found.unlocked.front();
        if (!found.locked.empty()) {
            if (auto u = unlock(found.locked.front()); !u) return std::unexpected(std::move(u.error()));
            return found.locked.front();
        }
        // A match from the collection search has no known lock state. Its Locked property is read,
        // and only a true value leads to an unlock.
        const Path& item = found.unknown.front();
        auto locked = is_locked(item, kItemIface);
        if (!locked) return std::unexpected(std::move(locked.error()));
        if (*locked) {
            if (auto u = unlock(item); !u) return std::unexpected(std::move(u.error()));
        }
        return item;
    }

    // Needs the session from open_session. The reply struct holds the session, the parameters, the
    // value and the content type, and only the value is read.
    StoreResult<std::string> get_secret(const Path& item) {
        auto m = new_call(kBusName, item, kItemIface, "GetSecret");
        if (!m || !Args(m.get()).path(session_).ok())
            return std::unexpected(platform("GetSecret: could not build the call"));
        auto r = call(std::move(m), "GetSecret", "(oayays)");
        if (!r) return std::unexpected(std::move(r.error()));
        DBusMessageIter it, st, val;
        dbus_message_iter_init(r->get(), &it);
        dbus_message_iter_recurse(&it, &st);
        dbus_message_iter_next(&st);  // session
        dbus_message_iter_next(&st);  // parameters
        // Steps into the value's byte array; the reply signature guarantees this third member is
        // ay.
        dbus_message_iter_recurse(&st, &val);
        const unsigned char* bytes = nullptr;
        int n = 0;
        dbus_message_iter_get_fixed_array(&val, &bytes, &n);
        // A zero-length array may come back with a null pointer, and the length is then forced to
        // 0.
        std::string secret(reinterpret_cast<const char*>(bytes), bytes ? static_cast<size_t>(n) : 0);
        // The value travels as bytes, so it may not be UTF-8. Such a value is refused with
        // BadEncoding instead of being returned.
        if (!is_valid_utf8(secret)) return std::unexpected(StoreError{ErrorKind::BadEncoding, {}});
        return secret;
    }

    // Sends only the new value for an existing item, through the session opened earlier.
    StoreResult<void> set_secret(const Path& item, std::string_view secret) {
        auto m = new_call(kBusName, item, kItemIface, "SetSecret");
        if (!m || !Args(m.get()).secret(session_, secret).ok())
            return std::unexpected(platform("SetSecret: could not build the call"));
        // SetSecret returns nothing, so the expected reply signature is empty.
        auto r = call(std::move(m), "SetSecret", "");
        if (!r) return std::unexpected(std::move(r.error()));
        return {};
    }

    // The default collection, created (label "default", alias "default") when there is none.
    StoreResult<Path> default_collection() {
        // A path behind the alias is checked before use. An unset alias leads to creating the
        // collection.
        auto alias = read_alias("default");
        if (!alias) return std::unexpected(std::move(alias.error()));
        if (*alias) {
            if (!valid_path(**alias)) return std::unexpected(platform("ReadAlias: the service returned a bad path"));
            return **alias;
        }
        auto m = new_call(kBusName, kServicePath, kServiceIface, "CreateCollection");
        // CreateCollection takes an a{sv} of properties, here only the label, followed by the
        // alias to give the new collection.
        if (!m || !Args(m.get())
                       .properties({{"org.freedesktop.Secret.Collection.Label", "default"}}, nullptr, nullptr)
                       .string("default")
                       .ok())
            return std::unexpected(platform("CreateCollection: could not build the call"));
        auto r = call(std::move(m), "CreateCollection", "oo");
        if (!r) return std::unexpected(std::move(r.error()));
        DBusMessageIter it;
        dbus_message_iter_init(r->get(), &it);
        Path collection = read_path(&it);
        dbus_message_iter_next(&it);
        Path prompt = read_path(&it);
        // When a prompt is needed, the service answers "/" for the collection, and the prompt's
        // Completed result carries the real path instead.
        if (prompt != kNoObject) {
            auto done = run_prompt(prompt, "create collection", ErrorKind::Refused);
            if (!done) return std::unexpected(std::move(done.error()));
            collection = std::move(*done);
        }
        // A path that is still "/" or invalid after that means there is nowhere to store, and it
        // is reported as NoStorageAccess.
        if (!valid_path(collection) || collection == kNoObject)
            return std::unexpected(no_access("CreateCollection returned no collection"));
        return collection;
    }

    StoreResult<void> create_item(const Path& collection, const Entry& entry, std::string_view secret) {
        // target is stored so that find's first search, which matches on target, finds this item
        // later. application is stored as well but is not used in find's searches.
        Attributes attrs{{"service", entry.service},
                         {"username", entry.user},
                         {"target", entry.target},
                         {"application", std::string(kApplication)}};
        const std::string attr_key = "org.freedesktop.Secret.Item.Attributes";
        auto m = new_call(kBusName, collection, kCollectionIface, "CreateItem");
        // Arguments in CreateItem's order: properties (label and attributes), the secret, then
        // true for the replace flag, so an item with the same attributes is overwritten instead of
        // duplicated.
        if (!m || !Args(m.get())
                       .properties({{"org.freedesktop.Secret.Item.Label", item_label(entry)}}, &attr_key, &attrs)
                       .secret(session_, secret)
                       .boolean(true)
                       .ok())
            return std::unexpected(platform("CreateItem: could not build the call"));
        auto r = call(std::move(m), "CreateItem", "oo");
        if (!r) return std::unexpected(std::move(r.error()));
        DBusMessageIter it;
        dbus_message_iter_init(r->get(), &it);
        // The new item's path comes first and is not needed; only the prompt path is read.
        dbus_message_iter_next(&it);
        Path prompt = read_path(&it);
        if (prompt != kNoObject) {
            auto done = run_prompt(prompt, "create item", ErrorKind::Refused);
            if (!done) return std::unexpected(std::move(done.error()));
        }
        return {};
    }

private:
    // Returns null for an invalid path, so a bad path never reaches libdbus. Callers report null
    // as a call that could not be built.
    static Message new_call(const char* dest, const std::string& path, const char* iface, const char* method) {
        if (!valid_path(path)) return nullptr;
        return Message(dbus_message_new_method_call(dest, path.c_str(), iface, method));
    }

    // Subscribes the connection to signals matching rule. run_prompt depends on this to receive
    // Completed and NameOwnerChanged.
    StoreResult<void> add_match(const std::string& rule) {
        // dbus_bus_add_match would wait the library's default 25 s; this call keeps the 2-second limit.
        auto m = new_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch");
        if (!m || !Args(m.get()).string(rule).ok())
            return std::unexpected(platform("AddMatch: could not build the call"));
        if (auto r = call(std::move(m), "AddMatch", ""); !r) return std::unexpected(std::move(r.error()));
        return {};
    }

    // DBUS_SESSION_BUS_ADDRESS, else the per-user bus socket systemd provides, else nothing.
    static std::string session_bus_address() {
        // A variable that is set but empty counts as unset.
        if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return a;
        if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
            std::string socket = std::string(run) + "/bus";
            struct stat st {};
            // The runtime-dir socket is used only when it exists and is a socket. Otherwise the
            // empty result makes connect fall back to autolaunch.
            if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
                // The path goes into a D-Bus address: escape what the address syntax reserves.
                char* escaped = dbus_address_escape_value(socket.c_str());
                // If escaping fails to allocate, the empty result also leads to autolaunch.
                if (!escaped) return {};
                std::string address = std::string("unix:path=") + escaped;
                dbus_free(escaped);
                return address;
            }
        }
        return {};
    }

    // Runs the authentication exchange under the call limit.
    StoreResult<void> authenticate() {
        // One deadline covers the whole exchange, and each read_write waits only for the time
        // left. With 1500 ms gone, the next wait is at most 500 ms.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCallTimeoutMs);
        while (!dbus_connection_get_is_authenticated(conn_)) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::unexpected(platform("cannot connect to the session bus: authentication timed out"));
            // Ends the loop when read_write reports a closed connection or the peer has dropped
            // it, instead of spinning until the deadline.
            if (!dbus_connection_read_write(conn_, static_cast<int>(left.count())) ||
                !dbus_connection_get_is_connected(conn_))
                return std::unexpected(platform("cannot connect to the session bus: the bus refused the connection"));
        }
        return {};
    }

    // A blocking call with the 2-second limit; the reply must carry `signature`.
    StoreResult<Message> call(Message m, std::string_view step, const char* signature) {
        ErrorGuard err;
        // Blocks for at most 2 s. A timeout, an error reply or a lost connection all come back as
        // a null reply with err filled in.
        Message reply(dbus_connection_send_with_reply_and_block(conn_, m.get(), kCallTimeoutMs, err.get()));
        if (!reply) {
            std::string text = fmt::format("{}: {}", step, describe(*err));
            // Only the service's IsLocked error becomes Locked. Every other failure, timeouts
            // included, is PlatformFailure.
            if (err.is_set() && dbus_error_has_name(err.get(), "org.freedesktop.Secret.Error.IsLocked"))
                return std::unexpected(locked(std::move(text)));
            return std::unexpected(platform(std::move(text)));
        }
        // Checking the full signature here lets callers walk the reply with iterators and no type
        // checks of their own.
        if (!dbus_message_has_signature(reply.get(), signature)) {
            return std::unexpected(
                platform(fmt::format("{}: unexpected reply signature \"{}\"", step,
                                     debug::escape_control(dbus_message_get_signature(reply.get())))));
        }
        return reply;
    }

    // Shows a prompt and waits for its Completed signal; gives the prompt's result as an object
    // path when it carries one (the created collection), else "/". A dismissed prompt is an error
    // of kind `dismissed_kind`: the keyring stays locked, or what it was asked to make is not made.
    StoreResult<Path> run_prompt(const Path& prompt, std::string_view what, ErrorKind dismissed_kind) {
        // The prompt path goes into a match rule and into a method call, so it is validated first.
        if (!valid_path(prompt)) return std::unexpected(platform("the service returned a bad prompt path"));
        // Subscribe first: a prompt that completes at once would otherwise signal before we listen.
        if (auto r = add_match(
                fmt::format("type='signal',interface='{}',member='Completed',path='{}'", kPromptIface, prompt));
            !r)
            return std::unexpected(std::move(r.error()));
        // A service that dies mid-prompt never sends Completed; without this the wait would last the year.
        if (auto r =
                add_match(fmt::format("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                                      "member='NameOwnerChanged',arg0='{}'",
                                      kBusName));
            !r)
            return std::unexpected(std::move(r.error()));

        auto m = new_call(kBusName, prompt, kPromptIface, "Prompt");
        // The empty string is the Prompt method's window-id argument.
        if (!m || !Args(m.get()).string("").ok()) return std::unexpected(platform("Prompt: could not build the call"));
        if (auto r = call(std::move(m), "Prompt", ""); !r) return std::unexpected(std::move(r.error()));

        // The deadline is set once, so all read_write waits below together stay within
        // prompt_timeout.
        auto deadline = std::chrono::steady_clock::now() + prompt_timeout_;
        for (;;) {
            // The signal may already sit in the queue, read while the Prompt call waited for its reply.
            while (DBusMessage* raw = dbus_connection_pop_message(conn_)) {
                Message msg(raw);
                // An empty new owner means the Secret Service name was released, so no Completed
                // signal will ever come.
                if (dbus_message_is_signal(raw, "org.freedesktop.DBus", "NameOwnerChanged") &&
                    dbus_message_has_signature(raw, "sss")) {
                    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
                    dbus_message_get_args(raw, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &old_owner,
                                          DBUS_TYPE_STRING, &new_owner, DBUS_TYPE_INVALID);
                    if (name && std::string_view(name) == kBusName && new_owner && *new_owner == '\0')
                        return std::unexpected(
                            platform(fmt::format("the Secret Service left the bus during the {} prompt", what)));
                    continue;
                }
                // Any other popped message is dropped.
                if (!dbus_message_is_signal(raw, kPromptIface, "Completed")) continue;
                const char* p = dbus_message_get_path(raw);
                // A Completed signal for another prompt's path is ignored.
                if (!p || prompt != p) continue;
                if (!dbus_message_has_signature(raw, "bv"))
                    return std::unexpected(platform("Prompt: unexpected Completed signature"));
                DBusMessageIter it, var;
                dbus_message_iter_init(raw, &it);
                dbus_bool_t dismissed = FALSE;
                dbus_message_iter_get_basic(&it, &dismissed);
                // A dismissal becomes an error of the caller's kind: Locked for an unlock, Refused
                // for a creation.
                if (dismissed)
                    return std::unexpected(
                        StoreError{dismissed_kind, fmt::format("the {} prompt was dismissed{}", what,
                                                               have_display() ? "" : " (no display to show it on)")});
                dbus_message_iter_next(&it);
                dbus_message_iter_recurse(&it, &var);
                // Any result that is not a single object path gives "/".
                if (dbus_message_iter_get_arg_type(&var) == DBUS_TYPE_OBJECT_PATH) return read_path(&var);
                return Path(kNoObject);
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // On timeout the prompt is dismissed before returning. {:g} prints 30000 ms as "30 s"
            // and 1500 ms as "1.5 s".
            if (left.count() <= 0) {
                dismiss_prompt(prompt);
                return std::unexpected(platform(fmt::format("Secret store {} was not answered within {:g} s", what,
                                                            std::chrono::duration<double>(prompt_timeout_).count())));
            }
            // read_write takes an int of milliseconds, so a very long remainder is clamped to
            // INT32_MAX. It returns false once the connection is gone.
            if (!dbus_connection_read_write(conn_, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX))))
                return std::unexpected(platform(fmt::format("the bus connection closed during the {} prompt", what)));
        }
    }

    // Takes the prompt off the desktop once we stopped waiting for it, so that a late answer
    // unlocks nothing behind the user's back. Its outcome changes nothing for the caller.
    void dismiss_prompt(const Path& prompt) {
        // A failed Dismiss is ignored, and the caller gets the timeout error either way.
        if (auto m = new_call(kBusName, prompt, kPromptIface, "Dismiss")) (void)call(std::move(m), "Dismiss", "");
    }

    // Bounds each prompt wait in run_prompt.
    std::chrono::milliseconds prompt_timeout_;
    // The private connection this client owns; it stays null until connect opens it.
    DBusConnection* conn_ = nullptr;
    // Set by open_session and sent with every GetSecret, SetSecret and CreateItem.
    Path session_;
};

// Joins all matched paths in list order, e.g. "[/a/1, /a/2]", for the Ambiguous message.
std::string describe_matches(const Client::Matches& m) {
    std::vector<std::string> all;
    for (const auto* list : {&m.unlocked, &m.locked, &m.unknown})
        for (const auto& p : *list) all.push_back(p);
    return fmt::format("[{}]", fmt::join(all, ", "));
}

// Steps shared by a read and a store: connect, open the session, find the matching items.
StoreResult<Client::Matches> find(Client& c, const Entry& entry) {
    // D-Bus strings must be UTF-8 (libdbus aborts otherwise); the secret itself travels as bytes.
    for (const auto* s : {&entry.service, &entry.user, &entry.target})
        if (!is_valid_utf8(*s) || s->find('\0') != std::string::npos)
            return std::unexpected(platform("the entry's names are not valid UTF-8 text"));
    // The names are checked before any connection is made. connect and open_session must then both
    // succeed before the search.
    if (auto r = c.connect(); !r) return std::unexpected(std::move(r.error()));
    if (auto r = c.open_session(); !r) return std::unexpected(std::move(r.error()));
    // The first search matches all three attributes across every collection.
    auto found = c.search_service({{"target", entry.target}, {"service", entry.service}, {"username", entry.user}});
    if (!found) return found;
    // Only an empty result leads to the fallback, which drops target and searches just the default
    // collection.
    if (found->size() == 0) {
        // Items stored by other tools may lack the target attribute.
        auto alias = c.read_alias("default");
        if (!alias) return std::unexpected(std::move(alias.error()));
        // An unset or invalid alias leaves found empty, which the callers treat as no entry.
        if (*alias && valid_path(**alias)) {
            found = c.search_collection(**alias, {{"service", entry.service}, {"username", entry.user}});
            if (!found) return found;
        }
    }
    // Checked before anything uses them: libdbus aborts on a bad path, and the paths describe the
    // matches in the message the user sees.
    for (const auto* list : {&found->unlocked, &found->locked, &found->unknown})
        for (const auto& p : *list)
            if (!valid_path(p)) return std::unexpected(platform("SearchItems: the service returned a bad path"));
    // Two or more matches are refused instead of picking one. The count and the path list go into
    // the error, e.g. "Entry is matched by 2 credentials: [/a/1, /a/2]".
    if (found->size() > 1) {
        return std::unexpected(
            StoreError{ErrorKind::Ambiguous, describe_matches(*found), static_cast<int>(found->size())});
    }
    // Holds zero or one match at this point.
    return found;
}

}  // namespace

// One Client per call; its destructor closes the connection on every return path.
StoreResult<std::string> read_secret(const Entry& entry, std::chrono::milliseconds prompt_timeout) {
    Client c(prompt_timeout);
    auto found = find(c, entry);
    if (!found) return std::unexpected(std::move(found.error()));
    // No match at all is NoEntry, which load_hint turns into the "No credentials saved" hint.
    if (found->size() == 0) return std::unexpected(StoreError{ErrorKind::NoEntry, {}});
    // May unlock first, through a prompt that waits up to prompt_timeout.
    auto item = c.unlocked_single(*found);
    if (!item) return std::unexpected(std::move(item.error()));
    return c.get_secret(*item);
}

// Overwrites the single match, or creates a new item when there is none; find has already refused
// two or more matches.
StoreResult<void> store_secret(const Entry& entry, std::string_view secret, std::chrono::milliseconds prompt_timeout) {
    Client c(prompt_timeout);
    auto found = find(c, entry);
    if (!found) return std::unexpected(std::move(found.error()));
    if (found->size() == 1) {
        auto item = c.unlocked_single(*found);
        if (!item) return std::unexpected(std::move(item.error()));
        return c.set_secret(*item, secret);
    }
    // Reads the default alias, or creates the collection when the alias is unset.
    auto collection = c.default_collection();
    if (!collection) return std::unexpected(std::move(collection.error()));
    // An existing collection can still be locked, so it is unlocked before CreateItem, possibly
    // through a prompt.
    auto locked = c.is_locked(*collection, kCollectionIface);
    if (!locked) return std::unexpected(std::move(locked.error()));
    if (*locked) {
        if (auto u = c.unlock(*collection); !u) return std::unexpected(std::move(u.error()));
    }
    return c.create_item(*collection, entry, secret);
}

}  // namespace kelvix::secrets
