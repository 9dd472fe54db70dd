// The hardware station source: opening, snapshot and arm check; see real_source.h.
#include "station/source/real_source.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

#include "base/text.h"
#include "station/config/config_location.h"
#include "station/live_camera/station_camera.h"
#include "station/arm/serial_transport.h"
#include "station/source/dispatcher.h"
#include "station/arm/torque_gate.h"

namespace orx::station::source {
namespace {

// Implements the hardware station source's opening, status snapshot, arm check and shutdown steps.
// open_station_source validates the configuration, chooses the serial port and opens it, then
// starts the arm worker. It builds the arm session with its walk thread, then the services,
// calibration run, plan store and camera, and finally starts the manual-window timer. snapshot
// reads each part under its own lock and turns the results into one StationSnapshot for the
// operator. Shutdown runs in stages: close_for_switch refuses while work holds the arm and
// otherwise closes the session, release_arm frees the serial port, and the destructor stops the
// run first.
constexpr const char* kAxisNames[6] = {"Joint 1", "Joint 2", "Joint 3", "Joint 4", "Joint 5", "Joint 6"};

}  // namespace

std::string joint_counts_text(const ArmReadback& readback) {
  std::string out;
  // Entries are separated by one space, for example "Joint 1=2048 Joint 2=1900 ..." through Joint
  // 6.
  for (int axis = 0; axis < 6; ++axis) {
    if (axis) out += ' ';
    out += fmt::format("{}={}", kAxisNames[axis], readback.positions[axis]);
  }
  return out;
}

Result<TorqueReport, StationError> torque_job_verdict(const TorqueReport& report, const char* action) {
  // A refusal is judged before any walk error. It becomes not_at_park only when the gate's
  // confirmation result is present; otherwise the report contradicts itself.
  if (report.refused) {
    if (!report.confirmation)
      return fail(
          StationError::internal("the hard gate refused but carried no confirmation result (verdict and report "
                                 "disagree)"));
    return fail(StationError::not_at_park(*report.confirmation, action));
  }
  if (report.walk_error) return fail(*report.walk_error);
  // Success needs all six servos written; anything else without an error is an internal fault.
  if (report.written.size() == 6) return report;
  return fail(StationError::internal("the torque job has neither an error nor all six servos written"));
}

// ---------------------------------------------------------------------------------------------
// Arm check

Result<ArmReadback, StationError> read_current_pose(const ArmHold& arm) {
  // The manual-window time limit is enforced first, and the read is refused while manual teaching
  // owns the arm.
  if (auto ok = enforce_manual_window_limit(arm); !ok) return fail(ok.error());
  if (auto ok = arm.owner().ensure_not("read the current pose", {ArmOwnerKind::manual}); !ok) return fail(ok.error());
  auto reply = arm->port->submit_arm_job(ReadPositionsJob{});
  if (!reply) return fail(reply.error());
  // The worker's reply is a variant; any alternative other than a readback counts as a short read.
  auto* readback = std::get_if<ArmReadback>(&*reply);
  if (!readback) return fail(StationError::internal("the read job returned fewer than 6 joint counts"));
  return *readback;
}

// ---------------------------------------------------------------------------------------------
// Source operations

RealStationSource::~RealStationSource() {
  // Before the rest of the source goes: a run still going is stopped (it parks the arm) and joined,
  // and the timer acts on the arm by itself.
  run_.reset();
  // arm_ is tested because a source can be destroyed before the arm session exists.
  if (arm_) arm_->stop_manual_timer();
}

std::optional<std::string> RealStationSource::close_for_switch() {
  auto arm = arm_->hold();
  // An already closed source counts as closed, so a second switch attempt succeeds with nothing to
  // do.
  if (arm->closed) return std::nullopt;
  if (services_->uploads->busy()) return std::string("an upload to the board is in progress");
  if (run_->running()) return std::string("a calibration run is in progress");
  // The owner check also catches a run that holds the arm when running() no longer reports it.
  if (arm.owner().current_owner() == ArmOwnerKind::run) return std::string("a calibration run is in progress");
  const ManualWindowStatus manual = arm_->manual_window();
  // Both a released window and a pending one block the switch.
  if (manual.released || manual.pending) return std::string("the torque is released for manual teaching");
  arm->close();
  // The walk thread and the window's timer end now; no walk starts on a source being closed.
  arm.owner().stop();
  return std::nullopt;
}

void RealStationSource::release_arm() {
  // The mutex and the released_ flag make every later call return at once.
  std::lock_guard once(release_mutex_);
  if (released_) return;
  released_ = true;
  // The timer is stopped before the hold is taken, because it acts on the arm by itself.
  arm_->stop_manual_timer();
  auto arm = arm_->hold();
  arm->close();
  // The walk thread is joined only after the session is closed.
  arm_->join_walk_thread();
  // The worker hands its link back once every sender is gone; dropping the link closes the port.
  if (worker_) worker_->close_and_join();
}

std::optional<std::filesystem::path> RealStationSource::config_path() {
  // This is the configuration path given at opening, as stored in origin_.
  return std::filesystem::path(origin_);
}

std::chrono::milliseconds RealStationSource::run_stop_bound() {
  return run_->stop_bound();
}

StationCapability RealStationSource::capability() {
  // It always reports unavailable and simulated, with the reason in evidence.
  StationCapability c;
  c.available = false;
  c.simulated = true;
  c.evidence = fmt::format(
      "This source is the real station state machine, not a stub: it can edit its configuration file, queue "
      "joint walks, and switch per-servo torque windows. But the path to real Trovik hardware is unverified (it has "
      "not been tried on a real arm, and there is no real-hardware reading as evidence), so it reports "
      "'unavailable / simulated' -- a clean compile or passing unit tests is not capability evidence. The config "
      "comes from {}; the safe pose's 6 joint counts and the confirmation band are all taken from the [robot] "
      "config, and not one of them is a guess",
      origin_);
  return c;
}

Result<live_camera::PaneImage, StationCommandError> RealStationSource::frame(live_camera::Pane pane) {
  // Without a camera, every pane fails with frame_unavailable.
  if (camera_) return camera_->frame(pane);
  return fail(StationCommandError::make(
      "frame_unavailable",
      fmt::format("{} pane unavailable: this station source only wires the state machine (the arm) and has no camera "
                  "link -- camera and depth reads are not part of this source",
                  live_camera::pane_display_name(pane))));
}

Result<std::string, StationCommandError> RealStationSource::probe_arm() {
  // The lambda makes the hold a temporary that ends with the read, before the log line is pushed.
  Result<ArmReadback, StationError> read = [&] { return read_current_pose(arm_->hold()); }();
  if (!read) {
    auto e = station_error_to_command_error(read.error());
    log_.push(fmt::format("'Check arm' failed: {}", bridge_error_text(e)));
    return fail(e);
  }
  const std::string text = fmt::format("Arm online: read joint counts {}", joint_counts_text(*read));
  log_.push(fmt::format("'Check arm': {} (AT32 cache, not a statement about the motion that just finished)", text));
  return text;
}

namespace {

// The owner record's part of a snapshot, read under its one lock: the state, who holds the arm, the
// arm log and the walk queue.
struct OwnerPart {
  // The owner record's state as one snapshot: the station state, who holds the arm, the arm log
  // with stamps, and the walk-queue lines.
  StationState state = StationState::IDLE;
  std::optional<ArmOwnerKind> owner;
  std::vector<StampedLine> log;
  std::vector<std::string> walks;
};

OwnerPart read_owner_part(const ArmOwnerState& owner) {
  OwnerPart part;
  // All fields are copied inside one read callback, so they come from a single consistent state.
  owner.read([&](const ArmOwnerFields& f) {
    part.state = f.state;
    part.owner = current_arm_owner(f);
    part.log.reserve(f.arm_log.lines.size());
    for (size_t i = 0; i < f.arm_log.lines.size(); ++i)
      part.log.push_back({i < f.arm_log.stamps.size() ? f.arm_log.stamps[i] : 0, f.arm_log.lines[i]});
    if (f.walk_in_flight)
      part.walks.push_back(fmt::format("walk queue: in flight {}", walk_target_text(*f.walk_in_flight)));
    if (f.walk_waiting) part.walks.push_back(fmt::format("walk queue: waiting {}", walk_target_text(*f.walk_waiting)));
    if (f.walk_note) part.walks.push_back(fmt::format("walk queue: {}", *f.walk_note));
  });
  return part;
}

void fill_plan(StationSnapshot& s, const PlanSlot& plan) {
  s.pose_rows = plan.plan.planned;
  s.joint_ranges = plan.joint_ranges;
  s.move_speed = plan.plan.move_speed;
  s.park_speed = plan.plan.park_speed;
  s.park_time_ms = plan.plan.park_time_ms;
  s.exact_speed = plan.plan.exact_speed;
}

// The log the operator reads: the arm's and the station's lines merged in the order they were written,
// then what stands now (the walk queue, the configuration's problems) and the upload's detail one line each.
std::vector<std::string> snapshot_log(const std::vector<StampedLine>& arm_lines, std::vector<std::string> walks,
                                      const std::vector<std::string>& problems,
                                      const std::vector<StampedLine>& station_lines, const std::string& deploy_detail) {
  std::vector<StampedLine> merged;
  merged.reserve(arm_lines.size() + station_lines.size());
  // std::merge needs both inputs sorted by stamp. On equal stamps it keeps the arm line before the
  // station line.
  std::merge(arm_lines.begin(), arm_lines.end(), station_lines.begin(), station_lines.end(), std::back_inserter(merged),
             [](const StampedLine& a, const StampedLine& b) { return a.stamp < b.stamp; });
  std::vector<std::string> log;
  log.reserve(merged.size() + walks.size() + problems.size());
  for (auto& line : merged) log.push_back(std::move(line.text));
  for (auto& line : walks) log.push_back(std::move(line));
  for (const auto& problem : problems) log.push_back(fmt::format("configuration problem: {}", problem));
  // The upload detail is split at newlines. For example, "a\nb" gives "a" and "b", and "a\n" gives
  // "a" and an empty line, because start reaches size() and the last substr is empty.
  if (!deploy_detail.empty()) {
    size_t start = 0;
    while (start <= deploy_detail.size()) {
      const size_t nl = deploy_detail.find('\n', start);
      log.push_back(deploy_detail.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
  return log;
}

// The primary button, the progress and the result: from the run, or from the plan before any run.
// `may_start`: no one holds the arm and the plan has no problem.
void fill_run(StationSnapshot& s, const runs::RunProgress& progress, const std::optional<runs::RunResult>& last,
              bool may_start) {
  const size_t rows = s.pose_rows.size();
  // While a run phase is active the button is a disabled "Calibrating"; otherwise it offers the
  // next unit once a result exists.
  if (runs::run_phase_active(progress.phase)) {
    s.primary_action = PrimaryAction::wait;
    s.primary_label = "Calibrating";
    s.primary_enabled = false;
  } else {
    s.primary_action = last ? PrimaryAction::next_unit : PrimaryAction::start;
    s.primary_label = last ? "Continue to next unit" : "Start calibration";
    s.primary_enabled = may_start;
  }
  // An empty progress message falls back to the pose count, and a zero total falls back to the row
  // count.
  s.progress = progress.message.empty() ? fmt::format("{} poses in total", rows) : progress.message;
  s.index = progress.index;
  s.total = progress.total ? progress.total : rows;
  s.label = progress.label;
  s.movement = progress.movement;
  s.pose = progress.pose;
  s.captured = progress.captured;
  if (last) {
    s.result_line = last->line;
    s.result_ok = last->ok;
    s.result_run_dir = last->run_dir;
  } else {
    s.result_line = "None yet (press \"Start calibration\")";
    s.result_ok = false;
    // With no result yet, the run directory comes from the progress.
    s.result_run_dir = progress.run_dir;
  }
}

// What the state means for the operator right now; empty when idle with a ready configuration.
std::string state_message(StationState state, const std::vector<std::string>& problems,
                          const ManualWindowStatus& manual) {
  switch (state) {
    case StationState::IDLE:
      // Only the first problem is named in the message.
      if (problems.empty()) return {};
      return fmt::format(
          "Config not ready: {} (clicking 'Start calibration' will be refused; teach the missing "
          "coordinates into the config first)",
          problems.front());
    case StationState::RUNNING:
    case StationState::COMPUTING:
      return "Calibrating: the arm is owned by this run, which moves through the poses, captures the images and "
             "computes the calibration; 'Stop' returns to the safe pose and hands ownership back";
    case StationState::TEACHING:
      return "Teaching: the arm is owned by teaching, so readouts and walks are paused";
    case StationState::MANUAL:
      return manual.seconds_left ? fmt::format(
                                       "Manual teaching: torque is released, {} seconds left before it retracts "
                                       "automatically and parks; please hold the arm",
                                       *manual.seconds_left)
                                 : std::string(
                                       "Manual teaching: torque is released, please hold the arm (the window retracts "
                                       "automatically and parks when it expires)");
    case StationState::ERROR:
      return "Error: see the last reason in the log (the arm will not keep moving by itself)";
  }
  // This is reached only for a state value outside the listed cases.
  return {};
}

// The device line, readout and panes of a source without a camera link; the camera overlay replaces
// the panes when there is one.
void fill_without_camera(StationSnapshot& s) {
  // Every pane gets a not-available status here; a camera overlay applied later replaces it.
  s.device_line = "No device detected: probe automatically when the window opens";
  s.readout =
      "(this snapshot read no serial port; to read the current coordinates use 'Read', in unit tests and on "
      "real hardware alike)";
  for (live_camera::Pane pane : live_camera::kPanes) {
    live_camera::PaneStatus status{
        false, fmt::format("{} pane unavailable: this station source only wires the state machine (the "
                           "arm) and has no camera link -- camera and depth reads are not part of this "
                           "source",
                           live_camera::pane_display_name(pane))};
    (pane == live_camera::Pane::left    ? s.pane_left
     : pane == live_camera::Pane::right ? s.pane_right
                                        : s.pane_depth) = status;
  }
}

}  // namespace

// Each part is read under its own lock, in this order, as the operator's poll always has.
StationSnapshot RealStationSource::snapshot() {
  StationSnapshot s;
  // The parts are read one after another, each under its own lock, so they can come from slightly
  // different moments.
  OwnerPart arm = read_owner_part(arm_->owner());
  s.state = arm.state;
  const ManualWindowStatus manual = arm_->manual_window();
  s.manual_released = manual.released;
  s.manual_seconds_left = manual.seconds_left;
  s.manual_pending = manual.pending;

  const PlanSlot plan = plans_->read();
  fill_plan(s, plan);
  const std::vector<StampedLine> station_lines = log_.stamped_lines();
  const DeployStatus deploy = deploy_status();
  s.log = snapshot_log(arm.log, std::move(arm.walks), plan.plan.problems, station_lines, deploy.detail);

  const runs::RunProgress progress = run_->progress();
  const std::optional<runs::RunResult> last = run_->last_result();
  // Starting is allowed only when nobody owns the arm and the plan has no problems.
  fill_run(s, progress, last, !arm.owner && plan.plan.problems.empty());
  s.message = state_message(s.state, plan.plan.problems, manual);
  s.deploy_state = deploy.state;
  s.deploy_line = deploy.line;
  // The camera-less fields are always filled first, so a source without a camera still has pane
  // statuses.
  fill_without_camera(s);
  s.view_mode = view_.mode();
  if (camera_) apply_camera_overlay(s, *camera_, view_);
  return s;
}

// ---------------------------------------------------------------------------------------------
// Opening

struct SourceAssembly {
  static std::shared_ptr<RealStationSource> make() {
    // The constructor is private, and this friend reaches it; std::make_shared could not.
    return std::shared_ptr<RealStationSource>(new RealStationSource());
  }
};

Result<std::shared_ptr<RealStationSource>, StationCommandError> open_station_source(
    const std::filesystem::path& config_path, std::shared_ptr<live_camera::StationCamera> camera, OpenOptions options) {
  auto config = validate_station_config(config_path);
  if (!config) return fail(config_error_to_command_error(config.error()));
  const std::string origin = config_path.string();

  std::string port = config->port;
  // A non-blank UI selection, trimmed, overrides the configured port. Otherwise the port is
  // replaced only when exactly one serial port is listed and its path is not empty. With two ports
  // listed, the configured port stays, and a blank one fails below.
  const std::string selected = options.selected_port ? std::string(base::trim(*options.selected_port)) : std::string();
  if (!selected.empty()) {
    port = selected;
    std::fprintf(stderr, "[station] %s (%s)\n",
                 fmt::format("using the serial port selected in the UI: {}", selected).c_str(), origin.c_str());
  } else {
    const SerialPortListing listing = list_serial_ports();
    if (listing.ports.size() == 1 && !listing.ports.front().path.empty()) port = listing.ports.front().path;
  }
  if (base::trim(port).empty())
    return fail(StationCommandError::make(
        "station_config",
        fmt::format("configuration {} does not specify a servo serial port, and this machine does not have exactly one "
                    "usable candidate right now: connect the arm, or select a port in \"Servo device\" (the selection "
                    "is applied directly)",
                    origin)));

  auto open_failed = [&](const StationError& e) {
    return StationCommandError::make(
        station_error_code(e),
        fmt::format("cannot open the arm serial port (configuration {}): {}", origin, describe_station_error(e)));
  };
  auto transport = open_serial_transport(port);
  if (!transport) return fail(open_failed(StationError::arm_io(transport.error())));
  auto clock = options.clock ? options.clock : std::make_shared<StationClock>();
  auto worker = start_arm_worker(std::move(*transport), clock);
  if (!worker) return fail(open_failed(worker.error()));
  std::unique_ptr<ArmWorkerProxy> proxy = std::move(*worker);
  // The walk thread gets its own port handle cloned from the worker proxy.
  std::unique_ptr<ArmPort> walk_port = proxy->clone();

  // The chosen port is written into the configuration copy, so the session's configuration records
  // the port in use.
  config->port = port;
  auto source = SourceAssembly::make();
  source->origin_ = origin;
  // The owner record takes the configured manual-teaching limit, in seconds.
  auto owner = std::make_shared<ArmOwnerState>(std::chrono::duration<double>(config->manual_limit_s));
  source->worker_ = std::shared_ptr<ArmWorkerProxy>(std::move(proxy));
  ArmSessionState state;
  state.config = *config;
  state.settings = arm_settings_from(*config);
  state.port = source->worker_;
  // The same walk-settings slot is kept in the session state and passed to the walk thread.
  state.walk_settings = std::make_shared<WalkSettingsSlot>(walk_settings_from(*config));
  auto walk_settings = state.walk_settings;
  source->arm_ = std::make_shared<ArmSession>(std::move(state), owner, clock);
  source->port_ = port;
  source->arm_->start_walk_thread(walk_settings, std::move(walk_port));

  source->services_ = options.services ? options.services : std::make_shared<const StationServices>();
  source->deploy_transport_ = make_deploy_transport(source->services_->make_transport, source->deploy_settings_);
  source->run_ = std::make_unique<runs::CalibrationRun>(
      options.output_root ? *options.output_root : station_output_root(config_path), source->services_->run_body);
  source->plans_ = std::make_unique<PlanStore>(*config, source->log_);
  source->camera_ = std::move(camera);
  try {
    // A thread-start failure here is reported as a worker spawn error carrying the errno from the
    // exception's code.
    source->arm_->start_manual_timer();
  } catch (const std::system_error& e) {
    return fail(StationCommandError::make("arm_worker_spawn_failed",
                                          fmt::format("cannot open the arm serial port (configuration {}): {}", origin,
                                                      describe_station_error(StationError::worker_spawn_failed(
                                                          system_error_from_errno(e.code().value()))))));
  }
  return source;
}

}  // namespace orx::station::source
