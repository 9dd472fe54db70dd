// Start-up, the setup hook and tear-down; see startup.h.
#include "core/startup.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <future>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "base/exception_text.h"
#include "base/open_files.h"
#include "core/native_state.h"
#include "core/sdk_apartment.h"
#include "core/stop_signals.h"
#include "core/wind_down_watch.h"
#include "host/http_transport.h"
#include "base/thread_name.h"
#include "base/unique_fd.h"
#include "base/utf8.h"

namespace orx::core {
namespace {

constexpr const char* kUsage =
    "usage: dravolune-tool [--port N] [--token-file PATH] [--no-window] [--screenshot PNG]\n"
    "Prints the URL with its token, to open the program in a browser too.\n"
    "  --port N           serve on 127.0.0.1 port N (default 47218; a free port when taken)\n"
    "  --token-file PATH  write the launch token to PATH (mode 0600)\n"
    "  --no-window        serve without a window\n"
    "  --screenshot PNG   save the window's page once loaded, then close (smoke checks)\n";

// Whether the unattended mode's thread was started.
bool application_setup(CommandRegistry& registry) {
  auto& app = registry.app();
  for (auto& step : registry.setup_steps()) {
    try {
      step(app);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[setup] a setup step failed: %s\n", e.what());
    }
  }
  const char* switch_value = std::getenv("VELNOR_CORVEL_AUTORUN");
  if (!autorun_requested(switch_value)) return false;
  auto body = registry.autorun();
  if (!body) return false;  // the unattended mode is not part of this build
  try {
    std::thread([body, handle = registry.app_handle()] {
      base::set_current_thread_name("station-autorun");
      try {
        body(handle);
      } catch (...) {
        // Nothing may leave a thread: an escaping exception would end the whole program.
        std::fprintf(
            stderr, "[autorun] thread panicked: %s\n",
            base::exception_text(std::current_exception(), "an exception that is not a standard error").c_str());
      }
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    std::fprintf(stderr,
                 "[autorun] %s=1, but the automation harness thread failed to start (%s): doing nothing, the app "
                 "stays usable\n",
                 "VELNOR_CORVEL_AUTORUN", e.what());
  }
  return false;
}

// How long the live session and a recording get to end when the program cannot wait for the rest.
constexpr std::chrono::milliseconds kNativeEndBound = kSessionEndBound;

// What must end before the transport and the managed states go: the unattended mode (which ends the
// process itself), then the modules' own steps. The worst any step left: work unsettled (or a failed
// step), or such work still going.
ShutdownOutcome wind_down(CommandRegistry& registry, bool autorun_started, WindDownWatch& watch) {
  auto& app = registry.app();
  // By when the program will have ended: every step's bound, then the live session's end. A step
  // without a bound leaves it unknown.
  std::optional<std::chrono::milliseconds> total = kNativeEndBound;
  auto add = [&](const ShutdownBound& bound) {
    if (!total) return;
    try {
      if (bound)
        *total += bound(app);
      else
        total.reset();
    } catch (...) {
      total.reset();
    }
  };
  if (autorun_started && registry.autorun_stop()) add(registry.autorun_stop_bound());
  const std::vector<ShutdownTask> steps = registry.shutdown_steps();
  for (const auto& task : steps) add(task.bound);
  watch.ends_within(total);
  if (autorun_started) {
    if (auto stop = registry.autorun_stop()) {
      watch.waiting_for("the unattended mode to stop");
      try {
        stop(app);
      } catch (...) {
        std::fprintf(
            stderr, "[autorun] stopping the unattended mode failed: %s\n",
            base::exception_text(std::current_exception(), "an exception that is not a standard error").c_str());
      }
    }
  }
  ShutdownOutcome worst = ShutdownOutcome::settled;
  for (const auto& [step, waits_for, bound] : steps) {
    watch.waiting_for(waits_for);
    try {
      worst = worse(worst, step(app));
    } catch (...) {
      // Whatever a step throws, the steps after it still run: each owns something that must end.
      std::fprintf(stderr, "[shutdown] a shutdown step failed: %s\n",
                   base::exception_text(std::current_exception(), "an exception that is not a standard error").c_str());
      worst = worse(worst, ShutdownOutcome::unsettled);
    }
  }
  return worst;
}

// The end of a program whose tear-down left work going on threads of its own: the recording is finished
// and the live session stopped within a bound, then the process ends at once. Returning from main
// would run the static destructors under that work and let the exit cut it short wherever it is.
[[noreturn]] void exit_with_work_going(host::AppContext& app) {
  if (auto native = app.states.get<NativeState>()) {
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    try {
      std::thread([native, done] {
        base::set_current_thread_name("orx-native-end");
        native->control.stop_all();
        done->set_value();
      }).detach();
      if (ended.wait_for(kNativeEndBound) != std::future_status::ready)
        std::fprintf(stderr, "[shutdown] the live session and the recording did not end within %llds\n",
                     static_cast<long long>(kNativeEndBound.count() / 1000));
    } catch (const std::system_error&) {
      // No thread for it: the process ends with the session as it is.
    }
  }
  const int code = exit_code(ShutdownOutcome::still_working, kExitClean);
  std::fprintf(
      stderr, "[shutdown] exiting with code %d: the tear-down left work unsettled and still going (see above)\n", code);
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

struct ManifestJob {
  host::AssetTable assets;
  std::optional<host::Manifest> manifest;
  std::string error;
};

void* build_manifest_thread(void* arg) {
  auto* job = static_cast<ManifestJob*>(arg);
  base::set_current_thread_name("orx-manifest");
  try {
    job->manifest = host::build_manifest(job->assets);
  } catch (const std::exception& e) {
    job->error = e.what();
  }
  return nullptr;
}

// The manifest is built on a thread with an 8 MiB stack, joined at once.
std::optional<host::Manifest> build_manifest_on_big_stack(host::AssetTable assets, std::string& error) {
  ManifestJob job{assets, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &build_manifest_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    error = fmt::format("failed to spawn the manifest thread with an 8 MiB stack: {}", std::strerror(rc));
    return std::nullopt;
  }
  pthread_join(thread, nullptr);
  if (!job.manifest) error = fmt::format("failed to build the application context: {}", job.error);
  return std::move(job.manifest);
}

// How many heaps (arenas) malloc keeps. glibc gives a thread that allocates while others do a heap of its
// own, up to 8 per core, and a heap keeps what its threads freed for whichever thread it serves next. The
// bridge's pools start a worker per request in flight and let it go after a few idle seconds, so each burst
// of pages spread its frame buffers over more heaps, and the idle program grew by some 20 MB a burst. A few
// heaps bound what the idle program holds to about one burst's worth; the threads' own caches in front of
// them take the small allocations, so the workers hardly wait for one another.
constexpr int kHeapArenas = 4;

void bound_heap_arenas() {
  // A choice made in glibc's own tunables for this run stands.
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables && std::strstr(tunables, "glibc.malloc.arena_max")) return;
  mallopt(M_ARENA_MAX, kHeapArenas);
}

bool display_present() {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

}  // namespace

void prepare_process() {
  // A descriptor the parent left closed would be handed to the next file opened (the arm's serial port,
  // say), and the console lines would go there: each of 0, 1 and 2 is put on the null device first.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
  // A reader that went away (a closed pipe) makes a write fail with EPIPE, which the console drops,
  // instead of ending the process with whatever exit code the signal gives.
  std::signal(SIGPIPE, SIG_IGN);
  take_stop_signals();
  bound_heap_arenas();
  // Connections, recordings, the run's files and the camera share one limit; the bridge then takes only
  // its part of the raised one (see HttpTransport::start).
  base::raise_open_files_limit();
}

bool autorun_requested(const char* value) {
  return value && base::is_valid_utf8(value) && base::trim_unicode_space(value) == "1";
}

base::Result<base::UniqueFd, std::string> open_token_file(const std::string& path) {
  // Opened without waiting: a FIFO nobody reads would otherwise hold the start-up (and the stop signals,
  // blocked there) forever. Its open fails (ENXIO), or one with a reader opens, and both are refused as
  // not regular; so is a device, whose "truncation" and mode change would reach something else.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd && errno != ENXIO) return fmt::format("cannot write the token file {}: {}", path, std::strerror(errno));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return fmt::format("cannot write the token file {}: not a regular file", path);
  // An existing file keeps its mode; the token is a secret, so narrow it. The last launch's token goes
  // at once: a tool must not read it while this one starts.
  if (::ftruncate(fd.get(), 0) != 0 || fchmod(fd.get(), 0600) != 0)
    return fmt::format("cannot write the token file {}: {}", path, std::strerror(errno));
  return fd;
}

std::optional<std::string> write_token(const base::UniqueFd& file, const std::string& path, const std::string& token) {
  if (::pwrite(file.get(), token.data(), token.size(), 0) != static_cast<ssize_t>(token.size()))
    return fmt::format("cannot write the token file {}: {}", path, std::strerror(errno));
  return std::nullopt;
}

std::optional<std::string> write_token_file(const std::string& path, const std::string& token) {
  auto file = open_token_file(path);
  if (!file) return file.error();
  return write_token(*file, path, token);
}

std::optional<ProgramOptions> parse_program_options(int argc, char** argv, std::string& error) {
  ProgramOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&](std::string_view name) -> std::optional<std::string> {
      if (i + 1 >= argc) {
        error = fmt::format("{} needs a value\n{}", name, kUsage);
        return std::nullopt;
      }
      return std::string(argv[++i]);
    };
    if (arg == "--port") {
      auto v = value(arg);
      if (!v) return std::nullopt;
      int port = -1;
      auto [ptr, ec] = std::from_chars(v->data(), v->data() + v->size(), port);
      if (ec != std::errc() || ptr != v->data() + v->size() || port < 0 || port > 65535) {
        error = fmt::format("--port needs a number from 0 to 65535, not {}\n{}", *v, kUsage);
        return std::nullopt;
      }
      options.port = port;
    } else if (arg == "--token-file") {
      auto v = value(arg);
      if (!v) return std::nullopt;
      options.token_file = *v;
    } else if (arg == "--no-window") {
      options.no_window = true;
    } else if (arg == "--screenshot") {
      auto v = value(arg);
      if (!v) return std::nullopt;
      options.screenshot = *v;
    } else if (arg == "--help" || arg == "-h") {
      error.clear();
      std::fputs(kUsage, stdout);
      return std::nullopt;
    } else {
      error = fmt::format("unknown argument {}\n{}", arg, kUsage);
      return std::nullopt;
    }
  }
  return options;
}

int run(ProgramOptions options) {
  bool want_window = !options.no_window && options.run_window && display_present();
  // The stop signals are blocked before the program starts a thread (since its first code, in fact), so its
  // threads inherit the mask: without a window the main thread takes them while it waits; the window
  // unblocks them on its own thread only, once its event loop can turn them into a close.
  const sigset_t stop_signals = stop_signal_set();
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A file-size limit then makes the write fail (EFBIG), which the writer reports and recovers from,
  // instead of ending the whole program in the middle of a recording.
  std::signal(SIGXFSZ, SIG_IGN);

  // A token file that cannot be written ends the program before it serves or says where it would.
  std::optional<base::UniqueFd> token_file;
  if (options.token_file) {
    auto opened = open_token_file(*options.token_file);
    if (!opened) {
      std::fprintf(stderr, "%s\n", opened.error().c_str());
      return kExitServeFailed;
    }
    token_file = std::move(*opened);
  }

  auto app = host::AppContext::create();

  // The library starts on its own thread before anything else touches it.
  auto epoch = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto report = start_sdk_apartment(epoch);
  SdkState sdk_state{std::move(report.context), std::move(report.init_error), std::move(report.monitor_warning)};
  app->states.manage(std::make_shared<NativeState>(std::move(sdk_state), epoch));

  auto registry = std::make_shared<CommandRegistry>(app);
  register_core_commands(*registry);
  if (options.register_modules) options.register_modules(*registry);
  registry->install();

  std::string error;
  auto manifest = build_manifest_on_big_stack(options.assets, error);
  if (!manifest) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return kExitNoContext;
  }

  // The setup hook runs before the first call can arrive, so every managed state is in place by then.
  const bool autorun_started = application_setup(*registry);

  host::HttpTransport transport(app, *manifest, host::TransportOptions{options.port, true, ""});
  if (auto failed = transport.start()) {
    std::fprintf(stderr, "failed to build Dravolune Tool: %s\n", failed->c_str());
    return kExitServeFailed;
  }
  if (token_file) {
    if (auto failed = write_token(*token_file, *options.token_file, transport.token())) {
      std::fprintf(stderr, "%s\n", failed->c_str());
      transport.stop();
      app->drain();
      app->release_states();
      return kExitServeFailed;
    }
  }

  // The URL with its token, with or without a window, and the recording preview's own address: each opened
  // in a browser leaves the token's cookie there and shows its page.
  std::printf("%s\n", transport.launch_url().c_str());
  std::printf("recording preview: %s\n", transport.preview_url().c_str());
  std::fflush(stdout);

  bool windowed = false;
  // A stop that came during start-up, taken by a library's thread, ends the program before any window.
  if (want_window && !stop_signal_noted()) {
    windowed = options.run_window(
        WindowLaunch{*manifest, transport.launch_url(), transport.origin(), app, options.screenshot});
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // the window may have left them unblocked
    // The window's own signal watch set the default action back when it ended.
    install_stop_signal_handler();
  }
  if (!windowed) wait_for_stop_signal();

  // Tear-down: the unattended mode and a running calibration wind down while the program still serves,
  // then nothing new comes in, running commands and frames end, then the managed states go (NativeState
  // stops a recording, then the live session, then closes the library context). A stop signal meanwhile
  // (Ctrl-C pressed again) is answered on the console with what the tear-down still waits for.
  WindDownWatch watch([](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
  const ShutdownOutcome left = wind_down(*registry, autorun_started, watch);
  // The transport is not stopped first: its stop waits for calls in flight, a station stop among them.
  if (left == ShutdownOutcome::still_working) exit_with_work_going(*app);
  watch.waiting_for("the requests still being answered");
  transport.stop();
  app->drain();
  watch.waiting_for("the recording to be finished, the live session to stop and the camera library to close");
  app->release_states();
  const int code = exit_code(left, kExitClean);
  if (code != kExitClean)
    std::fprintf(stderr, "[shutdown] exiting with code %d: the tear-down left work unsettled (see above)\n", code);
  return code;
}

}  // namespace orx::core