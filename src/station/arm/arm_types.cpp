// The short texts of the arm's value types, as replies and error texts show them.
#include "station/arm/arm_types.h"

#include <fmt/format.h>

namespace orx::station {

const char* move_mode_text(MoveMode m) {
  return m == MoveMode::sync ? "sync" : "exact";
}

std::string render_arm_coordinates(const ArmCoordinates& c) {
  return fmt::format("x={} y={} z={} pitch={} roll={} claw={}", c.x, c.y, c.z, c.pitch, c.roll, c.claw);
}

}  // namespace orx::station