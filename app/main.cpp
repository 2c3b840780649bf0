// kelvix-tui: start-up (command line, configuration, crash hook), then the screen.
#include <utility>
#include <variant>

#include "app/run.h"
#include "app/startup.h"

int main(int argc, char** argv) {
    auto started = kelvix::tui::start_up(argc, argv);
    if (const int* status = std::get_if<int>(&started)) return *status;
    auto& s = std::get<kelvix::tui::Started>(started);
    return kelvix::tui::run_ui(std::move(s.config), std::move(s.config_path));
}
