/*
 * Checks exit_report on each pairing of loop and restore results: with both failed only the loop's
 * error is printed, with both fine only the notice, and any notice follows the error line.
 */
#include "app/run.h"

#include <gtest/gtest.h>

namespace kelvix::tui {
namespace {

TEST(ExitReport, NamesTheLogFileAfterAFailureToo) {
    const std::string notice = "Diagnostics were written to /h/.local/share/kelvix/kelvix-tui.log\n";
    const Status ok;
    const Status input = fail(Error::io("terminal input closed"));
    const Status restore = fail(Error::io("cannot restore the terminal"));
    // Case holds references to the Statuses above, which outlive the array.
    struct Case {
        const Status& ran;
        const Status& restored;
        std::string notice, want;
    } cases[] = {
        {ok, ok, "", ""},
        {ok, ok, notice, notice},
        {input, ok, notice, "TUI error: IO error: terminal input closed\n" + notice},
        {input, restore, "", "TUI error: IO error: terminal input closed\n"},
        {ok, restore, notice, "TUI error: IO error: cannot restore the terminal\n" + notice},
    };
    for (const Case& c : cases) EXPECT_EQ(exit_report(c.ran, c.restored, c.notice), c.want);
}

}  // namespace
}  // namespace kelvix::tui
