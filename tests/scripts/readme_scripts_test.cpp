// The scripts the README names are run as it writes them (`scripts/board-sim.sh DIR`, not through bash),
// so each one has to be a program in a fresh clone: its run bit recorded in git and set in the checkout.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include "support/fixtures/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

const fs::path kSource = ORX_SOURCE_DIR;

std::set<std::string> scripts_named_in(const std::string& text) {
  static const std::regex script(R"(scripts/[A-Za-z0-9._-]+\.sh)");
  std::set<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), script), end; it != end; ++it) out.insert(it->str());
  return out;
}

// `git ls-files -s` of the scripts folder: path -> mode as git records it; none outside a git checkout.
std::optional<std::map<std::string, std::string>> git_modes() {
  const std::string command = "git -C '" + kSource.string() + "' ls-files -s -- scripts 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::map<std::string, std::string> modes;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe)) {
    // "<mode> <object> <stage>\t<path>\n"
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    const auto tab = text.find('\t');
    if (tab == std::string::npos) continue;
    modes[text.substr(tab + 1)] = text.substr(0, text.find(' '));
  }
  if (::pclose(pipe) != 0) return std::nullopt;
  return modes;
}

TEST(ReadmeScripts, EveryScriptTheReadmeNamesIsAProgramInGitAndOnDisk) {
  const auto named = scripts_named_in(orx::test::read_file(kSource / "README.md"));
  ASSERT_FALSE(named.empty()) << "the README names no script";
  const auto modes = git_modes();
  for (const auto& script : named) {
    SCOPED_TRACE(script);
    struct stat st {};
    ASSERT_EQ(::stat((kSource / script).c_str(), &st), 0) << "the README names a script that does not exist";
    EXPECT_TRUE(st.st_mode & S_IXUSR) << "not executable in this checkout";
    if (modes) {
      ASSERT_EQ(modes->count(script), 1u) << "not in git";
      EXPECT_EQ(modes->at(script), "100755") << "committed without its run bit";
    }
  }
}

}  // namespace
