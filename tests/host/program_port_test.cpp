// The program's --port as a user meets it on the console: a port that another process holds is not an
// error (the program serves on a free one), but the console says so, naming both ports, so that whoever
// opens the asked-for port knows where to look instead.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "support/fixtures/scratch_dir.h"
#include "support/program/child_process.h"
#include "support/program/launched_program.h"

namespace {

// A listening socket on a free loopback port, held for the test's life.
class HeldPort {
 public:
  HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
  }
  ~HeldPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

struct PortCase {
  const char* name;
  bool taken;  // the asked-for port is held by another process; else --port 0 (any free port)
  bool notice;
};

class ProgramPort : public ::testing::TestWithParam<PortCase> {};

TEST_P(ProgramPort, TheConsoleSaysWhenTheAskedForPortWasTaken) {
  const PortCase& c = GetParam();
  HeldPort held;
  ASSERT_GT(held.port(), 0);
  const int asked = c.taken ? held.port() : 0;
  orx::test::ScratchDir scratch("orx-port");
  orx::test::ChildSpawn spawn;
  spawn.argv = {ORX_PROGRAM_PATH, "--no-window", "--port", std::to_string(asked)};
  spawn.drop_env = {"ORX_SIM_DIR=", "DISPLAY=", "WAYLAND_DISPLAY=", "VELNOR_", "HOME=", "XDG_"};
  spawn.env = {"ORX_SIM_DIR=" + scratch.path().string(), "HOME=" + scratch.path().string()};
  spawn.capture_stderr = true;
  orx::test::ChildProcess program(spawn);
  const std::string url = program.read_line().value_or("");
  const auto served = orx::test::parse_program_url(url);
  const int status = orx::test::exit_status(program.stop(SIGTERM));
  const std::string console = program.read_error();
  ASSERT_TRUE(served) << url << console;
  EXPECT_EQ(status, 0) << console;
  EXPECT_NE(served->port, held.port());
  const std::string notice = "127.0.0.1 port " + std::to_string(asked) + " is taken: serving on port " +
                             std::to_string(served->port) + " instead\n";
  EXPECT_EQ(console.find(notice) != std::string::npos, c.notice) << console;
  EXPECT_EQ(console.find(" is taken") != std::string::npos, c.notice) << console;
}

INSTANTIATE_TEST_SUITE_P(Cases, ProgramPort,
                         ::testing::Values(PortCase{"taken", true, true}, PortCase{"any_free_port", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
