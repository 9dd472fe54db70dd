// What orx-servo-sim shows the rest of the simulated station: the USB serial adapter it plugs into
// ORX_SIM_DIR (`<name>.serial.toml`, read by the serial-port lister) and the joint-state file that the
// simulated camera reads to place its calibration target. Both are small TOML files, written whole.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include "support/servo_bus/servo_bus_sim.h"

namespace orx::testing {

struct SimAdapter {
  std::string name;  // file stem: [A-Za-z0-9_-], at most 64 characters
  std::string path;  // the terminal end the program opens
  std::string kind = "usb-serial";
  uint16_t vendor_id = 0x1A86;  // a CH340, the usual adapter of serial-bus servo boards
  uint16_t product_id = 0x7523;
  std::string manufacturer = "QinHeng Electronics";
  std::string product = "USB Serial";
  long pid = 0;  // the serving process; the lister ignores adapters whose process is gone
};

struct ArmStateSnapshot {
  ServoCounts counts{};
  std::array<bool, 6> torque{};
  bool moving = false;
  bool operator==(const ArmStateSnapshot&) const = default;
};

// True for a name that is safe as a file stem in ORX_SIM_DIR.
bool valid_adapter_name(const std::string& name);

std::string adapter_file_text(const SimAdapter& adapter);
std::string arm_state_text(const ArmStateSnapshot& state, uint64_t sequence);

// Writes `text` to a fresh temporary file next to `target` and renames it over `target`, so a reader
// sees the old or the new file whole. With `no_replace` an existing target is an error (EEXIST).
// Throws std::system_error.
void publish_file(const std::filesystem::path& target, const std::string& text, bool no_replace);

}  // namespace orx::testing