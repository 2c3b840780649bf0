/*
 * Tests the standard-error writers by redirecting descriptor 2 into a temporary file with
 * StderrCapture and fixing the time zone with TzGuard. The cases cover time stamps in several
 * zones and before the epoch, and the exact line format of log_always. They also check that lines
 * from eight threads arrive whole and how escape_control treats control, C1 and ordinary UTF-8
 * bytes.
 */
#include "core/log/debug.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kelvix::debug {
namespace {

// Points standard error at a temporary file for the life of the object and hands back what was
// written.
class StderrCapture {
public:
    StderrCapture() {
        file_ = std::tmpfile();
        // The original descriptor is kept in saved_ so restore can put it back.
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(::fileno(file_), STDERR_FILENO);
    }
    ~StderrCapture() {
        restore();
        std::fclose(file_);
    }
    std::string take() {
        // Restoring before reading sends later output back to the real standard error; a second
        // restore does nothing because saved_ is then -1.
        restore();
        std::string out;
        // The file's offset sits after the written bytes, so it is rewound to read from the start.
        std::rewind(file_);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
        return out;
    }

private:
    void restore() {
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
    }
    std::FILE* file_;
    int saved_;
};

class TzGuard {
public:
    explicit TzGuard(const char* tz) {
        // The earlier TZ is remembered so the destructor can restore it, or unset it if there was
        // none; tzset makes localtime_r see each change.
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~TzGuard() {
        if (old_) ::setenv("TZ", old_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> old_;
};

TEST(Debug, TimestampsInTheLocalZone) {
    struct Case {
        const char* tz;
        int64_t ms;
        const char* text;
    };
    // The 09.999 case checks that milliseconds are cut off, and the -1 case checks flooring before
    // the epoch.
    const Case cases[] = {
        {"UTC", 0, "1970-01-01 00:00:00.000"},
        {"UTC", 1741356309042, "2025-03-07 14:05:09.042"},
        {"UTC", 1741356309999, "2025-03-07 14:05:09.999"},  // truncated, never rounded up
        {"UTC", -1, "1969-12-31 23:59:59.999"},
        {"America/New_York", 1741356309042, "2025-03-07 09:05:09.042"},
        {"Asia/Kolkata", 1741356309042, "2025-03-07 19:35:09.042"},
    };
    for (const Case& k : cases) {
        TzGuard tz(k.tz);
        EXPECT_EQ(local_timestamp(k.ms), k.text) << k.tz;
    }
}

TEST(Debug, LogAlwaysWritesOneStampedLine) {
    TzGuard tz("UTC");
    StderrCapture cap;
    time_t before = ::time(nullptr);
    log_always("hello");
    // An empty message still gets its stamp and "] ", and the newline in the next message stays
    // raw, as the regex expects.
    log_always("");
    log_always("two\nlines");
    time_t after = ::time(nullptr);
    std::string out = cap.take();
    std::regex re(R"(\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.\d{3}\] hello\n)"
                  R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \n)"
                  R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] two\nlines\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out, m, re)) << out;
    struct tm tmv {};
    ASSERT_NE(::strptime(m[1].str().c_str(), "%Y-%m-%d %H:%M:%S", &tmv), nullptr);
    // timegm reads the stamp as UTC, matching the TzGuard above, and the stamp must fall between
    // the seconds taken before and after.
    time_t stamped = ::timegm(&tmv);
    EXPECT_GE(stamped, before);
    EXPECT_LE(stamped, after);
}

TEST(Debug, LinesFromManyThreadsNeverInterleave) {
    StderrCapture cap;
    const std::string long_line = std::string(3000, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // Each line is the thread digit plus 3000 'x' characters. The check skips the digit
            // and needs the rest to equal long_line exactly, so any interleaving fails.
            for (int i = 0; i < 50; ++i) write_stderr(std::to_string(t) + long_line + "\n");
        });
    for (auto& th : threads) th.join();
    std::string out = cap.take();
    size_t lines = 0;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        EXPECT_EQ(out.substr(pos + 1, nl - pos - 1), long_line);
        pos = nl + 1;
        ++lines;
    }
    // 8 threads times 50 lines each.
    EXPECT_EQ(lines, 400u);
}

TEST(Debug, EscapeControl) {
    EXPECT_EQ(escape_control("a\nb\rc\td\x1b[2J\x7f — ok"), "a\\nb\\rc\\td\\x1b[2J\\x7f — ok");
    EXPECT_EQ(escape_control(""), "");
    // C2 9B is a C1 control and is escaped, while C2 A0 is not and keeps its two bytes.
    EXPECT_EQ(escape_control("a\xc2\x9b"
                             "31m\xc2\xa0"
                             "b"),
              "a\\u009b31m\xc2\xa0"
              "b");
}

}  // namespace
}  // namespace kelvix::debug
