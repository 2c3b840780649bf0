/*
 * Tests the start-up steps that move a login out of the configuration file and choose the debug
 * log, using real files in a scratch directory. Each credential test writes a TOML file, reads it
 * with load_config, then calls move_file_credentials with lambdas as the store and save functions
 * that record, refuse or fail. It then checks the returned warning, the bytes left on disk and the
 * fields left in the Config. The two keyring tests pass empty functions to reach the real secret
 * store, and skip unless KELVIX_KEYRING_SESSION names their session.
 */
#include "app/startup.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/secrets/credentials.h"
#include "tests/scratch_dir.h"
#include "core/process/debug_log.h"

namespace kelvix::tui {
namespace {

namespace fs = std::filesystem;

using testing::slurp;

class StartupTest : public ::testing::Test {
protected:
    // Points the debug log back at /dev/null, so that a log a test opened in its scratch directory
    // gets no later writes.
    void TearDown() override { init_debug_log("/dev/null"); }
    // Binary mode keeps the text byte for byte. An existing file of the same name is truncated,
    // which lets the case loop below rewrite c.toml on each round.
    std::string write(std::string_view name, std::string_view text) {
        std::string p = (dir_ / name).string();
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    testing::ScratchDir tmp_{"kelvix-startup"};
    // Declared after tmp_ because members are initialized in declaration order, and this one is
    // built from it.
    fs::path dir_{tmp_.path()};
};

// Holds a complete login, a comment and the unknown key `odd`. load_config must accept the unknown
// key, and a rewrite can be seen to drop all three.
constexpr std::string_view kWithLogin =
    "# my settings\n[broker]\nbase_url = \"https://x\"\nusername = \"alice\"\npassword = \"s3cret\"\nodd = 1\n";

TEST_F(StartupTest, LoginMovesToTheStoreAndLeavesTheFile) {
    std::string path = write("c.toml", kWithLogin);
    auto config = load_config(path);
    ASSERT_TRUE(config) << config.error().text();
    std::string stored;
    // Joining the two values into one string checks both of them and their order in a single
    // comparison.
    std::string warning = move_file_credentials(*config, path, [&](std::string_view u, std::string_view p) {
        stored = std::string(u) + "/" + std::string(p);
        return Status{};
    });
    EXPECT_EQ(warning, "");
    EXPECT_EQ(stored, "alice/s3cret");
    EXPECT_FALSE(config->broker.username);
    EXPECT_FALSE(config->broker.password);
    // Rewritten without the login, the comment and the unknown key.
    EXPECT_EQ(slurp(path), *config->to_toml());
    EXPECT_EQ(slurp(path).find("s3cret"), std::string::npos);
    EXPECT_EQ(slurp(path).find("#"), std::string::npos);
}

TEST_F(StartupTest, NothingMovesWithoutACompleteLogin) {
    struct Case {
        const char* broker_lines;
        bool store_ok;
    };
    // The first four cases lack half the login (empty or absent). The last has both halves, but
    // the store refuses them. In every case the fields leave the Config, yet the file stays byte
    // for byte.
    const Case cases[] = {
        {"username = \"alice\"\npassword = \"\"\n", true},
        {"username = \"\"\npassword = \"pw\"\n", true},
        {"username = \"alice\"\n", true},
        {"password = \"pw\"\n", true},
        {"username = \"alice\"\npassword = \"pw\"\n", false},  // the store refuses: the file keeps it, and says so
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.broker_lines);
        std::string text = std::string("[broker]\nbase_url = \"u\"\n") + k.broker_lines;
        std::string path = write("c.toml", text);
        auto config = load_config(path);
        ASSERT_TRUE(config);
        int saves = 0;
        std::string warning = move_file_credentials(
            *config, path,
            [&](std::string_view, std::string_view) -> Status {
                if (k.store_ok) return {};
                return fail(Error::config("Failed to save username to keyring: no"));
            },
            [&](const Config&, const std::string&) -> Status {
                ++saves;
                return {};
            });
        // Only the refused store yields a warning. It names the path and ends with the store's
        // error after "config error: ".
        EXPECT_EQ(warning, k.store_ok ? ""
                                      : "Warning: " + path +
                                            " still holds the broker password in clear text: no secret store could be "
                                            "reached to take the login (config error: Failed to save username to "
                                            "keyring: no)\n");
        // No save even when the store was called: the file is rewritten only after the store
        // succeeded.
        EXPECT_EQ(saves, 0);
        EXPECT_EQ(slurp(path), text);
        EXPECT_FALSE(config->broker.username);
        EXPECT_FALSE(config->broker.password);
    }
}

// The store accepts the login but the save fails. The warning must say the login was stored, and
// the file keeps its old text.
TEST_F(StartupTest, WarnsWhenTheStoredLoginCannotLeaveTheFile) {
    std::string path = write("c.toml", kWithLogin);
    auto config = load_config(path);
    ASSERT_TRUE(config);
    std::string warning = move_file_credentials(
        *config, path, [](std::string_view, std::string_view) { return Status{}; },
        [](const Config&, const std::string& p) -> Status {
            return fail(Error::config("Failed to write " + p + ": Read-only file system"));
        });
    EXPECT_EQ(warning, "Warning: " + path +
                           " still holds the broker password in clear text: the login was stored in the secret "
                           "store, but the file could not be rewritten (config error: Failed to write " +
                           path + ": Read-only file system)\n");
    EXPECT_EQ(slurp(path), kWithLogin);
}

TEST_F(StartupTest, DebugLogFromCommandLineWinsOverConfig) {
    Config config;
    config.tui.debug_log = (dir_ / "from-config.log").string();
    Cli cli;
    cli.debug_log = (dir_ / "from-cli.log").string();
    // The --debug-log value wins, so the config's file is never created.
    open_debug_log(cli, config);
    write_debug_line("x\n");
    EXPECT_TRUE(fs::exists(dir_ / "from-cli.log"));
    EXPECT_FALSE(fs::exists(dir_ / "from-config.log"));

    // With an empty Cli the config's path is opened instead, and each line goes only to the log
    // open when it was written.
    open_debug_log(Cli{}, config);
    write_debug_line("y\n");
    EXPECT_EQ(slurp(dir_ / "from-config.log"), "y\n");
    EXPECT_EQ(slurp(dir_ / "from-cli.log"), "x\n");
}

// With a real Secret Service (run under tests/keyring/run-with-keyring.sh gnome).
TEST_F(StartupTest, KeyringLoginMovesIntoTheSecretStore) {
    // Both keyring tests skip themselves unless this variable names the session their script set
    // up.
    const char* session = std::getenv("KELVIX_KEYRING_SESSION");
    if (session == nullptr || std::string_view(session) != "gnome")
        GTEST_SKIP() << "needs a private gnome-keyring session (run-with-keyring.sh gnome)";
    std::string path = write("c.toml", kWithLogin);
    auto config = load_config(path);
    ASSERT_TRUE(config);
    // Empty store and save functions mean the real secret store and Config::save.
    EXPECT_EQ(move_file_credentials(*config, path), "");
    auto creds = config::load_credentials();
    ASSERT_TRUE(creds) << creds.error().text();
    EXPECT_EQ(*creds, (std::pair<std::string, std::string>("alice", "s3cret")));
    EXPECT_EQ(slurp(path).find("s3cret"), std::string::npos);
    // Reading the rewritten file back gives the Config with its login removed, so the rewrite lost
    // no other setting.
    auto back = load_config(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *config);
}

// With a session bus that has no Secret Service (run-with-keyring.sh mock): the file stays.
TEST_F(StartupTest, KeyringUnreachableLeavesTheFile) {
    const char* session = std::getenv("KELVIX_KEYRING_SESSION");
    if (session == nullptr || std::string_view(session) != "mock")
        GTEST_SKIP() << "needs a private session bus without a Secret Service (run-with-keyring.sh mock)";
    std::string path = write("c.toml", kWithLogin);
    auto config = load_config(path);
    ASSERT_TRUE(config);
    std::string warning = move_file_credentials(*config, path);
    const std::string head = "Warning: " + path +
                             " still holds the broker password in clear text: no secret store could be reached to "
                             "take the login (config error: Failed to save username to keyring: ";
    // The tail is the secret-service error, which varies. Only the fixed start, the closing
    // parenthesis and a single final newline are checked.
    EXPECT_EQ(warning.rfind(head, 0), 0u) << warning;
    EXPECT_TRUE(warning.ends_with(")\n")) << warning;
    EXPECT_EQ(warning.find('\n'), warning.size() - 1) << warning;
    EXPECT_EQ(slurp(path), kWithLogin);
    // The password leaves the Config even though the file still holds it.
    EXPECT_FALSE(config->broker.password);
}

}  // namespace
}  // namespace kelvix::tui
