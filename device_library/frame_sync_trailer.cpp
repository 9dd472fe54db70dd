// Locating and validating the "ORXF" frame-sync block in camera samples. The searches only read the
// bytes they need (the end of a depth sample, JPEG marker headers up to the first scan) and never
// trust a length field to stay inside the sample.
#include "frame_sync_trailer.h"

#include <cstring>

namespace orx {
namespace {

constexpr std::uint8_t kMagic[4] = {'O', 'R', 'X', 'F'};

std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

std::uint64_t load_le64(const std::uint8_t* p) {
  return std::uint64_t(load_le32(p)) | std::uint64_t(load_le32(p + 4)) << 32;
}

void store_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

}  // namespace

std::uint32_t fnv1a32(const std::uint8_t* data, std::size_t length) {
  std::uint32_t hash = 0x811C9DC5u;
  for (std::size_t i = 0; i < length; ++i) {
    hash ^= data[i];
    hash *= 0x01000193u;
  }
  return hash;
}

std::optional<std::uint64_t> parse_frame_sync_trailer(const std::uint8_t* block) {
  if (std::memcmp(block, kMagic, 4) != 0 || block[4] != 1 || block[5] != kFrameSyncTrailerSize) return std::nullopt;
  if (load_le32(block + 16) != fnv1a32(block, 16)) return std::nullopt;
  const std::uint64_t id = load_le64(block + 8);
  if (id == 0) return std::nullopt;
  return id;
}

void encode_frame_sync_trailer(std::uint64_t sync_id, std::uint8_t* out) {
  std::memcpy(out, kMagic, 4);
  out[4] = 1;
  out[5] = kFrameSyncTrailerSize;
  out[6] = 0;
  out[7] = 0;
  store_le32(out + 8, std::uint32_t(sync_id));
  store_le32(out + 12, std::uint32_t(sync_id >> 32));
  store_le32(out + 16, fnv1a32(out, 16));
}

std::optional<TrailerMatch> find_depth_trailer(const std::uint8_t* data, std::size_t length) {
  if (data == nullptr || length < kFrameSyncTrailerSize) return std::nullopt;
  // The camera writes the block last, so searching down from the end finds it at once.
  for (std::size_t offset = (length - kFrameSyncTrailerSize) & ~std::size_t{1};; offset -= 2) {
    if (auto id = parse_frame_sync_trailer(data + offset)) return TrailerMatch{offset, *id};
    if (offset < 2) break;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> find_jpeg_trailer(const std::uint8_t* data, std::size_t length) {
  if (data == nullptr || length < 4 || data[0] != 0xFF || data[1] != 0xD8) return std::nullopt;
  std::size_t p = 2;
  for (;;) {
    if (length < p + 4 || data[p] != 0xFF) return std::nullopt;
    while (p < length && data[p] == 0xFF) ++p;  // fill bytes before the marker
    if (p >= length) return std::nullopt;
    const std::uint8_t marker = data[p];
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // end of image or first scan
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
      p += 1;
      continue;
    }
    if (length < p + 3) return std::nullopt;
    const std::size_t segment = std::size_t(data[p + 1]) << 8 | data[p + 2];
    if (segment < 2 || segment > length - (p + 1)) return std::nullopt;
    if (marker == 0xEF && segment >= kMinTrailerSegmentLength) {
      if (auto id = parse_frame_sync_trailer(data + p + 3)) return id;
    }
    p += 1 + segment;
  }
}

}  // namespace orx
