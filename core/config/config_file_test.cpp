/*
 * Tests read_config_file against each kind of thing a path can name: nothing, a symlink loop, a
 * FIFO, a socket, a device, a folder, and files at and past the size limit. Each case expects
 * either the exact error text or the whole content. It also tests how overlong_dotted_key splits
 * keys into dotted parts, and checks that Config::parse reports a huge header rather than
 * crashing. Last, it checks that Config::save refuses targets that are not regular files, or are
 * too large, and leaves them untouched. Each test builds its fixtures in its own ScratchDir.
 */
#include "core/config/config_file.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/config/config.h"
#include "tests/scratch_dir.h"

namespace kelvix {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::slurp;

// Writes the text byte for byte, truncating any old content, so files of exact sizes such as the
// limit and one past it can be made.
void spit(const std::string& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Joins n copies of part with dots: parts(3) is "a.a.a" and parts(2, "a ") is "a .a ". n parts
// hold n-1 dots, and n of zero gives an empty string.
std::string parts(size_t n, std::string_view part = "a") {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        if (i) s += '.';
        s += part;
    }
    return s;
}

// A Unix socket bound at `path`, closed (the name stays) at the end.
struct BoundSocket {
    int fd = -1;
    explicit BoundSocket(const std::string& path) {
        fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Copying at most the buffer size minus one into the zeroed address keeps sun_path
        // terminated; a longer path is cut rather than written past the end.
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        // Binding creates the socket file at the path, and the file outlives the close, so reading
        // and saving can be tested against a socket.
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    }
    ~BoundSocket() { ::close(fd); }
};

// Folds both outcomes into one string so each case is a single comparison: a success becomes
// "<read N bytes>", a failure its error text.
std::string read_error(const std::string& path) {
    auto r = read_config_file(path);
    return r ? "<read " + std::to_string(r->size()) + " bytes>" : r.error().text();
}

TEST(ConfigFile, WhatThePathNamesIsCheckedBeforeItIsRead) {
    ScratchDir dir{"kelvix-config-file"};
    const std::string fifo = dir / "fifo.toml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // no writer: opening it plainly would wait forever
    // A relative symlink to its own name: resolving it fails at open, so its case expects "Failed
    // to open", not "not found".
    fs::create_symlink("loop.toml", dir / "loop.toml");
    BoundSocket sock(dir / "sock.toml");
    fs::create_directories(dir / "folder.toml");
    // A file of exactly kMaxConfigFileBytes (1 << 20 = 1048576) is read whole and one byte more is
    // refused, which pins the limit as inclusive.
    spit(dir / "max.toml", std::string(kMaxConfigFileBytes, '#'));
    spit(dir / "over.toml", std::string(kMaxConfigFileBytes + 1, '#'));
    // An absolute symlink to the file at the limit: it is read through to 1048576 bytes, so the
    // type and size checks apply to what the link names.
    fs::create_symlink(dir / "max.toml", dir / "link.toml");

    struct Case {
        std::string path;
        std::string want;
    } cases[] = {
        {dir / "missing.toml", "Config file not found: " + (dir / "missing.toml") + ". Copy config.example.toml to " +
                                   (dir / "missing.toml")},
        {dir / "loop.toml", "Failed to open " + (dir / "loop.toml") + ": Too many levels of symbolic links"},
        {fifo, fifo + " is not a regular file"},
        {dir / "sock.toml", (dir / "sock.toml") + " is not a regular file"},
        {"/dev/zero", "/dev/zero is not a regular file"},
        {"/dev/null", "/dev/null is not a regular file"},
        {dir / "over.toml", (dir / "over.toml") + " is larger than 1 MiB"},
        {dir / "folder.toml", "Failed to read " + (dir / "folder.toml") + ": Is a directory"},
        {dir / "max.toml", "<read 1048576 bytes>"},
        {dir / "link.toml", "<read 1048576 bytes>"},
    };
    // The path is streamed after a mismatch so a failure names which case broke.
    for (const Case& c : cases) EXPECT_EQ(read_error(c.path), c.want) << c.path;
    // A file whose size says nothing of its content (as in /proc) is still cut at the limit.
    EXPECT_EQ(read_error("/proc/self/maps").find("is larger than"), std::string::npos);
}

TEST(ConfigFile, LongDottedKeysAreRefusedBeforeTheParser) {
    struct Case {
        const char* name;
        std::string text;
        std::string want;  // "" when accepted by the scan
    } cases[] = {
        {"64-part header", "[" + parts(64) + "]\n", ""},
        {"65-part header", "x = 1\n\n[" + parts(65) + "]\n",
         "a table header or key on line 3 has more than 64 dotted parts"},
        {"array-of-tables header", "[[" + parts(100) + "]]\n",
         "a table header or key on line 1 has more than 64 dotted parts"},
        {"dotted key", "[t]\n" + parts(65) + " = 1\n", "a table header or key on line 2 has more than 64 dotted parts"},
        {"spaced dots", "[t]\n" + parts(65, "a ") + " = 1\n",
         "a table header or key on line 2 has more than 64 dotted parts"},
        {"key in an inline table", "t = { a = 1, " + parts(65) + " = 2 }\n",
         "a table header or key on line 1 has more than 64 dotted parts"},
        {"64-part key in each of many lines", "[t]\n" + parts(64) + " = 1\n" + parts(64, "b") + " = 2\n", ""},
        {"dots inside a quoted key", "[\"" + parts(200) + "\".x]\n'" + parts(200) + "' = 1\n", ""},
        {"escaped quote in a quoted key", "[\"\\\"" + parts(200) + "\"]\n", ""},
        {"string values", "a = \"" + parts(200) + "\"\nb = '" + parts(200) + "'\n", ""},
        {"multi-line strings",
         "a = \"\"\"\n" + parts(100) + "\n\\\"\"\"" + parts(100) + "\"\"\"\nb = '''" + parts(100) + "\n'''''\nc = 1\n",
         ""},
        {"after a multi-line string ending in quotes", "a = '''x''''' \n[" + parts(65) + "]\n",
         "a table header or key on line 2 has more than 64 dotted parts"},
        {"comments", "# " + parts(200) + "\n[t] # " + parts(200) + "\n", ""},
        {"floats and times", "a = [1.5, 2.5, 3.5, 4.5]\nb = 07:32:00.999\nc = 1979-05-27T07:32:00.5Z\n", ""},
        {"unterminated string ends at its line", "a = \"x\n[" + parts(65) + "]\n",
         "a table header or key on line 2 has more than 64 dotted parts"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = overlong_dotted_key(c.text);
        // value_or turns "nothing found" into the empty string that accepted cases expect.
        EXPECT_EQ(got.value_or(""), c.want);
    }
}

TEST(ConfigFile, ParsingAHugeDottedHeaderFailsWithoutCrashing) {
    // 100000 parts far exceed any real key; parse must stop with the scan's reason before the
    // parser builds the key part by part.
    const std::string text = "[broker]\nbase_url = \"u\"\n[" + parts(100000) + "]\n";
    auto c = Config::parse(text);
    ASSERT_FALSE(c);
    // Unlike overlong_dotted_key's own reason, the parse report ends with a line feed.
    EXPECT_EQ(c.error().text(), "a table header or key on line 3 has more than 64 dotted parts\n");
    // The limit leaves every real configuration alone.
    auto ok = Config::parse("[broker]\nbase_url = \"a.b.c.d\"\n[" + parts(64) + "]\n");
    // The dots in base_url are inside a string and so are ignored, and a 64-part header is at the
    // limit, so this text is accepted.
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->broker.base_url, "a.b.c.d");
}

TEST(ConfigFile, SaveRefusesWhatIsNoConfigurationFile) {
    ScratchDir dir{"kelvix-config-file"};
    const std::string fifo = dir / "fifo.toml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("loop.toml", dir / "loop.toml");
    // The save check looks at what the link names, a character device, and refuses it.
    fs::create_symlink("/dev/null", dir / "null.toml");
    BoundSocket sock(dir / "sock.toml");
    fs::create_directories(dir / "folder.toml");
    const std::string big(kMaxConfigFileBytes + 1, '#');
    spit(dir / "big.toml", big);
    Config c;
    c.broker.base_url = "u";
    struct Case {
        std::string path;
        std::string want;
    } cases[] = {
        {fifo, fifo + " is not a regular file"},
        {dir / "null.toml", (dir / "null.toml") + " is not a regular file"},
        {dir / "sock.toml", (dir / "sock.toml") + " is not a regular file"},
        {dir / "folder.toml", (dir / "folder.toml") + " is not a regular file"},
        {dir / "big.toml", (dir / "big.toml") + " is larger than 1 MiB"},
        {dir / "loop.toml", "Failed to write " + (dir / "loop.toml") + ": Too many levels of symbolic links"},
    };
    // Each refusal comes back as a ConfigError whose to_string prefixes "config error: " to the
    // text of unfit_save_target.
    for (const Case& k : cases) {
        auto r = c.save(k.path);
        ASSERT_FALSE(r) << k.path;
        EXPECT_EQ(r.error().to_string(), "config error: " + k.want);
    }
    // After every refusal the targets must be unchanged: the FIFO is still a FIFO, the link still
    // names a device, the big file keeps its bytes, and the loop is still a symlink.
    EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
    EXPECT_EQ(fs::status(dir / "null.toml").type(), fs::file_type::character);
    EXPECT_EQ(slurp(dir / "big.toml"), big);
    EXPECT_TRUE(fs::is_symlink(dir / "loop.toml"));
    // Nothing at the path, or a regular file of a plausible size: saved as before.
    ASSERT_TRUE(c.save(dir / "new.toml"));
    ASSERT_TRUE(c.save(dir / "new.toml"));
    EXPECT_EQ(slurp(dir / "new.toml"), *c.to_toml());
}

}  // namespace
}  // namespace kelvix
