// The bounded reader and the descriptor owner against the real file system: the bound holds, only
// regular files are read (a FIFO is refused without waiting for a writer), and a descriptor is closed
// exactly once by whoever owns it last.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "base/read_file.h"
#include "base/unique_fd.h"
#include "support/fixtures/scratch_dir.h"

namespace orx::base {
namespace {

namespace fs = std::filesystem;
using Kind = ReadFileError::Kind;

class ReadFile : public ::testing::Test {
 protected:
  fs::path at(const std::string& name) const { return dir_ / name; }
  static void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  orx::test::ScratchDir scratch_{"orx-base-read"};
  fs::path dir_ = scratch_.path();
};

TEST_F(ReadFile, ReadsUpToTheBound) {
  const std::string big(200000, 'x');  // more than one read's buffer
  put(at("big"), big);
  put(at("empty"), "");
  struct Case {
    const char* name;
    std::size_t bound;
    bool ok;
  };
  for (const auto& c : {Case{"bound above", big.size() + 1, true}, Case{"bound equal", big.size(), true},
                        Case{"bound one short", big.size() - 1, false}, Case{"bound zero", 0, false}}) {
    SCOPED_TRACE(c.name);
    auto read = read_file(at("big"), c.bound);
    ASSERT_EQ(read.ok(), c.ok);
    if (c.ok)
      EXPECT_EQ(*read, big);
    else
      EXPECT_EQ(read.error().kind, Kind::too_large);
  }
  auto empty = read_file(at("empty"), 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
}

// Kernel files whose reported size is not their length: procfs reports 0 for a file that holds lines,
// sysfs a whole page for an attribute of a few bytes. Both are read to their end and held to the bound by
// what they hold, not by what stat says.
TEST(ReadFilePseudo, ReadsToTheEndWhateverSizeIsReported) {
  struct Case {
    const char* path;
    std::size_t bound;
  };
  for (const auto& c : {Case{"/proc/version", std::size_t(1) << 20}, Case{"/sys/devices/system/cpu/online", 64}}) {
    SCOPED_TRACE(c.path);
    struct stat st {};
    if (::stat(c.path, &st) != 0) GTEST_SKIP() << c.path << " is not mounted here";
    auto read = read_file(c.path, c.bound);
    ASSERT_TRUE(read.ok()) << int(read.error().kind);
    ASSERT_FALSE(read->empty());
    EXPECT_NE(static_cast<std::uintmax_t>(st.st_size), read->size());
    EXPECT_EQ(read->back(), '\n');
    auto short_bound = read_file(c.path, read->size() - 1);
    ASSERT_FALSE(short_bound.ok());
    EXPECT_EQ(short_bound.error().kind, Kind::too_large);
  }
}

TEST_F(ReadFile, RefusesWhatIsNotARegularFile) {
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  fs::create_directory(at("folder"));
  put(at("target"), "through the link");
  fs::create_symlink(at("target"), at("link"));
  struct Case {
    const char* name;
    fs::path path;
    Kind kind;
    int code;
  };
  // No writer ever opens the FIFO: a reader that waited for one would hang here.
  for (const auto& c :
       {Case{"missing", at("missing"), Kind::cannot_open, ENOENT},
        Case{"folder", at("folder"), Kind::cannot_open, EISDIR}, Case{"fifo", at("fifo"), Kind::not_regular, 0}}) {
    SCOPED_TRACE(c.name);
    auto read = read_file(c.path, 1 << 20);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().kind, c.kind);
    EXPECT_EQ(read.error().code, c.code);
  }
  auto linked = read_file(at("link"), 1 << 20);  // a link to a regular file is read like the file
  ASSERT_TRUE(linked.ok());
  EXPECT_EQ(*linked, "through the link");
}

bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFdTest, ClosesOnceWhoeverOwnsIt) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd first(raw);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.get(), raw);
    UniqueFd third;
    third = std::move(second);
    EXPECT_EQ(third.get(), raw);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));

  // Assigning over an owner closes what it held; release hands the descriptor on unclosed.
  const int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC), b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  UniqueFd holder(a);
  holder = UniqueFd(b);
  EXPECT_FALSE(is_open(a));
  EXPECT_EQ(holder.release(), b);
  EXPECT_FALSE(holder.valid());
  EXPECT_TRUE(is_open(b));
  ::close(b);

  // close() reports, and a second close is a no-op rather than closing a reused number.
  UniqueFd closing(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int number = closing.get();
  EXPECT_EQ(closing.close(), 0);
  EXPECT_FALSE(is_open(number));
  const int reused = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(closing.close(), 0);
  EXPECT_TRUE(is_open(reused));
  ::close(reused);
  EXPECT_EQ(UniqueFd(1000000).close(), EBADF);
}

}  // namespace
}  // namespace orx::base
