// Snapshot folders written and read back: PGM bytes, PNGs through libpng, JPEGs byte for byte,
// metadata.json, and the folder's all-or-nothing publication.
#include <gtest/gtest.h>

#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fixtures/scratch_dir.h"
#include "snapshot/snapshot.h"

namespace {

namespace fs = std::filesystem;
using orx::live_session::LiveFrameSet;
using orx::live_session::StreamFrameData;
using orx::snapshot::SnapshotError;
using orx::snapshot::SnapshotErrorKind;
using orx::snapshot::SnapshotResult;

using orx::test::ScratchDir;

// Reads the file as raw bytes; a file that cannot be opened gives an empty vector, because the
// failed stream yields no characters.
std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Names pass through a set, so the returned list is sorted and comparisons with expected vectors
// do not depend on directory iteration order.
std::vector<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return {names.begin(), names.end()};
}

// Builds a stream-1 member whose payload is stride × height bytes prefilled with 0xAB, so stray
// padding is recognisable. Each sample is stored low byte first at offset y × stride + 2x. For
// example, sample 258 at x=1 with stride 4 lands in bytes 2 and 3 as 0x02, 0x01.
StreamFrameData depth_member(uint32_t w, uint32_t h, uint32_t stride, const std::vector<uint16_t>& samples) {
  StreamFrameData m;
  m.stream_id = 1;
  m.format_id = 1;
  m.width = w;
  m.height = h;
  m.stride_bytes = stride;
  m.bytes.assign(std::size_t{stride} * h, 0xAB);
  // A stride below twice the width makes a payload too short for its geometry: fill what fits.
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const uint16_t v = samples[std::size_t{y} * w + x];
      const std::size_t at = std::size_t{y} * stride + 2 * x;
      // Drops a sample whose second byte would fall past the payload. With width 2 and stride 3,
      // the payload has 3 bytes; x=1 gives at=2, at+1=3 is not below 3, so it is skipped instead
      // of writing out of range.
      if (at + 1 >= m.bytes.size()) continue;
      m.bytes[at] = static_cast<uint8_t>(v);
      m.bytes[at + 1] = static_cast<uint8_t>(v >> 8);
    }
  m.device_timestamp_us = 5000;
  m.native_sequence = 11;
  return m;
}

// A compressed member with stride 0. `tag` is the third byte, so each member's payload differs and
// the byte-for-byte file checks can tell which stream went to which file.
StreamFrameData jpeg_member(uint32_t stream, uint64_t ts, uint8_t tag) {
  StreamFrameData m;
  m.stream_id = stream;
  m.format_id = stream == 4 ? 6 : 2;
  m.width = 640;
  m.height = 480;
  m.stride_bytes = 0;
  m.bytes = {0xFF, 0xD8, tag, 0x00, 0x17, 0xFF, 0xD9};
  m.device_timestamp_us = ts;
  m.native_sequence = stream;
  return m;
}

// Members in order: depth (5000 µs), stream 2 (4990 µs), stream 3 (4995 µs). The metadata check
// later expects 4990, the smallest of the three timestamps.
LiveFrameSet depth_set(StreamFrameData depth) {
  LiveFrameSet set;
  set.frame_set_id = 4242;
  set.members = {std::move(depth), jpeg_member(2, 4990, 1), jpeg_member(3, 4995, 2)};
  return set;
}

// Header fields and rows exactly as libpng returns them, with no transforms. A 16-bit gray row
// therefore holds two bytes per pixel, most significant first, as PNG stores them.
struct Png {
  uint32_t width = 0, height = 0;
  int bit_depth = 0, color_type = 0;
  std::vector<std::vector<uint8_t>> rows;
};

// Returns an empty Png (height 0, no rows) when the file cannot be opened or libpng reports an
// error, so the callers' size checks fail rather than reading garbage.
Png read_png(const fs::path& path) {
  Png out;
  FILE* const f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  // Closed by whoever leaves: the normal end or the decoder's error jump.
  struct Closer {
    FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{f};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // setjmp returns nonzero when libpng jumps back after an error. This branch frees the read
  // structs and returns an empty result; the Closer still closes the file on return.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return Png{};
  }
  png_init_io(png, f);
  png_read_info(png, info);
  out.width = png_get_image_width(png, info);
  out.height = png_get_image_height(png, info);
  out.bit_depth = png_get_bit_depth(png, info);
  out.color_type = png_get_color_type(png, info);
  // Each row buffer is sized by libpng's row byte count. At width 640 that is 1280 bytes for
  // 16-bit gray and 1920 for 8-bit RGB.
  out.rows.assign(out.height, std::vector<uint8_t>(png_get_rowbytes(png, info)));
  for (auto& row : out.rows) png_read_row(png, row.data(), nullptr);
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return out;
}

// Unwraps a write result and records a test failure carrying the error's message when the write
// did not succeed.
SnapshotResult ok(orx::snapshot::SnapshotWritten r) {
  if (!r) ADD_FAILURE() << r.error().message;
  return std::move(r.value());
}

// The table holds three bytes per possible 16-bit sample; the colour of sample i sits at 3i, 3i+1
// and 3i+2.
TEST(DepthColorTable, TellingRows) {
  const auto table = orx::snapshot::depth_color_table();
  ASSERT_EQ(table.size(), 65536u * 3);
  struct Row {
    uint32_t index;
    uint8_t r, g, b;
  };
  // Sample 0 must be black; samples 1, 150 and 200 share one colour, and 5000 and 65535 share
  // another.
  const Row rows[] = {{0, 0, 0, 0},        {1, 144, 13, 0},      {200, 144, 13, 0},  {150, 144, 13, 0},
                      {1000, 227, 70, 19}, {3000, 88, 251, 121}, {5000, 35, 23, 27}, {65535, 35, 23, 27}};
  for (const Row& row : rows) {
    EXPECT_EQ(table[3 * row.index], row.r) << row.index;
    EXPECT_EQ(table[3 * row.index + 1], row.g) << row.index;
    EXPECT_EQ(table[3 * row.index + 2], row.b) << row.index;
  }
}

TEST(Snapshot, DepthSessionFilesReadBack) {
  ScratchDir dir;
  // Stride 1288 for width 640: eight padding bytes per row that must not reach any file.
  std::vector<uint16_t> samples(640 * 2);
  // The cast wraps i × 37 modulo 65536. The first three samples are then set to 0, 258 and 65535
  // to check black, byte order and the top value.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint16_t>(i * 37);
  samples[0] = 0;
  samples[1] = 258;
  samples[2] = 65535;
  const LiveFrameSet set = depth_set(depth_member(640, 2, 1288, samples));
  // The last argument is the final folder's name. The result's id is the set's frame_set_id
  // rendered as a string.
  const SnapshotResult r = ok(orx::snapshot::write_snapshot_folder(dir.path(), set, "frame_set_4242"));
  EXPECT_EQ(r.path, dir.path() / "frame_set_4242");
  EXPECT_EQ(r.frame_set_id, "4242");
  const std::vector<std::string> files = {"depth.pgm",   "depth.png",    "depth_color.png",
                                          "left_ir.jpg", "right_ir.jpg", "metadata.json"};
  EXPECT_EQ(r.files, files);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"frame_set_4242"});  // no staging folder left

  const auto pgm = read_file(r.path / "depth.pgm");
  const std::string header = "P5\n640 2\n65535\n";
  // The payload is width × height × 2 = 2560 bytes. Copying the 8 padding bytes per row would make
  // it 2576.
  ASSERT_EQ(pgm.size(), header.size() + 640 * 2 * 2);
  EXPECT_EQ(std::string(pgm.begin(), pgm.begin() + header.size()), header);
  EXPECT_EQ(pgm[header.size() + 2], 0x01);  // 258, most significant byte first
  EXPECT_EQ(pgm[header.size() + 3], 0x02);
  EXPECT_EQ(pgm[header.size() + 1280], static_cast<uint8_t>(samples[640] >> 8));  // row 1 starts after 1280 bytes

  const Png gray = read_png(r.path / "depth.png");
  EXPECT_EQ(gray.width, 640u);
  EXPECT_EQ(gray.height, 2u);
  EXPECT_EQ(gray.bit_depth, 16);
  EXPECT_EQ(gray.color_type, PNG_COLOR_TYPE_GRAY);
  ASSERT_EQ(gray.rows.size(), 2u);
  // Rebuilds each value from its high and low bytes. A mismatch would show padding or the
  // payload's low-byte-first order leaking into the PNG.
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t x = 0; x < 640; ++x)
      ASSERT_EQ((gray.rows[y][2 * x] << 8) | gray.rows[y][2 * x + 1], samples[y * 640 + x]) << x << "," << y;

  const Png colour = read_png(r.path / "depth_color.png");
  EXPECT_EQ(colour.bit_depth, 8);
  EXPECT_EQ(colour.color_type, PNG_COLOR_TYPE_RGB);
  EXPECT_EQ(colour.width, 640u);
  const auto table = orx::snapshot::depth_color_table();
  // Each pixel of row 1 must equal the table entry for its sample: the colour image is the table
  // applied sample by sample.
  for (uint32_t x = 0; x < 640; ++x)
    ASSERT_EQ(0, std::memcmp(colour.rows[1].data() + 3 * x, table.data() + 3 * samples[640 + x], 3)) << x;
  EXPECT_EQ(0, std::memcmp(colour.rows[0].data(), "\0\0\0", 3));  // a zero sample is black

  EXPECT_EQ(read_file(r.path / "left_ir.jpg"), set.members[1].bytes);
  EXPECT_EQ(read_file(r.path / "right_ir.jpg"), set.members[2].bytes);

  const auto meta_bytes = read_file(r.path / "metadata.json");
  const std::string meta(meta_bytes.begin(), meta_bytes.end());
  // Checked as text before parsing: there is no trailing newline, and top-level keys use two-space
  // indentation.
  EXPECT_NE(meta.back(), '\n');
  EXPECT_NE(meta.find("\n  \"frameSetId\": \"4242\""), std::string::npos);
  // ordered_json keeps key order, so the key list below reflects the order written in the file.
  const auto j = nlohmann::ordered_json::parse(meta);
  EXPECT_EQ(j["schemaVersion"], 1);
  // The value is the smallest member timestamp, written as a string rather than a number.
  EXPECT_EQ(j["deviceTimestampUs"], "4990");
  ASSERT_EQ(j["members"].size(), 3u);
  const auto& d = j["members"][0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"streamId", "formatId", "width", "height", "strideBytes", "nativeSequence",
                                            "deviceTimestampUs", "file"}));
  EXPECT_EQ(d["strideBytes"], 1288);
  EXPECT_EQ(d["file"], "depth.pgm");
  EXPECT_EQ(j["members"][2]["file"], "right_ir.jpg");

  // The reply is built from the write result: its first key is the path, and it lists all six
  // files.
  const auto reply = nlohmann::ordered_json::parse(orx::snapshot::snapshot_reply_json(r));
  EXPECT_EQ(reply.begin().key(), "path");
  EXPECT_EQ(reply["files"].size(), 6u);
}

// Width 2 with stride 4 needs no padding. Samples 1 and 258 end the file most significant byte
// first: 0 1, then 1 2.
TEST(Snapshot, PgmOfTwoPixels) {
  ScratchDir dir;
  const auto r = ok(orx::snapshot::write_snapshot_folder(dir.path(), depth_set(depth_member(2, 1, 4, {1, 258})), "s"));
  const auto pgm = read_file(r.path / "depth.pgm");
  ASSERT_GE(pgm.size(), 4u);
  EXPECT_EQ(std::vector<uint8_t>(pgm.end() - 4, pgm.end()), (std::vector<uint8_t>{0, 1, 1, 2}));
}

// With stream 4 first and no depth member, the folder holds a pseudo-colour JPEG copied unchanged
// instead of the three depth files.
TEST(Snapshot, PseudoColourSession) {
  ScratchDir dir;
  LiveFrameSet set;
  set.frame_set_id = 9;
  set.members = {jpeg_member(4, 100, 4), jpeg_member(2, 90, 5), jpeg_member(3, 95, 6)};
  const auto r = ok(orx::snapshot::write_snapshot_folder(dir.path(), set, "frame_set_9"));
  EXPECT_EQ(r.files, (std::vector<std::string>{"pseudo_color.jpg", "left_ir.jpg", "right_ir.jpg", "metadata.json"}));
  EXPECT_EQ(read_file(r.path / "pseudo_color.jpg"), set.members[0].bytes);
}

TEST(Snapshot, FailuresLeaveNothing) {
  ScratchDir dir;
  const fs::path file = dir.path() / "plain-file";
  std::ofstream(file) << "x";
  LiveFrameSet no_right = depth_set(depth_member(2, 1, 4, {1, 2}));
  no_right.members.pop_back();
  LiveFrameSet no_primary = depth_set(depth_member(2, 1, 4, {1, 2}));
  no_primary.members.erase(no_primary.members.begin());
  LiveFrameSet huge = depth_set(depth_member(2, 1, 4, {1, 2}));
  huge.members[0].stride_bytes = 0x80000000u;  // stride x height only fits in 64 bits
  huge.members[0].height = 0x80000000u;
  struct Case {
    const char* name;
    fs::path destination;
    LiveFrameSet set;
    SnapshotErrorKind kind;
    std::string message;
  };
  // Each case must fail. Checking the entries after every case shows that neither a staging folder
  // nor a final folder stays in the destination.
  const Case cases[] = {
      {"destination is a file", file, depth_set(depth_member(2, 1, 4, {1, 2})), SnapshotErrorKind::DestinationInvalid,
       "snapshot destination must be an existing directory"},
      {"destination missing", dir.path() / "nope", depth_set(depth_member(2, 1, 4, {1, 2})),
       SnapshotErrorKind::DestinationInvalid, "snapshot destination must be an existing directory"},
      {"no right infrared", dir.path(), no_right, SnapshotErrorKind::FrameSetIncomplete,
       "snapshot frame set is missing required stream 3"},
      {"no primary", dir.path(), no_primary, SnapshotErrorKind::FrameSetIncomplete,
       "snapshot frame set is missing required stream 1"},
      {"stride below twice the width", dir.path(), depth_set(depth_member(2, 1, 3, {1, 2})),
       SnapshotErrorKind::DepthInvalid, "snapshot depth payload does not match its stride and geometry"},
      {"stride x height beyond 32 bits", dir.path(), huge, SnapshotErrorKind::DepthInvalid,
       "snapshot depth payload does not match its stride and geometry"},
  };
  for (const Case& c : cases) {
    const auto r = orx::snapshot::write_snapshot_folder(c.destination, c.set, "snap");
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"plain-file"}) << c.name;
  }
  // Maps a snapshot error kind to a command error with its own code, the "record" subsystem and a
  // message key.
  const auto mapped = orx::snapshot::snapshot_command_error({SnapshotErrorKind::DepthInvalid, "m"});
  EXPECT_EQ(mapped.code, "SNAPSHOT_DEPTH_INVALID");
  EXPECT_EQ(orx::live_session::subsystem_of(mapped), "record");
  EXPECT_EQ(mapped.message_key, "errors.recordingFailed");
}

// snapshot_task_body derives the folder name from the set's id (frame_set_4242), so the second
// call with the same set targets the same path.
TEST(Snapshot, NeverReplacesAnExistingFolder) {
  ScratchDir dir;
  const LiveFrameSet set = depth_set(depth_member(2, 1, 4, {1, 2}));
  ok(orx::snapshot::snapshot_task_body(dir.path(), set, false));
  const auto second = orx::snapshot::snapshot_task_body(dir.path(), set, false);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message, "snapshot destination already exists: " + (dir.path() / "frame_set_4242").string());
  // An empty folder is just as protected: a plain rename would have replaced it.
  fs::create_directory(dir.path() / "empty");
  const auto third = orx::snapshot::write_snapshot_folder(dir.path(), set, "empty");
  EXPECT_EQ(third.error().kind, SnapshotErrorKind::AlreadyExists);
  EXPECT_TRUE(fs::is_empty(dir.path() / "empty"));
  // A dangling link at the final name counts as existing too.
  fs::create_symlink(dir.path() / "missing-target", dir.path() / "link");
  EXPECT_EQ(orx::snapshot::write_snapshot_folder(dir.path(), set, "link").error().kind,
            SnapshotErrorKind::AlreadyExists);
}

TEST(Snapshot, StagingLeftByAnotherRunIsPassedOver) {
  ScratchDir dir;
  // Staging folders of the shapes this process could pick, left behind by an earlier run.
  std::vector<fs::path> stale = {dir.path() / (".s." + std::to_string(::getpid()) + ".part")};
  for (int i = 0; i < 4; ++i)
    stale.push_back(dir.path() / (".s." + std::to_string(::getpid()) + "." + std::to_string(i) + ".part"));
  for (const auto& folder : stale) {
    fs::create_directory(folder);
    std::ofstream(folder / "keep") << "x";
  }
  ok(orx::snapshot::write_snapshot_folder(dir.path(), depth_set(depth_member(2, 1, 4, {1, 2})), "s"));
  EXPECT_TRUE(fs::exists(dir.path() / "s" / "depth.png"));
  for (const auto& folder : stale) EXPECT_TRUE(fs::exists(folder / "keep")) << folder;  // not ours: untouched
}

// Snapshots of one frame set into one folder at the same moment: one is written, every other one is
// told the folder already exists (never an I/O error from a shared staging folder).
TEST(Snapshot, ConcurrentSnapshotsOfOneFrameSetMeetAtThePublish) {
  // Stride 1280 is exactly twice the width, so the payload has no padding; every sample is 1500.
  const LiveFrameSet set = depth_set(depth_member(640, 384, 1280, std::vector<uint16_t>(640 * 384, 1500)));
  for (int round = 0; round < 5; ++round) {
    ScratchDir dir;
    constexpr int kThreads = 6;
    // The latch releases the six threads only once all have arrived, so their writes start
    // together.
    std::latch go(kThreads);
    // Each thread fills only its own slot, and the slots are read only after every join, so no
    // lock is needed.
    std::vector<std::optional<orx::snapshot::SnapshotWritten>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        go.arrive_and_wait();
        results[t].emplace(orx::snapshot::snapshot_task_body(dir.path(), set, false));
      });
    for (auto& t : threads) t.join();
    int written = 0;
    // Every slot can be dereferenced because each thread emplaced its result before join returned.
    for (const auto& r : results) {
      if (r->ok()) {
        ++written;
        continue;
      }
      EXPECT_EQ(r->error().kind, SnapshotErrorKind::AlreadyExists) << r->error().message;
    }
    // Each of the five rounds uses a fresh scratch folder, and exactly one writer may succeed in
    // each.
    EXPECT_EQ(written, 1) << "round " << round;
    std::vector<std::string> left;
    // Directory order is unsorted, but only one entry is expected, so the order cannot matter.
    for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"frame_set_4242"}) << "no staging folder stays behind";
  }
}

}  // namespace
