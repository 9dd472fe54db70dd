// The program itself, started with --no-window on the simulated camera and driven over its loopback
// bridge: the printed URL and token file, the security checks, the device-change epoch rising when a
// camera is plugged into ORX_SIM_DIR, the library failing to start, and a clean exit on SIGTERM.
#include <gtest/gtest.h>

#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace {

namespace fs = std::filesystem;

class Program {
public:
  Program(const fs::path& sim_dir, const fs::path& token_file) {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).rfind("ORX_SIM_DIR=", 0) != 0 && std::string_view(*e).rfind("DISPLAY=", 0) != 0)
        env_text.emplace_back(*e);
    env_text.push_back("ORX_SIM_DIR=" + sim_dir.string());
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::string token_arg = token_file.string();
    const char* argv[] = {ORX_PROGRAM_PATH, "--no-window", "--port", "0", "--token-file", token_arg.c_str(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, ORX_PROGRAM_PATH, &actions, nullptr, const_cast<char**>(argv), env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    // The first line is the URL with the token.
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    url_ = line;
    auto colon = line.rfind(':');
    auto slash = line.find('/', colon);
    if (colon != std::string::npos && slash != std::string::npos)
      port_ = std::stoi(line.substr(colon + 1, slash - colon - 1));
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  int stop() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  int port() const { return port_; }
  const std::string& url() const { return url_; }

private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string url_;
};

struct TempDir {
  fs::path path;
  explicit TempDir(const std::string& name) {
    path = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
    fs::remove_all(path);
    fs::create_directories(path / "sim");
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

httplib::Result post(int port, const std::string& command, const httplib::Headers& headers) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(30, 0);
  return cli.Post(("/ipc/" + command).c_str(), headers, "{}", "application/json");
}

TEST(Program, ServesTheEpochAndRaisesItWhenACameraIsPlugged) {
  TempDir dir("orx-program");
  Program program(dir.path / "sim", dir.path / "token");
  ASSERT_GT(program.port(), 0) << "no URL printed: " << program.url();
  auto token = read_text(dir.path / "token");
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(program.url(), "http://127.0.0.1:" + std::to_string(program.port()) + "/?token=" + token);
  httplib::Headers auth{{"Authorization", "Bearer " + token}};

  auto epoch = post(program.port(), "get_device_change_epoch", auth);
  ASSERT_TRUE(epoch);
  EXPECT_EQ(epoch->status, 200);
  EXPECT_EQ(epoch->body, "\"0\"");

  // The security checks hold on the real program too.
  auto no_token = post(program.port(), "get_device_change_epoch", {});
  ASSERT_TRUE(no_token);
  EXPECT_EQ(no_token->status, 401);
  auto foreign_host = post(program.port(), "get_device_change_epoch",
                           {{"Authorization", "Bearer " + token}, {"Host", "attacker.example"}});
  ASSERT_TRUE(foreign_host);
  EXPECT_EQ(foreign_host->status, 403);
  auto foreign_origin = post(program.port(), "get_device_change_epoch",
                             {{"Authorization", "Bearer " + token}, {"Origin", "http://attacker.example"}});
  ASSERT_TRUE(foreign_origin);
  EXPECT_EQ(foreign_origin->status, 403);

  std::ofstream(dir.path / "sim" / "ORX00000000000000AB.toml") << "";
  std::string body;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = post(program.port(), "get_device_change_epoch", auth);
    ASSERT_TRUE(r);
    body = r->body;
    if (body != "\"0\"") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(body, "\"1\"");
  EXPECT_EQ(program.stop(), 0);
}

TEST(Program, StartsAndServesWhenTheLibraryCannotStart) {
  TempDir dir("orx-program-nolib");
  std::ofstream(dir.path / "sim" / ".enumeration-fails") << "";
  Program program(dir.path / "sim", dir.path / "token");
  ASSERT_GT(program.port(), 0);
  auto token = read_text(dir.path / "token");
  auto epoch = post(program.port(), "get_device_change_epoch", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(epoch);
  EXPECT_EQ(epoch->body, "\"0\"");
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
