// The bridge under clients that would take the program's files or its workers, against the real program
// (dravolune-tool --no-window on the simulated camera) with its limit on open files set before it starts:
//   idle flood: 1024 open files (soft and hard), 3,000 connections without the token that say nothing,
//     all replaced every 6 s; a real request (a new connection with the token) every 200 ms;
//   slow bodies: 260 token holders sending their bodies at one byte a second; the same real requests;
//   connections' memory: 20,000 open files, the program's RSS at rest, holding 10,000 silent
//     connections, and once they have gone.
// Reports the real requests' median and maximum latency and how many got no answer within 10 s. With
// ORX_BASELINE_PROGRAM naming another build of the program, each case runs against it first, in the same
// run, and the ratios (this build / baseline) are printed.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/program/launched_program.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFloodConnections = 3000;
constexpr auto kFloodRenewal = std::chrono::seconds(6);
constexpr auto kFloodPhase = std::chrono::seconds(20);
constexpr int kSlowBodies = 260;
constexpr auto kSlowPhase = std::chrono::seconds(10);
constexpr int kMemoryConnections = 10000;
constexpr auto kProbeEvery = std::chrono::milliseconds(200);
constexpr int kProbeTimeoutS = 10;

struct Program {
  fs::path dir;
  std::unique_ptr<orx::test::LaunchedProgram> launched;

  Program(const std::string& path, int open_files) {
    char templ[] = "/tmp/orx-bench-XXXXXX";
    dir = ::mkdtemp(templ);
    launched = std::make_unique<orx::test::LaunchedProgram>(
        orx::test::ProgramLaunch{.program = path, .sim_dir = dir, .home = dir, .open_files = open_files});
  }
  ~Program() {
    launched.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  int port() const { return launched->port(); }
};

// The programs to measure: the baseline (when named) first, then this build.
std::vector<std::pair<std::string, std::string>> programs() {
  std::vector<std::pair<std::string, std::string>> list;
  if (const char* baseline = std::getenv("ORX_BASELINE_PROGRAM"); baseline && *baseline)
    list.emplace_back("baseline", baseline);
  list.emplace_back("this build", ORX_PROGRAM_PATH);
  return list;
}

// Connects without waiting for the handshake: a full accept queue must not hold up the flood.
int connect_without_waiting(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A background loop, woken every `period` (and at once when stopped), that runs `step` until stopped.
class Every {
 public:
  Every(std::chrono::milliseconds period, std::function<void()> step) : period_(period), step_(std::move(step)) {
    thread_ = std::thread([this] {
      std::unique_lock<std::mutex> held(mutex_);
      while (!stop_) {
        held.unlock();
        step_();
        held.lock();
        wake_.wait_for(held, period_, [this] { return stop_; });
      }
    });
  }
  ~Every() {
    {
      std::lock_guard<std::mutex> held(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  std::chrono::milliseconds period_;
  std::function<void()> step_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// Connections without the token that never send a byte, all replaced every period.
class IdleFlood {
 public:
  IdleFlood(int port, int count) : fds_(count, -1) {
    renew_ =
        std::make_unique<Every>(std::chrono::duration_cast<std::chrono::milliseconds>(kFloodRenewal), [this, port] {
          for (int& fd : fds_) {
            if (fd >= 0) ::close(fd);
            fd = connect_without_waiting(port);
          }
        });
  }
  ~IdleFlood() {
    renew_.reset();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }

 private:
  std::vector<int> fds_;
  std::unique_ptr<Every> renew_;
};

// Token holders whose POST bodies come one byte a second.
class SlowBodies {
 public:
  SlowBodies(const orx::test::LaunchedProgram& program, int count) {
    const std::string head =
        "POST /ipc/get_device_change_epoch HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(program.port()) +
        "\r\nAuthorization: Bearer " + program.token() + "\r\nContent-Length: 100\r\n\r\n";
    for (int i = 0; i < count; ++i) {
      const int fd = connect_without_waiting(program.port());
      if (fd < 0) continue;
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      // Blocking sends with a bound: the head goes once the handshake is done.
      timeval limit{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      fds_.push_back(fd);
      pending_.push_back(head);
    }
    trickle_ = std::make_unique<Every>(std::chrono::milliseconds(1000), [this] {
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        std::string& left = pending_[i];
        const std::size_t n = left.empty() ? 1 : left.size();
        if (::send(fds_[i], left.empty() ? "{" : left.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT) > 0) left.clear();
      }
    });
  }
  ~SlowBodies() {
    trickle_.reset();
    for (int fd : fds_) ::close(fd);
  }

 private:
  std::vector<int> fds_;
  std::vector<std::string> pending_;
  std::unique_ptr<Every> trickle_;
};

struct Latencies {
  std::vector<double> ms;
  int unanswered = 0;
  double median() const { return ms.empty() ? 0 : ms[ms.size() / 2]; }
  double max() const { return ms.empty() ? 0 : ms.back(); }
};

// A real request every kProbeEvery for `phase`, each on a new connection with the token (as a page's
// loads are), each waited for up to kProbeTimeoutS; the probes overlap when one is slow.
Latencies probe(const orx::test::LaunchedProgram& program, std::chrono::seconds phase) {
  std::mutex mutex;
  Latencies result;
  std::vector<std::thread> probes;
  const auto end = Clock::now() + phase;
  for (auto next = Clock::now(); next < end; next += kProbeEvery) {
    std::this_thread::sleep_until(next);
    probes.emplace_back([&] {
      auto client = program.client();
      client.set_keep_alive(false);
      client.set_connection_timeout(kProbeTimeoutS);
      client.set_read_timeout(kProbeTimeoutS);
      const auto t0 = Clock::now();
      auto res = client.Post("/ipc/get_device_change_epoch", "{}", "application/json");
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      std::lock_guard<std::mutex> held(mutex);
      if (res && res->status == 200)
        result.ms.push_back(ms);
      else
        ++result.unanswered;
    });
  }
  for (auto& t : probes) t.join();
  std::sort(result.ms.begin(), result.ms.end());
  return result;
}

double rss_mb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// The bench itself holds thousands of sockets.
void raise_own_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void report(benchmark::State& state, const char* scenario, std::vector<std::pair<std::string, Latencies>>& runs,
            const std::string& extra) {
  for (auto& [name, l] : runs) {
    std::printf("%s, %s: real requests median %.1f ms, max %.1f ms, %zu answered, %d unanswered within %d s%s\n",
                scenario, name.c_str(), l.median(), l.max(), l.ms.size(), l.unanswered, kProbeTimeoutS, extra.c_str());
  }
  const Latencies& now = runs.back().second;
  state.counters["median_ms"] = now.median();
  state.counters["max_ms"] = now.max();
  state.counters["unanswered"] = now.unanswered;
  if (runs.size() == 2 && runs[0].second.median() > 0) {
    const Latencies& before = runs[0].second;
    state.counters["median_ratio"] = now.median() / before.median();
    std::printf("%s: this build / baseline: median %.3f, max %.3f\n", scenario, now.median() / before.median(),
                before.max() > 0 ? now.max() / before.max() : 0.0);
  }
}

void BM_IdleFlood(benchmark::State& state) {
  raise_own_limit();
  for (auto _ : state) {
    std::vector<std::pair<std::string, Latencies>> runs;
    std::string extra;
    for (const auto& [name, path] : programs()) {
      Program program(path, 1024);
      if (program.port() <= 0) return state.SkipWithError("the program did not serve");
      Latencies l;
      std::size_t most_fds = 0;
      {
        IdleFlood flood(program.port(), kFloodConnections);
        Every watch(std::chrono::milliseconds(500),
                    [&] { most_fds = std::max(most_fds, orx::test::open_descriptors(program.launched->pid())); });
        l = probe(*program.launched, kFloodPhase);
      }
      extra += ", " + name + ": at most " + std::to_string(most_fds) + " descriptors of 1024";
      runs.emplace_back(name, std::move(l));
    }
    state.SetIterationTime(std::chrono::duration<double>(kFloodPhase).count() * runs.size());
    report(state, "idle flood (3,000 silent connections, renewed every 6 s, 1024 open files)", runs, "");
    std::printf("idle flood%s\n", extra.c_str());
  }
}

void BM_SlowBodies(benchmark::State& state) {
  raise_own_limit();
  for (auto _ : state) {
    std::vector<std::pair<std::string, Latencies>> runs;
    for (const auto& [name, path] : programs()) {
      Program program(path, 4096);
      if (program.port() <= 0) return state.SkipWithError("the program did not serve");
      SlowBodies slow(*program.launched, kSlowBodies);
      // The bodies' heads are in before the first real request.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      runs.emplace_back(name, probe(*program.launched, kSlowPhase));
    }
    state.SetIterationTime(std::chrono::duration<double>(kSlowPhase).count() * runs.size());
    report(state, "slow bodies (260 token holders, 1 byte/s)", runs, "");
  }
}

void BM_ConnectionsMemory(benchmark::State& state) {
  raise_own_limit();
  for (auto _ : state) {
    for (const auto& [name, path] : programs()) {
      Program program(path, 20000);
      if (program.port() <= 0) return state.SkipWithError("the program did not serve");
      const pid_t pid = program.launched->pid();
      // Warmed by a few requests first, as a page would have.
      probe(*program.launched, std::chrono::seconds(1));
      const double at_rest = rss_mb(pid);
      std::vector<int> fds;
      for (int i = 0; i < kMemoryConnections; ++i) fds.push_back(connect_without_waiting(program.port()));
      // Until every one is accepted (or 20 s have passed).
      for (int i = 0; i < 200 && orx::test::open_descriptors(pid) < static_cast<std::size_t>(kMemoryConnections); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const double holding = rss_mb(pid);
      const std::size_t descriptors = orx::test::open_descriptors(pid);
      for (int fd : fds)
        if (fd >= 0) ::close(fd);
      // The program closes its side at once (it sees the end); a request after that has seen them go.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      probe(*program.launched, std::chrono::seconds(1));
      const double after = rss_mb(pid);
      std::printf(
          "connections' memory, %s: RSS %.1f MB at rest, %.1f MB holding %d silent connections (%zu "
          "descriptors), %.1f MB after they closed; %.1f KB a connection\n",
          name.c_str(), at_rest, holding, kMemoryConnections, descriptors, after,
          (holding - at_rest) * 1024.0 / kMemoryConnections);
      state.counters["rss_mb_" + std::string(name == "baseline" ? "baseline_" : "") + "holding"] = holding;
      state.counters["rss_mb_" + std::string(name == "baseline" ? "baseline_" : "") + "after"] = after;
    }
    state.SetIterationTime(1);
  }
}

}  // namespace

BENCHMARK(BM_IdleFlood)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SlowBodies)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectionsMemory)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
