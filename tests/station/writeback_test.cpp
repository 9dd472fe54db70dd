// Line-based write-back of the station configuration on real files: formatting kept, backups
// written, invalid or misplaced edits refused with the file untouched, and cell-edit parsing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "station/config/config_cell_edit.h"
#include "station/config/config_line_edits.h"
#include "station/config/config_writeback.h"
#include "station/station_test_util.h"

namespace orx::station {
namespace {

using test::read_file;
using test::ScratchDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A case table's expected kind of configuration error.
using KindCheck = bool (*)(const ConfigError&);
// Turns a ConfigError alternative into a plain function, so case tables can store the expected
// kind as a KindCheck pointer.
template <class Kind>
bool kind_is(const ConfigError& e) {
  return e.is<Kind>();
}

// The six counts written by every write_pose_key case. They are distinct so that a misordered
// write would show.
const Counts6 kNew{1, 2, 3, 4, 5, 6};

// Puts the given movement text between the carried settings and a trailing [calibration] table.
// The default calibration is removed from its usual place and appended last, so a movement block
// always ends at a table. tail replaces that table when it is given.
std::string text_with(const std::string& movements, const std::string& tail = "") {
  test::ConfigText c;
  c.set("trajectory_ramp_s", "nan");  // a carried setting that equals nothing, itself included
  c.movements = movements;
  c.calibration.reset();
  std::string calibration = "[calibration]\n" + *test::ConfigText{}.calibration;
  return c.str() + (tail.empty() ? calibration : tail);
}

// write_pose_key works on text only and returns the new file contents. Each case checks line
// endings, placement, indentation and group matching byte for byte.
TEST(WritePoseKey, KeepsTheFileAsWritten) {
  struct Case {
    const char* what;
    std::string text;
    std::string pose;
    std::string expect;
  };
  const Case cases[] = {
      {"CRLF kept on a replaced line", "[[movements]]\r\nname = \"g\"\r\ncenter = [9, 9, 9, 9, 9, 9]\r\n", "center",
       "[[movements]]\r\nname = \"g\"\r\ncenter = [1, 2, 3, 4, 5, 6]\r\n"},
      {"inserted line ends with a bare line feed", "[[movements]]\r\nname = \"g\"\r\ncenter = [9, 9, 9, 9, 9, 9]\r\n",
       "up", "[[movements]]\r\nname = \"g\"\r\ncenter = [9, 9, 9, 9, 9, 9]\r\nup = [1, 2, 3, 4, 5, 6]\n"},
      {"new key after the last key, before trailing blanks and comments",
       "[[movements]]\nname = \"g\"\ncenter = [9, 9, 9, 9, 9, 9]\n\n# next group\n\n[[movements]]\nname = \"h\"\n",
       "p1",
       "[[movements]]\nname = \"g\"\ncenter = [9, 9, 9, 9, 9, 9]\np1 = [1, 2, 3, 4, 5, 6]\n\n# next "
       "group\n\n[[movements]]\n"
       "name = \"h\"\n"},
      {"indentation kept, trailing comment dropped",
       "[[movements]]\n  name = \"g\"\n  center   =  [9, 9, 9, 9, 9, 9] # taught\n", "center",
       "[[movements]]\n  name = \"g\"\n  center = [1, 2, 3, 4, 5, 6]\n"},
      {"first of two groups with one name",
       "[[movements]]\nname = \"g\"\ncenter = [9, 9, 9, 9, 9, 9]\n[[movements]]\nname = \"g\"\ncenter = [8, 8, 8, 8, "
       "8, 8]\n",
       "center",
       "[[movements]]\nname = \"g\"\ncenter = [1, 2, 3, 4, 5, 6]\n[[movements]]\nname = \"g\"\ncenter = [8, 8, 8, 8, "
       "8, 8]\n"},
      {"a table after the last group ends its block",
       "[[movements]]\nname = \"g\"\ncenter = [9, 9, 9, 9, 9, 9]\n[calibration]\npattern = \"8x6\"\n", "up",
       "[[movements]]\nname = \"g\"\ncenter = [9, 9, 9, 9, 9, 9]\nup = [1, 2, 3, 4, 5, 6]\n[calibration]\npattern = "
       "\"8x6\"\n"},
      {"file without a final line end", "[[movements]]\nname = \"g\"\ncenter = [9, 9, 9, 9, 9, 9]", "up",
       "[[movements]]\nname = \"g\"\ncenter = [9, 9, 9, 9, 9, 9]\nup = [1, 2, 3, 4, 5, 6]\n"},
      {"escaped group name is matched by its value", "[[movements]]\nname = \"a\\\"b\"\ncenter = [9, 9, 9, 9, 9, 9]\n",
       "center", "[[movements]]\nname = \"a\\\"b\"\ncenter = [1, 2, 3, 4, 5, 6]\n"},
  };
  for (const Case& c : cases) {
    // The escaped row is looked up by its decoded name a"b, so a group is matched by the value of
    // its name key, not by the raw text of the line.
    const std::string group = std::string(c.what).find("escaped") != std::string::npos ? "a\"b" : "g";
    auto r = write_pose_key(c.text, "cfg.toml", group, c.pose, kNew);
    ASSERT_TRUE(r.ok()) << c.what << ": " << describe_config_error(r.error());
    EXPECT_EQ(*r, c.expect) << c.what;
  }
  // An unknown group is an error rather than a new group, and the message tells the operator to
  // reload.
  auto missing = write_pose_key("[[movements]]\nname = \"g\"\n", "cfg.toml", "h", "center", kNew);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(describe_config_error(missing.error()),
            "[[movements]] name = \"h\" not found in config file cfg.toml; cannot write back coords.center; reload the "
            "config on the page first (the page re-reads the file every 2 seconds)");
}

TEST(ConfigLines, SplitTerminatorsAndInsertionPoint) {
  // Each line keeps its own terminator, and the last line is kept even without one. Empty text
  // yields no lines at all.
  EXPECT_EQ(split_config_lines("a\r\nb\nc"), (std::vector<std::string>{"a\r\n", "b\n", "c"}));
  EXPECT_TRUE(split_config_lines("").empty());
  EXPECT_EQ(line_terminator("x\r\n"), "\r\n");
  EXPECT_EQ(line_terminator("x\n"), "\n");
  EXPECT_EQ(line_terminator("x"), "");
  const std::vector<std::string> only_comments{"# a\n", "\n", "[x]\n"};
  // In a block of only a comment, a blank line and a table header, the insertion point is the
  // block's first line.
  EXPECT_EQ(insertion_line_in_block(only_comments, 0, 3), 0u);
  EXPECT_EQ(render_pose_counts({2048, 1024, 3072, 2048, 2048, 1800}), "[2048, 1024, 3072, 2048, 2048, 1800]");
}

// ---------------------------------------------------------------------------------------------

struct FileCase {
  // The scratch directory lives as long as the case and holds the config file together with any
  // backup written next to it.
  ScratchDir dir;
  std::filesystem::path path;
  std::string original;
  explicit FileCase(const std::string& text) : path(dir.write("config.trovik.toml", text)), original(text) {}
  // A refused edit must leave the contents byte for byte as they were and must not create a .bak,
  // so a backup only appears when a write happens.
  bool untouched() const { return read_file(path) == original && !std::filesystem::exists(path.string() + ".bak"); }
};

// A has two poses and a label. A-2 and A-3 already exist, so an unnamed copy of A becomes A-4.
// solo holds a single pose, for the last-pose refusal.
const std::string kGroups =
    "# taught poses\n[[movements]]\nname = \"A\"\ncenter = [2000, 2000, 2000, 2000, 2000, 1200]\n"
    "p1 = [2100, 2000, 2000, 2000, 2000, 1200]\nlabel = \"kept\"\n\n"
    "[[movements]]\nname = \"A-2\"\ncenter = [2000, 2000, 2000, 2000, 2000, 1200]\n\n"
    "[[movements]]\nname = \"A-3\"\ncenter = [2000, 2000, 2000, 2000, 2000, 1200]\n\n"
    "[[movements]]\nname = \"solo\"\nup = [2000, 2000, 2000, 2000, 2000, 1200]\n";

TEST(PoseEdits, WritesThroughABackupAndRereads) {
  FileCase f(text_with(kGroups));
  ASSERT_TRUE(add_pose_to_movement(f.path, "A", "p2", {1, 2, 3, 4, 5, 1200}).ok());
  // The backup holds the file as it was just before this write.
  EXPECT_EQ(read_file(f.path.string() + ".bak"), f.original);
  auto c = validate_station_config(f.path);
  ASSERT_TRUE(c.ok()) << describe_config_error(c.error());
  EXPECT_EQ(c->movements[0].poses.at("p2"), (Counts6{1, 2, 3, 4, 5, 1200}));
  EXPECT_THAT(read_file(f.path), HasSubstr("# taught poses\n"));

  const std::string after_add = read_file(f.path);
  ASSERT_TRUE(delete_pose_from_movement(f.path, "A", "p1").ok());
  // After a second write, the backup holds the post-add text, not the original: each write
  // replaces the backup.
  EXPECT_EQ(read_file(f.path.string() + ".bak"), after_add);
  EXPECT_THAT(read_file(f.path), ::testing::Not(HasSubstr("p1 =")));

  auto copied = append_movement_group(f.path, "A", "");
  ASSERT_TRUE(copied.ok()) << describe_config_error(copied.error());
  // A-2 and A-3 are taken, so the first free number is 4.
  EXPECT_EQ(*copied, "A-4");
  auto again = validate_station_config(f.path);
  ASSERT_TRUE(again.ok());
  const MovementGroup& g = again->movements.back();
  EXPECT_EQ(g.name, "A-4");
  // The copy carries A's poses as they are after the add and delete, including p2 and excluding
  // p1. It is appended after a blank line.
  EXPECT_EQ(g.poses, again->movements[0].poses);
  EXPECT_THAT(read_file(f.path),
              HasSubstr("\n\n[[movements]]\nname = \"A-4\"\ncenter = [2000, 2000, 2000, 2000, 2000, 1200]\np2 = "));

  // Writes go through a temporary file, and none may be left in the directory once the edits
  // return.
  for (const auto& e : std::filesystem::directory_iterator(f.dir.path()))
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(HasSubstr(".tmp-"))) << "temporary file left behind";
}

TEST(PoseEdits, RefusalsLeaveTheFileUntouched) {
  using K = ConfigError;
  struct Case {
    const char* what;
    std::function<Status<ConfigError>(const std::filesystem::path&)> op;
    KindCheck kind;
  };
  // Each helper captures its arguments by value and returns an operation on a path, so every row
  // runs against its own fresh file.
  auto add = [](std::string group, std::string pose, std::vector<int64_t> counts) {
    return [=](const std::filesystem::path& p) { return add_pose_to_movement(p, group, pose, counts); };
  };
  auto del = [](std::string group, std::string pose) {
    return [=](const std::filesystem::path& p) { return delete_pose_from_movement(p, group, pose); };
  };
  // append_movement_group returns the new name. This adapts it to the Status that the other rows
  // return.
  auto copy = [](std::string source, std::string name) {
    return [=](const std::filesystem::path& p) -> Status<ConfigError> {
      auto r = append_movement_group(p, source, name);
      if (!r) return fail(r.error());
      return Done{};
    };
  };
  const std::vector<int64_t> six{1, 2, 3, 4, 5, 1200};
  // center is refused as InvalidPoseName, not PoseExists, although A already has it: the built-in
  // name check comes first. Pose names may have up to 32 bytes. A count of 4096 is out of range
  // and is reported as NotSixCounts. " solo " collides with solo once trimmed.
  const Case cases[] = {
      {"built-in name as a new pose", add("A", "center", six), kind_is<K::InvalidPoseName>},
      {"upper-case pose name", add("A", "Pose1", six), kind_is<K::InvalidPoseName>},
      {"33-byte pose name", add("A", std::string(33, 'p'), six), kind_is<K::InvalidPoseName>},
      {"pose that exists", add("A", "p1", six), kind_is<K::PoseExists>},
      {"group that does not exist", add("B", "p9", six), kind_is<K::MovementNotFound>},
      {"five counts", add("A", "p9", {1, 2, 3, 4, 5}), kind_is<K::NotSixCounts>},
      {"count out of range", add("A", "p9", {1, 2, 3, 4, 5, 4096}), kind_is<K::NotSixCounts>},
      {"the last pose of a group", del("solo", "up"), kind_is<K::LastPose>},
      {"a pose the file lacks", del("A", "p7"), kind_is<K::PoseWithoutCounts>},
      {"copy of a missing group", copy("B", ""), kind_is<K::MovementNotFound>},
      {"copy onto an existing name", copy("A", " solo "), kind_is<K::MovementExists>},
      {"copy under an upper-case name", copy("A", "A-9"), kind_is<K::InvalidMovementName>},
      {"copy under a name with a line break", copy("A", "a\nb"), kind_is<K::InvalidMovementName>},
      {"copy under a path", copy("A", "../../etc/passwd"), kind_is<K::InvalidMovementName>},
      {"copy under a 33-byte name", copy("A", std::string(33, 'g')), kind_is<K::InvalidMovementName>},
  };
  for (const Case& c : cases) {
    FileCase f(text_with(kGroups));
    auto r = c.op(f.path);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_TRUE(c.kind(r.error())) << c.what << ": " << describe_config_error(r.error());
    EXPECT_TRUE(f.untouched()) << c.what;
  }
  // The last-pose refusal is checked separately for the start of its message to the operator.
  FileCase f(text_with(kGroups));
  auto last = delete_pose_from_movement(f.path, "solo", "up");
  EXPECT_THAT(describe_config_error(last.error()), StartsWith("This is the last pose \"up\" in solo: deleting it"));
}

// The group field holds the expected start of the error message. Each row gives group e a broken
// or missing pose, and the copy must be refused before anything is written.
TEST(PoseEdits, CopyRefusesEmptyOrBrokenGroups) {
  struct Case {
    const char* what;
    std::string group;
    std::string text;
  };
  const Case cases[] = {
      {"no pose at all", "movement e has no pose bare key at all", "[[movements]]\nname = \"e\"\nlabel = \"x\"\n"},
      {"item that is no integer", "movement e.p1 is not 6 joint counts: every item must be an integer count",
       "[[movements]]\nname = \"e\"\np1 = [1, 2, 3, 4, 5, \"6\"]\n"},
      {"five counts", "movement e.center is not 6 joint counts: expected 6 values (axes 1..6), got 5",
       "[[movements]]\nname = \"e\"\ncenter = [1, 2, 3, 4, 5]\n"},
  };
  for (const Case& c : cases) {
    FileCase f(text_with(c.text));
    auto r = append_movement_group(f.path, "e", "");
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_THAT(describe_config_error(r.error()), StartsWith(c.group)) << c.what;
    EXPECT_TRUE(f.untouched()) << c.what;
  }
}

// A copy without a requested name is named after its source, within the 32 bytes a group name may have:
// copies of long names (and copies of those copies) must not grow past it.
TEST(PoseEdits, AutomaticCopyNamesStayWithinTheNameLimit) {
  // Group names may have at most 32 bytes. a30 plus "-2" fills that exactly. For 31 or 32 bytes,
  // the stem is cut to 30 to make room.
  const std::string a30(30, 'a'), b32(32, 'b'), c32(32, 'c');
  auto group = [](const std::string& name) {
    return "[[movements]]\nname = \"" + name + "\"\ncenter = [2000, 2000, 2000, 2000, 2000, 1200]\n\n";
  };
  // Adds groups stem-2 through stem-last, so the next free number is last + 1.
  auto copies = [&](const std::string& stem, int first, int last) {
    std::string out;
    for (int k = first; k <= last; ++k) out += group(stem + "-" + std::to_string(k));
    return out;
  };
  struct Case {
    const char* what;
    std::string groups;  // the file's groups besides the source
    std::string source;
    std::string expect;
  };
  // In the two-digit row, numbers 2 to 9 are taken, so "-10" needs 3 bytes and the stem is cut to
  // 29 c's: 29 + 3 = 32. In the last row, 29 e's plus a two-byte character plus "-2" would make 33
  // bytes. Cutting one byte would split the character, so the whole character goes, leaving 31
  // bytes.
  const Case cases[] = {
      {"short name", "", "near", "near-2"},
      {"exactly at the limit with its number", "", a30, a30 + "-2"},
      {"31 bytes", "", std::string(31, 'd'), std::string(30, 'd') + "-2"},
      {"32 bytes", "", b32, std::string(30, 'b') + "-2"},
      {"a copy of that copy", group(b32), std::string(30, 'b') + "-2", std::string(30, 'b') + "-3"},
      {"a two-digit number takes one more byte", copies(std::string(30, 'c'), 2, 9), c32, std::string(29, 'c') + "-10"},
      {"a character is never cut in half", "", std::string(29, 'e') + "\xc3\xa9", std::string(29, 'e') + "-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileCase f(text_with(c.groups + group(c.source)));
    auto copied = append_movement_group(f.path, c.source, "");
    ASSERT_TRUE(copied.ok()) << describe_config_error(copied.error());
    EXPECT_EQ(*copied, c.expect);
    // The limit is checked on the result too, and the reload confirms that the file holds the same
    // name.
    EXPECT_LE(copied->size(), 32u);
    auto reloaded = validate_station_config(f.path);
    ASSERT_TRUE(reloaded.ok()) << describe_config_error(reloaded.error());
    EXPECT_EQ(reloaded->movements.back().name, c.expect);
  }
}

// The name holds a quote, a line break, a table header, a key line, a comment sign and a
// backslash. Written raw, it would close the string and add a [robot] table.
TEST(PoseEdits, GroupNamesAreEscapedNeverWrittenRaw) {
  // Short enough that its numbered copy keeps every byte of it.
  const std::string hostile = "x\"\n[robot]\nmove_speed = 34\n#\\";
  // Given by the operator, such a name is refused outright.
  FileCase refused(text_with(kGroups));
  auto r = append_movement_group(refused.path, "A", hostile);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<ConfigError::InvalidMovementName>());
  EXPECT_TRUE(refused.untouched());
  // A group of the file may carry one; its copy's name is derived from it and written escaped.
  FileCase f(text_with(kGroups + "\n[[movements]]\nname = \"x\\\"\\n[robot]\\nmove_speed = 34\\n#\\\\\"\n"
                                 "center = [2000, 2000, 2000, 2000, 2000, 1200]\n"));
  auto copied = append_movement_group(f.path, hostile, "");
  ASSERT_TRUE(copied.ok()) << describe_config_error(copied.error());
  // The copy keeps every byte of the source name plus its number, because the whole name stays
  // under 32 bytes.
  EXPECT_EQ(*copied, hostile + "-2");
  auto c = validate_station_config(f.path);
  ASSERT_TRUE(c.ok()) << describe_config_error(c.error());
  EXPECT_EQ(c->move_speed, 300);  // the robot table is unchanged
  EXPECT_EQ(c->movements.back().name, hostile + "-2");
  // The escaped name is found again by the line editor.
  ASSERT_TRUE(add_pose_to_movement(f.path, hostile + "-2", "p5", {1, 2, 3, 4, 5, 1200}).ok());
  auto again = validate_station_config(f.path);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->movements.back().poses.count("p5"));
}

// Both rows make a line-based edit land inside a multi-line value. The edit must be refused as
// CannotRewriteCoords before anything is written.
TEST(PoseEdits, MisplacedLineEditsAreRefused) {
  struct Case {
    const char* what;
    std::string movements;
  };
  const Case cases[] = {
      {"insertion would land inside a multi-line array",
       "[[movements]]\nname = \"A\"\ncenter = [1, 2, 3, 4, 5, 1200]\ngrid = [\n  [1, 2],\n  [3, 4],\n]\n"},
      {"the key line is inside a multi-line string",
       "[[movements]]\nname = \"A\"\nnotes = \"\"\"\np3 = [0, 0, 0, 0, 0, 0]\n\"\"\"\ncenter = [1, 2, 3, 4, 5, "
       "1200]\n"},
  };
  for (const Case& c : cases) {
    FileCase f(text_with(c.movements));
    auto r = add_pose_to_movement(f.path, "A", "p3", {1, 2, 3, 4, 5, 1200});
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_TRUE(r.error().is<ConfigError::CannotRewriteCoords>()) << c.what;
    EXPECT_THAT(describe_config_error(r.error()), StartsWith("Cannot rewrite coords.p3 in " + f.path.string() + ": "))
        << c.what;
    EXPECT_TRUE(f.untouched()) << c.what;
  }
}

// Two threads each add 8 differently named poses to A. All 16 must survive next to A's center and
// p1, so no write may be lost to the other thread.
TEST(PoseEdits, ConcurrentEditsOfOneFileLoseNothing) {
  FileCase f(text_with(kGroups));
  auto worker = [&](char prefix) {
    for (int i = 0; i < 8; ++i) {
      auto r = add_pose_to_movement(f.path, "A", std::string(1, prefix) + std::to_string(i), {1, 2, 3, 4, 5, 1200});
      EXPECT_TRUE(r.ok()) << describe_config_error(r.error());
    }
  };
  std::thread a(worker, 'a'), b(worker, 'b');
  a.join();
  b.join();
  auto c = validate_station_config(f.path);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->movements[0].poses.size(), 2u + 16u);
}

// ---------------------------------------------------------------------------------------------

TEST(CellInput, ParsingTable) {
  using EK = CellEditError::Kind;
  struct Case {
    std::string input;
    std::optional<EK> error;
    int32_t requested;
    int16_t new_count;
    bool trim, clamped;
    std::string text;
  };
  const Case cases[] = {
      {"  +50  ", std::nullopt, 2050, 2050, true, false, ""},
      {"-50", std::nullopt, 1950, 1950, true, false, ""},
      {"5000", std::nullopt, 5000, 4095, false, true, ""},
      {"1,024", std::nullopt, 1024, 1024, false, false, ""},
      {"\uFF0B50", std::nullopt, 2050, 2050, true, false, ""},
      {"\uFF0D3\uFF0C000", std::nullopt, -1000, 0, true, true, ""},
      {"\u300020\u3000", std::nullopt, 20, 20, false, false, ""},
      {"+0", EK::zero_trim, 0, 0, false, false, "+0 / -0 changes nothing; enter a non-zero trim amount"},
      {"-0", EK::zero_trim, 0, 0, false, false, ""},
      {"12a", EK::not_a_number, 0, 0, false, false,
       "\"12a\" is not an integer count (e.g. 2150): enter an integer count (e.g. 2150); a leading + or - means a trim "
       "on the current count (e.g. +50)"},
      {"+", EK::not_a_number, 0, 0, false, false, ""},
      {"\uFF11", EK::not_a_number, 0, 0, false, false, ""},
      {"1234567", EK::out_of_range, 0, 0, false, false, "j3: \"1234567\" is out of range (0..4095, unit counts)"},
      {"   ", EK::empty_input, 0, 0, false, false,
       "j3: enter an integer count (e.g. 2150), or a signed value to trim the current count (e.g. +50)"},
  };
  for (const Case& c : cases) {
    // The current count is 2000, the range is 0..4095, and axis index 2 appears as j3 in the
    // messages. A leading sign means a trim on 2000: -3,000 asks for -1000, which is clamped to 0.
    // The plain 5000 is clamped to 4095, but 1234567 is refused as out of range. Full-width signs,
    // commas and spaces are accepted, but a full-width digit is not.
    auto r = parse_cell_input(c.input, 2000, JointLimit{0, 4095}, 2);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.input;
      EXPECT_EQ(r.error().kind, *c.error) << c.input;
      // Rows with an empty text check only the error kind, not the message.
      if (!c.text.empty()) {
        EXPECT_EQ(r.error().text, c.text) << c.input;
      }
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.input << ": " << r.error().text;
    EXPECT_EQ(r->requested, c.requested) << c.input;
    EXPECT_EQ(r->new_count, c.new_count) << c.input;
    EXPECT_EQ(r->trim, c.trim) << c.input;
    EXPECT_EQ(r->clamped, c.clamped) << c.input;
  }
}

TEST(CellEdit, WritesLogsAndPatchesThePlan) {
  // The plan is built from the config before any edit, so later steps can show how an edit is
  // patched into it.
  FileCase f(text_with(kGroups));
  auto config = validate_station_config(f.path);
  ASSERT_TRUE(config.ok());
  ArmOwnerState owner;
  PosePlan plan = build_pose_plan(*config);

  // Writing the count the cell already holds reports changed = false, and neither the file nor a
  // backup is written.
  auto same = edit_pose_cell_in_file(*config, owner, "A", "center", 0, "2000");
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(same->changed);
  EXPECT_TRUE(f.untouched());

  auto edit = edit_pose_cell_in_file(*config, owner, "A", "center", 0, "5000");
  ASSERT_TRUE(edit.ok()) << describe_config_error(edit.error());
  EXPECT_TRUE(edit->changed);
  EXPECT_TRUE(edit->clamped);
  EXPECT_EQ(edit->new_count, 4095);
  // The delta is measured from the old count to the clamped count, 4095 - 2000 = 2095, not to the
  // requested 5000.
  EXPECT_EQ(edit->delta, 2095);
  EXPECT_EQ(read_file(f.path.string() + ".bak"), f.original);
  auto reread = validate_station_config(f.path);
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ(reread->movements[0].poses.at("center")[0], 4095);

  apply_cell_edit_to_plan(plan, "A", "center", *edit, std::nullopt);  // reload declined: patched in place
  EXPECT_EQ(plan.planned[0].cells[0], 4095);

  {
    // Both edits are logged on the owner, the no-op one included. The clamp, the requested value
    // and the backup path are all spelled out.
    const auto lines = owner.log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "edit changed nothing for A.center: Joint 1 (still 2000): no file written and no walk");
    EXPECT_EQ(lines[1],
              "wrote back to A.center: Joint 1: 2000 -> 4095 (clamped per joint_limits, requested 5000; "
              "backup " +
                  f.path.string() + ".bak)");
  }

  // Axes are zero-based here, with axis 0 logged as Joint 1. -1, 6 and 1000 fall outside 0..5 and
  // are refused as unknown_axis inside InvalidCellInput.
  for (int axis : {-1, 6, 1000}) {
    auto outside = edit_pose_cell_in_file(*config, owner, "A", "center", axis, "1");
    ASSERT_FALSE(outside.ok()) << axis;
    ASSERT_TRUE(outside.error().is<ConfigError::InvalidCellInput>());
    EXPECT_EQ(outside.error().as<ConfigError::InvalidCellInput>().cell.kind, CellEditError::Kind::unknown_axis);
  }
  auto bad = edit_pose_cell_in_file(*config, owner, "A", "center", 1, "12a");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(describe_config_error(bad.error()), StartsWith("Invalid coordinate cell input: \"12a\" is not"));
  // down is not among A's poses, so there are no counts to edit.
  auto missing = edit_pose_cell_in_file(*config, owner, "A", "down", 1, "1");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is<ConfigError::PoseWithoutCounts>());
  // A config validated from text alone has no file behind it, so editing it fails as WriteFailed.
  auto in_memory = validate_station_config_text(text_with(kGroups));
  auto refused = edit_pose_cell_in_file(*in_memory, owner, "A", "center", 1, "1");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is<ConfigError::WriteFailed>());
}

}  // namespace
}  // namespace orx::station
