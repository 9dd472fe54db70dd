// The station's command adapters and its setup step; see station_commands.h.
#include "station/ipc/station_commands.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "base/exception_text.h"
#include "base/text.h"
#include "accuracy/station_info.h"
#include "core/native_state.h"
#include "core/path_argument.h"
#include "host/app_context.h"
#include "station/arm/serial_transport.h"
#include "station/config/config.h"
#include "station/config/config_location.h"
#include "station/ipc/deploy_adapter.h"
#include "station/ipc/station_bodies.h"
#include "station/ipc/station_shutdown.h"
#include "station/ipc/station_views.h"
#include "station/runs/run_history.h"
#include "station/live_camera/live_session_frame_reader.h"
#include "station/live_camera/station_camera.h"
#include "station/source/chessboard_check.h"
#include "station/source/config_switch.h"
#include "station/source/real_source.h"
#include "station/source/run_summary.h"
#include "station/source/station_services.h"
#include "station/source/stub_source.h"

namespace orx::station::ipc {
namespace {

using json = nlohmann::json;

// Runs a blocking station body; a body that does not end normally becomes the command's task failure.
template <class Body>
host::Outcome station_task(const std::string& command, Body&& body) {
  // Any exception, of any type, that leaves the body is caught, so a blocking station call cannot
  // end the invocation itself.
  try {
    return body();
  } catch (...) {
    // The exception's text goes into a task failure reply under the command's name.
    return host::Outcome::failure(task_failure_reply(command, base::exception_text(std::current_exception())));
  }
}

// An absent text becomes JSON null instead of an empty string, so the front end can tell "unknown"
// from "".
json optional_text(const std::optional<std::string>& v) {
  return v ? json(*v) : json(nullptr);
}
json optional_number(const std::optional<uint16_t>& v) {
  return v ? json(*v) : json(nullptr);
}

// The example configuration that a checkout holds is found without anyone naming it: on a machine with
// no serial port that could be an arm, nobody asked for a station, and its failure to open is no error.
bool station_set_up() {
  // A station counts as set up when VELNOR_STATION_CONFIG is set at all, even to an empty value,
  // or when at least one serial port is listed.
  return std::getenv("VELNOR_STATION_CONFIG") != nullptr || !list_serial_ports().ports.empty();
}

}  // namespace

// The envelope of the serial-port and summary commands: {"ok":true,"result":…} on success,
// otherwise the error's reply code and text.
json station_result_json(const Result<json, StationCommandError>& result) {
  if (result) return json{{"ok", true}, {"result", *result}};
  return json{{"ok", false}, {"code", reply_code(result.error())}, {"error", bridge_error_text(result.error())}};
}

Result<std::string, StationCommandError> check_station_serial_port(const std::string& port) {
  // The path is trimmed first; every check below and the returned value use the trimmed text.
  const std::string stripped(base::trim(port));
  // The length is checked before the characters, so an overlong path is refused for its length
  // even when it holds a quote as well.
  if (stripped.size() > kMaxSerialPortPath)
    return fail(StationCommandError::make(
        "station_config", fmt::format("serial port path {} cannot be a servo entry: it is longer than {} bytes, the "
                                      "longest path a system opens",
                                      base::echo_escaped(stripped), kMaxSerialPortPath)));
  // An empty path is bad, and so is any double quote, backslash, control byte below 0x20 (newline
  // and tab included) or DEL. For example "/dev/ttyUSB0" passes, while a path holding a newline is
  // refused.
  bool bad = stripped.empty();
  for (unsigned char c : stripped)
    if (c == '"' || c == '\\' || c < 0x20 || c == 0x7F) bad = true;
  if (bad)
    return fail(StationCommandError::make(
        "station_config", fmt::format("serial port path {} cannot be a servo entry: it must be non-empty and must not "
                                      "contain quotes / backslashes / newlines",
                                      base::echo_escaped(stripped))));
  // The trimmed path is what set_station_serial_port stores.
  return stripped;
}

Result<json, StationCommandError> build_station_serial_port_list(source::StationRuntime& runtime,
                                                                 const std::function<SerialPortListing()>& list_ports) {
  // The configuration in use wins; only when the runtime has none is a configuration located
  // afresh.
  std::optional<std::filesystem::path> path = source::current_station_config_path(runtime);
  if (!path) {
    auto located = locate_station_config();
    if (!located) return fail(StationCommandError::make(located.error().code, located.error().message));
    path = *located;
  }
  // The configuration is read and validated on every call, so a file that has become unreadable is
  // reported here instead of a port list.
  auto config = validate_station_config(*path);
  if (!config)
    return fail(StationCommandError::make("station_config",
                                          fmt::format("failed to read station configuration {}: {}", path->string(),
                                                      describe_config_error(config.error()))));
  const SerialPortListing listing = list_ports();
  std::string current;
  // A stored selection wins. Otherwise a single listed port with a non-empty path becomes current;
  // with two or more ports and no selection, current stays empty.
  if (auto selected = source::read_selected_serial_port(runtime)) {
    current = *selected;
  } else if (listing.ports.size() == 1 && !listing.ports.front().path.empty()) {
    current = listing.ports.front().path;
  }
  json ports = json::array();
  for (const auto& p : listing.ports) {
    // Any kind other than "usb-acm" is reported as "usbSerial"; absent descriptors become null.
    ports.push_back({{"path", p.path},
                     {"kind", p.kind == "usb-acm" ? "usbAcm" : "usbSerial"},
                     {"vendorId", optional_number(p.vendor_id)},
                     {"productId", optional_number(p.product_id)},
                     {"manufacturer", optional_text(p.manufacturer)},
                     {"product", optional_text(p.product)},
                     {"serialNumber", optional_text(p.serial_number)},
                     {"driver", optional_text(p.driver)}});
  }
  // A chosen port takes effect when a configuration is loaded; until then the station keeps the link it
  // has, so the reply says which port is really in use and whether the choice is.
  std::optional<std::string> active;
  // Only a real source has a serial port; on the stub, active stays empty and is reported as null.
  if (auto* real = dynamic_cast<source::RealStationSource*>(runtime.current_source().get()))
    active = real->serial_port();
  // A baseline of zero or below is reported as null.
  const double baseline = config->calibration.expect_baseline_mm;
  // selectionApplied is true when nothing is chosen, or when the open link uses the chosen port.
  // For example, choosing "/dev/ttyACM0" while the real source still holds "/dev/ttyACM1" gives
  // false until a configuration is loaded.
  return json{{"activePort", optional_text(active)},
              {"configBaselineMm", baseline > 0 ? json(baseline) : json(nullptr)},
              {"configPath", path->string()},
              {"currentPort", current},
              {"note", optional_text(listing.note)},
              {"ports", ports},
              {"selectionApplied", current.empty() || (active && *active == current)}};
}

source::StationServices station_services(std::shared_ptr<board::BoardUpload> uploads) {
  source::StationServices services;
  // A scan failure is turned into a StationReason with the same message and code; a success keeps
  // the note, baseline, finish time and run folder.
  services.scan_runs = [](const std::optional<std::filesystem::path>& config)
      -> Result<source::StationRunSummary, source::StationReason> {
    auto scanned = runs::scan_station_runs(config);
    if (!scanned) return fail(source::StationReason{scanned.error().message, scanned.error().code});
    return source::StationRunSummary{scanned->note, scanned->baseline_mm, scanned->finished_unix_s, scanned->run_dir};
  };
  // With no owner given, services.uploads keeps the default it was built with; the next line calls
  // services.uploads->work(), so uploads must hold an owner by then.
  if (uploads) services.uploads = std::move(uploads);
  services.make_transport = board_deploy_transport_factory(services.uploads->work());
  return services;
}

std::shared_ptr<source::StationRuntime> setup_station(host::AppContext& app, source::StationServices built) {
  // One shared, read-only set of services for the runtime, for any source opened here and for the
  // stub.
  auto services = std::make_shared<const source::StationServices>(std::move(built));
  auto native = app.states.get<core::NativeState>();
  // The camera reads from the native state's live slot when there is a native state, otherwise
  // from a new slot.
  std::shared_ptr<core::LiveSessionSlot> slot = native ? native->live : std::make_shared<core::LiveSessionSlot>();
  auto camera =
      std::make_shared<live_camera::StationCamera>(std::make_shared<live_camera::LiveSessionFrameReader>(slot));
  // When a StationCamera is already managed, that one is used and this one is dropped, so the
  // sources and the rest of the program share one camera.
  if (!app.states.manage(camera)) camera = app.states.get<live_camera::StationCamera>();

  std::shared_ptr<source::StationRuntime> runtime;
  std::optional<source::StationReason> failure;
  // Tells an exception apart from a refusal: an exception always counts as a set-up station below.
  bool threw = false;
  // Whatever goes wrong here (a refusal or an exception), the station ends up on the stub with the
  // reason: without a slot every station command would be refused.
  try {
    auto located = locate_station_config();
    if (located) {
      source::OpenOptions options;
      options.services = services;
      auto opened = source::open_station_source(*located, camera, options);
      if (opened) {
        // Labelled "station", with no failure reason, in contrast to the stub runtime built below.
        runtime = std::make_shared<source::StationRuntime>(std::move(*opened), "station", std::nullopt, services);
      } else {
        failure = source::StationReason{opened.error().message, reply_code(opened.error())};
      }
    } else {
      failure = source::StationReason{located.error().message, located.error().code};
    }
  } catch (...) {
    threw = true;
    // A runtime built before the exception is dropped, so only the stub below can be kept.
    runtime.reset();
    failure = source::StationReason{
        fmt::format("the station source could not be built: {}", base::exception_text(std::current_exception())),
        "station_open_failed"};
  }
  if (failure) {
    // A plain start with no station set up is how most starts go, not a fault for the window to show.
    const bool set_up = threw || station_set_up();
    if (set_up)
      std::fprintf(stderr, "[station] real station source unavailable: [%s] %s\n", failure->code.c_str(),
                   failure->message.c_str());
    else
      std::fprintf(stderr,
                   "[station] no calibration station is loaded: scripts/run.sh --sim-station starts the simulated "
                   "one; for an arm, connect it and set VELNOR_STATION_CONFIG to its configuration\n");
    // The diagnostic goes to the window only when there is a native state to take it and the
    // station was set up.
    if (native && set_up)
      native->push_diagnostic(core::new_diagnostic_entry("error", "station", failure->code,
                                                         "logs.stationSourceUnavailable", failure->message,
                                                         std::nullopt, false, std::nullopt));
    // The stub carries the failure reason, which is given both to the stub and to the runtime, and
    // it keeps the same services.
    runtime = std::make_shared<source::StationRuntime>(
        std::make_shared<source::StubStationSource>(camera, failure->message), "stub", failure, services);
  }
  // Same rule as for the camera: a runtime that is already managed wins over this one.
  if (!app.states.manage(runtime)) runtime = app.states.get<source::StationRuntime>();

  // The accuracy probe reads the station's configuration path, output root and last good baseline.
  std::weak_ptr<source::StationRuntime> weak = runtime;
  auto info = std::make_shared<accuracy::StationInfo>();
  info->config_path = [weak]() -> std::optional<std::filesystem::path> {
    auto held = weak.lock();
    return held ? source::current_station_config_path(*held) : std::nullopt;
  };
  // With no configuration path, the output root comes from a freshly located configuration, or
  // from none when locating fails.
  info->output_root = [](const std::optional<std::filesystem::path>& config) {
    if (config) return station_output_root(config);
    auto located = locate_station_config();
    return station_output_root(located ? std::optional<std::filesystem::path>(*located) : std::nullopt);
  };
  // The scan function is copied into the closure when it is built, so later reads use it even
  // without the runtime.
  info->baseline = [scan = runtime->services()->scan_runs](
                       const std::optional<std::filesystem::path>& config) -> std::optional<accuracy::StationBaseline> {
    auto summary = source::scan_station_runs(scan, config);
    // No summary, or a summary without a baseline, gives none; a missing run folder becomes an
    // empty string.
    if (!summary || !summary->baseline_mm) return std::nullopt;
    return accuracy::StationBaseline{*summary->baseline_mm, summary->run_dir.value_or("")};
  };
  app.states.manage(std::move(info));
  return runtime;
}

namespace {

// The station's part of the program's start and end: its runtime set up once, its run and upload wound
// down at the end.
void register_station_lifecycle(core::CommandRegistry& registry) {
  // Runs once at start: one board-upload owner is kept in the state store, and the station runtime
  // is built with services that use it.
  registry.add_setup_step([](host::AppContext& app) {
    // One for the program: every source's deploy and the USB-link calibration commands go through the
    // board work's owner, and every way out ends that work through it.
    auto uploads = std::make_shared<board::BoardUpload>();
    // When an owner is already managed, that one is used, so every user shares it.
    if (!app.states.manage(uploads)) uploads = app.states.get<board::BoardUpload>();
    setup_station(app, station_services(std::move(uploads)));
  });
  auto wind_down = [](host::AppContext& app) {
    auto runtime = app.states.get<source::StationRuntime>();
    auto current = runtime ? runtime->current_source() : nullptr;
    if (!current) return core::ShutdownOutcome::settled;
    // Each line the wind-down reports goes to stderr; the upload owner is passed only when the
    // runtime has services.
    const StationWindDown did = wind_down_station(
        current, [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }, {},
        runtime->services() ? runtime->services()->uploads.get() : nullptr);
    return shutdown_outcome(did);
  };
  auto bound = [](host::AppContext& app) {
    auto runtime = app.states.get<source::StationRuntime>();
    auto current = runtime ? runtime->current_source() : nullptr;
    // With no current source, the bound is worked out from a zero run-stop bound.
    return station_wind_down_bound(current ? current->run_stop_bound() : std::chrono::milliseconds(0));
  };
  // The text describes what this step waits for at exit; `bound` gives how long it may take.
  registry.add_shutdown_step(
      wind_down,
      "the station: a calibration run's stop (the arm parked, its manifest written) or a board upload's verdict",
      bound);
}

// The calls on the current source: its snapshot, its commands, its panes and the chessboard check.
void register_station_source_bodies(core::CommandRegistry& registry) {
  registry.register_body("station_snapshot", [](const host::Invoke& call) {
    // The current source is fetched before the task starts, outside its try block, and the body
    // then works on that one source.
    auto source = call.state<source::StationRuntime>("state")->current_source();
    return station_task("station_snapshot", [&] {
      auto r = run_station_snapshot(*source);
      return r ? host::Outcome::json(*r) : host::Outcome::failure(r.error());
    });
  });
  registry.register_body("station_command", [](const host::Invoke& call) {
    auto runtime = call.state<source::StationRuntime>("state");
    const std::string name = call.arg<std::string>("name");
    const json args = call.arg<json>("args");
    auto source = runtime->current_source();
    return station_task("station_command", [&] {
      auto r = run_station_command(name, args, *source);
      return r ? host::Outcome::json(*r) : host::Outcome::failure(r.error());
    });
  });
  registry.register_body("station_frame", [](const host::Invoke& call) {
    auto runtime = call.state<source::StationRuntime>("state");
    const std::string pane = call.arg<std::string>("pane");
    auto source = runtime->current_source();
    return station_task("station_frame", [&] {
      auto r = run_station_frame_bytes(pane, *source);
      return r ? host::Outcome::raw(std::move(*r)) : host::Outcome::failure(r.error());
    });
  });
  registry.register_body("detect_station_chessboard", [](const host::Invoke& call) {
    auto runtime = call.state<source::StationRuntime>("state");
    // The pattern defaults to "8x6" when the front end gives none.
    const std::string pattern = call.arg<std::optional<std::string>>("pattern").value_or("8x6");
    auto source = runtime->current_source();
    return station_task("detect_station_chessboard", [&] {
      auto r = source::run_detect_station_chessboard(pattern, *source, *runtime->services()->chessboard_checks);
      return r ? host::Outcome::json(chessboard_found_json(*r))
               : host::Outcome::failure(chessboard_failure_json(r.error()));
    });
  });
}

// The calls on the station runtime: the configuration switch, the status, the serial port, the arm
// probe and the summary of the runs made.
void register_station_runtime_bodies(core::CommandRegistry& registry) {
  registry.register_body("load_station_config", [](const host::Invoke& call) {
    auto runtime = call.state<source::StationRuntime>("runtime");
    auto camera = call.state<live_camera::StationCamera>("camera");
    const std::string path = call.arg<std::string>("path");
    // Refused before the switch: the station would otherwise be put on the stub for a name the system
    // cuts short at a NUL.
    if (auto problem = core::path_argument_problem(path, core::PathUse::Read, "station configuration path"))
      return host::Outcome::json(station_switch_json(fail(source::StationReason{*problem, "station_config"})));
    // A refusal and an exception from the switch both reach the front end as a switch reply, not
    // as a task failure.
    try {
      return host::Outcome::json(station_switch_json(source::switch_station_config(path, *runtime, camera)));
    } catch (...) {
      return host::Outcome::json(station_switch_json(
          fail(source::StationReason{fmt::format("the station configuration switch thread did not finish: {}",
                                                 base::exception_text(std::current_exception())),
                                     "station_config"})));
    }
  });
  registry.register_body("station_status", [](const host::Invoke& call) {
    auto runtime = call.state<source::StationRuntime>("state");
    // The status is read from the runtime, and never fails.
    return host::Outcome::json(station_status_json(source::read_station_status(*runtime)));
  });
  registry.register_body("list_station_serial_ports", [](const host::Invoke& call) {
    auto runtime = call.state<source::StationRuntime>("runtime");
    return host::Outcome::json(
        station_result_json(build_station_serial_port_list(*runtime, [] { return list_serial_ports(); })));
  });
  registry.register_body("set_station_serial_port", [](const host::Invoke& call) {
    auto runtime = call.state<source::StationRuntime>("runtime");
    const std::string port = call.arg<std::string>("port");
    // The port is checked before anything is stored; a refused port leaves the stored selection
    // unchanged.
    auto checked = check_station_serial_port(port);
    if (!checked) return host::Outcome::json(station_result_json(fail(checked.error())));
    // The reply is the rebuilt port list, so the front end sees whether the new choice is already
    // in use through selectionApplied.
    source::store_selected_serial_port(*runtime, *checked);
    return host::Outcome::json(
        station_result_json(build_station_serial_port_list(*runtime, [] { return list_serial_ports(); })));
  });
  registry.register_body("probe_station_arm", [](const host::Invoke& call) {
    auto source = call.state<source::StationRuntime>("runtime")->current_source();
    // Asks the current source for one line from the arm; a refusal is passed through as ok:false.
    auto line = source->probe_arm();
    if (!line) return host::Outcome::json(station_result_json(fail(line.error())));
    return host::Outcome::json(station_result_json(json{{"line", *line}, {"online", true}}));
  });
  registry.register_body("station_calibration_summary", [](const host::Invoke& call) {
    auto runtime = call.state<source::StationRuntime>("runtime");
    // The runs are scanned against the configuration now in use, through the same scan function
    // that the accuracy probe uses.
    auto summary =
        source::scan_station_runs(runtime->services()->scan_runs, source::current_station_config_path(*runtime));
    if (!summary)
      return host::Outcome::json(
          station_result_json(fail(StationCommandError::make(summary.error().code, summary.error().message))));
    return host::Outcome::json(station_result_json(json{{"baselineMm", optional_text(summary->baseline_mm)},
                                                        {"finishedUnixS", optional_text(summary->finished_unix_s)},
                                                        {"runDir", optional_text(summary->run_dir)},
                                                        {"note", summary->note}}));
  });
}

}  // namespace

// Registers the lifecycle steps, then the source bodies, then the runtime bodies.
void register_station_commands(core::CommandRegistry& registry) {
  register_station_lifecycle(registry);
  register_station_source_bodies(registry);
  register_station_runtime_bodies(registry);
}

}  // namespace orx::station::ipc
