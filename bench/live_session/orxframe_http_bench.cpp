// `orxframe` over loopback HTTP against the real program: dravolune-tool --no-window on the simulated
// camera, a live session started over its bridge, the three streams polled and fetched as the front end
// does (depth rendered to "ORXR"). Baseline in the same run: GETs of the program's own start page over
// the same transport. Reports frames served per second and the program's CPU per served frame, and
// splits the simulated camera's share out: the same session first runs as long with nothing fetched,
// and serving's CPU is what the program spends beyond that.
#include <benchmark/benchmark.h>

#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/program/launched_program.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// CPU seconds (user + system) the process has used so far, from /proc.
double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  unsigned long long utime = 0, stime = 0;
  fields >> utime >> stime;
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The program on a simulated camera in its own scratch folder, removed again at the end.
struct Program {
  fs::path dir;
  std::unique_ptr<orx::test::LaunchedProgram> launched;
  pid_t pid = -1;

  Program() {
    char templ[] = "/tmp/orx-bench-XXXXXX";
    dir = ::mkdtemp(templ);
    std::ofstream(dir / "ORX0000000000000B01.toml") << "";
    launched = std::make_unique<orx::test::LaunchedProgram>(
        orx::test::ProgramLaunch{.program = ORX_PROGRAM_PATH, .sim_dir = dir, .home = dir});
    pid = launched->pid();
  }
  ~Program() {
    launched.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  httplib::Client client() const {
    httplib::Client c = launched->client();
    c.set_keep_alive(true);
    return c;
  }
};

void BM_StartPageBaseline(benchmark::State& state) {
  Program program;
  auto client = program.client();
  for (auto _ : state) {
    const double cpu0 = process_cpu_seconds(program.pid);
    const auto t0 = std::chrono::steady_clock::now();
    uint64_t served = 0;
    for (int i = 0; i < 500; ++i)
      if (auto res = client.Get("/"); res && res->status == 200) ++served;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(seconds);
    state.counters["frames_per_s"] = served / seconds;
    state.counters["cpu_us_per_frame"] = served ? (process_cpu_seconds(program.pid) - cpu0) * 1e6 / served : 0;
  }
}

void BM_OrxframeThreeStreams(benchmark::State& state) {
  Program program;
  auto client = program.client();
  const json start = {{"request",
                       {{"serial", "ORX0000000000000B01"},
                        {"primaryStreamId", 1},
                        {"primaryProfileIndex", 0},
                        {"leftProfileIndex", 1},
                        {"rightProfileIndex", 2}}}};
  auto started = client.Post("/ipc/start_live_session", start.dump(), "application/json");
  if (!started || started->status != 200) {
    state.SkipWithError("the live session did not start");
    return;
  }
  const std::string id = json::parse(started->body);
  std::string palette = "%5B";
  for (int i = 0; i < 1024; ++i) palette += (i ? "%2C" : "") + std::to_string(i % 256);
  palette += "%5D";
  const std::string options = "%5Btrue%2C300%2C4000%2Cfalse%2C0%2Cfalse%2C0%2C0%5D";
  const std::string poll = json{{"sessionId", id}, {"streamIds", {1, 2, 3}}}.dump();
  auto published = [&] {
    auto res = client.Post("/ipc/get_live_session_statistics", json{{"sessionId", id}}.dump(), "application/json");
    return res && res->status == 200 ? std::stod(std::string(json::parse(res->body)["streamFrames"])) : 0.0;
  };
  constexpr auto kPhase = std::chrono::seconds(3);
  for (auto _ : state) {
    // The camera and the session alone: nothing is polled or fetched.
    const double idle_cpu0 = process_cpu_seconds(program.pid);
    const auto idle_t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kPhase);
    const double idle_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - idle_t0).count();
    const double idle_cpu_per_s = (process_cpu_seconds(program.pid) - idle_cpu0) / idle_seconds;

    uint64_t served[4] = {0, 0, 0, 0};
    const double published0 = published();
    const double cpu0 = process_cpu_seconds(program.pid);
    const auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < kPhase) {
      auto res = client.Post("/ipc/poll_live_stream_frames", poll, "application/json");
      // The front end's live loop waits 10 ms after a poll that brought nothing new.
      if (!res || res->status != 200 || res->body == "null") {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      const json reply = json::parse(res->body);
      if (reply["frames"].empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      for (const auto& f : reply["frames"]) {
        const int stream = f["streamId"];
        std::string path = "/orxframe/" + id + "/" + std::to_string(stream) + "?t=" + std::string(f["token"]);
        if (stream == 1) path += "&options=" + options + "&palette=" + palette;
        if (auto got = client.Get(path); got && got->status == 200) ++served[stream];
      }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const uint64_t total = served[1] + served[2] + served[3];
    const double cpu_per_s = (process_cpu_seconds(program.pid) - cpu0) / seconds;
    state.SetIterationTime(seconds);
    state.counters["frames_per_s"] = total / seconds;
    state.counters["depth_fps"] = served[1] / seconds;
    state.counters["left_fps"] = served[2] / seconds;
    state.counters["right_fps"] = served[3] / seconds;
    state.counters["cpu_us_per_frame"] = total ? (process_cpu_seconds(program.pid) - cpu0) * 1e6 / total : 0;
    state.counters["published_fps"] = (published() - published0) / seconds;  // what the camera delivered
    state.counters["camera_cpu_pct"] = 100.0 * idle_cpu_per_s;               // of one core, nothing served
    state.counters["serving_cpu_pct"] = 100.0 * (cpu_per_s - idle_cpu_per_s);
    state.counters["serving_cpu_us_per_frame"] = total ? (cpu_per_s - idle_cpu_per_s) * seconds * 1e6 / total : 0;
    std::printf(
        "orxframe: %.1f frames/s served; program %.1f%% of one core while serving, %.1f%% with the camera "
        "and session alone; serving alone %.1f%% of one core (goal < 10%% at 45 frames/s)\n",
        total / seconds, 100.0 * cpu_per_s, 100.0 * idle_cpu_per_s, 100.0 * (cpu_per_s - idle_cpu_per_s));
  }
}

}  // namespace

BENCHMARK(BM_StartPageBaseline)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrxframeThreeStreams)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
