// The README's one line for an unattended calibration and upload, run by a fresh shell in a checkout whose
// programs are built: the simulated station, the board on the camera's USB link, the program with the
// mode on, and exit 0 once the board runs the new package. The checkout is a scratch copy of the scripts
// with the built programs in its build folder (the arm fast-forwarded there, as the suite cannot wait for
// a real arm's pace), so the run folders land in the copy, not in this source tree.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/fixtures/scratch_dir.h"
#include "support/program/child_process.h"

namespace {

namespace fs = std::filesystem;

const fs::path kSource = ORX_SOURCE_DIR;

// The README's code line that runs the unattended mode on the simulated station with its board.
std::optional<std::string> readme_unattended_line() {
  std::istringstream readme(orx::test::read_file(kSource / "README.md"));
  for (std::string line; std::getline(readme, line);) {
    if (line.find("VELNOR_CORVEL_AUTORUN=1 ") == std::string::npos) continue;
    if (line.find("scripts/sim-station.sh --board") == std::string::npos) continue;
    if (line.rfind("    ", 0) != 0) continue;  // a code line, not prose
    return line.substr(line.find_first_not_of(' '));
  }
  return std::nullopt;
}

void write_program(const orx::test::ScratchDir& dir, const std::string& name, const std::string& text) {
  const fs::path p = dir.write(name, text);
  ::chmod(p.c_str(), 0755);
}

TEST(ReadmeUnattended, TheReadmeLineCalibratesUploadsAndExitsZero) {
  const auto line = readme_unattended_line();
  ASSERT_TRUE(line) << "the README has no unattended line with the simulated board";

  orx::test::ScratchDir tmp("orx-readme");
  const fs::path repo = tmp.path() / "repo";
  fs::create_directories(repo / "scripts");
  for (const char* name : {"sim-station.sh", "board-sim.sh", "config.trovik.toml"})
    fs::copy_file(kSource / "scripts" / name, repo / "scripts" / name);
  tmp.write("repo/build/build.ninja", "");
  write_program(tmp, "repo/build/orx-servo-sim",
                std::string("#!/bin/sh\nexec '") + ORX_SERVO_SIM_PATH + "' --time-scale 0.05 \"$@\"\n");
  fs::create_symlink(ORX_PROGRAM_PATH, repo / "build/dravolune-tool");
  // The programs are built: bringing them up to date does nothing.
  write_program(tmp, "bin/cmake", "#!/bin/sh\nexit 0\n");
  fs::create_directories(tmp.path() / "home");
  fs::create_directories(tmp.path() / "tmp");

  orx::test::ChildSpawn spawn;
  spawn.argv = {"/bin/bash", "-c", *line};
  spawn.cwd = repo;
  spawn.drop_env = {"ORX_SIM_DIR=", "VELNOR_", "DISPLAY=", "WAYLAND_DISPLAY=", "HOME=", "XDG_", "TMPDIR="};
  spawn.env = {"PATH=" + (tmp.path() / "bin").string() + ":" + ::getenv("PATH"),
               "HOME=" + (tmp.path() / "home").string(), "TMPDIR=" + (tmp.path() / "tmp").string(),
               // A hang guard only: a run that stalls ends with its own exit code instead of the suite's time-out.
               "VELNOR_CORVEL_AUTORUN_TIMEOUT_S=600"};
  spawn.capture_stderr = true;
  orx::test::ChildProcess shell(spawn);
  std::vector<std::string> lines;
  while (auto out = shell.read_line()) lines.push_back(*out);
  const int status = orx::test::exit_status(shell.stop(0));
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  all += shell.read_error();
  ASSERT_EQ(status, 0) << *line << "\n" << all;

  std::optional<std::string> summary;
  for (const auto& l : lines)
    if (l.starts_with("[autorun] summary: ")) summary = l;
  ASSERT_TRUE(summary) << all;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(*summary, m, std::regex(R"(.* run dir=(.+) package dir=(.+) upload=done)"))) << all;
  // The example configuration's runs land beside its folder, in the checkout.
  EXPECT_EQ(fs::path(m[1].str()).parent_path(), repo / "out/station");
  EXPECT_TRUE(fs::exists(fs::path(m[2].str()) / "stereo_calib.ini")) << all;
  // The station, its board and the bus folder are gone again.
  EXPECT_TRUE(fs::is_empty(tmp.path() / "tmp")) << all;
}

}  // namespace
