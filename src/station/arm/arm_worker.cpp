// The arm worker thread, its job channel and the walk thread. The worker serialises all traffic on
// the wire; callers block on a one-shot reply so a long move simply delays later jobs.
#include "station/arm/arm_worker.h"

#include <fmt/format.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

namespace orx::station {

namespace detail {

// The caller keeps the future of this promise and blocks on it, while the worker fills it in.
struct Envelope {
  ArmJob job;
  std::promise<ArmJobReply> reply;
};

// Unbounded, many senders, one receiver. Senders are counted so the receiver sees the channel close.
struct JobChannel {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Envelope> queue;
  // recv ends (returns nothing) once this reaches zero and the queue is empty, so every proxy must
  // drop its sender before the worker thread can finish.
  size_t senders = 0;
  bool receiver_gone = false;

  void add_sender() {
    std::lock_guard l(mu);
    ++senders;
  }
  void drop_sender() {
    std::lock_guard l(mu);
    --senders;
    cv.notify_all();
  }
  // False when the receiver has gone, or every sender has (a submit that raced the tear-down).
  bool send(Envelope e) {
    std::lock_guard l(mu);
    // A send that comes after the tear-down is refused instead of queued, so the caller never
    // waits on a promise that nobody will serve.
    if (receiver_gone || senders == 0) return false;
    queue.push_back(std::move(e));
    cv.notify_one();
    return true;
  }
  std::optional<Envelope> recv() {
    std::unique_lock l(mu);
    // This wakes on a new job, or when a sender drops (drop_sender notifies all waiters). Jobs
    // already queued are still handed out after the last sender has gone.
    cv.wait(l, [&] { return !queue.empty() || senders == 0; });
    if (queue.empty()) return std::nullopt;
    Envelope e = std::move(queue.front());
    queue.pop_front();
    return e;
  }
  // Called as the worker ends; pending jobs lose their reply senders and their callers learn it.
  void close_receiver() {
    // The queued envelopes are moved out under the lock but destroyed only when this function
    // returns, after the lock is released. Destroying their unfilled promises makes each waiting
    // future.get throw std::future_error.
    std::deque<Envelope> dropped;
    {
      std::lock_guard l(mu);
      receiver_gone = true;
      dropped.swap(queue);
    }
  }
};

// This is shared with every proxy; it carries the worker's end flag and the transport the worker
// hands back as it exits.
struct WorkerShared {
  std::atomic<bool> finished{false};
  std::mutex mu;
  std::optional<SerialTransport> exit_transport;
};

}  // namespace detail

namespace {

void name_this_thread(const char* name) {
  pthread_setname_np(pthread_self(), name);
}

const char* action_text(TorqueReport::Action a) {
  return a == TorqueReport::Action::lock ? "lock torque" : "release torque";
}

JointMoveRequest park_move(const ParkMoveSettings& p, std::string label) {
  JointMoveRequest m;
  m.label = std::move(label);
  m.targets = p.park;
  m.mode = p.mode;
  m.speed = p.speed;
  m.time_ms = p.time_ms;
  m.settle = p.settle;
  m.timeout = p.timeout;
  m.limits = p.limits;
  return m;
}

// The torque is written before the walk, so a failed write fails the whole job. A failed walk, by
// contrast, only sets walk_error in a report that is otherwise successful.
ArmJobReply run_lock(SerialTransport& t, StationClock& clock, ArmMoveMemory& memory, const LockTorqueJob& job) {
  auto written = write_torque_all(t, 1, true);
  if (!written) return fail(written.error());
  TorqueReport r;
  r.action = TorqueReport::Action::lock;
  r.park = job.park.park;
  r.written = *written;
  JointMoveRequest back = park_move(job.park, "back to safe pose after locking");
  back.arrival_tolerance = job.arrival_tolerance;
  auto walk = send_joint_move(t, clock, back, std::nullopt, memory);
  if (walk) {
    r.move = *walk;
  } else {
    r.walk_error = walk.error();  // the torque stays locked
  }
  return ArmOutcome(std::move(r));
}

// The steps run in order: read, walk to park, read again, confirm, gate, then release. Any early
// return leaves every servo's torque as it was.
ArmJobReply run_release(SerialTransport& t, StationClock& clock, ArmMoveMemory& memory, const ReleaseTorqueJob& job) {
  TorqueReport r;
  r.action = TorqueReport::Action::release;
  r.park = job.park.park;
  std::optional<ArmReadback> before;
  // A failed read is tolerated here. "before" then stays empty, so the confirmation cannot come
  // out as "cache_not_refreshed".
  if (auto b = read_arm_positions(t)) before = *b;
  auto walk =
      send_joint_move(t, clock, park_move(job.park, "back to safe pose before releasing torque"), before, memory);
  if (!walk) {
    r.walk_error = walk.error();
    return ArmOutcome(std::move(r));
  }
  r.move = *walk;
  std::optional<Counts6> after;
  if (auto a = read_arm_positions(t)) after = a->positions;
  r.confirmation = build_park_confirmation(job.park.park, job.tolerance, job.channel_0x38 ? "0x38" : "0x0B",
                                           before ? std::optional<Counts6>(before->positions) : std::nullopt, after);
  // When the gate refuses, the job returns with refused set and no torque write is made.
  if (!torque_gate_allows_release(*r.confirmation, job.confirm_required)) {
    r.refused = true;
    return ArmOutcome(std::move(r));
  }
  // From the first servo let go, a hand may move the arm: nothing of the moves before holds any more.
  memory.forget();
  auto written = write_torque_all(t, 0, false);
  // Memory has already been forgotten at this point, so even when the write fails, later moves
  // start without the earlier ones.
  if (!written) return fail(written.error());
  r.written = *written;
  return ArmOutcome(std::move(r));
}

ArmJobReply execute(SerialTransport& t, StationClock& clock, ArmMoveMemory& memory, const ArmJob& job) {
  return std::visit(
      [&](const auto& j) -> ArmJobReply {
        using J = std::decay_t<decltype(j)>;
        // Each alternative of the job variant is dispatched by its type. The final else takes the
        // release job, the only type run_release accepts.
        if constexpr (std::is_same_v<J, ReadPositionsJob>) {
          auto rb = read_arm_positions(t);
          if (!rb) return fail(rb.error());
          return ArmOutcome(*rb);
        } else if constexpr (std::is_same_v<J, JointMoveJob>) {
          auto report = send_joint_move(t, clock, j.move, std::nullopt, memory);
          if (!report) return fail(report.error());
          return ArmOutcome(std::move(*report));
        } else if constexpr (std::is_same_v<J, LockTorqueJob>) {
          return run_lock(t, clock, memory, j);
        } else {
          return run_release(t, clock, memory, j);
        }
      },
      job);
}

// The worker owns the transport by value and is the only thread that touches it until it hands the
// transport back at exit.
void arm_worker_loop(SerialTransport transport, std::shared_ptr<StationClock> clock,
                     std::shared_ptr<detail::JobChannel> channel, std::shared_ptr<detail::WorkerShared> shared) {
  name_this_thread("station-arm");
  ArmMoveMemory memory;  // the worker sees every move of the arm, so it alone keeps what they left behind
  try {
    while (auto envelope = channel->recv()) {
      ArmJobReply reply = execute(transport, *clock, memory, envelope->job);
      envelope->reply.set_value(std::move(reply));  // nobody waiting: the value is simply dropped
    }
  } catch (...) {
    // A job that threw counts as a crashed worker: its caller and every queued caller are told the
    // worker did not reply (their reply senders are destroyed unanswered).
  }
  // This runs after a normal end and after a caught exception alike, so no queued caller is left
  // blocked.
  channel->close_receiver();
  {
    std::lock_guard l(shared->mu);
    // The transport is stored before finished is set, so close_and_join finds it once the join
    // returns.
    shared->exit_transport = std::move(transport);
  }
  shared->finished = true;
}

}  // namespace

const char* arm_job_action(const ArmJob& job) {
  // This switches on the variant's index, whereas execute dispatches by type; the case order must
  // match the order of ArmJob's alternatives.
  switch (job.index()) {
    case 0:
      return "read current coordinates";
    case 1:
      return "joint move";
    case 2:
      return "return to safe pose, then release torque";
    default:
      return "lock torque and return to safe pose";
  }
}

Result<std::unique_ptr<ArmWorkerProxy>, StationError> start_arm_worker(SerialTransport transport,
                                                                       std::shared_ptr<StationClock> clock) {
  if (!clock) clock = std::make_shared<StationClock>();
  std::unique_ptr<ArmWorkerProxy> proxy(new ArmWorkerProxy());
  proxy->channel_ = std::make_shared<detail::JobChannel>();
  proxy->shared_ = std::make_shared<detail::WorkerShared>();
  // The first proxy holds the channel's first sender; each clone adds one more.
  proxy->channel_->add_sender();
  proxy->has_sender_ = true;
  try {
    proxy->thread_ =
        std::thread(arm_worker_loop, std::move(transport), std::move(clock), proxy->channel_, proxy->shared_);
  } catch (const std::system_error& e) {
    return fail(StationError::worker_spawn_failed(SystemError{e.code().value(), e.code().message()}));
  }
  return proxy;
}

ArmWorkerProxy::~ArmWorkerProxy() {
  if (has_sender_.exchange(false)) channel_->drop_sender();
  // The thread is detached, not joined: the worker ends by itself once every sender is gone and
  // the queue has drained.
  if (thread_.joinable()) thread_.detach();
}

// A clone shares the channel and the shared state but owns no thread. It counts as a sender only
// if this proxy still is one.
std::unique_ptr<ArmWorkerProxy> ArmWorkerProxy::clone() const {
  std::unique_ptr<ArmWorkerProxy> c(new ArmWorkerProxy());
  c->channel_ = channel_;
  c->shared_ = shared_;
  if (has_sender_.load()) {
    channel_->add_sender();
    c->has_sender_ = true;
  }
  return c;
}

// The join returns only when every clone has also dropped its sender and the queued jobs are done.
// A clone, or a proxy already joined, gets nothing back.
std::optional<SerialTransport> ArmWorkerProxy::close_and_join() {
  if (has_sender_.exchange(false)) channel_->drop_sender();
  if (!thread_.joinable()) return std::nullopt;
  thread_.join();
  std::lock_guard l(shared_->mu);
  return std::exchange(shared_->exit_transport, std::nullopt);
}

bool ArmWorkerProxy::arm_worker_alive() const {
  return has_sender_.load() && !shared_->finished.load();
}

ArmJobReply ArmWorkerProxy::submit_arm_job(ArmJob job) {
  const std::string action = arm_job_action(job);
  if (!has_sender_.load()) return fail(StationError::worker_unavailable(action, "the worker thread is already closed"));
  detail::Envelope e{std::move(job), {}};
  auto future = e.reply.get_future();
  if (!channel_->send(std::move(e)))
    return fail(StationError::worker_unavailable(action, "the worker thread has already exited"));
  try {
    // This blocks until the worker answers, so a long move ahead in the queue delays this caller.
    return future.get();
  } catch (const std::future_error&) {
    return fail(StationError::worker_unavailable(action, "the worker thread did not reply (it may have crashed)"));
  }
}

std::vector<std::string> render_torque_report(const TorqueReport& r) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("{}: safe pose {}", action_text(r.action), render_counts_readback(r.park)));
  if (r.confirmation) {
    lines.push_back(fmt::format("  confirmation after the walk: {}", confirm_safe_pose(*r.confirmation)));
    const std::string cls = confirmation_class(*r.confirmation);
    // Any class other than "within_tolerance" adds a note. For a refused release, the tail saying
    // the torque is released as usual is left off.
    if (cls != "within_tolerance")
      lines.push_back(fmt::format("  could not confirm the safe pose ({}): this is a report, not a failure{}", cls,
                                  r.refused ? "" : "; releasing torque as usual under the current config"));
  }
  if (r.move) {
    for (const auto& l : render_move_report(*r.move)) lines.push_back("  " + l);
  }
  if (!r.written.empty()) {
    std::vector<int> ids(r.written.begin(), r.written.end());
    // The six is the arm's servo count, so a full write shows as "6/6".
    lines.push_back(fmt::format("  per-servo torque writes succeeded {}/{}: servos [{}]", r.written.size(), 6,
                                fmt::join(ids, ", ")));
  }
  if (r.refused)
    lines.push_back(
        "  the hard gate (park_confirm_required = true) refused: not one servo was written, the torque stays as it "
        "was");
  if (r.walk_error) lines.push_back(fmt::format("  failed: {}", describe_station_error(*r.walk_error)));
  return lines;
}

// ---------------------------------------------------------------------------------------------

void edit_sync_walk_main(std::shared_ptr<WalkSettingsSlot> settings_slot, std::shared_ptr<ArmOwnerState> owner,
                         std::unique_ptr<ArmPort> port) {
  ArmOwnerState& s = *owner;
  while (true) {
    // No target is returned only after stop, which ends the thread.
    std::optional<WalkTarget> next = s.wait_for_walk();
    if (!next) return;
    const WalkTarget target = std::move(*next);
    // When an owner holds the arm, that call drops the queued walks. This target is not sent, and
    // the loop goes back to waiting.
    if (s.drop_walks_if_blocked()) continue;

    // Read per walk: a speed or limit written back since the last walk applies to this one.
    const WalkSettings settings = settings_slot->read();
    JointMoveRequest move;
    move.label = target.label;
    move.targets = target.counts;
    move.mode = settings.mode;
    move.speed = settings.speed;
    move.time_ms = settings.time_ms;
    move.settle = settings.settle;
    move.timeout = settings.timeout;
    move.limits = settings.limits;
    ArmJobReply reply = port->submit_arm_job(JointMoveJob{std::move(move)});

    std::vector<std::string> lines{
        fmt::format("edit means sync: joint walk started: {} ({} mode)", target.label, move_mode_text(settings.mode))};
    std::optional<std::string> note;
    // Only a failed job sets the note, which goes to the snapshot; a successful walk passes no
    // note.
    if (!reply) {
      note = fmt::format("edit means sync: walk failed: {}: {}", target.label, describe_station_error(reply.error()));
      lines.push_back(*note);
    } else if (auto* report = std::get_if<JointMoveReport>(&*reply)) {
      for (auto& line : render_move_report(*report)) lines.push_back(std::move(line));
      lines.push_back(
          fmt::format("edit means sync: joint walk sent: {} (open loop, no position confirmation)", target.label));
    } else {
      // This covers a reply that succeeded but holds an outcome other than a joint move report.
      lines.push_back("the walk job returned no walk report (internal error)");
    }
    // This call is always reached after a send, so the waiting target moves up whether the walk
    // succeeded or failed.
    s.finish_walk(lines, std::move(note));
  }
}

std::thread station_walk_thread_entry(std::shared_ptr<WalkSettingsSlot> settings, std::shared_ptr<ArmOwnerState> owner,
                                      std::unique_ptr<ArmPort> port) {
  // The lambda takes ownership of the port and the owner pointer; the settings slot stays shared
  // with its other holders.
  return std::thread([settings, owner = std::move(owner), port = std::move(port)]() mutable {
    name_this_thread("station-walk");
    try {
      edit_sync_walk_main(settings, std::move(owner), std::move(port));
    } catch (...) {
      // The walk thread never fails; an unexpected exception only ends it.
    }
  });
}

}  // namespace orx::station
