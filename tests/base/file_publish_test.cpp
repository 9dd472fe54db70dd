// File publication against the real file system: nothing is ever replaced that it must not replace,
// links are never followed, and a failure leaves no half-written file behind.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/file_publish.h"
#include "support/fixtures/scratch_dir.h"

namespace orx::base {
namespace {

namespace fs = std::filesystem;

// Each test gets its own scratch folder; dir_ must stay declared after scratch_, since members
// initialise in declaration order and dir_ reads scratch_'s path.
class Scratch : public ::testing::Test {
 protected:
  fs::path at(const std::string& name) const { return dir_ / name; }
  static std::string text_of(const fs::path& p) { return orx::test::read_file(p); }
  static void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  orx::test::ScratchDir scratch_{"orx-base"};
  fs::path dir_ = scratch_.path();
};

// An existing name is refused with EEXIST, the error carries the path it failed on, and the old
// content is untouched.
TEST_F(Scratch, NewFileRefusesALeftoverAndALink) {
  put(at("taken"), "old");
  auto taken = NewFile::create(at("taken"));
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().code, EEXIST);
  EXPECT_EQ(taken.error().path, at("taken"));
  EXPECT_EQ(text_of(at("taken")), "old");

  // A dangling link would otherwise let the write land wherever the link points.
  fs::create_symlink(at("elsewhere"), at("link"));
  // The link dangles, yet creation is still refused with EEXIST and nothing appears at its target;
  // anything_at must see the link itself, not follow it.
  auto linked = NewFile::create(at("link"));
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().code, EEXIST);
  EXPECT_FALSE(fs::exists(at("elsewhere")));
  EXPECT_TRUE(anything_at(at("link")));
}

TEST_F(Scratch, WriteNewFileWritesFlushesAndRefusesToOverwrite) {
  ASSERT_TRUE(write_new_file(at("a"), "payload").ok());
  EXPECT_EQ(text_of(at("a")), "payload");
  auto again = write_new_file(at("a"), "other");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code, EEXIST);
  EXPECT_EQ(text_of(at("a")), "payload");
}

// A refused rename leaves both files exactly as they were.
TEST_F(Scratch, RenameNoReplaceNeverReplaces) {
  put(at("from"), "new");
  put(at("to"), "someone else's");
  auto refused = rename_no_replace(at("from"), at("to"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, EEXIST);
  EXPECT_EQ(text_of(at("to")), "someone else's");
  EXPECT_EQ(text_of(at("from")), "new");

  // Once the target name is free the rename succeeds, and the source name is gone.
  fs::remove(at("to"));
  ASSERT_TRUE(rename_no_replace(at("from"), at("to")).ok());
  EXPECT_EQ(text_of(at("to")), "new");
  EXPECT_FALSE(fs::exists(at("from")));

  // Folders are published the same way, and an empty folder at the name is not replaced either.
  fs::create_directory(at("staging"));
  fs::create_directory(at("final"));
  // Even an empty folder at the target name blocks the rename.
  EXPECT_FALSE(rename_no_replace(at("staging"), at("final")).ok());
  EXPECT_TRUE(fs::exists(at("staging")));
}

TEST_F(Scratch, ReplaceFileReplacesThroughAUniqueSiblingAndKeepsTheMode) {
  put(at("config"), "old");
  // The requested mode 0640 is applied to the replaced file.
  ASSERT_TRUE(replace_file(at("config"), "new", 0640).ok());
  EXPECT_EQ(text_of(at("config")), "new");
  struct stat st {};
  ASSERT_EQ(::stat(at("config").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // No sibling whose name contains ".tmp-" may remain after a successful replace.
  for (const auto& entry : fs::directory_iterator(dir_))
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();

  std::set<fs::path> names;
  // Fifty calls give fifty distinct names; only the first in sorted order is checked to sit in the
  // same folder.
  for (int i = 0; i < 50; ++i) names.insert(unique_sibling(at("config")));
  EXPECT_EQ(names.size(), 50u);
  EXPECT_EQ(names.begin()->parent_path(), dir_);
}

TEST_F(Scratch, AFailedReplaceNamesThePathAndLeavesTheOldFile) {
  // Root ignores the folder's write bits, so the failure could not be provoked.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  put(at("config"), "old");
  ::chmod(dir_.c_str(), 0555);
  auto failed = replace_file(at("config"), "new", 0644);
  ::chmod(dir_.c_str(), 0755);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, EACCES);
  // The error names the temporary sibling, for example config.tmp-…, not the file being replaced.
  EXPECT_EQ(failed.error().path.parent_path(), dir_);
  EXPECT_NE(failed.error().path.filename().string().find("config.tmp-"), std::string::npos);
  EXPECT_EQ(text_of(at("config")), "old");
  EXPECT_EQ(failed.error().text(), errno_text(EACCES));
  // The text ends with the raw number, 13 being EACCES on Linux.
  EXPECT_NE(errno_text(EACCES).find("(os error 13)"), std::string::npos);
}

}  // namespace
}  // namespace orx::base
