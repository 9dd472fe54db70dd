// The text helpers and the result type.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "base/exception_text.h"
#include "base/result.h"
#include "base/text.h"

namespace orx::base {
namespace {

TEST(Text, Trim) {
  struct Case {
    std::string_view in, both, left, right;
  };
  for (const Case& c : {
           Case{"  a b \t", "a b", "a b \t", "  a b"},
           Case{"\r\n\v\fx\f\v\n\r", "x", "x\f\v\n\r", "\r\n\v\fx"},
           Case{" \t ", "", "", ""},
           Case{"", "", "", ""},
           Case{"none", "none", "none", "none"},
       }) {
    EXPECT_EQ(trim(c.in), c.both) << c.in;
    EXPECT_EQ(trim_left(c.in), c.left) << c.in;
    EXPECT_EQ(trim_right(c.in), c.right) << c.in;
  }
  // Header white space: spaces and tabs only, a line break stays.
  EXPECT_EQ(trim(" \tbr\n ", " \t"), "br\n");
}

TEST(Text, ExceptionText) {
  auto caught = [](auto thrown) {
    try {
      throw thrown;
    } catch (...) {
      return std::current_exception();
    }
  };
  EXPECT_EQ(exception_text(caught(std::runtime_error("disk full"))), "disk full");
  EXPECT_EQ(exception_text(caught(42)), "unknown panic");
  EXPECT_EQ(exception_text(caught(42), "no text"), "no text");
}

TEST(Text, DebugQuoted) {
  EXPECT_EQ(debug_quoted("plain"), "\"plain\"");
  EXPECT_EQ(debug_quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(debug_quoted(std::string_view("\n\r\t\0", 4)), "\"\\n\\r\\t\\0\"");
  EXPECT_EQ(debug_quoted("\x01\x1b\x7f"), "\"\\u{1}\\u{1b}\\u{7f}\"");
  EXPECT_EQ(debug_quoted("caf\xC3\xA9"), "\"caf\xC3\xA9\"");  // UTF-8 passes through
}

// A text someone sent comes back whole up to the limit, else as its beginning and its length; the cut
// never splits a character.
TEST(Text, EchoesAreBounded) {
  const std::string long_ascii = std::string(64, 'a') + "b";
  // 63 ASCII bytes, then a two-byte character across the 64-byte mark.
  const std::string split_char = std::string(63, 'a') + "\xC3\xA9" + "zz";
  struct Case {
    std::string in;
    std::string plain, quoted, escaped;
  };
  for (const Case& c : {
           Case{"COM7", "COM7", "\"COM7\"", "\"COM7\""},
           Case{std::string(64, 'a'), std::string(64, 'a'), "\"" + std::string(64, 'a') + "\"",
                "\"" + std::string(64, 'a') + "\""},
           Case{long_ascii, std::string(64, 'a') + "... (65 bytes in all)",
                "\"" + std::string(64, 'a') + "\"... (65 bytes in all)",
                "\"" + std::string(64, 'a') + "\"... (65 bytes in all)"},
           Case{split_char, std::string(63, 'a') + "... (67 bytes in all)",
                "\"" + std::string(63, 'a') + "\"... (67 bytes in all)",
                "\"" + std::string(63, 'a') + "\"... (67 bytes in all)"},
           Case{"a\nb", "a\nb", "\"a\nb\"", "\"a\\nb\""},
       }) {
    EXPECT_EQ(echo_plain(c.in), c.plain);
    EXPECT_EQ(echo_in_quotes(c.in), c.quoted);
    EXPECT_EQ(echo_escaped(c.in), c.escaped);
  }
  const std::string path = "/" + std::string(5000, 'p');
  EXPECT_EQ(echo_plain(path, kPathEchoShown), path.substr(0, 4096) + "... (5001 bytes in all)");
  EXPECT_EQ(echo_plain(path.substr(0, 4096), kPathEchoShown), path.substr(0, 4096));
}

TEST(Text, EqualsIgnoringAsciiCase) {
  EXPECT_TRUE(equals_ignoring_ascii_case(".MCAP", ".mcap"));
  EXPECT_TRUE(equals_ignoring_ascii_case("", ""));
  EXPECT_FALSE(equals_ignoring_ascii_case("mcap", "mcap "));
  EXPECT_FALSE(equals_ignoring_ascii_case("[", "{"));                // only letters fold
  EXPECT_FALSE(equals_ignoring_ascii_case("\xC3\xA9", "\xC3\x89"));  // bytes beyond ASCII never fold
}

struct Failure {
  std::string text;
};

Result<int, Failure> half(int n) {
  if (n % 2) return Failure{"odd"};  // an error type that cannot pass for the value converts by itself
  return n / 2;
}

TEST(ResultType, ValueOrError) {
  auto even = half(8);
  ASSERT_TRUE(even.ok());
  EXPECT_EQ(*even, 4);
  auto odd = half(3);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().text, "odd");

  // Where value and error share a type, only fail() or failure() makes an error.
  Result<std::string, std::string> value = std::string("v");
  Result<std::string, std::string> error = fail(std::string("e"));
  EXPECT_TRUE(value.ok());
  EXPECT_EQ(error.error(), "e");
  EXPECT_EQ((Result<std::string, std::string>::failure("f").error()), "f");
  Status<Failure> done = Done{};
  EXPECT_TRUE(done.ok());
}

}  // namespace
}  // namespace orx::base