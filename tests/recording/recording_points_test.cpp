// The recording's point clouds: the pinhole back-projection gives exactly the bytes of the plain
// per-pixel formula, and the points computed in place inside a recording read back (real MCAP
// reader) as the same message encoded on its own, whatever the number of points.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "recording/mcap_readback.h"
#include "recording/recording_writer.h"

namespace {

namespace fs = std::filesystem;
using namespace orx::recording;

// The formula one pixel at a time, as the recording has always computed it.
std::vector<uint8_t> reference_points(const std::vector<uint16_t>& depth, uint32_t width, uint32_t height,
                                      const DepthIntrinsicsRecord& k) {
  // Scans pixels row by row, skips zero depth, turns millimetres into metres and projects x = (u -
  // cx) z / fx and y = (v - cy) z / fy in float, appending the 12 host-order bytes of each point.
  // Example: u = 40, cx = 23.5, fx = 50 and 1000 mm give z = 1 and x = 0.33.
  std::vector<uint8_t> out;
  for (uint32_t v = 0; v < height; ++v)
    for (uint32_t u = 0; u < width; ++u) {
      // The 64-bit index keeps v * width from overflowing 32 bits.
      const uint16_t mm = depth[uint64_t{v} * width + u];
      if (mm == 0) continue;
      const float z = mm * 0.001f;
      const float p[3] = {(static_cast<float>(u) - k.cx) * z / k.fx, (static_cast<float>(v) - k.cy) * z / k.fy, z};
      // z is at most 65.535 and always finite, so only x and y are checked; a point with either
      // one infinite or NaN is dropped on its own.
      if (!std::isfinite(p[0]) || !std::isfinite(p[1])) continue;
      const auto* bytes = reinterpret_cast<const uint8_t*>(p);
      out.insert(out.end(), bytes, bytes + 12);
    }
  return out;
}

// Depth with holes where `hole_percent` of the pixels are 0; the range ends are included.
std::vector<uint16_t> depth_image(uint32_t width, uint32_t height, int hole_percent, uint32_t seed) {
  // A fixed seed makes each image repeatable. A pixel is a hole when a draw modulo 100 falls below
  // `hole_percent` (0 gives none, 100 gives all), otherwise a depth from 1 to 65535; the last
  // pixel is forced to 65535, so even a 100 percent image has one point.
  std::mt19937 random(seed);
  std::vector<uint16_t> depth(uint64_t{width} * height);
  for (auto& d : depth) d = static_cast<int>(random() % 100) < hole_percent ? 0 : 1 + random() % 65535;
  if (!depth.empty()) depth.back() = 65535;
  return depth;
}

// Exactly `room` bytes, with guard bytes behind them that must stay untouched.
orx::base::Result<std::vector<uint8_t>, std::string> pinhole(const std::vector<uint16_t>& depth, uint32_t width,
                                                             uint32_t height, const DepthIntrinsicsRecord& k) {
  // 12 bytes per pixel is the most the function may write, since each pixel gives at most one
  // point of three floats; 64 guard bytes of 0xCD follow, and any change to them fails the call.
  // On success the vector is cut to the returned byte count.
  const std::size_t room = uint64_t{width} * height * 12;
  std::vector<uint8_t> out(room + 64, 0xCD);
  auto result = pinhole_depth_points(depth.data(), width, height, k, out.data());
  if (!result) return result.error();
  for (std::size_t i = room; i < out.size(); ++i)
    if (out[i] != 0xCD) return std::string("wrote past its room");
  out.resize(result.value());
  return out;
}

TEST(PinholePoints, SameBytesAsThePerPixelFormula) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    uint32_t width, height;
    int hole_percent;
    DepthIntrinsicsRecord k;  // width and height filled in below
  } cases[] = {
      {"typical", 64, 24, 5, {0, 0, 385.25f, 385.25f, 31.5f, 11.5f}},
      {"many_holes", 37, 9, 60, {0, 0, 385.25f, 384.75f, 18.2f, 4.4f}},
      {"no_holes_width_of_groups", 16, 4, 0, {0, 0, 100.f, 100.f, 8.f, 2.f}},
      {"all_holes", 12, 3, 100, {0, 0, 100.f, 100.f, 6.f, 1.f}},
      {"narrower_than_a_group", 3, 5, 10, {0, 0, 2.f, 3.f, 1.f, 2.f}},
      {"single_pixel", 1, 1, 0, {0, 0, 1.f, 1.f, 0.f, 0.f}},
      // Points that overflow to infinity are left out, one lane at a time.
      {"centre_far_outside", 21, 6, 5, {0, 0, 1.f, 1.f, 3.0e38f, 2.f}},
      {"tiny_focal_length", 19, 7, 5, {0, 0, 1.0e-38f, 5.f, 9.f, 3.f}},
      {"centre_not_a_number", 8, 2, 0, {0, 0, 5.f, 5.f, nan, 1.f}},
      {"centre_infinite", 8, 2, 0, {0, 0, 5.f, 5.f, 1.f, inf}},
  };
  // Rows vary size and hole share and push the formula to overflow: cx = 3e38 or fx = 1e-38 can
  // send x to infinity, a NaN cx makes every x NaN, and an infinite cy makes every y infinite, so
  // those points are dropped just as in the reference.
  uint32_t seed = 1;
  for (Case c : cases) {
    // The intrinsics take the case's size here, as the table leaves them at 0.
    c.k.width = c.width, c.k.height = c.height;
    const auto depth = depth_image(c.width, c.height, c.hole_percent, seed++);
    const auto got = pinhole(depth, c.width, c.height, c.k);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
    EXPECT_EQ(got.value(), reference_points(depth, c.width, c.height, c.k)) << c.name;
  }
  // fx = 0, a NaN fy and a negative fx are each refused with the same text.
  const auto depth = depth_image(4, 4, 0, 9);
  for (const auto& k :
       {DepthIntrinsicsRecord{4, 4, 0.f, 1.f, 2.f, 2.f}, DepthIntrinsicsRecord{4, 4, 1.f, nan, 2.f, 2.f},
        DepthIntrinsicsRecord{4, 4, -1.f, 1.f, 2.f, 2.f}}) {
    const auto got = pinhole(depth, 4, 4, k);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "point cloud needs positive focal lengths");
  }
}

// A writer with calibration on a depth image of `width` x `height` (infrared 8 x 6).
struct PointsRecording {
  fs::path dir;
  std::unique_ptr<RecordingWriter> writer;
  std::string failure;

  // Starts a writer into a fresh mkdtemp directory with fixed start times, an 8x6 calibration with
  // identity rotations and a -50 x translation, and `k` sized to the depth image; on failure
  // `writer` stays null and `failure` holds the text.
  PointsRecording(uint32_t width, uint32_t height, DepthIntrinsicsRecord k,
                  DepthPointsIntoFn points = pinhole_depth_points) {
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable array.
    char templ[] = "/tmp/orx-rec-points-XXXXXX";
    dir = ::mkdtemp(templ);
    RecordingWriterConfig config;
    config.destination = (dir / "points.mcap").string();
    config.serial = "ORX00000000000000AB";
    config.initial_settings = initial_recording_settings(std::string(64, 'a'), "firmware_version=1\n");
    config.epoch_anchor_ns = config.start_time_ns = 1700000000000000000ull;
    config.depth_points = std::move(points);
    RecordingCalibration cal;
    cal.archive.archive_bytes = {1, 2, 3};
    orx_stereo_calibration& s = cal.archive.calibration;
    s.source_view_width = 8, s.source_view_height = 6;
    const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const double eye[9] = {4, 0, 4, 0, 4, 3, 0, 0, 1};
    std::memcpy(s.r1, identity, sizeof identity), std::memcpy(s.stereo_r, identity, sizeof identity);
    std::memcpy(s.left_k, eye, sizeof eye), std::memcpy(s.right_k, eye, sizeof eye);
    s.stereo_t[0] = -50;
    cal.ini_digest = std::string(64, 'a');
    k.width = width, k.height = height;
    cal.depth_intrinsics = k;
    config.calibration = cal;
    config.calibration_id = cal.ini_digest;
    auto started = RecordingWriter::start(config);
    if (!started)
      failure = started.error().text;
    else
      writer = std::move(started.value());
  }
  // The writer is destroyed first so it lets go of the file before the directory is removed; the
  // error_code overload keeps remove_all from throwing in a destructor.
  ~PointsRecording() {
    writer.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Sends one frame set: the depth image copied as 16-bit samples on stream 1 and the same
  // five-byte image on streams 2 and 3, with host time the device time plus a fixed offset.
  // Returns the writer's error text, or nothing on success.
  std::optional<std::string> write(const std::vector<uint16_t>& depth, uint32_t width, uint32_t height,
                                   uint64_t device_us) {
    orx::live_session::LiveFrameSet set;
    set.frame_set_id = device_us;
    orx::live_session::StreamFrameData d;
    d.stream_id = 1, d.format_id = 1, d.width = width, d.height = height, d.device_timestamp_us = device_us;
    d.bytes.resize(depth.size() * 2);
    std::memcpy(d.bytes.data(), depth.data(), d.bytes.size());
    orx::live_session::StreamFrameData ir;
    ir.stream_id = 2, ir.format_id = 2, ir.width = 8, ir.height = 6, ir.device_timestamp_us = device_us;
    ir.bytes = {0xFF, 0xD8, 1, 0xFF, 0xD9};
    orx::live_session::StreamFrameData right = ir;
    right.stream_id = 3;
    set.members = {d, ir, right};
    return writer->write_frame_set(set, 1700000000000000001ull + device_us);
  }
  std::vector<orx::test::ReadMessage> points_messages(std::string& error) {
    // Finalizing completes the file before the reader opens it; a failure from either step lands
    // in `error`, the reader's last.
    if (auto e = writer->finalize(true, 1800000000000000000ull)) error = *e;
    const auto rb = orx::test::read_mcap((dir / "points.mcap").string());
    if (!rb.error.empty()) error = rb.error;
    std::vector<orx::test::ReadMessage> points;
    for (const auto& m : rb.messages)
      if (m.topic == "/velnor/depth/points") points.push_back(m);
    return points;
  }
};

// Many points, a few (a shorter length in front of them), and none (no points field at all).
TEST(RecordingPoints, ComputedInPlaceReadBackAsTheMessageEncodedOnItsOwn) {
  const uint32_t width = 48, height = 40;  // room for 23040 bytes: a 3-byte length
  const DepthIntrinsicsRecord k{0, 0, 50.f, 51.f, 23.5f, 19.5f};
  PointsRecording recording(width, height, k);
  ASSERT_TRUE(recording.writer) << recording.failure;
  const std::vector<std::vector<uint16_t>> frames = {
      depth_image(width, height, 5, 3), depth_image(width, height, 99, 4), std::vector<uint16_t>(width * height, 0)};
  for (std::size_t i = 0; i < frames.size(); ++i) ASSERT_FALSE(recording.write(frames[i], width, height, 1000 + i));
  std::string error;
  const auto points = recording.points_messages(error);
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_EQ(points.size(), frames.size());
  DepthIntrinsicsRecord sized = k;
  sized.width = width, sized.height = height;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // Each points message takes the next sequence number from 0 and must equal the standalone
    // encoding at its own publish time.
    EXPECT_EQ(points[i].sequence, i);
    EXPECT_EQ(points[i].data, encode_point_cloud(points[i].publish_time, "velnor_depth",
                                                 reference_points(frames[i], width, height, sized)))
        << "frame " << i;
  }
}

// A point function that returns its points goes through the adapter; more points than pixels is
// refused with its text and writes nothing of the frame set's geometry.
TEST(RecordingPoints, ReturnedPointsArePlacedAndOversizedOnesRefused) {
  const uint32_t width = 4, height = 2;
  const std::vector<uint8_t> fixed = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  int calls = 0;
  // The adapter wraps a function that returns a vector: the first call gives one 12-byte point,
  // later calls 4 x 2 x 12 + 12 = 108 bytes, one point more than the 96-byte room.
  PointsRecording recording(
      width, height, {0, 0, 5.f, 5.f, 2.f, 1.f},
      depth_points_into([&](const uint16_t*, uint32_t, uint32_t,
                            const DepthIntrinsicsRecord&) -> orx::base::Result<std::vector<uint8_t>, std::string> {
        if (calls++ == 0) return fixed;
        return std::vector<uint8_t>(width * height * 12 + 12, 0);
      }));
  ASSERT_TRUE(recording.writer) << recording.failure;
  const std::vector<uint16_t> depth(width * height, 1000);
  ASSERT_FALSE(recording.write(depth, width, height, 1000));
  // value_or turns a successful write into an empty text, which fails the comparison.
  EXPECT_EQ(recording.write(depth, width, height, 1001).value_or(""),
            "recording geometry failed: more points than depth pixels");
  std::string error;
  const auto points = recording.points_messages(error);
  ASSERT_TRUE(error.empty()) << error;
  // Only the first frame set produced a points message; the refused one left none.
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].data, encode_point_cloud(points[0].publish_time, "velnor_depth", fixed));
}

}  // namespace
