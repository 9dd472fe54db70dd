// See float_text.h.
#include "device_commands/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace orx::device_commands {

float narrow_to_f32(double value) {
  // Halfway between the largest float and 2^128 rounds away (the largest float's mantissa is odd),
  // so from there on the nearest float is infinity.
  constexpr double kOverflow = 340282356779733661637539395458142568448.0;  // 2^128 - 2^103
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  if (value >= kOverflow) return std::numeric_limits<float>::infinity();
  if (value <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

nlohmann::json shortest_f32_json(float value) {
  if (!std::isfinite(value)) return nullptr;
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  (void)ec;  // 32 bytes always hold a float's shortest form
  // A decimal of at most nine digits is held exactly enough by a double that the JSON writer's
  // shortest double form gives the same digits back.
  return std::strtod(std::string(text, end).c_str(), nullptr);
}

nlohmann::json widened_f32_json(float value) {
  if (!std::isfinite(value)) return nullptr;
  return static_cast<double>(value);
}

}  // namespace orx::device_commands