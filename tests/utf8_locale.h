// Tests that measure or draw text run under a UTF-8 character type, as the program does once
// its terminal is up: the widgets take their widths from the C library's wcwidth, which knows
// no character above U+007F in the "C" locale.
#pragma once

#include <gtest/gtest.h>
#include <langinfo.h>

#include <clocale>
#include <initializer_list>
#include <cstring>

namespace kelvix::testing {

// Sets a UTF-8 character type for the process (C.UTF-8, or else the environment's own when it
// is UTF-8); false when the machine has none. Only the character type changes.
inline bool use_utf8_locale() {
    static const bool ready = [] {
        auto utf8 = [] {
            const char* cs = nl_langinfo(CODESET);
            return cs && std::strcmp(cs, "UTF-8") == 0;
        };
        for (const char* name : {"C.UTF-8", "C.utf8", ""})
            if (std::setlocale(LC_CTYPE, name) && utf8()) return true;
        return false;
    }();
    return ready;
}

// Sets the locale before the first test of the program, whichever runs first.
class Utf8LocaleEnvironment : public ::testing::Environment {
public:
    void SetUp() override { use_utf8_locale(); }
};
inline ::testing::Environment* const kUtf8LocaleEnvironment =
    ::testing::AddGlobalTestEnvironment(new Utf8LocaleEnvironment);

// The fixture of tests whose pictures depend on character widths.
class Utf8Test : public ::testing::Test {
protected:
    void SetUp() override {
        if (!use_utf8_locale()) GTEST_SKIP() << "no UTF-8 locale (C.UTF-8 or the environment's): text widths need one";
    }
};

}  // namespace kelvix::testing
