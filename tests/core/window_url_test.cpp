// The program with its window (on an Xvfb display of the test's own) still prints the URL with its
// token, so the recording preview opens in a browser as the README says: the URL once for the cookie,
// then /mcap.html; without the cookie the page stays refused.
#include <gtest/gtest.h>

#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "support/fixtures/scratch_dir.h"
#include "support/program/child_process.h"
#include "support/program/launched_program.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Start-up and the page load take a few seconds; the bound only ends a test whose program never says so.
constexpr seconds kStartBound{120};

TEST(WindowUrl, TheWindowsUserCanOpenTheRecordingPreview) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
  orx::test::ScratchDir dir("orx-window-url");
  fs::create_directories(dir.path() / "sim");
  fs::create_directories(dir.path() / "home");

  // Xvfb picks a free display and writes its number on standard output.
  orx::test::ChildProcess xvfb(
      {.argv = {"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1600x1000x24"},
       .capture_stderr = true});
  const auto display = xvfb.read_line(kStartBound);
  ASSERT_TRUE(display && !display->empty()) << "Xvfb reported no display";

  // Standard error joins standard output, so the window's own lines are read in order with the URL.
  orx::test::ChildSpawn spawn;
  spawn.argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", ORX_PROGRAM_PATH, "--port", "0"};
  spawn.cwd = dir.path();
  spawn.drop_env = {"ORX_SIM_DIR=", "DISPLAY=", "WAYLAND_DISPLAY=", "VELNOR_", "HOME=", "XDG_"};
  spawn.env = {"DISPLAY=:" + *display, "ORX_SIM_DIR=" + (dir.path() / "sim").string(),
               "HOME=" + (dir.path() / "home").string()};
  orx::test::ChildProcess program(spawn);
  std::optional<orx::test::ProgramUrl> url;
  std::string seen;
  while (!url) {
    const auto line = program.read_line(kStartBound);
    if (!line) break;
    seen += *line + "\n";
    url = orx::test::parse_program_url(*line);
  }
  ASSERT_TRUE(url) << "no URL with its token printed; the program said:\n" << seen;

  httplib::Client client("127.0.0.1", url->port);
  client.set_read_timeout(30, 0);
  auto refused = client.Get("/mcap.html");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  // The printed URL, opened once, leaves the token's cookie.
  auto opened = client.Get("/?token=" + url->token);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status, 303);
  const std::string cookie = opened->get_header_value("Set-Cookie");
  ASSERT_EQ(cookie.rfind("orx_token=" + url->token + ";", 0), 0u) << cookie;
  auto preview = client.Get("/mcap.html", {{"Cookie", "orx_token=" + url->token}});
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->status, 200);
  EXPECT_NE(preview->body.find("<title>Vorn MCAP Preview</title>"), std::string::npos);

  // All of this with the window up: its page loads from the same address.
  bool loaded = false;
  while (!loaded) {
    const auto line = program.read_line(kStartBound);
    if (!line) break;
    seen += *line + "\n";
    loaded = line->rfind("[window] loaded http://127.0.0.1:" + std::to_string(url->port) + "/", 0) == 0;
  }
  EXPECT_TRUE(loaded) << "the window did not load its page; the program said:\n" << seen;
  EXPECT_EQ(orx::test::exit_status(program.stop()), 0);
  xvfb.stop();
}

}  // namespace
