// Colours are looked up in a small open-addressed table; neighbouring pixels mostly share a colour, so
// the last colour is tried first.
#include "live_session/frame_uri_indexed.h"

#include <array>
#include <cstring>

#include "depth_rendering/depth_render.h"

namespace orx::live_session {

std::optional<std::vector<uint8_t>> indexed_depth_payload(const std::vector<uint8_t>& orxr) {
  constexpr std::size_t kHeader = depth_rendering::kDepthRgbaHeaderBytes;
  if (orxr.size() <= kHeader || std::memcmp(orxr.data(), "ORXR", 4) != 0 || (orxr.size() - kHeader) % 4 != 0)
    return std::nullopt;
  const std::size_t pixels = (orxr.size() - kHeader) / 4;
  const uint8_t* rgba = orxr.data() + kHeader;

  constexpr uint32_t kSlots = 512;  // twice the most colours a table holds
  std::array<uint32_t, kSlots> keys{};
  std::array<int16_t, kSlots> slots;
  slots.fill(-1);
  std::vector<uint32_t> colours;
  colours.reserve(256);
  std::vector<uint8_t> indices(pixels);
  uint32_t last_colour = 0;
  int16_t last_index = -1;
  for (std::size_t i = 0; i < pixels; ++i) {
    uint32_t colour;
    std::memcpy(&colour, rgba + 4 * i, 4);
    if (last_index >= 0 && colour == last_colour) {
      indices[i] = static_cast<uint8_t>(last_index);
      continue;
    }
    uint32_t h = (colour * 2654435761u) >> 23;  // the top 9 bits
    while (slots[h] >= 0 && keys[h] != colour) h = (h + 1) % kSlots;
    if (slots[h] < 0) {
      if (colours.size() == 256) return std::nullopt;
      slots[h] = static_cast<int16_t>(colours.size());
      keys[h] = colour;
      colours.push_back(colour);
    }
    last_colour = colour;
    last_index = slots[h];
    indices[i] = static_cast<uint8_t>(last_index);
  }

  std::vector<uint8_t> out(kHeader + colours.size() * 4 + pixels);
  std::memcpy(out.data(), orxr.data(), kHeader);  // version, flags, minimum and maximum stay
  std::memcpy(out.data(), "ORXI", 4);
  out[7] = static_cast<uint8_t>(colours.size() - 1);
  std::memcpy(out.data() + kHeader, colours.data(), colours.size() * 4);
  std::memcpy(out.data() + kHeader + colours.size() * 4, indices.data(), pixels);
  return out;
}

}  // namespace orx::live_session
