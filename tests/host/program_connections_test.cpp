// The program's share of its open files, as a local process without the token meets it: hundreds of
// connections that say nothing, past what the program's limit on open files would hold, take only the
// bridge's share of it, and a request with the token is answered behind them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures/scratch_dir.h"
#include "support/program/launched_program.h"

namespace {

namespace fs = std::filesystem;

constexpr int kOpenFilesLimit = 256;

class SilentConnection {
 public:
  explicit SilentConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~SilentConnection() { ::close(fd_); }
  SilentConnection(const SilentConnection&) = delete;
  SilentConnection& operator=(const SilentConnection&) = delete;
  bool connected() const { return connected_; }

 private:
  int fd_;
  bool connected_ = false;
};

std::size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  std::size_t count = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec))
    ++count;
  return count;
}

TEST(ProgramConnections, SilentConnectionsPastTheLimitLeaveTheProgramItsFiles) {
  orx::test::ScratchDir scratch("orx-budget");
  // The program's limit, soft and hard, set by a shell before it starts.
  orx::test::LaunchedProgram program(orx::test::ProgramLaunch{
      .program = ORX_PROGRAM_PATH,
      .launcher = {"/bin/sh", "-c", "ulimit -n " + std::to_string(kOpenFilesLimit) + " && exec \"$@\"", "sh"},
      .sim_dir = scratch.path(),
      .home = scratch.path()});
  ASSERT_GT(program.port(), 0);
  const std::size_t at_rest = open_descriptors(program.pid());
  // The most descriptors the program holds from the first silent connection until the request is answered.
  std::atomic<bool> answered{false};
  std::size_t most = 0;
  std::thread watch([&] {
    while (!answered) most = std::max(most, open_descriptors(program.pid()));
  });
  std::vector<std::unique_ptr<SilentConnection>> silent;
  for (int i = 0; i < 400; ++i) silent.push_back(std::make_unique<SilentConnection>(program.port()));
  // Accepted after every silent one (the listener's queue is first come, first served).
  const auto [status, body] = program.call("list_station_serial_ports");
  answered = true;
  watch.join();
  EXPECT_EQ(status, 200) << body;
  for (std::size_t i = 0; i < silent.size(); ++i) EXPECT_TRUE(silent[i]->connected()) << i;
  EXPECT_LE(most, at_rest + kOpenFilesLimit / 2 + 1) << "the bridge took more than its share";
  EXPECT_LT(most, static_cast<std::size_t>(kOpenFilesLimit - 64)) << "too few descriptors were left for files";
}

}  // namespace
