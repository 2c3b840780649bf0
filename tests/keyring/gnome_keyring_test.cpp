// Credentials against a real gnome-keyring-daemon on a private session bus, checked with
// secret-tool as an independent reader and writer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/secrets/credentials.h"
#include "core/secrets/secret_service.h"
#include "tests/keyring/keyring_fixture.h"

namespace kelvix {
namespace {

using testing::count_items;
using testing::run_process;

// Each test runs only in the "gnome" session named by KELVIX_KEYRING_SESSION, against a daemon
// shared by the whole run, so SetUp wipes the store first; the static helpers drive secret-tool as
// a second client that reads and writes the same items the code under test uses.
class GnomeKeyring : public ::testing::Test {
protected:
    void SetUp() override {
        if (testing::keyring_session() != "gnome")
            GTEST_SKIP() << "needs tests/keyring/run-with-keyring.sh gnome (private bus with gnome-keyring)";
        // Every test starts from an empty store: the daemon lives for the whole run.
        run_process({"secret-tool", "clear", "service", "kelvix"});
        // If the wipe left any item behind, the fatal assertion ends the test here, before a
        // leftover item could be read as a result.
        ASSERT_EQ(count_items(search({"service", "kelvix"})), 0);
    }

    // "--all" lists every matching item rather than the first, and stderr is merged into the
    // output because secret-tool prints each item's "[/object/path]" line there; count_items
    // counts those lines.
    static std::string search(std::vector<std::string> attrs) {
        std::vector<std::string> argv{"secret-tool", "search", "--all"};
        argv.insert(argv.end(), attrs.begin(), attrs.end());
        return run_process(argv, {}, true).out;
    }
    // The secret goes to secret-tool on stdin. A failed ASSERT here returns only from this helper,
    // so the calling test goes on after recording the failure.
    static void store(const std::string& label, std::vector<std::string> attrs, std::string_view secret) {
        std::vector<std::string> argv{"secret-tool", "store", "--label=" + label};
        argv.insert(argv.end(), attrs.begin(), attrs.end());
        ASSERT_EQ(run_process(argv, secret).status, 0);
    }
    // The "username" attribute names the entry ("username" or "password"), not the account, so
    // lookup("password") returns the stored password.
    static std::string lookup(const std::string& user) {
        return run_process({"secret-tool", "lookup", "service", "kelvix", "username", user, "target", "default"}).out;
    }
};

// The password mixes non-ASCII characters, a space and double quotes, so it must survive the round
// trip byte for byte; a second save must replace both items rather than add new ones.
TEST_F(GnomeKeyring, StoreThenLoadThenReplace) {
    ASSERT_TRUE(config::save_credentials("alice", "p@ss \u2014 \u25b2 \"quoted\""));
    auto got = config::load_credentials();
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->first, "alice");
    EXPECT_EQ(got->second, "p@ss \u2014 \u25b2 \"quoted\"");
    // An independent client sees the same secrets under the four attributes and our label.
    EXPECT_EQ(lookup("username"), "alice");
    EXPECT_EQ(lookup("password"), "p@ss \u2014 \u25b2 \"quoted\"");
    std::string item = search({"service", "kelvix", "username", "password"});
    // The label joins the entry name, the "kelvix" service and the "default" target with the
    // application name and kVersion.
    EXPECT_NE(item.find("label = password@kelvix:default (kelvix-tui " + std::string(kVersion) + ")\n"),
              std::string::npos)
        << item;
    EXPECT_NE(item.find("attribute.application = kelvix-tui\n"), std::string::npos) << item;
    EXPECT_NE(item.find("attribute.target = default\n"), std::string::npos) << item;

    ASSERT_TRUE(config::save_credentials("bob", "second"));
    got = config::load_credentials();
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, (std::pair<std::string, std::string>{"bob", "second"}));
    // Exactly one item per entry after the second save shows that the first pair was overwritten.
    EXPECT_EQ(count_items(search({"service", "kelvix", "username", "username"})), 1);
    EXPECT_EQ(count_items(search({"service", "kelvix", "username", "password"})), 1);
}

TEST_F(GnomeKeyring, EmptyValuesAreStoredAsEmptySecrets) {
    ASSERT_TRUE(config::save_credentials("", ""));
    auto got = config::load_credentials();
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, (std::pair<std::string, std::string>{"", ""}));
    // Two items, one per entry: an empty value is saved as an item with an empty secret, not
    // skipped.
    EXPECT_EQ(count_items(search({"service", "kelvix"})), 2);
}

TEST_F(GnomeKeyring, NothingStored) {
    auto got = config::load_credentials();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), Error::Kind::ConfigError);
    // With no items at all, the error adds the "open Settings" hint after the keyring's own
    // message.
    EXPECT_EQ(got.error().text(),
              "Failed to load credentials: No matching entry found in secure storage \u2014 No credentials saved. "
              "Open Settings and enter your broker username/password.");
}

TEST_F(GnomeKeyring, OnlyUsernameStored) {
    ASSERT_TRUE(secrets::store_secret(config::get_entry("username"), "alice"));
    auto got = config::load_credentials();
    ASSERT_FALSE(got);
    // When only the password is missing, the error names the password load and carries no hint.
    EXPECT_EQ(got.error().text(), "Failed to load password from keyring: No matching entry found in secure storage");
}

TEST_F(GnomeKeyring, TwoMatchingItemsAreRefused) {
    // gnome-keyring replaces an item with identical attributes, so the second one carries one more.
    store("one", {"target", "default", "service", "kelvix", "username", "username"}, "a");
    // Item "two" matches the same lookup, because its extra attribute is simply not asked for, so
    // one entry now has two matches.
    store("two", {"target", "default", "service", "kelvix", "username", "username", "extra", "1"}, "b");

    auto got = config::load_credentials();
    ASSERT_FALSE(got);
    const std::string& text = got.error().text();
    // The error lists the object paths of the matching items, which begin with "/org/freedesktop/"
    // in the secret service's namespace.
    EXPECT_TRUE(text.starts_with("Failed to load credentials: Entry is matched by 2 credentials: [/org/freedesktop/"))
        << text;
    EXPECT_TRUE(text.ends_with("] \u2014 Check that your OS keyring service is running.")) << text;

    auto saved = config::save_credentials("new", "pw");
    ASSERT_FALSE(saved);
    EXPECT_TRUE(
        saved.error().text().starts_with("Failed to save username to keyring: Entry is matched by 2 credentials"))
        << saved.error().text();
    // Nothing was written: not the user name, and the password entry was not touched at all.
    EXPECT_EQ(count_items(search({"service", "kelvix"})), 2);
    // Item "two" still holds "b", so the refused save changed neither item.
    EXPECT_EQ(run_process({"secret-tool", "lookup", "extra", "1"}).out, "b");
}

// Items stored without a "target" attribute still match a lookup, and a save updates them in place
// without giving them that attribute.
TEST_F(GnomeKeyring, ItemsWithoutTargetAreFoundAndReplacedInPlace) {
    store("old user", {"service", "kelvix", "username", "username"}, "olduser");
    store("old pass", {"service", "kelvix", "username", "password"}, "oldpass");

    auto got = config::load_credentials();
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, (std::pair<std::string, std::string>{"olduser", "oldpass"}));

    ASSERT_TRUE(config::save_credentials("newuser", "newpass"));
    std::string all = search({"service", "kelvix"});
    EXPECT_EQ(count_items(all), 2) << all;
    EXPECT_EQ(all.find("attribute.target"), std::string::npos) << all;
    EXPECT_EQ(run_process({"secret-tool", "lookup", "service", "kelvix", "username", "password"}).out, "newpass");
}

TEST_F(GnomeKeyring, NonUtf8SecretIsReported) {
    // The bytes 0xFF and 0xFE cannot occur in any UTF-8 text, so the read must fail with
    // BadEncoding, both directly and through load_credentials.
    store("bad", {"target", "default", "service", "kelvix", "username", "username"}, "ab\xff\xfe");
    auto direct = secrets::read_secret(config::get_entry("username"));
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().kind, secrets::ErrorKind::BadEncoding);
    auto got = config::load_credentials();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(),
              "Failed to load credentials: Data is not UTF-8 encoded \u2014 Check that your OS keyring service is "
              "running.");
}

TEST_F(GnomeKeyring, SecretBytesAreCheckedAsUtf8) {
    struct Case {
        std::string_view bytes;
        bool valid;
    } cases[] = {
        {"\xf0\x9f\x98\x80 \xe2\x80\x94 \xc3\xa9", true},
        {"\xc0\xaf", false},          // overlong "/"
        {"\xed\xa0\x80", false},      // UTF-16 surrogate
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"x\xe2\x80", false},         // cut short
        {"\x80x", false},             // stray continuation byte
    };
    for (const auto& c : cases) {
        // Each case stores under the same attributes, and gnome-keyring replaces such an item, so
        // every read sees this case's bytes alone.
        store("case", {"target", "default", "service", "kelvix", "username", "username"}, c.bytes);
        auto got = secrets::read_secret(config::get_entry("username"));
        if (c.valid) {
            ASSERT_TRUE(got) << got.error().text();
            EXPECT_EQ(*got, c.bytes);
        } else {
            ASSERT_FALSE(got) << ::testing::PrintToString(c.bytes);
            EXPECT_EQ(got.error().kind, secrets::ErrorKind::BadEncoding) << ::testing::PrintToString(c.bytes);
        }
    }
}

// Locking the login collection needs no prompt, but unlocking it does; headless, gnome-keyring's
// prompter cannot open a display and reports the prompt as dismissed. This is the keyring of a
// session unlocked with a wrong password. Run in a session of its own: the collection stays
// locked afterwards.
TEST(GnomeKeyringLocked, UnlockPromptWithoutADisplayReadsAsLocked) {
    if (testing::keyring_session() != "gnome") GTEST_SKIP() << "needs tests/keyring/run-with-keyring.sh gnome";
    ASSERT_TRUE(config::save_credentials("alice", "secret-pw"));
    // Locks the login collection over the session bus. Unlocking it again would need the prompt
    // that cannot be shown headless.
    auto lock = run_process({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                             "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                             "array:objpath:/org/freedesktop/secrets/collection/login"});
    ASSERT_EQ(lock.status, 0);

    ::testing::internal::CaptureStderr();
    auto got = config::load_credentials();
    auto saved = config::save_credentials("bob", "other-secret");
    std::string err = ::testing::internal::GetCapturedStderr();

    // Both the load and the save must fail with the prompt's dismissal reported as a locked
    // keyring; only the load's message adds the unlock hint.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(),
              "Failed to load credentials: Keyring locked: the unlock prompt was dismissed (no display to show it on) "
              "\u2014 Unlock the keyring with its password, then try again.");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(),
              "Failed to save username to keyring: Keyring locked: the unlock prompt was dismissed (no display to "
              "show it on)");
    // Neither the password of the failed save nor the one saved earlier may appear in anything the
    // library printed.
    EXPECT_EQ(err.find("other-secret"), std::string::npos) << err;
    EXPECT_EQ(err.find("secret-pw"), std::string::npos) << err;
}

// A session unlocked with an empty password has no collection: nothing is found, and a save must
// create the collection, whose password prompt cannot be shown headless.
TEST(GnomeKeyringEmpty, CollectionCreationWithoutADisplayReadsAsRefused) {
    // Needs the "gnome-empty" session, whose keyring has no login collection.
    if (testing::keyring_session() != "gnome-empty")
        GTEST_SKIP() << "needs tests/keyring/run-with-keyring.sh gnome-empty";
    auto got = config::load_credentials();
    ASSERT_FALSE(got);
    // An empty keyring reads as "nothing saved", with the same text as when no items exist.
    EXPECT_EQ(got.error().text(),
              "Failed to load credentials: No matching entry found in secure storage \u2014 No credentials saved. "
              "Open Settings and enter your broker username/password.");
    auto saved = config::save_credentials("alice", "secret-pw");
    ASSERT_FALSE(saved);
    // Saving needs a new collection, and its password prompt is dismissed with no display, so the
    // save reports a refusal and not a lock.
    EXPECT_EQ(saved.error().text(),
              "Failed to save username to keyring: Keyring refused: the create collection prompt was dismissed (no "
              "display to show it on)");
}

}  // namespace
}  // namespace kelvix
