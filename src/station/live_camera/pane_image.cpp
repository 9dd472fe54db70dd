// From a live frame set to a pane image: which member a pane reads, the JPEG envelope check and the
// Depth16 repacking with its display range.
#include "station/live_camera/pane_image.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "live_session/live_frames.h"

namespace orx::station::live_camera {

const char* pane_display_name(Pane pane) {
  switch (pane) {
    case Pane::left:
      return "left eye";
    case Pane::right:
      return "right eye";
    case Pane::depth:
      return "depth";
  }
  // Reached only for a value outside the three enumerators, which gets an empty name.
  return "";
}

uint32_t pane_stream_id(Pane pane) {
  switch (pane) {
    case Pane::left:
      return live_session::kStreamLeftIr;
    case Pane::right:
      return live_session::kStreamRightIr;
    case Pane::depth:
      return live_session::kStreamDepth;
  }
  // Likewise, 0 is returned for a value outside the enum.
  return 0;
}

const char* channel_kind_name(ChannelFrame::Kind kind) {
  return kind == ChannelFrame::Kind::Jpeg ? "Jpeg" : "Depth16Le";
}

// Takes the first member whose stream id matches the pane and copies its bytes, leaving session_id
// empty for the reader to fill. The kind follows the pane, not the format: depth gives Depth16Le,
// and each eye gives Jpeg with either accepted JPEG format.
Result<ChannelFrame, std::string> take_pane_from_frame_set(const live_session::LiveFrameSet& set, Pane pane) {
  const uint32_t wanted = pane_stream_id(pane);
  const live_session::StreamFrameData* member = nullptr;
  for (const auto& m : set.members) {
    if (m.stream_id == wanted) {
      member = &m;
      break;
    }
  }
  if (!member) {
    // A missing depth member beside a pseudocolor member gets its own text. Any other miss lists
    // the set's stream ids, for example "(wanted stream 1, the set has only [2, 3])".
    const bool pseudo = std::any_of(set.members.begin(), set.members.end(),
                                    [](const auto& m) { return m.stream_id == live_session::kStreamPseudoColor; });
    if (pane == Pane::depth && pseudo)
      return fail(
          fmt::format("this pane is not in the current frame set: the session primary is pseudocolor MJPG "
                      "(stream {}),and station depth needs the Depth16 of Raw Depth (stream {})",
                      live_session::kStreamPseudoColor, live_session::kStreamDepth));
    std::vector<uint32_t> ids;
    for (const auto& m : set.members) ids.push_back(m.stream_id);
    return fail(fmt::format("this pane is not in the current frame set (wanted stream {}, the set has only [{}])",
                            wanted, fmt::join(ids, ", ")));
  }
  if (pane == Pane::depth) {
    if (member->format_id != live_session::kFormatDepth16)
      return fail(
          fmt::format("depth needs Depth16 (format 1); the current frame set gives format {}", member->format_id));
  } else if (member->format_id != live_session::kFormatMjpegGray8 &&
             member->format_id != live_session::kFormatMjpegRgb) {
    return fail(
        fmt::format("left/right need JPEG (format 2/6); the current frame set gives format {}", member->format_id));
  }
  ChannelFrame out;
  // The numeric id is carried as text, and the station camera parses it back into a FrameSetMark.
  out.frame_set_id = std::to_string(set.frame_set_id);
  out.bytes = member->bytes;
  out.device_timestamp_us = member->device_timestamp_us;
  out.width = member->width;
  out.height = member->height;
  out.stride = member->stride_bytes;
  out.native_sequence = member->native_sequence;
  out.kind = pane == Pane::depth ? ChannelFrame::Kind::Depth16Le : ChannelFrame::Kind::Jpeg;
  return out;
}

namespace {

// Nearest-rank percentile of sorted values.
uint16_t percentile(const std::vector<uint16_t>& sorted, double p) {
  const size_t n = sorted.size();
  // For n = 10, p = 2 gives rank ceil(0.2) = 1 and index 0, and p = 98 gives ceil(9.8) = 10 and
  // index 9. The clamp keeps the index inside the vector; the only caller never passes an empty
  // one.
  const double rank = std::ceil(static_cast<double>(n) * (p / 100.0));
  size_t index = rank <= 0 ? 0 : static_cast<size_t>(rank) - 1;
  index = std::min(index, n - 1);
  return sorted[index];
}

Result<PaneImage, std::string> depth_image(const ChannelFrame& f) {
  // Sizes are checked before any byte is read: two bytes per sample, a stride of at least one row,
  // and a buffer of exactly stride times height. For example, 640x480 with stride 1280 needs
  // 614400 bytes; padding past 1280 in a row is skipped when repacking.
  const uint64_t row_bytes = uint64_t(f.width) * 2;
  if (row_bytes == 0 || f.height == 0) return fail(fmt::format("depth member size is zero ({}x{})", f.width, f.height));
  if (f.stride < row_bytes)
    return fail(fmt::format("the depth row stride is narrower than one row (stride {} < {})", f.stride, row_bytes));
  const uint64_t expected = uint64_t(f.stride) * f.height;
  if (f.bytes.size() != expected)
    return fail(fmt::format("wrong depth frame length: {}x{} stride {} should be {} bytes, got {}", f.width, f.height,
                            f.stride, expected, f.bytes.size()));
  DepthImage image;
  image.width = f.width;
  image.height = f.height;
  image.samples.resize(size_t(f.width) * f.height);
  std::vector<uint16_t> valid;
  valid.reserve(image.samples.size());
  for (uint32_t y = 0; y < f.height; ++y) {
    const uint8_t* row = f.bytes.data() + size_t(y) * f.stride;
    for (uint32_t x = 0; x < f.width; ++x) {
      // The samples are little-endian, so bytes 0x10 and 0x27 give 0x2710 = 10000.
      const uint16_t v = uint16_t(row[2 * x] | (uint16_t(row[2 * x + 1]) << 8));
      image.samples[size_t(y) * f.width + x] = v;
      // 0 and 0xFFFF stay in the image as they are, but they are left out of the display range.
      if (v != 0 && v != 0xFFFF) valid.push_back(v);
    }
  }
  if (valid.empty())
    return fail(std::string("the whole frame has no valid depth value (both 0 and 65535 mean no measurement)"));
  std::sort(valid.begin(), valid.end());
  image.range_min_mm = percentile(valid, 2.0);
  const uint16_t high = percentile(valid, 98.0);
  // A flat scene where both percentiles match still gets a range one wide. Valid values stop at
  // 65534, so the +1 cannot wrap.
  image.range_max_mm = high > image.range_min_mm ? high : uint16_t(image.range_min_mm + 1);
  return PaneImage(std::move(image));
}

}  // namespace

Result<PaneImage, std::string> channel_frame_to_pane_image(const ChannelFrame& frame, Pane pane) {
  if (pane == Pane::depth) {
    if (frame.kind != ChannelFrame::Kind::Depth16Le)
      return fail(fmt::format("this pane needs Depth16, the channel gave {}", channel_kind_name(frame.kind)));
    return depth_image(frame);
  }
  if (frame.kind != ChannelFrame::Kind::Jpeg)
    return fail(fmt::format("this pane needs JPEG, the channel gave {}", channel_kind_name(frame.kind)));
  const auto& b = frame.bytes;
  // Only the envelope is checked: FF D8 FF at the start and FF D9 at the end, on more than three
  // bytes. The data in between is not decoded.
  const bool whole = b.size() > 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF && b[b.size() - 2] == 0xFF &&
                     b[b.size() - 1] == 0xD9;
  if (!whole)
    return fail(
        fmt::format("what came back is not a whole JPEG frame ({} bytes, missing SOI/EOI); not handing it to "
                    "the page as an image",
                    b.size()));
  return PaneImage(JpegImage{b});
}

}  // namespace orx::station::live_camera
