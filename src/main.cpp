// Program entry of dravolune-tool: reads the command line and hands everything to the start-up.
#include <cstdio>

#include "core/startup.h"
#include "host/assets.h"
#ifdef ORX_HAVE_WINDOW
#include "host/window.h"
#endif

void orx_register_command_modules(orx::core::CommandRegistry& registry);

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
