// Locating the station configuration and deriving the output root from it.
#include "station/config/config_location.h"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "station/errors/errors.h"

namespace orx::station {

namespace fs = std::filesystem;

namespace {

bool is_existing_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // follows links; a directory does not count
}

// $XDG_STATE_HOME when it is absolute, else the home folder's .local/state. Output of one user must
// not land in a shared folder where another user could plant or read it.
fs::path per_user_state_dir() {
  if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x && fs::path(x).is_absolute()) return fs::path(x);
  const char* home = std::getenv("HOME");
  std::string h = home && *home ? home : "";
  if (h.empty()) {
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) h = pw->pw_dir;
  }
  if (h.empty()) h = "/";
  return fs::path(h) / ".local" / "state";
}

}  // namespace

Result<fs::path, LocationFailure> locate_station_config() {
  if (const char* env = std::getenv("VELNOR_STATION_CONFIG")) {
    fs::path p(env);
    if (is_existing_file(p)) return p;
    return fail(LocationFailure{
        fmt::format("the station configuration pointed to by VELNOR_STATION_CONFIG does not exist: {} (point it at "
                    "scripts/config.trovik.toml, or unset this environment variable)",
                    p.string())});
  }
  std::error_code ec;
  fs::path dir = fs::current_path(ec);
  if (ec) {
    return fail(LocationFailure{fmt::format(
        "cannot read the current directory, so the station configuration cannot be located ({}): please set "
        "VELNOR_STATION_CONFIG",
        render_system_error(SystemError{ec.value(), ec.message()}))});
  }
  while (true) {
    fs::path candidate = dir / "scripts" / "config.trovik.toml";
    if (is_existing_file(candidate)) return candidate;
    if (!dir.has_relative_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  return fail(LocationFailure{
      "station configuration scripts/config.trovik.toml not found: please set VELNOR_STATION_CONFIG to point at it"});
}

fs::path station_output_root(const std::optional<fs::path>& config_path) {
  if (config_path) {
    const fs::path parent = config_path->parent_path();
    // Parents are textual: "scripts/x.toml" has the grandparent "" and gives the relative out/station;
    // a bare name or a file directly in the root has no grandparent.
    if (!parent.empty() && parent.has_relative_path()) return parent.parent_path() / "out" / "station";
  }
  return per_user_state_dir() / "orx-station" / "out";
}

}  // namespace orx::station