// Program entry of dravolune-tool: reads the command line and hands everything to the start-up.
#include <cstdio>

#include "core/startup.h"
#include "core/stop_signals.h"
#include "host/assets.h"
#ifdef ORX_HAVE_WINDOW
#include "host/window.h"
#endif

void orx_register_command_modules(orx::core::CommandRegistry& registry);

namespace {

// The program's first code: the loader runs it once the libraries are in place and before any of their
// initialisers, which take a good part of a second on a busy machine and start threads of their own. A
// stop signal from then on waits for the program's own stop instead of ending the process by its
// default action; only the loader's own work comes earlier.
void take_stop_signals_first(int, char**, char**) {
  orx::core::take_stop_signals();
}

[[gnu::used, gnu::section(".preinit_array")]] void (*const kFirstCode)(int, char**, char**) = &take_stop_signals_first;

}  // namespace

int main(int argc, char** argv) {
  orx::core::prepare_process();
  std::string error;
  auto options = orx::core::parse_program_options(argc, argv, error);
  if (!options) {
    if (error.empty()) return orx::core::kExitClean;  // --help
    std::fputs(error.c_str(), stderr);
    return orx::core::kExitUsage;
  }
  options->assets = orx::host::AssetTable(orx::host::embedded_assets());
  options->register_modules = &orx_register_command_modules;
#ifdef ORX_HAVE_WINDOW
  options->run_window = [](const orx::core::WindowLaunch& launch) {
    return orx::host::run_window(
        orx::host::WindowRequest{launch.manifest, launch.url, launch.origin, launch.app, launch.screenshot});
  };
#endif
  return orx::core::run(std::move(*options));
}
