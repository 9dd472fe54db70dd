// Upload throughput of a 64 MiB package to the simulated camera's file service, against a plain copy of the same
// bytes measured in the same run; the SHA-256 pass the upload makes is measured on its own.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "file_service.h"
#include "orx.h"
#include "platform/sim/sim_file_service.h"

namespace fs = orx::file_service;

namespace {

// 64 << 20 is 67,108,864 bytes: a multiple of 8, so the fill loop writes whole words, and of
// 65,536, so the transport sends exactly 1,024 full pieces.
constexpr size_t kPackageBytes = 64u << 20;

// The package file, written once per process.
const std::string& package_path() {
  // Made on the first call and kept for the process; the fixed seed gives the same random content
  // on every run.
  static const std::string path = [] {
    std::string templ = (std::filesystem::temp_directory_path() / "orx-fs-bench-XXXXXX").string();
    // mkstemp creates and opens a unique file, rewriting the XXXXXX in templ, which is why templ
    // is the path returned.
    const int fd = ::mkstemp(templ.data());
    std::vector<uint8_t> bytes(kPackageBytes);
    std::mt19937_64 rng(1);
    // Steps of 8 bytes, one generator word each; this relies on the size being a multiple of 8.
    for (size_t i = 0; i < bytes.size(); i += 8) {
      const uint64_t v = rng();
      std::memcpy(&bytes[i], &v, 8);
    }
    (void)!::write(fd, bytes.data(), bytes.size());
    ::close(fd);
    // Runs at exit; calling package_path() there returns the already initialised static rather
    // than building the file again.
    std::atexit([] { std::filesystem::remove(package_path()); });
    return templ;
  }();
  return path;
}

// Connects the upload code straight to the in-process simulated service: writes are handed to it
// as bulk pieces, and reads take its replies.
class SimTransport : public orx::FileServiceTransport {
 public:
  explicit SimTransport(orx::sim::SimFileService& d) : device_(d) {}
  // The last piece may be shorter: 100,000 bytes go as 65,536 then 34,464. The timeout argument is
  // ignored.
  fs::Outcome write(const uint8_t* data, uint64_t length, uint32_t) override {
    // The bulk pipe's 64 KiB pieces.
    for (uint64_t sent = 0; sent < length; sent += 65536) {
      device_.receive({data + sent, static_cast<size_t>(std::min<uint64_t>(65536, length - sent))});
    }
    return {};
  }
  fs::Outcome read(uint8_t* buffer, uint64_t capacity, uint64_t& received, uint32_t timeout_ms) override {
    std::vector<uint8_t> bytes;
    // A false return from send is reported as an I/O error; the copy below relies on send
    // returning no more than capacity bytes.
    if (!device_.send(bytes, capacity, timeout_ms)) return fs::Outcome::failure(fs::Code::io_error, "timed out");
    std::memcpy(buffer, bytes.data(), bytes.size());
    received = bytes.size();
    return {};
  }

 private:
  orx::sim::SimFileService& device_;
};

void BM_PlainCopy(benchmark::State& state) {
  // The source is all ones, not the random package, which does not matter for memcpy.
  std::vector<uint8_t> src(kPackageBytes, 1), dst(kPackageBytes);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    // ClobberMemory forces the copied bytes to count as used, so the copy cannot be dropped.
    benchmark::ClobberMemory();
  }
  // Bytes are reported as iterations times 64 MiB, which gives throughput in the output.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPackageBytes));
}

void BM_Sha256Pass(benchmark::State& state) {
  std::vector<uint8_t> src(kPackageBytes, 1);
  uint8_t md[32];
  for (auto _ : state) {
    unsigned len = 0;
    // One-shot SHA-256 of the whole buffer into the 32-byte md.
    EVP_Digest(src.data(), src.size(), md, &len, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPackageBytes));
}

void BM_UploadToSimulatedCamera(benchmark::State& state) {
  const std::string& path = package_path();
  for (auto _ : state) {
    orx::sim::FileServiceOptions options;
    // A new device and transport each iteration, so their setup is timed too; the argument sets
    // whether the device retains the uploaded bytes.
    options.retain_package_bytes = state.range(0) != 0;
    orx::sim::SimFileService device(options);
    SimTransport transport(device);
    fs::UploadArgs args;
    args.kind = fs::kFirmware;
    args.path = path;
    const fs::Outcome out = fs::upload(transport, args);
    if (!out.ok()) state.SkipWithError(out.message.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPackageBytes));
}

// The whole library path: flat function, transport search, 64 KiB bulk writes through the platform layer's
// simulated pipes, and the simulated camera's checks.
void BM_UploadThroughFlatInterface(benchmark::State& state) {
  const std::string& path = package_path();
  std::string dir = (std::filesystem::temp_directory_path() / "orx-fs-bench-sim-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("cannot make a simulator folder");
    return;
  }
  {
    std::FILE* f = std::fopen((dir + "/ORX000000000000B001.toml").c_str(), "w");
    // With argument 0 the camera file turns keep_package_bytes off; with 1 it is left empty.
    std::fputs(state.range(0) ? "" : "[file_service]\nkeep_package_bytes = false\n", f);
    std::fclose(f);
  }
  ::setenv("ORX_SIM_DIR", dir.c_str(), 1);
  orx_context* context = nullptr;
  orx_device* device = nullptr;
  if (orx_context_create(&context) != ORX_STATUS_OK ||
      orx_context_open_device_by_serial(context, "ORX000000000000B001", &device) != ORX_STATUS_OK) {
    state.SkipWithError(orx_get_last_error());
  } else {
    for (auto _ : state) {
      if (orx_device_upload_file(device, ORX_FILE_KIND_FIRMWARE, path.c_str(), 1, nullptr, nullptr, nullptr, 0) !=
          ORX_STATUS_OK) {
        state.SkipWithError(orx_get_last_error());
        break;
      }
    }
  }
  // The cleanup runs on the failure path as well as after the loop.
  orx_device_release(device);
  orx_context_destroy(context);
  ::unsetenv("ORX_SIM_DIR");
  std::filesystem::remove_all(dir);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPackageBytes));
}

// Wall-clock time, so the work of any thread the upload uses counts.
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256Pass)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UploadToSimulatedCamera)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("device_keeps_bytes")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_UploadThroughFlatInterface)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("device_keeps_bytes")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Prints each run's time as a multiple of the plain copy measured in this same run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keeps one time per run name: a median aggregate replaces any single-run time, and once a name
  // has a median, later plain runs of that name no longer overwrite it.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // The median of repetitions when there are several, else the single run.
    for (const auto& r : runs) {
      const std::string name = r.run_name.str();
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        times_[name] = r.GetAdjustedRealTime();
        medians_.insert(name);
      } else if (r.run_type == Run::RT_Iteration && !medians_.count(name)) {
        times_[name] = r.GetAdjustedRealTime();
      }
    }
  }
  // The base is the BM_PlainCopy time; each line is t / base, so a 10 ms copy and a 25 ms upload
  // print 2.50 x. If the copy did not run (for instance when filtered out), nothing extra is
  // printed.
  void Finalize() override {
    ConsoleReporter::Finalize();
    double base = 0;
    for (const auto& [name, t] : times_) {
      if (name.rfind("BM_PlainCopy", 0) == 0) base = t;
    }
    if (base <= 0) return;
    std::printf("\nRelative to BM_PlainCopy of the same 64 MiB in this run:\n");
    for (const auto& [name, t] : times_) std::printf("  %-55s %8.2f x\n", name.c_str(), t / base);
  }

 private:
  // A std::map, so the ratios print in name order.
  std::map<std::string, double> times_;
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The custom reporter prints the console output as usual and adds the ratio table once all runs
  // are done.
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
