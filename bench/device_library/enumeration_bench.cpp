// Cost of one device enumeration (what the hot-plug monitor pays every cycle) against a baseline
// measured in the same run: listing and stat'ing the same simulated-camera files.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "orx.h"

namespace {

namespace fs = std::filesystem;

// A private ORX_SIM_DIR with `count` cameras.
class SimCameras {
 public:
  explicit SimCameras(int count) {
    std::string pattern = (fs::temp_directory_path() / "orx-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    for (int i = 0; i < count; ++i) {
      char serial[32];
      std::snprintf(serial, sizeof serial, "ORX%016X", 0xB000 + i);
      std::ofstream(dir_ / (std::string(serial) + ".toml")) << "";
    }
    setenv("ORX_SIM_DIR", dir_.c_str(), 1);
  }
  ~SimCameras() {
    unsetenv("ORX_SIM_DIR");
    fs::remove_all(dir_);
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

void BM_ContextRefresh(benchmark::State& state) {
  SimCameras cameras(static_cast<int>(state.range(0)));
  orx_context* context = nullptr;
  if (orx_context_create(&context) != ORX_STATUS_OK) {
    state.SkipWithError(orx_get_last_error());
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(orx_context_refresh(context));
  }
  if (orx_context_get_device_count(context) != static_cast<size_t>(state.range(0))) state.SkipWithError("camera count");
  orx_context_destroy(context);
}
BENCHMARK(BM_ContextRefresh)->Arg(1)->Arg(8);

// Baseline: the least any file-backed hot-plug check must do.
void BM_BaselineListAndStat(benchmark::State& state) {
  SimCameras cameras(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    size_t found = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(cameras.dir())) {
      struct stat info;
      found += ::stat(entry.path().c_str(), &info) == 0;
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_BaselineListAndStat)->Arg(1)->Arg(8);

}  // namespace

BENCHMARK_MAIN();
