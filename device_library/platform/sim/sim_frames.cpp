// The simulated camera's sample producers: each open capture interface delivers the scene's Depth16 or
// infrared JPEG samples paced on the camera's 30 Hz sync clock (one sync id per tick, depth on every other
// tick, device time in 100 ns units), with the per-camera faults of its TOML file applied. With
// `[frames] paced = false` the streams run as fast as they can, kept in step with each other.
//
// Faults, per stream in `[faults.depth]`, `[faults.left]`, `[faults.right]` (or `[faults.all]`):
//   trailer = "missing" | "bad_checksum" | "zero_id"   spoil the frame-sync block (every `trailer_every`th frame)
//   repeat_id_every = N   every Nth frame carries the previous frame's id again
//   drop_every = N        every Nth frame is never delivered
//   late_ms = N           frames arrive N ms after their tick
//   stall_after = N       after N frames the stream goes silent (reads time out)
//   end_after = N         after N frames the stream ends
//   short_sample = N      depth samples are cut to N bytes
// Unplugging (removing the camera's file) ends every stream of the camera at its next read.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "frame_sync_trailer.h"
#include "platform/sim/sim_depth_noise.h"
#include "platform/sim/sim_hooks.h"
#include "platform/sim/sim_scene.h"
#include "platform/sim/sim_target_scene.h"

namespace orx::sim {
namespace {

using Clock = std::chrono::steady_clock;
using platform::ReadOutcome;
using platform::ReadResult;

constexpr std::uint32_t kTickHz = 30;
constexpr auto kTickPeriod = std::chrono::nanoseconds(1'000'000'000 / kTickHz);
constexpr auto kUnplugPoll = std::chrono::milliseconds(20);
// In unpaced mode no stream may run more than this many ticks ahead of the slowest one.
constexpr std::uint64_t kUnpacedLead = 2;

enum class StreamName { depth, left, right };

struct StreamFaults {
  TrailerFault trailer = TrailerFault::none;
  std::uint64_t trailer_every = 1;
  std::uint64_t repeat_id_every = 0;
  std::uint64_t drop_every = 0;
  std::uint64_t late_ms = 0;
  std::uint64_t stall_after = 0;
  std::uint64_t end_after = 0;
  std::uint64_t short_sample = 0;
};

std::string key_error(const std::string& key, const char* what) {
  return "simulated camera key '" + key + "' " + what;
}

std::uint64_t count_key(const toml::table& table, const std::string& prefix, const char* key, std::uint64_t fallback) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return fallback;
  const std::optional<std::int64_t> value = node->value<std::int64_t>();
  if (!value || *value < 0) throw SimConfigError(key_error(prefix + key, "must be a whole number of at least 0"));
  return std::uint64_t(*value);
}

void apply_faults(const toml::table& table, const std::string& prefix, StreamFaults& faults) {
  if (const toml::node* node = table.get("trailer")) {
    const std::optional<std::string> text = node->value<std::string>();
    if (text == "missing")
      faults.trailer = TrailerFault::missing;
    else if (text == "bad_checksum")
      faults.trailer = TrailerFault::bad_checksum;
    else if (text == "zero_id")
      faults.trailer = TrailerFault::zero_id;
    else if (text == "none")
      faults.trailer = TrailerFault::none;
    else
      throw SimConfigError(key_error(prefix + "trailer", "must be none, missing, bad_checksum or zero_id"));
  }
  faults.trailer_every = std::max<std::uint64_t>(1, count_key(table, prefix, "trailer_every", faults.trailer_every));
  faults.repeat_id_every = count_key(table, prefix, "repeat_id_every", faults.repeat_id_every);
  faults.drop_every = count_key(table, prefix, "drop_every", faults.drop_every);
  faults.late_ms = count_key(table, prefix, "late_ms", faults.late_ms);
  faults.stall_after = count_key(table, prefix, "stall_after", faults.stall_after);
  faults.end_after = count_key(table, prefix, "end_after", faults.end_after);
  faults.short_sample = count_key(table, prefix, "short_sample", faults.short_sample);
}

StreamFaults read_faults(const toml::table& raw, StreamName name) {
  StreamFaults faults;
  const toml::table* all = raw.at_path("faults.all").as_table();
  if (all != nullptr) apply_faults(*all, "faults.all.", faults);
  const char* own = name == StreamName::depth ? "depth" : name == StreamName::left ? "left" : "right";
  if (const toml::table* table = raw.at_path(std::string("faults.") + own).as_table())
    apply_faults(*table, std::string("faults.") + own + ".", faults);
  return faults;
}

bool read_paced(const toml::table& raw) {
  const toml::node_view<const toml::node> node = raw.at_path("frames.paced");
  if (!node) return true;
  const std::optional<bool> value = node.value<bool>();
  if (!value) throw SimConfigError(key_error("frames.paced", "must be true or false"));
  return *value;
}

// The camera's sync clock, shared by its streams (keyed by serial, so a camera keeps its clock when its
// file is rewritten): tick 0 at the first stream ever opened, and the progress of unpaced streams.
struct CameraClock {
  Clock::time_point epoch = Clock::now();
  std::mutex mutex;
  std::condition_variable advanced;
  std::map<const void*, std::uint64_t> unpaced_next;  // next tick of each unpaced stream
};

std::shared_ptr<CameraClock> camera_clock(const std::string& serial) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<CameraClock>> clocks;
  std::lock_guard lock(mutex);
  auto& clock = clocks[serial];
  if (!clock) clock = std::make_shared<CameraClock>();
  return clock;
}

class SimSampleProducer final : public SampleProducer {
 public:
  SimSampleProducer(std::shared_ptr<SimCamera> camera, StreamName name, std::uint32_t fps)
      : camera_(std::move(camera)),
        name_(name),
        step_(std::max<std::uint32_t>(1, kTickHz / std::max<std::uint32_t>(1, fps))),
        faults_(read_faults(camera_->config().raw, name)),
        paced_(read_paced(camera_->config().raw)),
        clock_(camera_clock(camera_->serial())),
        synth_(shared_frame_synth()),
        noise_(name == StreamName::depth ? read_depth_noise(camera_->config().raw) : DepthNoise{false, 0, 0}),
        noise_seed_(std::hash<std::string>{}(camera_->serial())),
        target_(name == StreamName::depth ? nullptr : shared_target_scene(camera_)) {
    std::lock_guard lock(clock_->mutex);
    if (paced_) {
      next_tick_ = align(ticks_since_epoch(Clock::now()) + 1);
    } else {
      // Join the streams already running rather than starting from 0 behind them.
      std::uint64_t start = 0;
      for (const auto& [stream, tick] : clock_->unpaced_next) start = std::max(start, tick);
      next_tick_ = align(start);
      clock_->unpaced_next[this] = next_tick_;
    }
  }

  ~SimSampleProducer() override { leave_lockstep(); }

  ReadResult read_sample(std::uint32_t timeout_ms) override {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (!camera_->attached()) return {ReadOutcome::EndOfStream, {}};
      if (ended_) return {ReadOutcome::EndOfStream, {}};
      if (stalled_) return idle_until(deadline);

      Clock::time_point due;
      if (paced_) {
        // A reader that fell behind gets the current tick, as a camera drops what nobody fetched.
        const std::uint64_t now_tick = ticks_since_epoch(Clock::now());
        if (now_tick > next_tick_ + 2 * step_) next_tick_ = align(now_tick);
        due = tick_time(next_tick_) + std::chrono::milliseconds(faults_.late_ms);
      } else {
        if (!wait_for_lockstep(deadline)) return idle_result();
        due = Clock::now() + std::chrono::milliseconds(faults_.late_ms);
      }
      if (due > deadline) return idle_until(deadline);
      if (!sleep_until(due)) return {ReadOutcome::EndOfStream, {}};

      const std::uint64_t tick = next_tick_;
      next_tick_ += step_;
      advance_lockstep();
      ++frames_;
      if (faults_.drop_every && frames_ % faults_.drop_every == 0) continue;

      std::uint64_t id = tick + 1;  // ids start at 1: 0 means "no id"
      if (faults_.repeat_id_every && frames_ % faults_.repeat_id_every == 0 && last_id_) id = last_id_;
      last_id_ = id;
      ReadResult result{ReadOutcome::Sample, {}};
      result.sample.sample_time_100ns = std::int64_t(tick * 10'000'000 / kTickHz);
      result.sample.data = make_sample(id);
      ++delivered_;
      if (faults_.stall_after && delivered_ >= faults_.stall_after) become_silent(stalled_);
      if (faults_.end_after && delivered_ >= faults_.end_after) become_silent(ended_);
      return result;
    }
  }

 private:
  std::uint64_t align(std::uint64_t tick) const { return (tick + step_ - 1) / step_ * step_; }

  std::uint64_t ticks_since_epoch(Clock::time_point t) const {
    return t <= clock_->epoch ? 0 : std::uint64_t((t - clock_->epoch) / kTickPeriod);
  }
  Clock::time_point tick_time(std::uint64_t tick) const { return clock_->epoch + kTickPeriod * std::int64_t(tick); }

  std::vector<std::uint8_t> make_sample(std::uint64_t id) const {
    const TrailerFault fault = frames_ % faults_.trailer_every == 0 ? faults_.trailer : TrailerFault::none;
    if (name_ == StreamName::depth) {
      std::vector<std::uint8_t> sample = synth_.depth_sample(id, fault, faults_.short_sample);
      // Noise differs per frame and per camera but repeats for the same frame id of one camera.
      apply_depth_noise(sample, fault == TrailerFault::missing ? 0 : kFrameSyncTrailerSize, noise_,
                        camera_->config().depth_intrinsics.fx, kBaselineMm, noise_seed_ ^ (id * 0x9E3779B97F4A7C15ull));
      return sample;
    }
    if (target_) return target_->ir_sample(name_ == StreamName::left ? Eye::left : Eye::right, id, fault);
    return synth_.ir_sample(name_ == StreamName::left ? Eye::left : Eye::right, id, fault);
  }

  // Sleeps in short slices so an unplug is noticed promptly; false when the camera went away.
  bool sleep_until(Clock::time_point until) const {
    for (;;) {
      if (!camera_->attached()) return false;
      const Clock::time_point now = Clock::now();
      if (now >= until) return true;
      std::this_thread::sleep_for(std::min<Clock::duration>(until - now, kUnplugPoll));
    }
  }

  ReadResult idle_until(Clock::time_point deadline) const {
    if (!sleep_until(deadline)) return {ReadOutcome::EndOfStream, {}};
    return idle_result();
  }
  static ReadResult idle_result() { return {ReadOutcome::TimedOut, {}}; }

  bool wait_for_lockstep(Clock::time_point deadline) {
    std::unique_lock lock(clock_->mutex);
    return clock_->advanced.wait_until(lock, deadline, [&] {
      std::uint64_t slowest = next_tick_;
      for (const auto& [stream, tick] : clock_->unpaced_next) slowest = std::min(slowest, tick);
      return next_tick_ <= slowest + kUnpacedLead * std::max<std::uint64_t>(step_, 2);
    });
  }
  void advance_lockstep() {
    if (paced_) return;
    std::lock_guard lock(clock_->mutex);
    clock_->unpaced_next[this] = next_tick_;
    clock_->advanced.notify_all();
  }
  void leave_lockstep() {
    if (paced_) return;
    std::lock_guard lock(clock_->mutex);
    clock_->unpaced_next.erase(this);
    clock_->advanced.notify_all();
  }
  // A silent stream must not hold the others back in unpaced mode.
  void become_silent(bool& flag) {
    flag = true;
    leave_lockstep();
  }

  std::shared_ptr<SimCamera> camera_;
  StreamName name_;
  std::uint64_t step_;
  StreamFaults faults_;
  bool paced_;
  std::shared_ptr<CameraClock> clock_;
  const FrameSynth& synth_;
  DepthNoise noise_;
  std::uint64_t noise_seed_;
  std::shared_ptr<TargetScene> target_;  // the station's chessboard, for cameras whose description has one
  std::uint64_t next_tick_ = 0;
  std::uint64_t frames_ = 0;     // ticks this stream has passed, dropped ones included
  std::uint64_t delivered_ = 0;  // samples handed out
  std::uint64_t last_id_ = 0;
  bool stalled_ = false;
  bool ended_ = false;
};

// Infrared interfaces in interface-number order are the left and then the right eye, as grouping
// assigns them.
std::optional<StreamName> stream_name(const SimCamera& camera, const SimCaptureInterface& capture) {
  if (capture.role == InterfaceRole::Depth) return StreamName::depth;
  if (capture.role != InterfaceRole::Infrared) return std::nullopt;
  const std::uint16_t mine = capture.number.value_or(0xFF);
  for (const auto& other : camera.config().interfaces) {
    if (other.role == InterfaceRole::Infrared && other.symbolic_link != capture.symbolic_link &&
        other.number.value_or(0xFF) < mine)
      return StreamName::right;
  }
  return StreamName::left;
}

}  // namespace

std::unique_ptr<SampleProducer> make_sample_producer(const std::shared_ptr<SimCamera>& camera,
                                                     const SimCaptureInterface& capture_interface,
                                                     const platform::NativeMediaType& media_type) {
  const std::optional<StreamName> name = stream_name(*camera, capture_interface);
  if (!name || !media_type.frame_size || !media_type.frame_rate) return nullptr;
  const std::uint32_t width = std::uint32_t(*media_type.frame_size >> 32),
                      height = std::uint32_t(*media_type.frame_size);
  const bool depth = *name == StreamName::depth;
  // Only the camera's own geometry has pictures; other types are offered but stay dark.
  if (depth ? (width != kDepthWidth || height != kDepthHeight) : (width != kIrWidth || height != kIrHeight))
    return nullptr;
  const std::uint32_t numerator = std::uint32_t(*media_type.frame_rate >> 32);
  const std::uint32_t denominator = std::max<std::uint32_t>(1, std::uint32_t(*media_type.frame_rate));
  return std::make_unique<SimSampleProducer>(camera, *name, numerator / denominator);
}

}  // namespace orx::sim
