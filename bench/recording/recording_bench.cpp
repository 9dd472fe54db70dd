// Recording benchmarks: a paced recording of the simulated camera (dropped frame sets, writer CPU,
// bytes per second), and the writer unpaced on captured frame sets against plain write() of the same
// number of bytes to the same disk, measured in the same run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "live_session/live_commands.h"
#include "recording/recording_session.h"
#include "live_session/strict_session.h"

namespace {

using namespace orx;
namespace fs = std::filesystem;
// The serial names the empty settings file that Rig writes for the simulated camera, and the same
// value goes to the device open, the session start, the recording start and the calibration check,
// so all of them must agree on it.
constexpr const char* kSerial = "ORX00000000000000BE";

// User plus system CPU of the whole bench process, via getrusage(RUSAGE_SELF), so the live
// session's and the writer's threads are counted along with the main thread; both microsecond
// parts are added before being scaled to seconds.
double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Length in seconds of each of the paced benchmark's two phases; ORX_RECORDING_BENCH_SECONDS
// overrides the 20-second default and is read with atof.
double seconds_setting() {
  const char* v = std::getenv("ORX_RECORDING_BENCH_SECONDS");
  return v ? std::atof(v) : 20.0;
}

// A simulated camera, a live session on it, and a scratch folder on the disk under test.
struct Rig {
  fs::path sim_dir, out_dir;
  orx_context* context = nullptr;
  // Held for the whole run of each body passed through the WithDeviceLibrary callback, so at most
  // one body uses the context at a time.
  std::mutex device_library_mutex;
  std::unique_ptr<core::NativeState> state;
  std::unique_ptr<recording::Recorder> recorder;
  // Stays empty when the strict session fails to start.
  std::string session_id;

  // The steps run in order: two scratch folders, an empty settings file named after the serial in
  // the simulation folder, then ORX_SIM_DIR pointing at it, set before the context is created and
  // the device is opened.
  Rig() {
    char t1[] = "/tmp/orx-bench-sim-XXXXXX", t2[] = "/tmp/orx-bench-out-XXXXXX";
    sim_dir = ::mkdtemp(t1);
    out_dir = ::mkdtemp(t2);
    std::ofstream(sim_dir / (std::string(kSerial) + ".toml")) << "";
    ::setenv("ORX_SIM_DIR", sim_dir.c_str(), 1);
    orx_context_create(&context);
    orx_device* device = nullptr;
    orx_context_open_device_by_serial(context, kSerial, &device);
    // Profile indices for depth, left and right; each stays 0 when no profile matches, and when
    // several profiles match, the last one wins.
    uint64_t depth = 0, left = 0, right = 0;
    // When the device did not open, the loop is skipped and all three indices stay 0.
    for (size_t i = 0; device && i < orx_device_get_profile_count(device); ++i) {
      // size and version are filled in before the query, as the library's versioned structs
      // expect.
      orx_stream_profile p{};
      p.size = sizeof p;
      p.version = 1;
      orx_device_get_profile(device, i, &p);
      if (p.stream_kind == 1 && p.pixel_format == 1) depth = i;
      if (p.stream_kind == 2 && p.pixel_format == 2) left = i;
      if (p.stream_kind == 3 && p.pixel_format == 2) right = i;
    }
    // The device is only used to read profiles here; the session goes through the context in the
    // callback below.
    if (device) orx_device_release(device);
    state = std::make_unique<core::NativeState>(core::SdkState{std::nullopt, std::string("bench"), std::nullopt});
    recorder = std::make_unique<recording::Recorder>(state->live);
    live_session::WithDeviceLibrary with = [this](const live_session::DeviceLibraryBody& body) {
      std::lock_guard<std::mutex> hold(device_library_mutex);
      return body(context, std::nullopt);
    };
    auto started = live_session::start_strict_session(*state->live, with, {}, {kSerial, 1, depth, left, right});
    if (started) session_id = *started;
    // Waits up to 500 × 10 ms = 5 s for a first frame set, then carries on whether or not one
    // arrived.
    for (int i = 0; i < 500 && !latest(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Teardown runs against construction: the recording is stopped (its result ignored), then the
  // session, then the state is dropped before the context it reached through the callback is
  // destroyed, and last the variable and folders are removed.
  ~Rig() {
    (void)recording::stop_active_recording(*recorder);
    live_session::stop_current_live_session(*state->live);
    state.reset();
    orx_context_destroy(context);
    ::unsetenv("ORX_SIM_DIR");
    std::error_code ec;
    fs::remove_all(sim_dir, ec);
    fs::remove_all(out_dir, ec);
  }
  // A copy of the session's newest frame set, or nullopt when the call fails or no frame set
  // exists yet.
  std::optional<live_session::LiveFrameSet> latest() {
    auto r = live_session::latest_live_frame_set(*state->live, session_id);
    return r && *r ? std::optional<live_session::LiveFrameSet>(**r) : std::nullopt;
  }
};

// Two equal phases on the same rig: live session alone, then live session while recording. Writer
// CPU is the difference; e.g. with 20 s phases, 4 s CPU alone and 6 s recording give live_only 20%
// and writer 10% of one core.
void BM_RecordSimulatedCameraPaced(benchmark::State& st) {
  const double seconds = seconds_setting();
  Rig rig;
  for (auto _ : st) {
    // Baseline: the same live session without a recording, for as long.
    const double base0 = process_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double base_cpu = process_cpu_seconds() - base0;

    const std::string path = (rig.out_dir / ("paced-" + std::to_string(st.iterations()) + ".mcap")).string();
    // Taken before the start call, so starting and stopping the recording count toward rec_cpu.
    const double cpu0 = process_cpu_seconds();
    auto started = recording::start_recording(*rig.recorder, {rig.session_id, kSerial, path});
    if (!started.ok()) {
      st.SkipWithError(started.error().raw.c_str());
      return;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // The result has three layers, checked in turn: the call's error, an empty status when no
    // recording was active, and the status's own error.
    auto stopped = recording::stop_recording(*rig.recorder, rig.session_id);
    const double rec_cpu = process_cpu_seconds() - cpu0;
    if (!stopped) {
      st.SkipWithError(stopped.error().raw.c_str());
      return;
    }
    const auto& stopped_status = stopped.value();
    if (!stopped_status) {
      st.SkipWithError("the recording was no longer active at the stop");
      return;
    }
    const recording::RecordingStatus& status = *stopped_status;
    // A recording that failed says why instead of leaving the bench to trip over a missing file.
    if (status.error) {
      st.SkipWithError(("the recording failed: " + *status.error).c_str());
      return;
    }
    std::error_code size_error;
    // The error_code overload reports a missing file without throwing.
    const auto size = fs::file_size(path, size_error);
    if (size_error) {
      st.SkipWithError(("the recording's file is missing: " + size_error.message()).c_str());
      return;
    }
    const double bytes = static_cast<double>(size);
    st.counters["dropped_frame_sets"] = static_cast<double>(status.dropped_frame_sets);
    st.counters["written_frame_sets"] = static_cast<double>(status.written_frame_sets);
    // Divides by the requested phase length, not by measured time.
    st.counters["recording_bytes_per_s"] = bytes / seconds;
    st.counters["live_only_cpu_pct"] = 100.0 * base_cpu / seconds;
    st.counters["writer_cpu_pct"] = 100.0 * (rec_cpu - base_cpu) / seconds;
    fs::remove(path);
  }
}
BENCHMARK(BM_RecordSimulatedCameraPaced)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Frame sets captured once, written again and again without pacing.
std::vector<live_session::LiveFrameSet>& captured(Rig& rig) {
  // Static, so the capture runs once per process and later calls reuse it; an empty result is
  // tried again on the next call. At most 2000 polls 5 ms apart (about 10 s plus poll time)
  // collect up to 30 sets.
  static std::vector<live_session::LiveFrameSet> sets;
  if (!sets.empty()) return sets;
  uint64_t last = 0;
  for (int i = 0; i < 2000 && sets.size() < 30; ++i) {
    // Only consecutive repeats are skipped, by comparing with the last kept frame_set_id.
    if (auto set = rig.latest(); set && set->frame_set_id != last) {
      last = set->frame_set_id;
      sets.push_back(*set);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return sets;
}

// Size of the last unpaced file, read by BM_PlainWriteSameBytes; it is only set when
// BM_WriterUnpaced runs first, and registration puts it first.
uint64_t g_unpaced_bytes = 0;
// Each timed run's bytes per second, for the ratio printed after the runs.
std::vector<double> g_writer_rates, g_plain_rates;

// Takes a copy so sorting leaves the caller's vector alone; an even count averages the middle two,
// e.g. {3,1,4,2} sorts to 1,2,3,4 and gives 2.5.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void BM_WriterUnpaced(benchmark::State& st) {
  Rig rig;
  // The frame sets are captured while the session is still running; stopping it must come after
  // this call.
  auto& sets = captured(rig);
  // The camera stops once its frame sets are captured: only the writer runs while it is timed.
  live_session::stop_current_live_session(*rig.state->live);
  // Checks the serial's calibration against 640 × 384 depth intrinsics; its digest and archive
  // feed the writer config below.
  auto calibration = recording::check_recording_calibration(kSerial, {640, 384, 385.25f, 385.25f, 319.5f, 191.5f});
  if (sets.empty() || !calibration) {
    st.SkipWithError("no frame sets or calibration");
    return;
  }
  const auto& cal = *calibration;
  uint64_t bytes = 0;
  int n = 0;
  for (auto _ : st) {
    recording::RecordingWriterConfig config;
    // n numbers the runs so each one writes a fresh file.
    config.destination = (rig.out_dir / ("unpaced-" + std::to_string(n++) + ".mcap")).string();
    config.serial = kSerial;
    config.calibration_id = cal.ini_digest;
    config.calibration = cal;
    config.initial_settings = recording::initial_recording_settings(cal.ini_digest, cal.archive.device_info_text);
    config.device_anchor_us = 0;
    const auto begin = std::chrono::steady_clock::now();
    // If start returns the other alternative of the variant, std::get throws.
    auto started = recording::RecordingWriter::start(config);
    auto& writer = *std::get<std::unique_ptr<recording::RecordingWriter>>(started);
    for (const auto& set : sets) (void)writer.write_frame_set(set, 1);
    (void)writer.finalize(true, 2);
    // The timing covers start, every write and finalize, but not the size query or the removal.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    bytes = fs::file_size(config.destination);
    // One rate per run, collected for the median printed by main.
    g_writer_rates.push_back(static_cast<double>(bytes) / seconds);
    fs::remove(config.destination);
  }
  g_unpaced_bytes = bytes;
  st.SetBytesProcessed(static_cast<int64_t>(bytes) * st.iterations());
  // kIsRate divides the count of frame sets written over all iterations by the elapsed time.
  st.counters["frame_sets_per_s"] =
      benchmark::Counter(static_cast<double>(sets.size()) * st.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WriterUnpaced)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: the same number of bytes with plain write() in 1 MiB pieces to the same disk, then fsync.
void BM_PlainWriteSameBytes(benchmark::State& st) {
  // Falls back to 40 MiB when no unpaced run recorded a size.
  const uint64_t total = g_unpaced_bytes ? g_unpaced_bytes : 40ull << 20;
  std::vector<char> block(1 << 20, 'x');
  char templ[] = "/tmp/orx-bench-plain-XXXXXX";
  const fs::path dir = ::mkdtemp(templ);
  int n = 0;
  for (auto _ : st) {
    const std::string path = (dir / ("plain-" + std::to_string(n++))).string();
    const auto begin = std::chrono::steady_clock::now();
    // O_EXCL makes each run create a new file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    // Whole 1 MiB pieces followed by one shorter last piece, e.g. 40 MiB + 300 KiB gives 40 full
    // writes and one 300 KiB write; a failed write ends the loop.
    for (uint64_t left = total; left > 0;) {
      const size_t chunk = std::min<uint64_t>(left, block.size());
      if (::write(fd, block.data(), chunk) < 0) break;
      left -= chunk;
    }
    ::fsync(fd);
    ::close(fd);
    // This timing includes open, fsync and close, so the baseline pays for reaching the disk.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    g_plain_rates.push_back(static_cast<double>(total) / seconds);
    fs::remove(path);
  }
  fs::remove_all(dir);
  st.SetBytesProcessed(static_cast<int64_t>(total) * st.iterations());
}
BENCHMARK(BM_PlainWriteSameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// A hand-written main so that, after every benchmark has run, the median writer rate can be set
// against the median plain-write rate; the line is printed only when both benchmarks ran.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_writer_rates.empty() && !g_plain_rates.empty()) {
    const double writer = median(g_writer_rates), plain = median(g_plain_rates);
    std::printf(
        "MCAP writer unpaced: median %.0f MB/s over %zu runs; plain write() of the same bytes: median %.0f "
        "MB/s over %zu runs; ratio %.2f (goal >= 0.70)\n",
        writer / 1e6, g_writer_rates.size(), plain / 1e6, g_plain_rates.size(), writer / plain);
  }
  return 0;
}
