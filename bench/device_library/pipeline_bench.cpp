// How fast the strict pipeline assembles FrameSets when the simulated camera runs unpaced (as fast as it
// can produce), and what each FrameSet costs in CPU, next to the baseline of copying the same bytes once;
// the rate a reader gets at the camera's own pace (15 FrameSets a second, none dropped while it keeps
// up); plus the process's resident memory while a running pipeline is never waited on (bounded queues).
#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "support/fixtures/simulated_cameras.h"
#include "orx.h"
#include "platform/sim/sim_scene.h"

namespace {

constexpr const char* kSerial = "ORX00000000000000B1";

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages_total = 0, pages_resident = 0;
  statm >> pages_total >> pages_resident;
  return double(pages_resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

struct SimPipeline {
  orx::test::SimCameras sim;
  orx_context* context = nullptr;
  orx_pipeline* pipeline = nullptr;

  explicit SimPipeline(const char* camera_file) {
    sim.plug(kSerial, camera_file);
    orx_context_create(&context);
    const orx_pipeline_config config{sizeof(orx_pipeline_config), 1, ORX_STREAM_KIND_DEPTH, 16};
    if (orx_pipeline_create(context, 0, &config, &pipeline) != ORX_STATUS_OK ||
        orx_pipeline_start(pipeline) != ORX_STATUS_OK)
      std::fprintf(stderr, "pipeline did not start: %s\n", orx_get_last_error());
  }
  ~SimPipeline() {
    orx_pipeline_destroy(pipeline);
    orx_context_destroy(context);
  }
};

struct UnpacedPipeline : SimPipeline {
  UnpacedPipeline() : SimPipeline("[frames]\npaced = false\n") {}
};

void BM_StrictPipelineUnpacedSimCamera(benchmark::State& state) {
  UnpacedPipeline rig;
  std::uint64_t sets = 0;
  const double cpu_begin = process_cpu_seconds();
  for (auto _ : state) {
    orx_frameset* set = nullptr;
    if (orx_pipeline_wait_frameset(rig.pipeline, 2000, &set) != ORX_STATUS_OK) {
      state.SkipWithError(orx_get_last_error());
      break;
    }
    orx_frame* frame = nullptr;
    orx_frameset_get_frame(set, ORX_STREAM_KIND_DEPTH, &frame);
    benchmark::DoNotOptimize(orx_frame_get_data(frame));
    orx_frame_release(frame);
    orx_frameset_release(set);
    while (orx_pipeline_wait_frame(rig.pipeline, 0, &frame) == ORX_STATUS_OK) orx_frame_release(frame);
    ++sets;
  }
  const double cpu = process_cpu_seconds() - cpu_begin;
  state.SetItemsProcessed(std::int64_t(sets));
  state.counters["framesets_per_s"] = benchmark::Counter(double(sets), benchmark::Counter::kIsRate);
  state.counters["cpu_us_per_frameset"] = sets ? cpu * 1e6 / double(sets) : 0;
  orx_pipeline_statistics stats{sizeof(stats), 1, 0, 0, 0, 0, 0, 0};
  orx_pipeline_get_statistics(rig.pipeline, &stats);
  state.counters["dropped_overflow"] = double(stats.dropped_overflow);
}
BENCHMARK(BM_StrictPipelineUnpacedSimCamera)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A reader waiting for each FrameSet as the camera paces them (depth at 15 per second): the rate it
// gets and what the pipeline dropped because it did not keep up.
void BM_StrictPipelineAtTheProfileRates(benchmark::State& state) {
  SimPipeline rig("");
  std::uint64_t sets = 0;
  for (auto _ : state) {
    orx_frameset* set = nullptr;
    if (orx_pipeline_wait_frameset(rig.pipeline, 2000, &set) != ORX_STATUS_OK) {
      state.SkipWithError(orx_get_last_error());
      break;
    }
    orx_frameset_release(set);
    orx_frame* frame = nullptr;
    while (orx_pipeline_wait_frame(rig.pipeline, 0, &frame) == ORX_STATUS_OK) orx_frame_release(frame);
    ++sets;
  }
  state.counters["framesets_per_s"] = benchmark::Counter(double(sets), benchmark::Counter::kIsRate);
  orx_pipeline_statistics stats{sizeof(stats), 1, 0, 0, 0, 0, 0, 0};
  orx_pipeline_get_statistics(rig.pipeline, &stats);
  state.counters["dropped_overflow"] = double(stats.dropped_overflow);
}
BENCHMARK(BM_StrictPipelineAtTheProfileRates)->Iterations(30)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same bytes a FrameSet carries (one Depth16 sample, two JPEG samples), copied once.
void BM_CopySameBytesBaseline(benchmark::State& state) {
  const auto& synth = orx::sim::shared_frame_synth();
  const std::vector<std::vector<std::uint8_t>> samples = {
      synth.depth_sample(1), synth.ir_sample(orx::sim::Eye::left, 1), synth.ir_sample(orx::sim::Eye::right, 1)};
  std::vector<std::vector<std::uint8_t>> copies;
  std::uint64_t bytes = 0;
  const double cpu_begin = process_cpu_seconds();
  for (auto _ : state) {
    copies.clear();
    for (const auto& sample : samples) {
      copies.emplace_back(sample);
      bytes += sample.size();
    }
    benchmark::DoNotOptimize(copies.data());
    benchmark::ClobberMemory();
  }
  const double cpu = process_cpu_seconds() - cpu_begin;
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(std::int64_t(bytes));
  state.counters["framesets_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["cpu_us_per_frameset"] = state.iterations() ? cpu * 1e6 / double(state.iterations()) : 0;
}
BENCHMARK(BM_CopySameBytesBaseline)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Nobody waits: every queue fills to its depth and then only turns over. Resident memory is sampled after
// warm-up and again at the end of each repetition; the growth should stay near zero.
void BM_MemoryWhenNobodyWaits(benchmark::State& state) {
  UnpacedPipeline rig;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double begin_mib = resident_mib();
  for (auto _ : state) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const double end_mib = resident_mib();
  orx_pipeline_statistics stats{sizeof(stats), 1, 0, 0, 0, 0, 0, 0};
  orx_pipeline_get_statistics(rig.pipeline, &stats);
  state.counters["rss_after_warmup_mib"] = begin_mib;
  state.counters["rss_growth_mib"] = end_mib - begin_mib;
  state.counters["framesets_emitted"] = double(stats.emitted);
  state.counters["dropped_overflow"] = double(stats.dropped_overflow);
}
BENCHMARK(BM_MemoryWhenNobodyWaits)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
