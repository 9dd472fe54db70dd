// The configuration switch; see config_switch.h.
#include "station/source/config_switch.h"

#include <fmt/format.h>

#include <thread>

#include "base/text.h"
#include "station/source/dispatcher.h"
#include "station/source/real_source.h"
#include "station/source/stub_source.h"

namespace orx::station::source {
namespace {

// What the current source is in the middle of; a switch must not cut it off halfway. For the hardware
// source this also closes it to arm commands, in the same hold of its arm lock as the check.
std::optional<std::string> close_or_busy(StationSource* current, const StationServices& services) {
  auto* real = dynamic_cast<RealStationSource*>(current);
  if (!real) {
    if (services.uploads->busy()) return std::string("an upload to the board is in progress");
    return std::nullopt;
  }
  return real->close_for_switch();
}

}  // namespace

Result<StationStatus, StationReason> switch_station_config(const std::filesystem::path& path, StationRuntime& runtime,
                                                           std::shared_ptr<live_camera::StationCamera> camera,
                                                           SwitchOptions options) {
  auto one_at_a_time = runtime.lock_switch();
  auto config = validate_station_config(path);
  if (!config)
    return fail(StationReason{
        fmt::format("configuration {} cannot be used: {}", base::echo_plain(path.string(), base::kPathEchoShown),
                    describe_config_error(config.error())),
        "station_config"});
  auto previous = runtime.current_source();
  if (auto busy = close_or_busy(previous.get(), *runtime.services()))
    return fail(StationReason{fmt::format("cannot switch the station configuration while {}: finish or stop it first "
                                          "(the current configuration stays in use)",
                                          *busy),
                              "station_busy"});
  install_station_source(
      runtime, std::make_shared<StubStationSource>(nullptr, "a switch of the station configuration is under way"),
      "stub", StationReason{"switching station configuration", "station_config"});
  // The serial port is opened exclusively: the old source lets go of it before the new one opens it.
  if (auto* real = dynamic_cast<RealStationSource*>(previous.get())) real->release_arm();
  previous.reset();

  const auto port = read_selected_serial_port(runtime);
  std::optional<StationCommandError> last;
  for (int attempt = 1; attempt <= options.attempts; ++attempt) {
    OpenOptions open;
    open.selected_port = port;
    open.services = runtime.services();
    auto opened = open_station_source(path, camera, open);
    if (opened) {
      install_station_source(runtime, std::move(*opened), "station", std::nullopt);
      return read_station_status(runtime);
    }
    last = opened.error();
    if (attempt < options.attempts) {
      if (options.sleep) {
        options.sleep(options.pause);
      } else {
        std::this_thread::sleep_for(options.pause);
      }
    }
  }
  StationReason reason{fmt::format("{}; no station is loaded now (the previous configuration is not taken back "
                                   "either): swap in a usable configuration and \"load and apply\" it again",
                                   last ? last->message : std::string("no attempt was made")),
                       last ? reply_code(*last) : std::string("station_config")};
  install_station_source(
      runtime, std::make_shared<StubStationSource>(nullptr, last ? last->message : std::string("no attempt was made")),
      "stub", reason);
  return fail(reason);
}

}  // namespace orx::station::source
