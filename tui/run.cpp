#include "tui/run.h"

namespace kelvix::tui {

int run_ui(Config, std::string) { return 0; }

}  // namespace kelvix::tui
