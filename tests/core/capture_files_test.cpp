// Capture file names (shape, process id, the shared counter) and the default capture folder under a
// scratch home.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/capture_files.h"
#include "support/fixtures/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using orx::test::ScratchDir;

TEST(CaptureNames, CounterAndShape) {
  const std::string a = orx::core::capture_file_name("snapshot");
  const std::string b = orx::core::capture_file_name("snapshot");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind("dravolune-q218-snapshot-", 0), 0u);
  // dravolune-q218-snapshot-YYYYMMDD-HHMMSS-mmm-<pid>-<n>
  const std::string rest = a.substr(std::string("dravolune-q218-snapshot-").size());
  ASSERT_GE(rest.size(), 20u);
  EXPECT_EQ(rest[8], '-');
  EXPECT_EQ(rest[15], '-');
  EXPECT_EQ(rest[19], '-');
  const std::string pid = "-" + std::to_string(::getpid()) + "-";
  EXPECT_NE(rest.find(pid), std::string::npos);
  const auto tail_a = std::stoull(a.substr(a.rfind('-') + 1));
  const auto tail_b = std::stoull(b.substr(b.rfind('-') + 1));
  EXPECT_EQ(tail_b, tail_a + 1);
}

// The default capture folder with HOME at `home` and no user-dirs file.
orx::base::Result<fs::path, std::string> capture_folder_under(const fs::path& home) {
  const char* old_home = std::getenv("HOME");
  const char* old_config = std::getenv("XDG_CONFIG_HOME");
  const std::string saved_home = old_home ? old_home : "", saved_config = old_config ? old_config : "";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  auto folder = orx::core::default_capture_folder();
  old_home ? ::setenv("HOME", saved_home.c_str(), 1) : ::unsetenv("HOME");
  old_config ? ::setenv("XDG_CONFIG_HOME", saved_config.c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
  return folder;
}

TEST(CaptureNames, DefaultFolderUnderHome) {
  ScratchDir dir;
  const auto folder = capture_folder_under(dir.path());
  ASSERT_TRUE(folder.ok()) << folder.error();
  EXPECT_EQ(folder.value(), dir.path() / "Downloads");
  EXPECT_TRUE(fs::is_directory(dir.path() / "Downloads"));

  // A folder that cannot be made is an error text, never taken for a path (text converts to one).
  const fs::path file_home = dir.path() / "plain-file";
  std::ofstream(file_home) << "x";
  const auto refused = capture_folder_under(file_home);
  ASSERT_FALSE(refused.ok()) << refused.value();
  EXPECT_EQ(refused.error(), "cannot create " + (file_home / "Downloads").string() + ": Not a directory");
}

}  // namespace
