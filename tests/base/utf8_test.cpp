// The one UTF-8 decoder: what counts as valid, how many U+FFFD a broken sequence becomes, and
// Unicode white-space trimming, each against the sequences that trip decoders up.
#include <gtest/gtest.h>

#include <string>

#include "base/utf8.h"

namespace orx::base {
namespace {

// Expected lossy outputs are built by joining this constant, so the number of replacements each
// broken input becomes can be read straight off the expression.
const std::string kR = "\xEF\xBF\xBD";  // U+FFFD

// Two rules show in the expected outputs. Overlong forms, surrogates, values past the top and
// bytes that never lead turn every byte into its own replacement, so the four-byte overlong gives
// four. A prefix that is well formed but cut short gives a single replacement, and the byte after
// it is decoded afresh.
TEST(Utf8, ValidityAndLossyReplacement) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  const Case cases[] = {
      {"empty", "", true, ""},
      {"ascii", "abc", true, "abc"},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true,
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"highest code point", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
      {"lone continuation byte", "a\x80z", false, "a" + kR + "z"},
      {"overlong two bytes", "\xC0\xAF", false, kR + kR},
      {"overlong three bytes", "\xE0\x80\xAF", false, kR + kR + kR},
      {"overlong four bytes", "\xF0\x80\x80\xAF", false, kR + kR + kR + kR},
      {"surrogate", "\xED\xA0\x80", false, kR + kR + kR},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false, kR + kR + kR + kR},
      {"byte that never leads", "\xF5\x80", false, kR + kR},
      {"FF", "\xFF", false, kR},
      // A sequence cut short becomes one replacement, and what follows is read on its own.
      {"truncated three bytes at the end", "a\xE2\x82", false, "a" + kR},
      {"truncated four bytes before text", "\xF0\x9F\x98z", false, kR + "z"},
      {"truncated before a new lead", "\xE2\x82\xC3\xA9", false, kR + "\xC3\xA9"},
      {"lead alone before ascii", "\xC3z", false, kR + "z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
    // The lossy output must itself be valid, so replacement never leaves a broken sequence behind.
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.bytes)));
  }
}

TEST(Utf8, DecodesOneCharacter) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  struct Case {
    std::size_t at;
    char32_t code_point;
    std::size_t size;
  };
  // Offsets 0, 1, 3 and 6 are where each character starts: the sizes 1, 2 and 3 add up as 0+1=1,
  // 1+2=3, 3+3=6.
  for (const auto& c : {Case{0, U'a', 1}, Case{1, 0xE9, 2}, Case{3, 0x20AC, 3}, Case{6, 0x1F600, 4}}) {
    const auto decoded = decode_utf8_at(text, c.at);
    ASSERT_TRUE(decoded) << c.at;
    EXPECT_EQ(decoded->code_point, c.code_point) << c.at;
    EXPECT_EQ(decoded->size, c.size) << c.at;
  }
  // Offset 2 is the second byte of the two-byte character at 1, so it cannot start a character.
  // text.size() is past the last byte.
  EXPECT_FALSE(decode_utf8_at(text, 2));  // inside a sequence
  EXPECT_FALSE(decode_utf8_at(text, text.size()));
  // substr(0, 8) keeps only bytes 6 and 7 of the four-byte character, so its lead asks for more
  // bytes than remain.
  EXPECT_FALSE(decode_utf8_at(text.substr(0, 8), 6));  // cut short by the end of the text
}

// Trimming works on decoded characters. A byte that does not decode ends the trim on that side,
// but an ASCII space after a cut sequence is still removed.
TEST(Utf8, TrimsUnicodeSpace) {
  struct Case {
    const char* name;
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"ascii space", " \t\r\n\v\fA B\n", "A B"},
      {"no-break and ideographic space", "\xC2\xA0\xE3\x80\x80serial\xE2\x80\xAF", "serial"},
      {"next line, en quad, separators", "\xC2\x85\xE2\x80\x80x\xE2\x80\xA8\xE2\x80\xA9", "x"},
      {"ogham and medium math space", "\xE1\x9A\x80x\xE2\x81\x9F", "x"},
      {"zero width space is not white space", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {"only space", " \xC2\xA0 ", ""},
      {"invalid bytes stop the trim", "\xFF x \xFF", "\xFF x \xFF"},
      {"a cut sequence stays, the space after it goes", "x\xE2\x80 ", "x\xE2\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::string(trim_unicode_space(c.text)), c.trimmed);
  }
}

}  // namespace
}  // namespace orx::base
