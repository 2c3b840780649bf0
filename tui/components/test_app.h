/*
 * Shared helpers for the component and record tests. They build key events, and wire an App to a
 * fake broker handle whose quotes can be set directly in the app state. TempHome points HOME at a
 * fresh per-test folder during each test and removes it afterwards. band and col_of read text rows
 * and display columns out of a drawn Buffer.
 */
#pragma once

// What the component and record tests share: key events, an App with a fake broker, a temporary
// HOME, and rows of a drawn picture.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "tests/fake_broker.h"
#include "tui/app.h"
#include "tui/widgets/buffer.h"
#include "tui/widgets/text.h"

namespace kelvix::tui::test_app {

// key leaves the character field 0; ch sets KeyCode::Char with the given code point.
inline KeyEvent key(KeyCode c, uint8_t mods = MOD_NONE) { return KeyEvent{c, 0, mods, 0}; }
inline KeyEvent ch(char32_t c, uint8_t mods = MOD_NONE) { return KeyEvent{KeyCode::Char, c, mods, 0}; }

struct Connected {
    App app;
    // The test keeps its own shared pointer to the fake, so it can inspect the fake after the app
    // has used it. The constructor installs the same object as the session handle.
    std::shared_ptr<testing::FakeHandle> h = std::make_shared<testing::FakeHandle>();
    Connected() { app.session.handle = h; }
    void quote(std::string sym, std::optional<double> bid, std::optional<double> ask, std::optional<double> last) {
        PriceQuote q;
        q.symbol = sym;
        q.bid = bid;
        q.ask = ask;
        q.last = last;
        // A new quote replaces any earlier one for the same symbol.
        app.app_state.quotes[sym] = q;
    }
};

// A temporary folder standing in for HOME, so nothing touches the real configuration.
class TempHome : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder name joins the process id and the current test's name, so separate processes
        // and separate tests never share a folder. Leftovers from an earlier run are removed
        // before the folder is created.
        dir_ =
            std::filesystem::temp_directory_path() / ("kelvix-forms-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        const char* old = std::getenv("HOME");
        // HOME is remembered only when it was set, and TearDown restores it only in that case.
        if (old) old_home_ = old;
        setenv("HOME", dir_.c_str(), 1);
    }
    void TearDown() override {
        if (old_home_) setenv("HOME", old_home_->c_str(), 1);
        std::filesystem::remove_all(dir_);
    }
    // Returns the whole file as one string. A file that cannot be opened gives an empty string.
    static std::string read(const std::filesystem::path& p) {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::filesystem::path dir_;
    std::optional<std::string> old_home_;
};

// Rows y0..y1 (inclusive) of the picture.
inline std::string band(const widgets::Buffer& b, uint16_t y0, uint16_t y1) {
    std::string s;
    // Each row ends with a newline, the last one included.
    for (uint16_t y = y0; y <= y1; ++y) s += b.row_text(y) + "\n";
    return s;
}

// Returns a display column, not a byte offset: the text before the match is measured with
// text_width, so multi-byte or wide characters count by width. A needle that is not found fails
// the test and gives 0.
inline uint16_t col_of(const widgets::Buffer& b, uint16_t y, std::string_view needle) {
    const std::string row = b.row_text(y);
    const std::size_t byte = row.find(needle);
    EXPECT_NE(byte, std::string::npos) << needle << " not in: " << row;
    return byte == std::string::npos ? 0 : static_cast<uint16_t>(widgets::text_width(row.substr(0, byte)));
}

}  // namespace kelvix::tui::test_app
