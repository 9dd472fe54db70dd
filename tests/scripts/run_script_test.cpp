// scripts/run.sh, the README's first command, builds only what it starts (the program, and the arm
// simulator for --sim-station), never the tests, and through the compiler cache as scripts/test.sh does.
// The script runs in a copy of the scripts folder with cmake, ccache, the set-up and the started programs
// replaced by stand-ins that note how they were called; what the named targets would build is read from
// this build's own ninja files.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/fixtures/scratch_dir.h"
#include "support/program/child_process.h"

namespace {

namespace fs = std::filesystem;

const fs::path kSource = ORX_SOURCE_DIR;

void write_program(const fs::path& p, const std::string& text) {
  orx::test::write_file(p, text);
  fs::permissions(p, fs::perms::owner_all);
}

// A copy of the repository's scripts beside stand-ins; each stand-in appends one line to `log`.
struct StandInClone {
  orx::test::ScratchDir dir{"orx-run-script"};
  fs::path root = dir.path() / "clone";
  fs::path shims = dir.path() / "bin";
  fs::path log = dir.path() / "calls.log";

  StandInClone() {
    fs::create_directories(root / "scripts");
    for (const auto& entry : fs::directory_iterator(kSource / "scripts"))
      if (entry.is_regular_file())
        fs::copy_file(entry.path(), root / "scripts" / entry.path().filename(), fs::copy_options::copy_symlinks);
    const std::string note = "printf '%s\\n' \"$*\" >>'" + log.string() + "'\n";
    write_program(root / "scripts" / "install-deps.sh", "#!/bin/sh\nset -- install-deps \"$@\"\n" + note);
    write_program(root / "scripts" / "sim-station.sh", "#!/bin/sh\nset -- sim-station \"$@\"\n" + note);
    write_program(root / "build" / "dravolune-tool", "#!/bin/sh\nset -- program \"$@\"\n" + note);
    write_program(shims / "cmake",
                  "#!/bin/sh\nset -- cmake \"CCACHE_BASEDIR=${CCACHE_BASEDIR-(unset)}\" "
                  "\"CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR-(unset)}\" \"$@\"\n" +
                      note);
    // A cache without a base folder of its own, whatever the machine's configuration says.
    write_program(shims / "ccache", "#!/bin/sh\nexit 0\n");
  }

  // scripts/run.sh with `args`, run as the README shows it: its exit status.
  int run(const std::vector<std::string>& args) const {
    orx::test::ChildSpawn spawn;
    spawn.argv = {(root / "scripts" / "run.sh").string()};
    spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
    spawn.cwd = root;
    spawn.drop_env = {"CCACHE_"};
    spawn.env = {"PATH=" + shims.string() + ":" + std::getenv("PATH")};
    orx::test::ChildProcess script(spawn);
    while (script.read_line()) {}
    return orx::test::exit_status(script.stop(0));
  }

  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream in(orx::test::read_file(log));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The targets of the `cmake --build` call among `calls`, "all" when it names none.
std::set<std::string> built_targets(const std::vector<std::string>& calls) {
  for (const auto& call : calls) {
    const auto w = words(call);
    if (w.size() < 4 || w[0] != "cmake" || w[3] != "--build") continue;
    std::set<std::string> targets;
    for (std::size_t i = 4; i < w.size(); ++i) {
      if (w[i] != "--target" && w[i] != "-t") continue;
      for (++i; i < w.size() && w[i].rfind("-", 0) != 0; ++i) targets.insert(w[i]);
      --i;
    }
    if (targets.empty()) targets.insert("all");
    return targets;
  }
  return {};
}

// What building `targets` in this build runs, command by command (ninja's own list; nothing is built).
std::vector<std::string> build_commands(const std::set<std::string>& targets) {
  std::ostringstream line;
  line << "'" << ORX_MAKE_PROGRAM << "' -C '" << ORX_BINARY_DIR << "' -t commands";
  for (const auto& t : targets) line << " '" << t << "'";
  const std::string command = line.str();
  std::vector<std::string> out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  std::string text;
  char chunk[65536];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, n);
  if (::pclose(pipe) != 0) return {};
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(RunScript, BuildsOnlyWhatItStartsThroughTheCompilerCache) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::set<std::string> targets;
    std::string started;
  };
  const Case cases[] = {
      {"the program", {"--port", "0"}, {"dravolune-tool"}, "program --port 0"},
      {"the simulated station",
       {"--sim-station", "--no-window"},
       {"dravolune-tool", "orx-servo-sim"},
       "sim-station -- build/dravolune-tool --no-window"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StandInClone clone;
    ASSERT_EQ(clone.run(c.args), 0);
    const auto calls = clone.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), c.started);
    EXPECT_EQ(built_targets(calls), c.targets);
    for (const auto& call : calls) {
      if (call.rfind("cmake ", 0) != 0) continue;
      const auto w = words(call);
      EXPECT_EQ(w[1], "CCACHE_BASEDIR=" + clone.root.string()) << call;
      EXPECT_EQ(w[2], "CCACHE_NOHASHDIR=1") << call;
    }

    if (std::string(ORX_GENERATOR) != "Ninja") continue;
    const auto commands = build_commands(built_targets(calls));
    ASSERT_FALSE(commands.empty()) << "ninja listed nothing to build";
    std::vector<std::string> tests;
    for (const auto& command : commands)
      if (command.find("gtest") != std::string::npos || command.find("libbenchmark") != std::string::npos)
        tests.push_back(command.substr(command.rfind(" -o ") == std::string::npos ? 0 : command.rfind(" -o ")));
    EXPECT_TRUE(tests.empty()) << tests.size() << " of its " << commands.size()
                               << " build steps make tests or benchmarks, e.g." << tests.front().substr(0, 200);
  }
}

}  // namespace
