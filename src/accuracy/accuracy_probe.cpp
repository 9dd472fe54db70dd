// The accuracy probe's run: checks, the sampler subscribed to the live session for the sampling
// phase only, the polling loop with its stall and time limits, and the result file. The probe
// never holds a session lock while it computes; it shares only the sampler and the progress.
#include "accuracy/accuracy_probe.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace orx::accuracy {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using live_session::LiveSessionError;

// The sampling loop gives up once no sample has arrived for this long.
constexpr auto kStallLimit = std::chrono::seconds(3);
// The pause between polls that find the queue empty.
constexpr auto kPollSleep = std::chrono::milliseconds(3);
// Without a known frame geometry a ROI larger than this cannot be a depth image of this camera family.
constexpr uint64_t kMaxRoiPixelsWithoutGeometry = uint64_t{1} << 24;

ProbeFailure failure(std::string message) {
  return ProbeFailure{std::move(message)};
}

std::string session_error_text(const live_session::LiveResult<std::shared_ptr<live_session::LiveSession>>& found) {
  return found.error().text();
}

// The acquisition thread's geometry rule, applied before anything is allocated for the ROI.
std::optional<std::string> roi_against_frame(const Roi& roi, uint32_t frame_width, uint32_t frame_height) {
  // Widened to 64 bits, so W - L and w * h cannot overflow for any 32-bit input.
  const uint64_t W = frame_width, H = frame_height, L = roi.left, T = roi.top, w = roi.width, h = roi.height;
  // With no reported frame size, any non-empty ROI up to 2^24 pixels passes: 4096×4096 is exactly
  // the limit and is accepted, while 4097×4096 is refused.
  if (W == 0 || H == 0) {
    if (w == 0 || h == 0 || w * h > kMaxRoiPixelsWithoutGeometry) return std::string("roi outside the frame");
    return std::nullopt;
  }
  const char* text = nullptr;
  // The ROI must start inside the frame and leave at least 2×2 pixels. Example: in a 640×480
  // frame, ROI 600+0 100×100 starts inside but has only 40 columns left, so it "does not fit".
  if (w < 2 || h < 2 || L >= W || T >= H || W - L < 2 || H - T < 2)
    text = "roi outside the frame";
  else if (W - L < w || H - T < h)
    text = "roi does not fit the frame";
  if (!text) return std::nullopt;
  return fmt::format("{} (frame {}\u00d7{}, ROI {}+{} {}\u00d7{})", text, W, H, L, T, w, h);
}

// Keeps only values greater than zero; zero, negative values and NaN all count as not given.
std::optional<double> positive(const std::optional<double>& v) {
  if (v && *v > 0) return v;
  return std::nullopt;
}

// Detaches this probe's sampler and takes it off the board; a newer probe's stays.
void detach_sampler(ProbeBoard& board, live_session::Subscription& subscription,
                    const std::shared_ptr<AccuracySampler>& sampler) {
  // finished is set before unsubscribing, so frames already on their way to on_frame are dropped.
  sampler->finished.store(true);
  subscription.unsubscribe();
  // The board is cleared only while it still holds this probe's sampler; if a newer probe has
  // replaced it, or the lock is poisoned, it is left alone.
  if (auto running = board.running.lock_unless_poisoned(); running && **running && (**running)->sampler == sampler)
    (*running)->reset();
}

// Clamped to 0 for a clock set before the epoch.
uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs > 0 ? static_cast<uint64_t>(secs) : 0;
}

}  // namespace

// Example: 5 becomes 10, 1000 becomes 600, and an absent value gives 120.
uint32_t probe_frame_count(std::optional<uint32_t> requested) {
  return requested ? std::clamp<uint32_t>(*requested, 10, 600) : 120;
}

uint32_t probe_warmup_count(std::optional<uint32_t> requested) {
  return requested ? std::min<uint32_t>(*requested, 60) : 10;
}

// With the defaults of 120 frames and 10 warmup frames: 5 + 0.35 × 130 = 50.5 s.
double probe_time_limit_s(uint32_t frames, uint32_t warmup) {
  return 5.0 + 0.35 * (double(frames) + double(warmup));
}

fs::path accuracy_result_folder(const fs::path& station_output_root) {
  // Example: root /data/st/out gives /data/st/accuracy. An empty root, or a bare name such as
  // "out" with no parent, gives out/accuracy.
  const fs::path parent = station_output_root.parent_path();
  fs::path folder = parent.empty() ? fs::path("out") / "accuracy" : parent / "accuracy";
  // A relative root (from a relative configuration path) is anchored where the program stands now,
  // so the file never lands relative to whatever folder is current when it is written.
  std::error_code ec;
  if (folder.is_relative()) folder = fs::absolute(folder, ec);
  return folder;
}

std::variant<nlohmann::json, ProbeFailure> accuracy_probe_main(live_session::LiveSessionSlot& slot, ProbeBoard& board,
                                                               const AccuracyProbeRequest& request,
                                                               const ProbeOptions& options) {
  const uint32_t frames = probe_frame_count(request.frames);
  const uint32_t warmup = probe_warmup_count(request.warmup_frames);
  const Roi roi{request.left, request.top, request.width, request.height};

  // The intrinsics are copied out and the session reference is dropped at once, so no session is
  // held while the request is checked.
  auto found = live_session::live_session_for_id(slot, request.session_id);
  if (!found.ok()) return failure("failed to get the session: " + session_error_text(found));
  const live_session::DepthIntrinsics k = found.value()->depth_intrinsics;
  found.value().reset();
  if (!k.present)
    return failure(
        "this depth stream has no intrinsics (the device reported no calibration), so mm coordinates cannot be "
        "converted");
  const Intrinsics intrinsics{k.fx, k.fy, k.cx, k.cy};

  if (auto bad = roi_against_frame(roi, k.width, k.height))
    return failure("no depth frames were captured at all: depth frame geometry does not match the ROI: " + *bad);

  // A positive request baseline wins. Otherwise the station text must be wholly a positive number:
  // "50.1" is taken, "50mm" and "0" are not, and the run then has no baseline.
  std::optional<double> baseline = positive(request.baseline_mm);
  std::optional<std::string> baseline_source;
  if (baseline) {
    baseline_source = "manual";
  } else if (options.station_baseline) {
    if (auto station = options.station_baseline(options.station_config_path)) {
      char* end = nullptr;
      const double value = std::strtod(station->baseline_text.c_str(), &end);
      if (end && end != station->baseline_text.c_str() && *end == '\0' && value > 0) {
        baseline = value;
        baseline_source = "station calibration " + station->run_folder;
      }
    }
  }

  // Built only after the geometry check, since it allocates per-pixel arrays of width × height
  // entries.
  AccuracyAccumulator accumulator(roi, intrinsics, baseline);
  auto sampler = std::make_shared<AccuracySampler>();
  sampler->left = roi.left;
  sampler->top = roi.top;
  sampler->width = roi.width;
  sampler->height = roi.height;
  auto progress = std::make_shared<AccuracyProgress>();
  // progress is set here, before the record is posted to the board.
  progress->frames_requested = frames;  // before the probe is posted, so progress never reads 0 / 0
  live_session::Subscription subscription;
  {
    auto again = live_session::live_session_for_id(slot, request.session_id);
    if (!again.ok()) return failure("cannot start accuracy sampling: " + session_error_text(again));
    auto& session = *again.value();
    auto running = board.running.lock_unless_poisoned();
    if (!running)
      return failure("cannot start accuracy sampling: " +
                     live_session::live_error(live_session::LiveErrorKind::StateLockFailed).text());
    // An older probe on the board gets its sampler finished, so it stops taking frames; this
    // probe's records then replace it.
    if (**running) (**running)->sampler->finished.store(true);
    **running = RunningProbe{session.id(), sampler, progress};
    subscription = session.subscribe(sampler);
  }

  const auto start = Clock::now();
  const auto time_limit = std::chrono::duration<double>(probe_time_limit_s(frames, warmup));
  auto last_sample = start;
  std::optional<Clock::time_point> measured_from;
  uint64_t frames_captured = 0;
  std::optional<std::string> run_error;
  // The byte count each sample must have, at 2 bytes per pixel: a 100×50 ROI gives 10000 bytes.
  const std::size_t sample_bytes = std::size_t{roi.width} * roi.height * 2;
  while (accumulator.frames_used() < frames) {
    // A geometry error recorded by the sampler stops the run at once, whatever samples are still
    // queued.
    if (auto first = sampler->first_error.lock_unless_poisoned(); first && (*first)->has_value()) {
      run_error = "depth frame geometry does not match the ROI: " + ***first;
      break;
    }
    std::optional<RoiSample> sample;
    // At most one sample is taken per iteration, under the queue lock; a poisoned lock is treated
    // like an empty queue.
    if (auto queue = sampler->samples.lock_unless_poisoned(); queue && !(*queue)->empty()) {
      sample = std::move((*queue)->front());
      (*queue)->pop_front();
    }
    const auto now = Clock::now();
    if (sample) {
      last_sample = now;
      if (sample->bytes.size() != sample_bytes) {
        run_error = "roi payload size does not match the roi";
        break;
      }
      // The first warmup captured frames are counted but never accumulated. With warmup 10, the
      // 11th captured frame is the first measured one.
      if (++frames_captured <= warmup) continue;
      accumulator.add_frame(sample->bytes.data());
      // Timing starts at the first accumulated frame, so warmup time does not lower the reported
      // fps.
      if (!measured_from) measured_from = Clock::now();
      progress->frames_used.fetch_add(1);
      continue;
    }
    // The stall and time limits are checked only on iterations that found no sample.
    if (now - last_sample >= kStallLimit) {
      run_error =
          fmt::format("no new depth frame within {} s ({} frames enqueued this run, {} duplicate frames skipped)", 3,
                      sampler->frames_seen.load(), sampler->repeated_frames.load());
      break;
    }
    if (now - start >= time_limit) {
      run_error = fmt::format("capture exceeded the {:.0f} s limit", time_limit.count());
      break;
    }
    std::this_thread::sleep_for(kPollSleep);
  }

  // Runs on every way out of the loop, so the sampler never outlives the run on the session.
  detach_sampler(board, subscription, sampler);
  const double duration = measured_from ? std::chrono::duration<double>(Clock::now() - *measured_from).count() : 0.0;
  // A run that accumulated nothing fails, with the reason from the loop if there is one.
  if (accumulator.frames_used() == 0)
    return failure("no depth frames were captured at all: " + run_error.value_or("reason unknown"));

  const AccuracyStatistics stats = accumulator.finish(duration);
  // A run that stopped early still yields a result: its run_error travels on and becomes the
  // record's note.
  ResultInputs inputs{roi,    intrinsics,      baseline, baseline_source, positive(request.current_distance_mm),
                      frames, frames_captured, run_error};
  nlohmann::json record = build_accuracy_result(stats, inputs);
  std::string text;
  try {
    // nlohmann's dump throws on a string that is not valid UTF-8, so the throw is turned into a
    // failure here.
    text = record.dump(2);
  } catch (const std::exception& e) {
    return failure(std::string("failed to serialize the result: ") + e.what());
  }

  const fs::path folder = options.result_folder ? *options.result_folder : accuracy_result_folder(fs::path());
  std::error_code ec;
  // If the folder cannot be created, no file is written, but the record is still returned without
  // savedTo.
  fs::create_directories(folder, ec);
  if (!ec) {
    const fs::path file = folder / fmt::format("accuracy-{}.json", unix_seconds_now());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    // Only a file that was really written is named in the answer.
    if (out.good()) record["savedTo"] = file.string();
  }
  return record;
}

nlohmann::json accuracy_probe_progress(live_session::LiveSessionSlot& slot, ProbeBoard& board,
                                       std::string_view session_id) {
  // The counts are reported only when the probe on the board belongs to this session; otherwise
  // the answer is ok with zeros and running false.
  auto found = live_session::live_session_for_id(slot, session_id);
  if (!found.ok()) return {{"ok", false}, {"error", session_error_text(found)}};
  auto& session = *found.value();
  uint32_t requested = 0, used = 0;
  bool running = false;
  {
    auto posted = board.running.lock_unless_poisoned();
    if (!posted)
      return {{"ok", false}, {"error", live_session::live_error(live_session::LiveErrorKind::StateLockFailed).text()}};
    if (**posted && (**posted)->session_id == session.id()) {
      running = true;
      requested = (**posted)->progress->frames_requested;
      used = (**posted)->progress->frames_used.load();
    }
  }
  return {{"ok", true}, {"result", {{"framesRequested", requested}, {"framesUsed", used}, {"running", running}}}};
}

}  // namespace orx::accuracy
