// The bridge's HTTP transport under slow senders, against the real program (dravolune-tool --no-window on
// the simulated camera): requests per second and p99 latency of small commands from 8 clients, alone and
// while 300 more connections send their request heads at one byte a second, in alternating rounds of the
// same run. The clients keep their connections, or open one for each request (as a page's many loads
// do). Reports the medians over the rounds and their ratios (with / alone).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/program/launched_program.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kLoadClients = 8;
constexpr int kSlowClients = 300;
constexpr int kRounds = 3;
constexpr auto kPhase = std::chrono::seconds(2);

struct Program {
  fs::path dir;
  std::unique_ptr<orx::test::LaunchedProgram> launched;

  Program() {
    char templ[] = "/tmp/orx-bench-XXXXXX";
    dir = ::mkdtemp(templ);
    launched = std::make_unique<orx::test::LaunchedProgram>(
        orx::test::ProgramLaunch{.program = ORX_PROGRAM_PATH, .sim_dir = dir, .home = dir});
  }
  ~Program() {
    launched.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connections that each send a request head one byte a second, never finishing it; a connection the
// program closes (its head took too long) is opened again, so the count stays.
class SlowSenders {
 public:
  SlowSenders(int port, int count) : port_(port), senders_(count) {
    thread_ = std::thread([this] { run(); });
  }
  ~SlowSenders() {
    {
      std::lock_guard<std::mutex> held(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    for (const auto& s : senders_)
      if (s.fd >= 0) ::close(s.fd);
  }
  int reconnects() const { return reconnects_; }

 private:
  struct Sender {
    int fd = -1;
    std::size_t sent = 0;
  };

  void run() {
    const std::string head =
        "GET /ipc/get_device_change_epoch HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nX-Slow: ";
    std::unique_lock<std::mutex> held(mutex_);
    while (!stop_) {
      for (auto& s : senders_) {
        if (s.fd < 0) {
          s.fd = connect_to(port_);
          s.sent = 0;
        }
        const char next = s.sent < head.size() ? head[s.sent] : 'a';
        if (s.fd >= 0 && ::send(s.fd, &next, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
          ++s.sent;
          continue;
        }
        if (s.fd >= 0) {
          ::close(s.fd);
          s.fd = -1;
          ++reconnects_;
        }
      }
      wake_.wait_for(held, std::chrono::seconds(1), [this] { return stop_; });
    }
  }

  int port_;
  std::vector<Sender> senders_;
  std::atomic<int> reconnects_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

struct Load {
  double requests_per_s = 0;
  double p99_ms = 0;
  int failures = 0;
};

// 8 clients asking for the device-change epoch as fast as they are answered, for one phase.
Load measure(const orx::test::LaunchedProgram& program, bool keep_alive) {
  std::vector<std::vector<double>> latencies(kLoadClients);
  std::atomic<int> failures{0};
  const auto end = Clock::now() + kPhase;
  std::vector<std::thread> clients;
  for (int i = 0; i < kLoadClients; ++i) {
    clients.emplace_back([&, i] {
      auto client = program.client();
      client.set_keep_alive(keep_alive);
      // As a browser does: without it the body waits for the head's delayed acknowledgement (40 ms).
      client.set_tcp_nodelay(true);
      while (Clock::now() < end) {
        const auto t0 = Clock::now();
        auto res = client.Post("/ipc/get_device_change_epoch", "{}", "application/json");
        if (!res || res->status != 200) {
          ++failures;
          continue;
        }
        latencies[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    });
  }
  const auto t0 = Clock::now();
  for (auto& c : clients) c.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Load load;
  load.requests_per_s = all.size() / seconds;
  load.p99_ms = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
  load.failures = failures;
  return load;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_BridgeWithSlowSenders(benchmark::State& state) {
  Program program;
  if (program.launched->port() <= 0) {
    state.SkipWithError("the program did not serve");
    return;
  }
  const bool keep_alive = state.range(0) == 1;
  state.SetLabel(keep_alive ? "keep-alive" : "a connection per request");
  for (auto _ : state) {
    std::vector<double> rps_alone, p99_alone, rps_slow, p99_slow;
    int failures = 0, reconnects = 0;
    for (int round = 0; round < kRounds; ++round) {
      const Load alone = measure(*program.launched, keep_alive);
      Load slow;
      {
        SlowSenders senders(program.launched->port(), kSlowClients);
        slow = measure(*program.launched, keep_alive);
        reconnects += senders.reconnects();
      }
      rps_alone.push_back(alone.requests_per_s);
      p99_alone.push_back(alone.p99_ms);
      rps_slow.push_back(slow.requests_per_s);
      p99_slow.push_back(slow.p99_ms);
      failures += alone.failures + slow.failures;
    }
    state.SetIterationTime(2.0 * kRounds * std::chrono::duration<double>(kPhase).count());
    state.counters["rps_alone"] = median(rps_alone);
    state.counters["rps_slow"] = median(rps_slow);
    state.counters["rps_ratio"] = median(rps_slow) / median(rps_alone);
    state.counters["p99_ms_alone"] = median(p99_alone);
    state.counters["p99_ms_slow"] = median(p99_slow);
    state.counters["p99_ratio"] = median(p99_alone) > 0 ? median(p99_slow) / median(p99_alone) : 0;
    state.counters["failures"] = failures;
    std::printf(
        "bridge, %s: %.0f requests/s, p99 %.2f ms alone; %.0f requests/s, p99 %.2f ms with %d slow senders "
        "(medians of %d rounds); ratio %.2f requests/s, %.2f p99; %d failed requests, %d slow reconnects\n",
        keep_alive ? "keep-alive" : "a connection per request", median(rps_alone), median(p99_alone), median(rps_slow),
        median(p99_slow), kSlowClients, kRounds, median(rps_slow) / median(rps_alone),
        median(p99_alone) > 0 ? median(p99_slow) / median(p99_alone) : 0, failures, reconnects);
  }
}

}  // namespace

BENCHMARK(BM_BridgeWithSlowSenders)->Arg(1)->Arg(0)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
