// The program's share of its open files, as a local process without the token meets it: hundreds of
// connections that say nothing, past what the program's limit on open files would hold, take only the
// bridge's share of it, and a request with the token is answered behind them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures/scratch_dir.h"
#include "raw_http_client.h"
#include "support/program/launched_program.h"

namespace {

constexpr int kOpenFilesLimit = 256;

TEST(ProgramConnections, SilentConnectionsPastTheLimitLeaveTheProgramItsFiles) {
  orx::test::ScratchDir scratch("orx-budget");
  // The program's limit, soft and hard, set by a shell before it starts.
  orx::test::LaunchedProgram program(orx::test::ProgramLaunch{
      .program = ORX_PROGRAM_PATH, .sim_dir = scratch.path(), .home = scratch.path(), .open_files = kOpenFilesLimit});
  ASSERT_GT(program.port(), 0);
  const std::size_t at_rest = orx::test::open_descriptors(program.pid());
  // The most descriptors the program holds from the first silent connection until the request is answered.
  std::atomic<bool> answered{false};
  std::size_t most = 0;
  std::thread watch([&] {
    while (!answered) most = std::max(most, orx::test::open_descriptors(program.pid()));
  });
  std::vector<std::unique_ptr<orx::host::test::RawClient>> silent;
  for (int i = 0; i < 400; ++i) silent.push_back(std::make_unique<orx::host::test::RawClient>(program.port()));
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
