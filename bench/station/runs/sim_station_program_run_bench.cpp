// A whole taught calibration run through the program on the simulated station: dravolune-tool with the
// three-distance station, orx-servo-sim at its real travel times and the simulated camera, started with
// `station_command start` and followed on the snapshot. Wall time, the COMPUTING share, the arm's travel as
// the run's manifest estimates it, and the CPU of the program and of orx-servo-sim.
// Run with --benchmark_repetitions=3 for medians; every counter is seconds per run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "station/servo_sim_process.h"
#include "support/program/launched_program.h"
#include "support/sim_station/sim_station_rig.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// User plus system CPU of a process, seconds; 0 when it cannot be read.
double process_cpu_s(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

struct Scratch {
  fs::path path;
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "orx-program-run-bench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void BM_TaughtRunThroughProgram(benchmark::State& state) {
  Scratch home, bus;
  fs::create_directories(home.path / "scripts");
  fs::create_directories(home.path / "user");
  fs::copy_file(fs::path(ORX_SOURCE_DIR) / "scripts/config.trovik.toml", home.path / "scripts/station.toml");
  fs::create_directories(bus.path / "station");
  orx::station::test::ServoSimProcess arm(
      {"--name", "sim-arm", "--state-file", (bus.path / "station/arm-state.toml").string(), "--positions",
       "2043,2092,1195,1250,2000,1200"},
      bus.path);
  if (arm.first_line().empty()) {
    state.SkipWithError("orx-servo-sim did not start");
    return;
  }
  std::ofstream(bus.path / (std::string(orx::station::test::SimStationRig::kSerial) + ".toml"))
      << "[target]\narm_state = \"station/arm-state.toml\"\n";
  orx::test::LaunchedProgram program(
      {.program = ORX_PROGRAM_PATH,
       .sim_dir = bus.path,
       .home = home.path / "user",
       .env = {"VELNOR_STATION_CONFIG=" + (home.path / "scripts/station.toml").string()}});
  if (program.port() == 0) {
    state.SkipWithError("the program did not start");
    return;
  }
  auto call = [&](const std::string& command, const json& args = json::object()) {
    auto [code, body] = program.call(command, args, 120);
    return code == 200 ? json::parse(body, nullptr, false) : json();
  };
  const json session = call("start_live_session", {{"request",
                                                    {{"serial", orx::station::test::SimStationRig::kSerial},
                                                     {"primaryStreamId", 1},
                                                     {"primaryProfileIndex", 0},
                                                     {"leftProfileIndex", 1},
                                                     {"rightProfileIndex", 2}}}});
  if (!session.is_string()) {
    state.SkipWithError("the live session did not start");
    return;
  }
  // What the program spends per second with the live session running and the station idle, to set the
  // run's CPU against.
  const double idle_cpu0 = process_cpu_s(program.pid()), idle_t0 = now_s();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double idle_rate = (process_cpu_s(program.pid()) - idle_cpu0) / (now_s() - idle_t0);
  double wall = 0, computing = 0, travel = 0, program_cpu = 0, arm_cpu = 0;
  int runs = 0;
  for (auto _ : state) {
    const double cpu0 = process_cpu_s(program.pid()), arm0 = process_cpu_s(arm.pid()), t0 = now_s();
    const json started = call("station_command", {{"name", "start"}, {"args", json::object()}});
    if (started.value("ok", false) != true) {
      state.SkipWithError(("the run did not start: " + started.dump()).c_str());
      return;
    }
    double computing_since = 0;
    json snap;
    for (;;) {
      snap = call("station_snapshot");
      const std::string s = snap.value("state", "");
      if (s == "COMPUTING" && computing_since == 0) computing_since = now_s();
      if (s == "IDLE" && snap["primary"].value("action", "") != "wait") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double t1 = now_s();
    if (snap["result"].value("ok", false) != true) {
      state.SkipWithError(("the run failed: " + snap["result"].dump()).c_str());
      return;
    }
    wall += t1 - t0;
    computing += computing_since > 0 ? t1 - computing_since : 0;
    program_cpu += process_cpu_s(program.pid()) - cpu0;
    arm_cpu += process_cpu_s(arm.pid()) - arm0;
    std::ifstream manifest_file(fs::path(snap["result"]["run_dir"].get<std::string>()) / "run_manifest.json");
    const json manifest = json::parse(manifest_file, nullptr, false);
    if (manifest.is_object())
      for (const json& pose : manifest["poses"]) travel += pose.value("estimated_move_ms", 0) / 1000.0;
    ++runs;
  }
  const double n = runs > 0 ? runs : 1;
  state.counters["run_wall_s"] = wall / n;
  state.counters["computing_s"] = computing / n;       // COMPUTING on the snapshot, to the run's end
  state.counters["poses_s"] = (wall - computing) / n;  // moves, settle waits, grabs, detections
  state.counters["arm_travel_est_s"] = travel / n;     // the moves' estimated travel, from the manifest
  state.counters["program_cpu_s"] = program_cpu / n;   // dravolune-tool with the simulated camera inside
  state.counters["program_idle_cpu_per_s"] = idle_rate;
  state.counters["arm_process_cpu_s"] = arm_cpu / n;  // orx-servo-sim
}
BENCHMARK(BM_TaughtRunThroughProgram)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
