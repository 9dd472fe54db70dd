// Start-up, the setup hook and tear-down; see startup.h.
#include "core/startup.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "core/native_state.h"
#include "core/sdk_apartment.h"
#include "host/http_transport.h"
#include "base/thread_name.h"

namespace orx::core {
namespace {

constexpr const char* kUsage =
    "usage: dravolune-tool [--port N] [--token-file PATH] [--no-window] [--screenshot PNG]\n"
    "  --port N           serve on 127.0.0.1 port N (default 47218; a free port when taken)\n"
    "  --token-file PATH  write the launch token to PATH (mode 0600)\n"
    "  --no-window        serve without a window and print the URL with its token\n"
    "  --screenshot PNG   save the window's page once loaded, then close (smoke checks)\n";

// Unicode white space as trimming sees it.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes strict UTF-8; false on any invalid sequence.
bool decode_utf8(std::string_view s, std::u32string& out) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    std::size_t n;
    if (c < 0x80)
      cp = c, n = 1;
    else if (c >= 0xC2 && c <= 0xDF)
      cp = c & 0x1F, n = 2;
    else if (c >= 0xE0 && c <= 0xEF)
      cp = c & 0x0F, n = 3;
    else if (c >= 0xF0 && c <= 0xF4)
      cp = c & 0x07, n = 4;
    else
      return false;
    if (i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    out.push_back(cp);
    i += n;
  }
  return true;
}

void application_setup(CommandRegistry& registry) {
  auto& app = registry.app();
  for (auto& step : registry.setup_steps()) {
    try {
      step(app);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[setup] a setup step failed: %s\n", e.what());
    }
  }
  const char* switch_value = std::getenv("VELNOR_CORVEL_AUTORUN");
  if (!autorun_requested(switch_value)) return;
  auto body = registry.autorun();
  if (!body) return;  // the unattended mode is not part of this build
  try {
    std::thread([body, handle = registry.app_handle()] {
      base::set_current_thread_name("station-autorun");
      try {
        body(handle);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[autorun] thread panicked: %s\n", e.what());
      }
    }).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr,
                 "[autorun] %s=1, but the automation harness thread failed to start (%s): doing nothing, the app "
                 "stays usable\n",
                 "VELNOR_CORVEL_AUTORUN", e.what());
  }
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

bool display_present() {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

}  // namespace

bool autorun_requested(const char* value) {
  if (!value) return false;
  std::u32string text;
  if (!decode_utf8(value, text)) return false;
  std::size_t begin = 0, end = text.size();
  while (begin < end && is_unicode_space(text[begin])) ++begin;
  while (end > begin && is_unicode_space(text[end - 1])) --end;
  return end - begin == 1 && text[begin] == U'1';
}

std::optional<std::string> write_token_file(const std::string& path, const std::string& token) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fmt::format("cannot write the token file {}: {}", path, std::strerror(errno));
  // An existing file keeps its mode through O_TRUNC; the token is a secret, so narrow it.
  if (fchmod(fd, 0600) != 0 || ::write(fd, token.data(), token.size()) != static_cast<ssize_t>(token.size())) {
    auto message = fmt::format("cannot write the token file {}: {}", path, std::strerror(errno));
    ::close(fd);
    return message;
  }
  ::close(fd);
  return std::nullopt;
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
  // The stop signals are blocked before any thread starts, in every mode, so every thread inherits
  // the mask and no signal can end the process past the orderly tear-down: without a window the
  // main thread takes them with sigwait; the window unblocks them on its own thread only, once its
  // event loop can turn them into a close.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A file-size limit then makes the write fail (EFBIG), which the writer reports and recovers from,
  // instead of ending the whole program in the middle of a recording.
  std::signal(SIGXFSZ, SIG_IGN);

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
    return 101;
  }

  // The setup hook runs before the first call can arrive, so every managed state is in place by then.
  application_setup(*registry);

  host::HttpTransport transport(app, *manifest, host::TransportOptions{options.port, true, ""});
  if (auto failed = transport.start()) {
    std::fprintf(stderr, "failed to build Dravolune Tool: %s\n", failed->c_str());
    return 1;
  }
  if (options.token_file) {
    if (auto failed = write_token_file(*options.token_file, transport.token())) {
      std::fprintf(stderr, "%s\n", failed->c_str());
      transport.stop();
      app->drain();
      app->release_states();
      return 1;
    }
  }

  bool windowed = false;
  if (want_window) {
    windowed = options.run_window(
        WindowLaunch{*manifest, transport.launch_url(), transport.origin(), app, options.screenshot});
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // the window may have left them unblocked
  }
  if (!windowed) {
    std::printf("%s\n", transport.launch_url().c_str());
    std::fflush(stdout);
    int received = 0;
    sigwait(&stop_signals, &received);
  }

  // Tear-down: nothing new comes in, running commands and frames end, then the managed states go
  // (NativeState stops a recording, then the live session, then closes the library context).
  transport.stop();
  app->drain();
  app->release_states();
  return 0;
}

}  // namespace orx::core