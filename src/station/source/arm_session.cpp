// The arm session's settings, the closed source's refusal, its threads and the manual-teaching window's
// end; see arm_session.h.
#include "station/source/arm_session.h"

#include <pthread.h>

#include <fmt/format.h>

#include <cmath>

#include "station/arm/torque_gate.h"
#include "station/source/move_view.h"

namespace orx::station::source {
namespace {

// Truncating cast to nanoseconds, which is the unit format_short_duration takes.
std::chrono::nanoseconds to_ns(std::chrono::duration<double> d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}

// Stands in for the arm worker once a configuration switch has closed the source.
class ClosedArmPort final : public ArmPort {
 public:
  // Every job fails with closed_source_error, naming that job's action, so nothing reaches the arm
  // through this port.
  ArmJobReply submit_arm_job(ArmJob job) override { return fail(closed_source_error(arm_job_action(job))); }
  bool arm_worker_alive() const override { return false; }
};

}  // namespace

StationError closed_source_error(const std::string& action) {
  return StationError::worker_unavailable(
      action, "this station source was closed by a configuration switch; use the station that is loaded now");
}

// Converts the seconds fields into double-second durations. The walk takes move_speed, while its
// time and mode come from the park settings.
WalkSettings walk_settings_from(const StationConfig& config) {
  WalkSettings walk;
  walk.timeout = std::chrono::duration<double>(config.timeout_s);
  walk.settle = std::chrono::duration<double>(config.settle_s);
  walk.limits = config.joint_limits;
  walk.speed = config.move_speed;
  walk.time_ms = config.park_time_ms;
  walk.mode = config.park_mode;
  return walk;
}

// confirm_channel_0x38 is true only for ConfirmChannel::Direct38. Any other channel yields false.
ArmSettings arm_settings_from(const StationConfig& c) {
  ArmSettings s;
  s.park_counts = c.park_counts;
  s.tolerance = c.park_counts_tolerance;
  s.tolerance_provisional = c.park_counts_tolerance_provisional;
  s.confirm_required = c.park_confirm_required;
  s.confirm_channel_0x38 = c.park_confirm_channel == ConfirmChannel::Direct38;
  s.move_speed = c.move_speed;
  s.park_mode = c.park_mode;
  s.park_time_ms = c.park_time_ms;
  s.park_speed = c.park_speed;
  s.settle = std::chrono::duration<double>(c.settle_s);
  s.timeout = std::chrono::duration<double>(c.timeout_s);
  s.limits = c.joint_limits;
  s.manual_limit = std::chrono::duration<double>(c.manual_limit_s);
  return s;
}

// Swapping in ClosedArmPort makes every later submit_arm_job through `port` fail. `closed` makes
// run_arm_command refuse before it reaches the port.
void ArmSessionState::close() {
  closed = true;
  port = std::make_shared<ClosedArmPort>();
}

// ---------------------------------------------------------------------------------------------
// Manual-teaching window

ManualWindowStatus manual_window_status(const ArmOwnerState& owner, StationClock& clock) {
  // The time is read before the owner's read. A window counts as released whenever a deadline
  // exists. The seconds left are rounded up, so 2.1 s left reports 3, and a deadline now or past
  // reports 0. Without a deadline, released is false and seconds_left is empty.
  const auto now = clock.now();
  return owner.read([&](const ArmOwnerFields& f) {
    ManualWindowStatus s;
    s.pending = f.release_pending;
    if (f.manual_deadline) {
      s.released = true;
      const auto left = *f.manual_deadline - now;
      if (left <= std::chrono::steady_clock::duration::zero()) {
        s.seconds_left = 0;
      } else {
        const double seconds = std::chrono::duration<double>(left).count();
        s.seconds_left = static_cast<uint64_t>(std::ceil(seconds));
      }
    }
    return s;
  });
}

std::string unconfirmed_park_note(const std::string& why) {
  return fmt::format(
      "The arm was sent back to the safe pose, but it cannot confirm that it got there ({}); confirm the arm's pose "
      "by hand before operating it",
      why);
}

// Ends the manual window by locking the torque and walking back to the safe pose. The claim is
// handed back as soon as the job returns. Afterwards the outcome is settled in the owner record:
// ERROR when the lock or its walk failed, IDLE otherwise.
Result<LockedAndParked, StationError> lock_torque_and_park(const ArmHold& arm, const MoveView* view) {
  ArmOwnerState& owner = arm.owner();
  auto claim = owner.claim(ArmOwnerKind::manual, "lock torque", {ArmOwnerKind::manual});
  if (!claim) return fail(claim.error());
  LockTorqueJob job;
  job.park.park = arm->settings.park_counts;
  job.park.limits = arm->settings.limits;
  job.park.speed = arm->settings.park_speed;
  job.park.time_ms = arm->settings.park_time_ms;
  job.park.mode = arm->settings.park_mode;
  job.park.settle = arm->settings.settle;
  job.park.timeout = arm->settings.timeout;
  job.arrival_tolerance = arm->settings.tolerance;
  auto reply = arm->port->submit_arm_job(job);
  claim->hand_back();
  // A failed submit leaves close_manual_window uncalled, so the window stays open with the state
  // set to ERROR.
  if (!reply) {
    owner.settle_state(
        StationState::ERROR,
        {fmt::format("locking the torque failed: {}", describe_station_error(reply.error())),
         "  the torque may have been written only partially: hold the arm and verify manually; the window "
         "stays open"});
    return fail(reply.error());
  }
  auto* report = std::get_if<TorqueReport>(&*reply);
  if (!report) return fail(StationError::internal("the lock job returned no torque report"));
  // The window closes as soon as a torque report exists, before the walk is judged. Every walk
  // failure below therefore leaves the torque locked and the window closed.
  owner.close_manual_window(render_torque_report(*report));
  auto walk_failed = [&](const char* what, StationError error) -> Result<LockedAndParked, StationError> {
    owner.settle_state(StationState::ERROR,
                       {fmt::format("{}: {}", what, describe_station_error(error)),
                        "  the torque stays locked (parking with released torque would drop the arm): hold the arm "
                        "and retry \"Lock torque (return to the safe pose)\""});
    return fail(std::move(error));
  };
  // The checks run in order: a walk error, a missing move report, a doubted move, and then, only
  // when a view was given, a camera that did not change.
  if (report->walk_error)
    return walk_failed("the torque is locked, but the joint move back to the safe pose was not sent",
                       *report->walk_error);
  if (!report->move)
    return walk_failed("the torque is locked, but there is no park record",
                       StationError::internal("the lock job has neither a move report nor an error"));
  if (move_in_doubt(*report->move))
    return walk_failed("the torque is locked and the joint move back to the safe pose was sent",
                       StationError::park_unconfirmed(*report->move->unconfirmed));
  if (auto still = view ? view->stands_still(*report->move, "the move to the safe pose") : std::nullopt)
    return walk_failed("the torque is locked and the joint move back to the safe pose was sent",
                       StationError::park_unconfirmed(*still));
  std::vector<std::string> lines;
  // The wording depends on whether the read-back positions fell inside the tolerance band.
  // Otherwise the move is described as open loop.
  if (report->move->confirmed)
    lines.push_back(fmt::format(
        "locked the torque and sent the joint move back to the safe pose ({}, {} mode); the arm confirmed the safe "
        "pose (the positions read back lie within the tolerance band)",
        render_counts_readback(report->move->sent), move_mode_text(report->move->mode)));
  else
    lines.push_back(fmt::format(
        "locked the torque and sent the joint move back to the safe pose ({}, {} mode; open loop, no position "
        "confirmation)",
        render_counts_readback(report->move->sent), move_mode_text(report->move->mode)));
  if (report->move->unconfirmed) lines.push_back(unconfirmed_park_note(*report->move->unconfirmed));
  owner.settle_state(StationState::IDLE, std::move(lines));
  // Returns the window status after closing and the reason the cache could not confirm the park,
  // if it could not.
  return LockedAndParked{manual_window_status(owner, arm.clock()), report->move->unconfirmed};
}

// The deadline is read under the owner's own lock. With no window, or a deadline still ahead, it
// returns Done without any job. Once the deadline is reached it logs the limit and locks and parks
// without a camera view.
Status<StationError> enforce_manual_window_limit(const ArmHold& arm) {
  ArmOwnerState& owner = arm.owner();
  const auto now = arm.clock().now();
  const auto limit = owner.read([&](const ArmOwnerFields& f) -> std::optional<std::chrono::duration<double>> {
    if (!f.manual_deadline || now < *f.manual_deadline) return std::nullopt;
    return f.manual_limit;
  });
  if (!limit) return Done{};
  owner.log(
      fmt::format("the manual teaching window hit its limit ({}): automatically retract the "
                  "torque and return to the safe pose",
                  format_short_duration(to_ns(*limit))));
  auto locked = lock_torque_and_park(arm);
  if (!locked) return fail(locked.error());
  return Done{};
}

// ---------------------------------------------------------------------------------------------
// Threads

ArmSession::~ArmSession() {
  // Stopping first lets the timer's wait end so that the join can return.
  if (owner_) owner_->stop();
  if (manual_timer_.joinable()) manual_timer_.join();
  // The walk thread ends on the stop flag by itself; nobody waits for it.
  if (walk_thread_ && walk_thread_->joinable()) walk_thread_->detach();
}

// If starting the thread throws std::system_error, walk_thread_ stays empty and the session runs
// without edit walks.
void ArmSession::start_walk_thread(std::shared_ptr<WalkSettingsSlot> settings, std::unique_ptr<ArmPort> walk_port) {
  try {
    walk_thread_ = station_walk_thread_entry(std::move(settings), owner_, std::move(walk_port));
  } catch (const std::system_error&) {
    // The session works without edit walks.
  }
}

void ArmSession::start_manual_timer() {
  // The thread uses `this`. The destructor joins it, so it does not outlive the session.
  manual_timer_ = std::thread([this] { manual_timer_main(); });
}

void ArmSession::stop_manual_timer() {
  owner_->stop();
  // Joining from the timer thread itself would throw std::system_error, so that case only raises
  // the flag.
  if (manual_timer_.joinable() && manual_timer_.get_id() != std::this_thread::get_id()) manual_timer_.join();
}

void ArmSession::join_walk_thread() {
  // The thread is reset after joining, so a later call finds no thread.
  if (walk_thread_ && walk_thread_->joinable() && walk_thread_->get_id() != std::this_thread::get_id())
    walk_thread_->join();
  walk_thread_.reset();
}

// The window's limit is promised to hold even when no arm command comes along: this thread waits for
// the deadline and closes the window itself, the same way the next arm command would.
void ArmSession::manual_timer_main() {
  pthread_setname_np(pthread_self(), "station-manual");
  std::optional<std::chrono::steady_clock::time_point> failed_for;
  // The lambda holds its own copy of the clock's shared pointer and reads it on each wait.
  const auto now = [clock = clock_] { return clock->now(); };
  // Each round takes a fresh hold, so the timer waits on the arm session lock like any arm
  // command. An exception counts as a failed lock, so the thread does not end on it.
  while (const auto deadline = owner_->wait_for_expired_window(now, failed_for)) {
    bool ok = true;
    try {
      ok = enforce_manual_window_limit(hold()).ok();
    } catch (...) {
      ok = false;
    }
    // A failed lock keeps the window open; retrying in a loop would hammer the arm, so wait for a change.
    failed_for = ok ? std::nullopt : deadline;
  }
}

}  // namespace orx::station::source
