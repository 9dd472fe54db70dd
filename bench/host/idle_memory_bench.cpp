// The program's resident memory at rest after bursts of pages, against the real program (dravolune-tool
// --no-window on the simulated camera): 32 clients do what a page with the live view does (poll the
// streams, fetch their frames and the rendered depth, now and then a point cloud, the statistics, the
// epoch and the diagnostics, and a page load on a connection of its own) for one burst, then the program
// rests until its pools have let their workers go, and its RSS is read. Five bursts; the figure that
// matters is how far the rest after the 5th lies from the rest after the 2nd.
//
// Two programs in the same run: the baseline, with as many heaps (arenas) as glibc gives by default (8 a
// core, set through GLIBC_TUNABLES, whose arena_max the program leaves as it is), and the program as it
// sets malloc up itself. Besides RSS, each rest reports how many thread heaps malloc has made and how much
// of the RSS they hold.
#include <benchmark/benchmark.h>

#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/program/launched_program.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 32;
constexpr int kBursts = 5;
constexpr const char* kSerial = "ORX0000000000000B55";
// The pools let an idle worker go after 10 s at most; resting is bounded well past that.
constexpr auto kRestBound = std::chrono::seconds(40);

std::chrono::milliseconds burst_length() {
  const char* v = std::getenv("ORX_IDLE_MEMORY_BENCH_BURST_SECONDS");
  return std::chrono::milliseconds(static_cast<long>(1000 * (v ? std::atof(v) : 30.0)));
}

// One field of /proc/<pid>/status ("VmRSS", "Threads"), as its first number.
long status_field(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

double rss_mb(pid_t pid) {
  return static_cast<double>(status_field(pid, "VmRSS")) / 1024.0;
}

// malloc's thread heaps in /proc/<pid>/smaps: each is an anonymous mapping at a 64 MiB boundary, its
// used part readable and writable and the rest of the 64 MiB reserved without access.
struct Heaps {
  int count = 0;
  double rss_mb = 0;
};
Heaps thread_heaps(pid_t pid) {
  constexpr unsigned long long kHeapSize = 64ull << 20;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  Heaps heaps;
  bool in_heap = false;
  for (std::string line; std::getline(in, line);) {
    unsigned long long start = 0, end = 0;
    char perms[5] = {};
    unsigned long long offset = 0, inode = 1;
    char dev[16] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %4s %llx %15s %llu", &start, &end, perms, &offset, dev, &inode) == 6) {
      const bool anonymous = inode == 0 && line.find('/') == std::string::npos && line.find('[') == std::string::npos;
      in_heap = anonymous && start % kHeapSize == 0 && std::string(perms) == "rw-p" && end - start <= kHeapSize;
      if (in_heap) ++heaps.count;
    } else if (in_heap && line.rfind("Rss:", 0) == 0) {
      heaps.rss_mb += std::atof(line.c_str() + 4) / 1024.0;
    }
  }
  return heaps;
}

// The program on one simulated camera in a scratch folder of its own, removed again at the end.
struct Program {
  fs::path dir;
  std::unique_ptr<orx::test::LaunchedProgram> launched;

  explicit Program(std::vector<std::string> env) {
    char templ[] = "/tmp/orx-bench-XXXXXX";
    dir = ::mkdtemp(templ);
    std::ofstream(dir / (std::string(kSerial) + ".toml")) << "";
    launched = std::make_unique<orx::test::LaunchedProgram>(
        orx::test::ProgramLaunch{.program = ORX_PROGRAM_PATH, .sim_dir = dir, .home = dir, .env = std::move(env)});
  }
  ~Program() {
    launched.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  pid_t pid() const { return launched->pid(); }
};

// What one page does while its live view runs, until `end`. Counts the answers that were not 200.
void page(const orx::test::LaunchedProgram& program, const std::string& session, Clock::time_point end,
          std::atomic<long>& requests, std::atomic<long>& failures) {
  auto client = program.client();
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  client.set_read_timeout(30, 0);
  const std::string options =
      "%7B%22autoRange%22%3Atrue%2C%22minimumDepthMm%22%3A300%2C%22maximumDepthMm%22%3A4000%2C"
      "%22spatialFilter%22%3Afalse%2C%22spatialFilterDeltaMm%22%3A0%2C%22holeFilling%22%3Afalse"
      "%2C%22holeFillingRadius%22%3A0%2C%22holeFillingDeltaMm%22%3A0%7D";
  const std::string poll =
      json{{"sessionId", session}, {"streamIds", {1, 2, 3}}, {"activeStreamIds", {1, 2, 3}}}.dump();
  const std::string by_session = json{{"sessionId", session}}.dump();
  auto counted = [&](const httplib::Result& res) {
    ++requests;
    if (!res || res->status != 200) ++failures;
    return res && res->status == 200;
  };
  for (long round = 0; Clock::now() < end; ++round) {
    auto polled = client.Post("/ipc/poll_live_stream_frames", poll, "application/json");
    if (!counted(polled) || polled->body == "null") {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    const json reply = json::parse(polled->body, nullptr, false);
    if (!reply.is_object() || reply["frames"].empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string frame_set;
    for (const auto& f : reply.value("frames", json::array())) {
      const int stream = f["streamId"];
      std::string path = "/orxframe/" + session + "/" + std::to_string(stream) + "?t=" + std::string(f["token"]);
      if (stream == 1) {
        path += "&options=" + options + "&palette=turbo&encoding=indexed";
        frame_set = f["frameSetId"];
      }
      counted(client.Get(path));
    }
    if (!frame_set.empty() && round % 4 == 0)
      counted(client.Get("/orxframe/" + session + "/pointcloud?frame=" + frame_set +
                         "&decimation=2&minimum=300&maximum=4000&newer=1"));
    if (round % 8 == 0) {
      counted(client.Post("/ipc/get_live_session_statistics", by_session, "application/json"));
      counted(client.Post("/ipc/get_device_change_epoch", "{}", "application/json"));
      counted(client.Post("/ipc/get_diagnostics", "{}", "application/json"));
    }
    if (round % 64 == 0) {
      // A page load: its own connection, the start page and its script, compressed as a browser takes them.
      auto loader = program.client();
      loader.set_read_timeout(30, 0);
      const httplib::Headers br{{"Accept-Encoding", "gzip, deflate, br"}};
      counted(loader.Get("/", br));
      counted(loader.Get("/mcap.html", br));
    }
  }
}

struct BurstFigures {
  double rss_mb = 0;
  Heaps heaps;
  long requests = 0;
  long failures = 0;
  bool rested = false;
};

// One burst of pages on one live session, then the rest: the session stops (the pages went), and the
// program is read once its thread count is back where it was before the burst.
BurstFigures burst(const Program& program, long threads_at_rest) {
  BurstFigures figures;
  auto [status, body] = program.launched->start_depth_session(kSerial);
  if (status != 200) return figures;
  const std::string session = json::parse(body);
  std::atomic<long> requests{0}, failures{0};
  const auto end = Clock::now() + burst_length();
  std::vector<std::thread> pages;
  for (int i = 0; i < kClients; ++i)
    pages.emplace_back([&] { page(*program.launched, session, end, requests, failures); });
  for (auto& p : pages) p.join();
  program.launched->call("stop_live_session", {{"sessionId", session}});
  const auto rest_end = Clock::now() + kRestBound;
  while (Clock::now() < rest_end && status_field(program.pid(), "Threads") > threads_at_rest)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  figures.rested = status_field(program.pid(), "Threads") <= threads_at_rest;
  figures.rss_mb = rss_mb(program.pid());
  figures.heaps = thread_heaps(program.pid());
  figures.requests = requests;
  figures.failures = failures;
  return figures;
}

void BM_IdleMemoryAfterBursts(benchmark::State& state) {
  const bool baseline = state.range(0) == 0;
  // Any malloc tunable makes the program leave its heap to glibc; this one is glibc's own default.
  std::vector<std::string> env;
  if (baseline)
    env.push_back("GLIBC_TUNABLES=glibc.malloc.arena_max=" + std::to_string(8 * ::sysconf(_SC_NPROCESSORS_ONLN)));
  Program program(env);
  if (program.launched->port() <= 0) {
    state.SkipWithError("the program did not serve");
    return;
  }
  const char* label = baseline ? "glibc's default heaps" : "the program's heap bound";
  state.SetLabel(label);
  for (auto _ : state) {
    // At rest before any page: the camera enumerated, nothing served yet.
    const long threads_at_rest = status_field(program.pid(), "Threads");
    const double start_mb = rss_mb(program.pid());
    std::vector<BurstFigures> bursts;
    for (int i = 0; i < kBursts; ++i) bursts.push_back(burst(program, threads_at_rest));
    state.SetIterationTime(kBursts * std::chrono::duration<double>(burst_length()).count());
    state.counters["rss_mb_start"] = start_mb;
    long requests = 0, failures = 0;
    bool rested = true;
    std::string line, heaps;
    for (int i = 0; i < kBursts; ++i) {
      state.counters["rss_mb_after_" + std::to_string(i + 1)] = bursts[i].rss_mb;
      heaps += (i ? ", " : "") + std::to_string(bursts[i].heaps.count) + " holding " +
               std::to_string(static_cast<int>(bursts[i].heaps.rss_mb + 0.5)) + " MB";
      requests += bursts[i].requests;
      failures += bursts[i].failures;
      rested = rested && bursts[i].rested;
      line += (i ? " -> " : "") + std::to_string(static_cast<int>(bursts[i].rss_mb + 0.5));
    }
    const double growth = bursts[kBursts - 1].rss_mb - bursts[1].rss_mb;
    state.counters["rss_mb_5th_less_2nd"] = growth;
    state.counters["requests"] = static_cast<double>(requests);
    state.counters["failures"] = static_cast<double>(failures);
    state.counters["thread_heaps_after_5"] = bursts[kBursts - 1].heaps.count;
    std::printf(
        "idle RSS, %s: %.0f MB at start, %s MB after each of %d bursts of %d pages (%.0f s each); 5th - 2nd: %+.1f "
        "MB; thread heaps at each rest: %s; %ld requests, %ld not answered 200%s\n",
        label, start_mb, line.c_str(), kBursts, kClients, std::chrono::duration<double>(burst_length()).count(), growth,
        heaps.c_str(), requests, failures, rested ? "" : "; the pools had not let every worker go when read");
  }
}

}  // namespace

BENCHMARK(BM_IdleMemoryAfterBursts)->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
