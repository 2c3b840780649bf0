// Credentials against the mock Secret Service, for what gnome-keyring cannot do headless:
// accepted prompts, missing default collection, a service that stops answering or goes away.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/secrets/credentials.h"
#include "core/secrets/secret_service.h"
#include "tests/keyring/keyring_fixture.h"

namespace kelvix {
namespace {

using testing::MockSecretService;
using Pair = std::pair<std::string, std::string>;

nlohmann::json item(std::string_view user, std::string_view secret, bool with_target = true) {
    nlohmann::json attrs = {{"service", "kelvix"}, {"username", user}};
    if (with_target) attrs["target"] = "default";
    std::string h;
    for (unsigned char c : secret) {
        static const char* digits = "0123456789abcdef";
        h += digits[c >> 4];
        h += digits[c & 15];
    }
    return {{"attrs", attrs}, {"secret_hex", h}};
}

std::string items(std::initializer_list<nlohmann::json> list) { return nlohmann::json(list).dump(); }

class MockService : public ::testing::Test {
protected:
    void SetUp() override {
        if (testing::keyring_session() != "mock")
            GTEST_SKIP() << "needs tests/keyring/run-with-keyring.sh mock (private bus without activation)";
    }
};

struct UnlockCase {
    const char* name;
    const char* prompt_ms;  // "0": Completed goes out before the Prompt call's reply
    bool with_target;       // false: found by the default collection's own search
};

class MockUnlock : public MockService, public ::testing::WithParamInterface<UnlockCase> {};

TEST_P(MockUnlock, LockedItemIsUnlockedByAnAcceptedPrompt) {
    const auto& c = GetParam();
    // A short lifetime: a client that missed Completed sees the service leave instead of waiting on.
    MockSecretService svc({{"MOCK_COLLECTION", "locked"},
                           {"MOCK_PROMPT", "accept"},
                           {"MOCK_PROMPT_MS", c.prompt_ms},
                           {"MOCK_LIFETIME", "10"},
                           {"MOCK_ITEMS", items({item("username", "alice", c.with_target),
                                                 item("password", "pw \u2014 1", c.with_target)})}});
    ASSERT_TRUE(svc.ready());
    auto got = config::load_credentials();
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, (Pair{"alice", "pw \u2014 1"}));
    EXPECT_FALSE(svc.state()["collections"][0]["locked"].get<bool>());

    ASSERT_TRUE(config::save_credentials("bob", "new"));
    auto st = svc.state()["collections"][0]["items"];
    ASSERT_EQ(st.size(), 2u);
    EXPECT_EQ(st[0]["secret_hex"], "626f62");
    EXPECT_EQ(st[1]["secret_hex"], "6e6577");
}

INSTANTIATE_TEST_SUITE_P(Prompts, MockUnlock,
                         ::testing::Values(UnlockCase{"Delayed", "30", true}, UnlockCase{"BeforeReply", "0", true},
                                           UnlockCase{"NoTarget", "10", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// The keyring stays locked and says so, whether someone at the desktop dismissed the unlock
// prompt or there was no display to show it on (gnome-keyring reports both alike).
TEST_F(MockService, DismissedPromptLeavesEverythingAsItWas) {
    struct Case {
        const char* display;  // DISPLAY of this process; WAYLAND_DISPLAY unset
        const char* why;
    } cases[] = {
        {":0", "the unlock prompt was dismissed"},
        {nullptr, "the unlock prompt was dismissed (no display to show it on)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ScopedEnv display("DISPLAY", c.display);
        ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
        MockSecretService svc({{"MOCK_COLLECTION", "locked"},
                               {"MOCK_PROMPT", "dismiss"},
                               {"MOCK_ITEMS", items({item("username", "alice"), item("password", "old")})}});
        ASSERT_TRUE(svc.ready());
        auto got = config::load_credentials();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), std::string("Failed to load credentials: Keyring locked: ") + c.why +
                                          " \u2014 Unlock the keyring with its password, then try again.");

        auto saved = config::save_credentials("bob", "top-secret-value");
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().text(), std::string("Failed to save username to keyring: Keyring locked: ") + c.why);
        auto st = svc.state()["collections"][0];
        EXPECT_TRUE(st["locked"].get<bool>());
        EXPECT_EQ(st["items"][0]["secret_hex"], "616c696365");
        EXPECT_EQ(st["items"][1]["secret_hex"], "6f6c64");
    }
}

TEST_F(MockService, NoDefaultCollectionIsCreated) {
    MockSecretService svc({{"MOCK_COLLECTION", "none"}, {"MOCK_PROMPT", "accept"}});
    ASSERT_TRUE(svc.ready());
    auto none = config::load_credentials();
    ASSERT_FALSE(none);
    EXPECT_TRUE(
        none.error().text().starts_with("Failed to load credentials: No matching entry found in secure storage"));

    ASSERT_TRUE(config::save_credentials("alice", "pw"));
    auto st = svc.state();
    ASSERT_EQ(st["collections"].size(), 1u) << st.dump();
    EXPECT_EQ(st["collections"][0]["label"], "default");
    EXPECT_EQ(st["aliases"]["default"], st["collections"][0]["path"]);
    auto user = st["collections"][0]["items"][0];
    EXPECT_EQ(user["label"], "username@kelvix:default (kelvix-tui " + std::string(kVersion) + ")");
    EXPECT_EQ(
        user["attrs"],
        (nlohmann::json{
            {"application", "kelvix-tui"}, {"service", "kelvix"}, {"target", "default"}, {"username", "username"}}));
    auto got = config::load_credentials();
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, (Pair{"alice", "pw"}));
}

TEST_F(MockService, DismissedCollectionCreation) {
    ScopedEnv display("DISPLAY", nullptr);
    ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
    MockSecretService svc({{"MOCK_COLLECTION", "none"}, {"MOCK_PROMPT", "dismiss"}});
    ASSERT_TRUE(svc.ready());
    auto saved = config::save_credentials("alice", "pw");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(),
              "Failed to save username to keyring: Keyring refused: the create collection prompt was dismissed");
    EXPECT_TRUE(svc.state()["collections"].empty());
}

TEST_F(MockService, LockedCollectionIsUnlockedBeforeCreating) {
    MockSecretService svc({{"MOCK_COLLECTION", "locked"}, {"MOCK_PROMPT", "accept"}});
    ASSERT_TRUE(svc.ready());
    ASSERT_TRUE(config::save_credentials("alice", "pw"));
    auto st = svc.state()["collections"][0];
    EXPECT_FALSE(st["locked"].get<bool>());
    EXPECT_EQ(st["items"].size(), 2u);
}

TEST_F(MockService, NoSecretServiceOnTheBus) {
    auto got = config::load_credentials();
    ASSERT_FALSE(got);
    EXPECT_EQ(
        got.error().text(),
        "Failed to load credentials: Platform secure storage failure: OpenSession: The name "
        "org.freedesktop.secrets was not provided by any .service files (org.freedesktop.DBus.Error.ServiceUnknown) "
        "\u2014 Check that your OS keyring service is running.");
}

TEST_F(MockService, UnansweredCallFailsAfterItsTimeLimit) {
    MockSecretService svc({{"MOCK_HANG", "SearchItems"}, {"MOCK_ITEMS", items({item("username", "alice")})}});
    ASSERT_TRUE(svc.ready());
    auto got = secrets::read_secret(config::get_entry("username"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, secrets::ErrorKind::PlatformFailure);
    EXPECT_TRUE(got.error().text().starts_with("Platform secure storage failure: SearchItems: "));
    EXPECT_NE(got.error().text().find("(org.freedesktop.DBus.Error.NoReply)"), std::string::npos) << got.error().text();
}

TEST_F(MockService, ServiceLeavingDuringAPromptEndsTheWait) {
    MockSecretService svc(
        {{"MOCK_COLLECTION", "locked"}, {"MOCK_PROMPT", "never"}, {"MOCK_ITEMS", items({item("username", "alice")})}});
    ASSERT_TRUE(svc.ready());
    // Killed once the prompt is up, not after a fixed delay: on a loaded machine the client may
    // not have reached the prompt yet, and would then fail on an earlier call instead.
    std::thread killer([&] {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (svc.state().value("prompts_shown", 0) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        svc.kill_now();
    });
    auto got = secrets::read_secret(config::get_entry("username"));
    killer.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(),
              "Platform secure storage failure: the Secret Service left the bus during the unlock prompt");
}

// Nobody answers the unlock prompt: the read gives up (the start-up screen and the settings key
// wait on it) and takes its prompt back off the desktop. The wait is shortened for the test;
// without a bound the read would last until the mock leaves the bus after its lifetime.
TEST_F(MockService, UnansweredUnlockPromptGivesUpAndDismissesIt) {
    MockSecretService svc(
        {{"MOCK_COLLECTION", "locked"}, {"MOCK_PROMPT", "never"}, {"MOCK_ITEMS", items({item("username", "alice")})}});
    ASSERT_TRUE(svc.ready());
    auto got = secrets::read_secret(config::get_entry("username"), std::chrono::milliseconds(500));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "Platform secure storage failure: Secret store unlock was not answered within 0.5 s");
    auto st = svc.state();
    EXPECT_EQ(st["prompts_shown"], 1);
    EXPECT_EQ(st["prompts_dismissed"], 1);
    EXPECT_TRUE(st["collections"][0]["locked"].get<bool>());

    auto stored = secrets::store_secret(config::get_entry("username"), "bob", std::chrono::milliseconds(500));
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().text(),
              "Platform secure storage failure: Secret store unlock was not answered within 0.5 s");
    EXPECT_EQ(svc.state()["collections"][0]["items"][0]["secret_hex"], "616c696365");
}

// The UI thread and the connect thread may read at the same moment: each call has its own
// connection. Against the mock, not gnome-keyring: gnome-keyring 42 aborts now and then when
// fresh connections open sessions at the same moment (its client record is created in an idle
// that the OpenSession dispatch can overtake).
TEST_F(MockService, ConcurrentLoadsFromSeveralThreads) {
    MockSecretService svc({{"MOCK_ITEMS", items({item("username", "alice"), item("password", "pw")})}});
    ASSERT_TRUE(svc.ready());
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                auto got = config::load_credentials();
                if (got && got->first == "alice" && got->second == "pw") ++good;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 20);
}

TEST_F(MockService, TwoMatchesInTheFallbackSearchAreRefused) {
    auto extra = item("username", "b", false);
    extra["attrs"]["extra"] = "1";
    MockSecretService svc({{"MOCK_ITEMS", items({item("username", "a", false), extra})}});
    ASSERT_TRUE(svc.ready());
    auto got = config::load_credentials();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(),
              "Failed to load credentials: Entry is matched by 2 credentials: [/org/freedesktop/secrets/collection/"
              "login/1, /org/freedesktop/secrets/collection/login/2] \u2014 Check that your OS keyring service is "
              "running.");
    auto saved = config::save_credentials("new", "pw");
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().text().starts_with("Failed to save username to keyring: Entry is matched by 2 "))
        << saved.error().text();
    auto st = svc.state()["collections"][0]["items"];
    ASSERT_EQ(st.size(), 2u);
    EXPECT_EQ(st[0]["secret_hex"], "61");
    EXPECT_EQ(st[1]["secret_hex"], "62");
}

// A service that unlocks nothing without a prompt, or says it unlocked and then refuses the read
// or write as locked: the keyring is locked, not a platform failure.
TEST_F(MockService, UnlockRefusedWithoutPromptIsLocked) {
    struct Case {
        const char* unlock;
        const char* load;
        const char* save;
    } cases[] = {
        {"noresult",
         "Failed to load credentials: Keyring locked: Unlock of /org/freedesktop/secrets/collection/login/1 returned "
         "no result \u2014 Unlock the keyring with its password, then try again.",
         "Failed to save username to keyring: Keyring locked: Unlock of /org/freedesktop/secrets/collection/login/1 "
         "returned no result"},
        {"claim",
         "Failed to load credentials: Keyring locked: GetSecret: Cannot get secret of a locked object "
         "(org.freedesktop.Secret.Error.IsLocked) \u2014 Unlock the keyring with its password, then try again.",
         "Failed to save username to keyring: Keyring locked: SetSecret: Cannot set secret of a locked object "
         "(org.freedesktop.Secret.Error.IsLocked)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unlock);
        MockSecretService svc({{"MOCK_COLLECTION", "locked"},
                               {"MOCK_UNLOCK", c.unlock},
                               {"MOCK_ITEMS", items({item("username", "alice")})}});
        ASSERT_TRUE(svc.ready());
        auto got = config::load_credentials();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), c.load);
        auto saved = config::save_credentials("bob", "pw");
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().text(), c.save);
        EXPECT_EQ(svc.state()["prompts_shown"], 0);
        EXPECT_EQ(svc.state()["collections"][0]["items"][0]["secret_hex"], "616c696365");
    }
}

// The user name is stored first; a failure there leaves the password alone, a failure at the
// password leaves the new user name stored. Neither message carries a secret.
TEST_F(MockService, StoreFailuresStopWhereTheyHappen) {
    struct Case {
        const char* failing;
        const char* text;
        size_t items;
    } cases[] = {
        {"CreateItem",
         "Failed to save username to keyring: Platform secure storage failure: CreateItem: refused by the test "
         "service (org.freedesktop.DBus.Error.Failed)",
         1},
        {"SetSecret",
         "Failed to save password to keyring: Platform secure storage failure: SetSecret: refused by the test service "
         "(org.freedesktop.DBus.Error.Failed)",
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        MockSecretService svc({{"MOCK_FAIL", c.failing}, {"MOCK_ITEMS", items({item("password", "old")})}});
        ASSERT_TRUE(svc.ready());
        ::testing::internal::CaptureStderr();
        auto saved = config::save_credentials("alice", "n3w-s3cret");
        std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().text(), c.text);
        EXPECT_EQ(err.find("n3w-s3cret"), std::string::npos) << err;
        auto st = svc.state()["collections"][0]["items"];
        ASSERT_EQ(st.size(), c.items) << st.dump();
        EXPECT_EQ(st[0]["secret_hex"], "6f6c64");  // the password: untouched either way
        if (c.items == 2) {
            EXPECT_EQ(st[1]["secret_hex"], "616c696365");
        }
    }
}

}  // namespace
}  // namespace kelvix
