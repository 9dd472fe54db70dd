// The station's view of the live camera: pane member lookup, the JPEG envelope and Depth16 repacking
// with its display range, the reader over a real live-session slot, and the ORXD pane payload.
#include <gtest/gtest.h>

#include <numeric>
#include <thread>

#include "station/source/live_slot_fixture.h"
#include "station/live_camera/live_session_frame_reader.h"
#include "station/live_camera/station_camera.h"
#include "station/source/station_frame.h"
#include "station/source/stub_source.h"
#include "support/fixtures/thread_state.h"
#include "support/fixtures/wait_until.h"

namespace orx::station::source {
namespace {

using test::depth_bytes;
using test::jpeg_envelope;
using test::member;

// The same reason text appears in frame errors, pane status and describe() whenever no session is
// running.
constexpr const char* kNotRunning =
    "corvel's strict frame-set session is not running: open the live view once on the \"Devices\" page(station "
    "frames read the same source and never open the camera themselves)";

// Builds a Depth16Le channel frame directly, bypassing the frame set, to test the repacking on its
// own.
live_camera::ChannelFrame depth_frame(uint32_t w, uint32_t h, uint32_t stride, std::vector<uint8_t> bytes) {
  live_camera::ChannelFrame f;
  f.kind = live_camera::ChannelFrame::Kind::Depth16Le;
  f.width = w;
  f.height = h;
  f.stride = stride;
  f.bytes = std::move(bytes);
  return f;
}

// Panes are looked up by stream id (depth 1, left 2, right 3), and only after that is the member's
// format checked.
TEST(PaneImage, MemberLookupAndFormatChecks) {
  live_session::LiveFrameSet pseudo;
  pseudo.members = {member(4, 6, jpeg_envelope(), 640, 480, 640), member(2, 2, jpeg_envelope(), 640, 480, 640),
                    member(3, 2, jpeg_envelope(), 640, 480, 640)};
  // The set's first member is stream 4 in format 6, so depth fails and the message names stream 4,
  // while left still finds stream 2.
  auto depth = live_camera::take_pane_from_frame_set(pseudo, live_camera::Pane::depth);
  ASSERT_FALSE(depth.ok());
  EXPECT_EQ(depth.error(),
            "this pane is not in the current frame set: the session primary is pseudocolor MJPG (stream 4),and station "
            "depth needs the Depth16 of Raw Depth (stream 1)");
  EXPECT_TRUE(live_camera::take_pane_from_frame_set(pseudo, live_camera::Pane::left).ok());

  live_session::LiveFrameSet two;
  two.members = {member(1, 1, depth_bytes(2, 1, 4, 5), 2, 1, 4), member(2, 2, jpeg_envelope(), 640, 480, 640)};
  // Only streams 1 and 2 are present, so right (stream 3) fails and the message lists the ids the
  // set does have.
  auto right = live_camera::take_pane_from_frame_set(two, live_camera::Pane::right);
  ASSERT_FALSE(right.ok());
  EXPECT_EQ(right.error(), "this pane is not in the current frame set (wanted stream 3, the set has only [1, 2])");

  live_session::LiveFrameSet wrong;
  // The formats are swapped and the byte vectors are empty, so the format check fails before any
  // byte is read.
  wrong.members = {member(1, 2, {}, 2, 1, 4), member(2, 1, {}, 2, 1, 4)};
  EXPECT_EQ(live_camera::take_pane_from_frame_set(wrong, live_camera::Pane::depth).error(),
            "depth needs Depth16 (format 1); the current frame set gives format 2");
  EXPECT_EQ(live_camera::take_pane_from_frame_set(wrong, live_camera::Pane::left).error(),
            "left/right need JPEG (format 2/6); the current frame set gives format 1");
}

TEST(PaneImage, JpegEnvelope) {
  live_camera::ChannelFrame f;
  f.kind = live_camera::ChannelFrame::Kind::Jpeg;
  f.bytes = jpeg_envelope();
  EXPECT_TRUE(live_camera::channel_frame_to_pane_image(f, live_camera::Pane::left).ok());
  // The default envelope is 4 + 8 + 2 = 14 bytes; dropping the last byte leaves the 13 that the
  // error reports.
  f.bytes.pop_back();  // no FF D9 at the end
  EXPECT_EQ(
      live_camera::channel_frame_to_pane_image(f, live_camera::Pane::left).error(),
      "what came back is not a whole JPEG frame (13 bytes, missing SOI/EOI); not handing it to the page as an image");
  // The kind is checked against the pane's need before any decoding, so a Depth16Le frame on an
  // eye pane fails.
  f.kind = live_camera::ChannelFrame::Kind::Depth16Le;
  EXPECT_EQ(live_camera::channel_frame_to_pane_image(f, live_camera::Pane::right).error(),
            "this pane needs JPEG, the channel gave Depth16Le");
}

TEST(PaneImage, DepthRepackingAndRange) {
  // Stride of width x 2 + 64: the extra bytes of each row are dropped.
  auto padded = depth_frame(4, 2, 8 + 64, depth_bytes(4, 2, 8 + 64, 1000));
  auto image = live_camera::channel_frame_to_pane_image(padded, live_camera::Pane::depth);
  ASSERT_TRUE(image.ok()) << image.error();
  const auto& d = std::get<live_camera::DepthImage>(*image);
  EXPECT_EQ(d.samples, std::vector<uint16_t>(8, 1000));
  EXPECT_EQ(d.range_min_mm, 1000);
  EXPECT_EQ(d.range_max_mm, 1001);  // widened by one when every sample is equal

  // 50 valid samples 1..50 plus invalid ones: the 2nd percentile is 1, the 98th is 49.
  std::vector<uint8_t> bytes;
  // Each sample is written little-endian, low byte first, with a zero high byte for values up to
  // 50.
  for (uint16_t v = 1; v <= 50; ++v) bytes.insert(bytes.end(), {uint8_t(v), 0});
  // 0 and 0xFFFF both mark a missing measurement, so they are left out of the percentile ranking.
  for (uint16_t v : {uint16_t(0), uint16_t(0xFFFF)}) bytes.insert(bytes.end(), {uint8_t(v), uint8_t(v >> 8)});
  auto ranked = live_camera::channel_frame_to_pane_image(depth_frame(52, 1, 104, bytes), live_camera::Pane::depth);
  ASSERT_TRUE(ranked.ok()) << ranked.error();
  EXPECT_EQ(std::get<live_camera::DepthImage>(*ranked).range_min_mm, 1);
  EXPECT_EQ(std::get<live_camera::DepthImage>(*ranked).range_max_mm, 49);

  struct Case {
    const char* name;
    live_camera::ChannelFrame frame;
    std::string error;
  };
  // Each case fails a different check: zero size, a stride below 4 × 2 = 8, a length other than 8
  // × 2 = 16, and a frame with no valid sample.
  const Case cases[] = {
      {"zero_width", depth_frame(0, 2, 0, {}), "depth member size is zero (0x2)"},
      {"narrow_stride", depth_frame(4, 2, 6, std::vector<uint8_t>(12)),
       "the depth row stride is narrower than one row (stride 6 < 8)"},
      {"wrong_length", depth_frame(4, 2, 8, std::vector<uint8_t>(15)),
       "wrong depth frame length: 4x2 stride 8 should be 16 bytes, got 15"},
      {"no_valid_sample", depth_frame(2, 1, 4, {0, 0, 0xFF, 0xFF}),
       "the whole frame has no valid depth value (both 0 and 65535 mean no measurement)"},
  };
  for (const auto& c : cases) {
    auto r = live_camera::channel_frame_to_pane_image(c.frame, live_camera::Pane::depth);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

// No session is started in the slot, so every pane reports kNotRunning; the 40 ms wait keeps the
// later timeout short.
TEST(StationCamera, WithoutSessionEveryPaneNamesTheLiveView) {
  test::LiveSlotFixture live;
  live_camera::StationCamera camera(std::make_shared<live_camera::LiveSessionFrameReader>(live.slot),
                                    std::chrono::milliseconds(40));
  auto left = camera.frame(live_camera::Pane::left);
  ASSERT_FALSE(left.ok());
  EXPECT_EQ(left.error().code, "frame_unavailable");
  EXPECT_EQ(left.error().message, std::string("left eye pane unavailable: ") + kNotRunning);
  auto status = camera.pane_status(live_camera::Pane::depth);
  EXPECT_FALSE(status.available);
  EXPECT_EQ(status.reason, std::optional<std::string>(kNotRunning));
  EXPECT_EQ(camera.describe(), kNotRunning);

  // Starting session 12 makes the panes available and describe() names the session before any
  // frame set has been published.
  live.start_session(12);
  EXPECT_TRUE(camera.pane_status(live_camera::Pane::left).available);
  EXPECT_EQ(camera.pane_status(live_camera::Pane::left).reason, std::nullopt);
  EXPECT_EQ(camera.describe(),
            "live session 12 (stream 1 depth, 2 left infrared, 3 right infrared); the station only reads its "
            "frames");
  // Running but no frame set yet: the wait runs out.
  EXPECT_EQ(camera.frame(live_camera::Pane::right).error().message,
            "right eye pane unavailable: waited 40ms and still no new whole frame set (the session is running but "
            "produced no frames)");
}

// The set is published before the camera exists, so its first reads take the newest set already
// held by the session.
TEST(StationCamera, FramesAndPairsFromTheLatestSet) {
  test::LiveSlotFixture live;
  live.start_session();
  live.publish_default(3);
  live_camera::StationCamera camera(std::make_shared<live_camera::LiveSessionFrameReader>(live.slot),
                                    std::chrono::milliseconds(200));
  auto left = camera.frame(live_camera::Pane::left);
  ASSERT_TRUE(left.ok()) << left.error().message;
  EXPECT_EQ(std::get<live_camera::JpegImage>(*left).bytes, jpeg_envelope());
  auto depth = camera.frame(live_camera::Pane::depth);
  ASSERT_TRUE(depth.ok()) << depth.error().message;
  EXPECT_EQ(std::get<live_camera::DepthImage>(*depth).width, 4u);
  auto pair = camera.pair();
  ASSERT_TRUE(pair.ok()) << pair.error().message;

  // Timestamps that disagree are dropped; a later matching set is taken.
  live_camera::StationCamera patient(std::make_shared<live_camera::LiveSessionFrameReader>(live.slot),
                                     std::chrono::milliseconds(10000));
  live.publish_default(4, 5000, 5033);
  // The helper publishes matching set 5 only once this thread is blocked inside pair(), so set 4
  // is seen and rejected first; publishing earlier would let set 5 replace it unseen.
  const pid_t reader = ::gettid();
  std::thread later([&] {
    // A reader that waits has looked at the mismatched set and wants another.
    EXPECT_TRUE(orx::test::wait_until([&] { return orx::test::waits_on_a_futex(reader); }));
    live.publish_default(5, 6000, 6000);
  });
  auto waited = patient.pair();
  later.join();
  ASSERT_TRUE(waited.ok()) << waited.error().message;

  // Only mismatched sets within the wait: the pair fails with the last timestamps.
  live.publish_default(6, 7000, 7033);
  auto mismatched = camera.pair();
  ASSERT_FALSE(mismatched.ok());
  EXPECT_EQ(mismatched.error().message,
            "left eye pane unavailable: waited 200ms and never got a left/right pair sharing one PTS (last seen: left "
            "7000 µs, right 7033 µs) --the device feeds one pre-GDC pair to both eyes, so different timestamps mean "
            "different instants");
}

TEST(StationFrame, PaneNamesAndDepthPayload) {
  test::LiveSlotFixture live;
  live.start_session();
  // A 640x384 depth member whose stride 1280 is exactly two bytes per sample, with every sample
  // equal to 1500.
  live.publish(9, {member(1, 1, depth_bytes(640, 384, 1280, 1500), 640, 384, 1280),
                   member(2, 2, jpeg_envelope(), 640, 480, 640), member(3, 2, jpeg_envelope(), 640, 480, 640)});
  auto camera =
      std::make_shared<live_camera::StationCamera>(std::make_shared<live_camera::LiveSessionFrameReader>(live.slot));
  StubStationSource stub(camera);

  auto depth = run_station_frame("depth.jpg", stub);
  ASSERT_TRUE(depth.ok()) << depth.error().message;
  // 491537 is 640 × 384 × 2 = 491520 plus 17.
  ASSERT_EQ(depth->size(), 491537u);
  EXPECT_EQ(std::string(depth->begin(), depth->begin() + 4), "ORXD");
  // Little-endian 32-bit width 640 (0x0280) and height 384 (0x0180) follow the magic.
  EXPECT_EQ(std::vector<uint8_t>(depth->begin() + 4, depth->begin() + 12),
            (std::vector<uint8_t>{0x80, 0x02, 0x00, 0x00, 0x80, 0x01, 0x00, 0x00}));
  // Every sample is 1500, so the display range is widened to 1500..1501 and stored as 16-bit
  // little-endian values.
  EXPECT_EQ((*depth)[12] | ((*depth)[13] << 8), 1500);
  EXPECT_EQ((*depth)[14] | ((*depth)[15] << 8), 1501);

  // An eye pane is returned as the member's JPEG bytes exactly as published; "depth.jpg" above was
  // also taken as the depth pane.
  auto left = run_station_frame("left", stub);
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(*left, jpeg_envelope());

  // Pane names are case-sensitive: "Left" is refused.
  auto unknown = run_station_frame("Left", stub);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().code, "unknown_pane");
  EXPECT_EQ(unknown.error().message, "unknown pane \"Left\"; only left, right, and depth are available");

  // The conversion widens an equal range by one, but a hand-built image with min == max reaches
  // the encoder unwidened and is refused.
  live_camera::DepthImage flat;
  flat.width = 1;
  flat.height = 1;
  flat.samples = {5};
  flat.range_min_mm = flat.range_max_mm = 5;
  auto refused = encode_depth16_payload(flat);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(bridge_error_text(refused.error()),
            "bridge internal error: invalid depth display range (5..5 mm): maximum display distance must be greater "
            "than minimum distance");
}

}  // namespace
}  // namespace orx::station::source
