// Station pane bytes and the depth payload; see station_frame.h.
#include "station/source/station_frame.h"

#include <fmt/format.h>

#include "base/text.h"
#include "station/source/station_source.h"

namespace orx::station::source {
namespace {

// Writes the low byte first (little-endian): 0x01020304 goes out as 04 03 02 01.
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
// Also little-endian: 0x1234 goes out as 34 12.
void put_u16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}

}  // namespace

Result<std::vector<uint8_t>, StationCommandError> encode_depth16_payload(const live_camera::DepthImage& image) {
  if (image.width == 0 || image.height == 0) return fail(StationCommandError::internal("depth frame size is 0"));
  // The product is formed in 64 bits so that width times height cannot wrap; for example, 640x480
  // needs 307200 samples.
  const uint64_t count = uint64_t(image.width) * image.height;
  if (image.samples.size() != count)
    return fail(StationCommandError::internal(
        fmt::format("depth frame size mismatch: {}x{} needs {} millimetre values but got {}", image.width, image.height,
                    count, image.samples.size())));
  if (image.range_max_mm <= image.range_min_mm)
    return fail(StationCommandError::internal(
        fmt::format("invalid depth display range ({}..{} mm): maximum display distance must be greater than minimum "
                    "distance",
                    image.range_min_mm, image.range_max_mm)));
  std::vector<uint8_t> out;
  // The header is 4 magic + 4 width + 4 height + 2 min + 2 max + 1 flags = 17 bytes, then two
  // bytes per sample. A 640x480 image therefore reserves 17 + 614400 bytes.
  out.reserve(kDepth16PayloadHeader + 2 * count);
  out.insert(out.end(), {'O', 'R', 'X', 'D'});
  put_u32(out, image.width);
  put_u32(out, image.height);
  put_u16(out, image.range_min_mm);
  put_u16(out, image.range_max_mm);
  out.push_back(image.flags);
  for (uint16_t v : image.samples) put_u16(out, v);
  return out;
}

const char* identify_pane_magic(const std::vector<uint8_t>& b) {
  if (b.size() >= 4 && b[0] == 'O' && b[1] == 'R' && b[2] == 'X' && b[3] == 'D') return "depth";
  // JPEG data starts with the FF D8 start-of-image marker, followed by the FF of the next marker.
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return "jpeg";
  return "unknown";
}

Result<std::vector<uint8_t>, StationCommandError> run_station_frame(const std::string& pane_text,
                                                                    StationSource& source) {
  std::string name = pane_text;
  // A trailing ".jpg" is stripped for any pane, so "depth.jpg" also selects the depth pane. The
  // rest must match "left", "right" or "depth" exactly.
  if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".jpg") == 0) name.resize(name.size() - 4);
  live_camera::Pane pane;
  if (name == "left") {
    pane = live_camera::Pane::left;
  } else if (name == "right") {
    pane = live_camera::Pane::right;
  } else if (name == "depth") {
    pane = live_camera::Pane::depth;
  } else {
    return fail(StationCommandError::make(
        "unknown_pane",
        fmt::format("unknown pane {}; only left, right, and depth are available", base::echo_in_quotes(name))));
  }
  auto image = source.frame(pane);
  if (!image) return fail(image.error());
  std::vector<uint8_t> bytes;
  // JPEG bytes pass through unchanged. Any other image is read as a DepthImage and packed;
  // std::get throws if the variant holds some other alternative.
  if (auto* jpeg = std::get_if<live_camera::JpegImage>(&*image)) {
    bytes = std::move(jpeg->bytes);
  } else {
    auto packed = encode_depth16_payload(std::get<live_camera::DepthImage>(*image));
    if (!packed) return fail(packed.error());
    bytes = std::move(*packed);
  }
  // The bytes are checked against the pane asked for. A depth pane that does not start with ORXD,
  // or an eye pane that does not start with the JPEG marker, is refused as frame_unavailable, with
  // the identified kind in the detail.
  const std::string identified = identify_pane_magic(bytes);
  const std::string expected = pane == live_camera::Pane::depth ? "depth" : "jpeg";
  if (identified != expected)
    return fail(StationCommandError::make(
        "frame_unavailable",
        fmt::format("{} pane unavailable: this frame is not valid {} data (the source may be faulty)",
                    live_camera::pane_display_name(pane), pane == live_camera::Pane::depth ? "depth" : "JPEG"),
        fmt::format("magic number identified as {}", identified)));
  return bytes;
}

}  // namespace orx::station::source
