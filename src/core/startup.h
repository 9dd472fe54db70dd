// Start-up and tear-down of the program: the library's apartment thread, NativeState, the command
// registry, the manifest, the loopback transport, the setup hook, then the window (or the printed URL)
// until the user closes it; managed states are released last, after every command and frame has ended.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/unique_fd.h"
#include "core/command_table.h"
#include "core/way_out.h"
#include "host/manifest.h"

namespace orx::core {

// What the window runner gets: it shows the manifest's window on `url` on the calling (main) thread
// and returns when the window is closed; false when no window could be opened (no display).
struct WindowLaunch {
  const host::Manifest& manifest;
  std::string url;
  std::string origin;
  std::shared_ptr<host::AppContext> app;
  std::optional<std::string> screenshot;  // save a PNG of the loaded page there, then close
};
using WindowRunner = std::function<bool(const WindowLaunch&)>;

struct ProgramOptions {
  int port = 47218;
  std::optional<std::string> token_file;
  bool no_window = false;
  std::optional<std::string> screenshot;
  host::AssetTable assets;
  std::function<void(CommandRegistry&)> register_modules;  // every command module's registration
  WindowRunner run_window;                                 // absent when built without the window
};

// The first thing the program does: standard input, output and error open (on the null device when the
// parent closed them), and SIGPIPE ignored, so that neither a closed descriptor nor a reader that quit
// can take the console's lines or decide the exit code; the stop signals taken (take_stop_signals), where
// the program's first code has not taken them already; and malloc held to a few heaps, so that bursts of
// requests on many threads do not leave the idle program holding more after each one.
void prepare_process();

// Parses the command line; nullopt and a message in `error` for a bad one (`error` empty for --help).
std::optional<ProgramOptions> parse_program_options(int argc, char** argv, std::string& error);

// The whole program; returns the process's exit code.
int run(ProgramOptions options);

// Whether the unattended-mode switch is on: valid UTF-8 that is exactly "1" once leading and trailing
// white space (Unicode's) is removed.
bool autorun_requested(const char* value);

// Opens the token file: a new or truncated regular file of mode 0600 (no symbolic link followed, never
// waiting on a FIFO; anything but a regular file is refused); the refusal's text otherwise.
base::Result<base::UniqueFd, std::string> open_token_file(const std::string& path);
// Writes the token into the file open_token_file opened (`path` names it in the error text).
std::optional<std::string> write_token(const base::UniqueFd& file, const std::string& path, const std::string& token);
// Both at once.
std::optional<std::string> write_token_file(const std::string& path, const std::string& token);

}  // namespace orx::core