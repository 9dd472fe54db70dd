// Capture file names and folder; see capture_files.h.
#include "core/capture_files.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <system_error>

#include "base/paths.h"

namespace orx::core {
namespace fs = std::filesystem;

namespace {

// Shared by every call in this process; fetch_add gives each concurrent call its own value, so two
// names made in the same millisecond still differ.
std::atomic<uint64_t> g_capture_counter{0};

}  // namespace

std::string capture_file_name(const std::string& word) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // Milliseconds within the current second (0 to 999), printed below as three digits, so 7 becomes
  // "007".
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  // Local time, through the reentrant localtime_r.
  localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  char ms[8];
  std::snprintf(ms, sizeof ms, "%03d", static_cast<int>(millis));
  const uint64_t counter = g_capture_counter.fetch_add(1);
  return "dravolune-q218-" + word + "-" + stamp + "-" + ms + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter);
}

// A path converts from text, so the error texts go in through base::fail.
base::Result<fs::path, std::string> default_capture_folder() {
  std::optional<fs::path> folder = base::downloads_dir();
  // When no Downloads folder is known, the home folder's "Downloads" is used; create_directories
  // reports no error when the folder already exists.
  if (!folder) {
    const std::optional<fs::path> home = base::home_dir();
    if (!home) return base::fail(std::string("cannot locate Downloads: the home folder is unknown"));
    folder = *home / "Downloads";
  }
  std::error_code ec;
  fs::create_directories(*folder, ec);
  // The error names the folder that could not be made.
  if (ec) return base::fail("cannot create " + folder->string() + ": " + ec.message());
  return *folder;
}

}  // namespace orx::core
