// 32-bit float values at the JSON boundary: a JSON number narrowed to f32 (too large becomes
// infinite, never undefined), and an f32 written as the shortest decimal that reads back as itself.
#pragma once

#include <nlohmann/json.hpp>

namespace orx::device_commands {

float narrow_to_f32(double value);
// The shortest round-tripping decimal of `value` as a JSON number; null when not finite.
nlohmann::json shortest_f32_json(float value);
// A 32-bit value widened to 64 bits as it is (0.1f gives 0.10000000149011612); null when not finite.
nlohmann::json widened_f32_json(float value);

}  // namespace orx::device_commands