// How a capture stream turns one sample into a frame (payload cut, trailer blanked, sync metadata,
// device time), and the frame accessors of the flat interface with their record rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "capture_stream.h"
#include "flat_interface.h"
#include "frame_sync_trailer.h"
#include "device_library/scripted_stream.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using orx::test::blank_record;

// Builds an entry that carries only a profile: its own size word and version 1 first, then kind,
// format, width, height, 30 and stride, in that order.
orx::StreamEntry entry_of(std::uint32_t kind, std::uint32_t format, std::uint32_t width, std::uint32_t height,
                          std::uint32_t stride) {
  orx::StreamEntry entry;
  entry.profile = {sizeof(orx_stream_profile), 1, kind, format, width, height, 30, stride};
  return entry;
}

// A stride of 1280 bytes (640 pixels of two bytes) over 384 rows gives an image of 1280 × 384 =
// 491520 bytes, the kImage used below; longer depth samples are cut to it.
const orx::StreamEntry kDepth = entry_of(ORX_STREAM_KIND_DEPTH, ORX_PIXEL_FORMAT_DEPTH16_LE, 640, 384, 1280);
// Stride 0: a compressed sample has no fixed image size, and the cases below expect its payload to
// be the whole sample.
const orx::StreamEntry kJpeg = entry_of(ORX_STREAM_KIND_LEFT_IR, ORX_PIXEL_FORMAT_MJPEG_GRAY8, 640, 480, 0);
// A 4 × 4 raw gray entry, of a format the fill never searches for a block.
const orx::StreamEntry kGray = entry_of(ORX_STREAM_KIND_LEFT_IR, ORX_PIXEL_FORMAT_GRAY8, 4, 4, 4);

// Writes a block into a copy of the sample at offset; the caller must leave the block's 20 bytes
// of room after offset.
Bytes with_block(Bytes sample, std::size_t offset, std::uint64_t id) {
  orx::encode_frame_sync_trailer(id, sample.data() + offset);
  return sample;
}

// Builds a 34-byte JPEG: SOI, an APP15 segment of length 22 (two length bytes plus the 20-byte
// block at offset 6), an SOS of length 2 followed by two data bytes, and EOI.
Bytes jpeg_with_block(std::uint64_t id) {
  Bytes jpeg{0xFF, 0xD8, 0xFF, 0xEF, 0x00, 22};
  jpeg.resize(jpeg.size() + 20);
  orx::encode_frame_sync_trailer(id, jpeg.data() + 6);
  jpeg.insert(jpeg.end(), {0xFF, 0xDA, 0x00, 0x02, 0x11, 0x22, 0xFF, 0xD9});
  return jpeg;
}

// Result of one fill; frame is null on failure, and on success the test owns it and must release
// it.
struct Filled {
  orx_status status;
  orx_frame* frame;
};

// Wraps the bytes in a platform sample stamped with time_100ns, counted in units of 100 ns, and
// runs the stream's sample-to-frame conversion on it.
Filled fill(const orx::StreamEntry& entry, Bytes data, std::int64_t time_100ns = 0) {
  orx::platform::MediaSample sample;
  sample.sample_time_100ns = time_100ns;
  sample.data = std::move(data);
  orx_frame* frame = nullptr;
  const orx_status status = orx::create_frame_from_sample(entry, sample, &frame);
  return {status, frame};
}

TEST(FrameFill, PayloadAndSyncMetadata) {
  // The 1280-byte stride × 384 rows of kDepth.
  constexpr std::size_t kImage = 491520;
  struct Case {
    const char* name;
    const orx::StreamEntry& entry;
    Bytes sample;
    std::size_t payload_size;
    std::optional<std::uint64_t> id;
    std::optional<std::size_t> zeroed_at;  // where the block was blanked in the payload
  };
  const Bytes image(kImage, 0x11);
  // Only a depth block that lies wholly inside the image is blanked. A block after the image or
  // straddling its end still yields its id, but the cut payload keeps its bytes. JPEG payloads
  // keep the whole sample with the block untouched. A JPEG whose APP1 length runs past the end
  // still becomes a frame, just without metadata.
  const Case cases[] = {
      {"depth, block in the last 20 bytes", kDepth, with_block(image, kImage - 20, 5), kImage, 5, kImage - 20},
      {"depth, block after the image", kDepth, with_block(Bytes(kImage + 64, 0x11), kImage + 40, 6), kImage, 6,
       std::nullopt},
      {"depth, block straddling the image end", kDepth, with_block(Bytes(kImage + 10, 0x11), kImage - 10, 7), kImage, 7,
       std::nullopt},
      {"depth without a block", kDepth, image, kImage, std::nullopt, std::nullopt},
      {"jpeg with a block", kJpeg, jpeg_with_block(8), 34, 8, std::nullopt},
      {"jpeg whose segment runs past the end", kJpeg, Bytes{0xFF, 0xD8, 0xFF, 0xE1, 0x7F, 0x00, 1}, 7, std::nullopt,
       std::nullopt},
      {"raw format never searched", kGray, with_block(Bytes(40, 0), 20, 9), 40, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Filled filled = fill(c.entry, c.sample);
    ASSERT_EQ(filled.status, ORX_STATUS_OK);
    orx_frame* frame = filled.frame;
    // Each depth case expects kImage whatever the sample length; the others expect the full sample
    // length.
    ASSERT_EQ(orx_frame_get_size(frame), c.payload_size);
    const auto* data = static_cast<const std::uint8_t*>(orx_frame_get_data(frame));
    for (std::size_t i = 0; i < c.payload_size; ++i) {
      // Zero is expected inside the 20-byte window that starts at zeroed_at; in the first case
      // that is bytes 491500 to 491519, the last 20 of the image.
      const bool blank = c.zeroed_at && i >= *c.zeroed_at && i < *c.zeroed_at + 20;
      if (data[i] != (blank ? 0 : c.sample[i])) {
        ADD_FAILURE() << "payload differs at " << i;
        // One report is enough; without the break, a shifted payload would fail on every remaining
        // byte.
        break;
      }
    }
    auto sync = blank_record<orx_sync_metadata>();
    if (c.id) {
      // A found block gives a 24-byte record holding the id, a scale of 1000000 and the valid
      // flag.
      ASSERT_EQ(orx_frame_get_sync_metadata(frame, &sync), ORX_STATUS_OK);
      EXPECT_EQ(sync.size, 24u);
      EXPECT_EQ(sync.sync_id, *c.id);
      EXPECT_EQ(sync.scale, 1000000u);
      EXPECT_EQ(sync.flags, ORX_SYNC_FLAG_VALID);
    } else {
      EXPECT_EQ(orx_frame_get_sync_metadata(frame, &sync), ORX_STATUS_UNSUPPORTED);
      EXPECT_STREQ(orx_get_last_error(), "device-generated frame synchronization metadata is unavailable");
    }
    auto info = blank_record<orx_frame_info>();
    ASSERT_EQ(orx_frame_get_info(frame, &info), ORX_STATUS_OK);
    EXPECT_EQ(info.payload_size, c.payload_size);
    // The first frame of a stream has sequence 1 but frame index 0.
    EXPECT_EQ(info.sequence, 1u);
    EXPECT_EQ(info.frame_index, 0u);
    EXPECT_EQ(info.profile.stream_kind, c.entry.profile.stream_kind);
    // Host time must be nonzero, unlike device time, which comes from the sample and may be 0.
    EXPECT_GT(info.host_time_ns, 0u);
    orx_frame_release(frame);
  }
}

TEST(FrameFill, ShortDepthSampleIsAProtocolError) {
  // The 100-byte sample is shorter than the 491520-byte image, so the fill fails and hands back no
  // frame, even though a valid block sits at 80.
  const Filled filled = fill(kDepth, with_block(Bytes(100, 0), 80, 3));
  EXPECT_EQ(filled.status, ORX_STATUS_PROTOCOL_ERROR);
  EXPECT_EQ(filled.frame, nullptr);
  EXPECT_STREQ(orx_get_last_error(), "Media Foundation depth sample is shorter than its negotiated geometry");
}

TEST(FrameFill, DeviceTimeIsSampleTimeInMicrosecondsTruncatedTowardZero) {
  // Device time is the 100 ns count divided by 10, truncated toward zero: -15 gives -1 and -9
  // gives 0, where flooring would give -2 and -1. The 10'000'000'000 case checks that values past
  // 32 bits survive.
  struct Case {
    std::int64_t time_100ns, device_us;
  } cases[] = {{0, 0}, {9, 0}, {15, 1}, {-15, -1}, {-9, 0}, {333333, 33333}, {10'000'000'000, 1'000'000'000}};
  for (const auto& c : cases) {
    const Filled filled = fill(kGray, Bytes(16, 0), c.time_100ns);
    auto info = blank_record<orx_frame_info>();
    ASSERT_EQ(orx_frame_get_info(filled.frame, &info), ORX_STATUS_OK);
    EXPECT_EQ(info.device_time_us, c.device_us) << c.time_100ns;
    orx_frame_release(filled.frame);
  }
}

TEST(FrameAccessors, RecordRulesAndNullHandles) {
  // The 4 given here comes back as the sync id further down.
  orx_frame* frame = orx::test::make_frame({ORX_STREAM_KIND_DEPTH, 4}).release();
  // A larger caller record keeps its tail and its size word; a bad header gets nothing written.
  struct Case {
    // 88 bytes is the smallest record accepted, since 87 is refused; 120 stands for a caller built
    // against a larger record. Version 2 is refused at any size.
    std::uint32_t size, version;
    orx_status status;
  } cases[] = {{88, 1, ORX_STATUS_OK},
               {120, 1, ORX_STATUS_OK},
               {87, 1, ORX_STATUS_INVALID_ARGUMENT},
               {88, 2, ORX_STATUS_INVALID_ARGUMENT}};
  for (const auto& c : cases) {
    std::uint8_t buffer[120];
    // 0xCC marks every byte that the call leaves alone.
    std::memset(buffer, 0xCC, sizeof buffer);
    std::memcpy(buffer, &c.size, 4);
    std::memcpy(buffer + 4, &c.version, 4);
    EXPECT_EQ(orx_frame_get_info(frame, reinterpret_cast<orx_frame_info*>(buffer)), c.status);
    std::uint32_t size_word;
    std::memcpy(&size_word, buffer, 4);
    EXPECT_EQ(size_word, c.size);
    // Byte 88 lies just past the 88 bytes the call fills, so it stays 0xCC even for a 120-byte
    // record.
    EXPECT_EQ(buffer[88], 0xCC);
    // The nested profile record starts at offset 8; on success it holds 32, and on failure nothing
    // is written there.
    EXPECT_EQ(buffer[8], c.status == ORX_STATUS_OK ? 32 : 0xCC);  // the profile's own size word
    if (c.status != ORX_STATUS_OK) {
      EXPECT_STREQ(orx_get_last_error(), "output structure is null, too small, or uses an unsupported ABI version");
    }
  }

  // Null handles fail without a message: the previous text stays.
  orx::set_last_error("earlier");
  auto info = blank_record<orx_frame_info>();
  auto sync = blank_record<orx_sync_metadata>();
  auto uvc = blank_record<orx_uvc_metadata>();
  EXPECT_EQ(orx_frame_get_info(nullptr, &info), ORX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(orx_frame_get_sync_metadata(nullptr, &sync), ORX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(orx_frame_get_uvc_metadata(nullptr, &uvc), ORX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(orx_stream_read_frame(nullptr, 0, nullptr), ORX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(orx_stream_start(nullptr), ORX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(orx_stream_stop(nullptr), ORX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(orx_get_last_error(), "earlier");
  // Accessors that return values map a null handle to null and 0; release and close accept null
  // and do nothing.
  EXPECT_EQ(orx_frame_get_data(nullptr), nullptr);
  EXPECT_EQ(orx_frame_get_size(nullptr), 0u);
  orx_frame_release(nullptr);
  orx_stream_close(nullptr);

  // Valid metadata is read; UVC metadata this backend never has.
  EXPECT_EQ(orx_frame_get_sync_metadata(frame, &sync), ORX_STATUS_OK);
  EXPECT_EQ(sync.sync_id, 4u);
  // This frame has sync metadata but no UVC metadata, so only the UVC read fails.
  EXPECT_EQ(orx_frame_get_uvc_metadata(frame, &uvc), ORX_STATUS_UNSUPPORTED);
  EXPECT_STREQ(orx_get_last_error(), "device UVC frame metadata is unavailable");
  orx_frame_release(frame);

  // Missing metadata is reported before a malformed record is noticed.
  orx_frame* bare = orx::test::make_frame({ORX_STREAM_KIND_DEPTH, 4, 0}).release();
  // Size 3 and version 9 would be refused as a malformed record, but the missing metadata takes
  // precedence.
  orx_sync_metadata malformed{3, 9, 0, 0, 0};
  EXPECT_EQ(orx_frame_get_sync_metadata(bare, &malformed), ORX_STATUS_UNSUPPORTED);
  orx_frame_release(bare);

  // A zero-byte payload is exposed as a null data pointer with size 0.
  orx_frame* empty = orx::test::make_frame({ORX_STREAM_KIND_DEPTH, 4}, 0).release();
  EXPECT_EQ(orx_frame_get_data(empty), nullptr);
  EXPECT_EQ(orx_frame_get_size(empty), 0u);
  orx_frame_release(empty);
}

TEST(FrameAccessors, SharedFrameLivesUntilTheLastRelease) {
  orx_frame* frame = orx::test::make_frame({ORX_STREAM_KIND_LEFT_IR, 1}, 4096).release();
  // share_frame adds a second reference, so the release below drops only the first.
  orx::FrameRef second = orx::share_frame(frame);
  orx_frame_release(frame);
  // AddressSanitizer reports a use after free here if the first release freed it.
  EXPECT_EQ(static_cast<const std::uint8_t*>(orx_frame_get_data(second.get()))[4095], 0x5A);
}

}  // namespace
