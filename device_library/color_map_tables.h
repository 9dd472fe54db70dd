// Fixed colour tables of the depth filters, shared by the filters and their tests.
#pragma once
#include <cstdint>

namespace orx::filters {
// 256 RGB entries of colour map 1 (Turbo), 2 (Viridis) or 3 (Magma); null for any other map.
const uint8_t* color_map_table(uint32_t color_map);
}  // namespace orx::filters
